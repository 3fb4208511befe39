#pragma once
// Standard Base64 (RFC 4648 section 4): the standard alphabet with "="
// padding; the empty text for no bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

[[nodiscard]] std::string base64_encode(std::string_view bytes);

/// The same text written piece by piece, for bytes that arrive in pieces
/// (a response body): append() takes each piece, split anywhere, and
/// finish() writes the last group with its padding. Encoding each piece as
/// it arrives spares holding the bytes and reading them back.
///
///   Base64Writer w;
///   w.reserve_for(total);  // optional: room for the whole text at once
///   w.append(piece1); w.append(piece2);
///   std::string text = std::move(w).finish();  // == base64_encode(piece1 + piece2)
class Base64Writer {
 public:
  /// Makes room for the text of `byte_count` bytes in all.
  void reserve_for(std::size_t byte_count);
  void append(std::string_view bytes);
  [[nodiscard]] std::string finish() &&;

 private:
  std::string text_;
  unsigned char carry_[2] = {0, 0};  // bytes of a group not yet complete
  std::size_t carried_ = 0;
};

}  // namespace vorn
