/*
 * Puts a plugin into the state a running host would have it in, then drives it and looks at the
 * result. SetUp() has to succeed before anything else, since it opens the store and builds the
 * root context. A test then calls install() for the files and the store entry, load() to activate
 * them through the registry, and invoke() to run commands. The remaining helpers read back emitted
 * events, registry state and store entries.
 */
#include "tests/plugins/ops_fixture.hpp"

#include "plugin_host/context.hpp"

namespace vorn::test {

void PluginOpsFixture::SetUp() {
  app->manage(strikes);
  app->manage(reg);
  app->manage(std::make_shared<plugins::CapabilityRegistry>());
  auto opened = plugins::PluginStore::open(base.path());
  ASSERT_TRUE(opened) << opened.error();
  store = plugins::make_shared_store(std::move(*opened));
  app->manage(store);
  // The context is made from the application, so the shared state is registered on it first. A
  // fatal failure here makes the test framework skip the test body, which would otherwise
  // dereference an empty root.
  auto ctx = plugins::plugin_context_from_app(app);
  ASSERT_TRUE(ctx) << ctx.error();
  root.emplace(std::move(*ctx));
}

void PluginOpsFixture::install(const std::string& id, const std::string& variant_dir, const std::string& version,
                               std::optional<std::string> previous, plugins::PluginSource source) {
  const fs::path dir = plugin_dir(id);
  fs::create_directories(dir);
  fs::copy_file(variant(variant_dir), dir / "plugin.so", fs::copy_options::overwrite_existing);
  if (previous) {
    fs::create_directories(dir / ".previous");
    fs::copy_file(variant(*previous), dir / ".previous" / "plugin.so", fs::copy_options::overwrite_existing);
  }
  plugins::PluginRegistration r;
  r.id = id;
  r.name = id;
  r.version = version;
  r.directory = dir;
  r.platform = "linux";
  r.arch = "x64";
  r.source = source;
  // One guard covers both steps, so no other holder of the store lock sees the plugin registered
  // but not yet active.
  auto guard = store->lock();
  ASSERT_TRUE(guard);
  auto registered = (*guard)->register_plugin(r);
  ASSERT_TRUE(registered) << registered.error();
  // As after a start that loaded it: active, not waiting for a restart.
  ASSERT_TRUE((*guard)->mark_active(id));
}

void PluginOpsFixture::load(const std::string& id) {
  auto manifest = rt.run(plugins::lifecycle::activate_first_install(reg, id, plugin_dir(id), *root, app));
  ASSERT_TRUE(manifest) << manifest.error();
}

plugins::commands::InvokeResult PluginOpsFixture::invoke(const std::string& id, const std::string& command,
                                                         plugin_api::JsonValue args) {
  return rt.run(plugins::commands::invoke_plugin_command(reg, store, app, id, command, std::move(args)));
}

std::vector<std::string> PluginOpsFixture::events(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& e : app->emitted()) {
    if (e.event == name) out.push_back(e.payload.dump());
  }
  return out;
}

std::size_t PluginOpsFixture::in_flight(const std::string& id) {
  auto guard = rt.run(reg->lock());
  auto counter = guard->in_flight_counter(id);
  // An id without a counter reads as 0, the same as an idle plugin; use loaded() to tell them
  // apart.
  return counter ? counter->load() : 0;
}

bool PluginOpsFixture::loaded(const std::string& id) {
  auto guard = rt.run(reg->lock());
  return guard->is_loaded(id);
}

plugins::ManagedPlugin PluginOpsFixture::entry(const std::string& id) {
  auto guard = store->lock();
  const auto* e = (*guard)->get(id);
  // Returns a copy, because the pointer belongs to the store and the lock ends with this function.
  // An unknown id gives a default-constructed entry.
  return e ? *e : plugins::ManagedPlugin{};
}

}  // namespace vorn::test
