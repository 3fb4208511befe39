#pragma once
// Vorn native plugin interface, API version 6: the plugin author's manual.
//
// ===========================================================================
// 1. What a plugin is
// ===========================================================================
// A plugin is a shared library "plugin.so" in its own directory under the
// application's "plugins" directory (the directory is named by the plugin id).
// It exports one C entry function returning a VornPluginInterface record
// (plugin_interface.h, the only part with a fixed byte layout). Everything
// after that record crosses the boundary as the C++ objects declared in these
// headers, so host and plugin must agree on their layout: see the build rules
// (section 6).
//
// A minimal plugin:
//
//   #include <vorn/plugin_api/plugin_api.hpp>
//   namespace api = vorn::plugin_api;
//
//   class Hello final : public api::Plugin {
//    public:
//     std::string metadata() const override { return kMetadata; }
//     api::PluginResult<void> initialize(std::unique_ptr<api::PluginHostContext> ctx) override {
//       ctx_ = std::move(ctx);
//       return {};
//     }
//     api::PluginResult<void> post_init() override { return {}; }
//     api::PluginResult<void> shutdown() override { return {}; }
//     std::vector<api::PluginCommand> commands() override {
//       return {api::PluginCommand::sync("hello", [](const std::string& args) {
//         return api::PluginResult<std::string>(R"({"hello":"world"})");
//       })};
//     }
//     static constexpr const char* kMetadata =
//         R"({"id":"hello","name":"Hello","version":"1.0.0","description":"","author":""})";
//    private:
//     std::unique_ptr<api::PluginHostContext> ctx_;
//   };
//
//   extern "C" VORN_PLUGIN_EXPORT const VornPluginInterface* vorn_plugin_interface() {
//     static const VornPluginInterface record = {
//         VORN_PLUGIN_API_VERSION,
//         [] () noexcept { return api::copy_c_string(Hello::kMetadata); },
//         [] (char* s) noexcept { api::free_c_string(s); },
//         [] () noexcept { return api::make_instance_cell<Hello>(); },
//         [] (VornPluginInstanceCell* c) noexcept { api::destroy_instance_cell(c); },
//     };
//     return &record;
//   }
//
// ===========================================================================
// 2. Loading, version check and lifetime
// ===========================================================================
// Before opening the library the host compares the "plugin_api_version"
// stamped in the installed "manifest.json" (when there is one) with 6. It then
// opens the library (lazy binding, local symbols) on a thread of its own named
// "vorn-plugin-dlopen" and, on that thread, in this order:
//   1. finds the entry (bare name, else the directory-suffixed name);
//   2. calls it; a NULL record refuses the load;
//   3. refuses any api_version other than 6 ("Plugin API version mismatch:
//      host expects 6, plugin has N. ...");
//   4. calls metadata_json, copies the text, calls free_string once with it,
//      and reads it as PluginMetadata (strict: duplicate keys, wrong kinds,
//      missing required members and trailing text are refused). The "id"
//      must be a valid plugin id (1 to 64 bytes of a-z, 0-9 and '-', not
//      starting with '-'); an id that is already loaded, or that another
//      load is loading at the same time, is refused here, before create;
//   5. calls create, then initialize(context), then commands().
// Any refusal closes the library again; an instance created by then is
// deleted by the host (destroy is NOT called for a failed load).
//
// After loading: post_init() runs once (after all plugins of a start-up have
// loaded, or right after a single load). Commands are then routed to the
// handlers. At unload the host first removes the plugin's routes (no new
// command starts), waits for the commands in flight (up to 10 s), clears the
// plugin's event subscriptions and capabilities (later subscriptions and
// registrations through its context are refused), calls shutdown(), destroys
// the instance (destroy, or the virtual destructor) and only then closes the
// library. When commands are still running after the wait, the library is
// "parked": it stays mapped, shutdown and destroy are not called, and the id
// cannot be loaded again until the application restarts.
//
// At application exit shutdown() is called on every loaded plugin without
// waiting for commands in flight; the process then ends.
//
// ===========================================================================
// 3. Threads
// ===========================================================================
//   - metadata_json, free_string, create, initialize, commands (and the
//     library's static initialisers): the "vorn-plugin-dlopen" load thread.
//   - metadata, post_init, shutdown: some host thread, under a per-plugin
//     lock (never two of them at once for one instance).
//   - destroy / the destructor: the thread that unloads, after shutdown.
//   - command handlers: any host thread (runtime workers), concurrently with
//     each other and with themselves, never under a host lock. A handler may
//     call other plugins (or itself) through the dispatcher.
//   - the host context and the services it hands out may be used from any
//     thread, including threads the plugin starts.
//   - threads the plugin starts must be joined by the time shutdown()
//     returns (or in the destructor): after destroy the library is unmapped.
//
// ===========================================================================
// 4. Ownership of every buffer
// ===========================================================================
//   - VornPluginInterface: the plugin's, static; the host only reads it.
//   - metadata_json's text: the plugin's; the host copies it and hands it
//     back to free_string exactly once.
//   - the instance cell and the instance: the plugin allocates them in
//     create; the host keeps both pointers and gives them back through
//     destroy (or deletes them itself when destroy is NULL or the load
//     failed). Allocate them with plain new (make_instance_cell does).
//   - the PluginHostContext given to initialize: the plugin's from then on
//     (a std::unique_ptr); keep it as long as you need it.
//   - the list from commands(): moved to the host. Handler objects stay alive
//     until the plugin is unloaded; their captures must not outlive the
//     instance's resources.
//   - texts, JSON values, lists and asynchronous results: ordinary C++ values
//     moved or copied across; both sides use the same allocator (the shared
//     libstdc++), so either side may free what the other allocated.
//   - services (EventEmitter, DownloadSessionHost, GraphQLClientHandle,
//     PluginDispatcher, DispatcherSlot): shared_ptr handles owned by the host;
//     the plugin may keep copies and drop them any time before it is
//     destroyed.
//
// ===========================================================================
// 5. Errors and exceptions
// ===========================================================================
//   - Operations return PluginResult<T> (std::expected<T, PluginError>).
//     PluginError::message(t) displays as t; PluginError::plugin(t) displays
//     as "Plugin error: " + t.
//   - An exception escaping initialize() or commands() fails the load with
//     "Plugin '<id>' panicked in initialize(): <text>" (or "in commands()").
//   - An exception escaping a command handler fails that command. Called from
//     the interface it is reported as "Plugin '<id>' panicked: <text>" and
//     counts a strike: three in one session quarantine the plugin. Called
//     through the dispatcher it comes back as the PluginError::Message
//     "Plugin '<id>' panicked: <text>" without a strike.
//   - An exception escaping shutdown() is logged; the unload goes on.
//   - <text> is what() of a std::exception, a thrown std::string or C string,
//     else "unknown panic payload".
//   - Never let an exception leave an extern "C" function (declare them
//     noexcept): that ends the process.
//
// ===========================================================================
// 6. Build rules
// ===========================================================================
//   - Same compiler (g++ 12) and the same C++ standard library as the host,
//     with -std=c++23 (or -std=c++2b); the same nlohmann-json release.
//   - Link libstdc++ and libgcc shared (never -static-libstdc++): one
//     allocator and one exception runtime for the whole process.
//   - Do not depend on host symbols: the library must link with
//     -Wl,--no-undefined against the system libraries only; everything the
//     host offers comes through the PluginHostContext.
//   - Compile with -fno-gnu-unique (and preferably -fvisibility=hidden):
//     STB_GNU_UNIQUE symbols make the dynamic loader keep a library mapped
//     after dlclose, so an unload would not really unload.
//   - Type tests across the boundary are explicit (TypedRef, as_any below),
//     never dynamic_cast/typeid: each library keeps its own type information.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn/plugin_api/async.hpp"
#include "vorn/plugin_api/content.hpp"
#include "vorn/plugin_api/error.hpp"
#include "vorn/plugin_api/json.hpp"
#include "vorn/plugin_api/plugin_interface.h"

