// Fuzz target: an arbitrary TELV.INI read through TELVini's Open, Get,
// Lookup, List, yes and no with arbitrary section names, keys and indices, and
// edited between them. Each answer must equal a fresh read of the file by a
// second object, whether or not the first one served it from its copy of the
// section, and each value must be the one the key rule picks.
// Input: a flags byte, the section name, NUL, operations (one a line), NUL,
// then the bytes of TELV.INI.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dispatcher/QUORP.h"
#include "fuzz/fuzz_host.h"
#include "include/text.h"
#include "platform/file_stamp.h"
#include "profile/TELVINI.h"
#include "tests/faulty_calls.h"

namespace {

constexpr uint8_t kInParent = 1;  // TELV.INI lies in the parent directory
constexpr uint8_t kNoFile = 2;    // there is no TELV.INI: Open creates one
// The clock runs ahead, so the file just written counts as settled long
// ago: Open may keep a copy of the section and serve later calls from it.
constexpr uint8_t kSettled = 4;
constexpr size_t kMaxValue = 117;
constexpr size_t kMaxListed = 118;
constexpr size_t kPiece = 118;  // characters of a line that Get reads

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

// The bytes of the profile at wini.szFilename, read once after each change.
std::optional<std::string> profile_bytes;
std::string profile_bytes_path;
bool profile_bytes_valid = false;

// Forgets the bytes read, for an operation that may write the profile.
void ProfileMayChange() { profile_bytes_valid = false; }

const std::optional<std::string>& ProfileBytes() {
  if (!profile_bytes_valid || profile_bytes_path != wini.szFilename) {
    profile_bytes_path = wini.szFilename;
    profile_bytes = profile_bytes_path.empty()
                        ? std::nullopt
                        : fuzz::ReadHostFile(profile_bytes_path);
    profile_bytes_valid = true;
  }
  return profile_bytes;
}

// The profile's text as TELVini reads it from the open section on:
// carriage returns dropped, the text ending at the first Ctrl-Z. (An edit
// may have put a Ctrl-Z ahead of the section's offset, which a read from
// there never sees.)
std::string ProfileText() {
  const std::optional<std::string>& bytes = ProfileBytes();
  const std::string_view all = bytes ? std::string_view(*bytes) : "";
  const size_t from =
      std::min(static_cast<size_t>(std::max(wini.lSectPos, 0)), all.size());
  std::string text;
  for (char c : all.substr(from)) {
    if (c == '\x1a') {
      break;
    }
    if (c != '\r') {
      text += c;
    }
  }
  return text;
}

// A value or listed line comes from one line of the profile: it fits its
// buffer, holds no line end and stands in the file as it is returned.
void CheckLineText(const char* result, size_t max_size) {
  const size_t size = std::strlen(result);
  Check(size <= max_size);
  Check(std::memchr(result, '\n', size) == nullptr);
  Check(size == 0 || ProfileText().find(result) != std::string::npos);
}

// A value that Get does not call cut is the whole rest of its line: the
// line ends behind it (or a NUL byte in it does). A cut one is followed by
// more of its line.
void CheckCut(const char* value) {
  if (value[0] == '\0') {
    return;
  }
  const std::string text = ProfileText();
  const bool cut = wini.ValueWasCut();
  bool seen = false;
  for (size_t at = text.find(value); at != std::string::npos && !seen;
       at = text.find(value, at + 1)) {
    const size_t end = at + std::strlen(value);
    const bool line_ends = end == text.size() || text[end] == '\n';
    // A NUL byte of the line ends the value as Get returns it.
    seen = (end < text.size() && text[end] == '\0') || cut != line_ends;
  }
  Check(seen);
}

struct Value {
  std::string text;
  bool cut = false;
};

// The value of `key` by the key rule, read here from the raw bytes of the
// profile behind `sect_pos`: CRs dropped, the text ended by a Ctrl-Z, and
// of each line only its first kPiece characters taken. In a line whose
// piece holds a '=', the key is all of the piece ahead of the first '='; in
// any other line (with no '=' anywhere in it) the key is the run of ASCII
// letters and digits the piece begins with. Either must equal `key` whole.
Value ExpectedValue(const std::string& key, int32_t sect_pos) {
  const std::optional<std::string>& bytes = ProfileBytes();
  if (key.empty() || !bytes || sect_pos < 0 ||
      static_cast<size_t>(sect_pos) > bytes->size()) {
    return {};
  }
  std::string text;
  for (const char c :
       std::string_view(*bytes).substr(static_cast<size_t>(sect_pos))) {
    if (c == '\x1a') {
      break;
    }
    if (c != '\r') {
      text += c;
    }
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::string_view line = fuzz::TakeUntil(rest, '\n');
    const std::string_view piece = line.substr(0, kPiece);
    if (piece.starts_with('[')) {
      break;
    }
    if (piece.starts_with(';')) {
      continue;
    }
    std::optional<size_t> start;
    const size_t equals = piece.find('=');
    const auto folded_equal = [](std::string_view a, std::string_view b) {
      return a.size() == b.size() &&
             std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto up = [](char c) {
                 return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
               };
               return up(x) == up(y);
             });
    };
    if (equals != std::string_view::npos) {
      if (folded_equal(piece.substr(0, equals), key)) {
        start = equals + 1;
      }
    } else if (line.find('=') == std::string_view::npos) {
      const auto alnum = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
               (c >= 'a' && c <= 'z');
      };
      const size_t run = static_cast<size_t>(
          std::find_if_not(piece.begin(), piece.end(), alnum) - piece.begin());
      if (folded_equal(piece.substr(0, run), key)) {
        start = std::min(run + 1, piece.size());
      }
    }
    if (start) {
      // The value is a C text: a NUL of the line ends it.
      return {std::string(piece.substr(*start)).c_str(), line.size() > kPiece};
    }
  }
  return {};
}

