#pragma once
// The key-value store's files: one JSON object per file, in the application
// data directory.
//
//   VORN_TRY(auto store, app.open_store("vorn-native-settings.json"));
//   store->set("closeToTray", true);
//   VORN_TRY_VOID(store->save());
//
// A file name is a plain name (no "/", not "." or "..", no NUL, not empty),
// and a symbolic link of that name is refused, never followed.
// The file is written as pretty-printed JSON with two-space indentation,
// through a temporary file in the same folder that is flushed to disk and
// renamed over it, so a reader sees the old file or the new one. A missing
// file opens as an empty store.
//
// Thread-safety: a KvStore may be used from any thread (one internal lock).

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/base/result.hpp"

namespace vorn::shell {

class KvStore {
 public:
  /// Opens `file_name` in `dir`: reads it when it exists (it must be a JSON
  /// object), else starts empty. The folder is created by save().
  [[nodiscard]] static Result<std::shared_ptr<KvStore>, std::string> open(const std::filesystem::path& dir,
                                                                        std::string_view file_name);
  /// Opens the store add-on's file `file_name`: in the add-on's own folder
  /// (kAddonStoreFolder under `data_dir`), never one of the program's files.
  /// A store the add-on kept in `data_dir` itself before it had that folder
  /// is copied into it on first open (the old file is left as it was),
  /// unless its name is one of the program's own files there.
  [[nodiscard]] static Result<std::shared_ptr<KvStore>, std::string> open_addon(const std::filesystem::path& data_dir,
                                                                              std::string_view file_name);

  [[nodiscard]] std::optional<nlohmann::json> get(std::string_view key) const;
  void set(std::string_view key, nlohmann::json value);
  /// Removes `key`; false when it was not there.
  bool remove(std::string_view key);
  void clear();
  /// A copy of every key and value (keys in ascending order).
  [[nodiscard]] nlohmann::json snapshot() const;
  /// Reads the file again (an absent file empties the store).
  Result<void, std::string> reload();
  /// Writes the whole store to its file (see above).
  Result<void, std::string> save() const;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  ~KvStore();
  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;

 private:
  // The values live in the .cpp, so users of this header need only the
  // JSON library's declarations.
  struct Values;
  KvStore(std::filesystem::path path, nlohmann::json values);
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::unique_ptr<Values> values_;
};

/// The store add-on's folder under the application data directory.
inline constexpr const char* kAddonStoreFolder = "stores";

/// Checks that `file_name` is a plain file name (see above); the error says why not.
[[nodiscard]] Result<void, std::string> check_store_file_name(std::string_view file_name);

}  // namespace vorn::shell
