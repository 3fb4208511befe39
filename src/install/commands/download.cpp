/*
 * Downloads a plugin package over https and hands it to the shared installer. The coroutine
 * registers a cancel token, fetches on the blocking pool, awaits the install, then deletes the
 * package file and gives the token's slot back. The fetch follows redirects by hand, one request
 * per hop, so each address is checked before use; the transport calls back with the head, where
 * the files are created, and then with each chunk, which is written out and reported as progress.
 * Cleanup rests on guards that delete their file unless disarmed, so early returns need no cleanup
 * code.
 */
#include "install/commands/download.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vorn/base/syscall.hpp>
#include <vorn/log/log.hpp>
#include <vorn/net/http.hpp>
#include <vorn/runtime/runtime.hpp>
#include <vorn/shell/core/app_handle.hpp>

#include "install/commands/manual.hpp"
#include "install/commands/temp_files.hpp"
#include "plugin_host/context.hpp"
#include "install/packaging.hpp"
#include "install/verification.hpp"

namespace vorn::plugins::commands::install {

namespace {

namespace fs = std::filesystem;

const vorn::log::Logger kDownloadLog("Vorn::plugins::commands::install::download");

// The address as logged: cut before its first "?", so a query (which may
// carry a token) never reaches a log.
std::string_view without_query(std::string_view url) { return url.substr(0, url.find('?')); }

InstallError network_error(std::string message) {
  return InstallError::with_message(InstallErrorCode::network, std::move(message));
}
InstallError disk_error(std::string message) {
  return InstallError::with_message(InstallErrorCode::disk, std::move(message));
}
InstallError install_step_error(std::string message) {
  return InstallError::with_message(InstallErrorCode::install, std::move(message));
}

// One file the download made. Dropped while armed, it removes the file and
// ignores any error (a file never made, or already moved, is no problem).
class TempFileGuard {
 public:
  explicit TempFileGuard(fs::path path) : path_(std::move(path)) {}
  // The source is disarmed by the exchange, so only one guard removes the file however often it is
  // passed along.
  TempFileGuard(TempFileGuard&& other) noexcept
      : path_(std::move(other.path_)), armed_(std::exchange(other.armed_, false)) {}
  TempFileGuard& operator=(TempFileGuard&&) = delete;
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (!armed_) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  void disarm() { armed_ = false; }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool armed_ = true;
};

// The finished package, whose guard removes it when the command ends.
struct FetchedPackage {
  TempFileGuard finished;
};

// The whole header text must be a decimal number that fits 64 bits: "1048576" gives 1048576, while
// "12a", an empty text or an overflowing number gives nothing, which the caller treats as an
// unknown size.
std::optional<std::uint64_t> content_length(const net::Response& head) {
  const auto text = head.header("Content-Length");
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Picks the largest unit that divides the cap exactly, so no rounding blurs the limit: 1073741824
// gives "1 GiB", 1610612736 gives "1536 MiB", 1000 gives "1000 bytes".
std::string cap_text(std::uint64_t cap) {
  if (cap % (std::uint64_t{1} << 30) == 0) return fmt::format("{} GiB", cap >> 30);
  if (cap % (std::uint64_t{1} << 20) == 0) return fmt::format("{} MiB", cap >> 20);
  if (cap % (std::uint64_t{1} << 10) == 0) return fmt::format("{} KiB", cap >> 10);
  return fmt::format("{} bytes", cap);
}

}  // namespace

void PluginDownloadCancelToken::cancel() {
  // Set before the request is stopped, so that when the transport reports the abort, send() finds
  // the flag and answers with a cancellation instead of a network error.
  cancelled = true;
  request.cancel();
}

// The slot holds one pointer and no invariant a holder could break halfway,
// so a poisoned lock is used as it is.
SharedCancelToken begin_plugin_download_cancellation(DownloadCancellationState& state) {
  auto fresh = std::make_shared<PluginDownloadCancelToken>();
  auto slot = state.slot.lock_ignoring_poison();
  // One slot means one current download: starting another cancels the one before it.
  if (*slot) (**slot)->cancel();
  *slot = fresh;
  return fresh;
}

void end_plugin_download_cancellation(DownloadCancellationState& state, const SharedCancelToken& token) {
  auto slot = state.slot.lock_ignoring_poison();
  // Compared by pointer, because a newer download may hold the slot by now. If B replaced A, A's
  // late end leaves B's token in place and B can still be cancelled.
  if (*slot && **slot == token) slot->reset();
}

bool cancel_plugin_download(DownloadCancellationState& state) {
  auto slot = state.slot.lock_ignoring_poison();
  if (!*slot) return false;
  (**slot)->cancel();
  slot->reset();
  return true;
}

// Held through a shared pointer to const, so copies of the client, such as the one given to the
// blocking job, use the same HTTP client and cap.
struct MarketplaceClient::Impl {
  net::HttpClient http;
  std::uint64_t package_cap;
};

MarketplaceClient::MarketplaceClient(std::optional<tls::TlsConfig> roots, std::uint64_t package_cap) {
  net::HttpSettings settings;
  settings.connect_limit = kMarketplaceConnectLimit.get();
  settings.deadline = kMarketplaceStallLimit.get();
  // The deadline counts the wait between bytes, not the whole transfer, so a large package on a
  // slow link goes on as long as data keeps arriving.
  settings.deadline_kind = net::DeadlineKind::between_bytes;
  settings.body_cap = static_cast<std::size_t>(package_cap);
  if (!roots) roots = tls::build_client_config(tls::WebPki{});
  impl_ = std::make_shared<const Impl>(Impl{net::HttpClient::create(settings, std::move(roots)), package_cap});
}

namespace {

// One GET of the hop's address. Answers the next hop's address for a
// redirect, nothing when the body was written into the download's files.
struct HopOutcome {
  std::optional<std::string> redirect;
};

// Good for one run() only: the byte counts, files and guards belong to a single download. It keeps
// references, so client, token and app must outlive it; the job's captured copies see to that.
class PackageFetch {
 public:
  PackageFetch(const MarketplaceClient& client, const PluginDownloadCancelToken& token, shell::AppHandle& app)
      : client_(client.impl()), token_(token), app_(app) {}

