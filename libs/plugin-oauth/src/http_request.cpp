/*
 * Parses the head of an HTTP/1.0 or 1.1 request from whatever bytes have arrived so far. No state
 * is kept between calls, so a caller that receives more bytes parses again from the start. Small
 * readers advance a Cursor and report a Step, which parse_http_request turns into Partial when the
 * bytes ran out and Invalid when a byte did not fit.
 */
#include "vorn/plugin_oauth/http_request.hpp"

namespace vorn::plugin_oauth {

namespace {

constexpr bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// A space ends the target, so it is refused here. Bytes from 0x80 up pass both here and in values,
// which lets raw non-ASCII text through to the caller.
constexpr bool is_target_byte(unsigned char c) { return (c > 0x20 && c < 0x7F) || c >= 0x80; }
constexpr bool is_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// A cursor over the bytes; every read says whether the bytes ran out.
struct Cursor {
  std::string_view bytes;
  std::size_t pos = 0;
  [[nodiscard]] bool at_end() const { return pos >= bytes.size(); }
  [[nodiscard]] unsigned char peek() const { return static_cast<unsigned char>(bytes[pos]); }
};

enum class Step { Ok, End, Bad };

// Reads a run of bytes that `accept` takes, up to (not including) the byte
// after it.
template <class Pred>
Step run(Cursor& c, Pred accept, std::string_view& out) {
  // Reaching the end gives End even if every byte was accepted, since the run may go on in the
  // next write. `out` stays untouched then: "GET /a" leaves the target empty.
  const std::size_t start = c.pos;
  while (!c.at_end() && accept(c.peek())) ++c.pos;
  if (c.at_end()) return Step::End;
  out = c.bytes.substr(start, c.pos - start);
  return Step::Ok;
}

// A matching beginning gives End and a differing byte gives Bad: against "\r\n", "\r" is End and
// "\rX" is Bad.
Step expect(Cursor& c, std::string_view literal) {
  for (char ch : literal) {
    if (c.at_end()) return Step::End;
    if (c.bytes[c.pos] != ch) return Step::Bad;
    ++c.pos;
  }
  return Step::Ok;
}

HttpParse to_parse(Step s) { return s == Step::End ? HttpParse::Partial : HttpParse::Invalid; }

}  // namespace

// `out` is filled as parsing proceeds, so after Partial, Invalid or TooManyHeaders it still holds
// the parts completed before that point.
HttpParse parse_http_request(std::string_view bytes, HttpRequest& out) {
  out = HttpRequest{};
  Cursor c{bytes};
  Step s;
  // Request line: method SP target SP "HTTP/1." digit CR LF.
  std::string_view method, target;
  if ((s = run(c, is_tchar, method)) != Step::Ok) return to_parse(s);
  if (method.empty()) return HttpParse::Invalid;
  if ((s = expect(c, " ")) != Step::Ok) return to_parse(s);
  if ((s = run(c, is_target_byte, target)) != Step::Ok) return to_parse(s);
  if (target.empty()) return HttpParse::Invalid;
  if ((s = expect(c, " ")) != Step::Ok) return to_parse(s);
  out.method = method;
  out.target = target;
  if ((s = expect(c, "HTTP/1.")) != Step::Ok) return to_parse(s);
  if (c.at_end()) return HttpParse::Partial;
  if (c.peek() != '0' && c.peek() != '1') return HttpParse::Invalid;
  out.minor_version = c.peek() - '0';
  ++c.pos;
  if ((s = expect(c, "\r\n")) != Step::Ok) return to_parse(s);

  // Header fields: name ":" OWS value OWS CR LF, until an empty line.
  while (true) {
    if (c.at_end()) return HttpParse::Partial;
    if (c.peek() == '\r') {
      if ((s = expect(c, "\r\n")) != Step::Ok) return to_parse(s);
      out.head_length = c.pos;
      return HttpParse::Complete;
    }
    std::string_view name, value;
    if ((s = run(c, is_tchar, name)) != Step::Ok) return to_parse(s);
    if (name.empty()) return HttpParse::Invalid;
    if ((s = expect(c, ":")) != Step::Ok) return to_parse(s);
    if ((s = run(c, is_value_byte, value)) != Step::Ok) return to_parse(s);
    if ((s = expect(c, "\r\n")) != Step::Ok) return to_parse(s);
    // Trims spaces and tabs on both sides: "  v  " becomes "v  " and then "v". For an empty value
    // find_last_not_of gives npos, and npos + 1 wraps to 0, which keeps it empty.
    const auto first = value.find_first_not_of(" \t");
    value = first == std::string_view::npos ? std::string_view() : value.substr(first);
    value = value.substr(0, value.find_last_not_of(" \t") + 1);
    // Tested only when one more complete field has been read, so a request with exactly
    // kMaxHeaders fields is still accepted.
    if (out.header_count == kMaxHeaders) return HttpParse::TooManyHeaders;
    out.headers[out.header_count++] = HttpHeader{name, value};
  }
}

}  // namespace vorn::plugin_oauth
