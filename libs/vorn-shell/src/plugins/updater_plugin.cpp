// The "updater" plugin: signed release manifests over libs/vorn-net.

#include "vorn/shell/plugins/updater_plugin.hpp"

#include "lazy_http_client.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "vorn/base/semver.hpp"
#include "vorn/json/codec.hpp"
#include "vorn/log/log.hpp"
#include "vorn/net/http.hpp"
#include "vorn/runtime/runtime.hpp"
#include "vorn/shell/core/app_handle.hpp"
#include "vorn/shell/core/kv_store.hpp"
#include "vorn/shell/plugins/minisign.hpp"
#include "vorn/shell/plugins/plugin_table.hpp"
#include "vorn/url/url.hpp"

namespace vorn::shell {

namespace {

using UJson = nlohmann::ordered_json;
const vorn::log::Logger kUpdaterLog("Vorn::shell::updater");

// Limit for the .minisig answer, separate from the manifest's own cap.
constexpr std::size_t kSignatureCap = 4096;

// The release manifest; read only once its signature verified.
struct ReleaseManifest {
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  static constexpr auto json_record() {
    using namespace vorn::json;
    return record<ReleaseManifest>("ReleaseManifest", field("version", &ReleaseManifest::version),
                                   field("date", &ReleaseManifest::date, Presence::optional),
                                   field("notes", &ReleaseManifest::notes, Presence::optional));
  }
};

// Where to ask and whose signature to trust: the context's "updater" entry;
// and the folder of the updater's own state.
struct UpdateSource {
  std::string endpoint;
  minisign::PublicKey key;
  SemVer current;
  std::string current_text;
  std::string manifest_file;  // the endpoint's last path segment
  // Left empty by update_source; the check handler fills it before run_check starts.
  std::filesystem::path state_dir;
};

// The updater's state file in the application data directory: the signed
// time of the newest manifest accepted, so an older one (a stale or hostile
// mirror's replay) is refused.
constexpr const char* kUpdaterStateFile = "updater-state.json";
constexpr const char* kAcceptedTimestampKey = "acceptedManifestTimestamp";

// The fields of the signature's trusted comment as the minisign tool writes
// it: "timestamp:<seconds>\tfile:<name>", with any further fields ignored.
struct SignedComment {
  std::optional<std::uint64_t> timestamp;
  std::optional<std::string> file;
};

// Splits at tabs and keeps the last good value of a repeated field. "timestamp:1700000000", a tab
// and "file:latest.json" give 1700000000 and "latest.json"; a field that is missing leaves its
// optional empty.
SignedComment read_signed_comment(std::string_view text) {
  SignedComment out;
  while (!text.empty()) {
    const auto tab = text.find('\t');
    const std::string_view field = text.substr(0, tab);
    text.remove_prefix(tab == std::string_view::npos ? text.size() : tab + 1);
    if (field.starts_with("timestamp:")) {
      const std::string_view digits = field.substr(10);
      std::uint64_t value = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // The whole field must be a number in range: "12x" stops early and a row of twenty nines
      // overflows, so neither sets the timestamp, and check_answer refuses a manifest without one.
      if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) out.timestamp = value;
    } else if (field.starts_with("file:")) {
      out.file = std::string(field.substr(5));
    }
  }
  return out;
}

// Serialises the read and the update of the accepted time between checks.
std::mutex g_accepted_mutex;

// Runs for each check, so a bad configuration shows up as a rejected call and not when the plugin
// is built. Only the first endpoint is read; further ones are ignored.
Result<UpdateSource, std::string> update_source(const AppContext& context) {
  const auto it = context.plugin_config.find("updater");
  if (it == context.plugin_config.end() || !it->second.is_object()) return vorn::fail("the updater is not configured");
  const nlohmann::json& config = it->second;
  const auto endpoints = config.find("endpoints");
  if (endpoints == config.end() || !endpoints->is_array() || endpoints->empty() || !(*endpoints)[0].is_string()) {
    return vorn::fail("the updater's configuration names no endpoint");
  }
  const std::string endpoint = (*endpoints)[0].get<std::string>();
  auto parsed = url::Url::parse(endpoint);
  if (!parsed || parsed->scheme() != "https") return vorn::fail("the update endpoint is not an https URL: " + endpoint);
  const auto pubkey = config.find("pubkey");
  if (pubkey == config.end() || !pubkey->is_string()) return vorn::fail("the updater's configuration has no public key");
  auto key = minisign::parse_encoded_public_key(pubkey->get<std::string>());
  if (!key) return vorn::fail("the updater's public key is unusable: " + key.error());
  auto current = parse_semver(context.version);
  if (!current) return vorn::fail("the application's version is not a semantic version: " + context.version);
  const std::string_view path = parsed->pathname();
  // For the path "/app/latest.json" this is "latest.json". A path ending in '/' gives an empty
  // name and is refused, because check_answer needs a name to compare with the signed one.
  std::string file(path.substr(path.rfind('/') + 1));
  if (file.empty()) return vorn::fail("the update endpoint names no manifest file: " + endpoint);
  return UpdateSource{parsed->href(), *key, std::move(*current), context.version, std::move(file), {}};
}

// One file of the release: anything but a whole 200 answer is an error.
rt::Awaitable<Result<std::string, std::string>> fetch_release_file(net::HttpClient client, std::string url,
                                                                   std::size_t cap) {
  // The parameters are taken by value because the coroutine is suspended during the request, and
  // references could dangle by the time it resumes.
  net::Request request;
  // Copied, since the error texts still need url after the request has been moved away.
  request.url = url;
  request.body_cap = cap;
  auto sending = client.send_async(nullptr, std::move(request));
  auto result = co_await std::move(sending);
  if (!result) {
    co_return vorn::fail(fmt::format("update check failed: {} for {}: {}", net::kind_name(result.error().kind), url,
                                     result.error().text));
  }
  // Other success codes are refused too: a 206, for one, would carry only part of the file.
  if (result->status != 200) {
    co_return vorn::fail(fmt::format("update check failed: {} answered {} {}", url, result->status, result->reason));
  }
  co_return std::move(result->body);
}

// The answer of `check`: null, or the newer release.
Result<UJson, std::string> check_answer(const UpdateSource& source, const std::string& manifest_bytes,
                                        const std::string& signature) {
  // The manifest's bytes are not parsed until they have verified. On success the result holds the
  // signature's trusted comment, which the next checks read.
  auto verified = minisign::verify(source.key, manifest_bytes, signature);
  if (!verified) return vorn::fail("the release manifest's signature is not valid: " + verified.error());
  // A valid signature only says the release key signed these bytes once:
  // its signed comment must say they are this manifest, and not older than
  // one accepted before.
  const SignedComment signed_comment = read_signed_comment(*verified);
  // An empty optional differs from every string, so a comment with no file field fails here, as
  // does a valid signature made for another file.
  if (signed_comment.file != source.manifest_file) {
    return vorn::fail(fmt::format("the release manifest's signature is not for {}: it names {}", source.manifest_file,
                                  signed_comment.file ? "\"" + *signed_comment.file + "\"" : "no file"));
  }
  if (!signed_comment.timestamp) return vorn::fail(std::string("the release manifest's signature carries no timestamp"));
  auto manifest = json::from_text<ReleaseManifest>(manifest_bytes);
  if (!manifest) return vorn::fail("the release manifest is invalid: " + manifest.error().text());
  auto offered = parse_semver(manifest->version);
  if (!offered) return vorn::fail("the release manifest is invalid: its version is not a semantic version: " + manifest->version);
  {
    // Held from opening the state to saving it. Otherwise two checks could both read the old time,
    // and the one with the lower timestamp could save last and move the mark backwards.
    std::lock_guard lock(g_accepted_mutex);
    auto state = KvStore::open(source.state_dir, kUpdaterStateFile);
    if (!state) return vorn::fail("the updater cannot read its state: " + state.error());
    const auto kept = (*state)->get(kAcceptedTimestampKey);
    // An absent entry, or one that is not an unsigned number, counts as 0, so any signed time is
    // accepted.
    const std::uint64_t newest = kept && kept->is_number_unsigned() ? kept->get<std::uint64_t>() : 0;
    // Equal times pass, because an unchanged manifest shows the same one at each check. With
    // 1700000500 kept, 1700000000 is refused and 1700000900 becomes the new mark.
    if (*signed_comment.timestamp < newest) {
      return vorn::fail(fmt::format(
          "the release manifest is older than one this installation already accepted (signed at {}, the newest at {}): "
          "the endpoint serves a stale or replayed copy",
          *signed_comment.timestamp, newest));
    }
    if (*signed_comment.timestamp > newest) {
      (*state)->set(kAcceptedTimestampKey, *signed_comment.timestamp);
      // A failed save only warns: this check can still be answered, but a later one may compare
      // with the older mark. The time is recorded before the versions are compared, so it moves
      // even when the answer is null.
      if (auto saved = (*state)->save(); !saved) kUpdaterLog.warn("⚠️ the updater cannot keep its state: {}", saved.error());
    }
  }
  // Build metadata does not order versions.
  SemVer offered_order = *offered;
  // Compared on copies without the build part: an offered 1.4.0+8 then equals a running 1.4.0+7,
  // and the answer is null.
  SemVer current_order = source.current;
  offered_order.build.clear();
  current_order.build.clear();
  if (compare_semver(offered_order, current_order) <= 0) {
    kUpdaterLog.info("✅ No newer release than {} (the endpoint offers {})", source.current_text, manifest->version);
    return UJson(nullptr);
  }
  kUpdaterLog.info("⬆️ Release {} is available (running {})", manifest->version, source.current_text);
  // date and notes are set to null when the manifest lacks them, so the caller finds the same four
  // keys for each newer release.
  UJson out = UJson::object();
  out["currentVersion"] = source.current_text;
  out["version"] = manifest->version;
  out["date"] = manifest->date ? UJson(*manifest->date) : UJson(nullptr);
  out["notes"] = manifest->notes ? UJson(*manifest->notes) : UJson(nullptr);
  return out;
}

// Fetches the manifest, then its signature, and stops at the first failure; each path settles the
// responder. It owns its arguments, so it does not depend on the Invoke that started it.
rt::Awaitable<void> run_check(net::HttpClient client, UpdateSource source, std::size_t manifest_cap,
                              Responder responder) {
  auto manifest_fetch = fetch_release_file(client, source.endpoint, manifest_cap);
  auto manifest = co_await std::move(manifest_fetch);
  if (!manifest) {
    kUpdaterLog.warn("⚠️ {}", manifest.error());
    responder.reject_text(manifest.error());
    co_return;
  }
  // The signature is expected beside the manifest, under the same URL with .minisig added.
  auto signature_fetch = fetch_release_file(client, source.endpoint + ".minisig", kSignatureCap);
  auto signature = co_await std::move(signature_fetch);
  if (!signature) {
    kUpdaterLog.warn("⚠️ {}", signature.error());
    responder.reject_text(signature.error());
    co_return;
  }
  auto answer = check_answer(source, *manifest, *signature);
  // Logged first, because the next line moves the result away.
  if (!answer) kUpdaterLog.warn("⚠️ {}", answer.error());
  answer_with(responder, std::move(answer));
}

}  // namespace

