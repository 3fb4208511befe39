// load_all_plugins in process with plugins linked into the host (the
// installed-library paths run in child processes, boot_start_test.cpp).

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorn/runtime/runtime.hpp>

#include "plugin_host/context.hpp"
#include "plugin_store/plugin_store.hpp"
#include "plugin_host/registry/load.hpp"
#include "tests/boot/boot_support.hpp"

namespace vorn::boot_test {
namespace {

namespace api = vorn::plugin_api;
using namespace vorn::plugins;

// The log shared by the fixture and its plugins. add() locks because plugin calls may come from
// the runtime's threads; the tests read `lines` without the lock, so they do it only after load()
// has returned.
struct Calls {
  std::mutex m;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard lock(m);
    lines.push_back(std::move(s));
  }
};

// A plugin whose one chosen fault decides where it fails. initialize, post_init and shutdown log
// themselves before any fault fires, so a call that throws still leaves its line; commands() logs
// nothing.
class LinkedPlugin final : public api::Plugin {
 public:
  enum Fault { none, init_throws, init_fails, commands_throw, post_init_throws };
  LinkedPlugin(std::string id, Fault fault, std::shared_ptr<Calls> calls)
      : id_(std::move(id)), fault_(fault), calls_(std::move(calls)) {}
  // The id is pasted into the JSON unescaped, so ids here must hold no quote or backslash.
  std::string metadata() const override {
    return R"({"id":")" + id_ + R"(","name":"n","version":"1.0.0","description":"d","author":"a"})";
  }
  api::PluginResult<void> initialize(std::unique_ptr<api::PluginHostContext> context) override {
    // The last part of the data folder is logged so a test can tell whose context arrived:
    // "s-ok:initialize:s-ok" means s-ok got its own folder.
    calls_->add(id_ + ":initialize:" + context->data_dir().filename().string());
    // Initialization can fail in two ways, by exception or by returned error, and the loader has
    // to survive both.
    if (fault_ == init_throws) throw std::runtime_error("init exploded");
    if (fault_ == init_fails) return std::unexpected(api::PluginError::plugin("init refused"));
    return {};
  }
  api::PluginResult<void> post_init() override {
    calls_->add(id_ + ":post_init");
    if (fault_ == post_init_throws) throw std::runtime_error("late boom");
    return {};
  }
  api::PluginResult<void> shutdown() override {
    calls_->add(id_ + ":shutdown");
    return {};
  }
  std::vector<api::PluginCommand> commands() override {
    if (fault_ == commands_throw) throw std::runtime_error("no list");
    std::vector<api::PluginCommand> out;
    out.push_back(api::PluginCommand::sync("ping", [](const std::string&) { return api::PluginResult<std::string>("1"); }));
    return out;
  }

 private:
  std::string id_;
  Fault fault_;
  std::shared_ptr<Calls> calls_;
};

// Member order matters: the store opens inside `dir`, and `scope` needs `runtime`. Destruction
// runs backwards, so the store and registry go before the runtime, and the folder goes last.
struct LoadFixture {
  TempDir dir;
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create(rt::RuntimeOptions{2, 2, "load-test"});
  rt::ScopedGlobalRuntime scope{runtime};
  registry::PluginRegistry reg{registry::SessionStrikes::create()};
  // A constructor cannot use ASSERT_TRUE, so a store that fails to open throws and fails the test
  // that way.
  PluginStore store = [&] {
    auto s = PluginStore::open(dir.path());
    if (!s) throw std::runtime_error(s.error());
    return std::move(*s);
  }();

  void add(const std::string& id, LinkedPlugin::Fault fault = LinkedPlugin::none) {
    reg.add_static_plugin(std::make_unique<LinkedPlugin>(id, fault, calls));
  }
  // Gives a linked plugin a store record, which disable() and the health checks below rely on. A
  // failed ASSERT_TRUE leaves only this helper, not the calling test.
  void in_store(const std::string& id) {
    PluginRegistration r;
    r.id = id;
    r.name = id;
    r.version = "1.0.0";
    r.directory = store.plugins_dir() / id;
    ASSERT_TRUE(store.register_plugin(r));
    ASSERT_TRUE(store.mark_active(id));  // registered packages wait for a restart
  }
  // Builds fresh services and a new root context for each call, then blocks until loading is over,
  // so the journal and the call log can be read right afterwards.
  void load(bool safe_mode) {
    PluginHostServices services;
    services.capabilities = std::make_shared<CapabilityRegistry>();
    services.dispatcher_slot = std::make_shared<api::DispatcherSlot>();
    auto root = PluginContext::create_root(dir.path(), std::move(services));
    runtime->block_on(registry::load_all_plugins(reg, root, store, safe_mode));
  }
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& e : store.data.boot_journal.entries) out.push_back(e.plugin_id + " " + e.step);
    return out;
  }
};

