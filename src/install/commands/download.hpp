#pragma once
// The marketplace download (module `plugins::commands::install::download`,
// log target "Vorn::plugins::commands::install::download"): fetch a package
// over verified https, check it against its own digest record, pass the
// install gates and hand it to the update transaction.
//
// The cancellation slot holds at most one token, of the running download,
// behind the "download cancellation lock" (held only for the few
// instructions of each slot operation, never across a wait). Registered
// empty by the plugin-system start. A cancel marks the token and aborts the
// request in flight, whether it waits for the connection, the response head
// or the body; once the whole body is in, the install goes on.
//
// The download runs on the blocking pool (its request is the HTTP client's
// blocking form); the command's task awaits it, then the update transaction.
// The package is streamed into the private temporary folder, never held in
// memory whole.
//
// Limits: connect 10 s, stall 30 s (no bytes for that long; no limit on the
// whole download), the package cap on the body (a Content-Length above it
// is refused before any file is made; a body that grows past it is cut off).
// Redirects are followed here, at most 10, each hop checked for https before
// it is sent.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <vorn/base/result.hpp>
#include <vorn/net/cancel_switch.hpp>
#include <vorn/runtime/awaitable.hpp>
#include <vorn/runtime/limits.hpp>
#include <vorn/runtime/poison_mutex.hpp>
#include <vorn/tls/trust.hpp>

#include "install/commands/errors.hpp"
#include "plugin_store/plugin_store.hpp"
#include "plugin_host/registry/plugin_registry.hpp"

namespace vorn::shell {
class AppHandle;
}

namespace vorn::plugins::commands::install {

/// Marked by a cancel request; the download checks it between chunks, and
/// its request switch stops the request in flight.
struct PluginDownloadCancelToken {
  std::atomic<bool> cancelled{false};
  net::CancelSwitch request;
  /// Marks the token and aborts its request. Any thread.
  void cancel();
};

using SharedCancelToken = std::shared_ptr<PluginDownloadCancelToken>;

class DownloadCancellationState {
 public:
  rt::PoisonMutex<std::optional<SharedCancelToken>> slot{"download cancellation lock", std::nullopt};
};

/// Cancels the token in the slot (a download still running), puts a fresh
/// one there and answers it.
[[nodiscard]] SharedCancelToken begin_plugin_download_cancellation(DownloadCancellationState& state);
/// Empties the slot if it still holds `token`: a later download's token
/// stays reachable by cancel_plugin_download.
void end_plugin_download_cancellation(DownloadCancellationState& state, const SharedCancelToken& token);
/// Takes the token out of the slot and cancels it; whether there was one.
[[nodiscard]] bool cancel_plugin_download(DownloadCancellationState& state);

inline constexpr rt::Limit kMarketplaceConnectLimit{"marketplace_connect", std::chrono::milliseconds(10'000)};
inline constexpr rt::Limit kMarketplaceStallLimit{"marketplace_stall", std::chrono::milliseconds(30'000)};
/// Redirect hops followed before the download is refused.
inline constexpr int kMaxMarketplaceRedirects = 10;

/// The marketplace's HTTPS client: its trusted roots, its limits (read
/// when it is made) and the package cap. Immutable; copies share one
/// session; any thread.
class MarketplaceClient {
 public:
  /// `roots`: what the server's certificate must chain to (WebPki trust);
  /// absent: the compiled-in public roots. A test passes an authority it
  /// made, never anything that accepts any certificate.
  explicit MarketplaceClient(std::optional<tls::TlsConfig> roots = std::nullopt,
                             std::uint64_t package_cap = std::uint64_t{1} << 30);

  struct Impl;
  [[nodiscard]] const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

/// Downloads the package at `download_url` with `client` and installs it
/// (source "marketplace"). Answers the plugin id or the install error.
[[nodiscard]] rt::Awaitable<Result<std::string, InstallError>> download_and_install(
    MarketplaceClient client, std::shared_ptr<registry::SharedPluginRegistry> registry,
    std::shared_ptr<PluginStoreMutex> store, std::shared_ptr<DownloadCancellationState> cancellation,
    std::string download_url, bool approved_permissions, std::shared_ptr<shell::AppHandle> app);

/// The command's body: download_and_install with the process's client;
/// the error is the InstallError's JSON text.
[[nodiscard]] rt::Awaitable<Result<std::string, std::string>> download_and_install_plugin(
    std::shared_ptr<registry::SharedPluginRegistry> registry, std::shared_ptr<PluginStoreMutex> store,
    std::shared_ptr<DownloadCancellationState> cancellation, std::string download_url, bool approved_permissions,
    std::shared_ptr<shell::AppHandle> app);

}  // namespace vorn::plugins::commands::install
