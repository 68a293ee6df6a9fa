// Fuzz target: an arbitrary LOCAL.NET scanned and dispatched by RunQuorp in
// a small fixed host, with the options a flags byte picks. No program
// starts: the stand-in handler checks each extract and its context and
// ends as the packet says, and afterwards every file, the log and what the
// run printed must hold exactly what the dispatch promises.
// Input: the flags byte, then the bytes of LOCAL.NET.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/QUORP.h"
#include "fuzz/fake_spawn.h"
#include "fuzz/flat_json.h"
#include "fuzz/fuzz_host.h"
#include "packet/digest.h"
#include "packet/queue_state.h"
#include "platform/file.h"

namespace {

constexpr size_t kHeaderSize = sizeof(net_header_rec);
constexpr uint16_t kSysnum = 7;
constexpr size_t kPieceMax = 118;  // characters of an entry line Get reads
constexpr int kTimeLimit = 7;      // seconds, when a run has a time limit

// The flags byte: which options the run gets, and in which form.
constexpr uint8_t kQuiet = 1;    // -q, or --quiet with kLongForms
constexpr uint8_t kLog = 2;      // --log=quorp.log
constexpr uint8_t kTimeout = 4;  // a time limit, in the form of bits 4-5
constexpr uint8_t kCheck = 8;    // --check: shows, writes nothing
// With kTimeout, the form of the time limit; without it, handlers side by
// side: -j 2 to 4 (the stand-in pool runs each as it starts).
constexpr uint8_t kTimeoutForm = 0x30;
constexpr uint8_t kLongForms = 0x40;  // --quiet rather than -q
constexpr uint8_t kNetArg = 0x80;     // a ".0" argument after "--"

// The bits of a packet's minor_type that steer the stand-in handler.
constexpr uint16_t kRemovesExtract = 0x10;
constexpr uint16_t kRunsTooLong = 0x20;  // stopped, when there is a limit
constexpr uint16_t kKilled = 0x40;       // ... by SIGKILL rather than SIGTERM
// The handler puts a copy of LOCAL.NET in its place by rename, as sed -i
// does, or removes it: the scan must end there, the packet unmarked.
constexpr uint16_t kReplacesLocal = 0x80;
constexpr uint16_t kRemovesLocal = 0x100;

// The section's entry lines. The names of the dictionary, a name with
// bytes above 127, a line whose separator is such a byte, a key that a
// shorter name or one running into its value must not match, handlers that
// --check finds (through PATH and by path) or finds not executable, and a
// line too long to be read whole.
const std::vector<std::string>& EntryLines() {
  static const std::vector<std::string> lines = {
      "BOB=hbob",
      "ALICE=halice",
      "A=ha",
      "J\xC9R\xD4ME=hjerome",
      "NOBODY=hnone",
      ";COMMENT=hcomment",
      "CAROL hcarol",
      "EMPTY=",
      "NEWS-ROBOT=hrobot",
      "EXEC=./hexec",
      "PLAIN=./hplain",
      "LONG=hlong" + std::string(120, 'x'),
  };
  return lines;
}

std::string Profile() {
  std::string text = "; fuzz host\r\n[other]\r\nBOB=hother\r\n[quorp]\r\n";
  for (const std::string& line : EntryLines()) {
    text += line + "\r\n";
  }
  return text + "[after]\r\nDAVE=hdave\r\n";
}

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

char Fold(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z');
}

bool SameFolded(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return Fold(x) == Fold(y); });
}

struct Lookup {
  std::string handler;    // empty: none
  bool too_long = false;  // the entry line is longer than Get reads
};

// The handler that the fixed profile names for `name`: the first entry line
// whose key is the name (a-z folded). A line with a '=' has the whole text
// ahead of its first '=' as key and the rest behind it as value; any other
// line begins with the name, followed by a separator that is no letter or
// digit, and the rest behind that separator is the value. A line longer
// than Get reads names no handler.
Lookup HandlerFor(const std::string& name) {
  if (name.empty()) {
    return {};
  }
  for (std::string_view line : EntryLines()) {
    if (line[0] == ';') {
      continue;
    }
    std::optional<size_t> value;
    const size_t equals = line.find('=');
    if (equals != std::string_view::npos) {
      if (SameFolded(line.substr(0, equals), name)) {
        value = equals + 1;
      }
    } else if (name.size() <= line.size() &&
               SameFolded(line.substr(0, name.size()), name) &&
               (name.size() == line.size() || !IsAlnum(line[name.size()]))) {
      value = std::min(name.size() + 1, line.size());
    }
    if (value) {
      if (line.size() > kPieceMax) {
        return {"", true};
      }
      return {std::string(line.substr(*value)), false};
    }
  }
  return {};
}

