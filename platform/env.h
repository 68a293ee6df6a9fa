// Environment variables. An unset variable is told apart from an empty one.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The value of `name`, or nullopt when it is not set.
std::optional<std::string> GetEnv(const char* name);

}  // namespace platform
