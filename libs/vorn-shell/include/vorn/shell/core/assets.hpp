#pragma once
// The embedded interface files: Brotli-compressed at build time, found by
// exact path ("/index.html"; letter case matters, no normalisation), and
// decompressed only when the web view asks for one.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/result.hpp"

namespace vorn::shell {

struct EmbeddedAssets {
  /// Exact-path lookup of an entry's compressed bytes (static storage), or
  /// nullopt when no entry has exactly that path.
  std::function<std::optional<std::span<const std::uint8_t>>(std::string_view path)> find_compressed;
  /// Every stored path, sorted.
  std::vector<std::string> paths;
  /// "sha256-" + Base64(SHA-256) of every ".js" and ".mjs" file.
  std::vector<std::string> script_hashes;
};

/// One decompressed file, ready to serve.
struct Asset {
  std::vector<std::uint8_t> bytes;
  std::string mime_type;
};

/// Looks `path` up exactly and decompresses it. nullopt when absent; an error
/// when the stored bytes do not decompress.
[[nodiscard]] Result<std::optional<Asset>, std::string> load_asset(const EmbeddedAssets& assets,
                                                                   std::string_view path);

/// Decompresses a whole Brotli stream.
[[nodiscard]] Result<std::vector<std::uint8_t>, std::string> brotli_decompress(
    std::span<const std::uint8_t> compressed);

/// MIME type by file extension ("text/javascript" for ".js" and ".mjs",
/// "application/wasm" for ".wasm", ...); "application/octet-stream" otherwise.
[[nodiscard]] std::string_view mime_type_for_path(std::string_view path);

/// "sha256-" + Base64 of the SHA-256 digest of `bytes`.
[[nodiscard]] std::string script_hash(std::span<const std::uint8_t> bytes);

/// The content-security policy sent with every embedded HTML page: scripts
/// only from `self_origin` and the listed hashes, nothing remote.
[[nodiscard]] std::string content_security_policy(const EmbeddedAssets& assets,
                                                  std::string_view self_origin);

}  // namespace vorn::shell
