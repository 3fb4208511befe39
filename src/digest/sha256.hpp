#pragma once
// SHA-256 (OpenSSL's EVP interface, which uses the CPU's SHA instructions
// where there are any): the one digest function of the application, for
// plugin packages and the download queue's dedupe keys. Digest text is 64
// lower-case hexadecimal digits.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vorn::digest {

/// An incremental SHA-256. Not thread-safe; move-only.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();
  void update(std::span<const std::byte> bytes);
  void update(std::string_view bytes);
  /// The digest text; the object is then spent.
  [[nodiscard]] std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

/// The digest text of `bytes`.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace vorn::digest
