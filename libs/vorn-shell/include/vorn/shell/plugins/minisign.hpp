#pragma once
// Minisign signatures (Ed25519), as the updater checks its release
// manifests.
//
// A public-key file is two lines: "untrusted comment: ...", then the Base64
// of "Ed", the 8-byte key id and the 32-byte Ed25519 public key. A
// signature file is four lines:
//   untrusted comment: <anything; not signed>
//   Base64 of the algorithm ("Ed": over the bytes, "ED": over their
//     BLAKE2b-512 digest), the signer's key id and the 64-byte signature
//   trusted comment: <text>
//   Base64 of the 64-byte global signature over the signature bytes
//     followed by the trusted comment's text
// Both signatures must verify; the untrusted comment is never used. Empty
// lines after the fourth are ignored. The tool's trusted comment is
// "timestamp:<Unix seconds>\tfile:<signed file's name>" unless its signer
// chose another.
//
// Pure functions; any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorn/base/result.hpp"

namespace vorn::shell::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

/// Reads a public-key file (the two lines) or its key line alone.
[[nodiscard]] Result<PublicKey, std::string> parse_public_key(std::string_view text);
/// Reads the strict standard Base64 of a public-key file (the form the
/// updater's configuration holds).
[[nodiscard]] Result<PublicKey, std::string> parse_encoded_public_key(std::string_view base64);

/// Checks `signature_file` over `message` with `key`; the answer is the
/// trusted comment. Every failure (malformed file, another key's id, a
/// signature that does not verify) is an error text.
[[nodiscard]] Result<std::string, std::string> verify(const PublicKey& key, std::string_view message,
                                                      std::string_view signature_file);

}  // namespace vorn::shell::minisign
