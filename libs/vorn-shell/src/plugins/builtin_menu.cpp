// The built-in menu plugin: the page builds menus of items, check items,
// items with an image, submenus and predefined items, and shows them as the
// application menu, one window's menu, a pop-up menu or a tray icon's menu.

#include <glib.h>

#include <array>
#include <utility>

#include "core/menu_objects.hpp"
#include "vorn/json/parse.hpp"
#include "vorn/shell/core/app_handle.hpp"
#include "vorn/shell/plugins/plugin_args.hpp"
#include "vorn/shell/plugins/plugin_table.hpp"

namespace vorn::shell {

namespace {

using MJson = nlohmann::ordered_json;
using Kind = MenuNode::Kind;

// Read in both directions, by menu_kind_name and menu_kind_from. The names are what the page sends
// and gets back, so changing one changes the page's interface. The array size is written out: a
// size larger than the list would leave entries with a null name, which the comparison in
// menu_kind_from must not meet.
constexpr std::array<std::pair<Kind, const char*>, 6> kKindNames = {{
    {Kind::Menu, "Menu"},
    {Kind::Submenu, "Submenu"},
    {Kind::Item, "MenuItem"},
    {Kind::Check, "CheckMenuItem"},
    {Kind::Icon, "IconMenuItem"},
    {Kind::Predefined, "Predefined"},
}};

// The predefined items: a separator or one of the shell's own actions.
constexpr std::array<std::pair<const char*, MenuAction>, 9> kPredefined = {{
    {"Separator", MenuAction::None},
    {"Quit", MenuAction::Quit},
    {"CloseWindow", MenuAction::CloseWindow},
    {"Minimize", MenuAction::Minimize},
    {"Fullscreen", MenuAction::Fullscreen},
    {"Cut", MenuAction::Cut},
    {"Copy", MenuAction::Copy},
    {"Paste", MenuAction::Paste},
    {"SelectAll", MenuAction::SelectAll},
}};

// Runs parallel to kPredefined: entry i is the default text of predefined item i, so both lists
// must change together and keep the same order. The separator has none. An underscore marks the
// letter that GTK uses as the mnemonic.
const char* kPredefinedText[] = {"", "_Quit", "_Close Window", "_Minimize", "Toggle _Full Screen",
                                 "Cu_t", "_Copy", "_Paste", "Select _All"};

// Copies a node and everything below it into plain entries that no longer depend on the tree, so
// they can be shown after the menu lock is released. The nodes are read without locking here, so
// the caller must hold the lock.
MenuEntry entry_of(const MenuNode& n) {
  if (n.kind == Kind::Predefined && n.separator) return MenuEntry::separator();
  if (n.is_container()) {
    std::vector<MenuEntry> children;
    for (const auto& c : n.children) children.push_back(entry_of(*c));
    MenuEntry e = MenuEntry::submenu(n.id, n.text, std::move(children));
    e.enabled = n.enabled;
    return e;
  }
  MenuEntry e = MenuEntry::item(n.id, n.text, n.enabled, n.accelerator);
  e.action = n.action;
  // Set for check items only; other entries keep the default of `checked`, whatever flag their
  // node carries.
  if (n.kind == Kind::Check) e.checked = n.checked;
  if (n.kind == Kind::Icon) e.icon = n.icon;
  return e;
}

// Lists a node before its children. A node that hangs in two places of the tree is listed twice,
// which add() copes with by testing the rid again for each one.
void collect(const std::shared_ptr<MenuNode>& n, std::vector<std::shared_ptr<MenuNode>>& out) {
  out.push_back(n);
  for (const auto& c : n->children) collect(c, out);
}

// Compares addresses, not ids, and counts the root of the tree as contained in itself. That is
// what lets items_for refuse adding a submenu to itself as well as to one of its descendants.
bool contains(const MenuNode& tree, const MenuNode* node) {
  if (&tree == node) return true;
  for (const auto& c : tree.children) {
    if (contains(*c, node)) return true;
  }
  return false;
}

}  // namespace

const char* menu_kind_name(Kind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  return "";
}

std::optional<Kind> menu_kind_from(const std::string& name) {
  for (const auto& [k, n] : kKindNames) {
    if (name == n) return k;
  }
  return std::nullopt;
}

// Reads `rid` and `id`, which add() writes under the menu lock, so callers run this through read()
// or inside a change.
MJson menu_ref_json(const MenuNode& node) {
  return MJson{{"rid", node.rid}, {"kind", menu_kind_name(node.kind)}, {"id", node.id}};
}

// Larger images are no icons, and their byte counts could overflow.
constexpr std::uint64_t kMaxIconSide = 1024;

// Accepts a whole number of zero or more in either of the library's integer forms, signed or
// unsigned. A fraction such as 2.0 is refused although its value is whole.
bool is_count(const nlohmann::json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

Result<WindowIcon, std::string> icon_from_json(const nlohmann::json& value, std::string_view command,
                                               std::string_view key) {
  auto bad = [&](const std::string& why) { return vorn::fail(invalid_args_text(command, key, why)); };
  if (!value.is_object() || !value.contains("width") || !value.contains("height") || !value.contains("rgba") ||
      !is_count(value["width"]) || !is_count(value["height"]) || !value["rgba"].is_string()) {
    return bad("expected {\"width\", \"height\", \"rgba\"}");
  }
  // Compared as 64-bit numbers before the conversion to int below, which could cut a large value
  // down to a small one: 4294967297 would turn into 1.
  if (value["width"].get<std::uint64_t>() > kMaxIconSide || value["height"].get<std::uint64_t>() > kMaxIconSide) {
    return bad("at most " + std::to_string(kMaxIconSide) + " pixels a side");
  }
  const auto& text = value["rgba"].get_ref<const std::string&>();
  for (char c : text) {
    // GLib's decoder skips characters outside the Base64 alphabet without an error, so they have
    // to be refused before decoding.
    if (!(g_ascii_isalnum(c) || c == '+' || c == '/' || c == '=')) return bad("rgba is not Base64 text");
  }
  WindowIcon icon;
  icon.width = value["width"].get<int>();
  icon.height = value["height"].get<int>();
  gsize n = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &n);
  // The bytes are copied first because the buffer belongs to GLib and must be released with
  // g_free.
  icon.rgba.assign(bytes, bytes + n);
  g_free(bytes);
  // The zero test comes first, so an empty image is refused even though its byte count would
  // match. A 2 by 3 image needs exactly 24 bytes. With both sides at most 1024 the product stays
  // within 4194304.
  if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return bad("rgba must hold width * height * 4 bytes");
  }
  return icon;
}

