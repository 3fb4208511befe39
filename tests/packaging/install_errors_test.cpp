// Install errors (their JSON and text forms, the classifiers), the version
// and permission gates, extraction's platform refusal and installed stamps.

#include <gtest/gtest.h>

#include "install/commands/errors.hpp"
#include "install/commands/permissions.hpp"
#include "install/commands/version_gate.hpp"
#include "install/installed_payload.hpp"
#include "install/packaging.hpp"
#include "zip_fixture.hpp"

namespace vorn::packaging_test {
namespace {

namespace ins = plugins::commands::install;
using ins::InstallError;
using ins::InstallErrorCode;

// The JSON is compared as text, so the order of the keys is part of what is tested, not just their
// values.
TEST(InstallErrors, EveryFormWritesItsObjectAndText) {
  struct Case {
    InstallError error;
    const char* json;
    const char* text;
  };
  // An optional field without a value is written as null instead of being left out, so a reader
  // finds the same keys each time. The cancelled form is the exception in shape: it has a code and
  // no message.
  const std::vector<Case> cases = {
      {InstallError::with_message(InstallErrorCode::network, "down"), R"({"code":"network","message":"down"})", "network: down"},
      {InstallError::http(404, "HTTP 404 Not Found"), R"({"code":"http","status":404,"message":"HTTP 404 Not Found"})",
       "http 404: HTTP 404 Not Found"},
      {InstallError::with_message(InstallErrorCode::disk, "full"), R"({"code":"disk","message":"full"})", "disk: full"},
      {InstallError::with_message(InstallErrorCode::install, "bad"), R"({"code":"install","message":"bad"})", "install: bad"},
      {InstallError::with_message(InstallErrorCode::signature, "s"), R"({"code":"signature","message":"s"})", "signature: s"},
      {InstallError::cancelled(), R"({"code":"cancelled"})", "cancelled"},
      {InstallError::with_message(InstallErrorCode::unsupported, "u"), R"({"code":"unsupported","message":"u"})", "unsupported: u"},
      {InstallError::with_message(InstallErrorCode::unknown, "?"), R"({"code":"unknown","message":"?"})", "unknown: ?"},
      {InstallError::permission_approval_required({"net", "fs"}),
       R"({"code":"permission-approval-required","new_permissions":["net","fs"]})",
       R"(permission approval required: ["net", "fs"])"},
      {InstallError::app_update_required("m", "p", "1.2.0", "1.0.0"),
       R"({"code":"app-update-required","message":"m","plugin_id":"p","required_app_version":"1.2.0","running_app_version":"1.0.0"})",
       "app update required: m"},
      {InstallError::abi_mismatch("m", "p", std::nullopt, 6),
       R"({"code":"abi-mismatch","message":"m","plugin_id":"p","plugin_api_version":null,"host_plugin_api_version":6})",
       "abi mismatch: m"},
      {InstallError::platform_mismatch("m", "mac", "linux-x64"),
       R"({"code":"platform-mismatch","message":"m","plugin_platform":"mac","host_platform":"linux-x64"})",
       "platform mismatch: m"},
      {InstallError::restart_required("m", std::nullopt),
       R"({"code":"restart-required","message":"m","plugin_id":null,"plugin_api_version":null,"host_plugin_api_version":null})",
       "restart required: m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ins::install_error_to_json(c.error), c.json);
    EXPECT_EQ(ins::install_error_text(c.error), c.text);
  }
  // A message that cannot be written as JSON falls back to the text form.
  EXPECT_EQ(ins::install_error_to_json(InstallError::with_message(InstallErrorCode::disk, "bad \xff")), "disk: bad \xff");
}

// The classifiers work on message text alone, so the wording in these cases is a contract with the
// code that produces the messages. Rewording such a message can change the error's code.
TEST(InstallErrors, Classifiers) {
  const std::string api = "Plugin API version mismatch: host expects 6, plugin has 5.";
  struct Case {
    std::string text;
    InstallError expected;
  };
  // A version mismatch needs both numbers. "six" doesn't parse, so that text stays a plain install
  // error, while "+6 " and "5x" still yield 6 and 5. The text names the host first, but the
  // factory takes the plugin's version first, hence 5, 6. The words "parked" and "restart the app"
  // are matched without regard to case. A quoted name with a blank isn't accepted as an id, so
  // 'two words' gives none.
  const std::vector<Case> cases = {
      {api, InstallError::restart_required(api, std::nullopt, 5, 6)},
      {"load_plugin_from_library failed for 'alpha': " + api,
       InstallError::restart_required("load_plugin_from_library failed for 'alpha': " + api, "alpha", 5, 6)},
      {"Plugin API version mismatch: host expects six, plugin has 5.",
       InstallError::with_message(InstallErrorCode::install, "Plugin API version mismatch: host expects six, plugin has 5.")},
      {"Plugin API version mismatch: host expects +6 , plugin has 5x",
       InstallError::restart_required("Plugin API version mismatch: host expects +6 , plugin has 5x", std::nullopt, 5, 6)},
      {"Plugin 'two words' library is PARKED", InstallError::restart_required("Plugin 'two words' library is PARKED", std::nullopt)},
      {"Plugin 'gamma' library is parked; restart required before update",
       InstallError::restart_required("Plugin 'gamma' library is parked; restart required before update", "gamma")},
      {"Please Restart The App", InstallError::restart_required("Please Restart The App", std::nullopt)},
      {"Failed to install 'delta'", InstallError::with_message(InstallErrorCode::install, "Failed to install 'delta'")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ins::classify_load_error(c.text), c.expected);
  }
  EXPECT_EQ(ins::extract_plugin_id_from_error("Plugin 'eps' \u2014 gone"), "eps");
  // An empty pair of quotes doesn't count as an id and doesn't end the search either, so the later
  // 'z' is found.
  EXPECT_EQ(ins::extract_plugin_id_from_error("Plugin '' library, Failed to install 'z'"), "z");
  EXPECT_EQ(ins::extract_plugin_id_from_error("nothing here"), std::nullopt);

  // The three share the code "blocked", and only two of them mean a restart: one says so in its
  // message, the other in its reason. Quarantine must not be taken for a restart, so it yields
  // nothing.
  const std::string quarantined = R"({"code":"blocked","reason":"quarantined","message":"Plugin 'q' is quarantined"})";
  const std::string by_message = R"({"code":"blocked","message":"Plugin 'beta' requires a restart before use"})";
  const std::string by_reason = R"( {"code":"blocked","reason":"pending-restart","pluginId":"p1"} )";
  EXPECT_EQ(ins::read_blocked_restart_error(quarantined), std::nullopt);
  EXPECT_EQ(ins::read_blocked_restart_error(by_message),
            InstallError::restart_required("Plugin 'beta' requires a restart before use", "beta"));
  // Without a message, the JSON text itself becomes the message, with the surrounding blanks
  // trimmed. The id then comes from the pluginId field and not from quoted text.
  EXPECT_EQ(ins::read_blocked_restart_error(by_reason),
            InstallError::restart_required(R"({"code":"blocked","reason":"pending-restart","pluginId":"p1"})", "p1"));
  // Text that already carries a code and isn't about a restart passes through unchanged. Turning
  // it into an InstallError gives unknown, because "blocked" is no install code, and the whole
  // text is kept as the message.
  EXPECT_EQ(ins::normalize_install_error_text(quarantined), quarantined);
  EXPECT_EQ(ins::install_error_from_text(quarantined), InstallError::with_message(InstallErrorCode::unknown, quarantined));
  // Looking like JSON isn't enough: the text must parse and have a code that isn't empty. Anything
  // else is wrapped as an install error, as the next check shows.
  EXPECT_FALSE(ins::is_coded_error_json("{not json"));
  EXPECT_FALSE(ins::is_coded_error_json(R"({"code":""})"));
  EXPECT_EQ(ins::normalize_install_error_text("{not json"), R"({"code":"install","message":"{not json"})");
  EXPECT_EQ(ins::normalize_install_error_text(by_message),
            R"({"code":"restart-required","message":"Plugin 'beta' requires a restart before use","plugin_id":"beta",)"
            R"("plugin_api_version":null,"host_plugin_api_version":null})");

  EXPECT_EQ(ins::platform_mismatch_from_text("Platform mismatch: Package is for 'mac' but current platform is 'linux-x64'"),
            InstallError::platform_mismatch("Platform mismatch: Package is for 'mac' but current platform is 'linux-x64'",
                                            "mac", "linux-x64"));
  // Both platforms must be present in the text. With only the package's platform there is no host
  // value to fill in, so no object is made.
  EXPECT_EQ(ins::platform_mismatch_from_text("Platform mismatch: Package is for 'mac'"), std::nullopt);
}

// Only the two gated fields vary. The plugin's own version stays at 2.0.0, above several of the
// running versions used below, and must play no part in the decision.
plugins::PluginManifest gate_manifest(std::optional<std::uint32_t> api, std::optional<std::string> min) {
  plugins::PluginManifest m;
  m.id = "gated";
  m.name = "Gated";
  m.version = "2.0.0";
  m.plugin_api_version = api;
  m.min_app_version = std::move(min);
  return m;
}

TEST(InstallGates, VersionGate) {
  struct Case {
    std::optional<std::uint32_t> api;
    std::optional<std::string> min;
    std::string running;
    // No value means the gate lets the plugin through. Otherwise the whole error is compared, with
    // its fields as well as its message.
    std::optional<InstallError> refusal;
  };
  // The plugin API is checked first, so a manifest lacking both fields reports the ABI. Leading
  // lowercase v's are dropped, but a capital V isn't. Versions follow semantic ordering: alpha.1
  // is below alpha.beta because numbers rank below words, 2 is below 10 because they compare as
  // numbers, and 1.3.0 is above 1.3.0-beta.1, so that beta is too old. The required version is
  // reported without its v, and as an empty string when it is missing.
  const std::vector<Case> cases = {
      {6, "v1.2.0", "1.2.0", std::nullopt},
      {6, "vv1.0.0", "1.0.0", std::nullopt},
      {6, "1.0.0", "99.0.0", std::nullopt},
      {6, "1.3.0-alpha.1", "1.3.0-alpha.beta", std::nullopt},
      {6, "1.0.0-2", "1.0.0-10", std::nullopt},
      {6, "1.2", "1.2.0",
       InstallError::with_message(InstallErrorCode::install,
                                  "'Gated' declares unparsable min_app_version '1.2' — refusing to install.")},
      {6, "V1.0.0", "1.0.0",
       InstallError::with_message(InstallErrorCode::install,
                                  "'Gated' declares unparsable min_app_version 'V1.0.0' — refusing to install.")},
      {6, "01.0.0", "1.0.0",
       InstallError::with_message(InstallErrorCode::install,
                                  "'Gated' declares unparsable min_app_version '01.0.0' — refusing to install.")},
      {6, "1.3.0", "1.3.0-beta.1",
       InstallError::app_update_required("'Gated' requires Vorn 1.3.0 or newer — you're running 1.3.0-beta.1. Update the app first.",
                                         "gated", "1.3.0", "1.3.0-beta.1")},
      {6, "v2.0.0+build.5", " 1.0.0",
       InstallError::app_update_required("Running Vorn version ' 1.0.0' is unparsable — refusing plugin install.", "gated",
                                         "2.0.0+build.5", " 1.0.0")},
      {6, std::nullopt, "1.0.0",
       InstallError::app_update_required("'Gated' is missing min_app_version — refusing to install.", "gated", "", "1.0.0")},
      {std::nullopt, std::nullopt, "1.0.0",
       InstallError::abi_mismatch("'Gated' is missing plugin_api_version — refusing to install (ABI unknown).", "gated",
                                  std::nullopt, 6)},
      {5, "1.0.0", "1.0.0",
       InstallError::abi_mismatch("'Gated' requires plugin API 5 — this Vorn build speaks 6. Update Vorn or install a "
                                  "compatible plugin build.",
                                  "gated", 5, 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.min.value_or("(none)") + " vs " + c.running);
    auto gate = ins::check_app_version_gate(gate_manifest(c.api, c.min), c.running);
    if (c.refusal) {
      ASSERT_FALSE(gate);
      EXPECT_EQ(gate.error(), *c.refusal);
    } else {
      EXPECT_TRUE(gate) << ins::install_error_text(gate.error());
    }
  }
  // In turn these have an empty pre-release, empty build data, an empty part between dots, a
  // numeric part with a leading zero, a trailing blank, only two numbers, letters for numbers, and
  // an underscore.
  for (const char* bad : {"1.0.0-", "1.0.0+", "1.0.0-a..b", "1.0.0-01", "1.0.0 ", "1.0", "a.b.c", "1.0.0-a_b"})
    EXPECT_EQ(ins::parse_semver(bad), std::nullopt) << bad;
  // Build data may hold a part with a leading zero, unlike a pre-release, so "b.01" is kept. Only
  // the v is lost on the way through.
  EXPECT_EQ(ins::semver_text(*ins::parse_semver("v1.0.0-rc.1+b.01")), "1.0.0-rc.1+b.01");
}

TEST(InstallGates, PermissionGate) {
  test_support::TempDir dir("vorn-permission-gate");
  auto store = plugins::PluginStore::open(dir.path());
  ASSERT_TRUE(store);
  auto shared = plugins::make_shared_store(std::move(*store));
  {
    // The guard ends with this block. The gate takes the same lock, so it must be free before the
    // first check below.
    auto guard = shared->lock();
    plugins::ManagedPlugin p;
    p.id = "perm";
    p.granted_permissions = {"net"};
    (**guard).data.plugins.emplace("perm", p);
  }
  auto manifest = [](std::string id, std::vector<std::string> perms) {
    plugins::PluginManifest m;
    m.id = std::move(id);
    m.version = "1.0.0";
    m.permissions = std::move(perms);
    return m;
  };
  // A plugin the store doesn't know passes with whatever it asks for. This gate is only about
  // permissions that go beyond an earlier grant.
  EXPECT_TRUE(ins::check_requested_permissions(shared, manifest("first-install", {"net", "fs"})));
  EXPECT_TRUE(ins::check_requested_permissions(shared, manifest("perm", {"net"})));
  EXPECT_TRUE(ins::check_requested_permissions(shared, manifest("perm", {})));
  // Only what hasn't been granted is reported, in the order requested and with repeats kept: "net"
  // drops out of fs, net, fs, and both "fs" remain.
  EXPECT_EQ(ins::check_requested_permissions(shared, manifest("perm", {"fs", "net", "fs"})).error(),
            InstallError::permission_approval_required({"fs", "fs"}));
  // The exception unwinds while the guard is held, which leaves the lock marked as poisoned. This
  // comes last because the store is no longer usable for the ordinary checks above.
  try {
    auto guard = shared->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // Asking for "fs" would normally require approval. Getting the lock error instead shows that the
  // gate refuses when it can't read the grants, and doesn't guess.
  auto poisoned = ins::check_requested_permissions(shared, manifest("perm", {"fs"}));
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().code, InstallErrorCode::unknown);
  EXPECT_TRUE(poisoned.error().message.starts_with("registry lock: ")) << poisoned.error().message;
}

using CheckedExtractionTest = PackagingTest;

// This variant takes no flag and does compare platforms. A mismatch comes back as the JSON object
// in the error string, while other failures keep their plain text, so a caller has to expect both
// forms.
TEST_F(CheckedExtractionTest, APlatformRefusalBecomesItsObjectOthersPass) {
  auto other = pk::extract_package_checked(
      package(build_zip({stored("manifest.json", manifest_json("fixture", "macos-arm64")), stored("plugin.so", "")})));
  EXPECT_EQ(other.error(),
            R"({"code":"platform-mismatch","message":"Platform mismatch: Package is for 'macos-arm64' but current )"
            R"(platform is 'linux-x64'","plugin_platform":"macos-arm64","host_platform":"linux-x64"})");
  auto missing = pk::extract_package_checked(package(build_zip({stored("plugin.so", "")})));
  EXPECT_EQ(missing.error(), "Missing manifest.json in .vpz package");
}

// One folder is used throughout, and each write replaces the manifest before it. With no manifest
// at all there is no stamp.
TEST(InstalledStamp, ReadsVersionAndApiVersion) {
  test_support::TempDir dir("vorn-stamp");
  EXPECT_EQ(plugins::read_installed_stamp(dir.path()), std::nullopt);
  write_file(dir.path() / "manifest.json", R"({"version":"1.2.3","plugin_api_version":6,"other":1})");
  EXPECT_EQ(plugins::read_installed_stamp(dir.path()), (plugins::Stamp{"1.2.3", 6}));
  EXPECT_EQ(plugins::read_installed_api_version(dir.path()), 6u);
  // The API version is optional in a stamp, so a manifest without it still yields one.
  write_file(dir.path() / "manifest.json", R"({"version":"1.2.3"})");
  EXPECT_EQ(plugins::read_installed_stamp(dir.path()), (plugins::Stamp{"1.2.3", std::nullopt}));
  EXPECT_EQ(plugins::read_installed_api_version(dir.path()), std::nullopt);
  // The version is required: an API version alone gives no stamp.
  write_file(dir.path() / "manifest.json", R"({"plugin_api_version":6})");
  EXPECT_EQ(plugins::read_installed_stamp(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace vorn::packaging_test
