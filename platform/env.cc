// Environment variables, read through the C library.
#include "platform/env.h"

#include <cstdlib>

namespace platform {

std::optional<std::string> GetEnv(const char* name) {
  if (name == nullptr) {
    return std::nullopt;
  }
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

}  // namespace platform