// Registers a node and all nodes below it as resources and returns the rid of the top one. Nodes
// that already have a rid keep it, so a new submenu built around existing items 3 and 5 gets one
// new rid for itself. The lock is taken in short steps and is not held across resources_->add,
// because the drop callback given to it takes the same lock.
Resources::Id MenuObjects::add(const std::shared_ptr<MenuNode>& node) {
  std::vector<std::shared_ptr<MenuNode>> all;
  {
    std::lock_guard lock(mutex_);
    collect(node, all);
  }
  for (const auto& n : all) {
    bool fresh = false;
    {
      std::lock_guard lock(mutex_);
      fresh = n->rid == 0;
    }
    if (!fresh) continue;
    // A closed menu is no longer shown again after changes (what is on
    // screen stays); the places hold the only other references to it.
    auto rid = resources_->add(n, [self = weak_from_this(), raw = n.get()] {
      auto objects = self.lock();
      if (!objects) return;
      std::lock_guard lock(objects->mutex_);
      std::erase_if(objects->places_, [&](const auto& p) { return p.second.root.get() == raw; });
    });
    std::lock_guard lock(mutex_);
    n->rid = rid;
    // Activations are matched by id, so a node without one gets an id made from its rid: rid 7
    // becomes "menu-7". This can only happen once the rid is known.
    if (n->id.empty()) n->id = "menu-" + std::to_string(rid);
    // nodes_ holds weak references, and clearing the expired ones at each registration keeps the
    // list from growing with menus that are gone.
    std::erase_if(nodes_, [](const auto& w) { return w.expired(); });
    nodes_.push_back(n);
  }
  return node->rid;
}

