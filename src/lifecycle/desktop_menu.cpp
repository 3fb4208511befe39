/*
 * Adds the log entry to the Help menu and, when it is chosen, asks the file manager to show the
 * log file, opening its folder if that fails. The request is a chain of GLib callbacks: session
 * bus, then D-Bus call, then reply. One heap object carries the URI and the completion callback
 * along the chain, and the step that ends it frees the object. The menu handler sees only the two
 * functions of a DesktopOpener, so it does not depend on GIO.
 */
#include "desktop_menu.hpp"

#include <gio/gio.h>

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "vorn/base/panic.hpp"
#include "vorn/log/log.hpp"
#include "vorn/shell/core/app_handle.hpp"
#include "vorn/shell/core/menu.hpp"

namespace vorn::desktop_menu {
namespace {

namespace fs = std::filesystem;

const vorn::log::Logger kLog("Vorn::desktop_menu");

// An unresponsive file manager must not leave the call pending for long; the
// call is asynchronous, so this never blocks the GTK thread.
constexpr int kShowItemsTimeoutMs = 5000;

// Takes ownership of the error: the text is copied before the free, and the caller must not touch
// the pointer afterwards. Null is accepted.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

Result<std::string, std::string> file_uri(const fs::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) return fail(take_error(error));
  std::string out(uri);
  g_free(uri);
  return out;
}

// State of one request, owned by whichever callback is pending.
struct ShowItemsCall {
  std::string uri;
  DesktopOpener::Done done;

  // GLib callbacks must not let an exception through.
  void finish(Result<void, std::string> result) noexcept {
    try {
      done(std::move(result));
    } catch (...) {
      report_panic(std::current_exception());
    }
  }
};

void on_show_items_reply(GObject* source, GAsyncResult* res, gpointer data) {
  // Takes the object back from GLib, so both the error path and the success path free it.
  std::unique_ptr<ShowItemsCall> call(static_cast<ShowItemsCall*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
  if (!reply) {
    call->finish(fail(take_error(error)));
    return;
  }
  g_variant_unref(reply);
  call->finish({});
}

void on_session_bus(GObject*, GAsyncResult* res, gpointer data) {
  // Owns the call until release() below; if there is no bus, it is freed here after reporting.
  std::unique_ptr<ShowItemsCall> call(static_cast<ShowItemsCall*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(res, &error);
  if (!bus) {
    call->finish(fail(take_error(error)));
    return;
  }
  const gchar* uris[] = {call->uri.c_str(), nullptr};
  // The variant copies the URI strings, so the local array may go out of scope while the call is
  // pending. release() passes ownership to the reply callback, which also runs on a timeout; that
  // error then leads to the folder being opened.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         kShowItemsTimeoutMs, nullptr, on_show_items_reply, call.release());
  // Drops only this function's reference; the pending call holds its own on the connection.
  g_object_unref(bus);
}

void gio_reveal_item(const fs::path& item, DesktopOpener::Done done) {
  auto uri = file_uri(item);
  if (!uri) {
    // Here done runs before the function returns; on the other paths it runs later, from a GLib
    // callback.
    done(fail(std::move(uri).error()));
    return;
  }
  auto* call = new ShowItemsCall{std::move(*uri), std::move(done)};
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, call);
}

Result<void, std::string> gio_open_folder(const fs::path& folder) {
  VORN_TRY(auto uri, file_uri(folder));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return fail(take_error(error));
  return {};
}

void log_failure(std::string_view text) { kLog.error("failed to reveal app logs: {}", text); }

}  // namespace

Result<void, std::string> add_show_logs_menu_item(shell::AppHandle& app) {
  VORN_TRY(shell::Menu menu, app.default_menu());
  auto item = shell::MenuEntry::item(std::string(kShowLogsId), std::string(kShowLogsText), true, {});
  // Points into menu, so it must not be used once the menu is moved into set_menu.
  shell::MenuEntry* help = menu.find(shell::kHelpSubmenuId);
  if (help && help->kind == shell::MenuEntry::Kind::Submenu) {
    help->children.push_back(std::move(item));
  } else {
    kLog.warn("native Help menu missing; Show Log Files was not added");
  }
  // Runs even when the Help submenu is missing: the application then still gets its default menu,
  // just without this entry.
  VORN_TRY_VOID(app.set_menu(std::move(menu)));
  return {};
}

DesktopOpener gio_desktop_opener() { return DesktopOpener{gio_reveal_item, gio_open_folder}; }

void reveal_log_file(shell::AppHandle& app, std::string_view item_id) {
  if (item_id != kShowLogsId) return;
  reveal_log_file(app, item_id, gio_desktop_opener());
}

void reveal_log_file(shell::AppHandle& app, std::string_view item_id, const DesktopOpener& opener) {
  if (item_id != kShowLogsId) return;
  auto dir = app.app_log_dir();
  if (!dir) {
    log_failure("app_log_dir: " + dir.error());
    return;
  }
  fs::path target = *dir / kLogFileName;
  std::error_code ec;
  // An error while reading the status counts as a missing file, so the folder is shown then too.
  if (!fs::exists(fs::status(target, ec)) || ec) target = *dir;  // no log yet: show the folder itself

  // Holds copies of the folder and the open function, because it may run after this function has
  // returned and its locals are gone.
  auto fallback = [folder = *dir, open = opener.open_folder](Result<void, std::string> revealed) {
    if (revealed) return;
    // The reveal error is dropped: only the last attempt's error is reported.
    auto opened = open ? open(folder) : Result<void, std::string>(fail("no default application opener"));
    if (!opened) log_failure(opened.error());
  };
  if (!opener.reveal_item) {
    // Without a reveal function, a made-up failure sends control straight to the folder step.
    fallback(fail("no file manager"));
    return;
  }
  opener.reveal_item(target, std::move(fallback));
}

}  // namespace vorn::desktop_menu
