// Messages for failed platform calls, with errno's text.
#include "tools/netpkt_error.h"

#include <cerrno>
#include <cstring>

#include "tools/netpkt_text.h"

namespace netpkt {

std::runtime_error SystemError(const std::string& what,
                               const std::string& path) {
  const int error = errno;
  return std::runtime_error(what + " " + ShowText(path) + ": " +
                            std::strerror(error));
}

}  // namespace netpkt