net_header_rec HeaderAt(std::string_view bytes, size_t offset) {
  net_header_rec nhr;
  std::memcpy(&nhr, bytes.data() + offset, kHeaderSize);
  return nhr;
}

// A packet of name-addressed mail that the scan meets, and how its
// dispatch must end.
struct Mail {
  size_t offset;  // of the packet's header in LOCAL.NET
  size_t size;    // of the whole packet, as the header declares it
  net_header_rec header;
  bool whole;  // all of it lies in the file
  std::string name;
  Lookup lookup;
  // What the stand-in answered, once it ran.
  bool ran = false;
  int status = 0;
  bool timed_out = false;
  bool ends_scan = false;  // it replaced or removed LOCAL.NET
  int64_t millis = 0;

  bool Dispatched() const { return whole && !lookup.handler.empty(); }
  bool Handled() const { return ran && status == 0 && !ends_scan; }
};

struct Walk {
  std::vector<Mail> mail;
  std::optional<size_t> cut_header;  // offset of a header cut short
};

// The packets that the scan meets, in file order, up to a header cut short.
// Each name is cut from the bytes of its own text that the file holds.
Walk WalkPackets(std::string_view bytes) {
  Walk walk;
  uint64_t offset = 0;
  while (offset < bytes.size()) {
    if (offset + kHeaderSize > bytes.size()) {
      walk.cut_header = static_cast<size_t>(offset);
      break;
    }
    const net_header_rec nhr = HeaderAt(bytes, static_cast<size_t>(offset));
    const uint64_t text = offset + kHeaderSize + 2 * uint64_t{nhr.list_len};
    const uint64_t next = text + nhr.length;
    if (nhr.main_type == kMainTypeNameMail) {
      Mail m{static_cast<size_t>(offset),
             static_cast<size_t>(next - offset),
             nhr,
             next <= bytes.size(),
             "",
             {}};
      const uint64_t name_end = std::min<uint64_t>(
          text + std::min<uint64_t>(nhr.length, 60), bytes.size());
      for (uint64_t i = text; i < name_end; ++i) {
        const char c = bytes[static_cast<size_t>(i)];
        if (static_cast<unsigned char>(c) <= 13) {
          break;
        }
        m.name += c;
      }
      m.lookup = HandlerFor(m.name);
      walk.mail.push_back(m);
    }
    offset = next;
  }
  return walk;
}

// Drops what the scan never met: everything behind a dispatch whose
// handler replaced or removed LOCAL.NET.
void EndScan(Walk& walk) {
  const auto end = std::find_if(walk.mail.begin(), walk.mail.end(),
                                [](const Mail& m) { return m.ends_scan; });
  if (end != walk.mail.end()) {
    walk.mail.erase(end + 1, walk.mail.end());
    walk.cut_header.reset();
  }
}

// The stand-in's status for a packet, from its minor_type.
int StatusFor(const net_header_rec& nhr) {
  static const int kStatuses[] = {0, 3, -1, 128 + 9, 1, 255};
  return kStatuses[nhr.minor_type % std::size(kStatuses)];
}

std::string SsmPacket(const Mail& m) {
  char line[512];
  (void)std::snprintf(line, sizeof line, "%s: %d error execing %s for %s",
                      longversion(), m.status, m.lookup.handler.c_str(),
                      m.name.c_str());
  const std::string text = std::string(line).substr(0, 77);
  net_header_rec ssm{};
  ssm.tosys = kSysnum;
  ssm.touser = 1;
  ssm.fromsys = kSysnum;
  ssm.main_type = kMainTypeSsm;
  ssm.length = static_cast<uint32_t>(text.size() + 1);
  std::string packet(reinterpret_cast<const char*>(&ssm), kHeaderSize);
  return packet + text + '\0';
}

using Tree = std::map<std::string, std::string>;

// Every file below the host directory with its bytes.
Tree Snapshot() {
  namespace fs = std::filesystem;
  Tree tree;
  const fs::path root = fuzz::HostDir();
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(root)) {
    const std::string rel = entry.path().lexically_relative(root).string();
    tree[rel] =
        entry.is_directory() ? "<dir>" : fuzz::ReadHostFile(rel).value_or("?");
  }
  return tree;
}

