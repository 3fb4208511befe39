#pragma once
// A strict parser of an HTTP/1.x request head (request line and header
// fields), with a fixed number of header slots. It reads from a byte buffer
// and copies nothing: the parsed parts are views into that buffer.
//
// Strict: a method and a header name are tokens, the request target is
// visible bytes, the version is "HTTP/1.0" or "HTTP/1.1", single spaces
// separate the request line, lines end with CR LF, field values hold
// visible bytes, spaces and tabs (and bytes above 0x7F); nothing else is
// taken (no bare LF, no folded lines, no zero bytes).

#include <array>
#include <cstddef>
#include <string_view>

namespace vorn::plugin_oauth {

inline constexpr std::size_t kMaxHeaders = 32;

struct HttpHeader {
  std::string_view name;
  std::string_view value;  // without the white space around it
};

struct HttpRequest {
  std::string_view method;
  std::string_view target;  // empty until the request line is parsed
  int minor_version = -1;
  std::array<HttpHeader, kMaxHeaders> headers{};
  std::size_t header_count = 0;  // complete header lines parsed so far
  std::size_t head_length = 0;   // bytes of the head, final empty line included (Complete only)
};

enum class HttpParse {
  Complete,        // the head ends in the bytes given
  Partial,         // valid so far, but the head has not ended
  Invalid,         // not a valid request head
  TooManyHeaders,  // more header fields than kMaxHeaders
};

/// Parses the head at the start of `bytes` into `out` (what was parsed
/// before a Partial end stays in `out`).
[[nodiscard]] HttpParse parse_http_request(std::string_view bytes, HttpRequest& out);

}  // namespace vorn::plugin_oauth
