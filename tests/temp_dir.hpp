// The one temporary-directory helper of the tests: unit tests keep databases,
// settings files and marker files in it, end-to-end tests the server's files,
// the allocation-failure sweep its prepared store and the directories of its
// runs.
#pragma once

#include <filesystem>
#include <string_view>

namespace tarnwick::test_support {

// A fresh directory under the system's temporary directory, named `prefix`
// and six random characters, removed with everything in it when the object
// goes. Throws std::system_error when it cannot be made (which fails a test
// that makes it).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tarnwick_test_");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace tarnwick::test_support