// The fixed host; LOCAL.NET is written for each input.
const Tree& FixedHost() {
  static const Tree host = [] {
    Tree files;
    std::string config(sizeof(configrec), '\0');
    config.replace(offsetof(configrec, datadir), 4, "DATA");
    files["CONFIG.DAT"] = config;
    net_networks_rec net{};
    std::memcpy(net.name, "FUZZNET", 7);
    std::memcpy(net.dir, "NET\\", 4);
    net.sysnum = kSysnum;
    files["DATA/NETWORKS.DAT"] =
        std::string(reinterpret_cast<const char*>(&net), sizeof net);
    files["TELV.INI"] = Profile();
    files["hexec"] = "#!/bin/sh\nexit 0\n";
    files["hplain"] = "not a program\n";
    files["bin/hbob"] = "#!/bin/sh\nexit 0\n";
    files["NET/LOCAL.NET"] = "";
    return files;
  }();
  return host;
}

void SetUpHost() {
  namespace fs = std::filesystem;
  fuzz::ResetHost();
  for (const auto& [rel, bytes] : FixedHost()) {
    fuzz::WriteHostFile(rel, bytes);
  }
  const fs::perms exec = fs::perms::owner_all | fs::perms::group_read |
                         fs::perms::group_exec | fs::perms::others_read |
                         fs::perms::others_exec;
  fs::permissions("hexec", exec);
  fs::permissions("bin/hbob", exec);
  // Bare handler names are found only in the host's bin/, whatever the
  // machine has installed.
  (void)setenv("PATH", (fuzz::HostDir() + "/bin").c_str(), 1);
}

// The fixed tree as it stands with `local` in LOCAL.NET, for a snapshot.
Tree HostWith(std::string_view local) {
  Tree tree;
  for (const auto& [rel, bytes] : FixedHost()) {
    tree[rel] = bytes;
    for (size_t slash = rel.find('/'); slash != std::string::npos;
         slash = rel.find('/', slash + 1)) {
      tree[rel.substr(0, slash)] = "<dir>";
    }
  }
  tree["NET/LOCAL.NET"] = local;
  return tree;
}

// How many handlers the flags let run side by side.
int Jobs(uint8_t flags) {
  return (flags & kTimeout) != 0 ? 1 : 1 + ((flags & kTimeoutForm) >> 4);
}

// The extract a handler is given: its own place's side by side.
const char* ExtractName(uint8_t flags) {
  return Jobs(flags) > 1 ? "QUORP.X01" : "QUORP.NET";
}

// The command line that the flags pick.
std::vector<const char*> Arguments(uint8_t flags) {
  static const char* const kTimeoutForms[][2] = {{"-t", "7"},
                                                 {"-t7", nullptr},
                                                 {"--timeout=7", nullptr},
                                                 {"--timeout", "7"}};
  std::vector<const char*> av = {"quorp"};
  if ((flags & kCheck) != 0) {
    av.push_back("--check");
  }
  if ((flags & kQuiet) != 0) {
    av.push_back((flags & kLongForms) != 0 ? "--quiet" : "-q");
  }
  if ((flags & kLog) != 0) {
    av.push_back("--log=quorp.log");
  }
  if ((flags & kTimeout) != 0) {
    for (const char* arg : kTimeoutForms[(flags & kTimeoutForm) >> 4]) {
      if (arg != nullptr) {
        av.push_back(arg);
      }
    }
  } else if (Jobs(flags) > 1) {
    static const char* const kJobs[] = {"-j2", "--jobs=3", "-j4"};
    av.push_back(kJobs[Jobs(flags) - 2]);
  }
  if ((flags & kNetArg) != 0) {
    av.push_back("--");
    av.push_back(".0");
  }
  av.push_back(nullptr);
  return av;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    lines.push_back(fuzz::TakeUntil(text, '\n'));
  }
  return lines;
}

// "2026-12-24T07:09:16+01:00": local time with its offset from UTC.
bool IsIsoTime(std::string_view text) {
  static const std::string_view kShape = "dddd-dd-ddTdd:dd:dd+dd:dd";
  if (text.size() != kShape.size()) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const bool ok = kShape[i] == 'd'   ? text[i] >= '0' && text[i] <= '9'
                    : kShape[i] == '+' ? text[i] == '+' || text[i] == '-'
                                       : text[i] == kShape[i];
    if (!ok) {
      return false;
    }
  }
  return true;
}