namespace vorn::plugin_api {

inline constexpr std::uint32_t kPluginApiVersion = VORN_PLUGIN_API_VERSION;

// ---------------------------------------------------------------------------
// Explicit type tests
// ---------------------------------------------------------------------------

/// An object of a type the receiver does not know statically, with the name
/// of its type. as<T>(name) gives the object when the names match.
struct TypedRef {
  std::string_view type_name;
  void* object = nullptr;

  template <class T>
  [[nodiscard]] T* as(std::string_view expected_type_name) const noexcept {
    return (object != nullptr && type_name == expected_type_name) ? static_cast<T*>(object) : nullptr;
  }
};

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

/// A synchronous handler: arguments as JSON text in, reply JSON text out.
using SyncHandler = std::function<PluginResult<std::string>(const std::string& args_json)>;
/// An asynchronous handler: returns an operation whose result is the reply.
using AsyncHandler = std::function<AsyncResult<std::string>(const std::string& args_json)>;

/// One command a plugin exposes. Its host route is "plugin:<id>:<name>".
struct PluginCommand {
  /// Index 0: sync, index 1: async.
  std::variant<SyncHandler, AsyncHandler> handler;
  std::string name;
  /// For an async handler called from the interface: awaited in the calling
  /// task without the 30 s time limit instead of running as its own task.
  bool runs_inline = false;

