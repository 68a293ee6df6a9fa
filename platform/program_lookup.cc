// Handler names resolved with stat(2) and faccessat(2), the checks exec
// makes first; kept apart from spawn.cc so that builds which replace the
// spawning still have it.
#include "platform/program_lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/dos_path.h"

namespace platform {
namespace {

// The default search list glibc's posix_spawnp uses without PATH.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

// Fills `identity` before the execute check, so a kNotExecutable result carries one too; on
// kMissing it is left untouched. stat follows links, so a link and its target give the same
// identity.
ProgramStatus Inspect(const std::string& native_path, FileIdentity* identity) {
  struct stat info {};
  // Every failure counts as missing, not only ENOENT: a path below a directory that may not be
  // searched ends here too.
  if (stat(native_path.c_str(), &info) != 0) {
    return ProgramStatus::kMissing;
  }
  identity->device = static_cast<uint64_t>(info.st_dev);
  identity->inode = static_cast<uint64_t>(info.st_ino);
  // exec checks the effective ids, as AT_EACCESS does.
  if (!S_ISREG(info.st_mode) ||
      faccessat(AT_FDCWD, native_path.c_str(), X_OK, AT_EACCESS) != 0) {
    // A directory can pass X_OK, which there means search permission, so S_ISREG is what turns it
    // away.
    return ProgramStatus::kNotExecutable;
  }
  return ProgramStatus::kFound;
}

}  // namespace

ProgramLookup LookUpProgram(const char* program) {
  ProgramLookup lookup;
  if (program == nullptr || *program == '\0') {
    return lookup;
  }
  const std::string_view name(program);
  if (name.find_first_of("/\\") != std::string_view::npos) {
    lookup.path = NativePath(name);
    lookup.status = Inspect(lookup.path, &lookup.identity);
    return lookup;
  }
  for (std::string& candidate : SearchPathFor(name)) {
    FileIdentity identity;
    const ProgramStatus status = Inspect(candidate, &identity);
    if (status == ProgramStatus::kFound) {
      lookup.status = status;
      lookup.path = std::move(candidate);
      lookup.identity = identity;
      return lookup;
    }
    // Only the first such file is kept, and the search goes on: a runnable one in a later entry
    // still overwrites it above.
    if (status == ProgramStatus::kNotExecutable &&
        lookup.status == ProgramStatus::kMissing) {
      lookup.status = status;
      lookup.path = std::move(candidate);
      lookup.identity = identity;
    }
  }
  return lookup;
}

std::string ProgramKey(const ProgramLookup& lookup, std::string_view program) {
  // No identity was filled in for a missing name, so a key made from it would be the same for all
  // missing names.
  if (lookup.status == ProgramStatus::kMissing) {
    return "name " + std::string(program);
  }
  return "file " + std::to_string(lookup.identity.device) + ":" +
         std::to_string(lookup.identity.inode);
}

std::vector<std::string> SearchPathFor(std::string_view name) {
  const char* variable = std::getenv("PATH");
  // PATH set but empty is not the same as unset: it is one empty entry and yields just "./name".
  std::string_view search =
      variable != nullptr ? std::string_view(variable) : kDefaultPath;
  std::vector<std::string> paths;
  // "/a::/b" gives "/a/name", "./name", "/b/name". The end is tested after the push, so the piece
  // behind the last colon counts even when empty: "/a:" ends with "./name".
  for (;;) {
    const size_t colon = search.find(':');
    const std::string_view directory = search.substr(0, colon);
    std::string path(directory.empty() ? "." : directory);
    path += '/';
    path += name;
    paths.push_back(std::move(path));
    if (colon == std::string_view::npos) {
      return paths;
    }
    search.remove_prefix(colon + 1);
  }
}

}  // namespace platform
