#pragma once
// Package fixtures made at run time: a small ZIP writer that can also
// write what no sound tool writes (lying sizes, flipped CRCs, overlapping
// members, links, raw name bytes), and wrappers over the real compressors
// (7zz for stored, deflate, Deflate64, bzip2, LZMA and PPMd; the zstd
// program for zstd members). Used by the packaging tests and benchmark.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace vorn::packaging_test
