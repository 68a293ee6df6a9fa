// Host paths to native ones: the drive and separator translation, and the
// case-blind lookup that lets DOS-style names find files of any case.
#include "platform/dos_path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "include/text.h"
#include "platform/env.h"

namespace platform {
namespace {

bool IsAsciiLetter(char c) {
  const char upper = FoldAscii(c);
  return upper >= 'A' && upper <= 'Z';
}

std::string WithSlashes(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') {
      c = '/';
    }
  }
  return out;
}

// Puts the drive's directory in front of the rest of the path with exactly
// one '/' between them, whether or not either side brings its own.
std::string JoinDrive(std::string_view drive_dir, const std::string& rest) {
  if (rest.empty()) {
    return std::string(drive_dir);
  }
  while (!drive_dir.empty() && drive_dir.back() == '/') {
    drive_dir.remove_suffix(1);
  }
  std::string out(drive_dir);
  if (rest.front() != '/') {
    out += '/';
  }
  return out + rest;
}

bool ExistsAsWritten(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The entry of `dir` that equals `name` but for the case of ASCII letters.
// Of several, the first in byte order, so the choice does not depend on the
// order in which the directory happens to list them.
std::optional<std::string> FindCaseVariant(const std::string& dir,
                                           std::string_view name) {
  std::unique_ptr<DIR, DirCloser> handle(opendir(dir.c_str()));
  if (!handle) {
    return std::nullopt;
  }
  std::optional<std::string> best;
  while (const dirent* entry = readdir(handle.get())) {
    const std::string_view entry_name(entry->d_name);
    if (entry_name == name) {
      return std::string(entry_name);
    }
    if (EqualFoldAscii(entry_name, name) && (!best || entry_name < *best)) {
      best = std::string(entry_name);
    }
  }
  return best;
}

}  // namespace

std::string ToPosixPath(std::string_view host_path) {
  if (host_path.size() < 2 || host_path[1] != ':' ||
      !IsAsciiLetter(host_path[0])) {
    return WithSlashes(host_path);
  }
  const std::string rest = WithSlashes(host_path.substr(2));
  const std::string variable =
      std::string("TELV_DRIVE_") + FoldAscii(host_path[0]);
  const std::optional<std::string> drive_dir = GetEnv(variable.c_str());
  // An empty value names no directory: the drive is dropped as if unset.
  if (!drive_dir || drive_dir->empty()) {
    return rest;
  }
  return JoinDrive(*drive_dir, rest);
}

namespace {

// ResolveCase of a path that was just found not to exist as written.
std::string ResolveMissing(const std::string& posix_path) {
  // A file not yet made, in a directory that exists as written, is the
  // common case: then every component of the directory is its own exact
  // match, and only the last one is looked for.
  const size_t last_slash = posix_path.rfind('/');
  const std::string parent = last_slash == std::string::npos
                                 ? std::string()
                                 : posix_path.substr(0, last_slash + 1);
  const std::string name = posix_path.substr(parent.size());
  if (!name.empty() && name != "." && name != ".." &&
      (parent.empty() || ExistsAsWritten(parent))) {
    std::optional<std::string> variant =
        FindCaseVariant(parent.empty() ? "." : parent, name);
    return variant ? parent + *variant : posix_path;
  }
  std::string out;
  bool resolving = true;
  bool exact = true;  // every component so far as written
  size_t start = 0;
  while (true) {
    const size_t slash = posix_path.find('/', start);
    std::string component = posix_path.substr(start, slash - start);
    // The whole path as written is known not to exist.
    const bool known_missing = exact && slash == std::string::npos;
    if (resolving && !component.empty() && component != "." &&
        component != ".." &&
        (known_missing || !ExistsAsWritten(out + component))) {
      std::optional<std::string> variant =
          FindCaseVariant(out.empty() ? "." : out, component);
      if (variant) {
        exact = exact && *variant == component;
        component = std::move(*variant);
      } else {
        // Nothing below a missing component exists either.
        resolving = false;
      }
    }
    out += component;
    if (slash == std::string::npos) {
      return out;
    }
    out += '/';
    start = slash + 1;
  }
}

}  // namespace

std::string ResolveCase(const std::string& posix_path) {
  // A NUL would cut the name the OS sees; leave such a path for the caller
  // to refuse rather than look up a shorter one.
  if (posix_path.find('\0') != std::string::npos) {
    return posix_path;
  }
  // The common case costs one call: when the path exists as written, so
  // does every component of it, and each one is its own exact match.
  if (ExistsAsWritten(posix_path)) {
    return posix_path;
  }
  return ResolveMissing(posix_path);
}

std::optional<std::string> CaseVariantAfterFailure(
    const std::string& posix_path, int error) {
  if (posix_path.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  // ENOENT: the path as written does not exist, which ResolveCase would
  // only find out again. Anything else may still leave a variant to try.
  std::string resolved =
      error == ENOENT ? ResolveMissing(posix_path) : ResolveCase(posix_path);
  if (resolved == posix_path) {
    return std::nullopt;
  }
  return resolved;
}

std::string NativePath(std::string_view host_path) {
  return ResolveCase(ToPosixPath(host_path));
}

}  // namespace platform
