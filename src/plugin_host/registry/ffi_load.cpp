#include "plugin_host/registry/ffi_load.hpp"

#include <dlfcn.h>

#include <system_error>
#include <utility>

#include <vorn/log/log.hpp>
#include <vorn/runtime/named_thread.hpp>

#include "plugin_host/metadata.hpp"
#include "plugin_store/plugin_id.hpp"
#include "plugin_store/plugin_store.hpp"
#include "plugin_host/registry/dyld_alias.hpp"
#include "plugin_host/registry/panic_guard.hpp"
#include "vorn/base/utf8.hpp"

namespace vorn::plugins::registry {

namespace fs = std::filesystem;
using plugin_api::PluginError;

namespace {

const vorn::log::Logger kFfiLog("Vorn::plugins::registry::ffi_load");

// The open library until it is handed to a PluginInstance.
class Library {
 public:
  explicit Library(void* h) : handle_(h) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  [[nodiscard]] void* get() const noexcept { return handle_; }
  [[nodiscard]] void* release() noexcept { return std::exchange(handle_, nullptr); }

 private:
  void* handle_;
};

PluginError load_error(std::string text) { return PluginError::message(std::move(text)); }

void* lookup(void* handle, const std::string& name, bool& reported) {
  dlerror();
  void* sym = dlsym(handle, name.c_str());
  reported = dlerror() != nullptr;
  return sym;
}

}  // namespace

LoadedPlugin::~LoadedPlugin() {
  // Handlers and the instance are library code: gone before the library is.
  commands.clear();
  if (instance) {
    instance->drop_instance();
    instance.reset();
  }
}

std::string api_version_mismatch_text(std::uint32_t found) {
  return "Plugin API version mismatch: host expects " + std::to_string(plugin_api::kPluginApiVersion) +
         ", plugin has " + std::to_string(found) +
         ". Install an updated package from the marketplace. Developers can rebuild against the current "
         "vorn-plugin-api.";
}

std::string suffixed_entry_symbol(const fs::path& library_path) {
  std::string dir = library_path.parent_path().filename().string();
  if (!vorn::utf8::is_valid(dir)) dir.clear();
  for (char& c : dir) {
    if (c == '-') c = '_';
  }
  return "vorn_plugin_interface_" + dir + "_plugin";
}

LoadResult open_plugin_library(const fs::path& library_path, const fs::path& open_path, PluginContext host_context,
                               const AdmitPlugin& admit) {
  // Open, drop any alias at once, report the loader's own description.
  dlerror();
  Library lib(dlopen(open_path.c_str(), RTLD_LAZY | RTLD_LOCAL));
  const char* open_error = lib.get() == nullptr ? dlerror() : nullptr;
  remove_dlopen_alias(open_path, library_path);
  if (lib.get() == nullptr) {
    if (open_error != nullptr) {
      return fail(load_error("Failed to load library '" + library_path.string() + "': dlopen failed (" +
                             std::string(open_error) + ")"));
    }
    return fail(load_error("Failed to load library '" + library_path.string() +
                           "': dlopen failed, but system did not report the error"));
  }

  // The entry: the bare one, else the one suffixed with the directory name.
  bool reported = false;
  void* entry = lookup(lib.get(), std::string(kBareEntrySymbol), reported);
  if (entry == nullptr) {
    const std::string suffixed = suffixed_entry_symbol(library_path);
    kFfiLog.debug("Bare symbol not found, trying suffixed: {}", suffixed);
    entry = lookup(lib.get(), suffixed, reported);
    if (entry == nullptr) {
      return fail(load_error(std::string("Plugin missing vorn_plugin_interface symbol: ") +
                             (reported ? "dlsym failed" : "dlsym failed, but system did not report the error")));
    }
  }

  // The record and its version.
  const VornPluginInterface* record = reinterpret_cast<VornPluginEntryFn>(entry)();
  if (record == nullptr) return fail(load_error("Plugin returned null interface"));
  if (record->api_version != plugin_api::kPluginApiVersion) {
    return fail(load_error(api_version_mismatch_text(record->api_version)));
  }

  // The metadata text, copied (lossy UTF-8) and handed back once.
  char* raw = record->metadata_json != nullptr ? record->metadata_json() : nullptr;
  if (raw == nullptr) return fail(load_error("Plugin returned null metadata JSON"));
  std::string text = vorn::utf8::to_valid_lossy(std::string_view(raw));
  if (record->free_string != nullptr) record->free_string(raw);

  // Strict metadata; its id becomes directory names and route keys.
  auto meta = read_plugin_metadata(text);
  if (!meta) return fail(load_error("Plugin metadata JSON deserialize failed: " + meta.error().text()));
  if (auto ok = validate_plugin_id(meta->id); !ok) {
    return fail(load_error("Plugin metadata JSON deserialize failed: " + ok.error()));
  }
  const std::string id = meta->id;
  kFfiLog.info("    Plugin: {} v{}", meta->name, meta->version);
  kFfiLog.info("    Description: {}", meta->description);

  // An id that is parked, loaded or being loaded by another load is refused
  // here, before any instance exists: a second copy never runs its code.
  LoadClaim claim;
  if (admit) {
    auto admitted = admit(id);
    if (!admitted) return fail(std::move(admitted.error()));
    claim = std::move(*admitted);
  }

  // The context of this load: the handlers the plugin subscribes through it
  // belong to the instance made below and go when it goes.
  auto context = std::make_unique<PluginContext>(PluginContext::for_plugin(host_context, id));

  // The instance, out of its cell.
  VornPluginInstanceCell* raw_cell = record->create != nullptr ? record->create() : nullptr;
  if (raw_cell == nullptr) return fail(load_error("Failed to create plugin instance"));
  auto* cell = reinterpret_cast<plugin_api::InstanceCell*>(raw_cell);
  plugin_api::Plugin* plugin = std::exchange(cell->instance, nullptr);
  if (plugin == nullptr) {
    delete cell;
    return fail(load_error("Failed to create plugin instance"));
  }
  // From here the instance owns the library and the load's handlers: the
  // handlers are removed, the instance destroyed, then the library closed.
  auto instance =
      std::make_unique<PluginInstance>(lib.release(), plugin, record->destroy, cell, context->event_subscriptions(),
                                       context->capability_scope());
  auto failed = [&](std::string message) {
    instance->drop_instance();  // handlers removed; its own destructor, destroy is not called
    instance.reset();           // closes the library
    return fail(load_error(std::move(message)));
  };

  auto init = call_guarded([&] { return plugin->initialize(std::move(context)); });
  if (!init) return failed("Plugin '" + id + "' panicked in initialize(): " + init.error());
  if (!*init) return failed("Plugin '" + id + "' initialize() returned error: " + init->error().display());

  // The commands.
  auto commands = call_guarded([&] { return plugin->commands(); });
  if (!commands) return failed("Plugin '" + id + "' panicked in commands(): " + commands.error());

  LoadedPlugin loaded;
  loaded.claim = std::move(claim);
  loaded.id = id;
  loaded.commands = std::move(*commands);
  loaded.library_path = library_path;
  loaded.instance = std::move(instance);
  return loaded;
}

LoadResult run_on_dlopen_thread(LoadJob job) {
  auto handle = rt::run_on_named_thread(std::string(kLoadThreadName), 0, [job = std::move(job)]() mutable {
    return open_plugin_library(job.library_path, job.open_path, std::move(job.host_context), job.admit);
  });
  if (!handle) return fail(load_error("Failed to spawn plugin load thread: " + handle.error().message()));
  auto joined = handle->join();
  if (!joined) return fail(load_error("Plugin load thread panicked: " + vorn::panic_payload_text(joined.error().error)));
  return std::move(*joined);
}

Result<void, std::string> check_stamped_api_version(std::optional<std::uint32_t> stamped) {
  if (!stamped || *stamped == plugin_api::kPluginApiVersion) return {};
  return fail(api_version_mismatch_text(*stamped));
}

std::optional<fs::path> previous_payload_path(const PluginStore& store, std::string_view plugin_id) {
  const ManagedPlugin* entry = store.get(plugin_id);
  if (entry == nullptr) return std::nullopt;
  const fs::path& active = entry->paths.active;
  std::error_code ec;
  const fs::path previous = active / ".previous";
  if (!fs::is_directory(fs::symlink_status(previous, ec))) return std::nullopt;
  fs::directory_iterator it(previous, ec);
  if (ec || it == fs::directory_iterator()) return std::nullopt;
  return active;
}

}  // namespace vorn::plugins::registry
