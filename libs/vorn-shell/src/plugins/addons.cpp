// The opener, store, log and process plugins.

#include "vorn/shell/plugins/addons.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "vorn/log/log.hpp"
#include "vorn/shell/core/app_handle.hpp"
#include "vorn/shell/core/kv_store.hpp"
#include "vorn/shell/plugins/plugin_args.hpp"
#include "vorn/shell/plugins/plugin_table.hpp"
#include "vorn/shell/core/resources.hpp"
#include "vorn/shell/plugins/scope.hpp"

namespace vorn::shell {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const vorn::log::Logger kAddonLog("Vorn::shell::opener");

// Runs `start` on the GTK thread and answers the call with its result, so
// the launch never runs on another thread and the handler returns at once.
void launch_on_main(Invoke& c, std::function<Result<void, std::string>()> start) {
  // The posted callback can run after the handler has returned, so it holds its own copy of the
  // responder and does not touch `c`.
  Responder responder = c.responder;
  c.app->post_main([responder, start = std::move(start)] {
    auto r = start();
    if (r) {
      responder.resolve(nullptr);
    } else {
      responder.reject_text(r.error());
    }
  });
}

}  // namespace

ShellPlugin opener_plugin(Launcher launcher) {
  // One launcher is shared by the three rows and by the callbacks they post, so it stays alive
  // while a launch is still waiting on the GTK thread.
  auto l = std::make_shared<const Launcher>(std::move(launcher));
  std::vector<PluginRow> rows;
  rows.push_back(PluginRow{"open_url", [l](Invoke& c) {
    auto url = args::text(c, "url");
    // "with" is read only when "url" was good. Otherwise an empty result stands in for it, and the
    // test below reports the error of "url" first.
    auto with = url ? args::opt_text(c, "with") : Result<std::optional<std::string>, std::string>{};
    if (!url || !with) return (void)c.responder.reject_text(!url ? url.error() : with.error());
    if (*with) return (void)c.responder.reject_text("opening a URL with a named program is not allowed by the configured scope");
    auto href = check_url_scope(c.grant, *url);
    if (!href) return (void)c.responder.reject_text(href.error());
    kAddonLog.info("opening URL {}", *href);
    // What gets opened is the href that the scope check returned, not the text the page sent.
    launch_on_main(c, [l, href = *href] { return l->open_url(href); });
  }});
  rows.push_back(PluginRow{"open_path", [l](Invoke& c) {
    auto path = args::text(c, "path");
    auto with = path ? args::opt_text(c, "with") : Result<std::optional<std::string>, std::string>{};
    if (!path || !with) return (void)c.responder.reject_text(!path ? path.error() : with.error());
    // The program name goes into the check together with the path, because a scope can depend on
    // both. From here on only the path and program in the result are used, not the raw arguments.
    auto scoped = check_path_scope(c.grant, fs::path(*path), c.app, *with);
    if (!scoped) return (void)c.responder.reject_text(scoped.error());
    kAddonLog.info("opening {} with {}", scoped->path.string(), scoped->app.value_or("the default program"));
    launch_on_main(c, [l, s = *scoped] { return l->open_path(s.path, s.app); });
  }});
  // {"paths": [...]}: each must exist; they are shown canonical.
  rows.push_back(PluginRow{"reveal_item_in_dir", [l](Invoke& c) {
    auto paths = args::text_list(c, "paths");
    if (!paths) return (void)c.responder.reject_text(paths.error());
    if (paths->empty()) return (void)c.responder.reject_text("no path to reveal");
    std::vector<fs::path> items;
    for (const auto& p : *paths) {
      std::error_code ec;
      // canonical() resolves symbolic links and fails for a path that does not exist. It would
      // resolve a relative path against the working directory, so the test below also refuses any
      // path that was not absolute as given: an existing "docs/a.txt" ends in "not absolute". One
      // bad path rejects the whole call before anything is revealed.
      fs::path canonical = fs::canonical(fs::path(p), ec);
      if (ec || !fs::path(p).is_absolute()) {
        return (void)c.responder.reject_text("cannot reveal " + p + ": " + (ec ? ec.message() : "not absolute"));
      }
      items.push_back(std::move(canonical));
    }
    launch_on_main(c, [l, items = std::move(items)] { return l->reveal(items); });
  }});
  return table_plugin("opener", std::move(rows));
}

// --- store ---

