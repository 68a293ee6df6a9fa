// A snapshot of a host directory tree, for tests that must show a run
// changed nothing (or only what it should).
#pragma once

#include <map>
#include <string>

namespace testing_support {

enum class Stamps {
  kNo,   // kinds, bytes and link targets only
  kYes,  // also each entry's mode, owner and modification time, so that
         // any write, even of the same bytes, shows
};

// Every entry below `root`, `root` itself as ".", by its path relative to
// `root`: a directory as "dir", a symbolic link as "link to TARGET" (not
// followed), a regular file as "file" and its bytes, anything else as
// "other"; with Stamps::kYes the stamps follow the kind. An entry that
// cannot be looked at fails the test.
std::map<std::string, std::string> SnapshotTree(const std::string& root,
                                                Stamps stamps);

}  // namespace testing_support
