// The embedded asset table as built from web/: lookup, decompression, hashes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "vorn/shell/core/assets.hpp"
#include "vorn/web/assets.hpp"

namespace {

using vorn::shell::load_asset;

// Paths in the table start with a slash, so "/index.html" is appended straight to VORN_WEB_DIR. A
// file that cannot be opened reads as an empty vector, which the round-trip test turns into a
// failure.
std::vector<std::uint8_t> read_source(const std::string& path) {
  std::ifstream in(std::string(VORN_WEB_DIR) + path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedAssets, EveryFileRoundTripsThroughBrotli) {
  const auto& assets = vorn::web::embedded_assets();
  ASSERT_FALSE(assets.paths.empty());
  // std::string compares by bytes, so upper-case names sort before lower-case ones.
  EXPECT_TRUE(std::is_sorted(assets.paths.begin(), assets.paths.end()));
  for (const auto& path : assets.paths) {
    SCOPED_TRACE(path);
    auto compressed = assets.find_compressed(path);
    ASSERT_TRUE(compressed.has_value());
    auto source = read_source(path);
    ASSERT_FALSE(source.empty());
    auto asset = load_asset(assets, path);
    // load_asset answers in two layers: the outer result fails when the asset cannot be produced,
    // the inner optional is empty when the path is unknown.
    ASSERT_TRUE(asset.has_value()) << asset.error();
    ASSERT_TRUE(asset->has_value());
    EXPECT_EQ((*asset)->bytes, source);
    // The 16 bytes of slack let a tiny file grow a little under compression: 10 source bytes may
    // be stored in up to 25.
    EXPECT_LT(compressed->size(), source.size() + 16);  // stored compressed, not raw
  }
}

TEST(EmbeddedAssets, LookupIsByExactPath) {
  const auto& assets = vorn::web::embedded_assets();
  auto hit = load_asset(assets, "/index.html");
  ASSERT_TRUE(hit && *hit);
  EXPECT_EQ((*hit)->mime_type, "text/html");
  // Each miss differs slightly from a real path: case, a lost or doubled slash, a dot segment, a
  // cut extension. Lookup does no normalising, so none may hit.
  for (const char* miss : {"/Index.html", "/INDEX.HTML", "index.html", "/index.html/", "//index.html",
                           "/./index.html", "/index.htm", "/", "", "/README.md", "/CMakeLists.txt"}) {
    SCOPED_TRACE(miss);
    auto r = load_asset(assets, miss);
    // An unknown path is a successful answer holding nothing, not an error.
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  }
}

TEST(EmbeddedAssets, ScriptHashesCoverEveryScript) {
  const auto& assets = vorn::web::embedded_assets();
  // A SHA-256 digest has 32 bytes, which base64 writes as 43 characters and one "=".
  const std::regex format("^sha256-[A-Za-z0-9+/]{43}=$");
  std::vector<std::string> expected;
  for (const auto& path : assets.paths) {
    if (path.ends_with(".js") || path.ends_with(".mjs")) expected.push_back(vorn::shell::script_hash(read_source(path)));
  }
  ASSERT_GE(expected.size(), 2u);  // bridge.js and app.js at least
  // A copy, because the table is const and the sort below must reorder it. Sorting both sides
  // makes the comparison independent of order but still sensitive to a missing or extra hash.
  auto actual = assets.script_hashes;
  for (const auto& h : actual) EXPECT_TRUE(std::regex_match(h, format)) << h;
  std::sort(expected.begin(), expected.end());
  std::sort(actual.begin(), actual.end());
  EXPECT_EQ(actual, expected);
}

TEST(EmbeddedAssets, ScriptHashOfKnownInput) {
  const std::string abc = "abc";
  EXPECT_EQ(vorn::shell::script_hash({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
            "sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

TEST(EmbeddedAssets, BrokenCompressedDataIsAnError) {
  const std::vector<std::uint8_t> garbage = {0xff, 0x00, 0x13, 0x37, 0x42};
  EXPECT_FALSE(vorn::shell::brotli_decompress(garbage).has_value());
  // A valid stream cut short.
  auto good = vorn::web::embedded_assets().find_compressed("/index.html");
  ASSERT_TRUE(good);
  // The first half of a good stream holds no bad bytes, so the decoder runs out of input and must
  // report that rather than corruption.
  std::vector<std::uint8_t> cut(good->begin(), good->begin() + static_cast<long>(good->size() / 2));
  auto r = vorn::shell::brotli_decompress(cut);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("truncated"), std::string::npos);
}

TEST(EmbeddedAssets, MimeTypes) {
  struct Case {
    const char* path;
    const char* mime;
  } cases[] = {{"/index.html", "text/html"},      {"/a/b.js", "text/javascript"},
               {"/w.mjs", "text/javascript"},     {"/s.CSS", "text/css"},
               {"/m.wasm", "application/wasm"},   {"/i.webp", "image/webp"},
               {"/i.svg", "image/svg+xml"},       {"/s.ogg", "audio/ogg"},
               {"/favicon.ico", "image/vnd.microsoft.icon"},
               {"/_redirects", "application/octet-stream"}, {"/x.unknown", "application/octet-stream"}};
  // Extensions match in any case ("/s.CSS"); a name without a known one falls back to
  // application/octet-stream.
  for (const auto& c : cases) EXPECT_EQ(vorn::shell::mime_type_for_path(c.path), c.mime) << c.path;
}

TEST(EmbeddedAssets, PolicyAdmitsOwnOriginAndHashesOnly) {
  const auto& assets = vorn::web::embedded_assets();
  std::string csp = vorn::shell::content_security_policy(assets, "vorn-app://localhost");
  auto script_src = csp.substr(csp.find("script-src"));
  // Keeps just the script-src directive, since the banned sources below are checked against
  // scripts alone.
  script_src = script_src.substr(0, script_src.find(';'));
  for (const auto& h : assets.script_hashes) EXPECT_NE(script_src.find("'" + h + "'"), std::string::npos);
  for (const char* banned : {"http:", "https:", "*", "'unsafe-eval'", "'unsafe-inline'", "data:"}) {
    EXPECT_EQ(script_src.find(banned), std::string::npos) << banned;
  }
  // Checked over the whole policy, so no directive may name an http or https source.
  EXPECT_EQ(csp.find("http"), std::string::npos);
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
}

}  // namespace
