#pragma once
// Shared helpers of the store tests: a temporary data directory and file
// helpers.

#include <filesystem>
#include <string>

#include "plugins/plugin_store.hpp"

namespace store_test {

/// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path plugins() const { return path_ / "plugins"; }
  [[nodiscard]] std::filesystem::path registry() const { return plugins() / "registry.json"; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, const std::string& text);
[[nodiscard]] std::string read_file(const std::filesystem::path& p);
[[nodiscard]] std::string fixture(const std::string& name);

/// A plugin entry with every required field set.
[[nodiscard]] vorn::plugins::ManagedPlugin make_plugin(const std::string& id, const std::filesystem::path& dir);

}  // namespace store_test
