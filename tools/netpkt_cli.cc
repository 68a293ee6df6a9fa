// netpkt's command line, parsed with getopt_long: one parse for the program's
// own options, then one for the subcommand's.
#include "tools/netpkt_cli.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "include/exit_status.h"
#include "include/long_options.h"
#include "include/version.h"
#include "packet/name.h"
#include "platform/clock.h"
#include "tools/netpkt_add.h"
#include "tools/netpkt_error.h"
#include "tools/netpkt_list.h"
#include "tools/netpkt_mkhost.h"
#include "tools/netpkt_queue.h"
#include "tools/netpkt_show.h"
#include "tools/netpkt_status.h"
#include "tools/netpkt_text.h"

namespace netpkt {
namespace {

// Turns netpkt's arguments into one call of the code that does the work, and into an exit status.
// RunNetpkt is the entry: RunCommandLine parses up to the command's name, finds its row in
// kCommands and hands the rest of argv to that row's function. A command fills its settings struct
// through ParseCommand, prints its help if asked, checks its operands and only then acts. Wrong
// input travels as a thrown UsageError, which RunNetpkt turns into a message. Both parses use
// getopt's global state, so one must finish before the next begins.
constexpr char kMainHelp[] =
    "Usage: netpkt COMMAND [OPTION]... ARGUMENT\n"
    "Shows, builds and sets up the packet files that QUORP works on.\n"
    "\n"
    "Commands:\n"
    "  list [--json] [--pending] [--held] FILE\n"
    "                        show the packets of FILE, one row each\n"
    "  status [--json] FILE  count the pending mail of FILE and its queue\n"
    "  add FILE OPTION...    append one packet to FILE\n"
    "  show [--raw] FILE OFFSET\n"
    "                        show the packet at OFFSET of FILE whole\n"
    "  text [--list] FILE OFFSET\n"
    "                        write the text of the packet at OFFSET unchanged\n"
    "  requeue FILE OFFSET   make the processed mail at OFFSET pending again\n"
    "  hold FILE OFFSET...   keep every quorp run from the pending mail there\n"
    "  release FILE OFFSET...  or  release --held FILE\n"
    "                        hand held or waiting mail out at the next run\n"
    "  drop FILE OFFSET...   move the pending mail there to QRPDEAD.NET\n"
    "  mkhost DIR            make a demo host in DIR (new or empty)\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "\n"
    "'netpkt COMMAND --help' shows the options of a command.\n"
    "Exit status: 0 done, 1 failed, 2 wrong command line, 75 the network\n"
    "is being processed by a quorp run (requeue, hold, release, drop).\n";

constexpr char kListHelp[] =
    "Usage: netpkt list [--json] [--pending] [--held] FILE\n"
    "Shows the packets of the packet file FILE, one row each: offset,\n"
    "sender and recipient as USER@SYSTEM, type/minor, list_len, length and a\n"
    "summary. Mail shows its recipient name and whether it is pending or\n"
    "processed; a notice shows its text. A cut-short header or a packet that\n"
    "reaches past the end of the file is shown as such. Text is decoded from\n"
    "code page 437; control bytes are shown as \\xNN, a backslash as \\\\\n"
    "and a double quote as \\\".\n"
    "FILE must be a regular file; '-' reads standard input, a regular file\n"
    "or a pipe (read to its end).\n"
    "Of a LOCAL.NET with quorp's queue state QUORPQ.DAT beside it, each\n"
    "pending message also shows its attempts, whether it is due now, waits\n"
    "for its next try or is held, and the outcome of its last attempt.\n"
    "\n"
    "      --json      print one JSON array, an object for each packet\n"
    "      --pending   show only pending mail (held or not)\n"
    "      --held      show only held mail\n"
    "  -h, --help      show this help and exit\n";

constexpr char kStatusHelp[] =
    "Usage: netpkt status [--json] FILE\n"
    "Counts the pending mail of the packet file FILE, a LOCAL.NET, by what\n"
    "quorp's queue state QUORPQ.DAT beside it says of each message: due now\n"
    "(the next run hands it out), waiting for its next try, or held. Shows\n"
    "the age of the oldest pending message (since its first attempt; mail\n"
    "not tried yet counts as 0), the counts by recipient, and when the\n"
    "last quorp --retry run ended, with its exit status and duration. The\n"
    "state is read without the lock; nothing is changed.\n"
    "FILE must be a regular file; '-' reads standard input, a regular file\n"
    "or a pipe (read to its end).\n"
    "\n"
    "      --json   print one JSON object\n"
    "  -h, --help   show this help and exit\n";

// The ranges quoted here are enforced elsewhere and must change together with them: ParseWord
// holds the 65535 of addresses, types, method and list words, the --daten row holds 4294967295,
// and AppendPacket checks the number of list words and the size of the text.
constexpr char kAddHelp[] =
    "Usage: netpkt add FILE --to USER@SYSTEM --from USER@SYSTEM [OPTION]...\n"
    "Appends one packet to the packet file FILE, making FILE when it is\n"
    "missing. Nothing is written when anything is wrong.\n"
    "\n"
    "      --to USER@SYSTEM    recipient (0 to 65535 each); required\n"
    "      --from USER@SYSTEM  sender (0 to 65535 each); required\n"
    "      --type N            main_type, 0 to 65535 (default 7: mail)\n"
    "      --minor N           minor_type, 0 to 65535 (default 0)\n"
    "      --list W,W,...      list words, 0 to 65535 each; may be repeated,\n"
    "                          at most 65535 words in all\n"
    "      --name NAME         begin the text with the recipient name NAME\n"
    "                          and a NUL byte\n"
    "      --text TEXT         the text's bytes, as given\n"
    "      --text-file PATH    the text's bytes from PATH ('-': standard "
    "input),\n"
    "                          a file, pipe or device read to its end\n"
    "      --daten N           daten, 0 to 4294967295 (default 0)\n"
    "      --method N          method, 0 to 65535 (default 0)\n"
    "  -h, --help              show this help and exit\n"
    "\n"
    "The text is NAME and its NUL (with --name), then TEXT or the file's\n"
    "bytes; at most 4294967295 bytes in all.\n";

constexpr char kShowHelp[] =
    "Usage: netpkt show [--raw] FILE OFFSET\n"
    "Shows the packet whose header starts at OFFSET of the packet file FILE\n"
    "(the offsets that 'netpkt list' shows): each header field by name, the\n"
    "list, the recipient name of mail, and the text, shown as list shows\n"
    "text (code page 437 decoded, control bytes as \\xNN), with a line break\n"
    "behind each line feed. An OFFSET where no packet starts is refused, and\n"
    "the nearest packet starts are named.\n"
    "FILE must be a regular file; '-' reads standard input, a regular file\n"
    "or a pipe (read only as far as the packet at OFFSET reaches).\n"
    "\n"
    "      --raw    write the packet's bytes unchanged to standard output\n"
    "               (a packet cut short by the end of FILE is refused)\n"
    "  -h, --help   show this help and exit\n";

constexpr char kTextHelp[] =
    "Usage: netpkt text [--list] FILE OFFSET\n"
    "Writes the text of the packet whose header starts at OFFSET of the\n"
    "packet file FILE to standard output, its bytes unchanged. Of mail\n"
    "(pending or processed) the recipient name and the NUL after it are left\n"
    "out. FILE '-' reads standard input, as 'netpkt show' does, so that a\n"
    "handler gets the message itself from the extract that quorp gives it\n"
    "there:\n"
    "  file=$(mktemp \"$HOME/mail.XXXXXX\")\n"
    "  netpkt text - 0 >\"$file\" && sync \"$file\"\n"
    "A packet cut short by the end of FILE is refused.\n"
    "\n"
    "      --list   write the packet's list (2 bytes a word) before the text\n"
    "  -h, --help   show this help and exit\n";

constexpr char kRequeueHelp[] =
    "Usage: netpkt requeue FILE OFFSET\n"
    "Hands the processed mail at OFFSET of FILE out again: its main_type\n"
    "65535 becomes 7, pending mail, and no other byte changes, so that the\n"
    "next quorp run dispatches it. Only a whole packet of processed mail\n"
    "whose text begins with a recipient name is requeued. FILE's directory\n"
    "is locked as a quorp run locks its network directory: while a run\n"
    "holds it, nothing is changed and the exit status is 75.\n"
    "\n"
    "  -h, --help   show this help and exit\n";

constexpr char kHoldHelp[] =
    "Usage: netpkt hold FILE OFFSET...\n"
    "Holds the pending mail at each OFFSET of FILE, a LOCAL.NET: no quorp run\n"
    "dispatches it, with --retry or without, until 'netpkt release' (or\n"
    "'quorp --only OFFSET' hands it out once). The hold is kept in quorp's\n"
    "queue state QUORPQ.DAT beside FILE. FILE's directory is locked as a\n"
    "quorp run locks its network directory: while a run holds it, nothing\n"
    "is changed and the exit status is 75. Every OFFSET is checked first:\n"
    "when one is not a whole packet of pending mail, nothing is changed.\n"
    "\n"
    "  -h, --help   show this help and exit\n";

constexpr char kReleaseHelp[] =
    "Usage: netpkt release FILE OFFSET...\n"
    "   or: netpkt release --held FILE\n"
    "Releases the held or waiting mail at each OFFSET of FILE, a LOCAL.NET:\n"
    "quorp's queue forgets its attempts, so the next run dispatches it as\n"
    "new mail. Locks and checks every OFFSET first as 'netpkt hold' does;\n"
    "mail the queue knows nothing of refuses them all.\n"
    "\n"
    "      --held   release every held message of FILE\n"
    "  -h, --help   show this help and exit\n";

constexpr char kDropHelp[] =
    "Usage: netpkt drop FILE OFFSET...\n"
    "Drops the pending mail at each OFFSET of FILE, a LOCAL.NET: appends the\n"
    "whole packet to the dead-letter file QRPDEAD.NET beside FILE (flushed\n"
    "to the disk), and only then marks it processed in FILE, so nothing is\n"
    "lost. A copy that a killed drop left cut short at the end of\n"
    "QRPDEAD.NET is cut off first. 'netpkt requeue FILE OFFSET' brings it\n"
    "back while FILE still holds it. Locks and checks every OFFSET first as\n"
    "'netpkt hold' does, then drops one message after another.\n"
    "\n"
    "  -h, --help   show this help and exit\n";

constexpr char kMkhostHelp[] =
    "Usage: netpkt mkhost DIR\n"
    "Makes a demo host in DIR, which must be missing or empty: CONFIG.DAT,\n"
    "DATA/NETWORKS.DAT with two networks, their directories nets/alpha and\n"
    "nets/beta, TELV.INI with a [quorp] section, the handlers filemail\n"
    "(files a message into mailbox/) and failmail (always fails), and a\n"
    "LOCAL.NET with mail for ALICE, BOB and CAROL and one other packet.\n"
    "Run quorp in DIR to dispatch it.\n"
    "\n"
    "  -h, --help   show this help and exit\n";

// What getopt_long returns for help and version; a command's own options
// return kFirstOption plus their place in the command's table.
enum OptionId : int {
  // Short and long forms share one id, so -h and --help reach the same branch in whoever handles
  // the option.
  kHelp = 'h',
  kVersion = 'V',
  // Lies above every value a single byte can have, so a table row's id cannot be mistaken for 'h'
  // or 'V', for getopt's '?' and ':', or for the 1 that marks an operand.
  kFirstOption = 256,
};

// The message for the option at argv[at] that getopt_long refused with
// `id` ('?' or ':'). The option's own text is named, escaped: glibc's
// optopt tells which short option it was, or, for a long one, whether it
// was known (then it took a value it must not have, or lacked one) or
// matched no option or several.
std::string OptionError(int id, const char* element,
                        const struct option* options) {
  // `element` is the whole argument as typed, so for a long option it may still carry "=value".
  // Its first two characters decide which kind of option was refused.
  const std::string_view text = element;
  if (text.substr(0, 2) != "--") {
    // A cluster such as -hx holds several letters, so the element alone does not tell which one
    // was refused; optopt does. The letter may be any byte, hence the escaping.
    const std::string letter = ShowText(std::string(1, char(optopt)));
    return id == ':' ? "option requires an argument -- '" + letter + "'"
                     : "invalid option -- '" + letter + "'";
  }
  // Cuts off the value: "--json=5" is named as "--json". Without a '=', find gives npos and substr
  // keeps the whole text.
  const std::string_view name = text.substr(0, text.find('='));
  const std::string shown = ShowText(name);
  if (id == ':') {
    return "option '" + shown + "' needs a value";
  }
  // getopt_long leaves the option's id in optopt when it knew the option, and no id in these
  // tables is 0. As a missing value was dealt with above, what is left is a value given to an
  // option that takes none, such as --json=5.
  if (optopt != 0) {
    return "option '" + shown + "' doesn't allow an argument";
  }
  // Here optopt is 0, which stands for both an unknown and an ambiguous name. The prefix search is
  // done again to tell them apart and to collect the candidates. For "--he" given to netpkt list,
  // "held" and "help" both begin with "he", so matches is 2 and both are named.
  std::string possibilities;
  int matches = 0;
  // `name` still has its two dashes, so a size of 2 means nothing stands behind them, as in
  // "--=x". An empty prefix would match every option, so the loop is not entered and the element
  // is reported as unrecognized.
  for (const struct option* o = options; o->name != nullptr && name.size() > 2;
       ++o) {
    if (std::string_view(o->name).substr(0, name.size() - 2) ==
        name.substr(2)) {
      possibilities += std::string(" '--") + o->name + "'";
      ++matches;
    }
  }
  if (matches > 1) {
    return "option '" + shown +
           "' is ambiguous; possibilities:" + possibilities;
  }
  // Shows the element with its value, unlike the messages above, since no option was found that
  // the part before '=' could belong to.
  return "unrecognized option '" + ShowText(text) + "'";
}

// The message for a long option given by an abbreviation of `name`, which
// getopt_long would have taken.
std::string Abbreviated(std::string_view element, std::string_view name) {
  return "unrecognized option '" +
         ShowText(element.substr(0, element.find('='))) +
         "'; long options are taken by their whole name: '--" +
         std::string(name) + "'";
}

// Parses the options of one command with getopt_long, printing nothing
// itself, calls `take` for each option and returns the operands. With
// kCommand, parsing stops at the first operand (the command's name);
// otherwise operands and options may come in any order.
enum class Operands { kCommand, kAnywhere };
// `take` runs during the parse, in the order of argv, so a handler that assigns lets the last of
// repeated options win, and one that appends gathers them all. The first refused option throws
// UsageError; options before it have then already been taken, which does no harm as long as
// handlers only change settings.
template <typename Take>
std::vector<std::string> ParseOptions(int argc, char** argv,
                                      const struct option* options,
                                      Operands operands_mode, Take take) {
  // "-" hands each operand over in order, even under POSIXLY_CORRECT; ":"
  // tells a missing value apart from an unknown option. Neither mode
  // permutes argv.
  const char* short_options =
      operands_mode == Operands::kCommand ? "+:hV" : "-:h";
  // A value of 0 rather than 1 makes glibc read the leading '+' or '-' of the option string anew
  // and drop its place inside a cluster of short options. The command's parse follows the
  // program's own in the same process and relies on this.
  optind = 0;  // glibc: start a fresh parse
  // Stops getopt_long from printing its own messages; OptionError words them, and RunNetpkt prints
  // them with the command's name in front.
  opterr = 0;
  std::vector<std::string> operands;
  while (true) {
    // The element the next call looks at: the one it begins, or the
    // cluster of short options it is still inside.
    const int at = std::max(optind, 1);
    // Set back to -1 in each round because getopt_long writes it only for a long option. A value
    // left from an earlier round would make a following -h look like a long option and fail the
    // whole-name check below.
    int long_index = -1;
    const int id = getopt_long(argc, argv, short_options, options, &long_index);
    if (id == -1) {
      break;
    }
    if (id == '?' || id == ':') {
      // The message is built before any further getopt_long call, because optopt describes only
      // the latest one. The bounds check keeps argv[at] from being read at or past argc.
      throw UsageError(OptionError(id, at < argc ? argv[at] : "", options));
    }
    // getopt_long takes any unambiguous abbreviation, so "--js" arrives here as a valid "json". It
    // is refused before `take` sees it. argv[at] is still the option's own element even when its
    // value was the next argument, as `at` was read before the call and argv is not permuted.
    if (long_index >= 0 &&
        !NamesLongOptionWhole(argv[at], options[long_index].name)) {
      throw UsageError(Abbreviated(argv[at], options[long_index].name));
    }
    // The leading '-' of the option string makes getopt_long return 1 for an operand, with its
    // text in optarg. A lone "-" counts as an operand too, which is how FILE '-' gets through.
    if (id == 1) {
      operands.emplace_back(optarg);
    } else {
      // optarg is null for an option without a value. The empty text spares each handler a null
      // check, but also means that a handler cannot tell "no value" from "--to=".
      take(id, optarg == nullptr ? "" : optarg);
    }
  }
  // Adds what getopt_long did not go through. With kCommand that is the command's name and
  // everything behind it, the command's own options included; with kAnywhere it is what follows a
  // "--", so an operand that begins with a dash can be given there.
  operands.insert(operands.end(), argv + optind, argv + argc);
  return operands;
}

// Accepts decimal digits only, with no sign, blank or prefix, from 0 to `max` inclusive. Leading
// zeros are allowed: "007" is 7. `option` serves only to name the culprit in the message.
uint64_t ParseNumber(std::string_view option, std::string_view text,
                     uint64_t max) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars stops at the first character that is no digit, so `ptr` has to be compared with
  // `end`: for "12x" it yields 12 and points at the 'x', and "0x10" yields 0 and stops at its 'x'.
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The test for empty text comes first, since text[0] may not be read without a character there.
  // Signs and leading blanks fail here as well.
  const bool digits_only = !text.empty() && text[0] >= '0' && text[0] <= '9';
  if (!digits_only || ptr != end || ec == std::errc::invalid_argument) {
    throw UsageError(std::string(option) + ": '" + ShowText(text) +
                     "' is not a decimal number");
  }
  // Both tests are needed. Digits too many for 64 bits leave `value` at its initial 0, which would
  // pass as a small number, so only `ec` tells. A text such as "65536" with a max of 65535 does
  // parse, and is caught by the comparison.
  if (ec == std::errc::result_out_of_range || value > max) {
    throw UsageError(std::string(option) + ": " + ShowText(text) +
                     " does not fit (0 to " + std::to_string(max) + ")");
  }
  return value;
}

uint16_t ParseWord(std::string_view option, std::string_view text) {
  // The cast loses nothing, because ParseNumber has already refused whatever exceeds UINT16_MAX.
  return static_cast<uint16_t>(ParseNumber(option, text, UINT16_MAX));
}

struct Address {
  uint16_t user;
  uint16_t system;
};

// "USER@SYSTEM".
Address ParseAddress(std::string_view option, std::string_view text) {
  // Splits at the first '@': "5@12" gives user 5 and system 12. In "5@1@2" the system part is
  // "1@2", which ParseWord refuses as no number, and an empty half, as in "@12", is refused in the
  // same way.
  const size_t at = text.find('@');
  if (at == std::string_view::npos) {
    throw UsageError(std::string(option) + ": '" + ShowText(text) +
                     "' is not USER@SYSTEM");
  }
  return {ParseWord(option, text.substr(0, at)),
          ParseWord(option, text.substr(at + 1))};
}

// "W,W,..." appended to `list`; the empty text holds no words.
void ParseList(std::string_view text, std::vector<uint16_t>& list) {
  // Needed as a case of its own: the loop below would take the empty text for one empty word and
  // refuse it.
  if (text.empty()) {
    return;
  }
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // At the last word `comma` is npos and the length is far too large, which substr cuts to the
    // end of the text. "1,,3" and "1," each yield an empty piece, which ParseWord refuses. The
    // count is not limited here; AppendPacket checks the total over all --list options.
    list.push_back(ParseWord("--list", text.substr(start, comma - start)));
    if (comma == std::string_view::npos) {
      return;
    }
    start = comma + 1;
  }
}

