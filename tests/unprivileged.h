// Runs as an unprivileged user, for tests whose permission faults must bite
// while the suite runs as root.
#pragma once

#include <optional>
#include <string>

#include "tests/run_program.h"

namespace testing_support {

// Makes `options` run as the unprivileged user and copies `program` into
// the directory `dir` (a test's temporary host) as `name`, so that the user
// can start it even when the build tree lies under a directory closed to
// others. Returns the copy's path.
//
// Where that cannot work it returns nullopt after recording why: a failure
// when the suite runs as root, where a skip would leave the permission
// faults untested while the run stays green, and a skip otherwise. The
// test then returns at once.
std::optional<std::string> CopyForUnprivilegedUser(const std::string& program,
                                                   const std::string& dir,
                                                   const std::string& name,
                                                   RunOptions& options);

}  // namespace testing_support