const char* OutcomeOf(const Mail& m) {
  if (!m.whole) {
    return "incomplete";
  }
  if (!m.Dispatched()) {
    return "no_handler";
  }
  if (m.timed_out) {
    return "timed_out";
  }
  if (m.ends_scan && m.status == 0) {
    return "not_marked";
  }
  return m.status == 0 ? "handled" : "failed";
}

std::string Address(uint16_t user, uint16_t system) {
  return std::to_string(user) + "@" + std::to_string(system);
}

// One line per packet of mail met, each a JSON object in plain ASCII that
// tells the dispatch as it went (null where no handler ran, and quiet, what
// it printed), then the run's summary.
void CheckLog(const std::string& log, const std::vector<Mail>& mail,
              bool quiet) {
  Check(log.empty() || log.back() == '\n');
  const std::vector<std::string_view> lines = Lines(log);
  Check(lines.size() == mail.size() + 1);
  Check(lines.back().starts_with("{\"schema\":1,\"time\":\"") &&
        lines.back().find(",\"summary\":{\"handled\":") !=
            std::string_view::npos &&
        lines.back().find(",\"exit\":") != std::string_view::npos);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    Check(std::all_of(lines[i].begin(), lines[i].end(),
                      [](char c) { return c >= 0x20 && c <= 0x7E; }));
    std::string_view rest = lines[i];
    const std::optional<fuzz::JsonFields> fields = fuzz::TakeFlatObject(rest);
    Check(fields.has_value() && rest.empty() && fields->size() == 13);
    const Mail& m = mail[i];
    const net_header_rec& h = m.header;
    const Tree expected = {
        {"schema", "1"},
        {"network", "0"},
        {"offset", std::to_string(m.offset)},
        {"from", Address(h.fromuser, h.fromsys)},
        {"to", Address(h.touser, h.tosys)},
        {"recipient", fuzz::Cp437ToUtf8(m.name)},
        {"handler", m.Dispatched() ? m.lookup.handler : "null"},
        {"status", m.Dispatched() ? std::to_string(m.status) : "null"},
        {"output", m.Dispatched() && quiet ? "" : "null"},
        {"output_bytes", m.Dispatched() && quiet ? "0" : "null"},
        {"outcome", OutcomeOf(m)},
        {"millis", std::to_string(m.millis)},
    };
    for (const auto& [key, value] : expected) {
      Check(fields->count(key) == 1 && fields->at(key) == value);
    }
    Check(fields->count("time") == 1 && IsIsoTime(fields->at("time")));
  }
}

// Quiet, a run prints one line, ended by a line feed, for each packet of
// mail that did not end handled (two when its handler also failed after
// LOCAL.NET changed under it) and for a header cut short; nothing else.
void CheckQuietOutput(const std::string& out, const Walk& walk) {
  Check(out.find('\r') == std::string::npos);
  Check(out.empty() || out.back() == '\n');
  size_t trouble = walk.cut_header ? 1 : 0;
  for (const Mail& m : walk.mail) {
    trouble +=
        (m.Handled() ? 0u : 1u) + (m.ends_scan && m.status != 0 ? 1u : 0u);
  }
  Check(Lines(out).size() == trouble);
}

// A name as --check shows it between quotes: control bytes, C1 ones
// (0x80 to 0x9F) included, and the quote and backslash as \xNN.
std::string CheckShown(std::string_view name) {
  std::string shown;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '\\') {
      char hex[5];
      (void)std::snprintf(hex, sizeof hex, "\\x%02X", c);
      shown += hex;
    } else {
      shown += ch;
    }
  }
  return shown;
}

// What --check must say of the packet of mail `m`: the start of what
// follows "-> " in its line, and whether its handler can run.
std::pair<std::string, bool> CheckResult(const Mail& m) {
  if (!m.whole) {
    return {"none: incomplete packet", false};
  }
  if (m.lookup.too_long) {
    return {"none: entry too long", false};
  }
  const std::string& handler = m.lookup.handler;
  if (handler.empty()) {
    return {"none: no entry", false};
  }
  if (handler == "hbob" || handler == "./hexec") {
    return {handler + ": found ", true};
  }
  if (handler == "./hplain") {
    return {handler + ": not executable ", false};
  }
  return {handler + ": missing", false};
}

