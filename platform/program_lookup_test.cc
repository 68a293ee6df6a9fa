// Resolving handler names without starting them: through PATH, by host
// path, and the reasons a name runs nothing. Each answer is checked
// against what starting the program does.
#include "platform/program_lookup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/spawn.h"
#include "tests/scoped_env.h"
#include "tests/temp_host.h"

namespace platform {
namespace {

using testing_support::ScopedEnv;

class LookUpProgramTest : public testing_support::TempHost {};

TEST_F(LookUpProgramTest, AnswersAsStartingWould) {
  WriteScript("bin/handler", "exit 0");
  WriteFile("bin/tool", "#!/bin/sh\nexit 0\n");  // no execute permission
  WriteScript("bin2/tool", "exit 0");
  WriteFile("bin/plain", "#!/bin/sh\nexit 0\n");
  MakeDir("bin/subdir");
  WriteScript("local", "exit 0");
  const ScopedEnv path("PATH", Path("bin") + ":" + Path("bin2") + ":");
  const ScopedEnv drive("TELV_DRIVE_C", dir());

  struct Case {
    const char* program;
    ProgramStatus status;
    std::string path;
  };
  const Case kCases[] = {
      {"handler", ProgramStatus::kFound, Path("bin/handler")},
      // Not executable in one PATH entry, executable in a later one.
      {"tool", ProgramStatus::kFound, Path("bin2/tool")},
      // The empty entry at the end of PATH: the current directory.
      {"local", ProgramStatus::kFound, "./local"},
      {"plain", ProgramStatus::kNotExecutable, Path("bin/plain")},
      {"subdir", ProgramStatus::kNotExecutable, Path("bin/subdir")},
      {"nothing", ProgramStatus::kMissing, ""},
      {"", ProgramStatus::kMissing, ""},
      {"BIN\\HANDLER", ProgramStatus::kFound, "bin/handler"},
      {"C:\\BIN\\HANDLER", ProgramStatus::kFound, Path("bin/handler")},
      {"bin/plain", ProgramStatus::kNotExecutable, "bin/plain"},
      {".\\BIN\\SUBDIR", ProgramStatus::kNotExecutable, "./bin/subdir"},
      {"NET\\NOTHING", ProgramStatus::kMissing, "NET/NOTHING"},
  };
  for (const Case& c : kCases) {
    const ProgramLookup lookup = LookUpProgram(c.program);
    EXPECT_EQ(c.status, lookup.status) << '"' << c.program << '"';
    EXPECT_EQ(c.path, lookup.path) << '"' << c.program << '"';
    const char* const kArgs[] = {c.program};
    EXPECT_EQ(c.status == ProgramStatus::kFound ? 0 : -1,
              SpawnAndWait(c.program, kArgs))
        << '"' << c.program << '"';
  }
  EXPECT_EQ(ProgramStatus::kMissing, LookUpProgram(nullptr).status);
}

// A program reached by another name (a link, a host path) is the same
// file; another file with the same contents is not.
TEST_F(LookUpProgramTest, IdentityIsTheFileFound) {
  WriteScript("bin/handler", "exit 0");
  WriteScript("bin/copy", "exit 0");
  ASSERT_EQ(0, symlink(Path("bin/handler").c_str(), Path("bin/alias").c_str()));
  const ScopedEnv path("PATH", Path("bin"));
  const ScopedEnv drive("TELV_DRIVE_C", dir());
  const FileIdentity handler = LookUpProgram("handler").identity;
  EXPECT_NE(FileIdentity{}, handler);
  EXPECT_EQ(handler, LookUpProgram("alias").identity);
  EXPECT_EQ(handler, LookUpProgram("C:\\BIN\\HANDLER").identity);
  EXPECT_NE(handler, LookUpProgram("copy").identity);
}

TEST_F(LookUpProgramTest, WithoutPathSearchesTheSystemDirectories) {
  const ScopedEnv path("PATH", nullptr);
  const ProgramLookup lookup = LookUpProgram("sh");
  EXPECT_EQ(ProgramStatus::kFound, lookup.status);
  EXPECT_EQ("/bin/sh", lookup.path);
}

}  // namespace
}  // namespace platform
