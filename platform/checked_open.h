// Opening files in a directory that other users may write. The file is
// opened first and then checked, so nothing can be swapped in between the
// check and the use: it must be a regular file, a symbolic link at its name
// counts only when a trusted user made it (IsTrustedUser), a file that is
// written must not have a second name elsewhere, and with Owners::kTrusted
// no one else may change it (WhoElseMayWrite).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/dos_path.h"
#include "platform/file.h"
#include "platform/file_stamp.h"

namespace platform {

enum class OpenCheck {
  kOk,
  kFailed,          // the open itself failed; errno tells why
  kNotRegular,      // a FIFO, a device, a directory, a socket, also when
                    // the open itself was refused for being one
  kUntrustedLink,   // a symbolic link that another user made, or one that
                    // points nowhere when the file was to be created
  kManyLinks,       // a file to write has more than one name
  kReplaced,        // the name came to stand for another file meanwhile
  kOthersMayWrite,  // Owners::kTrusted: another user may change the file;
                    // CheckedFile::why says how
};

// Whose file an open takes: anyone's, or only one that no user but the
// trusted ones may change (WhoElseMayWrite), for a file that quorp or netpkt
// writes mail into or takes its decisions from.
enum class Owners { kAny, kTrusted };

struct CheckedFile {
  File file;  // open when check is kOk
  OpenCheck check = OpenCheck::kFailed;
  bool created = false;  // this open made the file (Missing::kCreate,
                         // CreateExclusive)
  std::string why;       // kOthersMayWrite: WhoElseMayWrite's words
  // OpenRegular without Empty::kYes: the file as its check found it.
  std::optional<FileStamp> stamp;
};

enum class Missing { kFail, kCreate };

// Opens the existing file `host_path`. With Missing::kCreate a missing file
// is made with `mode` (less the umask), but never through a symbolic link.
// Never blocks on a FIFO. `access` other than kReadOnly requires a single
// link.
[[nodiscard]] CheckedFile OpenChecked(std::string_view host_path, Access access,
                                      Missing missing, unsigned mode = 0666,
                                      Owners owners = Owners::kAny);

// Whether `opened`, the file that OpenChecked opened read-only at
// `host_path`, would pass its open for Access::kReadWrite too, found without
// opening it for writing (an open for writing tells those who watch the
// file, as systemd's PathChanged= does, that it was written): kOk,
// kManyLinks, or kFailed with errno as the open would set it (EACCES,
// EROFS).
[[nodiscard]] OpenCheck CheckWritable(std::string_view host_path,
                                      const File& opened);

// True when the effective ids may make and remove files in the directory
// `host_path` ("" is the current one), as open(2) and unlink(2) check it;
// false with errno set (EACCES, EROFS).
[[nodiscard]] bool MayChangeDirectory(std::string_view host_path);

// True when the effective ids may give the file `file_path` another name
// within the directory `dir_path`, as rename(2) checks it, the sticky bit
// included.
[[nodiscard]] bool MayRenameWithin(std::string_view dir_path,
                                   std::string_view file_path);

// Opens `host_path` for a host file that quorp only reads or changes in
// place (CONFIG.DAT, NETWORKS.DAT, TELV.INI): without blocking, and only
// when it is a regular file (kNotRegular for a FIFO, a device such as
// /dev/zero, a directory), symbolic links followed as by any open. With
// Create::kYes a missing file is made, mode 0644 less the umask; with
// Empty::kYes the file is emptied. Neither is done to what is no regular
// file.
[[nodiscard]] CheckedFile OpenRegular(std::string_view host_path, Access access,
                                      Create create = Create::kNo,
                                      Empty empty = Empty::kNo);

// Opens `host_path` for writing without following a symbolic link at its
// name, checked as OpenChecked does, and empties it; a file refused is
// left as it is.
[[nodiscard]] CheckedFile OpenNoFollowAndEmpty(std::string_view host_path,
                                               Owners owners);

// Opens the existing file `host_path` for reading without following a
// symbolic link at its name (any link gives kUntrustedLink, whoever made
// it) and without blocking on a FIFO, for a file of the program's own that
// only it writes.
[[nodiscard]] CheckedFile OpenNoFollowForReading(std::string_view host_path,
                                                 Owners owners);

// Makes the new file `host_path` with `mode` (less the umask) for writing;
// anything at the name, a symbolic link included, makes it fail (EEXIST).
// One open(2): a file made that way is regular and has one name, so it
// needs no check.
[[nodiscard]] CheckedFile CreateExclusive(std::string_view host_path,
                                          unsigned mode);
// The same at a name translated before.
[[nodiscard]] CheckedFile CreateExclusive(const NativeName& name,
                                          unsigned mode);

// The words for a check that failed, for messages: "not a regular file",
// "a symbolic link of another user", and so on; for kFailed the OS's own.
const char* DescribeCheck(OpenCheck check);

// The same for the open `opened` that failed its check, with the words of
// WhoElseMayWrite for kOthersMayWrite ("owned by user 1001").
std::string DescribeCheck(const CheckedFile& opened);

}  // namespace platform
