// The snapshot: lstat(2) of every entry, and the bytes of regular files.
#include "tests/host_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;

// The paths are gathered first, then each is described by one string of its kind, its stamps if
// asked for and, for a regular file, its bytes. Two snapshots can be compared as maps, since the
// order in which the directory lists its entries drops out. An entry that lstat cannot read is
// left out of the map, and the test is marked failed while the walk goes on.
std::map<std::string, std::string> SnapshotTree(const std::string& root,
                                                Stamps stamps) {
  std::map<std::string, std::string> entries;
  std::vector<fs::path> paths = {root};
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    paths.push_back(e.path());
  }
  for (const fs::path& path : paths) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      ADD_FAILURE() << "cannot stat " << path;
      continue;
    }
    std::string facts = S_ISDIR(st.st_mode) ? "dir"
                        : S_ISLNK(st.st_mode)
                            ? "link to " + fs::read_symlink(path).string()
                        : S_ISREG(st.st_mode) ? "file"
                                              : "other";
    if (stamps == Stamps::kYes) {
      // The nanoseconds are not padded: 5 ns past second 12 reads "12.5", which is still unique
      // because both parts are whole numbers.
      facts += " " + std::to_string(st.st_mode) + " " +
               std::to_string(st.st_uid) + " " +
               std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec);
    }
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      facts += ' ';
      facts.append(std::istreambuf_iterator<char>(in), {});
    }
    entries[path.lexically_relative(root).string()] = facts;
  }
  return entries;
}

}  // namespace testing_support
