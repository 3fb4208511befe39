#pragma once
// Shared pieces of the plugin-host tests: the test-plugin variants, the
// plugin's event log, /proc/self/maps, a runtime and a headless app.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <vorn/runtime/runtime.hpp>
#include <vorn/shell/headless.hpp>

#include "plugins/context.hpp"

namespace vorn::test {

namespace fs = std::filesystem;

/// VORN_TP_DIR/<dir>/plugin.so
[[nodiscard]] fs::path variant(const std::string& dir);

/// A fresh directory under the system temp directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

/// Points $VORN_TEST_PLUGIN_LOG at a fresh file for this object's lifetime.
class PluginLog {
 public:
  PluginLog();
  ~PluginLog();
  [[nodiscard]] std::vector<std::string> lines() const;
  [[nodiscard]] int count(const std::string& word) const;

 private:
  TempDir dir_;
  fs::path file_;
};

/// True when /proc/self/maps shows a mapping of the file.
[[nodiscard]] bool is_mapped(const fs::path& library);

/// A runtime installed as the global one for the test.
struct RuntimeScope {
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create(rt::RuntimeOptions{4, 4, "vorn-test-rt"});
  rt::ScopedGlobalRuntime scope{runtime};
  template <class T>
  T run(rt::Awaitable<T> a) {
    return runtime->block_on(std::move(a));
  }
};

/// A headless application whose data directory is `data_dir`.
[[nodiscard]] std::shared_ptr<shell::HeadlessApp> headless_app(const fs::path& data_dir);

/// A root context over `base` with only a capability registry and a
/// dispatcher slot (and the app handle when given).
[[nodiscard]] plugins::PluginContext root_context(const fs::path& base,
                                                  std::shared_ptr<shell::AppHandle> app = nullptr);

}  // namespace vorn::test