ShellPlugin updater_plugin(UpdaterSettings settings) {
  auto client_of = lazy_http_client(settings.connect_limit, settings.deadline, settings.manifest_cap, settings.tls);
  const std::size_t manifest_cap = settings.manifest_cap;

  std::vector<PluginRow> rows;
  // The handler only prepares the check: configuration, state folder and runtime problems are
  // rejected here before any request is made, and the downloads run in the spawned task.
  rows.push_back(PluginRow{"check", [client_of, manifest_cap](Invoke& c) {
    auto source = update_source(c.app->context());
    if (!source) return (void)c.responder.reject_text(source.error());
    auto data_dir = c.app->app_data_dir();
    if (!data_dir) return (void)c.responder.reject_text("the updater has no folder for its state: " + data_dir.error());
    source->state_dir = std::move(*data_dir);
    auto runtime = rt::global_runtime();
    if (!runtime) return (void)c.responder.reject_text("no runtime to check for updates on");
    kUpdaterLog.info("🔎 Checking {} for a newer release", source->endpoint);
    // The responder is copied into the task, which can answer after this handler has returned.
    runtime->spawn("updater-check", run_check(client_of(), std::move(*source), manifest_cap, c.responder));
  }});
  // No update artefact is defined for this platform.
  rows.push_back(not_provided_row("updater", "download"));
  rows.push_back(not_provided_row("updater", "install"));
  rows.push_back(not_provided_row("updater", "download_and_install"));
  return table_plugin("updater", std::move(rows));
}

}  // namespace vorn::shell
