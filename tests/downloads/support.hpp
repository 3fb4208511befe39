#pragma once
// Shared pieces of the downloads tests: a temporary "downloads.db" and an
// emitter that records what it is given.

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "commands/harness.hpp"
#include "downloads/downloads_db.hpp"
#include "plugin_host/registry/plugin_registry.hpp"
#include "vorn/plugin_api/plugin_api.hpp"
#include "vorn/runtime/runtime.hpp"

namespace vorn::testing {

struct EmittedEvent {
  std::string name;
  std::string payload;
};

/// Records every event; `on_emit` (when set) runs after the record, on the
/// emitting thread.
class RecordingEmitter final : public plugin_api::EventEmitter {
 public:
  void emit(std::string_view event, std::string_view payload_json) override {
    {
      std::lock_guard l(mutex_);
      events_.push_back({std::string(event), std::string(payload_json)});
    }
    if (on_emit) on_emit(event, payload_json);
  }
  plugin_api::TypedRef as_any() noexcept override { return {"vorn::testing::RecordingEmitter", this}; }

  std::vector<EmittedEvent> take() {
    std::lock_guard l(mutex_);
    return std::exchange(events_, {});
  }
  std::vector<std::string> take_names() {
    std::vector<std::string> names;
    for (auto& e : take()) names.push_back(e.name);
    return names;
  }

  std::function<void(std::string_view, std::string_view)> on_emit;

 private:
  std::mutex mutex_;
  std::vector<EmittedEvent> events_;
};

/// A temporary directory in memory where the system has one (/dev/shm):
/// every statement of "downloads.db" syncs its file, which on a busy disk
/// turns the many-report tests into waits on the disk.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// A fresh "downloads.db" in its own temporary directory.
struct DbFixture {
  ScratchDir dir;
  downloads::DownloadsDbHandle db = downloads::open_downloads_db(dir.path() / "downloads.db").value();
};

/// A runtime installed as the global one while alive; shut down at the end.
struct RuntimeForTest {
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create(rt::RuntimeOptions{4, 4, "vorn-dl-test"});
  rt::ScopedGlobalRuntime scope{runtime};
  // Drains the tasks here, on the test's thread: a task that still held the
  // runtime (an aborted worker finishing late) would otherwise drop the last
  // reference on one of the runtime's own threads, which leaves its threads
  // running into the leak check at exit.
  ~RuntimeForTest() { runtime->shutdown(); }
};

/// A registry holding one in-process plugin `id` with `commands`.
[[nodiscard]] std::shared_ptr<plugins::registry::SharedPluginRegistry> registry_with_plugin(
    const std::string& id, std::vector<plugin_api::PluginCommand> commands);

/// Waits (up to 10 s, a bound against a hang, not a timing check) until
/// `done` holds; whether it did.
bool eventually(const std::function<bool()>& done);

}  // namespace vorn::testing
