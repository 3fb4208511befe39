/*
 * Gathers an application's description through chained setters and hands it to the GTK start-up.
 * plugin() and register_async_scheme() append, the other setters replace what was set before, and
 * build() moves the description out, so it ends the chain.
 */
#include "vorn/shell/core/builder.hpp"

#include "gtk_app.hpp"

namespace vorn::shell {

AppBuilder& AppBuilder::plugin(ShellPlugin plugin) {
  description_.plugins.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  description_.setup = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  description_.invoke_handler = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::register_async_scheme(std::string scheme, SchemeHandler handler) {
  description_.schemes.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}
AppBuilder& AppBuilder::on_menu_event(MenuEventHandler handler) {
  description_.on_menu_event = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  description_.on_window_event = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::on_navigation_refused(NavigationRefusedHandler handler) {
  description_.on_navigation_refused = std::move(handler);
  return *this;
}

Result<std::unique_ptr<App>, std::string> AppBuilder::build(AppContext context) && {
  return build_gtk_app(std::move(description_), std::move(context));
}

// Hooks are copied out, so the returned handler does not need the plugin list to live on. They run
// in plugin order before the application's handler and share one event, so the application sees
// what they changed, such as prevent_exit, and can still overrule it.
RunEventHandler with_plugin_run_hooks(const std::vector<ShellPlugin>& plugins, RunEventHandler app_handler) {
  std::vector<std::function<void(AppHandle&, RunEvent&)>> hooks;
  for (const auto& p : plugins)
    if (p.on_run_event) hooks.push_back(p.on_run_event);
  // May be empty, so the caller tests the result before calling it.
  if (hooks.empty()) return app_handler;
  return [hooks = std::move(hooks), app_handler = std::move(app_handler)](AppHandle& app, RunEvent& event) {
    for (const auto& hook : hooks) hook(app, event);
    if (app_handler) app_handler(app, event);
  };
}

}  // namespace vorn::shell