// The name must come back whole from the dispatcher's own rule, or the
// packet would be looked up under another name.
std::string NameText(const std::string& name) {
  // The NUL becomes part of the string and is counted in its size. It separates the name from the
  // message that RunAdd puts behind it.
  const std::string text = name + '\0';
  const size_t cut = packet::CutRecipientName(
      reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // Any difference in length means that the dispatcher would stop at another place than the end of
  // the name. The message shows both readings, so the user sees where the name would be cut.
  if (cut != name.size()) {
    throw UsageError("--name: quorp would read '" + ShowText(name) + "' as '" +
                     ShowText(name.substr(0, cut)) + "'");
  }
  return text;
}

// The command takes exactly the operands named in `names`.
void CheckOperands(const std::vector<std::string>& operands,
                   std::initializer_list<const char*> names) {
  if (operands.size() < names.size()) {
    // The operands given fill the names from the left, so their number is the index of the first
    // missing one: `netpkt show FILE` has one operand, and names[1] gives "missing OFFSET".
    throw UsageError(std::string("missing ") + names.begin()[operands.size()]);
  }
  if (operands.size() > names.size()) {
    // The index names.size() is that of the first operand too many; later ones are not mentioned.
    throw UsageError("unexpected argument '" +
                     ShowText(operands[names.size()]) + "'");
  }
}

void CheckOneOperand(const std::vector<std::string>& operands,
                     const char* what) {
  CheckOperands(operands, {what});
}

// `file` as the FILE of a command that writes it. There "-" is no standard
// input, and a packet file of that name in the current directory is one
// nobody looks for: a file so named is ./-.
const std::string& FileToWrite(const std::string& file) {
  // Returns its own argument by reference, so the caller's string must outlive the use of the
  // result. The callers pass an element of their operands vector, which lives until the command
  // returns.
  if (file == "-") {
    throw UsageError(
        "FILE '-' is standard input only for list, status, show and text; "
        "a file of that name is ./-");
  }
  return file;
}

int64_t ParseOffset(std::string_view text) {
  // The bound of INT64_MAX keeps the cast from turning a large number into a negative offset.
  // Whether a packet starts at the offset is not checked here.
  return static_cast<int64_t>(ParseNumber("OFFSET", text, INT64_MAX));
}

// One option of a command: its long name, whether it takes a value, and
// what it does to the command's settings. `option` is the name as typed
// for messages ("--to"), `value` the value or "".
template <typename Settings>
struct OptionRow {
  const char* name;
  int has_arg;  // no_argument or required_argument
  // A plain function pointer, so the tables can be constexpr and their lambdas cannot capture
  // anything: whatever a handler changes must be reachable through `settings`.
  void (*take)(Settings& settings, std::string_view option, const char* value);
};

// Parses a command's options by its `rows`, and --help, into `settings`
// (which has a `help` flag), and returns its operands.
template <typename Settings>
std::vector<std::string> ParseCommand(int argc, char** argv,
                                      std::span<const OptionRow<Settings>> rows,
                                      Settings& settings) {
  std::vector<struct option> options;
  // A row's id is kFirstOption plus its index, and the lambda below subtracts it again, so rows
  // may be reordered or added without further change. The null flag pointer makes getopt_long
  // return the id instead of storing it.
  for (size_t i = 0; i < rows.size(); ++i) {
    options.push_back({rows[i].name, rows[i].has_arg, nullptr,
                       kFirstOption + static_cast<int>(i)});
  }
  // Every command gets --help from here, so a table does not list it. A command without options
  // passes no rows and has just this one.
  options.push_back({"help", no_argument, nullptr, kHelp});
  // The all-null entry ends the array; getopt_long and the loop in OptionError both run until they
  // meet it.
  options.push_back({nullptr, 0, nullptr, 0});
  return ParseOptions(argc, argv, options.data(), Operands::kAnywhere,
                      [&](int id, const char* value) {
                        if (id == kHelp) {
                          // Only notes the wish, and the parse goes on, so a wrong option after
                          // --help is still an error. The commands test the flag before they check
                          // operands, which lets `netpkt list --help` work without a FILE.
                          settings.help = true;
                          return;
                        }
                        const OptionRow<Settings>& row =
                            rows[static_cast<size_t>(id - kFirstOption)];
                        // The "--name" string is a temporary that ends with this call, so a
                        // handler must not keep the view `option`. `value` points into argv or at
                        // a literal and stays valid.
                        row.take(settings, std::string("--") + row.name, value);
                      });
}

struct ListSettings {
  bool help = false;
  Format format = Format::kTable;
  bool pending = false;
  bool held = false;
};

constexpr OptionRow<ListSettings> kListOptions[] = {
    {"json", no_argument,
     [](ListSettings& s, std::string_view, const char*) {
       s.format = Format::kJson;
     }},
    {"pending", no_argument,
     [](ListSettings& s, std::string_view, const char*) { s.pending = true; }},
    {"held", no_argument,
     [](ListSettings& s, std::string_view, const char*) { s.held = true; }},
};

int RunList(int argc, char** argv) {
  ListSettings settings;
  const std::vector<std::string> operands =
      ParseCommand<ListSettings>(argc, argv, kListOptions, settings);
  if (settings.help) {
    std::cout << kListHelp;
    return 0;
  }
  CheckOneOperand(operands, "FILE");
  // The optional has to stay alive through the listing, which gets a pointer into it, or null when
  // there is no queue state. What there is to say about reading the state goes to standard error
  // and so cannot mix with the JSON on standard output.
  const std::optional<packet::QueueState> queue =
      ReadQueueBeside(operands[0], std::cerr);
  // Held mail is pending mail: both options together show all of it.
  const Only only = settings.pending ? Only::kPending
                    : settings.held  ? Only::kHeld
                                     : Only::kAll;
  ListPacketFile(operands[0], settings.format, only, std::cout,
                 queue ? &*queue : nullptr, platform::RealTimeNow().seconds);
  return 0;
}

struct StatusSettings {
  bool help = false;
  Format format = Format::kTable;
};

constexpr OptionRow<StatusSettings> kStatusOptions[] = {
    {"json", no_argument,
     [](StatusSettings& s, std::string_view, const char*) {
       s.format = Format::kJson;
     }},
};

int RunStatus(int argc, char** argv) {
  StatusSettings settings;
  const std::vector<std::string> operands =
      ParseCommand<StatusSettings>(argc, argv, kStatusOptions, settings);
  if (settings.help) {
    std::cout << kStatusHelp;
    return 0;
  }
  CheckOneOperand(operands, "FILE");
  const std::optional<packet::QueueState> queue =
      ReadQueueBeside(operands[0], std::cerr);
  // Counting and printing both get this one pointer into `queue`, so the two work from the same
  // reading of the state. Null means that no state was found.
  const packet::QueueState* state = queue ? &*queue : nullptr;
  const QueueSummary summary =
      SummariseQueue(operands[0], state, platform::RealTimeNow().seconds);
  PrintSummary(PacketFileName(operands[0]), summary, state, settings.format,
               std::cout);
  return 0;
}

// have_to and have_from exist because 0 is a valid user and system, so a zero header field does
// not show whether the option was given. `name` and `text` are optional for the same reason: an
// empty --text is still a --text.
struct AddSettings {
  bool help = false;
  AddRequest request;
  bool have_to = false;
  bool have_from = false;
  std::optional<std::string> name;
  std::optional<std::string> text;
};

constexpr OptionRow<AddSettings> kAddOptions[] = {
    {"to", required_argument,
     [](AddSettings& s, std::string_view o, const char* v) {
       const Address to = ParseAddress(o, v);
       s.request.header.touser = to.user;
       s.request.header.tosys = to.system;
       s.have_to = true;
     }},
    {"from", required_argument,
     [](AddSettings& s, std::string_view o, const char* v) {
       const Address from = ParseAddress(o, v);
       s.request.header.fromuser = from.user;
       s.request.header.fromsys = from.system;
       s.have_from = true;
     }},
    {"type", required_argument,
     [](AddSettings& s, std::string_view o, const char* v) {
       s.request.header.main_type = ParseWord(o, v);
     }},
    {"minor", required_argument,
     [](AddSettings& s, std::string_view o, const char* v) {
       s.request.header.minor_type = ParseWord(o, v);
     }},
    {"list", required_argument,
     [](AddSettings& s, std::string_view, const char* v) {
       // The one option here that adds up when repeated: `--list 1,2 --list 3` gives the words 1,
       // 2, 3. For the others the last one given wins.
       ParseList(v, s.request.list);
     }},
    {"name", required_argument,
     [](AddSettings& s, std::string_view, const char* v) { s.name = v; }},
    {"text", required_argument,
     [](AddSettings& s, std::string_view, const char* v) { s.text = v; }},
    {"text-file", required_argument,
     [](AddSettings& s, std::string_view, const char* v) {
       s.request.text_file = v;
     }},
    {"daten", required_argument,
     [](AddSettings& s, std::string_view o, const char* v) {
       s.request.header.daten =
           static_cast<uint32_t>(ParseNumber(o, v, UINT32_MAX));
     }},
    {"method", required_argument,
     [](AddSettings& s, std::string_view o, const char* v) {
       s.request.header.method = ParseWord(o, v);
     }},
};

int RunAdd(int argc, char** argv) {
  AddSettings settings;
  // Set before the parse so that --type can override it; set afterwards, it would wipe out the
  // user's choice.
  settings.request.header.main_type = kMainTypeNameMail;
  const std::vector<std::string> operands =
      ParseCommand<AddSettings>(argc, argv, kAddOptions, settings);
  if (settings.help) {
    std::cout << kAddHelp;
    return 0;
  }
  CheckOneOperand(operands, "FILE");
  if (!settings.have_to || !settings.have_from) {
    throw UsageError(settings.have_to ? "missing --from" : "missing --to");
  }
  // Tests whether the options were given, not whether they hold anything, so `--text ""` together
  // with --text-file is refused too.
  if (settings.text && settings.request.text_file) {
    throw UsageError("--text and --text-file exclude each other");
  }
  AddRequest& request = settings.request;
  request.file = FileToWrite(operands[0]);
  // `--name ALICE --text HI` makes 8 bytes: ALICE, the NUL, HI. With --text-file only the name and
  // its NUL are put here, and AppendPacket writes the file's bytes behind them. list_len and
  // length are left to AppendPacket as well, since the file's size is not known yet.
  request.text = (settings.name ? NameText(*settings.name) : "") +
                 settings.text.value_or("");
  AppendPacket(request);
  return 0;
}

struct HelpOnly {
  bool help = false;
};

struct ShowSettings {
  bool help = false;
  ShowForm form = ShowForm::kFields;
};

constexpr OptionRow<ShowSettings> kShowOptions[] = {
    {"raw", no_argument,
     [](ShowSettings& s, std::string_view, const char*) {
       s.form = ShowForm::kRaw;
     }},
};

int RunShow(int argc, char** argv) {
  ShowSettings settings;
  const std::vector<std::string> operands =
      ParseCommand<ShowSettings>(argc, argv, kShowOptions, settings);
  if (settings.help) {
    std::cout << kShowHelp;
    return 0;
  }
  CheckOperands(operands, {"FILE", "OFFSET"});
  // The operand is passed on without FileToWrite, because this command only reads and '-' is
  // allowed.
  ShowPacket(operands[0], ParseOffset(operands[1]), settings.form, std::cout);
  return 0;
}

struct TextSettings {
  bool help = false;
  TextPart part = TextPart::kText;
};

constexpr OptionRow<TextSettings> kTextOptions[] = {
    {"list", no_argument,
     [](TextSettings& s, std::string_view, const char*) {
       s.part = TextPart::kListAndText;
     }},
};

int RunText(int argc, char** argv) {
  TextSettings settings;
  const std::vector<std::string> operands =
      ParseCommand<TextSettings>(argc, argv, kTextOptions, settings);
  if (settings.help) {
    std::cout << kTextHelp;
    return 0;
  }
  CheckOperands(operands, {"FILE", "OFFSET"});
  WritePacketText(operands[0], ParseOffset(operands[1]), settings.part,
                  std::cout);
  return 0;
}

int RunRequeue(int argc, char** argv) {
  HelpOnly settings;
  const std::vector<std::string> operands =
      ParseCommand<HelpOnly>(argc, argv, {}, settings);
  if (settings.help) {
    std::cout << kRequeueHelp;
    return 0;
  }
  CheckOperands(operands, {"FILE", "OFFSET"});
  // Both operands are checked while the arguments are evaluated, so a '-' or a malformed OFFSET
  // throws before RequeuePacket is entered.
  RequeuePacket(FileToWrite(operands[0]), ParseOffset(operands[1]), std::cout);
  return 0;
}

// The offsets behind FILE: at least one, each given once.
std::vector<int64_t> ParseOffsets(const std::vector<std::string>& operands) {
  // operands[0] is FILE, so fewer than two means that no offset was given. The message names
  // whichever operand is missing first.
  if (operands.size() < 2) {
    throw UsageError(operands.empty() ? "missing FILE" : "missing OFFSET");
  }
  std::vector<int64_t> offsets;
  for (size_t i = 1; i < operands.size(); ++i) {
    const int64_t offset = ParseOffset(operands[i]);
    // Compares the parsed numbers, not their texts, so "10" and "010" count as the same offset.
    if (std::find(offsets.begin(), offsets.end(), offset) != offsets.end()) {
      throw UsageError("OFFSET " + std::to_string(offset) + " is given twice");
    }
    offsets.push_back(offset);
  }
  return offsets;
}

// A queue command on the messages at FILE OFFSET... that takes no option
// of its own.
int RunOnPackets(int argc, char** argv, const char* help,
                 void (*run)(const std::string&, std::span<const int64_t>,
                             std::ostream&)) {
  HelpOnly settings;
  const std::vector<std::string> operands =
      ParseCommand<HelpOnly>(argc, argv, {}, settings);
  if (settings.help) {
    std::cout << help;
    return 0;
  }
  const std::vector<int64_t> offsets = ParseOffsets(operands);
  // The offsets are passed as a span over the local vector, so `run` may use them only until it
  // returns. They were parsed first, so a wrong OFFSET is reported before FILE '-' is.
  run(FileToWrite(operands[0]), offsets, std::cout);
  return 0;
}

int RunHold(int argc, char** argv) {
  return RunOnPackets(argc, argv, kHoldHelp, HoldPackets);
}

struct ReleaseSettings {
  bool help = false;
  bool held = false;
};

constexpr OptionRow<ReleaseSettings> kReleaseOptions[] = {
    {"held", no_argument,
     [](ReleaseSettings& s, std::string_view, const char*) { s.held = true; }},
};

int RunRelease(int argc, char** argv) {
  ReleaseSettings settings;
  const std::vector<std::string> operands =
      ParseCommand<ReleaseSettings>(argc, argv, kReleaseOptions, settings);
  if (settings.help) {
    std::cout << kReleaseHelp;
    return 0;
  }
  if (settings.held) {
    // Tested ahead of CheckOneOperand for the sake of the message: that function would merely call
    // the OFFSET unexpected, without saying that --held is the reason.
    if (operands.size() > 1) {
      throw UsageError("--held releases every held message: no OFFSET");
    }
    CheckOneOperand(operands, "FILE");
    ReleaseHeld(FileToWrite(operands[0]), std::cout);
    return 0;
  }
  const std::vector<int64_t> offsets = ParseOffsets(operands);
  ReleasePackets(FileToWrite(operands[0]), offsets, std::cout);
  return 0;
}

int RunDrop(int argc, char** argv) {
  return RunOnPackets(argc, argv, kDropHelp, DropPackets);
}

int RunMkhost(int argc, char** argv) {
  HelpOnly settings;
  const std::vector<std::string> operands =
      ParseCommand<HelpOnly>(argc, argv, {}, settings);
  if (settings.help) {
    std::cout << kMkhostHelp;
    return 0;
  }
  CheckOneOperand(operands, "DIR");
  // Unlike the FILE operands of the writing commands, DIR is passed on as it stands, so '-' is an
  // ordinary directory name here.
  MakeDemoHost(operands[0]);
  return 0;
}

struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
};
// A command is found by its exact name, abbreviations not being accepted. A new one needs a row
// here and, to be seen by users, a line in kMainHelp, which is not built from this table.
constexpr Command kCommands[] = {
    {"list", RunList},     {"status", RunStatus},   {"add", RunAdd},
    {"show", RunShow},     {"text", RunText},       {"requeue", RunRequeue},
    {"hold", RunHold},     {"release", RunRelease}, {"drop", RunDrop},
    {"mkhost", RunMkhost},
};

