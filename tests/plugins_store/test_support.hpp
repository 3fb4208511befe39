#pragma once
// Shared helpers of the store tests: a temporary data directory and file
// helpers.

#include "temp_dir.hpp"
#include <filesystem>
#include <string>

#include "plugin_store/plugin_store.hpp"

namespace store_test {

/// A temporary data directory with the store's paths in it.
class TempDir : public vorn::test_support::TempDir {
 public:
  TempDir() : vorn::test_support::TempDir("vorn-store") {}
  [[nodiscard]] std::filesystem::path plugins() const { return path() / "plugins"; }
  [[nodiscard]] std::filesystem::path registry() const { return plugins() / "registry.json"; }
};

void write_file(const std::filesystem::path& p, const std::string& text);
[[nodiscard]] std::string read_file(const std::filesystem::path& p);
[[nodiscard]] std::string fixture(const std::string& name);

/// A plugin entry with every required field set.
[[nodiscard]] vorn::plugins::ManagedPlugin make_plugin(const std::string& id, const std::filesystem::path& dir);

}  // namespace store_test
