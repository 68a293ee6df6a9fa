// Host path translation: the pure drive and separator table, and the
// case-blind lookup on real files in a temporary host.
#include "platform/dos_path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/scoped_env.h"
#include "tests/temp_host.h"

namespace platform {
namespace {

using testing_support::ScopedEnv;

TEST(ToPosixPath, TranslatesSeparatorsAndDrives) {
  struct Case {
    const char* host;
    std::optional<std::string> drive_c;  // TELV_DRIVE_C; nullopt: unset
    const char* posix;
  };
  const Case kCases[] = {
      {"C:\\BBS\\NET\\", std::nullopt, "/BBS/NET/"},
      {"C:\\BBS\\NET\\", "/srv/bbs", "/srv/bbs/BBS/NET/"},
      {"C:\\BBS\\NET\\", "/srv/bbs/", "/srv/bbs/BBS/NET/"},  // no "//"
      {"C:BBS", "/srv", "/srv/BBS"},    // the '/' must not vanish
      {"C:BBS", std::nullopt, "BBS"},   // drive-relative: relative
      {"c:\\net", "/srv", "/srv/net"},  // lower-case drive letter
      {"C:", "/srv", "/srv"},           // the drive alone
      {"C:\\", "/", "/"},               // its root
      {"C:\\BBS", "/", "/BBS"},         // drive mapped onto "/"
      {"C:\\BBS", "", "/BBS"},          // empty names no directory
      {"D:\\BBS", "/srv", "/BBS"},      // each letter its own variable
      {"DATA\\NETWORKS.DAT", "/srv", "DATA/NETWORKS.DAT"},
      {"..\\TELV.INI", "/srv", "../TELV.INI"},
      {"net\\", std::nullopt, "net/"},
      {"/srv/bbs/LOCAL.NET", "/x", "/srv/bbs/LOCAL.NET"},
      {"1:\\BBS", "/srv", "1:/BBS"},     // not a drive letter
      {"\\C:\\BBS", "/srv", "/C:/BBS"},  // a drive only at the start
      {"", "/srv", ""},
  };
  ScopedEnv unset_d("TELV_DRIVE_D", std::nullopt);
  for (const Case& c : kCases) {
    ScopedEnv drive_c("TELV_DRIVE_C", c.drive_c);
    EXPECT_EQ(c.posix, ToPosixPath(c.host))
        << c.host << " with TELV_DRIVE_C=" << c.drive_c.value_or("(unset)");
  }
}

class ResolveCaseTest : public testing_support::TempHost {};

TEST(DirectoryPart, EndsAtTheLastSeparatorOfEitherKind) {
  struct Case {
    const char* path;
    const char* directory;
  };
  const Case kCases[] = {
      {"C:\\NET\\LOCAL.NET", "C:\\NET\\"},
      {"net/sub\\LOCAL.NET", "net/sub\\"},  // the last one, '\\' or '/'
      {"NET\\sub/LOCAL.NET", "NET\\sub/"},
      {"/LOCAL.NET", "/"},
      {"LOCAL.NET", ""},  // the current directory
      {"", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.directory, DirectoryPart(c.path)) << c.path;
  }
}

TEST_F(ResolveCaseTest, FindsEachComponentInAnyCase) {
  WriteFile("bbs/net/local.net", "x");
  WriteFile("bbs/net/Both.dat", "x");
  WriteFile("bbs/net/BOTH.DAT", "x");
  WriteFile("bbs/net/Twin.ini", "x");
  WriteFile("bbs/net/tWIN.INI", "x");
  WriteFile("caf\xc3\xa9", "x");
  struct Case {
    const char* path;
    const char* resolved;
  };
  const Case kCases[] = {
      {"BBS/NET/LOCAL.NET", "bbs/net/local.net"},
      {"bbs/net/local.net", "bbs/net/local.net"},
      {"BBS/NET/BOTH.DAT", "bbs/net/BOTH.DAT"},  // the exact name wins
      {"BBS/NET/Both.dat", "bbs/net/Both.dat"},
      {"BBS/NET/both.dat", "bbs/net/BOTH.DAT"},  // first in byte order
      {"BBS/NET/TWIN.INI", "bbs/net/Twin.ini"},
      {"BBS/NET/QUORP.NET", "bbs/net/QUORP.NET"},  // new file keeps its name
      {"bbs/net/QUORP.NET", "bbs/net/QUORP.NET"},  // in a directory as written
      {"bbs/net/LOCAL.NET", "bbs/net/local.net"},
      {"bbs/NET/Local.Net", "bbs/net/local.net"},
      {"bbs/net/both.dat", "bbs/net/BOTH.DAT"},
      {"bbs/net/.", "bbs/net/."},
      {"BBS/NEW/Sub/File", "bbs/NEW/Sub/File"},    // so does all below it
      {"./BBS/../BBS/NET/", "./bbs/../bbs/net/"},  // dots, trailing '/'
      {"BBS//NET", "bbs//net"},
      {"CAF\xc3\x89", "CAF\xc3\x89"},  // only ASCII letters fold
      {"CAF\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.resolved, ResolveCase(c.path)) << c.path;
    EXPECT_EQ(dir() + "/" + c.resolved, ResolveCase(dir() + "/" + c.path))
        << c.path;
  }
}

TEST_F(ResolveCaseTest, VariantAfterAFailureIsTheResolvedPathOrNone) {
  WriteFile("bbs/net/local.net", "x");
  struct Case {
    const char* path;
    int error;
    std::optional<std::string> variant;
  };
  const Case kCases[] = {
      {"BBS/NET/LOCAL.NET", ENOENT, "bbs/net/local.net"},
      {"bbs/net/LOCAL.NET", ENOENT, "bbs/net/local.net"},
      {"bbs/net/QUORP.NET", ENOENT, std::nullopt},  // the same path
      {"BBS/NET/QUORP.NET", ENOENT, "bbs/net/QUORP.NET"},
      {"bbs/net/local.net", EACCES, std::nullopt},  // exists as written
      {"BBS/NET/LOCAL.NET", EACCES, "bbs/net/local.net"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.variant, CaseVariantAfterFailure(c.path, c.error))
        << c.path << " " << c.error;
  }
  EXPECT_EQ(std::nullopt,
            CaseVariantAfterFailure(std::string("BBS\0", 4), ENOENT));
}

// The call runs on the path as written where that works, on the
// case-blind form where it does not, and not at all on a path with a NUL.
TEST_F(ResolveCaseTest, AttemptTriesAsWrittenThenTheResolvedForm) {
  WriteFile("bbs/net/local.net", "x");
  std::vector<std::string> tried;
  const auto exists = [&](const std::string& native) {
    tried.push_back(native);
    errno = ENOENT;
    return native == "bbs/net/local.net";
  };
  EXPECT_TRUE(AttemptOnNativePath("bbs/net/local.net", exists));
  EXPECT_EQ(std::vector<std::string>{"bbs/net/local.net"}, tried);
  tried.clear();
  EXPECT_TRUE(AttemptOnNativePath("BBS\\NET\\LOCAL.NET", exists));
  EXPECT_EQ(
      (std::vector<std::string>{"BBS/NET/LOCAL.NET", "bbs/net/local.net"}),
      tried);
  tried.clear();
  EXPECT_FALSE(AttemptOnNativePath("bbs/net/QUORP.NET", exists));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(std::vector<std::string>{"bbs/net/QUORP.NET"}, tried);
  tried.clear();
  EXPECT_FALSE(AttemptOnNativePath(std::string_view("bbs\0x", 5), exists));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_TRUE(tried.empty());
}

TEST_F(ResolveCaseTest, PathWithNulIsLeftAlone) {
  WriteFile("abc", "x");
  const std::string path("ABC\0def", 7);
  EXPECT_EQ(path, ResolveCase(path));
}

TEST_F(ResolveCaseTest, NativePathTranslatesThenResolves) {
  WriteFile("bbs/net/local.net", "x");
  ScopedEnv drive_c("TELV_DRIVE_C", dir() + "/");
  EXPECT_EQ(dir() + "/bbs/net/local.net",
            NativePath("C:\\BBS\\NET\\LOCAL.NET"));
  EXPECT_EQ("bbs/net/", NativePath("bbs\\NET\\"));
}

}  // namespace
}  // namespace platform
