// The scratch host directory of a fuzz target process. Files go through
// stdio, and directories are made only when a write finds none: each input
// costs as few system calls as its files need.
#include "fuzz/fuzz_host.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fuzz {
namespace {

namespace fs = std::filesystem;

std::string* host_dir = nullptr;

std::string CapturePath() { return HostDir() + ".out"; }

void RemoveHost() {
  if (host_dir != nullptr) {
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(ec), ec);
    fs::remove_all(*host_dir, ec);
    fs::remove(*host_dir + ".out", ec);
  }
}

// A fresh directory under `parent`, or "" when none can be made there.
std::string MakeScratchDir(const fs::path& parent) {
  std::string pattern = (parent / "quorp-fuzz-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return "";
  }
  return fs::canonical(pattern).string();
}

std::string FullPath(std::string_view rel) {
  if (rel.starts_with('/')) {
    return std::string(rel);
  }
  std::string path = HostDir();
  path += '/';
  path += rel;
  return path;
}

std::optional<std::string> ReadWhole(const std::string& path) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) {
    return std::nullopt;
  }
  std::string bytes;
  char buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
    bytes.append(buffer, got);
  }
  (void)std::fclose(in);
  return bytes;
}

}  // namespace

const std::string& HostDir() {
  if (host_dir == nullptr) {
    static std::string dir;
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec)) {
      dir = MakeScratchDir("/dev/shm");
    }
    if (dir.empty()) {
      dir = MakeScratchDir(fs::temp_directory_path());
    }
    if (dir.empty()) {
      std::perror("mkdtemp");
      std::abort();
    }
    host_dir = &dir;
    (void)std::atexit(RemoveHost);  // without it the directory stays
  }
  return *host_dir;
}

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

void EnterHost() { fs::current_path(HostDir()); }

void WriteHostFile(std::string_view rel, std::string_view bytes) {
  const std::string path = FullPath(rel);
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr && errno == ENOENT) {
    fs::create_directories(fs::path(path).parent_path());
    out = std::fopen(path.c_str(), "wb");
  }
  // An empty view may hold a null pointer, which fwrite must not get.
  const bool ok = out != nullptr &&
                  (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(),
                                                out) == bytes.size()) &&
                  std::fclose(out) == 0;
  if (!ok) {
    std::perror(path.c_str());
    std::abort();
  }
}

std::optional<std::string> ReadHostFile(std::string_view rel) {
  return ReadWhole(FullPath(rel));
}

void RemoveHostFile(std::string_view rel) {
  (void)std::remove(FullPath(rel).c_str());
}

void SilenceStdout() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) {
    std::perror("/dev/null");
  }
}

void CaptureStdout() {
  if (std::freopen(CapturePath().c_str(), "w", stdout) == nullptr) {
    std::perror("stdout capture");
    std::abort();
  }
}

std::string CapturedStdout() {
  (void)std::fflush(stdout);
  return ReadWhole(CapturePath()).value_or("");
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