  Result<FetchedPackage, InstallError> run(const std::string& download_url) {
    std::string url = download_url;
    // hops counts the redirects already followed. With a limit of 5, six requests can be sent, and
    // a redirect in the sixth answer is the failure.
    for (int hops = 0;; ++hops) {
      // Checked before anything is sent to the address.
      if (!url.starts_with("https://"))
        return fail(network_error(fmt::format("Refusing to download from {}: only https is allowed",
                                              without_query(url))));
      auto hop = send(url);
      if (!hop) return fail(std::move(hop).error());
      if (!hop->redirect) break;
      if (hops == kMaxMarketplaceRedirects)
        return fail(network_error(fmt::format("Too many redirects (more than {})", kMaxMarketplaceRedirects)));
      url = std::move(*hop->redirect);
    }
    return finish();
  }

 private:
  Result<HopOutcome, InstallError> send(const std::string& url) {
    HopOutcome outcome;
    std::optional<InstallError> failure;  // the sink's own reason to stop
    const net::HttpClient::BodySink sink{
        .head = [&](const net::Response& head) { return on_head(url, head, outcome, failure); },
        .chunk = [&](std::span<const char> bytes) { return on_chunk(bytes, failure); }};
    net::Request request{.url = url, .no_redirect = true, .cancel = token_.request};
    auto sent = client_.http.send_streamed(request, sink);
    // The sink's own reason and a redirect are looked at before the transport's result: in both
    // cases the sink ended the transfer by returning false, and an error reported for that must
    // not replace them.
    if (failure) return fail(std::move(*failure));
    if (outcome.redirect) return outcome;
    if (!sent) {
      if (token_.cancelled) return fail(cancelled());
      if (sent.error().kind == net::NetErrorKind::BodyTooLarge)
        return fail(network_error(fmt::format("Package is larger than the {} limit ({} bytes)",
                                              cap_text(client_.package_cap), client_.package_cap)));
      return fail(network_error(sent.error().text));
    }
    return outcome;
  }

