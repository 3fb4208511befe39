#pragma once
// A fresh directory under the system's temporary folder, removed (with
// everything in it, read-only entries included) when the object goes.

#include <filesystem>
#include <string>

namespace vorn::test_support {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vorn-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vorn::test_support
