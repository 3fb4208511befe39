#pragma once
// Package digests and their check (module `plugins::verification`).
//
// The package digest is the SHA-256 of the members' names and uncompressed
// contents: for every member but the root "signature.json" and directory
// entries, in ascending byte order of the names, the name's bytes and then
// the content, with nothing between. It reads the package through one
// `PackageArchive`, so it refuses what extraction refuses (duplicates,
// overlaps, the caps) and covers exactly the bytes extraction would write.
// All operations are synchronous and blocking, read only the given file and
// keep no state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <vorn/base/result.hpp>

#include "plugin_store/manifest.hpp"
#include "install/package_archive.hpp"

namespace vorn::plugins {

enum class VerificationStatus { verified, unverified, failed };
inline constexpr json::EnumName<VerificationStatus> kVerificationStatusNames[] = {
    {VerificationStatus::verified, "verified"},
    {VerificationStatus::unverified, "unverified"},
    {VerificationStatus::failed, "failed"}};
constexpr auto json_enum_names(VerificationStatus) { return json::names(kVerificationStatusNames); }

/// The outcome of a digest check, as the interface receives it.
struct VerificationResult {
  VerificationStatus status = VerificationStatus::unverified;
  std::string message;
  std::optional<PluginSignature> signature;  // set only for "verified"
  bool operator==(const VerificationResult&) const = default;
  static constexpr auto json_record() {
    using json::field;
    using S = VerificationResult;
    return json::record<S>("VerificationResult", field("status", &S::status), field("message", &S::message),
                           field("signature", &S::signature, Presence::optional));
  }
};

/// The package digest of an opened archive.
[[nodiscard]] Result<std::string, std::string> package_digest(packaging::PackageArchive& archive);
/// Opens the package ("Failed to open .vpz file: {}", "Failed to read ZIP
/// archive: {}", ...) and answers its digest.
[[nodiscard]] Result<std::string, std::string> package_digest(const std::filesystem::path& package,
                                                              const packaging::PackageLimits& limits = {});
/// The SHA-256 of the whole file ("Failed to read plugin file: {}").
[[nodiscard]] Result<std::string, std::string> file_sha256(const std::filesystem::path& file);
/// `package_digest` for the extension "vpz" exactly, else `file_sha256`.
[[nodiscard]] Result<std::string, std::string> calculate_package_hash(const std::filesystem::path& file);
/// "verified" when the digest equals `expected` byte for byte, else "failed".
[[nodiscard]] Result<VerificationResult, std::string> verify_digest(const std::filesystem::path& package,
                                                                    std::string_view expected);
/// The same on an opened package (a new pass over its members).
[[nodiscard]] Result<VerificationResult, std::string> verify_digest(packaging::PackageArchive& archive,
                                                                    std::string_view expected);
/// "unverified" without a record; "failed" for an algorithm other than
/// "sha256" (without reading the package); else `verify_digest`.
[[nodiscard]] Result<VerificationResult, std::string> verify_signature_record(
    const std::filesystem::path& package, const std::optional<PluginSignature>& record);
/// The same on an opened package.
[[nodiscard]] Result<VerificationResult, std::string> verify_signature_record(
    packaging::PackageArchive& archive, const std::optional<PluginSignature>& record);

}  // namespace vorn::plugins
