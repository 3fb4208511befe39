// The desktop launcher behind the opener: GIO's default handlers, the file
// manager over the session bus, and programs started with an argument
// vector. Everything here runs on the GTK thread and only starts work.

#include <gio/gio.h>

#include "vorn/log/log.hpp"
#include "vorn/shell/plugins/addons.hpp"

namespace vorn::shell {

namespace {

// Opens URLs and paths with the desktop's default programs or a named one, and shows items in the
// file manager. Revealing is a chain of asynchronous steps: get the session bus, call the file
// manager, and open the containing folder if either fails. The callbacks need the GTK main loop to
// be running, and their failures reach only the log because the caller already has its result.
const vorn::log::Logger kLauncherLog("Vorn::shell::opener");

// Takes back the string allocated by launch_default, so it is freed on success and failure alike.
void launched_cb(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::string> what(static_cast<std::string*>(data));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
    kLauncherLog.warn("⚠️ could not open {}: {}", *what, error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
  }
}

// Starts the desktop's default program for `uri`; the outcome is logged.
Result<void, std::string> launch_default(const std::string& uri) {
  // The callback runs after this function has returned, so it gets its own copy of the URI.
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, launched_cb, new std::string(uri));
  return {};
}

Result<std::string, std::string> file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string text = error != nullptr ? error->message : "invalid path";
    g_clear_error(&error);
    return vorn::fail(text);
  }
  std::string out(uri);
  g_free(uri);
  return out;
}

// Passed as a raw pointer from reveal to session_bus_cb to show_items_cb; each callback puts it
// back into a unique_ptr at once, so there is one owner at a time.
struct RevealRequest {
  std::vector<std::string> uris;  // the items
  std::string folder_uri;         // shown when no file manager answers
};

void show_items_cb(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealRequest> request(static_cast<RevealRequest*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return;
  }
  // Reached on any failed call, including a missing service or no reply within the 5000 ms limit.
  kLauncherLog.info("no file manager showed the items ({}); opening their folder", error->message);
  g_clear_error(&error);
  (void)launch_default(request->folder_uri);
}

void session_bus_cb(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealRequest> request(static_cast<RevealRequest*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    (void)launch_default(request->folder_uri);
    return;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const auto& uri : request->uris) g_variant_builder_add(&items, "s", uri.c_str());
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, show_items_cb, request.release());
  // The pending call holds its own reference to the connection, so this one can go now.
  g_object_unref(bus);
}

}  // namespace

Launcher desktop_launcher() {
  Launcher l;
  l.open_url = [](const std::string& url) { return launch_default(url); };
  l.open_path = [](const std::filesystem::path& path, const std::optional<std::string>& app) -> Result<void, std::string> {
    if (!app) {
      VORN_TRY(std::string uri, file_uri(path));
      return launch_default(uri);
    }
    // The program and the path as two arguments: nothing is read by a shell.
    std::string program = *app;
    std::string target = path.string();
    // GLib wants writable, null-terminated arguments, hence the local string copies.
    char* argv[] = {program.data(), target.data(), nullptr};
    GError* error = nullptr;
    // Returns once the program has started, without waiting for it to end; a bare name is looked
    // up in PATH.
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
      std::string text = "could not start " + program + ": " + (error != nullptr ? error->message : "unknown error");
      g_clear_error(&error);
      return vorn::fail(text);
    }
    return {};
  };
  l.reveal = [](const std::vector<std::filesystem::path>& paths) -> Result<void, std::string> {
    auto request = std::make_unique<RevealRequest>();
    for (const auto& p : paths) {
      // One path that cannot be converted ends the whole request before the bus is contacted.
      VORN_TRY(std::string uri, file_uri(p));
      request->uris.push_back(std::move(uri));
    }
    // Only the first path decides the fallback: for /a/x.txt and /b/y.txt it is the folder /a.
    VORN_TRY(request->folder_uri, file_uri(paths.front().parent_path()));
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, session_bus_cb, request.release());
    return {};
  };
  return l;
}

}  // namespace vorn::shell
