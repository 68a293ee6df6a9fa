// Owner and mode of real files: the bits as set, links followed, host
// paths translated, and a missing name.
#include "platform/ownership.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/checked_open.h"
#include "platform/cwd.h"
#include "platform/file.h"
#include "tests/run_program.h"
#include "tests/temp_host.h"

namespace platform {
namespace {

class OwnershipTest : public testing_support::TempHost {};

TEST_F(OwnershipTest, ReportsModeAndOwnerOfWhatThePathNames) {
  WriteFile("net/local.net", "x");
  ASSERT_EQ(0, chmod(Path("net/local.net").c_str(), 0620));
  ASSERT_EQ(0, chmod(Path("net").c_str(), 01777));
  ASSERT_EQ(0, symlink("local.net", Path("net/link").c_str()));

  struct Case {
    const char* host_path;
    unsigned mode;
  };
  const Case kCases[] = {
      {"net/local.net", 0620},
      {"NET\\LOCAL.NET", 0620},  // translated as every open is
      {"net/link", 0620},        // the link is followed
      {"NET\\", 01777},
  };
  for (const Case& c : kCases) {
    const std::optional<Ownership> ownership = OwnershipOfPath(c.host_path);
    ASSERT_TRUE(ownership.has_value()) << c.host_path;
    EXPECT_EQ(c.mode, ownership->mode) << c.host_path;
    EXPECT_EQ(geteuid(), ownership->owner) << c.host_path;
  }
  EXPECT_EQ(geteuid(), EffectiveUserId());
}

TEST_F(OwnershipTest, MissingNameHasNone) {
  errno = 0;
  EXPECT_FALSE(OwnershipOfPath("NET\\NOTHING").has_value());
  EXPECT_EQ(ENOENT, errno);
  ASSERT_EQ(0, symlink("nowhere", Path("dangling").c_str()));
  EXPECT_FALSE(OwnershipOfPath("dangling").has_value());
}

// The owner of a link is told only for a link, found as every open finds
// its name, and never that of what it points to.
TEST_F(OwnershipTest, LinkOwnerIsTheLinksOwn) {
  WriteFile("telv.ini", "x");
  ASSERT_EQ(0, symlink("telv.ini", Path("link.ini").c_str()));
  ASSERT_EQ(0, symlink("nowhere", Path("dangling.ini").c_str()));
  EXPECT_EQ(geteuid(), LinkOwner("LINK.INI"));
  EXPECT_EQ(geteuid(), LinkOwner("dangling.ini"));
  EXPECT_FALSE(LinkOwner("telv.ini").has_value());
  EXPECT_FALSE(LinkOwner("none.ini").has_value());
  if (geteuid() == 0) {
    ASSERT_EQ(0, lchown(Path("link.ini").c_str(), 4242, 4242));
    EXPECT_EQ(4242u, LinkOwner("link.ini"));
    EXPECT_EQ(0u, OwnershipOfPath("link.ini")->owner);
  }
}

// The one rule, on the bits as the host may leave them: whose the file is,
// then every user, then the group; a directory's sticky bit lets others
// add names only, so it takes away their write.
TEST_F(OwnershipTest, WhoElseMayWriteAsksOwnerThenEveryUserThenGroup) {
  struct Case {
    unsigned mode;
    bool directory;
    bool foreign;  // owned by a user who is not trusted
    OthersMayWrite others;
    const char* why;
  };
  const Case kCases[] = {
      {0644, false, false, OthersMayWrite::kNo, ""},
      {0600, false, false, OthersMayWrite::kNo, ""},
      {0664, false, false, OthersMayWrite::kGroup, "writable by its group"},
      {0646, false, false, OthersMayWrite::kYes, "writable by every user"},
      {0666, false, false, OthersMayWrite::kYes, "writable by every user"},
      {01666, false, false, OthersMayWrite::kYes, "writable by every user"},
      {0644, false, true, OthersMayWrite::kYes, "owned by user 4242"},
      {0666, false, true, OthersMayWrite::kYes, "owned by user 4242"},
      {01777, true, false, OthersMayWrite::kNo, ""},
      {01775, true, false, OthersMayWrite::kNo, ""},
      {0777, true, false, OthersMayWrite::kYes,
       "writable by every user and not sticky"},
      {02775, true, false, OthersMayWrite::kGroup,
       "writable by its group and not sticky"},
      {01777, true, true, OthersMayWrite::kYes, "owned by user 4242"},
  };
  // 4242 owns neither this process nor the current directory.
  ASSERT_NE(4242u, geteuid());
  for (const Case& c : kCases) {
    const Ownership ownership{c.foreign ? 4242u : geteuid(), c.mode,
                              c.directory};
    const WriteVerdict verdict = WhoElseMayWrite(ownership);
    EXPECT_EQ(c.others, verdict.others) << std::oct << c.mode << c.foreign;
    EXPECT_EQ(c.why, verdict.why) << std::oct << c.mode << c.foreign;
  }
}

// The users trusted are root, this process's and the current directory's
// owner, whoever that is.
TEST_F(OwnershipTest, CurrentDirectorysOwnerIsTrusted) {
  if (!testing_support::RunningAsRoot()) {
    GTEST_SKIP() << "only root can give the directory to another user";
  }
  EXPECT_TRUE(IsTrustedUser(0));
  EXPECT_FALSE(IsTrustedUser(4242));
  ASSERT_EQ(0, chown(".", 4242, static_cast<gid_t>(-1)));
  EXPECT_TRUE(IsTrustedUser(4242));
  EXPECT_FALSE(IsTrustedUser(4243));
  ASSERT_EQ(0, chown(".", 0, static_cast<gid_t>(-1)));
}

// Every directory up to "/" counts; one that another user owns or every
// user may write outweighs one its group may write, wherever each stands.
TEST_F(OwnershipTest, UntrustedAncestorFindsTheWorstDirectoryAbove) {
  WriteFile("a/b/c/x", "x");
  const std::string top = *CurrentDirectory();
  const std::string c = top + "/a/b/c";
  ASSERT_EQ(0, chmod(Path("a").c_str(), 0755));
  ASSERT_EQ(0, chmod(Path("a/b").c_str(), 0755));
  ASSERT_EQ(0, chmod(Path("a/b/c").c_str(), 0755));
  const std::optional<DirectoryVerdict> above = UntrustedAncestor(top);
  ASSERT_FALSE(above.has_value()) << above->path << ": " << above->verdict.why;
  EXPECT_FALSE(UntrustedAncestor(c).has_value());

  ASSERT_EQ(0, chmod(Path("a/b/c").c_str(), 0775));
  std::optional<DirectoryVerdict> found = UntrustedAncestor(c);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(c, found->path);
  EXPECT_EQ(OthersMayWrite::kGroup, found->verdict.others);

  ASSERT_EQ(0, chmod(Path("a").c_str(), 0777));
  found = UntrustedAncestor(c);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(top + "/a", found->path);
  EXPECT_EQ("writable by every user and not sticky", found->verdict.why);

  ASSERT_EQ(0, chmod(Path("a").c_str(), 01777));
  found = UntrustedAncestor(c);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(c, found->path);  // the sticky one passes, the group's is left
  ASSERT_EQ(0, chmod(Path("a/b/c").c_str(), 0755));
  EXPECT_FALSE(UntrustedAncestor(c).has_value());
  if (testing_support::RunningAsRoot()) {
    ASSERT_EQ(0, chown(Path("a").c_str(), 4242, static_cast<gid_t>(-1)));
    found = UntrustedAncestor(c);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(top + "/a", found->path);
    EXPECT_EQ("owned by user 4242", found->verdict.why);
    ASSERT_EQ(0, chown(Path("a").c_str(), 0, static_cast<gid_t>(-1)));
  }
}

// A checked open asked for a file no one else may change refuses one
// that another user owns or that others may write, with the rule's words,
// for each way of opening; asked for any file, it takes them all.
TEST_F(OwnershipTest, CheckedOpenOfTrustedFilesAppliesTheRule) {
  struct Case {
    unsigned mode;
    int owner;        // -1: this process's user
    const char* why;  // empty: opened
  };
  std::vector<Case> cases = {
      {0644, -1, ""},
      {0600, -1, ""},
      {0664, -1, ""},  // its group's to share
      {0666, -1, "writable by every user"},
  };
  if (testing_support::RunningAsRoot()) {
    cases.push_back({0644, 4242, "owned by user 4242"});
  }
  const auto open_each_way = [](Owners owners) {
    std::vector<CheckedFile> opened;
    opened.push_back(
        OpenChecked("f", Access::kAppend, Missing::kFail, 0600, owners));
    opened.push_back(OpenNoFollowForReading("f", owners));
    opened.push_back(OpenNoFollowAndEmpty("f", owners));
    return opened;
  };
  for (const Case& c : cases) {
    WriteFile("f", "bytes");
    if (c.owner >= 0) {
      ASSERT_EQ(0, chown(Path("f").c_str(), static_cast<uid_t>(c.owner),
                         static_cast<gid_t>(-1)));
    }
    ASSERT_EQ(0, chmod(Path("f").c_str(), c.mode));
    for (const CheckedFile& opened : open_each_way(Owners::kTrusted)) {
      if (c.why[0] == '\0') {
        EXPECT_EQ(OpenCheck::kOk, opened.check) << std::oct << c.mode;
      } else {
        EXPECT_EQ(OpenCheck::kOthersMayWrite, opened.check)
            << std::oct << c.mode;
        EXPECT_FALSE(opened.file.is_open());
        EXPECT_EQ(c.why, DescribeCheck(opened)) << std::oct << c.mode;
      }
    }
    // A refused file is not emptied; an accepted one was.
    EXPECT_EQ(c.why[0] == '\0' ? "" : "bytes", ReadFile("f").value_or(""))
        << std::oct << c.mode;
    for (const CheckedFile& opened : open_each_way(Owners::kAny)) {
      EXPECT_EQ(OpenCheck::kOk, opened.check) << std::oct << c.mode;
    }
  }
}

// A file made beside another keeps what it may be read by, never that
// others may write it.
TEST_F(OwnershipTest, NewFileModeKeepsReadersNotWriters) {
  const struct {
    unsigned model;
    unsigned made;
  } kCases[] = {
      {0600, 0600}, {0644, 0644}, {0640, 0640}, {0666, 0644},
      {0662, 0640}, {0777, 0644}, {0400, 0400}, {04755, 0644},
  };
  WriteFile("model", "x");
  for (const auto& c : kCases) {
    ASSERT_EQ(0, chmod(Path("model").c_str(), c.model));
    File model = OpenFile("model", Access::kReadOnly, Create::kNo, Empty::kNo);
    ASSERT_TRUE(model.is_open());
    EXPECT_EQ(c.made, ModeOfNewFileLike(model)) << std::oct << c.model;
  }
  EXPECT_EQ(0600u, ModeOfNewFileLike(File()));
}

}  // namespace
}  // namespace platform
