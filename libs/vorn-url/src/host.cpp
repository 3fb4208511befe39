#include "host.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "percent.hpp"
#include "vorn/base/utf8.hpp"

namespace vorn::url::detail {

namespace {

// Code points no host may contain (an opaque host may hold "%").
constexpr bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Code points no domain may contain.
constexpr bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal.
// Values past 2^32 saturate there (they are too large in any position).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kCap = std::uint64_t{1} << 32;
  std::uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > kCap) value = kCap;
  }
  return value;
}

// Whether a domain's last label is a number, so the domain is meant as an
// IPv4 address.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string, std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return vorn::fail(fmt::format("invalid IPv4 address \"{}\": more than four parts", input));
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return vorn::fail(fmt::format("invalid IPv4 address \"{}\": \"{}\" is not a number", input, part));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return vorn::fail(fmt::format("invalid IPv4 address \"{}\": a part exceeds 255", input));
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return vorn::fail(fmt::format("invalid IPv4 address \"{}\": out of range", input));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

Result<std::string, std::string> parse_ipv6(std::string_view input) {
  auto bad = [&](std::string_view why) {
    return vorn::fail(fmt::format("invalid IPv6 address \"{}\": {}", input, why));
  };
  std::array<std::uint16_t, 8> pieces{};
  std::size_t index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad("starts with a single ':'");
    p += 2;
    compress = ++index;
  }
  while (at(p) != -1) {
    if (index == 8) return bad("too many pieces");
    if (at(p) == ':') {
      if (compress) return bad("more than one '::'");
      ++p;
      compress = ++index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return bad("empty piece before '.'");
      p -= length;
      if (index > 6) return bad("IPv4 part too late");
      int numbers_seen = 0;
      while (at(p) != -1) {
        int piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad("malformed IPv4 part");
          }
        }
        if (!is_ascii_digit(at(p))) return bad("malformed IPv4 part");
        while (is_ascii_digit(at(p))) {
          int digit = at(p) - '0';
          if (piece == -1) {
            piece = digit;
          } else if (piece == 0) {
            return bad("leading zero in IPv4 part");
          } else {
            piece = piece * 10 + digit;
          }
          if (piece > 255) return bad("IPv4 part exceeds 255");
          ++p;
        }
        pieces[index] = static_cast<std::uint16_t>(pieces[index] * 0x100 + piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++index;
      }
      if (numbers_seen != 4) return bad("IPv4 part too short");
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return bad("ends with ':'");
    } else if (at(p) != -1) {
      return bad("unexpected character");
    }
    pieces[index++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = index - *compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[index], pieces[*compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return bad("too few pieces");
  }
  // Serialise: the first longest run of two or more zero pieces is "::".
  std::size_t best_at = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best_at = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best_at) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

Result<std::string, std::string> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host(static_cast<unsigned char>(c))) {
      return vorn::fail(fmt::format("invalid host \"{}\": it contains the character {:?}", input, c));
    }
  }
  std::string out;
  append_encoded(out, input, EncodeSet::C0Control);
  return out;
}

// Domain to ASCII for names that are ASCII already: lower case, and every
// "xn--" label must be valid Punycode. Names with other characters need the
// Unicode IDNA mapping, which is not implemented: they are refused.
Result<std::string, std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  out.reserve(domain.size());
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return vorn::fail(fmt::format(
          "unsupported host \"{}\": host names with non-ASCII characters are not supported", domain));
    }
    out.push_back(ascii_lower(c));
  }
  for (auto label : split_dots(out)) {
    if (label.size() >= 4 && label.substr(0, 4) == "xn--") {
      // What a valid label encodes: lower-case letters, digits and "-" of
      // ASCII, and at least one character beyond ASCII's controls.
      std::u32string decoded;
      bool valid = punycode_decode(label.substr(4), decoded);
      bool beyond_ascii = false;
      for (char32_t c : decoded) {
        if (c >= 0xA0) {
          beyond_ascii = true;
        } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
          valid = false;
        }
      }
      if (!valid || !beyond_ascii) {
        return vorn::fail(fmt::format("invalid host \"{}\": \"{}\" is not valid Punycode", domain, label));
      }
    }
  }
  if (out.empty()) return vorn::fail("invalid host: empty host name");
  return out;
}

}  // namespace

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex(input[i + 1]) && is_ascii_hex(input[i + 2])) {
      out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

bool punycode_decode(std::string_view input, std::u32string& out) {
  constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
  auto adapt = [](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
      delta /= kBase - kTmin;
      k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
  };
  out.clear();
  std::size_t basic = input.rfind('-');
  std::size_t pos = 0;
  if (basic != std::string_view::npos) {
    for (std::size_t i = 0; i < basic; ++i) {
      if (static_cast<unsigned char>(input[i]) >= 0x80) return false;
      out.push_back(static_cast<unsigned char>(input[i]));
    }
    pos = basic + 1;
  }
  std::uint32_t n = 128, bias = 72;
  std::uint64_t i = 0;
  while (pos < input.size()) {
    std::uint64_t old_i = i, w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (pos >= input.size()) return false;
      char c = input[pos++];
      std::uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0' + 26;
      } else if (c >= 'a' && c <= 'z') {
        digit = c - 'a';
      } else if (c >= 'A' && c <= 'Z') {
        digit = c - 'A';
      } else {
        return false;
      }
      i += digit * w;
      if (i > 0x10FFFF * 4ull) return false;
      std::uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
      if (digit < t) break;
      w *= kBase - t;
      if (w > 0x10FFFF * 4ull) return false;
    }
    std::uint32_t count = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(static_cast<std::uint32_t>(i - old_i), count, old_i == 0);
    n += static_cast<std::uint32_t>(i / count);
    i %= count;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), n);
    ++i;
  }
  return true;
}

Result<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return vorn::fail(fmt::format("invalid IPv6 address \"{}\": no closing ']'", input));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) return parse_opaque_host(input);
  std::string domain = percent_decode(input);
  if (!utf8::is_valid(domain)) {
    return vorn::fail(fmt::format("invalid host \"{}\": its percent-decoded form is not UTF-8", input));
  }
  VORN_TRY(std::string ascii, domain_to_ascii(domain));
  for (char c : ascii) {
    if (is_forbidden_domain(static_cast<unsigned char>(c))) {
      return vorn::fail(fmt::format("invalid host \"{}\": it contains the character {:?}", input, c));
    }
  }
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

}  // namespace vorn::url::detail
