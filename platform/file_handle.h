// For platform's own files only: the descriptor of an open File, a File
// made from a descriptor, and the open(2) flags of an access. It stands on
// file.h alone, which never includes it. No module includes this.
#pragma once

#include "platform/file.h"

namespace platform {

class FileHandle {
 public:
  static int Of(const File& file) { return file.fd_; }
  static File Adopt(int fd) { return File(fd); }
  // The open(2) access flags of `access`, from the one table in file.cc.
  static int AccessFlags(Access access) { return File::AccessFlags(access); }
};

}  // namespace platform