// Whether the clock is set ahead for this input. Only then can wini keep a
// copy of a section; otherwise every answer comes from the file, as a
// second object's would, and comparing the two would cost time for nothing.
bool copy_possible = false;

// Where the last Open that found its section put it, or -1: a write through
// a mapping goes there or behind it.
int64_t mapped_from = -1;

// A second object, which has read nothing before, reading the same
// section of the same file.
TELVini FreshReader() {
  TELVini fresh;
  fresh.szFilename = wini.szFilename;
  fresh.lSectPos = wini.lSectPos;
  (void)CopyText(fresh.szSection, wini.szSection);
  return fresh;
}

// The section that the last Open was asked for.
std::string opened_section;

// Opening a section makes it exist: opening it again finds it where it is
// and changes nothing in the file, and a fresh object finds it there too.
void OpenAndCheck(const std::string& section) {
  ProfileMayChange();
  opened_section = section;
  const int16_t opened = wini.Open(section.c_str());
  Check(opened == 0 || opened == 1);
  if (opened == 0) {
    return;
  }
  mapped_from = wini.lSectPos;
  if (copy_possible) {
    TELVini fresh;
    Check(fresh.Open(section.c_str()) == 1);
    Check(fresh.lSectPos == wini.lSectPos &&
          fresh.szFilename == wini.szFilename);
  }
  const int32_t sect_pos = wini.lSectPos;
  const std::string path = wini.szFilename;
  const std::optional<std::string> before = fuzz::ReadHostFile(path);
  Check(before.has_value());
  Check(wini.Open(section.c_str()) == 1);
  Check(wini.lSectPos == sect_pos);
  Check(wini.szFilename == path);
  Check(fuzz::ReadHostFile(path) == before);
}

int16_t ParseIndex(std::string_view text) {
  uint32_t value = 0;
  const bool negative = !text.empty() && text[0] == '-';
  for (char c : text.substr(negative ? 1 : 0)) {
    if (c < '0' || c > '9') {
      break;
    }
    value = value * 10u + static_cast<uint32_t>(c - '0');
  }
  if (negative) {
    value = 0u - value;
  }
  return static_cast<int16_t>(static_cast<uint16_t>(value));
}

void CheckSwitch(int16_t answer, std::string_view set) {
  Check(answer == 0 || answer == 1);
  const char first = wini.szReturnbuf[0];
  const bool in_set =
      first != '\0' && set.find(first) != std::string_view::npos;
  Check(answer == (in_set ? 1 : 0));
}

// Edits the profile as its users do: 'A' appends a line to it, 'W' puts a
// new file holding `text` and then the old bytes in its place by rename, as
// editors save. Either way the file's identity changes, as it must for the
// copy of a section to be dropped; an in-place rewrite of the same size
// within one tick of the file system's clock would keep it, but no copy is
// trusted until the file has been left alone for seconds, which the clock
// set ahead here cannot stand for.
void Edit(char op, const std::string& text) {
  const std::string path =
      wini.szFilename.empty() ? fuzz::HostDir() + "/TELV.INI" : wini.szFilename;
  const std::optional<platform::FileStamp> before = platform::StampOfPath(path);
  const std::string old = fuzz::ReadHostFile(path).value_or("");
  if (op == 'A') {
    fuzz::WriteHostFile(path, old + text + "\r\n");
  } else {
    fuzz::WriteHostFile(path + ".new", text + old);
    std::filesystem::rename(path + ".new", path);
  }
  ProfileMayChange();
  Check(!before || platform::StampOfPath(path) != before);
}

// A shared mapping of the profile, kept from one 'M' to the next within an
// input: only its first write to a page makes the kernel stamp the file, so
// the writes after it change the bytes and leave every stamp as it was.
struct Mapping {
  int fd = -1;
  char* bytes = nullptr;
  size_t size = 0;
  ino_t inode = 0;
};
Mapping mapping;

