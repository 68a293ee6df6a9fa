// The scratch host directory of a fuzz target process.
#include "fuzz/fuzz_host.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fuzz {
namespace {

namespace fs = std::filesystem;

std::string* host_dir = nullptr;

void RemoveHost() {
  if (host_dir != nullptr) {
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(ec), ec);
    fs::remove_all(*host_dir, ec);
  }
}

const std::string& HostDir() {
  if (host_dir == nullptr) {
    std::string pattern =
        (fs::temp_directory_path() / "quorp-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    static std::string dir;
    dir = fs::canonical(pattern).string();
    host_dir = &dir;
    (void)std::atexit(RemoveHost);  // without it the directory stays
  }
  return *host_dir;
}

}  // namespace

const std::string& ResetHost() {
  const std::string& dir = HostDir();
  // A module may have left the process anywhere (CdToNetDir); get back
  // before emptying, so nothing outside the scratch directory is touched.
  fs::current_path(dir);
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    fs::remove_all(entry.path());
  }
  return dir;
}

void WriteHostFile(std::string_view rel, std::string_view bytes) {
  const fs::path path = fs::path(HostDir()) / rel;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::perror(path.c_str());
    std::abort();
  }
}

std::optional<std::string> ReadHostFile(std::string_view rel) {
  std::ifstream in(fs::path(HostDir()) / rel, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void SilenceStdout() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) {
    std::perror("/dev/null");
  }
}

std::string_view TakeUntil(std::string_view& data, char separator) {
  const size_t end = data.find(separator);
  if (end == std::string_view::npos) {
    const std::string_view all = data;
    data = {};
    return all;
  }
  const std::string_view part = data.substr(0, end);
  data.remove_prefix(end + 1);
  return part;
}

}  // namespace fuzz
