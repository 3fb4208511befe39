#pragma once
// Package records: "manifest.json" (PluginManifest with BinaryInfo), the
// digest record "signature.json" (SignatureInfo), the partial views Stamp
// and ManifestBinary, the digest claim PluginSignature and the interface's
// SurfaceActivationReport.
//
// Read from text (the whole file, one JSON value) or from an IPC argument
// already parsed; also accepted as arrays in field order. A manifest is
// written compact with all twelve keys (absent values as null).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/json/json.hpp>

namespace vorn::plugins {

using json::Emit;
using json::Presence;

/// The lenient reading of a manifest's "dependencies": null, true, false,
/// numbers and texts give no ids; an array gives its text items in order;
/// an object gives the keys of its "required" object, sorted by bytes.
[[nodiscard]] Result<void, json::Error> read_manifest_dependencies(const json::Value& v,
                                                                   std::vector<std::string>& out);

struct BinaryInfo {
  std::string name;
  std::optional<std::string> entry_point;
  bool operator==(const BinaryInfo&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = BinaryInfo;
    return json::record<S>("BinaryInfo", field("name", &S::name),
                           field("entry_point", &S::entry_point, Presence::optional));
  }
};

struct PluginManifest {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::string platform;
  std::optional<std::vector<std::string>> permissions;
  std::optional<json::Json> extensions;  // kept as read, member order too
  BinaryInfo binary;
  std::vector<std::string> dependencies;
  std::optional<std::string> min_app_version;
  std::optional<std::uint32_t> plugin_api_version;
  bool operator==(const PluginManifest&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = PluginManifest;
    return json::record<S>(
        "PluginManifest", field("id", &S::id), field("name", &S::name), field("version", &S::version),
        field("description", &S::description, Presence::optional),
        field("author", &S::author, Presence::optional), field("platform", &S::platform),
        field("permissions", &S::permissions, Presence::optional),
        field("extensions", &S::extensions, Presence::optional), field("binary", &S::binary),
        field("dependencies", &S::dependencies, Presence::defaulted).read_with(&read_manifest_dependencies),
        field("min_app_version", &S::min_app_version, Presence::defaulted),
        field("plugin_api_version", &S::plugin_api_version, Presence::defaulted));
  }
};

struct SignatureInfo {
  std::string algorithm;
  std::string hash;
  std::optional<std::string> signed_at;
  std::optional<std::string> signer;
  std::optional<std::map<std::string, std::string>> files;
  bool operator==(const SignatureInfo&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = SignatureInfo;
    return json::record<S>("SignatureInfo", field("algorithm", &S::algorithm), field("hash", &S::hash),
                           field("signed_at", &S::signed_at, Presence::optional),
                           field("signer", &S::signer, Presence::optional),
                           field("files", &S::files, Presence::optional));
  }
};

/// Version and plugin API version of an installed plugin's manifest.
struct Stamp {
  std::string version;
  std::optional<std::uint32_t> plugin_api_version;
  bool operator==(const Stamp&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = Stamp;
    return json::record<S>("Stamp", field("version", &S::version),
                           field("plugin_api_version", &S::plugin_api_version, Presence::defaulted));
  }
};

struct BinaryName {
  std::string name;
  bool operator==(const BinaryName&) const = default;
  static constexpr auto json_record() {
    return json::record<BinaryName>("BinaryName", json::field("name", &BinaryName::name));
  }
};

/// The library name of an installed plugin's manifest.
struct ManifestBinary {
  std::optional<BinaryName> binary;
  bool operator==(const ManifestBinary&) const = default;
  static constexpr auto json_record() {
    return json::record<ManifestBinary>("ManifestBinary",
                                        json::field("binary", &ManifestBinary::binary, Presence::optional));
  }
};

/// A digest claim: the "signature" argument of verify_plugin_signature.
struct PluginSignature {
  std::string algorithm;
  std::string value;
  std::optional<std::string> signer;
  bool operator==(const PluginSignature&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = PluginSignature;
    return json::record<S>("PluginSignature", field("algorithm", &S::algorithm), field("value", &S::value),
                           field("signer", &S::signer, Presence::optional));
  }
};

/// The interface's answer to an update transaction after activating surfaces.
struct SurfaceActivationReport {
  std::string tx_id;
  std::string plugin_id;
  bool ok = false;
  std::optional<std::string> error;
  bool deferred = false;
  bool restart_required = false;
  bool operator==(const SurfaceActivationReport&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = SurfaceActivationReport;
    return json::record<S>("SurfaceActivationReport", field("txId", &S::tx_id).named("tx_id"),
                           field("pluginId", &S::plugin_id).named("plugin_id"), field("ok", &S::ok),
                           field("error", &S::error, Presence::defaulted),
                           field("deferred", &S::deferred, Presence::defaulted),
                           field("restartRequired", &S::restart_required, Presence::defaulted)
                               .named("restart_required"));
  }
};

/// The compact written form of a manifest (what the interface receives).
[[nodiscard]] Result<std::string, json::Error> write_manifest(const PluginManifest& m);

}  // namespace vorn::plugins
