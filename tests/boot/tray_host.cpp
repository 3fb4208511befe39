/*
 * Runs a private dbus-daemon and, if asked, plays the org.kde.StatusNotifierWatcher on it, so that
 * a test can read a program's tray menu and click in it. The constructor starts the daemon,
 * connects, registers the watcher and then starts a thread whose main loop serves the watcher's
 * calls. A registering item's bus name and path are stored under a mutex, which wakes
 * wait_for_item(). menu() and click() copy them and call the program from the test's own thread.
 * The order for a test is ready(), starting the program with bus_env(), wait_for_item(), then
 * menu() and click().
 */
#include "tests/boot/tray_host.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

extern char** environ;

namespace vorn::boot_test {

using namespace std::chrono_literals;

namespace {

// GDBus checks incoming calls against this description, so on_call and on_property are reached
// only for members declared here, with arguments of these types.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// The program answers these calls on its main thread, which may be busy
// for seconds on a loaded machine (a web view torn down or built anew
// right after a click). A call that gives up early fails the test by
// chance; the call returns as soon as the answer comes, so a long bound
// costs nothing when the program is quick.
constexpr int kTrayCallTimeoutMs = 60000;

// A session bus that starts no services: nothing on it starts an
// accessibility bus, whose launcher would announce itself on the shared
// display (the root window's AT_SPI_BUS) to the programs of other tests.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

// Shared by the test's thread and the loop thread. The mutex guards item_bus and item_path; the
// connection, context and loop are set before the thread starts and released only after it is
// joined.
struct FakeTrayHost::Impl {
  pid_t daemon = 0;
  std::string config;  // the bus's configuration file
  std::string address;
  GDBusConnection* bus = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  guint owner = 0;
  guint object = 0;
  GDBusNodeInfo* node = nullptr;

  std::mutex mutex;
  std::condition_variable changed;
  std::string item_bus;   // unique name of the item's connection
  std::string item_path;  // its object path

  // Runs on the loop thread. A later registration replaces the earlier one, so one item is known
  // at a time; RegisterStatusNotifierHost is answered but changes nothing.
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      // "&s" lends a pointer into params, so the text is copied into the strings below before the
      // call is answered.
      g_variant_get(params, "(&s)", &service);
      std::lock_guard lock(self->mutex);
      // The argument is a path (or a bus name, then the path is the default).
      if (service != nullptr && service[0] == '/') {
        // From sender ":1.5", the argument "/Item" gives ":1.5" and "/Item", while
        // "org.example.App" gives that name with the default path.
        self->item_bus = sender;
        self->item_path = service;
      } else {
        self->item_bus = service != nullptr ? service : sender;
        self->item_path = "/StatusNotifierItem";
      }
      self->changed.notify_all();
    }
    // Null sends an empty reply. This call takes over the invocation, so it must be reached
    // exactly once per call, whichever method it was.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // The two constant properties need no lock. What remains is the item list: empty before a
  // registration, afterwards one string of name and path joined, such as ":1.5/Item".
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string_view p(name);
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    std::lock_guard lock(self->mutex);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    if (!self->item_bus.empty()) g_variant_builder_add(&items, "s", (self->item_bus + self->item_path).c_str());
    return g_variant_builder_end(&items);
  }

  // A call to the registered item; the reply or null.
  GVariant* call_item(const char* interface, const char* method, GVariant* params, const char* reply_type) {
    // Copied so that the lock is not held during a call that may take up to a minute; on_call
    // needs it to record a registration.
    std::string name, path;
    {
      std::lock_guard lock(mutex);
      name = item_bus;
      path = item_path;
    }
    if (name.empty()) {
      // params arrives as a floating reference that the D-Bus call would have consumed. Without a
      // call it has to be sunk and released here.
      if (params != nullptr) g_variant_unref(g_variant_ref_sink(params));
      return nullptr;
    }
    GError* error = nullptr;
    // Blocks only the calling thread, while the loop thread goes on serving the watcher. A null
    // reply_type accepts any reply; the caller must unref a non-null result.
    GVariant* r = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), interface, method, params,
                                              reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, kTrayCallTimeoutMs, nullptr, &error);
    if (error != nullptr) {
      std::fprintf(stderr, "tray host: %s.%s failed: %s\n", interface, method, error->message);
      g_error_free(error);
    }
    return r;
  }

  // Asks the item for its Menu property. Get wraps the value in a variant, hence "(v)". A failed
  // call and a value that is not an object path both give an empty string, which callers take as
  // no menu.
  std::string menu_path() {
    GVariant* r = call_item("org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
    if (r == nullptr) return {};
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string path = g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(v, nullptr) : "";
    g_variant_unref(v);
    g_variant_unref(r);
    return path;
  }
};

