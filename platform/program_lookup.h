// What a handler's name stands for, found without starting it: the same
// search SpawnHandler makes, as pure inspection that writes nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"

namespace platform {

enum class ProgramStatus {
  kFound,          // a regular file this process may execute
  kMissing,        // nothing by that name
  kNotExecutable,  // there, but no program: no execute permission, a directory
};

struct ProgramLookup {
  ProgramStatus status = ProgramStatus::kMissing;
  // kFound: the native path that would be started. kNotExecutable: the
  // first native path found that could not be. kMissing: the native path
  // for a name with '/' or '\', empty for a bare name.
  std::string path;
  // Of the file at `path`, unless kMissing: two names of one file, through
  // a link or another directory, are one program.
  FileIdentity identity;
};

// Resolves `program` as SpawnHandler does: a bare name through this
// process's PATH as posix_spawnp searches it (PATH unset: /bin:/usr/bin;
// an empty entry: the current directory; an entry that holds the name but
// cannot run it does not end the search), a name with '/' or '\' as a
// host path translated with NativePath. Whether a found file's contents
// can be executed (a binary for another machine, a script whose
// interpreter is missing) is not looked at. Null and "" are missing.
[[nodiscard]] ProgramLookup LookUpProgram(const char* program);

// The text that tells programs apart, for `lookup` of the name `program`:
// "file DEV:INODE" of the file it found (kFound or kNotExecutable), so that
// two names of one file are one program; "name " and `program` where it
// found none. Pure.
std::string ProgramKey(const ProgramLookup& lookup, std::string_view program);

// The native paths at which the bare name `name` (no '/' or '\') is looked
// for, in order, as posix_spawnp searches: each directory of this
// process's PATH (unset: /bin:/usr/bin) with "/name" appended, an empty
// entry standing for the current directory ("./name"). Touches no file.
std::vector<std::string> SearchPathFor(std::string_view name);

}  // namespace platform
