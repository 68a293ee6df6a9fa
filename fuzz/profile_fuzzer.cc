// Fuzz target: an arbitrary TELV.INI read through TELVini's Open, Get, List,
// yes and no with arbitrary section names, keys and indices.
// Input: a flags byte, the section name, NUL, operations (one a line), NUL,
// then the bytes of TELV.INI.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dispatcher/QUORP.h"
#include "fuzz/fuzz_host.h"
#include "profile/TELVINI.h"

namespace {

constexpr uint8_t kInParent = 1;  // TELV.INI lies in the parent directory
constexpr uint8_t kNoFile = 2;    // there is no TELV.INI: Open creates one
constexpr size_t kMaxValue = 117;
constexpr size_t kMaxListed = 118;

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

// The profile's text as TELVini reads it: carriage returns dropped, the
// text ending at the first Ctrl-Z.
std::string ProfileText() {
  const std::string path = wini.szFilename;
  std::optional<std::string> bytes;
  if (!path.empty()) {
    bytes = fuzz::ReadHostFile(path);
  }
  std::string text;
  for (char c : bytes.value_or("")) {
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

// Opening a section makes it exist: opening it again finds it where it is
// and changes nothing in the file.
void OpenAndCheck(const std::string& section) {
  const int16_t opened = wini.Open(section.c_str());
  Check(opened == 0 || opened == 1);
  if (opened == 0) {
    return;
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
    default: {
      const std::string key(line.substr(line.empty() || op != 'G' ? 0 : 1));
      const char* value = wini.Get(key.c_str());
      Check(value == wini.szReturnbuf);
      CheckLineText(value, kMaxValue);
      CheckCut(value);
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
  wini = TELVini();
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
  wini.Close();
  return 0;
}