Result<std::shared_ptr<MenuNode>, std::string> MenuObjects::node(std::uint64_t rid) const {
  auto n = resources_->get<MenuNode>(rid);
  if (!n) return vorn::fail(invalid_resource_text(rid));
  return n;
}

// Runs the change under the lock, then shows the installed menus again. The inner lambda ends the
// lock before show_all, which takes it again itself. For the same reason the change must not call
// a method of this class that locks. If it returns an error, nothing is shown again.
Result<MJson, std::string> MenuObjects::change(const std::function<Result<MJson, std::string>()>& change) {
  Result<MJson, std::string> out = [&] {
    std::lock_guard lock(mutex_);
    return change();
  }();
  if (out) show_all();
  return out;
}

std::shared_ptr<MenuNode> MenuObjects::install(const std::string& slot, std::shared_ptr<MenuNode> root, Apply apply) {
  std::shared_ptr<MenuNode> before;
  std::vector<MenuEntry> entries;
  {
    std::lock_guard lock(mutex_);
    auto it = places_.find(slot);
    if (it != places_.end()) before = it->second.root;
    // The entries are built before `root` is moved into the place, and under the lock because they
    // read the tree.
    entries = entries_of(*root);
    // `apply` is copied, not moved, since it is called once below and again by show_all after
    // later changes. An existing place of the same slot is replaced.
    places_[slot] = Place{std::move(root), apply};
  }
  // Called without the lock, so that the code showing the menu can come back into this class
  // without blocking on it.
  apply(std::move(entries));
  return before;
}

// Only forgets the place. Nothing is applied, so what is shown there stays, but later changes to
// the tree no longer reach it.
void MenuObjects::uninstall(const std::string& slot) {
  std::lock_guard lock(mutex_);
  places_.erase(slot);
}

// The root of a menu or submenu is not an entry itself; its children become the top level. Any
// other node gives a list with itself as the only entry. The caller holds the lock.
std::vector<MenuEntry> MenuObjects::entries_of(const MenuNode& root) {
  if (!root.is_container()) return {entry_of(root)};
  std::vector<MenuEntry> out;
  for (const auto& c : root.children) out.push_back(entry_of(*c));
  return out;
}

// Refreshes each installed place, not just one, since the same node can hang in several trees. The
// entries are collected under the lock and applied after it is released, as in install().
void MenuObjects::show_all() {
  std::vector<std::pair<Apply, std::vector<MenuEntry>>> shows;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [slot, place] : places_) shows.emplace_back(place.apply, entries_of(*place.root));
  }
  for (auto& [apply, entries] : shows) apply(std::move(entries));
}

// Does not stop at the first match: if two check items share an id, both are flipped. Only the
// stored flag changes, with no show_all here. The result tells whether the id belongs to a live
// node of the page at all.
bool MenuObjects::activated(const std::string& id) {
  std::lock_guard lock(mutex_);
  bool ours = false;
  for (const auto& weak : nodes_) {
    auto n = weak.lock();
    if (!n || n->id != id) continue;
    ours = true;
    if (n->kind == Kind::Check) n->checked = !n->checked;
  }
  return ours;
}

std::shared_ptr<MenuObjects> menu_objects_of(AppHandle& app) {
  if (auto m = app.try_state<MenuObjects>()) return m;
  // manage() succeeds for one caller only, so the listener is registered once even when two
  // threads get here together. The other caller skips the block and picks up the registered object
  // below.
  if (app.manage(std::make_shared<MenuObjects>(resources_of(app)))) {
    std::weak_ptr<MenuObjects> weak = app.state<MenuObjects>();
    AppHandle* handle = &app;
    // The listener holds the objects weakly and so does not keep them alive. It also holds a plain
    // pointer to the app handle, which must stay valid for as long as the listener can be called.
    app.listen(kMenuItemActivatedListenerEvent, [weak, handle](const std::string& payload) {
      auto objects = weak.lock();
      auto parsed = json::parse_tree(payload);
      if (!objects || !parsed || !parsed->is_object()) return;
      const auto found = parsed->find("id");
      if (found == parsed->end() || !found->is_string()) return;
      const auto id = found->get<std::string>();
      // The page hears only about ids of its own nodes; an activation of any other menu entry ends
      // here. activated() has released the lock by the time the event goes out.
      if (objects->activated(id)) (void)handle->emit(kMenuActivatedEvent, MJson{{"id", id}});
    });
  }
  return app.state<MenuObjects>();
}

