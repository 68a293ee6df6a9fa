// A fresh temporary host directory for one test: made under $TMPDIR, entered
// for the test and removed after it, or kept with its path printed when the
// test failed, so the files can be looked at.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

class TempHost : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The directory's absolute path, without a trailing '/'.
  const std::string& dir() const { return dir_; }
  // `rel` below the directory.
  std::string Path(std::string_view rel) const;

  // Writes `bytes` to `rel`, making parent directories; replaces a file.
  void WriteFile(std::string_view rel, std::string_view bytes);
  // Writes an executable "#!/bin/sh" script with `body` to `rel`.
  void WriteScript(std::string_view rel, std::string_view body);
  void MakeDir(std::string_view rel);
  // The bytes of `rel`, or nullopt when it cannot be read.
  std::optional<std::string> ReadFile(std::string_view rel) const;
  bool Exists(std::string_view rel) const;

 private:
  std::string dir_;
  std::string old_cwd_;
};

}  // namespace testing_support
