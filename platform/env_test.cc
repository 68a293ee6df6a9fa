// Environment lookup: an unset variable is not an empty one.
#include "platform/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace platform {
namespace {

// Takes one variable from unset to empty, to a value and back to unset, reading it through GetEnv
// after each step.
TEST(GetEnv, TellsUnsetFromEmpty) {
  const char* kName = "QUORP_TEST_VARIABLE";
  ASSERT_EQ(nullptr, std::getenv(kName));

  EXPECT_EQ(std::nullopt, GetEnv(kName));
  ASSERT_EQ(0, setenv(kName, "", 1));
  EXPECT_EQ(std::optional<std::string>(""), GetEnv(kName));
  ASSERT_EQ(0, setenv(kName, "C:\\BBS", 1));
  EXPECT_EQ(std::optional<std::string>("C:\\BBS"), GetEnv(kName));
  ASSERT_EQ(0, unsetenv(kName));
  EXPECT_EQ(std::nullopt, GetEnv(kName));
}

// GetEnv answers this itself, since std::getenv may not be given a null name.
TEST(GetEnv, NullNameIsUnset) { EXPECT_EQ(std::nullopt, GetEnv(nullptr)); }

}  // namespace
}  // namespace platform