  bool on_head(const std::string& url, const net::Response& head, HopOutcome& outcome,
               std::optional<InstallError>& failure) {
    if (is_redirect(head.status)) {
      const auto location = head.header("Location");
      if (!location) {
        failure = network_error(fmt::format("Redirect {} without a Location", head.status));
        return false;
      }
      // A Location may be relative, so it is resolved against the address just asked. The result
      // goes back to run(), whose https check applies to it as well.
      auto next = net::resolve_reference(url, std::string(*location));
      if (!next) {
        failure = network_error(next.error().text);
        return false;
      }
      outcome.redirect = std::move(*next);
      return false;
    }
    if (head.status < 200 || head.status > 299) {
      const std::string status = net::status_text(head.status);
      kDownloadLog.error("❌ Marketplace download HTTP {} for {}", status, without_query(url));
      failure = InstallError::http(static_cast<std::uint16_t>(head.status),
                                   fmt::format("Download failed with status: {}", status));
      return false;
    }
    // 0 stands for an unknown size from here on, in the log and in the progress events alike.
    total_ = content_length(head).value_or(0);
    kDownloadLog.info("  HTTP {} content-length={}", net::status_text(head.status),
                      total_ == 0 ? std::string("<unknown>") : std::to_string(total_));
    // Reached only for a 2xx head, so redirects and refused statuses create no files.
    if (auto folder = temp_plugin_folder(); !folder) {
      failure = disk_error(folder.error());
      return false;
    }
    auto files = create_download_files();
    if (!files) {
      failure = disk_error(fmt::format("Failed to create temp file: {}", files.error()));
      return false;
    }
    // Both guards copy their paths before files is moved from, and both are armed at once, so a
    // failure in a later chunk or in finish() removes whatever exists by then.
    partial_guard_.emplace(files->partial.path);
    finished_guard_.emplace(files->finished);
    files_.emplace(std::move(*files));
    return true;
  }

  bool on_chunk(std::span<const char> bytes, std::optional<InstallError>& failure) {
    // Polled for each chunk as well, so a cancellation stops the writing even while data is still
    // arriving.
    if (token_.cancelled) {
      failure = cancelled();
      return false;
    }
    if (const int err = write_all(files_->partial.fd.get(), std::string_view(bytes.data(), bytes.size()))) {
      failure = disk_error(errno_text(err));
      return false;
    }
    // Counts bytes already written: chunks of 4096 and 1000 report 4096, then 5096. The result of
    // the emit is ignored, so the download does not depend on the event getting through.
    downloaded_ += bytes.size();
    (void)app_.emit("plugin:download_progress", nlohmann::ordered_json{{"downloaded", downloaded_}, {"total", total_}});
    return true;
  }

  static InstallError cancelled() {
    kDownloadLog.info("🚫 Plugin download cancelled");
    return InstallError::cancelled();
  }

  Result<FetchedPackage, InstallError> finish() {
    // Closed before the move, because close can still report a write error and such a file must
    // not get its final name. release() gives the descriptor up first, so it is not closed a
    // second time.
    if (::close(files_->partial.fd.release()) != 0)
      return fail(disk_error(fmt::format("Failed to finalize download: {}", errno_text(errno))));
    if (auto moved = finish_download_file(*files_); !moved)
      return fail(disk_error(fmt::format("Failed to finalize download: {}", moved.error())));
    // The partial file now has its finished name; the finished guard stays armed and leaves with
    // the result.
    partial_guard_->disarm();
    std::error_code ec;
    const auto size = fs::file_size(files_->finished, ec);
    kDownloadLog.info("📦 Download complete ({} bytes), installing from {}", ec ? 0 : size,
                      files_->finished.string());
    return FetchedPackage{std::move(*finished_guard_)};
  }