  [[nodiscard]] static PluginCommand sync(std::string name, SyncHandler h) {
    return PluginCommand{std::move(h), std::move(name), false};
  }
  [[nodiscard]] static PluginCommand async(std::string name, AsyncHandler h, bool runs_inline = false) {
    return PluginCommand{std::move(h), std::move(name), runs_inline};
  }
  [[nodiscard]] bool is_async() const noexcept { return handler.index() == 1; }
};

// ---------------------------------------------------------------------------
// Host services
// ---------------------------------------------------------------------------

/// Publishing into the host's event bus.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  /// Calls every host handler subscribed to exactly `event` with the payload,
  /// then sends the event to the interface. `payload_json` that is not JSON
  /// is sent as null. Returns when the host handlers have run.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
  /// Type test: the implementing object and its type name.
  [[nodiscard]] virtual TypedRef as_any() noexcept = 0;
};

/// Reporting downloads to the host's download registry. Records are
/// DownloadInfo JSON objects (keys "id", "pluginId", "name", "status",
/// "progressPercent", "downloadedBytes", "totalBytes", "downloadSpeed",
/// "averageDownloadSpeed", "uploadSpeed", "etaSeconds", "createdAt",
/// "customData"). Text that does not read as one is ignored with a warning.
class DownloadSessionHost {
 public:
  virtual ~DownloadSessionHost() = default;
  virtual void register_session(std::string_view download_info_json) = 0;
  virtual void update_session(std::string_view download_info_json) = 0;
  virtual void remove_session(std::string_view session_id) = 0;
  /// JSON array text of the plugin's sessions; "[]" on failure.
  [[nodiscard]] virtual std::string list_sessions_json_for_plugin(std::string_view plugin_id) = 0;
  /// JSON array text of all sessions; "[]" on failure.
  [[nodiscard]] virtual std::string list_sessions_json() = 0;
  [[nodiscard]] virtual TypedRef as_any() noexcept = 0;
};

/// Content metadata lookups.
class GraphQLClientHandle {
 public:
  virtual ~GraphQLClientHandle() = default;
  /// Asks the metadata service what `query` (a title text) means. Fails with
  /// PluginHostError::Kind::GraphQL and the client's error text.
  [[nodiscard]] virtual AsyncResult<GuessContentResponse, PluginHostError> guess_content(std::string query) = 0;
  [[nodiscard]] virtual TypedRef as_any() noexcept = 0;
};

/// The four capability flags of a plugin's metadata.
struct PluginCapabilities {
  bool provides_downloads = false;
  bool provides_streaming = false;
  bool provides_search = false;
  bool provides_casting = false;
  friend bool operator==(const PluginCapabilities&, const PluginCapabilities&) = default;
};