// May return early at several points; the fields set so far tell the destructor what to undo, and
// ready() stays false. Without own_watcher the bus is connected but nothing here accepts
// registrations, so no item is ever recorded.
FakeTrayHost::FakeTrayHost(bool own_watcher) : impl_(std::make_unique<Impl>()) {
  char config_path[] = "/tmp/vorn-tray-bus-XXXXXX";
  int config_fd = mkstemp(config_path);
  if (config_fd < 0) return;
  impl_->config = config_path;
  const std::string_view config(kBusConfig);
  if (write(config_fd, config.data(), config.size()) != static_cast<ssize_t>(config.size())) {
    close(config_fd);
    return;
  }
  close(config_fd);
  std::string config_arg = "--config-file=" + impl_->config;
  char* argv[] = {const_cast<char*>("dbus-daemon"), config_arg.data(), const_cast<char*>("--nofork"),
                  const_cast<char*>("--print-address=1"), nullptr};
  posix_spawn_file_actions_t actions;
  int fds[2];
  if (pipe(fds) != 0) return;
  posix_spawn_file_actions_init(&actions);
  // The daemon's standard output becomes the pipe, where --print-address=1 writes the address.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  int rc = posix_spawnp(&impl_->daemon, "dbus-daemon", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // Closed here so that the daemon holds the only write end: if it exits before printing an
  // address, the read loop below sees the end of the pipe instead of blocking.
  close(fds[1]);
  if (rc != 0) {
    // The pid is unspecified after a failed spawn; zero keeps the destructor from signalling some
    // other process.
    impl_->daemon = 0;
    close(fds[0]);
    return;
  }
  // Stops at the newline, since a running daemon keeps its output open and the end of the pipe
  // would not come.
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') impl_->address.push_back(c);
  close(fds[0]);
  if (impl_->address.empty()) return;

  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  // GDBus delivers an object's calls to the context that is the thread default at registration.
  // Without this push they would go to the global context, which the loop below does not run.
  g_main_context_push_thread_default(impl_->context);
  GError* error = nullptr;
  impl_->bus = g_dbus_connection_new_for_address_sync(
      impl_->address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (impl_->bus != nullptr && own_watcher) {
    impl_->node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&Impl::on_call, &Impl::on_property, nullptr, {}};
    // Registered before the name is requested, so whoever sees the name also finds the object. The
    // callbacks get the raw Impl pointer, which stays valid because the destructor stops the loop
    // before freeing it.
    impl_->object = g_dbus_connection_register_object(impl_->bus, "/StatusNotifierWatcher",
                                                      impl_->node->interfaces[0], &vtable, impl_.get(), nullptr,
                                                      nullptr);
    // Owned synchronously, so the program sees the name from its start.
    GVariant* r = g_dbus_connection_call_sync(
        impl_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kTrayCallTimeoutMs, nullptr, &error);
    if (r != nullptr) g_variant_unref(r);
  }
  g_clear_error(&error);
  // Popping releases the context, which the new thread must be able to acquire for itself.
  g_main_context_pop_thread_default(impl_->context);
  impl_->thread = std::thread([ctx = impl_->context, loop = impl_->loop] {
    g_main_context_push_thread_default(ctx);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(ctx);
  });
}