// --check names each packet of mail with the handler it would get, and a
// header cut short, in file order; it exits 0 only when every one of them
// has a handler that can run.
void CheckCheckOutput(const std::string& out, int status, const Walk& walk) {
  Check(out.find('\r') == std::string::npos);
  std::vector<std::string_view> pending;
  std::vector<std::string_view> incomplete;
  for (std::string_view line : Lines(out)) {
    if (line.starts_with("pending: ")) {
      pending.push_back(line);
    } else if (line.starts_with("incomplete: ")) {
      incomplete.push_back(line);
    }
  }
  Check(pending.size() == walk.mail.size());
  bool all_run = true;
  for (size_t i = 0; i < pending.size(); ++i) {
    const Mail& m = walk.mail[i];
    const net_header_rec& h = m.header;
    const auto [result, runs] = CheckResult(m);
    const std::string head = "pending: " + std::to_string(m.offset) + " from " +
                             Address(h.fromuser, h.fromsys) + " to " +
                             Address(h.touser, h.tosys) + " \"" +
                             CheckShown(m.name) + "\" -> " + result;
    Check(pending[i].starts_with(head));
    all_run = all_run && runs;
  }
  Check(incomplete.size() == (walk.cut_header ? 1 : 0));
  if (walk.cut_header) {
    Check(incomplete[0] ==
          "incomplete: header at offset " + std::to_string(*walk.cut_header));
  }
  Check(status == (all_run ? 0 : 1));
}

