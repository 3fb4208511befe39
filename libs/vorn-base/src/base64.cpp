#include "vorn/base/base64.hpp"

#include "vorn/base/huge_pages.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace vorn {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two output characters of every 12-bit half of a group, so a group of
// three bytes costs two table reads (8 KiB: stays in the first-level cache).
constexpr std::array<char, 2 * 4096> kBase64Pairs = [] {
  std::array<char, 2 * 4096> pairs{};
  for (std::size_t i = 0; i < 4096; ++i) {
    pairs[2 * i] = kBase64Alphabet[i >> 6];
    pairs[2 * i + 1] = kBase64Alphabet[i & 63];
  }
  return pairs;
}();

// Writes the 4 * `groups` characters of `groups` whole groups of three bytes.
void encode_groups(const unsigned char* in, std::size_t groups, char* out) {
  for (std::size_t g = 0; g < groups; ++g, in += 3, out += 4) {
    const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    std::memcpy(out, &kBase64Pairs[2 * (n >> 12)], 2);
    std::memcpy(out + 2, &kBase64Pairs[2 * (n & 0xFFF)], 2);
  }
}

// Appends the characters of `groups` whole groups to `text`.
void append_groups(std::string& text, const unsigned char* in, std::size_t groups) {
  if (groups == 0) return;
  const std::size_t at = text.size();
  const std::size_t size = at + 4 * groups;
  // The size is given back, not the operation's second argument: when
  // growing, this library passes the grown capacity there.
  text.resize_and_overwrite(size, [&](char* p, std::size_t) {
    encode_groups(in, groups, p + at);
    return size;
  });
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  Base64Writer writer;
  writer.reserve_for(bytes.size());
  writer.append(bytes);
  return std::move(writer).finish();
}

void Base64Writer::reserve_for(std::size_t byte_count) {
  text_.reserve((byte_count + 2) / 3 * 4);
  advise_huge_pages(text_);
}

void Base64Writer::append(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  // Complete the group an earlier piece began.
  if (carried_ > 0) {
    while (carried_ < 2 && left > 0) {
      carry_[carried_++] = *in++;
      --left;
    }
    if (left == 0) return;
    const unsigned char group[3] = {carry_[0], carry_[1], *in++};
    --left;
    carried_ = 0;
    append_groups(text_, group, 1);
  }
  append_groups(text_, in, left / 3);
  in += left / 3 * 3;
  for (std::size_t i = 0; i < left % 3; ++i) carry_[carried_++] = in[i];
}

std::string Base64Writer::finish() && {
  if (carried_ > 0) {
    const std::uint32_t n = (std::uint32_t{carry_[0]} << 16) | (carried_ == 2 ? std::uint32_t{carry_[1]} << 8 : 0);
    text_ += kBase64Alphabet[(n >> 18) & 63];
    text_ += kBase64Alphabet[(n >> 12) & 63];
    text_ += carried_ == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
    text_ += '=';
    carried_ = 0;
  }
  return std::move(text_);
}

}  // namespace vorn
