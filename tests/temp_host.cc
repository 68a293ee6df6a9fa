// The temporary host directory of a test.
#include "tests/temp_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {

namespace fs = std::filesystem;

// Each test gets its own directory and runs inside it, and TearDown leaves the directory before
// removing it. The working directory belongs to the whole process, so relative paths in the test
// and in programs it starts resolve there. The path is made canonical, so it holds no symbolic
// links and matches what the system reports as the current directory. The file helpers all go
// through Path, which puts the directory in front of a relative name.
void TempHost::SetUp() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
      "/quorp-test-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(pattern.data())) << pattern;
  // Others (an unprivileged test user) may need to reach the directory.
  ASSERT_EQ(0, chmod(pattern.c_str(), 0755));
  dir_ = fs::canonical(pattern).string();
  old_cwd_ = fs::current_path().string();
  ASSERT_EQ(0, chdir(dir_.c_str()));
}

void TempHost::TearDown() {
  // The next test in this process would run in a directory about to go.
  if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) {
    ADD_FAILURE() << "cannot return to " << old_cwd_;
  }
  // Empty when SetUp failed before it had a directory, so nothing is there to remove.
  if (dir_.empty()) {
    return;
  }
  if (HasFailure()) {
    (void)std::fprintf(stderr, "temporary host kept: %s\n", dir_.c_str());
    return;
  }
  std::error_code ec;
  // Tests may leave directories without write or search permission.
  for (const auto& entry : fs::recursive_directory_iterator(
           dir_, fs::directory_options::skip_permission_denied, ec)) {
    if (entry.is_directory(ec)) {
      // The iterator enters a directory only when it advances, after this body, so a directory of
      // mode 0000 is opened up in time to be walked and emptied.
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add,
                      ec);
    }
  }
  fs::remove_all(dir_, ec);
}

std::string TempHost::Path(std::string_view rel) const {
  return dir_ + "/" + std::string(rel);
}

void TempHost::WriteFile(std::string_view rel, std::string_view bytes) {
  const fs::path path = Path(rel);
  fs::create_directories(path.parent_path());
  // Truncating keeps nothing of a longer earlier file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

void TempHost::WriteScript(std::string_view rel, std::string_view body) {
  WriteFile(rel, "#!/bin/sh\n" + std::string(body) + "\n");
  ASSERT_EQ(0, chmod(Path(rel).c_str(), 0755));
}

void TempHost::MakeDir(std::string_view rel) {
  fs::create_directories(Path(rel));
}

std::optional<std::string> TempHost::ReadFile(std::string_view rel) const {
  std::ifstream in(Path(rel), std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // An empty file gives an empty string, not nullopt, which is only for a file that cannot be
  // opened.
  return bytes.str();
}

bool TempHost::Exists(std::string_view rel) const {
  std::error_code ec;
  // The link itself is examined, so a symbolic link whose target is missing still exists.
  return fs::exists(fs::symlink_status(Path(rel), ec));
}

}  // namespace testing_support