namespace {

// The stores loaded by file name, so a second load gets the same resource.
struct LoadedStores {
  // Guards `ids` and is held for the whole of "load", so two loads of one name cannot both open
  // the file. The drop callback of a store locks it too, so a store must not be dropped by a
  // thread that already holds it.
  std::mutex mutex;
  std::map<std::string, Resources::Id> ids;
};

std::shared_ptr<LoadedStores> loaded_stores(AppHandle& app) {
  if (auto s = app.try_state<LoadedStores>()) return s;
  app.manage(std::make_shared<LoadedStores>());
  // The state is looked up again instead of returning the object just made, so that callers share
  // the instance the app holds even if another thread registered one in between.
  return app.state<LoadedStores>();
}

Result<std::shared_ptr<KvStore>, std::string> store_arg(Invoke& c) {
  VORN_TRY(std::uint64_t rid, args::u64(c, "rid"));
  auto store = resources_of(*c.app)->get<KvStore>(rid);
  if (!store) return vorn::fail(invalid_resource_text(rid));
  return store;
}

// A row over the store named by "rid".
PluginRow store_row(std::string name, std::function<RowResult(Invoke&, KvStore&)> body) {
  return sync_row(std::move(name), [body = std::move(body)](Invoke& c) -> RowResult {
    // The shared pointer keeps the store alive until the body is done, even if its resource is
    // closed meanwhile. An unknown rid fails here, before the body reads its own arguments.
    VORN_TRY(auto store, store_arg(c));
    return body(c, *store);
  });
}

}  // namespace

ShellPlugin store_plugin() {
  std::vector<PluginRow> rows;
  // {"path": file name}: the store file of that name in the add-on's own
  // folder of the application data directory (a plain name only), loaded
  // once; the answer is its rid. The program's own files are out of reach.
  rows.push_back(sync_row("load", [](Invoke& c) -> RowResult {
    VORN_TRY(std::string path, args::text(c, "path"));
    auto loaded = loaded_stores(*c.app);
    std::lock_guard lock(loaded->mutex);
    auto resources = resources_of(*c.app);
    // A remembered id counts only while its resource still exists. Loading "a.json" twice answers
    // the same id; if the resource is gone, the store is opened again and the entry below is
    // overwritten.
    if (auto it = loaded->ids.find(path); it != loaded->ids.end() && resources->get<KvStore>(it->second)) {
      return Json(it->second);
    }
    VORN_TRY(auto data_dir, c.app->app_data_dir());
    VORN_TRY(auto store, KvStore::open_addon(data_dir, path));
    // Forgets the name when the resource is dropped, so the next load opens the file anew. The
    // callback takes the mutex that "load" is holding at this point, so it must not run within
    // this call to add().
    auto id = resources->add(store, [loaded, path] {
      std::lock_guard l(loaded->mutex);
      loaded->ids.erase(path);
    });
    loaded->ids[path] = id;
    return Json(id);
  }));
  rows.push_back(sync_row("get_store", [](Invoke& c) -> RowResult {
    VORN_TRY(std::string path, args::text(c, "path"));
    auto loaded = loaded_stores(*c.app);
    std::lock_guard lock(loaded->mutex);
    // Only looks the name up and never opens a file: a name that was not loaded answers null.
    auto it = loaded->ids.find(path);
    return it == loaded->ids.end() ? Json(nullptr) : Json(it->second);
  }));
  rows.push_back(store_row("set", [](Invoke& c, KvStore& s) -> RowResult {
    VORN_TRY(std::string key, args::text(c, "key"));
    VORN_TRY(nlohmann::json value, args::value(c, "value"));
    s.set(key, std::move(value));
    return Json(nullptr);
  }));
  rows.push_back(store_row("get", [](Invoke& c, KvStore& s) -> RowResult {
    VORN_TRY(std::string key, args::text(c, "key"));
    auto v = s.get(key);
    Json out = Json::object();
    out["value"] = v ? Json(*v) : Json(nullptr);
    // "exists" tells a stored null from a missing key: both answer a null "value", but the stored
    // one has "exists" true.
    out["exists"] = v.has_value();
    return out;
  }));
  rows.push_back(store_row("has", [](Invoke& c, KvStore& s) -> RowResult {
    VORN_TRY(std::string key, args::text(c, "key"));
    // A key whose stored value is null still counts as present.
    return Json(s.get(key).has_value());
  }));
  rows.push_back(store_row("delete", [](Invoke& c, KvStore& s) -> RowResult {
    VORN_TRY(std::string key, args::text(c, "key"));
    return Json(s.remove(key));
  }));
  rows.push_back(store_row("clear", [](Invoke&, KvStore& s) -> RowResult {
    s.clear();
    return Json(nullptr);
  }));
  // No store has default values here, so a reset empties it.
  rows.push_back(store_row("reset", [](Invoke&, KvStore& s) -> RowResult {
    s.clear();
    return Json(nullptr);
  }));
  rows.push_back(store_row("keys", [](Invoke&, KvStore& s) -> RowResult {
    Json out = Json::array();
    // items() refers to the object it is called on, so the snapshot needs a name that outlives the
    // loop. Plain nlohmann::json keeps object keys sorted, so "keys", "values" and "entries" list
    // an unchanged store in the same order.
    const nlohmann::json all = s.snapshot();
    for (const auto& [k, v] : all.items()) out.push_back(k);
    return out;
  }));
  rows.push_back(store_row("values", [](Invoke&, KvStore& s) -> RowResult {
    Json out = Json::array();
    const nlohmann::json all = s.snapshot();
    for (const auto& [k, v] : all.items()) out.push_back(Json(v));
    return out;
  }));
  rows.push_back(store_row("entries", [](Invoke&, KvStore& s) -> RowResult {
    Json out = Json::array();
    const nlohmann::json all = s.snapshot();
    // Each entry is a two-element array, so {"a": 1, "b": 2} answers [["a", 1], ["b", 2]].
    for (const auto& [k, v] : all.items()) out.push_back(Json::array({Json(k), Json(v)}));
    return out;
  }));
  rows.push_back(store_row("length", [](Invoke&, KvStore& s) -> RowResult { return Json(s.snapshot().size()); }));
  rows.push_back(store_row("reload", [](Invoke&, KvStore& s) -> RowResult {
    // A failed reload is passed on as the error of the call, as is a failed save below.
    VORN_TRY_VOID(s.reload());
    return Json(nullptr);
  }));
  rows.push_back(store_row("save", [](Invoke&, KvStore& s) -> RowResult {
    VORN_TRY_VOID(s.save());
    return Json(nullptr);
  }));
  return table_plugin("store", std::move(rows));
}

