#pragma once
// Shared pieces of the start-up tests: a data directory with installed copies
// of the boot test plugin, runs of boot_child over it, and readers of what a
// run left (its result line, the store file, the plugin's call log).

#include "temp_dir.hpp"
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin_store/store_document.hpp"

namespace vorn::boot_test {

namespace fs = std::filesystem;

using TempDir = vorn::test_support::TempDir;

struct BootRun {
  int status = -1;           // waitpid status
  nlohmann::json result;     // the "@@result" object; null when none was printed
  std::string out, err;
  [[nodiscard]] bool exited_ok() const;
  [[nodiscard]] int killed_by() const;  // the signal that ended it, or 0
  /// The events as {event, payload}, the incident's "at" dropped.
  [[nodiscard]] nlohmann::json events() const;
  /// Messages of `target` at `level` ("INFO", "WARN", ...) containing `text`.
  [[nodiscard]] std::vector<std::string> logs(const std::string& target, const std::string& level,
                                              const std::string& text = "") const;
};

/// A data directory for whole starts.
class BootDir {
 public:
  BootDir() : data_(tmp_.path()) {}
  /// The data directory at <temporary folder>/`below`, where the program
  /// started with HOME at the temporary folder keeps its data when `below`
  /// is "data/vorn.app".
  explicit BootDir(const fs::path& below) : data_(tmp_.path() / below) { fs::create_directories(data_); }
  [[nodiscard]] const fs::path& data() const { return data_; }
  /// The temporary folder itself.
  [[nodiscard]] const fs::path& root() const { return tmp_.path(); }
  [[nodiscard]] fs::path plugins() const { return data() / "plugins"; }
  /// plugins/<id>/plugin.so, a copy of the boot test plugin.
  void install(const std::string& id) const;
  /// The file the plugins log their calls to.
  [[nodiscard]] fs::path call_log() const { return data() / "calls.log"; }
  [[nodiscard]] std::vector<std::string> calls() const;
  /// One boot_child run; `env` entries "NAME=value" are added to its environment.
  [[nodiscard]] BootRun run(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {}) const;
  /// registry.json read strictly (fails the test when it does not parse).
  [[nodiscard]] plugins::PluginStoreData store() const;

 private:
  TempDir tmp_;
  fs::path data_;
};

/// An unpacked package of the test plugin "versioned" at <major>.0.0 (1 or
/// 2, its library the matching variant) in a folder under `where`.
[[nodiscard]] fs::path versioned_package(const fs::path& where, int major);

/// {"event": name, "payload": payload}.
[[nodiscard]] nlohmann::json event(const std::string& name, nlohmann::json payload = nullptr);
[[nodiscard]] nlohmann::json safe_mode_event(const std::string& reason, bool active = true);
[[nodiscard]] nlohmann::json incident_event(const std::string& plugin_id);
[[nodiscard]] nlohmann::json quarantined_event(const std::string& plugin_id);

/// Counts the store's completed saves (each rename into place) while it lives.
class SaveCounter {
 public:
  SaveCounter();
  ~SaveCounter();
  SaveCounter(const SaveCounter&) = delete;
  SaveCounter& operator=(const SaveCounter&) = delete;
  [[nodiscard]] int saves() const;
};

}  // namespace vorn::boot_test