// The loop is stopped and its thread joined first, so no callback can run while the object, the
// connection and Impl go away. The daemon is ended after the connection is closed, and waitpid
// reaps it so that no zombie stays behind.
FakeTrayHost::~FakeTrayHost() {
  if (impl_->loop != nullptr) {
    g_main_loop_quit(impl_->loop);
    g_main_context_wakeup(impl_->context);
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->bus != nullptr) {
    if (impl_->object != 0) g_dbus_connection_unregister_object(impl_->bus, impl_->object);
    g_dbus_connection_close_sync(impl_->bus, nullptr, nullptr);
    g_object_unref(impl_->bus);
  }
  if (impl_->node != nullptr) g_dbus_node_info_unref(impl_->node);
  if (impl_->loop != nullptr) g_main_loop_unref(impl_->loop);
  if (impl_->context != nullptr) g_main_context_unref(impl_->context);
  if (impl_->daemon > 0) {
    kill(impl_->daemon, SIGTERM);
    waitpid(impl_->daemon, nullptr, 0);
  }
  if (!impl_->config.empty()) unlink(impl_->config.c_str());
}

std::string FakeTrayHost::bus_env() const { return "DBUS_SESSION_BUS_ADDRESS=" + impl_->address; }

bool FakeTrayHost::ready() const { return impl_->bus != nullptr; }

bool FakeTrayHost::wait_for_item() {
  std::unique_lock lock(impl_->mutex);
  // The predicate is checked before waiting, so an item that registered earlier is found at once;
  // false means none came within 60 seconds.
  return impl_->changed.wait_for(lock, 60s, [&] { return !impl_->item_bus.empty(); });
}

// Returns the top-level entries in menu order. An empty result can mean no item, no menu path, a
// failed call or a menu without entries.
std::vector<TrayMenuEntry> FakeTrayHost::menu() {
  std::vector<TrayMenuEntry> out;
  const std::string path = impl_->menu_path();
  if (path.empty()) return out;
  GError* error = nullptr;
  std::string name;
  {
    std::lock_guard lock(impl_->mutex);
    name = impl_->item_bus;
  }
  const gchar* no_props[] = {nullptr};
  // Starts at the root, id 0, with depth -1 for the whole tree; the empty name list asks for all
  // properties.
  GVariant* r = g_dbus_connection_call_sync(impl_->bus, name.c_str(), path.c_str(), "com.canonical.dbusmenu",
                                            "GetLayout", g_variant_new("(ii^as)", 0, -1, no_props),
                                            G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, kTrayCallTimeoutMs,
                                            nullptr, &error);
  if (r == nullptr) {
    std::fprintf(stderr, "tray host: GetLayout failed: %s\n", error->message);
    g_error_free(error);
    return out;
  }
  guint revision = 0;
  GVariant* root = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
  // A node is (id, properties, children), so index 2 holds the children, each boxed in a variant
  // of its own.
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    TrayMenuEntry e;
    GVariant* props = nullptr;
    // The null skips the entry's own children, so submenu contents are not returned.
    g_variant_get(child, "(i@a{sv}av)", &e.id, &props, nullptr);
    const gchar* s = nullptr;
    // A property that is absent or of another type leaves the entry's default in place. The
    // borrowed text is copied before props is released.
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
    gboolean b = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b != FALSE;
    b = TRUE;
    if (g_variant_lookup(props, "visible", "b", &b)) e.visible = b != FALSE;
    out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(r);
  return out;
}

// Takes an id from menu(). True means the program answered the event, not that the effect of the
// click is already visible, so a test still has to wait for that.
bool FakeTrayHost::click(int id) {
  const std::string path = impl_->menu_path();
  if (path.empty()) return false;
  std::string name;
  {
    std::lock_guard lock(impl_->mutex);
    name = impl_->item_bus;
  }
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      impl_->bus, name.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
      kTrayCallTimeoutMs, nullptr, &error);
  if (r == nullptr) {
    std::fprintf(stderr, "tray host: Event failed: %s\n", error->message);
    g_error_free(error);
    return false;
  }
  g_variant_unref(r);
  return true;
}

}  // namespace vorn::boot_test
