// Minisign signature checks over libsodium.

#include "vorn/shell/plugins/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "vorn/base/panic.hpp"

namespace vorn::shell::minisign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;  // 64

// The lines of a small text file: "\n" ends a line, a "\r" before it is
// dropped, and a last line end is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  // A closing line end adds no empty line, but a blank line before it counts: "a\r\nb\n" gives "a"
  // and "b", "a\n\n" gives "a" and "". The views point into `text`, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Strict standard Base64 of exactly `size` bytes (any size up to
// `max_size` when `size` is 0).
std::optional<std::vector<std::uint8_t>> decode(std::string_view text, std::size_t size, std::size_t max_size = 0) {
  // One spare byte lets a text that is one byte too long decode and then fail the size test;
  // longer ones don't fit and fail in libsodium.
  std::vector<std::uint8_t> out((size ? size : max_size) + 1);
  std::size_t n = 0;
  const char* end = nullptr;
  // With `end` passed, libsodium stops at the first character it can't read and still reports
  // success, so the comparison with the end of the text is what refuses trailing characters.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || (size && n != size)) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

// A key id as minisign shows it: the little-endian number in upper-case hex.
std::string key_id_text(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Walked from the last byte back, since that one is the most significant: 01 02 03 04 05 06 07
  // 08 is shown as "0807060504030201".
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
    const std::uint8_t b = *it;
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Repeated calls are fine: sodium_init returns 1 when the work was done before, so only a negative
// result is a failure.
void ensure_sodium() { VORN_EXPECT(sodium_init() >= 0, "libsodium failed to initialise"); }

}  // namespace

Result<PublicKey, std::string> parse_public_key(std::string_view text) {
  const auto lines = lines_of(text);
  std::string_view key_line;
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) {
    key_line = lines[1];
  } else {
    return vorn::fail(std::string("not a minisign public key: expected a comment line and a key line"));
  }
  ensure_sodium();
  // Two algorithm bytes, an eight-byte key id and the 32-byte key make 42 bytes, or 56 Base64
  // characters. Any other length is refused by decode, so the fixed offsets below stay in range.
  auto bytes = decode(key_line, 2 + 8 + crypto_sign_PUBLICKEYBYTES);
  if (!bytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return vorn::fail(std::string("not a minisign public key: the key line is not an Ed25519 key"));
  }
  PublicKey key;
  std::copy(bytes->begin() + 2, bytes->begin() + 10, key.key_id.begin());
  std::copy(bytes->begin() + 10, bytes->end(), key.key.begin());
  return key;
}

Result<PublicKey, std::string> parse_encoded_public_key(std::string_view base64) {
  ensure_sodium();
  // The text is a whole key file in Base64. Decoded bytes never outnumber the characters, so the
  // text's own length is enough room.
  auto file = decode(base64, 0, base64.size());
  if (!file) return vorn::fail(std::string("not a minisign public key: not Base64 text"));
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

// Two signatures must hold: one over the message, then one over that signature and the trusted
// comment. The comment is returned only after both.
Result<std::string, std::string> verify(const PublicKey& key, std::string_view message, std::string_view signature_file) {
  auto lines = lines_of(signature_file);
  // Empty lines after the last one are no part of the signature (the tool
  // reads past them too).
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return vorn::fail(std::string("not a minisign signature: expected four lines with an untrusted and a trusted comment"));
  }
  ensure_sodium();
  auto sig = decode(lines[1], 2 + 8 + kSignatureBytes);
  if (!sig) return vorn::fail(std::string("not a minisign signature: the signature line is malformed"));
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  if (!prehashed && !((*sig)[0] == 'E' && (*sig)[1] == 'd')) {
    return vorn::fail(std::string("not a minisign signature: unknown signature algorithm"));
  }
  const std::span<const std::uint8_t> signer(sig->data() + 2, 8);
  // The id only serves to give a clear refusal for a wrong key; what proves the signer is the
  // signature check below.
  if (!std::equal(signer.begin(), signer.end(), key.key_id.begin())) {
    return vorn::fail("signed with key " + key_id_text(signer) + ", not with the trusted key " + key_id_text(key.key_id));
  }
  const std::uint8_t* signature = sig->data() + 10;

  int checked = -1;
  if (prehashed) {
    // For "ED" the signed bytes are the 64-byte BLAKE2b hash of the message, so the digest takes
    // the maximum length; a shorter one would not verify.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), nullptr, 0);
    checked = crypto_sign_verify_detached(signature, digest.data(), digest.size(), key.key.data());
  } else {
    checked = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()),
                                          message.size(), key.key.data());
  }
  if (checked != 0) return vorn::fail(std::string("the signature does not match the signed bytes"));

  const std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
  auto global = decode(lines[3], kSignatureBytes);
  if (!global) return vorn::fail(std::string("not a minisign signature: the trusted comment's signature is malformed"));
  // The 64 signature bytes, without algorithm and id, followed by the comment without its prefix
  // or line end. This binds the comment to this one signature: moved to another signature's file,
  // it no longer verifies.
  std::vector<std::uint8_t> covered(signature, signature + kSignatureBytes);
  covered.insert(covered.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), covered.data(), covered.size(), key.key.data()) != 0) {
    return vorn::fail(std::string("the trusted comment's signature does not match"));
  }
  return std::string(trusted);
}

}  // namespace vorn::shell::minisign
