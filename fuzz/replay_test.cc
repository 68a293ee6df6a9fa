// Replays every committed input of one fuzz target through its entry
// function, each in a child process, so a crash names the input that made it.
// Built once per target with FUZZ_SUITE (the test suite's name, e.g.
// ProfileFuzzReplay), FUZZ_CORPUS_DIR and, for a target with regression
// inputs, FUZZ_REGRESSION_DIR.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> InputsIn(const char* dir) {
  std::vector<fs::path> inputs;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) {
      inputs.push_back(entry.path());
    }
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

std::string Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void Feed(const std::string& bytes) {
  (void)LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()),
                               bytes.size());
}

[[noreturn]] void ReplayAndExit(const std::vector<fs::path>& inputs) {
  int argc = 0;
  char** argv = nullptr;
  (void)LLVMFuzzerInitialize(&argc, &argv);
  for (const fs::path& input : inputs) {
    Feed(Bytes(input));
  }
  std::exit(0);
}

void ReplayEachAlone(const std::vector<fs::path>& inputs) {
  for (const fs::path& input : inputs) {
    EXPECT_EXIT(ReplayAndExit({input}), ::testing::ExitedWithCode(0), "")
        << input;
  }
}

TEST(FUZZ_SUITE, SeedCorpusRunsClean) {
  const std::vector<fs::path> inputs = InputsIn(FUZZ_CORPUS_DIR);
  ASSERT_FALSE(inputs.empty()) << "no seed corpus in " << FUZZ_CORPUS_DIR;
  ReplayEachAlone(inputs);
}

#ifdef FUZZ_REGRESSION_DIR
TEST(FUZZ_SUITE, RegressionInputsRunClean) {
  const std::vector<fs::path> inputs = InputsIn(FUZZ_REGRESSION_DIR);
  ASSERT_FALSE(inputs.empty())
      << "no regression inputs in " << FUZZ_REGRESSION_DIR;
  ReplayEachAlone(inputs);
}
#endif

// The fuzzer feeds all inputs to one process: state left behind by one
// input (the globals, the current directory) must not upset the next.
TEST(FUZZ_SUITE, AllInputsRunCleanInOneProcess) {
  std::vector<fs::path> inputs = InputsIn(FUZZ_CORPUS_DIR);
#ifdef FUZZ_REGRESSION_DIR
  const std::vector<fs::path> regressions = InputsIn(FUZZ_REGRESSION_DIR);
  inputs.insert(inputs.end(), regressions.begin(), regressions.end());
#endif
  EXPECT_EXIT(ReplayAndExit(inputs), ::testing::ExitedWithCode(0), "");
}

}  // namespace