namespace {

// Reads the options of "new" into a node.
Result<std::shared_ptr<MenuNode>, std::string> node_from(Invoke& c, MenuObjects& objects, Kind kind,
                                                          const nlohmann::json& options) {
  auto bad = [&](std::string_view key, const std::string& why) {
    return vorn::fail(invalid_args_text(c.plugin_command, key, why));
  };
  if (!options.is_object()) return bad("options", "expected an object");
  auto n = std::make_shared<MenuNode>();
  n->kind = kind;
  // A missing or null option leaves the default of the node in place; only a value of the wrong
  // type is an error. read_flag follows the same rule.
  auto read_text = [&](const char* key, std::string& into) -> Result<void, std::string> {
    if (!options.contains(key) || options[key].is_null()) return {};
    if (!options[key].is_string()) return bad(key, "expected a string");
    into = options[key].get<std::string>();
    return {};
  };
  auto read_flag = [&](const char* key, bool& into) -> Result<void, std::string> {
    if (!options.contains(key) || options[key].is_null()) return {};
    if (!options[key].is_boolean()) return bad(key, "expected a boolean");
    into = options[key].get<bool>();
    return {};
  };
  VORN_TRY_VOID(read_text("id", n->id));
  VORN_TRY_VOID(read_text("text", n->text));
  VORN_TRY_VOID(read_text("accelerator", n->accelerator));
  VORN_TRY_VOID(read_flag("enabled", n->enabled));
  VORN_TRY_VOID(read_flag("checked", n->checked));
  if (kind == Kind::Icon && options.contains("icon") && !options["icon"].is_null()) {
    VORN_TRY(WindowIcon icon, icon_from_json(options["icon"], c.plugin_command, "icon"));
    n->icon = std::make_shared<const WindowIcon>(std::move(icon));
  }
  if (kind == Kind::Predefined) {
    std::string which;
    // Without "item" the name stays empty, matches no entry of the table and ends in the error
    // below.
    VORN_TRY_VOID(read_text("item", which));
    bool known = false;
    for (std::size_t i = 0; i < kPredefined.size(); ++i) {
      if (which != kPredefined[i].first) continue;
      known = true;
      // Relies on "Separator" being the first entry of kPredefined.
      n->separator = i == 0;
      n->action = kPredefined[i].second;
      // A text given by the page wins over the default, so "Copy" without a text shows "_Copy".
      if (n->text.empty()) n->text = kPredefinedText[i];
    }
    if (!known) return bad("item", "expected Separator, Quit, CloseWindow, Minimize, Fullscreen, Cut, Copy, Paste or SelectAll");
  }
  if (options.contains("items") && !options["items"].is_null()) {
    if (!n->is_container()) return bad("items", "only a menu or submenu holds items");
    if (!options["items"].is_array()) return bad("items", "expected a list of menu ids");
    for (const auto& rid : options["items"]) {
      if (!is_count(rid)) return bad("items", "expected a list of menu ids");
      // An unknown rid fails the whole call, and the unfinished node is dropped without having
      // been registered. The new node cannot be inside any existing tree yet, so no loop test is
      // needed.
      VORN_TRY(auto child, objects.node(rid.get<std::uint64_t>()));
      n->children.push_back(std::move(child));
    }
  }
  return n;
}

// The items named by "items" of append, prepend and insert, checked to fit
// into `into`: no menu bar inside another, no tree inside itself.
Result<std::vector<std::shared_ptr<MenuNode>>, std::string> items_for(Invoke& c, MenuObjects& objects,
                                                                       const MenuNode& into) {
  VORN_TRY(auto v, args::value(c, "items"));
  std::vector<std::uint64_t> rids;
  // A single number is taken as a list of one, so 4 and [4] mean the same.
  if (is_count(v)) {
    rids.push_back(v.get<std::uint64_t>());
  } else if (v.is_array()) {
    for (const auto& r : v) {
      if (!is_count(r)) return vorn::fail(invalid_args_text(c.plugin_command, "items", "expected menu ids"));
      rids.push_back(r.get<std::uint64_t>());
    }
  } else {
    return vorn::fail(invalid_args_text(c.plugin_command, "items", "expected menu ids"));
  }
  std::vector<std::shared_ptr<MenuNode>> out;
  for (auto rid : rids) {
    VORN_TRY(auto n, objects.node(rid));
    if (n->kind == Kind::Menu) return vorn::fail(std::string("a menu cannot be an item of another menu"));
    // Adding n to `into` makes a loop if `into` is n or lies somewhere below it. If B is inside A,
    // appending A to B is refused here; without this test, the recursive walks over the tree would
    // never end.
    bool loops = objects.read([&] { return contains(*n, &into); });
    if (loops) return vorn::fail(std::string("a submenu cannot hold itself"));
    out.push_back(std::move(n));
  }
  // The list is returned only when each rid has passed, so one bad rid leaves the menu as it was.
  return out;
}

// A row on the node `rid`; `body` runs under the menu lock and any change it
// makes is shown again where the tree is installed.
PluginRow node_row(std::string name, bool changes,
                   std::function<Result<MJson, std::string>(Invoke&, MenuNode&)> body) {
  // The body already runs under the menu lock, so it must work on the node directly and not call
  // methods of MenuObjects that lock. A row that alters the node has to pass `changes` as true, or
  // the installed menus keep showing the old state.
  return sync_row(std::move(name), [changes, body = std::move(body)](Invoke& c) -> RowResult {
    VORN_TRY(std::uint64_t rid, args::u64(c, "rid"));
    auto objects = menu_objects_of(*c.app);
    VORN_TRY(auto n, objects->node(rid));
    if (!changes) return objects->read([&] { return body(c, *n); });
    return objects->change([&] { return body(c, *n); });
  });
}

Result<void, std::string> need_container(const MenuNode& n) {
  if (!n.is_container()) return vorn::fail("menu " + std::to_string(n.rid) + " is not a menu or submenu");
  return {};
}

// Guards the rows for text, enabled state and accelerator. A Menu and a separator are always
// refused; a Submenu passes only with `submenu_too`, which the accelerator row leaves false.
Result<void, std::string> need_item(const MenuNode& n, bool submenu_too) {
  bool ok = !n.is_container() || (submenu_too && n.kind == Kind::Submenu);
  if (!ok || (n.kind == Kind::Predefined && n.separator)) {
    return vorn::fail("menu " + std::to_string(n.rid) + " is a " + menu_kind_name(n.kind) + " without that property");
  }
  return {};
}

Result<void, std::string> need_kind(const MenuNode& n, Kind kind) {
  if (n.kind != kind) return vorn::fail("menu " + std::to_string(n.rid) + " is not a " + menu_kind_name(kind));
  return {};
}

// The name is both the name of the row and the choice of where the items go. "position" is read
// for "insert" only.
PluginRow adder_row(std::string name) {
  return sync_row(name, [name](Invoke& c) -> RowResult {
    VORN_TRY(std::uint64_t rid, args::u64(c, "rid"));
    auto objects = menu_objects_of(*c.app);
    VORN_TRY(auto into, objects->node(rid));
    VORN_TRY_VOID(need_container(*into));
    VORN_TRY(auto items, items_for(c, *objects, *into));
    std::optional<std::uint64_t> position;
    if (name == "insert") {
      VORN_TRY(std::uint64_t p, args::u64(c, "position"));
      position = p;
    }
    return objects->change([&]() -> RowResult {
      auto& kids = into->children;
      // A position past the end means the end: inserting at 9 into three items inserts at 3.
      // `position` is read only in the last branch, where "insert" has filled it.
      std::size_t at = name == "append" ? kids.size() : name == "prepend" ? 0 : std::min<std::size_t>(*position, kids.size());
      // The items go in as one block and keep their order, so prepending 4 and 5 puts 4 first and
      // 5 second.
      kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(at), items.begin(), items.end());
      return MJson(nullptr);
    });
  });
}