// --- log ---

namespace {
const vorn::log::Logger kPageLog("Vorn::webview");

// The level numbers of the page's records: 1 trace .. 5 error, the numbers
// of the "log://log" records the page receives.
Result<vorn::log::Level, std::string> page_level(std::uint64_t n) {
  switch (n) {
    case 1: return vorn::log::Level::Trace;
    case 2: return vorn::log::Level::Debug;
    case 3: return vorn::log::Level::Info;
    case 4: return vorn::log::Level::Warn;
    case 5: return vorn::log::Level::Error;
    // Numbers outside the range, such as 0 or 6, fail instead of being moved to the nearest level.
    default: return vorn::fail("invalid args `level` for command `log`: expected a level from 1 to 5");
  }
}
}  // namespace

ShellPlugin log_plugin() {
  std::vector<PluginRow> rows;
  rows.push_back(sync_row("log", [](Invoke& c) -> RowResult {
    VORN_TRY(std::uint64_t n, args::u64(c, "level"));
    VORN_TRY(std::string message, args::text(c, "message"));
    VORN_TRY(auto location, args::opt_text(c, "location"));
    VORN_TRY(vorn::log::Level level, page_level(n));
    // The text is put together only if the level is enabled. With the location "main.js:3" and the
    // message "ready" the record reads "main.js:3: ready"; without a location it is the message
    // alone.
    if (kPageLog.enabled(level)) kPageLog.write(level, location ? *location + ": " + message : message);
    return Json(nullptr);
  }));
  return table_plugin("log", std::move(rows));
}

ShellPlugin process_plugin() {
  std::vector<PluginRow> rows;
  rows.push_back(sync_row("restart", [](Invoke& c) -> RowResult {
    kPageLog.info("🔄 Restart requested by the page");
    c.app->request_restart();
    return Json(nullptr);
  }));
  rows.push_back(sync_row("exit", [](Invoke& c) -> RowResult {
    VORN_TRY(auto code, args::opt_u64(c, "code"));
    // A call without a code asks for exit status 0.
    c.app->request_exit(static_cast<int>(code.value_or(0)));
    return Json(nullptr);
  }));
  return table_plugin("process", std::move(rows));
}

}  // namespace vorn::shell