// The program's own options, up to the command's name.
int RunCommandLine(int argc, char** argv, const Command*& command) {
  static const struct option kOptions[] = {
      {"help", no_argument, nullptr, kHelp},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0}};
  // 0 means neither option was given. The last one wins, so `netpkt -h -V` shows the version.
  // Either one is answered before the command is looked at, so `netpkt --help list` shows the main
  // help.
  int wanted = 0;
  const std::vector<std::string> operands =
      ParseOptions(argc, argv, kOptions, Operands::kCommand,
                   [&](int id, const char*) { wanted = id; });
  if (wanted == kHelp) {
    std::cout << kMainHelp;
    return 0;
  }
  if (wanted == kVersion) {
    std::cout << "netpkt (" << longversion() << ")\n";
    return 0;
  }
  if (operands.empty()) {
    throw UsageError("missing command");
  }
  for (const Command& c : kCommands) {
    if (operands[0] == c.name) {
      // Set before the command runs, because an exception leaves no return value and RunNetpkt
      // needs the name for its message. The pointer leads into the static table, so it stays valid
      // after this function is left.
      command = &c;
      // The command parses from its own name on, as if it were argv[0].
      const int first = argc - static_cast<int>(operands.size());
      // For `netpkt list --json F`, argc is 4 and the operands are list, --json and F, so first is
      // 1 and the command gets 3 arguments starting at "list". Counting from the end also allows
      // for options or a "--" before the name.
      return c.run(argc - first, argv + first);
    }
  }
  throw UsageError("unknown command '" + ShowText(operands[0]) + "'");
}

}  // namespace

