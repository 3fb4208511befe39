// The GTK shell's start-up: building it, its web context and URL schemes,
// and the count of WebKit objects released by thread.

#include "gtk_app.hpp"
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "gtk_shell.hpp"
#include "vorn/shell/gtk/diagnostics.hpp"

namespace vorn::shell {
namespace gtk {
namespace {
std::atomic<std::uint64_t> g_released_on_gtk{0};
std::atomic<std::uint64_t> g_released_off_gtk{0};
}  // namespace

// Called as pending scheme requests and script replies are destroyed. Those belong on the GTK
// thread, so a count off it shows a release on the wrong one.
void count_webkit_release() {
  (on_gtk_thread() ? g_released_on_gtk : g_released_off_gtk).fetch_add(1, std::memory_order_relaxed);
}

bool is_embedded_url(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  std::string prefix = std::string(kEmbeddedOrigin) + "/";
  return u.starts_with(prefix);
}

// Runs when the signal connection goes, matching the new WindowRef made in install_bridge.
void free_window_ref(gpointer data, GClosure*) { delete static_cast<WindowRef*>(data); }

namespace {

const vorn::log::Logger kWebContextLog("Vorn::shell::web_context");

// WebKit's website data and cache go to "webkit" in the application's own
// data and cache folders; its default would be folders named after the
// program beside them. Without a home folder nothing is kept on disk.
GObjectPtr<WebKitWebContext> make_web_context(const std::string& identifier) {
  auto data = resolve_app_data_dir(identifier);
  auto cache = resolve_app_cache_dir(identifier);
  WebKitWebsiteDataManager* manager = nullptr;
  if (data && cache) {
    const std::string data_dir = (*data / "webkit").string();
    const std::string cache_dir = (*cache / "webkit").string();
    manager = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                              cache_dir.c_str(), nullptr);
  } else {
    kWebContextLog.warn("⚠️ WebKit keeps no website data on disk: {}", data ? cache.error() : data.error());
    manager = webkit_website_data_manager_new_ephemeral();
  }
  auto context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager));
  // The context keeps its own reference to the manager.
  g_object_unref(manager);
  return context;
}

}  // namespace

// Runs before run(), which creates the windows, so the router, policy and schemes are in place
// before a page loads. A failure returns at once and leaves the clean-up to the destructor.
Result<void, std::string> GtkShell::init() {
  // The result is kept because the destructor may release the main context only if this thread
  // acquired it.
  owns_context_ = g_main_context_acquire(g_main_context_default()) != FALSE;
  // The application marks its state events there (see page_outbox.hpp).
  (void)states_.manage<CoalesceRules>(feeds_->rules);
  router_ = std::make_unique<IpcRouter>(description_.plugins, description_.invoke_handler, context_.build_capability_check);
  csp_ = content_security_policy(context_.assets, kEmbeddedOrigin);
  assets_ = std::make_shared<const EmbeddedAssets>(context_.assets);

  web_context_ = make_web_context(context_.identifier);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
  // WebKit holds each entry and frees it with free_scheme_entry; the entry points back to the
  // shell without owning it.
  auto register_scheme = [&](const std::string& scheme, SchemeHandler handler) {
    webkit_web_context_register_uri_scheme(web_context_.get(), scheme.c_str(), embedded_scheme_cb,
                                           new SchemeEntry{this, scheme, std::move(handler)}, free_scheme_entry);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  };
  // The null handler is what sends a request to serve_embedded in embedded_scheme_cb.
  register_scheme(std::string(kEmbeddedScheme), nullptr);
  for (const auto& [scheme, handler] : description_.schemes) {
    // An empty handler would make a custom scheme serve the embedded files, and the embedded
    // scheme is already registered above.
    if (scheme == kEmbeddedScheme || !handler) return vorn::fail("invalid URL scheme registration: " + scheme);
    register_scheme(scheme, handler);
  }

  // Plugins start in order and before run() creates the windows; the first error ends the build.
  for (const auto& plugin : router_->plugins()) {
    if (plugin.init) {
      auto r = plugin.init(*this);
      if (!r) return vorn::fail(r.error());
    }
  }
  return {};
}

namespace {

class GtkAppOwner final : public App {
 public:
  explicit GtkAppOwner(std::shared_ptr<GtkShell> shell) : shell_(std::move(shell)) {}
  AppHandle& handle() override { return *shell_; }
  int run(RunEventHandler on_run_event) override { return shell_->run(std::move(on_run_event)); }

 private:
  std::shared_ptr<GtkShell> shell_;
};

}  // namespace
}  // namespace gtk

// The two counts are read one after the other, not as one snapshot.
WebKitReleaseCounts webkit_release_counts() {
  return {gtk::g_released_on_gtk.load(), gtk::g_released_off_gtk.load()};
}

// The plugin list is checked before GTK starts, so an error there needs no display. If init()
// fails, the shell is destroyed on return.
Result<std::unique_ptr<App>, std::string> build_gtk_app(AppDescription description, AppContext context) {
  VORN_TRY_VOID(IpcRouter::check_unique_names(description.plugins));
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    const char* display = std::getenv("DISPLAY");
    return vorn::fail(std::string("failed to initialize GTK: cannot open display ") +
                      (display != nullptr && *display != '\0' ? display : "(DISPLAY is not set)"));
  }
  auto shell = std::make_shared<gtk::GtkShell>(std::move(description), std::move(context));
  VORN_TRY_VOID(shell->init());
  return std::unique_ptr<App>(new gtk::GtkAppOwner(std::move(shell)));
}

}  // namespace vorn::shell
