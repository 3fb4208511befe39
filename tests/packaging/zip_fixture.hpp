#pragma once
// Package fixtures made at test time: a small ZIP writer that can also
// write what no sound tool writes (lying sizes, flipped CRCs, overlapping
// members, links, raw name bytes), and wrappers over the real compressors
// (7zz for stored, deflate, Deflate64, bzip2, LZMA and PPMd; the zstd
// program for zstd members).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "plugins/package_archive.hpp"
#include "temp_dir.hpp"

namespace vorn::packaging_test {

struct ZipEntry {
  std::string name;      // raw name bytes as stored
  std::string data;      // the stored (possibly compressed) bytes
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::optional<std::uint32_t> crc;        // default: CRC-32 of `plain`
  std::optional<std::uint64_t> uncompressed_size;  // default: plain.size()
  std::string plain;     // the uncompressed content (for CRC and size)
  bool unix_link = false;
  std::optional<std::size_t> alias_of;  // central entry pointing at another entry's data
};

/// A stored entry.
[[nodiscard]] ZipEntry stored(std::string name, std::string content);

struct ZipOptions {
  bool zip64 = false;  // write ZIP64 end records and offsets
};
[[nodiscard]] std::string build_zip(const std::vector<ZipEntry>& entries, const ZipOptions& options = {});
void write_file(const std::filesystem::path& file, const std::string& bytes);
[[nodiscard]] std::string read_file(const std::filesystem::path& file);

/// Files (relative name → content) packed by 7zz with one method
/// ("Copy", "Deflate", "Deflate64", "BZip2", "LZMA", "PPMd").
[[nodiscard]] std::string seven_zip(const std::map<std::string, std::string>& files, const std::string& method,
                                    const std::filesystem::path& scratch);
/// The first member of a ZIP as an entry (its raw compressed bytes).
[[nodiscard]] ZipEntry first_entry(const std::string& zip);
/// A zstd member made by the zstd program.
[[nodiscard]] ZipEntry zstd_entry(std::string name, std::string content, const std::filesystem::path& scratch);

/// A manifest for a plugin whose library is "plugin.so".
[[nodiscard]] std::string manifest_json(const std::string& id, const std::string& platform = "linux-x64",
                                        const std::string& binary = "plugin.so");

namespace fs = std::filesystem;
namespace pk = plugins::packaging;

// A deterministic, partly compressible payload.
inline std::string payload(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = (i % 3 == 0) ? static_cast<char>(x >> 24) : static_cast<char>('a' + (i / 7) % 26);
  }
  return s;
}

inline std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets its own TMPDIR, so the private parent is
// <tmp>/vorn-<uid> and nothing else shares it.
class PackagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_tmp_ = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    fs::create_directories(sentinel());
    write_file(sentinel() / "keep", "keep");
  }
  void TearDown() override {
    if (old_tmp_) ::setenv("TMPDIR", old_tmp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  fs::path scratch() const { return tmp_.path() / "scratch"; }
  fs::path sentinel() const { return tmp_.path() / "sentinel"; }
  fs::path parent() const { return tmp_.path() / fmt::format("vorn-{}", ::getuid()); }
  fs::path package(const std::string& bytes, const std::string& name = "pkg.vpz") {
    const fs::path p = tmp_.path() / "in" / name;
    write_file(p, bytes);
    return p;
  }
  static std::map<std::string, std::string> plugin_files() {
    return {{"manifest.json", manifest_json("fixture")},
            {"plugin.so", payload(70000, 1)},
            {"lib/data.bin", payload(200000, 2)},
            {"typescript/index.js", "export const x = 1;\n"}};
  }

  test_support::TempDir tmp_{"vorn-packaging-test"};
  std::optional<std::string> old_tmp_;
};

}  // namespace vorn::packaging_test
