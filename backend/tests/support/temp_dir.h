// A temporary directory removed with its contents at destruction, and a
// fixture that points the data directory and the engine at a fresh one.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

namespace kv::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Each test gets its own data directory and a fresh process-wide engine.
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::filesystem::path& data_dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

}  // namespace kv::testing
