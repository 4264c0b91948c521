// The one temporary-directory helper of the tests: unit tests keep databases,
// settings files and marker files in it, end-to-end tests the server's files.
#pragma once

#include <filesystem>
#include <string_view>

namespace tarnwick::test_support {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes. A directory that cannot be made
// fails the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace tarnwick::test_support