int RunNetpkt(int argc, char** argv) {
  // Still null when the error came before a command was recognized; the hint then points at
  // `netpkt --help` rather than at a command's help.
  const Command* command = nullptr;
  int status;
  try {
    // Each handler below returns, so `status` has a value wherever it is read after the try block.
    // The handlers are tried in order, so the one for std::exception has to stay last or it would
    // take the exceptions derived from it.
    status = RunCommandLine(argc, argv, command);
  } catch (const UsageError& e) {
    const std::string prefix =
        command == nullptr ? "netpkt" : std::string("netpkt ") + command->name;
    std::cerr << prefix << ": " << e.what() << "\nTry '" << prefix
              << " --help'.\n";
    // A UsageError may also come from the work itself, as when AppendPacket finds the given text
    // too long, and then ends here with the same hint and status.
    return kExitUsage;
  } catch (const BusyError& e) {
    std::cerr << "netpkt: " << e.what() << '\n';
    return kExitTempFail;  // as quorp exits on a busy network
  } catch (const std::exception& e) {
    std::cerr << "netpkt: " << e.what() << '\n';
    return 1;
  }
  // Output may sit in the buffer until now, so a full disk or another write error may show only at
  // this flush. Without the flush and the test, a command whose output was lost would still exit
  // with 0.
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "netpkt: cannot write to standard output\n";
    return 1;
  }
  return status;
}

}  // namespace netpkt
