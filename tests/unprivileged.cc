// The unprivileged user's copy of a program, checked before a test uses it.
#include "tests/unprivileged.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// The nearest directory from `dir` upwards that others may not search, or
// the empty path when there is none to blame.
fs::path ClosedAncestor(const fs::path& dir) {
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) {
      return p;
    }
    if (p == p.root_path()) {
      break;
    }
  }
  return {};
}

// Records that the test cannot run as the user; see the header.
void Refuse(const std::string& why) {
  if (RunningAsRoot()) {
    ADD_FAILURE() << why;
  } else {
    GTEST_SKIP() << why;
  }
}

}  // namespace

std::optional<std::string> CopyForUnprivilegedUser(const std::string& program,
                                                   const std::string& dir,
                                                   const std::string& name,
                                                   RunOptions& options) {
  const std::optional<Unprivileged> user = FindUnprivilegedUser();
  if (!user) {
    Refuse("no unprivileged user (nobody) to run as");
    return std::nullopt;
  }
  RunOptions as_user;
  as_user.uid = user->uid;
  as_user.gid = user->gid;
  if (RunProgram("/bin/true", as_user).status != 0) {
    Refuse("cannot switch to the unprivileged user (uid " +
           std::to_string(user->uid) + ") and run /bin/true");
    return std::nullopt;
  }
  const std::string copy = dir + "/" + name;
  std::error_code ec;
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    Refuse("cannot copy " + program + " to " + copy + ": " + ec.message());
    return std::nullopt;
  }
  // The user's own look at the copy, through every directory above it.
  as_user.args = {"-c", "test -x \"$0\"", copy};
  if (RunProgram("/bin/sh", as_user).status != 0) {
    const fs::path closed = ClosedAncestor(dir);
    Refuse("the unprivileged user (uid " + std::to_string(user->uid) +
           ") cannot reach " + copy +
           (closed.empty() ? std::string()
                           : ": " + closed.string() +
                                 " is closed to others; set TMPDIR to a "
                                 "directory that others may search"));
    return std::nullopt;
  }
  options.uid = user->uid;
  options.gid = user->gid;
  return copy;
}

}  // namespace testing_support