// The handler's context: where the extract lies, who the mail is from and
// for, and the time limit of the run.
void CheckContext(const Mail& m, std::string_view packet,
                  const platform::SpawnOptions& options, int time_limit,
                  const char* szExtract) {
  const std::string extract = fuzz::HostDir() + "/NET/" + szExtract;
  const net_header_rec& h = m.header;
  const std::vector<std::string> expected = {
      "QUORP_EXTRACT=" + extract,
      "QUORP_NETDIR=" + fuzz::HostDir() + "/NET",
      "QUORP_NETWORK=0",
      "QUORP_RECIPIENT=" + m.name,
      "QUORP_FROM=" + Address(h.fromuser, h.fromsys),
      "QUORP_TO=" + Address(h.touser, h.tosys),
      "QUORP_OFFSET=" + std::to_string(m.offset),
      // No queue keeps the message: its bytes and its place name it.
      "QUORP_MESSAGE_ID=" + packet::MessageIdOf(packet::Fnv1a64Of(packet),
                                                static_cast<int64_t>(m.offset)),
      "QUORP_ATTEMPT=1",
  };
  Check(options.extra_env.size() == expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    Check(expected[i] == options.extra_env[i]);
  }
  Check(options.stdin_file != nullptr && options.stdin_file->is_open());
  Check(options.timeout_seconds == time_limit);
  Check(options.stop_signals != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const uint8_t flags = input.empty() ? 0 : static_cast<uint8_t>(input[0]);
  input.remove_prefix(input.empty() ? 0 : 1);
  const bool check = (flags & kCheck) != 0;
  const bool quiet = (flags & kQuiet) != 0;
  const bool logs = (flags & kLog) != 0;
  const int time_limit = (flags & kTimeout) != 0 ? kTimeLimit : 0;
  const char* const extract_name = ExtractName(flags);

  // The fixed host is made once and checked after every input, so only
  // LOCAL.NET needs writing and only what a run adds needs removing.
  static bool host_made = false;
  if (!host_made) {
    SetUpHost();
    host_made = true;
  }
  fuzz::EnterHost();
  unsetenv("TELV_NET");
  wini = TELVini();
  Net = {};
  netnum = 0;
  fuzz::WriteHostFile("NET/LOCAL.NET", input);
  fuzz::CaptureStdout();

  Walk walk = WalkPackets(input);
  std::vector<Mail*> dispatched;
  for (Mail& m : walk.mail) {
    if (m.Dispatched()) {
      dispatched.push_back(&m);
    }
  }
  size_t calls = 0;
  fake_spawn::SetHandler([&](const char* program,
                             std::span<const char* const> args,
                             const platform::SpawnOptions& options) {
    Check(!check && calls < dispatched.size());
    Mail& m = *dispatched[calls++];
    Check(args.size() == 3 && m.lookup.handler == program &&
          m.lookup.handler == args[0] &&
          std::strcmp(args[1], extract_name) == 0 &&
          std::strcmp(args[2], ".0") == 0);
    // The extract holds exactly the one packet, byte for byte.
    Check(fuzz::ReadHostFile(std::string("NET/") + extract_name) ==
          input.substr(m.offset, m.size));
    CheckContext(m, input.substr(m.offset, m.size), options, time_limit,
                 extract_name);
    // Quiet, the handler's output is captured, for the log.
    Check((options.capture != nullptr) == quiet);
    // The handler's standard input is that very file, from its start, and
    // open for reading only. (A real handler gets the descriptor, which it
    // may read from; the stand-in only looks.)
    auto& stdin_file = const_cast<platform::File&>(*options.stdin_file);
    std::string through_stdin(m.size + 1, '\0');
    const int64_t got =
        stdin_file.ReadAt(through_stdin.data(), through_stdin.size(), 0);
    Check(got >= 0 && through_stdin.substr(0, static_cast<size_t>(got)) ==
                          input.substr(m.offset, m.size));
    Check(stdin_file.Tell() == 0);
    char byte = 0;
    Check(stdin_file.Write(&byte, 1) == -1);
    const net_header_rec& nhr = m.header;
    if ((nhr.minor_type & kRemovesExtract) != 0) {
      (void)std::remove((std::string("NET/") + extract_name).c_str());
    }
    if ((nhr.minor_type & kRemovesLocal) != 0) {
      (void)std::remove("NET/LOCAL.NET");
      m.ends_scan = true;
    } else if ((nhr.minor_type & kReplacesLocal) != 0) {
      fuzz::WriteHostFile("NET/LOCAL.NET.new",
                          fuzz::ReadHostFile("NET/LOCAL.NET").value_or(""));
      std::filesystem::rename("NET/LOCAL.NET.new", "NET/LOCAL.NET");
      m.ends_scan = true;
    }
    platform::SpawnResult result;
    m.ran = true;
    m.timed_out = time_limit > 0 && (nhr.minor_type & kRunsTooLong) != 0;
    m.status = m.timed_out ? 128 + ((nhr.minor_type & kKilled) != 0 ? 9 : 15)
                           : StatusFor(nhr);
    m.millis = m.status == -1 ? 0 : static_cast<int64_t>(m.offset % 100000);
    result.status = m.status;
    result.timed_out = m.timed_out;
    result.wall_millis = m.millis;
    return result;
  });
  const std::vector<const char*> av = Arguments(flags);
  const int status = RunQuorp(av.data());
  const std::string out = fuzz::CapturedStdout();
  fake_spawn::SetHandler({});
  EndScan(walk);
  const auto ran = std::count_if(walk.mail.begin(), walk.mail.end(),
                                 [](const Mail& m) { return m.ran; });
  Check(calls == static_cast<size_t>(ran));
  Check(!check || calls == 0);

  Tree expected = HostWith(input);
  if (check) {
    // A check writes nothing at all: not even the log it was given.
    Check(status == 0 || status == 1);
    CheckCheckOutput(out, status, walk);
    Check(Snapshot() == expected);
    return 0;
  }
  Check(status == 0);
  if (quiet) {
    CheckQuietOutput(out, walk);
  }
  // Only the handled packets changed, each in bytes 8 and 9 of its header;
  // each other dispatch that ran left a notice, but for a handler that
  // ended with status 0 after changing LOCAL.NET under the scan.
  std::string notices;
  for (const Mail& m : walk.mail) {
    if (m.Handled()) {
      expected["NET/LOCAL.NET"][m.offset + 8] = '\xFF';
      expected["NET/LOCAL.NET"][m.offset + 9] = '\xFF';
    } else if (m.ran && m.status != 0) {
      notices += SsmPacket(m);
    }
    if (m.ends_scan && (m.header.minor_type & kRemovesLocal) != 0) {
      expected.erase("NET/LOCAL.NET");
    }
  }
  if (!notices.empty()) {
    expected["NET/PQRPTMP.NET"] = notices;
  }
  if (logs) {
    const std::string log = fuzz::ReadHostFile("quorp.log").value_or("?");
    CheckLog(log, walk.mail, quiet);
    expected["quorp.log"] = log;
  }
  // Nothing else changed or appeared: the extract is gone, TELV.INI as it
  // was.
  Check(Snapshot() == expected);
  fuzz::RemoveHostFile("NET/PQRPTMP.NET");
  fuzz::RemoveHostFile("quorp.log");
  return 0;
}
