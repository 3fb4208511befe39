// The built-in tray plugin: the page's own tray icons, over the shell's tray
// (AppHandle::create_tray), each a resource the page names by its id. Every
// command runs on the GTK thread, where tray icons live.

#include <filesystem>
#include <map>
#include <mutex>

#include "core/menu_objects.hpp"
#include "vorn/shell/core/app_handle.hpp"
#include "vorn/shell/plugins/plugin_args.hpp"
#include "vorn/shell/plugins/plugin_table.hpp"
#include "vorn/shell/core/tray.hpp"

namespace vorn::shell {

namespace {

using TJson = nlohmann::ordered_json;

// One icon of the page's. GTK thread only, past construction.
struct PageTray {
  // show_menu keeps only a weak pointer to this, so a menu update still waiting in the queue does
  // not prolong the icon's life.
  std::shared_ptr<TrayIcon> icon;
  std::string id;
  // Stays 0 until resources->add has returned in new_tray; the close callback reads it through the
  // shared PageTray.
  Resources::Id rid = 0;
  // Kept because set_icon takes the picture and the template flag together: changing only the flag
  // means sending this same picture again.
  std::optional<WindowIcon> image;
  bool as_template = false;
};

// The page's tray ids, for get_by_id and remove_by_id.
struct PageTrayIds {
  // Guards `ids` and `made`. It must not be held across Resources::close, whose callback for a
  // tray locks it again.
  std::mutex mutex;
  // An entry is written once the icon and its resource both exist, and is erased by the resource's
  // close callback.
  std::map<std::string, Resources::Id> ids;
  std::uint64_t made = 0;  // icons made without an id of the page's
};

// After manage() the state is read back instead of returning the object just made, so the caller
// gets the one the app holds.
std::shared_ptr<PageTrayIds> tray_ids_of(AppHandle& app) {
  if (auto t = app.try_state<PageTrayIds>()) return t;
  app.manage(std::make_shared<PageTrayIds>());
  return app.state<PageTrayIds>();
}

// These strings reach the page as "type" in "tray:event", so changing one changes what page code
// has to match.
const char* icon_event_name(TrayIconEvent::Kind kind) {
  switch (kind) {
    case TrayIconEvent::Kind::Click: return "Click";
    case TrayIconEvent::Kind::DoubleClick: return "DoubleClick";
    case TrayIconEvent::Kind::Enter: return "Enter";
    case TrayIconEvent::Kind::Move: return "Move";
    case TrayIconEvent::Kind::Leave: return "Leave";
    case TrayIconEvent::Kind::Scroll: return "Scroll";
  }
  return "";
}

// Runs `body` on the GTK thread and answers from there.
void on_gtk(Invoke& c, std::function<RowResult(Invoke&)> body) {
  // The call is copied to the heap because the posted closure may run after the caller's `c` is
  // gone.
  auto call = std::make_shared<Invoke>(c);
  call->app->post_main([call, body = std::move(body)] { answer_with(call->responder, body(*call)); });
}

// Makes a row for a command on an existing icon. A missing or malformed `rid` is rejected at once,
// without a trip to the GTK thread; the icon itself is looked up there, so one closed while the
// call was queued is answered as an invalid resource.
PluginRow tray_row(std::string name, std::function<RowResult(Invoke&, PageTray&)> body) {
  return PluginRow{std::move(name), [body = std::move(body)](Invoke& c) {
    auto rid = args::u64(c, "rid");
    if (!rid) return (void)c.responder.reject_text(rid.error());
    on_gtk(c, [rid = *rid, body](Invoke& call) -> RowResult {
      auto tray = resources_of(*call.app)->get<PageTray>(rid);
      if (!tray) return vorn::fail(invalid_resource_text(rid));
      return body(call, *tray);
    });
  }};
}

// An argument that was not given becomes an empty optional, which the callers pass on to set_icon;
// only a value that cannot be decoded is an error.
Result<std::optional<WindowIcon>, std::string> opt_icon(const Invoke& c, std::string_view key) {
  VORN_TRY(auto value, args::opt_value(c, key));
  if (!value) return std::optional<WindowIcon>{};
  VORN_TRY(WindowIcon icon, icon_from_json(*value, c.plugin_command, key));
  return std::optional<WindowIcon>(std::move(icon));
}

// Null gives an empty string, meaning no folder was chosen. A relative path such as "icons" is
// refused even if it exists. The error_code form of is_directory makes a path that cannot be
// examined count as "not a folder" instead of throwing.
Result<std::string, std::string> icon_folder(const Invoke& c, const nlohmann::json& value, std::string_view key) {
  if (value.is_null()) return std::string();
  if (!value.is_string()) return vorn::fail(invalid_args_text(c.plugin_command, key, "expected a folder path"));
  std::filesystem::path dir = value.get<std::string>();
  std::error_code ec;
  if (!dir.is_absolute() || !std::filesystem::is_directory(dir, ec)) {
    return vorn::fail("the icon folder " + dir.string() + " is not an absolute path of a folder");
  }
  return dir.string();
}

// Shows the page's menu `menu_rid` (null: none) in the tray `rid`, and again
// after each change of it.
Result<void, std::string> show_menu(AppHandle& app, Resources::Id rid, const std::shared_ptr<TrayIcon>& icon,
                                    const nlohmann::json& menu_rid, std::string_view command) {
  auto objects = menu_objects_of(app);
  // One slot per tray, for example "tray:7" for rid 7. The close callback in new_tray builds the
  // same string to uninstall it, so the two must stay alike.
  const std::string slot = "tray:" + std::to_string(rid);
  if (menu_rid.is_null()) {
    // The slot goes first, so that later changes of the old menu are no longer sent to this icon,
    // and then the menu already shown is cleared.
    objects->uninstall(slot);
    icon->set_menu({});
    return {};
  }
  if (!is_count(menu_rid)) return vorn::fail(invalid_args_text(command, "menu", "expected a menu id"));
  VORN_TRY(auto root, objects->node(menu_rid.get<std::uint64_t>()));
  if (!root->is_container()) return vorn::fail("menu " + menu_rid.dump() + " is not a menu or submenu");
  // Weak, so that an installed menu does not keep a removed icon alive. The app is held by plain
  // pointer and has to outlive the slot.
  std::weak_ptr<TrayIcon> weak = icon;
  AppHandle* a = &app;
  objects->install(slot, root, [a, weak](std::vector<MenuEntry> entries) {
    // Posted so that set_menu runs on the GTK thread whichever thread changed the menu. The lambda
    // is mutable because it moves the entries out.
    a->post_main([weak, entries = std::move(entries)]() mutable {
      if (auto t = weak.lock()) t->set_menu(std::move(entries));
    });
  });
  return {};
}

// Every option is read and checked before anything is created, so a bad one leaves no icon behind.
// Then the id is settled, the icon is created, its resource is added, the id is recorded and the
// menu is shown, each step needing the result of an earlier one.
RowResult new_tray(Invoke& c) {
  VORN_TRY(auto options_value, args::opt_value(c, "options"));
  nlohmann::json options = options_value.value_or(nlohmann::json::object());
  auto bad = [&](std::string_view key, const std::string& why) {
    return vorn::fail(invalid_args_text(c.plugin_command, key, why));
  };
  if (!options.is_object()) return bad("options", "expected an object");
  // An absent key and a null both read as an empty string, which for "id" means that one is
  // generated below.
  auto read_text = [&](const char* key) -> Result<std::string, std::string> {
    if (!options.contains(key) || options[key].is_null()) return std::string();
    if (!options[key].is_string()) return bad(key, "expected a string");
    return options[key].get<std::string>();
  };
  auto read_flag = [&](const char* key, bool fallback) -> Result<bool, std::string> {
    if (!options.contains(key) || options[key].is_null()) return fallback;
    if (!options[key].is_boolean()) return bad(key, "expected a boolean");
    return options[key].get<bool>();
  };
  TrayConfig config;
  VORN_TRY(config.id, read_text("id"));
  VORN_TRY(config.tooltip, read_text("tooltip"));
  VORN_TRY(config.title, read_text("title"));
  VORN_TRY(config.icon_as_template, read_flag("iconAsTemplate", false));
  VORN_TRY(config.menu_on_left_click, read_flag("menuOnLeftClick", false));
  VORN_TRY(config.visible, read_flag("visible", true));
  // Null needs no test here, unlike for "icon", because icon_folder accepts it.
  if (options.contains("tempDirPath")) {
    VORN_TRY(config.icon_dir, icon_folder(c, options["tempDirPath"], "tempDirPath"));
  }
  if (options.contains("icon") && !options["icon"].is_null()) {
    VORN_TRY(WindowIcon icon, icon_from_json(options["icon"], c.plugin_command, "icon"));
    config.icon = std::move(icon);
  }
  nlohmann::json menu = options.contains("menu") ? options["menu"] : nlohmann::json(nullptr);
  if (!menu.is_null()) {
    if (!is_count(menu)) return bad("menu", "expected a menu id");
    // Looked up only for its error: an unknown menu id fails here, before an icon exists.
    // show_menu looks it up again when it installs it.
    VORN_TRY(auto root, menu_objects_of(*c.app)->node(menu.get<std::uint64_t>()));
    (void)root;
  }

  // Taken before the loop, which fills config.id and would make a generated id look like one the
  // page gave.
  const bool named = !config.id.empty();
  auto ids = tray_ids_of(*c.app);
  auto resources = resources_of(*c.app);
  {
    std::lock_guard lock(ids->mutex);
    // Skips numbers whose id the page has already used by name. With identifier "demo" and `made`
    // at 0 the first try is "demo-tray-1"; if that is taken, the loop goes round again and gives
    // "demo-tray-2". An id from the page does not enter the loop.
    while (config.id.empty() || (!named && ids->ids.contains(config.id))) {
      config.id = c.app->context().identifier + "-tray-" + std::to_string(++ids->made);
    }
    // Can only hold for an id the page gave. The id is not recorded yet, so a failing create_tray
    // leaves no entry behind.
    if (ids->ids.contains(config.id)) return vorn::fail("a tray icon with the id " + config.id + " exists");
  }
  AppHandle* app = c.app;
  // Copied now because config is moved into create_tray, while the id is still needed for events,
  // the registry and the answer.
  std::string id = config.id;
  config.on_menu_event = [app](const std::string& item) {
    if (menu_objects_of(*app)->activated(item)) (void)app->emit(kMenuActivatedEvent, TJson{{"id", item}});
  };
  config.on_icon_event = [app, id](TrayIcon&, const TrayIconEvent& e) {
    (void)app->emit("tray:event", TJson{{"id", id}, {"type", icon_event_name(e.kind)}});
  };
  auto tray = std::make_shared<PageTray>();
  tray->image = config.icon;
  tray->as_template = config.icon_as_template;
  VORN_TRY(tray->icon, c.app->create_tray(std::move(config)));
  tray->id = id;
  // Closing the id takes the icon off the desktop.
  std::weak_ptr<PageTrayIds> weak_ids = ids;
  std::weak_ptr<MenuObjects> weak_menus = menu_objects_of(*c.app);
  // Runs when the resource is closed. The id is erased at once, while the icon is taken down later
  // on the GTK thread; the captured `tray` keeps the PageTray alive until then. The registries are
  // held weakly, so the callback does not extend their lives.
  auto rid = resources->add(tray, [app, tray, weak_ids, weak_menus] {
    if (auto i = weak_ids.lock()) {
      std::lock_guard lock(i->mutex);
      i->ids.erase(tray->id);
    }
    app->post_main([tray, weak_menus] {
      // `rid` is read here, through `tray`, because it was not yet known when this callback was
      // built.
      if (auto m = weak_menus.lock()) m->uninstall("tray:" + std::to_string(tray->rid));
      tray->icon->remove();
    });
  });
  tray->rid = rid;
  {
    std::lock_guard lock(ids->mutex);
    ids->ids[id] = rid;
  }
  // Comes last because the menu's slot is named after the rid.
  if (!menu.is_null()) VORN_TRY_VOID(show_menu(*c.app, rid, tray->icon, menu, c.plugin_command));
  return TJson{{"rid", rid}, {"id", id}};
}

}  // namespace

ShellPlugin builtin_tray_plugin() {
  std::vector<PluginRow> rows;
  // {"options"?: {"id", "menu", "tooltip", "title", "icon", "iconAsTemplate",
  // "menuOnLeftClick", "tempDirPath", "visible"}} -> {"rid", "id"}.
  rows.push_back(PluginRow{"new", [](Invoke& c) { on_gtk(c, new_tray); }});
  // An unknown id is answered with null, not with an error.
  rows.push_back(sync_row("get_by_id", [](Invoke& c) -> RowResult {
    VORN_TRY(std::string id, args::text(c, "id"));
    auto ids = tray_ids_of(*c.app);
    std::lock_guard lock(ids->mutex);
    auto it = ids->ids.find(id);
    return it == ids->ids.end() ? TJson(nullptr) : TJson(it->second);
  }));
  // Whether an icon of that id was there (and is now gone).
  rows.push_back(sync_row("remove_by_id", [](Invoke& c) -> RowResult {
    VORN_TRY(std::string id, args::text(c, "id"));
    auto ids = tray_ids_of(*c.app);
    // The rid is copied out under the lock and closed after it is released: the close callback
    // locks the same mutex, which is not recursive, so closing inside the block would deadlock.
    std::optional<Resources::Id> rid;
    {
      std::lock_guard lock(ids->mutex);
      auto it = ids->ids.find(id);
      if (it != ids->ids.end()) rid = it->second;
    }
    return TJson(rid && resources_of(*c.app)->close(*rid));
  }));
  rows.push_back(tray_row("set_icon", [](Invoke& c, PageTray& t) -> RowResult {
    VORN_TRY(t.image, opt_icon(c, "icon"));
    t.icon->set_icon(t.image, t.as_template);
    return TJson(nullptr);
  }));
  rows.push_back(tray_row("set_icon_as_template", [](Invoke& c, PageTray& t) -> RowResult {
    VORN_TRY(t.as_template, args::boolean(c, "asTemplate"));
    t.icon->set_icon(t.image, t.as_template);
    return TJson(nullptr);
  }));
  rows.push_back(tray_row("set_icon_with_as_template", [](Invoke& c, PageTray& t) -> RowResult {
    // Read into a local first, so that a bad "asTemplate" leaves the stored picture as it was.
    VORN_TRY(auto image, opt_icon(c, "icon"));
    VORN_TRY(t.as_template, args::boolean(c, "asTemplate"));
    t.image = std::move(image);
    t.icon->set_icon(t.image, t.as_template);
    return TJson(nullptr);
  }));
  // {"rid", "menu": a menu id or null}.
  rows.push_back(tray_row("set_menu", [](Invoke& c, PageTray& t) -> RowResult {
    VORN_TRY(auto menu, args::opt_value(c, "menu"));
    // Read again because tray_row hands the body only the tray, and show_menu needs the rid to
    // name the slot.
    VORN_TRY(std::uint64_t rid, args::u64(c, "rid"));
    VORN_TRY_VOID(show_menu(*c.app, rid, t.icon, menu.value_or(nullptr), c.plugin_command));
    return TJson(nullptr);
  }));
  rows.push_back(tray_row("set_show_menu_on_left_click", [](Invoke& c, PageTray& t) -> RowResult {
    VORN_TRY(bool on, args::boolean(c, "onLeft"));
    t.icon->set_menu_on_left_click(on);
    return TJson(nullptr);
  }));
  // {"rid", "path": an absolute folder or null}: where the icon's image
  // file is written from the next set_icon on.
  rows.push_back(tray_row("set_temp_dir_path", [](Invoke& c, PageTray& t) -> RowResult {
    VORN_TRY(auto path, args::opt_value(c, "path"));
    VORN_TRY(std::string dir, icon_folder(c, path.value_or(nullptr), "path"));
    t.icon->set_icon_dir(std::move(dir));
    return TJson(nullptr);
  }));
  rows.push_back(tray_row("set_title", [](Invoke& c, PageTray& t) -> RowResult {
    VORN_TRY(auto title, args::opt_text(c, "title"));
    // Without a title the text is set to empty, which clears the old one.
    t.icon->set_title(title.value_or(""));
    return TJson(nullptr);
  }));
  rows.push_back(tray_row("set_tooltip", [](Invoke& c, PageTray& t) -> RowResult {
    VORN_TRY(auto tooltip, args::opt_text(c, "tooltip"));
    t.icon->set_tooltip(tooltip.value_or(""));
    return TJson(nullptr);
  }));
  rows.push_back(tray_row("set_visible", [](Invoke& c, PageTray& t) -> RowResult {
    VORN_TRY(bool visible, args::boolean(c, "visible"));
    t.icon->set_visible(visible);
    return TJson(nullptr);
  }));
  return table_plugin("tray", std::move(rows));
}

}  // namespace vorn::shell
