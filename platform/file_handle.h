// For platform's own files only: the descriptor of an open File, and a
// File made from a descriptor. No module includes this.
#pragma once

#include "platform/file.h"

namespace platform {

class FileHandle {
 public:
  static int Of(const File& file) { return file.fd_; }
  static File Adopt(int fd) { return File(fd); }
  // The open(2) access flags of `access`.
  static int AccessFlags(Access access);
};

}  // namespace platform