// Installs the menu `rid` in a place; answers the page's menu shown there
// before, or null.
RowResult install_in(Invoke& c, const std::string& slot, MenuObjects::Apply apply) {
  VORN_TRY(std::uint64_t rid, args::u64(c, "rid"));
  auto objects = menu_objects_of(*c.app);
  VORN_TRY(auto root, objects->node(rid));
  if (root->kind != Kind::Menu) return vorn::fail("menu " + std::to_string(rid) + " is not a Menu");
  // The place keeps both the tree and `apply`, so later changes to the menu appear there without
  // installing it again.
  auto before = objects->install(slot, root, std::move(apply));
  if (!before) return MJson(nullptr);
  return objects->read([&] { return menu_ref_json(*before); });
}

}  // namespace

ShellPlugin builtin_menu_plugin() {
  std::vector<PluginRow> rows;
  // {"kind", "options"?} -> {"rid", "kind", "id"}.
  rows.push_back(sync_row("new", [](Invoke& c) -> RowResult {
    VORN_TRY(std::string kind_name, args::text(c, "kind"));
    auto kind = menu_kind_from(kind_name);
    if (!kind) {
      return vorn::fail(invalid_args_text(c.plugin_command, "kind",
                                          "expected Menu, Submenu, MenuItem, CheckMenuItem, IconMenuItem or Predefined"));
    }
    VORN_TRY(auto options, args::opt_value(c, "options"));
    auto objects = menu_objects_of(*c.app);
    // Without options an empty object is read, which gives a node with default values. For
    // "Predefined" that fails, since "item" is required.
    VORN_TRY(auto n, node_from(c, *objects, *kind, options.value_or(nlohmann::json::object())));
    // Has to come before the answer is built, because this is where the node gets its rid and, if
    // it has none, its id.
    objects->add(n);
    return objects->read([&] { return menu_ref_json(*n); });
  }));
  // The shell's default menu as the page's own tree.
  rows.push_back(sync_row("create_default", [](Invoke& c) -> RowResult {
    VORN_TRY(Menu menu, c.app->default_menu());
    // A std::function, because the lambda calls itself for the children of a submenu and needs a
    // name to do so.
    std::function<std::shared_ptr<MenuNode>(const MenuEntry&)> from = [&](const MenuEntry& e) {
      auto n = std::make_shared<MenuNode>();
      n->id = e.id;
      n->text = e.text;
      n->enabled = e.enabled;
      n->accelerator = e.accelerator;
      n->action = e.action;
      if (e.kind == MenuEntry::Kind::Separator) {
        n->kind = Kind::Predefined;
        n->separator = true;
      } else if (e.kind == MenuEntry::Kind::Submenu) {
        n->kind = Kind::Submenu;
        for (const auto& child : e.children) n->children.push_back(from(child));
      } else {
        // An entry with an action of its own becomes a predefined item, one without an ordinary
        // item. Separators and submenus were sorted out above.
        n->kind = e.action == MenuAction::None ? Kind::Item : Kind::Predefined;
      }
      return n;
    };
    auto root = std::make_shared<MenuNode>();
    root->kind = Kind::Menu;
    for (const auto& e : menu.entries) root->children.push_back(from(e));
    auto objects = menu_objects_of(*c.app);
    // One call registers the whole tree, so the page can reach each entry by its rid. The tree is
    // not installed anywhere by this.
    objects->add(root);
    return objects->read([&] { return menu_ref_json(*root); });
  }));
  rows.push_back(adder_row("append"));
  rows.push_back(adder_row("prepend"));
  rows.push_back(adder_row("insert"));
  // {"rid", "item"} -> whether the item was there.
  rows.push_back(sync_row("remove", [](Invoke& c) -> RowResult {
    VORN_TRY(std::uint64_t rid, args::u64(c, "rid"));
    VORN_TRY(std::uint64_t item, args::u64(c, "item"));
    auto objects = menu_objects_of(*c.app);
    VORN_TRY(auto from, objects->node(rid));
    VORN_TRY_VOID(need_container(*from));
    VORN_TRY(auto gone, objects->node(item));
    return objects->change([&]() -> RowResult {
      // Compares node pointers and removes each occurrence among the direct children, not deeper
      // ones. The item's resource stays open, so it can be added again elsewhere.
      return MJson(std::erase(from->children, gone) > 0);
    });
  }));
  // {"rid", "position"} -> the removed item, or null past the end.
  rows.push_back(node_row("remove_at", true, [](Invoke& c, MenuNode& n) -> RowResult {
    VORN_TRY_VOID(need_container(n));
    VORN_TRY(std::uint64_t position, args::u64(c, "position"));
    // The test must precede the signed conversion below. In a menu of three items, positions 0 to
    // 2 remove one and 3 answers null.
    if (position >= n.children.size()) return MJson(nullptr);
    // Holds the node beyond the erase, since the answer still reads its rid, kind and id.
    auto gone = n.children[position];
    n.children.erase(n.children.begin() + static_cast<std::ptrdiff_t>(position));
    return menu_ref_json(*gone);
  }));
  rows.push_back(node_row("items", false, [](Invoke&, MenuNode& n) -> RowResult {
    VORN_TRY_VOID(need_container(n));
    MJson out = MJson::array();
    for (const auto& child : n.children) out.push_back(menu_ref_json(*child));
    return out;
  }));
  // {"rid", "id"}: the first entry of that id at any depth, or null.
  rows.push_back(node_row("get", false, [](Invoke& c, MenuNode& n) -> RowResult {
    VORN_TRY_VOID(need_container(n));
    VORN_TRY(std::string id, args::text(c, "id"));
    std::function<const MenuNode*(const MenuNode&)> find = [&](const MenuNode& in) -> const MenuNode* {
      for (const auto& child : in.children) {
        if (child->id == id) return child.get();
        // The subtree of a child is searched before its next sibling, so a match inside the first
        // submenu wins over a later one at the top level. The menu `rid` itself is not compared.
        if (const auto* hit = find(*child)) return hit;
      }
      return nullptr;
    };
    const MenuNode* hit = find(n);
    return hit == nullptr ? MJson(nullptr) : menu_ref_json(*hit);
  }));
  // {"rid", "window"?, "at"?: {"x", "y"}}: a pop-up over the window (the
  // calling one by default), at the point or at the pointer.
  rows.push_back(sync_row("popup", [](Invoke& c) -> RowResult {
    VORN_TRY(std::uint64_t rid, args::u64(c, "rid"));
    VORN_TRY(auto window, args::opt_text(c, "window"));
    VORN_TRY(auto at_value, args::opt_value(c, "at"));
    std::optional<std::pair<int, int>> at;
    if (at_value) {
      const auto& p = *at_value;
      if (!p.is_object() || !p.contains("x") || !p.contains("y") || !p["x"].is_number() || !p["y"].is_number()) {
        return vorn::fail(invalid_args_text(c.plugin_command, "at", "expected {\"x\", \"y\"}"));
      }
      // Fractions are cut off: x = 10.7 becomes 10.
      at = std::pair{p["x"].get<int>(), p["y"].get<int>()};
    }
    auto objects = menu_objects_of(*c.app);
    VORN_TRY(auto root, objects->node(rid));
    VORN_TRY_VOID(need_container(*root));
    std::string label = window.value_or(c.origin.window_label);
    if (!c.app->get_window(label)) return vorn::fail(std::string("window not found"));
    // A copy made under the lock and shown after it is released. A pop-up is not entered as a
    // place, so later changes to the tree do not reach one that is already open.
    auto entries = objects->read([&] { return MenuObjects::entries_of(*root); });
    VORN_TRY_VOID(c.app->popup_menu(label, Menu{std::move(entries)}, at));
    return MJson(nullptr);
  }));
  rows.push_back(sync_row("set_as_app_menu", [](Invoke& c) -> RowResult {
    AppHandle* app = c.app;
    return install_in(c, "app", [app](std::vector<MenuEntry> entries) { (void)app->set_menu(Menu{std::move(entries)}); });
  }));
  // {"rid", "window"?}: the menu of that window only (the calling one by default).
  rows.push_back(sync_row("set_as_window_menu", [](Invoke& c) -> RowResult {
    VORN_TRY(auto window, args::opt_text(c, "window"));
    std::string label = window.value_or(c.origin.window_label);
    if (!c.app->get_window(label)) return vorn::fail(std::string("window not found"));
    AppHandle* app = c.app;
    // The "window:" prefix keeps a window labelled "app" from sharing the slot of the application
    // menu. Each label has a slot of its own, so installing a menu for one window leaves the
    // places of the others alone.
    return install_in(c, "window:" + label, [app, label](std::vector<MenuEntry> entries) {
      (void)app->set_window_menu(label, Menu{std::move(entries)});
    });
  }));
  rows.push_back(node_row("text", false, [](Invoke&, MenuNode& n) -> RowResult {
    VORN_TRY_VOID(need_item(n, true));
    return MJson(n.text);
  }));
  rows.push_back(node_row("set_text", true, [](Invoke& c, MenuNode& n) -> RowResult {
    VORN_TRY_VOID(need_item(n, true));
    // Written straight into the node, which is allowed here because node_row holds the lock while
    // the body runs.
    VORN_TRY(n.text, args::text(c, "text"));
    return MJson(nullptr);
  }));
  rows.push_back(node_row("is_enabled", false, [](Invoke&, MenuNode& n) -> RowResult {
    VORN_TRY_VOID(need_item(n, true));
    return MJson(n.enabled);
  }));
  rows.push_back(node_row("set_enabled", true, [](Invoke& c, MenuNode& n) -> RowResult {
    VORN_TRY_VOID(need_item(n, true));
    VORN_TRY(n.enabled, args::boolean(c, "enabled"));
    return MJson(nullptr);
  }));
  // {"rid", "accelerator": "<Control>o" or null}.
  rows.push_back(node_row("set_accelerator", true, [](Invoke& c, MenuNode& n) -> RowResult {
    VORN_TRY_VOID(need_item(n, false));
    VORN_TRY(auto accel, args::opt_text(c, "accelerator"));
    // A null accelerator is stored as an empty text, which removes the old one from the node.
    n.accelerator = accel.value_or("");
    return MJson(nullptr);
  }));
  rows.push_back(node_row("is_checked", false, [](Invoke&, MenuNode& n) -> RowResult {
    VORN_TRY_VOID(need_kind(n, Kind::Check));
    // Also reflects activations by the user, since activated() flips this same flag.
    return MJson(n.checked);
  }));
  rows.push_back(node_row("set_checked", true, [](Invoke& c, MenuNode& n) -> RowResult {
    VORN_TRY_VOID(need_kind(n, Kind::Check));
    VORN_TRY(n.checked, args::boolean(c, "checked"));
    return MJson(nullptr);
  }));
  // {"rid", "icon": {"width", "height", "rgba"} or null}.
  rows.push_back(node_row("set_icon", true, [](Invoke& c, MenuNode& n) -> RowResult {
    VORN_TRY_VOID(need_kind(n, Kind::Icon));
    VORN_TRY(auto value, args::opt_value(c, "icon"));
    // Without an image the icon is cleared; the item keeps its kind and can be given another one
    // later.
    if (!value) {
      n.icon = nullptr;
      return MJson(nullptr);
    }
    // The image is converted before the node is touched, so bad data leaves the old icon in place.
    VORN_TRY(WindowIcon icon, icon_from_json(*value, c.plugin_command, "icon"));
    // The pointer is replaced rather than the image altered, so whoever still holds the old image
    // sees no change.
    n.icon = std::make_shared<const WindowIcon>(std::move(icon));
    return MJson(nullptr);
  }));
  // Menus of another platform's application object.
  rows.push_back(not_provided_row("menu", "set_as_help_menu_for_nsapp"));
  rows.push_back(not_provided_row("menu", "set_as_windows_menu_for_nsapp"));
  return table_plugin("menu", std::move(rows));
}

}  // namespace vorn::shell