void Unmap() {
  if (mapping.bytes != nullptr) {
    munmap(mapping.bytes, mapping.size);
  }
  if (mapping.fd >= 0) {
    close(mapping.fd);
  }
  mapping = Mapping();
}

// 'M' writes `text` over the bytes of the profile from the section that the
// last Open found on (never past the end of the file) through the shared
// mapping, as an editor or a host program that maps the file may. After
// the first write, only the section's bytes read again show the change.
// (What lies ahead of the section's header is vouched for by the stamps
// alone, so it is not written this way.)
void WriteThroughMapping(const std::string& text) {
  if (mapped_from < 0 || wini.szFilename.empty() || text.empty()) {
    return;
  }
  struct stat st {};
  if (stat(wini.szFilename.c_str(), &st) != 0) {
    return;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  if (mapping.bytes == nullptr || mapping.inode != st.st_ino ||
      mapping.size != size) {
    Unmap();
    mapping.fd = open(wini.szFilename.c_str(), O_RDWR | O_CLOEXEC);
    void* map = mapping.fd < 0 || size == 0
                    ? MAP_FAILED
                    : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED,
                           mapping.fd, 0);
    if (map == MAP_FAILED) {
      Unmap();
      return;
    }
    mapping.bytes = static_cast<char*>(map);
    mapping.size = size;
    mapping.inode = st.st_ino;
  }
  const size_t from = static_cast<size_t>(mapped_from);
  if (from < size) {
    std::memcpy(mapping.bytes + from, text.data(),
                std::min(text.size(), size - from));
  }
  ProfileMayChange();
}

void RunOperation(std::string_view line) {
  const char op = line.empty() ? 'G' : line[0];
  const std::string arg(line.empty() ? line : line.substr(1));
  switch (op) {
    case 'O':
      OpenAndCheck(arg);
      break;
    case 'C':
      wini.Close();
      Check(wini.szSection[0] == '\0' && wini.lSectPos == 0);
      break;
    case 'L': {
      const char* listed = wini.List(ParseIndex(arg));
      if (listed == wini.szReturnbuf) {
        CheckLineText(listed, kMaxListed);
      } else {
        Check(std::strcmp(listed, "ERROR=Can't Open File") == 0);
      }
      break;
    }
    case 'Y':
      CheckSwitch(wini.yes(arg.c_str()), "Yy1tT");
      break;
    case 'N':
      CheckSwitch(wini.no(arg.c_str()), "Nn0fF");
      break;
    case 'A':
    case 'W':
      Edit(op, arg);
      break;
    case 'M':
      WriteThroughMapping(arg);
      break;
    case 'K': {
      // A lookup opens the section as Open does, then gives Get's value.
      ProfileMayChange();
      if (wini.Lookup(opened_section.c_str(), arg.c_str()) == 0) {
        Check(wini.szReturnbuf[0] == '\0' && !wini.ValueWasCut());
        break;
      }
      mapped_from = wini.lSectPos;
      const Value expected = ExpectedValue(arg, wini.lSectPos);
      Check(expected.text == wini.szReturnbuf &&
            expected.cut == wini.ValueWasCut());
      break;
    }
    default: {
      const std::string key(line.substr(line.empty() || op != 'G' ? 0 : 1));
      const char* value = wini.Get(key.c_str());
      Check(value == wini.szReturnbuf);
      CheckLineText(value, kMaxValue);
      CheckCut(value);
      const Value expected = ExpectedValue(key, wini.lSectPos);
      Check(expected.text == value && expected.cut == wini.ValueWasCut());
      if (copy_possible) {
        TELVini fresh = FreshReader();
        Check(std::strcmp(fresh.Get(key.c_str()), value) == 0 &&
              fresh.ValueWasCut() == wini.ValueWasCut());
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) {
    return 0;
  }
  const uint8_t flags = static_cast<uint8_t>(input[0]);
  input.remove_prefix(1);
  const std::string section(fuzz::TakeUntil(input, '\0'));
  std::string_view operations = fuzz::TakeUntil(input, '\0');

  fuzz::ResetHost();
  ProfileMayChange();
  wini = TELVini();
  mapped_from = -1;
  copy_possible = (flags & kSettled) != 0;
  testing_support::SetClockAhead(copy_possible ? platform::kSettleSeconds + 1
                                               : 0);
  if ((flags & kNoFile) == 0) {
    fuzz::WriteHostFile("TELV.INI", input);
  }
  if ((flags & kInParent) != 0) {
    fuzz::WriteHostFile("SUB/.keep", "");
    std::filesystem::current_path("SUB");
  }

  OpenAndCheck(section);
  while (!operations.empty()) {
    RunOperation(fuzz::TakeUntil(operations, '\n'));
  }
  Unmap();
  wini.Close();
  return 0;
}
