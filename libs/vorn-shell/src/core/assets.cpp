/*
 * Turns a compressed embedded asset into bytes with a MIME type, and builds the script hashes and
 * Content-Security-Policy text for pages. A lookup passes the path to the asset set's finder,
 * decompresses what it returns and picks the type from the path's extension. A path without an
 * asset is an empty optional, while damaged data is an error. The policy takes its script hashes
 * ready-made from the asset set, in the form the hashing function here returns. Nothing is cached,
 * so each load decompresses again.
 */
#include "vorn/shell/core/assets.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>

#include <array>

namespace vorn::shell {

Result<std::vector<std::uint8_t>, std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return vorn::fail(std::string("brotli: out of memory"));
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  std::size_t avail_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The decoder gets the whole input up front and advances next_in and avail_in itself; each pass
  // only empties the 64 KiB chunk into the result, so larger output takes several passes.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), chunk.data(), next_out);
  }
  std::string error;
  if (result == BROTLI_DECODER_RESULT_ERROR) {
    error = std::string("brotli: ") +
            BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
  } else if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
    // No further input exists to supply, so a decoder asking for more means the stream was cut
    // short; empty input ends here too.
    error = "brotli: truncated stream";
  } else if (avail_in != 0) {
    // The stream ended properly but input was left over, so the data is not exactly one stream and
    // is refused.
    error = "brotli: trailing bytes after the stream";
  }
  // Must come after the error text is read from the state and before either return, as nothing
  // else frees it.
  BrotliDecoderDestroyInstance(state);
  if (!error.empty()) return vorn::fail(std::move(error));
  return out;
}

Result<std::optional<Asset>, std::string> load_asset(const EmbeddedAssets& assets, std::string_view path) {
  if (!assets.find_compressed) return std::optional<Asset>{};
  auto compressed = assets.find_compressed(path);
  if (!compressed) return std::optional<Asset>{};
  auto bytes = brotli_decompress(*compressed);
  if (!bytes) return vorn::fail("asset " + std::string(path) + ": " + bytes.error());
  return std::optional<Asset>(Asset{std::move(*bytes), std::string(mime_type_for_path(path))});
}

std::string_view mime_type_for_path(std::string_view path) {
  struct Entry {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"},
      {".map", "application/json"},  {".wasm", "application/wasm"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".webp", "image/webp"},       {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"}, {".ogg", "audio/ogg"},
      {".mp3", "audio/mpeg"},        {".woff", "font/woff"},
      {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
      {".txt", "text/plain"},        {".md", "text/markdown"},
      {".pdf", "application/pdf"},   {".xml", "application/xml"},
  };
  // Only the last path segment counts, so a dot in a folder name is no extension: "v1.2/readme"
  // gets the fallback type, "a/app.min.JS" gives ".js".
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& e : kTypes) {
    if (e.ext == ext) return e.mime;
  }
  return "application/octet-stream";
}

std::string script_hash(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  // A 32-byte digest needs 4 * 11 = 44 Base64 characters; the extra byte holds the NUL that
  // EVP_EncodeBlock writes, and the resize to its returned length drops it.
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  return "sha256-" + b64;
}

std::string content_security_policy(const EmbeddedAssets& assets, std::string_view self_origin) {
  std::string hashes;
  // Each hash brings its own leading space and the single quotes CSP requires, so an empty list
  // leaves script-src well formed.
  for (const auto& h : assets.script_hashes) {
    hashes += " '";
    hashes += h;
    hashes += "'";
  }
  std::string self(self_origin);
  // "vorn-pin:" is the application's own pinned channel to the media server,
  // not a remote origin the page can reach directly.
  return "default-src 'self' " + self + "; script-src 'self' " + self + hashes +
         "; style-src 'self' " + self + " 'unsafe-inline'; img-src 'self' " + self +
         " data: blob: vorn-pin:; media-src 'self' " + self + " blob: vorn-pin:; connect-src 'self' " +
         self + " vorn-pin:; font-src 'self' " + self + " data:; worker-src 'self' " + self +
         " blob:; object-src 'none'; base-uri 'self'; frame-ancestors 'none'; form-action 'self'";
}

}  // namespace vorn::shell
