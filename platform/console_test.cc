// The console queries: standard output a terminal or not, the locale's
// character set.
#include "platform/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/scoped_env.h"

namespace platform {
namespace {

TEST(StdoutIsTerminal, FalseForAFile) {
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  dup2(null, STDOUT_FILENO);
  const bool terminal = StdoutIsTerminal();
  dup2(saved, STDOUT_FILENO);
  close(null);
  close(saved);
  EXPECT_FALSE(terminal);
}

// The environment's choice counts, in its order of precedence; a locale
// that is not installed is not UTF-8.
TEST(LocaleIsUtf8, FollowsTheEnvironmentsChoice) {
  struct Case {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    bool utf8;
  };
  const Case kCases[] = {
      {nullptr, nullptr, "C.UTF-8", true},
      {nullptr, "C.UTF-8", "C", true},
      {"C", "C.UTF-8", "C.UTF-8", false},
      {nullptr, nullptr, "C", false},
      {nullptr, nullptr, nullptr, false},
      {nullptr, nullptr, "xx_NOWHERE.UTF-8", false},
  };
  for (const Case& c : kCases) {
    const testing_support::ScopedEnv lc_all("LC_ALL", c.lc_all);
    const testing_support::ScopedEnv lc_ctype("LC_CTYPE", c.lc_ctype);
    const testing_support::ScopedEnv lang("LANG", c.lang);
    EXPECT_EQ(c.utf8, LocaleIsUtf8())
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_ctype ? c.lc_ctype : "-")
        << " " << (c.lang ? c.lang : "-");
  }
}

}  // namespace
}  // namespace platform
