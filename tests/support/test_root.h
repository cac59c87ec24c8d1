#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "settings.h"

namespace vexmo::test {

// A temporary folder that stands in for the machine's fixed paths, removed at the end of the
// test. Its settings put every path of the program below the folder and shrink the time limits.
class TestRoot {
 public:
  TestRoot();
  ~TestRoot();
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  Settings settings;

 private:
  std::filesystem::path dir_;
};

// Writes `content` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, std::string_view content);

// The whole content of a file; empty when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

}  // namespace vexmo::test
