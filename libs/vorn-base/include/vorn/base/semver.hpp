#pragma once
// Semantic Versioning 2.0.0 versions: strict reading, precedence and text.
// Pure functions.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

/// A Semantic Versioning 2.0.0 version.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers
  std::vector<std::string> build;  // dot-separated identifiers
  bool operator==(const SemVer&) const = default;
};
/// Strict: major.minor.patch with optional "-pre" and "+build", no leading
/// zeros in numbers, no blanks. Leading lower-case "v"s are dropped first.
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);
/// Precedence: the numbers, then pre-release (a pre-release orders below
/// its release), then build metadata compared as text.
[[nodiscard]] std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);
[[nodiscard]] std::string semver_text(const SemVer& v);

}  // namespace vorn