/// One loaded plugin, as the dispatcher lists it.
struct PluginSummary {
  std::string id;
  std::string name;
  std::string version;
  PluginCapabilities capabilities;
  friend bool operator==(const PluginSummary&, const PluginSummary&) = default;
};

/// Calling other plugins' commands (or one's own).
class PluginDispatcher {
 public:
  virtual ~PluginDispatcher() = default;
  /// The loaded plugins. Blocks the calling thread briefly.
  [[nodiscard]] virtual std::vector<PluginSummary> loaded_plugins() = 0;
  /// Runs "plugin:<plugin_id>:<command>" with `args`. Nothing happens until
  /// the result is awaited (then()/wait()); the command then runs on that
  /// thread (a sync handler) or on the callee's own terms (an async one).
  /// Fails with the store's refusal text when the plugin is blocked,
  /// "Command not found: <command> (plugin: <id>)", "Plugin returned invalid
  /// JSON: ...", "Plugin '<id>' panicked: ...", or the handler's own error.
  /// No time limit applies. Do not wait() for a command of your own plugin
  /// on a thread that command needs.
  [[nodiscard]] virtual AsyncResult<JsonValue> dispatch(std::string plugin_id, std::string command,
                                                        JsonValue args) = 0;
};

/// Where the host puts its dispatcher once every plugin of the start-up has
/// loaded. Empty before that (so dispatcher() of a context returns null
/// during a start-up initialize/post_init); keep the slot and look later.
class DispatcherSlot {
 public:
  [[nodiscard]] std::shared_ptr<PluginDispatcher> get() const {
    std::shared_lock lock(mutex_);
    return dispatcher_;
  }
  /// Host only: fills the slot once; later calls are ignored.
  bool set(std::shared_ptr<PluginDispatcher> d) {
    std::unique_lock lock(mutex_);
    if (dispatcher_) return false;
    dispatcher_ = std::move(d);
    return true;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<PluginDispatcher> dispatcher_;
};

/// Levels of PluginHostContext::log.
enum class LogLevel : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

/// Kinds of capability a plugin may register for others to find. The host
/// only compares them; values beyond the named ones are allowed.
enum class CapabilityKind : std::uint8_t {
  MediaServer = 0,
  DownloadProvider = 1,
  MetadataProvider = 2,
  Player = 3,
};

/// One capability a running plugin registered.
struct PluginCapabilityInfo {
  std::string plugin_id;
  std::optional<std::string> label;
  std::optional<std::string> detail;
  CapabilityKind kind = CapabilityKind::MediaServer;
  friend bool operator==(const PluginCapabilityInfo&, const PluginCapabilityInfo&) = default;
};

/// Handler of subscribe_event: gets the event's payload; an error text is
/// logged by the bus ("❌ Event handler failed for <event>: <text>").
using EventHandler = std::function<std::expected<void, std::string>(const JsonValue& payload)>;

/// The plugin's view of its host context (given to initialize). Paths:
///   app_data_dir  = the application data directory (base)
///   data_dir      = base/data/<id>     cache_dir  = base/cache/<id>
///   temp_dir      = base/temp/<id>     config_dir = base/plugins/<id>
/// None of the directories exists until an ensure_* call creates it.
class PluginHostContext {
 public:
  virtual ~PluginHostContext() = default;
  /* 1 */ [[nodiscard]] virtual const std::filesystem::path& app_data_dir() const = 0;
  /* 2 */ [[nodiscard]] virtual const std::filesystem::path& data_dir() const = 0;
  /* 3 */ [[nodiscard]] virtual const std::filesystem::path& cache_dir() const = 0;
  /* 4 */ [[nodiscard]] virtual const std::filesystem::path& temp_dir() const = 0;
  /* 5 */ [[nodiscard]] virtual const std::filesystem::path& config_dir() const = 0;
  /* 6 */ [[nodiscard]] virtual std::filesystem::path plugins_dir() const = 0;
  /* 7 */ [[nodiscard]] virtual PluginResult<void, PluginHostError> ensure_data_dir() const = 0;
  /* 8 */ [[nodiscard]] virtual PluginResult<void, PluginHostError> ensure_cache_dir() const = 0;
  /* 9 */ [[nodiscard]] virtual PluginResult<void, PluginHostError> ensure_temp_dir() const = 0;
  /* 10 */ [[nodiscard]] virtual PluginResult<void, PluginHostError> ensure_config_dir() const = 0;
  /// config, data, cache, temp; stops at the first failure.
  /* 11 */ [[nodiscard]] virtual PluginResult<void, PluginHostError> ensure_dirs() const = 0;
  /* 12 */ [[nodiscard]] virtual std::shared_ptr<EventEmitter> event_bus() const = 0;
  /* 13 */ [[nodiscard]] virtual std::shared_ptr<DownloadSessionHost> download_registry() const = 0;
  /* 14 */ [[nodiscard]] virtual std::shared_ptr<GraphQLClientHandle> graphql_client() const = 0;
  /// The shell's application handle; test with as<T>("vorn::shell::AppHandle").
  /* 15 */ [[nodiscard]] virtual TypedRef app_handle() const = 0;
  /* 16 */ virtual void log(LogLevel level, std::string_view target, std::string_view message) const = 0;
  /// Replaces this plugin's earlier entry of the same kind (moves it last).
  /* 17 */ virtual void register_capability(PluginCapabilityInfo info) const = 0;
  /// The first registered entry of that kind, any plugin.
  /* 18 */ [[nodiscard]] virtual std::optional<PluginCapabilityInfo> find_capability(CapabilityKind kind) const = 0;
  /// Null until the host filled the dispatcher slot.
  /* 19 */ [[nodiscard]] virtual std::shared_ptr<PluginDispatcher> dispatcher() const = 0;
  /* 20 */ [[nodiscard]] virtual std::shared_ptr<DispatcherSlot> dispatcher_slot() const = 0;
  /// Removed automatically when the plugin is unloaded.
  /* 21 */ virtual void subscribe_event(std::string_view event, EventHandler handler) const = 0;
};

// ---------------------------------------------------------------------------
// The plugin instance
// ---------------------------------------------------------------------------

/// The instance interface; operations in slot order after the destructor.
class Plugin {
 public:
  virtual ~Plugin() = default;
  /* 1 */ /// The plugin's PluginMetadata as JSON text (the same object as
  ///        metadata_json of the C record). The host parses what it needs.
  [[nodiscard]] virtual std::string metadata() const = 0;
  /* 2 */ [[nodiscard]] virtual PluginResult<void> initialize(std::unique_ptr<PluginHostContext> context) = 0;
  /* 3 */ [[nodiscard]] virtual PluginResult<void> post_init() = 0;
  /* 4 */ [[nodiscard]] virtual PluginResult<void> shutdown() = 0;
  /* 5 */ [[nodiscard]] virtual std::vector<PluginCommand> commands() = 0;
};

/// The C++ form of VornPluginInstanceCell: one owning pointer to the instance.
struct InstanceCell {
  Plugin* instance = nullptr;
};

// ---------------------------------------------------------------------------
// Helpers for the entry record (all noexcept; use them from the C functions)
// ---------------------------------------------------------------------------

/// A malloc'ed NUL-terminated copy (for metadata_json), NULL when out of memory.
[[nodiscard]] inline char* copy_c_string(std::string_view text) noexcept {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}
/// Frees what copy_c_string returned (for free_string).
inline void free_c_string(char* text) noexcept { std::free(text); }

/// Creates P and its cell (for create); NULL when construction throws.
template <class P>
[[nodiscard]] VornPluginInstanceCell* make_instance_cell() noexcept {
  try {
    auto cell = std::make_unique<InstanceCell>();
    cell->instance = new P();
    return reinterpret_cast<VornPluginInstanceCell*>(cell.release());
  } catch (...) {
    return nullptr;
  }
}
/// Deletes the instance held by the cell and the cell (for destroy).
inline void destroy_instance_cell(VornPluginInstanceCell* c) noexcept {
  auto* cell = reinterpret_cast<InstanceCell*>(c);
  if (cell == nullptr) return;
  delete cell->instance;
  delete cell;
}

}  // namespace vorn::plugin_api
