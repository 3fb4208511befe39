// Reading a TLS client's first message for the fake server's handshake log.

#include "client_hello.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::fake_media_server {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the value in network byte order: 0xff01 with width 2 becomes ff 01. Bits above the width
// are dropped.
void put(Bytes& b, std::size_t value, int width) {
  for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
// Writes a length of length_width bytes and then the part itself: Bytes{1, 2, 3} with width 1
// becomes 03 01 02 03.
void put(Bytes& b, const Bytes& part, int length_width) {
  put(b, part.size(), length_width);
  b.insert(b.end(), part.begin(), part.end());
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A ClientHello record with the given extensions (type, body); none at all
// when `extensions` is empty and `with_block` false.
Bytes hello_record(const std::vector<std::pair<int, Bytes>>& extensions, bool with_block = true) {
  Bytes hello;
  put(hello, 0x0303, 2);
  hello.insert(hello.end(), 32, 0xab);   // random
  put(hello, Bytes{1, 2, 3}, 1);         // session id
  put(hello, Bytes{0x13, 0x01}, 2);      // one cipher suite
  put(hello, Bytes{0}, 1);               // null compression
  // Without the block the message ends after the compression methods, which differs from a block
  // of length zero.
  if (with_block) {
    Bytes ext;
    for (const auto& [type, body] : extensions) {
      put(ext, static_cast<std::size_t>(type), 2);
      put(ext, body, 2);
    }
    put(hello, ext, 2);
  }
  Bytes handshake{1};
  put(handshake, hello, 3);
  Bytes record{22, 3, 1};
  put(record, handshake, 2);
  return record;
}

// Host name entries start with type 0, and the list has its own length: "x" becomes 00 04 00 00 01
// 78.
Bytes sni(const std::string& name) {
  Bytes entry{0};
  put(entry, text(name), 2);
  Bytes list;
  put(list, entry, 2);
  return list;
}

// Protocol names have one length byte and the list has two: "h2" alone becomes 00 03 02 68 32.
Bytes alpn(const std::vector<std::string>& names) {
  Bytes entries;
  for (const auto& n : names) put(entries, text(n), 1);
  Bytes list;
  put(list, entries, 2);
  return list;
}

TEST(ClientHello, ReadsServerNameAndOfferedProtocols) {
  struct Case {
    const char* what;
    Bytes bytes;
    HelloRead read;
    std::optional<std::string> name;
    std::vector<std::string> protocols;
  };
  // Type 43 sits between the two extensions the reader knows, so it has to be stepped over by its
  // length.
  const Bytes full = hello_record({{0, sni("media.test")}, {43, Bytes{2, 3, 4}}, {16, alpn({"h2", "http/1.1"})}});
  Bytes unknown_first = hello_record({{0xff01, Bytes{0}}, {16, alpn({"http/1.1"})}});
  Bytes bad_ext_length = hello_record({{0, sni("x")}});
  // For "x" the extension takes the last ten bytes: two of type, two of length, six of body. Eight
  // from the end is the high length byte, so the length 0x0006 becomes 0x4006.
  bad_ext_length[bad_ext_length.size() - 8] = 0x40;  // the server-name extension claims more than there is
  const std::vector<Case> cases = {
      {"name and protocols among other extensions", full, HelloRead::kComplete, "media.test", {"h2", "http/1.1"}},
      {"unknown extension first", unknown_first, HelloRead::kComplete, std::nullopt, {"http/1.1"}},
      {"no extensions block", hello_record({}, false), HelloRead::kComplete, std::nullopt, {}},
      {"extension longer than its block", bad_ext_length, HelloRead::kComplete, std::nullopt, {}},
      {"first bytes only", Bytes(full.begin(), full.begin() + 3), HelloRead::kNeedMore, std::nullopt, {}},
      {"record cut short", Bytes(full.begin(), full.end() - 1), HelloRead::kNeedMore, std::nullopt, {}},
      {"nothing yet", Bytes{}, HelloRead::kNeedMore, std::nullopt, {}},
      {"plain HTTP", text("GET / HTTP/1.1\r\n\r\n"), HelloRead::kNotTls, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientHello out;
    // A leftover value shows that the reader clears its output: rows without a server name expect
    // nullopt.
    out.server_name = "stale";
    EXPECT_EQ(read_client_hello(c.bytes, out), c.read);
    // Unless the read is complete, only the result is compared.
    if (c.read != HelloRead::kComplete) continue;
    EXPECT_EQ(out.server_name, c.name);
    EXPECT_EQ(out.alpn, c.protocols);
  }
}

}  // namespace
}  // namespace vorn::fake_media_server