  const MarketplaceClient::Impl& client_;
  const PluginDownloadCancelToken& token_;
  shell::AppHandle& app_;
  std::uint64_t total_ = 0;
  std::uint64_t downloaded_ = 0;
  std::optional<DownloadFiles> files_;
  std::optional<TempFileGuard> partial_guard_;
  std::optional<TempFileGuard> finished_guard_;
};

// What the blocking pool hands back: the package file (removed when the
// command ends) and, once it passed extraction and the digest, its content.
// The downloaded package file and the plugins folder it installs into.
struct DownloadedPackage {
  std::optional<TempFileGuard> file;
  fs::path plugins_dir;
};

Result<DownloadedPackage, InstallError> fetch_package(const MarketplaceClient& client, const PluginDownloadCancelToken& token,
                                                   shell::AppHandle& app, const std::string& url) {
  DownloadedPackage out;
  auto fetched = PackageFetch(client, token, app).run(url);
  if (!fetched) return fail(std::move(fetched).error());
  // Taken over before the folder steps, so that a failure there destroys out and with it the
  // package file.
  out.file.emplace(std::move(fetched->finished));
  auto data_dir = app.app_data_dir();
  if (!data_dir) return fail(disk_error(fmt::format("app_data_dir: {}", data_dir.error())));
  out.plugins_dir = plugins_dir(*data_dir);
  std::error_code ec;
  fs::create_directories(out.plugins_dir, ec);
  if (ec) return fail(disk_error(ec.message()));
  return out;
}

// The shared install's failure as the download answers it: an extraction
// text is an "install" error, a refusal stands, a transaction text is read
// for its code.
InstallError marketplace_install_error(PackageInstallFailure failure) {
  switch (failure.step) {
    case PackageInstallFailure::Step::extraction:
      return install_step_error(std::move(failure.text));
    case PackageInstallFailure::Step::refusal:
      return std::move(failure.error);
    case PackageInstallFailure::Step::transaction:
      break;
  }
  return install_error_from_text(std::move(failure.text));
}

}  // namespace

rt::Awaitable<Result<std::string, InstallError>> download_and_install(
    MarketplaceClient client, std::shared_ptr<registry::SharedPluginRegistry> registry,
    std::shared_ptr<PluginStoreMutex> store, std::shared_ptr<DownloadCancellationState> cancellation,
    std::string download_url, bool approved_permissions, std::shared_ptr<shell::AppHandle> app) {
  // Registered before the fetch is queued, so a cancel that comes while the job waits for a pool
  // thread already finds this token.
  const SharedCancelToken token = begin_plugin_download_cancellation(*cancellation);
  kDownloadLog.info("📥 Downloading plugin from marketplace: {}", without_query(download_url));

  // Captures copies, not references: the job runs on another thread, and fetch_package takes plain
  // references to what the job holds.
  auto job = [client, token, app, download_url] { return fetch_package(client, *token, *app, download_url); };
  auto fetching = rt::global_runtime()->spawn_blocking(std::move(job));
  auto fetched = co_await std::move(fetching);
  Result<std::string, InstallError> result = fail(InstallError::cancelled());
  if (!fetched) {
    result = fail(std::move(fetched).error());
  } else {
    // The package's own digest record is checked with the extraction.
    PackageInstall install{fetched->file->path(), fetched->plugins_dir, std::move(store), std::move(registry), app,
                           approved_permissions, PluginSource::marketplace};
    // fetched keeps its guard through the await, so the package file stays in place until the
    // installer has finished with it.
    auto installing = install_plugin_package(std::move(install));
    auto installed = co_await std::move(installing);
    if (installed) {
      result = std::move(*installed);
    } else {
      result = fail(marketplace_install_error(std::move(installed).error()));
    }
  }
  // Both files go first (the finished one with `fetched`), then the slot.
  fetched = fail(InstallError::cancelled());
  end_plugin_download_cancellation(*cancellation, token);
  co_return result;
}

rt::Awaitable<Result<std::string, std::string>> download_and_install_plugin(
    std::shared_ptr<registry::SharedPluginRegistry> registry, std::shared_ptr<PluginStoreMutex> store,
    std::shared_ptr<DownloadCancellationState> cancellation, std::string download_url, bool approved_permissions,
    std::shared_ptr<shell::AppHandle> app) {
  // Made once with the shipped limits and the compiled-in roots; kept for
  // the process (its session is released on the network thread, which runs
  // through exit).
  static const MarketplaceClient* const client = new MarketplaceClient();
  auto running = download_and_install(*client, std::move(registry), std::move(store), std::move(cancellation),
                                      std::move(download_url), approved_permissions, std::move(app));
  auto result = co_await std::move(running);
  // Only the failure changes form, from the typed error to JSON text; the installer's string
  // passes through unchanged.
  if (!result) co_return fail(install_error_to_json(std::move(result).error()));
  co_return std::move(*result);
}

}  // namespace vorn::plugins::commands::install
