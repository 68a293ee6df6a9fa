// The current directory: queried into a buffer that grows as needed, and
// changed through the host path translation.
#include "platform/cwd.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/dos_path.h"

namespace platform {
namespace {

// Far beyond any real path; only stops the buffer doubling forever.
constexpr size_t kMaxPathBuffer = size_t{1} << 24;

}  // namespace

std::optional<std::string> CurrentDirectory() {
  std::vector<char> buffer(256);
  while (buffer.size() <= kMaxPathBuffer) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      // Some kernels name a directory outside this process's root
      // "(unreachable)/...": that is no path one can open.
      if (buffer[0] != '/') {
        return std::nullopt;
      }
      return std::string(buffer.data());
    }
    if (errno != ERANGE) {
      return std::nullopt;
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

bool ChangeDirectory(std::string_view host_path) {
  const std::string native = NativePath(host_path);
  if (native.find('\0') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  return chdir(native.c_str()) == 0;
}

bool SelectDrive(int drive) { return drive >= 0 && drive < 26; }

}  // namespace platform