TEST(LoadAllPlugins, LinkedPluginsAndTheirFailures) {
  LoadFixture f;
  f.add("s-ok");
  f.add("s-disabled");
  f.add("s-throws", LinkedPlugin::init_throws);
  f.add("s-refuses", LinkedPlugin::init_fails);
  f.add("s-nocmds", LinkedPlugin::commands_throw);
  f.add("s-late", LinkedPlugin::post_init_throws);
  // Only these two get records: one to be disabled, the other to have its failed health written
  // down.
  for (const char* id : {"s-disabled", "s-late"}) f.in_store(id);
  ASSERT_TRUE(f.store.disable("s-disabled"));

  f.load(false);

  // The whole sequence is compared, order included. s-disabled has no step at all, the two failed
  // initializations stop after "plugin:init", and s-nocmds still counts as loaded although listing
  // its commands threw.
  EXPECT_EQ(f.steps(), (std::vector<std::string>{
                           "s-ok plugin:init", "s-ok plugin:loaded", "s-throws plugin:init", "s-refuses plugin:init",
                           "s-nocmds plugin:init", "s-nocmds plugin:loaded", "s-late plugin:init", "s-late plugin:loaded",
                           "s-nocmds plugin:post_init", "s-ok plugin:post_init", "s-late plugin:post_init_failed"}));
  EXPECT_EQ(f.store.data.boot_journal.status, BootStatus::complete);
  EXPECT_EQ(f.store.data.boot_journal.host_phase, HostPhase::complete);
  EXPECT_EQ(f.reg.list_loaded_plugin_ids(), (std::vector<std::string>{"s-nocmds", "s-ok"}));  // no s-throws, s-refuses
  EXPECT_EQ(f.reg.list_plugin_commands("s-ok"), std::vector<std::string>{"ping"});
  EXPECT_TRUE(f.reg.list_plugin_commands("s-nocmds").empty());
  // s-late does offer "ping", so the missing route shows that a failed post_init takes its
  // commands away.
  EXPECT_FALSE(f.reg.acquire_command_route("plugin:s-late:ping"));
  // Dereferences the record unchecked, so it may be asked only about ids passed to in_store.
  auto health = [&](const char* id) { return f.store.get(id)->health; };
  EXPECT_EQ(health("s-late").status, PluginHealthStatus::load_failed);
  EXPECT_EQ(health("s-late").last_error, "post_init panicked: late boom");
  // Being disabled is not a health failure.
  EXPECT_EQ(health("s-disabled").status, PluginHealthStatus::healthy);
  // Each plugin gets a context scoped to it; the linked-in plugin whose
  // post_init failed is retired in place (shut down).
  const auto& lines = f.calls->lines;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "s-ok:initialize:s-ok"), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "s-disabled:initialize:s-disabled"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "s-late:shutdown"), lines.end());
}

// The plugin has no fault, so its absence below comes from safe mode alone.
TEST(LoadAllPlugins, SafeModeLoadsNothingAndEndsTheJournal) {
  LoadFixture f;
  f.add("s-ok");
  int saves = 0;
  {
    // Created after the fixture, so it spans just the load; the count is copied out before the
    // counter goes.
    SaveCounter counter;
    f.load(true);
    saves = counter.saves();
  }
  EXPECT_EQ(saves, 4);  // loading_plugins, post_init, webview_ready, complete
  EXPECT_TRUE(f.steps().empty());
  EXPECT_EQ(f.store.data.boot_journal.status, BootStatus::complete);
  EXPECT_TRUE(f.reg.list_loaded_plugin_ids().empty());
  EXPECT_TRUE(f.calls->lines.empty());
}

}  // namespace
}  // namespace vorn::boot_test
