/*
 * Walks a TLS ClientHello with nested length-checked readers and picks out the server name and the
 * ALPN list. The record header is checked first, then the fixed fields are skipped, and the
 * extensions are read last. A reader's ok flag stays false after a failed read, so a run of reads
 * can be checked once at its end.
 */
#include "client_hello.hpp"

#include <algorithm>

namespace vorn::fake_media_server {

namespace {

// A bounds-checked reader over one part of the message.
struct Reader {
  std::span<const std::uint8_t> data;
  std::size_t at = 0;
  bool ok = true;

  std::uint32_t number(std::size_t width) {
    // A read past the end consumes nothing and yields 0, so a length taken from it is 0 as well.
    if (at + width > data.size()) {
      ok = false;
      return 0;
    }
    std::uint32_t v = 0;
    // Network byte order, highest byte first: 0x01 0x02 gives 258.
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | data[at++];
    return v;
  }
  Reader part(std::size_t length) {
    if (at + length > data.size()) {
      ok = false;
      // The returned reader is failed too, so loops over it do not start.
      return Reader{{}, 0, false};
    }
    Reader r{data.subspan(at, length)};
    at += length;
    return r;
  }
  void skip(std::size_t length) { (void)part(length); }
  [[nodiscard]] bool done() const { return at >= data.size(); }
  [[nodiscard]] std::string text() const { return std::string(data.begin(), data.end()); }
};

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kClientHelloType = 1;
constexpr std::uint32_t kServerNameExtension = 0;
constexpr std::uint32_t kAlpnExtension = 16;

void read_extensions(Reader ext, ClientHello& out) {
  while (ext.ok && !ext.done()) {
    const std::uint32_t type = ext.number(2);
    Reader body = ext.part(ext.number(2));
    // A cut-off extension ends the walk but keeps what earlier ones gave; the caller still reports
    // kComplete.
    if (!ext.ok) return;
    if (type == kServerNameExtension) {
      Reader list = body.part(body.number(2));
      while (list.ok && !list.done()) {
        const std::uint32_t name_type = list.number(1);
        Reader name = list.part(list.number(2));
        if (list.ok && name_type == 0) out.server_name = name.text();
      }
    } else if (type == kAlpnExtension) {
      Reader list = body.part(body.number(2));
      while (list.ok && !list.done()) {
        Reader name = list.part(list.number(1));
        if (list.ok) out.alpn.push_back(name.text());
      }
    }
  }
}

}  // namespace

HelloRead read_client_hello(std::span<const std::uint8_t> bytes, ClientHello& out) {
  // Cleared before any return, so values from an earlier call do not survive.
  out = {};
  Reader record{bytes};
  if (bytes.empty()) return HelloRead::kNeedMore;
  if (bytes[0] != kHandshakeRecord) return HelloRead::kNotTls;
  if (bytes.size() < 5) return HelloRead::kNeedMore;
  record.skip(3);  // type, version
  const std::uint32_t length = record.number(2);
  if (bytes.size() < 5 + length) return HelloRead::kNeedMore;
  Reader hs = record.part(length);
  if (hs.number(1) != kClientHelloType) return HelloRead::kNotTls;
  // A ClientHello longer than its first record is read as far as it goes.
  const std::size_t hello_length = hs.number(3);
  // Clamped to what the record holds, so a hello split over several records still gives its first
  // part.
  Reader hello = hs.part(std::min<std::size_t>(hello_length, hs.data.size() - hs.at));
  hello.skip(2 + 32);                // version, random
  // The inner read takes the length byte, then that many bytes are skipped.
  hello.skip(hello.number(1));       // session id
  hello.skip(hello.number(2));       // cipher suites
  hello.skip(hello.number(1));       // compression methods
  if (!hello.ok) return HelloRead::kNotTls;
  if (hello.done()) return HelloRead::kComplete;  // no extensions
  Reader ext = hello.part(hello.number(2));
  if (!hello.ok) return HelloRead::kNotTls;
  read_extensions(ext, out);
  return HelloRead::kComplete;
}

}  // namespace vorn::fake_media_server
