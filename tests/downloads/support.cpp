/*
 * Provides the surroundings a downloads test runs in: a temporary directory, a registry with one
 * plugin in it, and a bounded wait. The directory exists as long as its ScratchDir object does.
 * The registered plugin reports no commands itself; those a test wants called go to the registry
 * beside the plugin's record.
 */
#include "downloads/support.hpp"

#include <stdlib.h>

#include <chrono>
#include <system_error>
#include <thread>

namespace vorn::testing {

namespace {

class CommandsOnlyPlugin final : public plugin_api::Plugin {
 public:
  explicit CommandsOnlyPlugin(std::string id) : id_(std::move(id)) {}
  std::string metadata() const override {
    return R"({"id":")" + id_ + R"(","name":"N","version":"1","description":"","author":""})";
  }
  plugin_api::PluginResult<void> initialize(std::unique_ptr<plugin_api::PluginHostContext>) override { return {}; }
  plugin_api::PluginResult<void> post_init() override { return {}; }
  plugin_api::PluginResult<void> shutdown() override { return {}; }
  std::vector<plugin_api::PluginCommand> commands() override { return {}; }

 private:
  std::string id_;
};

}  // namespace

ScratchDir::ScratchDir() {
  std::error_code ec;
  const std::filesystem::path shm = "/dev/shm";
  // With ec a missing /dev/shm gives false instead of an exception, and the usual temporary
  // directory is taken.
  const auto base = std::filesystem::is_directory(shm, ec) ? shm : std::filesystem::temp_directory_path();
  std::string templ = (base / "vorn-downloads-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so templ names the real directory only after this call.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + base.string());
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::shared_ptr<plugins::registry::SharedPluginRegistry> registry_with_plugin(
    const std::string& id, std::vector<plugin_api::PluginCommand> commands) {
  using namespace plugins::registry;
  auto shared = PluginRegistry::create(SessionStrikes::create());
  RegisteredPlugin record;
  record.id = id;
  record.library_path = "/lib/" + id + "/plugin.so";
  record.instance = std::make_shared<LockedInstance>(
      std::make_unique<PluginInstance>(std::make_unique<CommandsOnlyPlugin>(id)));
  auto guard = shared->try_lock();
  // A lock already held or a refused registration ends in a null registry.
  if (!guard || !(*guard)->register_plugin(std::move(record), std::move(commands))) return nullptr;
  return shared;
}

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    // The clock is read only after done() has failed, so a condition met during the last sleep
    // still counts.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vorn::testing
