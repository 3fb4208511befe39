/*
 * Writes ZIP archives into a string byte by byte and gets compressed members by running 7zz and
 * zstd on scratch files. build_zip makes two passes: the first appends local headers with their
 * data and records the offsets, the second writes a central directory that uses them, and the end
 * records follow. Members packed by a real compressor come back through first_entry or zstd_entry
 * as ZipEntry values, which a test can alter before handing them to build_zip. Optional fields of
 * an entry override what would be computed from its plain content, and that is how false sizes and
 * CRCs get in.
 */
#include "zip_writer.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vorn::packaging_test {

namespace fs = std::filesystem;

namespace {

// Little-endian, low byte first. Bits above the field's width are dropped without error, so
// 0x12345 is written as 45 23.
void w16(std::string& o, std::uint64_t v) {
  o.push_back(static_cast<char>(v & 0xff));
  o.push_back(static_cast<char>((v >> 8) & 0xff));
}
void w32(std::string& o, std::uint64_t v) {
  w16(o, v & 0xffff);
  w16(o, (v >> 16) & 0xffff);
}
void w64(std::string& o, std::uint64_t v) {
  w32(o, v & 0xffffffffu);
  w32(o, v >> 32);
}
// Reads from the highest byte down, so 50 4b 03 04 gives 0x04034b50. The unsigned cast stops bytes
// from 0x80 up being sign-extended over the others, and at() throws on a truncated archive.
std::uint32_t r32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s.at(at + static_cast<std::size_t>(i)));
  return v;
}
std::uint16_t r16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s.at(at)) |
                                    (static_cast<unsigned char>(s.at(at + 1)) << 8));
}

std::uint32_t crc_of(const ZipEntry& e) {
  return e.crc.value_or(
      static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.plain.data()), static_cast<uInt>(e.plain.size()))));
}

// Version needed, flags, method, time, date and CRC: the same in the
// local header and the central directory.
void write_method_fields(std::string& out, const ZipEntry& e) {
  w16(out, 20);
  w16(out, e.flags);
  w16(out, e.method);
  w16(out, 0);
  // A packed date with year offset 0, month 1 and day 1: (1 << 5) | 1. A plain 0 would mean month
  // 0 and day 0.
  w16(out, 0x21);
  w32(out, crc_of(e));
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("fixture command failed: " + command);
}

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it's
// becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

}  // namespace

ZipEntry stored(std::string name, std::string content) {
  ZipEntry e;
  e.name = std::move(name);
  e.data = content;
  e.plain = std::move(content);
  return e;
}

std::string build_zip(const std::vector<ZipEntry>& entries, const ZipOptions& options) {
  std::string out;
  std::vector<std::uint64_t> offsets(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    // An alias gets no local header or data of its own. Its target must come earlier in the list,
    // since a later entry's offset is still 0 at this point.
    if (e.alias_of) {
      offsets[i] = offsets.at(*e.alias_of);
      continue;
    }
    offsets[i] = out.size();
    w32(out, 0x04034b50);
    write_method_fields(out, e);
    w32(out, e.data.size());
    w32(out, e.uncompressed_size.value_or(e.plain.size()));
    w16(out, e.name.size());
    w16(out, 0);
    out += e.name;
    out += e.data;
  }
  const std::uint64_t cd_offset = out.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Method, CRC and sizes come from the alias's target, so they agree with the shared local
    // header; the name and link flag stay the entry's own.
    const ZipEntry& e = entries[i].alias_of ? entries[*entries[i].alias_of] : entries[i];
    const std::string& name = entries[i].name;
    std::string extra;
    // The 24 bytes are three 64-bit values in fixed order: uncompressed size, compressed size,
    // offset. The all-ones 32-bit fields below send a reader here.
    if (options.zip64) {
      w16(extra, 0x0001);
      w16(extra, 24);
      w64(extra, e.uncompressed_size.value_or(e.plain.size()));
      w64(extra, e.data.size());
      w64(extra, offsets[i]);
    }
    w32(out, 0x02014b50);
    // The high byte 3 marks a Unix host, which makes readers take the upper half of the external
    // attributes as a file mode.
    w16(out, entries[i].unix_link ? 0x031e : 0x0314);
    write_method_fields(out, e);
    w32(out, options.zip64 ? 0xffffffffu : e.data.size());
    w32(out, options.zip64 ? 0xffffffffu : e.uncompressed_size.value_or(e.plain.size()));
    w16(out, name.size());
    w16(out, extra.size());
    w16(out, 0);
    w16(out, 0);
    w16(out, 0);
    w32(out, entries[i].unix_link ? (0120777u << 16) : (0100644u << 16));
    w32(out, options.zip64 ? 0xffffffffu : offsets[i]);
    out += name;
    out += extra;
  }
  const std::uint64_t cd_size = out.size() - cd_offset;
  if (options.zip64) {
    // Taken before the record is written, because the locator after it must point at the record's
    // start.
    const std::uint64_t end64 = out.size();
    w32(out, 0x06064b50);
    // Counts what follows this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    w64(out, 44);
    w16(out, 45);
    w16(out, 45);
    w32(out, 0);
    w32(out, 0);
    w64(out, entries.size());
    w64(out, entries.size());
    w64(out, cd_size);
    w64(out, cd_offset);
    w32(out, 0x07064b50);
    w32(out, 0);
    w64(out, end64);
    w32(out, 1);
  }
  w32(out, 0x06054b50);
  w16(out, 0);
  w16(out, 0);
  w16(out, options.zip64 ? 0xffff : entries.size());
  w16(out, options.zip64 ? 0xffff : entries.size());
  w32(out, options.zip64 ? 0xffffffffu : cd_size);
  w32(out, options.zip64 ? 0xffffffffu : cd_offset);
  w16(out, 0);
  return out;
}

void write_file(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + file.string());
}

std::string read_file(const fs::path& file) {
  std::ifstream f(file, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string seven_zip(const std::map<std::string, std::string>& files, const std::string& method,
                      const fs::path& scratch) {
  const fs::path src = scratch / ("src-" + method);
  // Leftover sources would be packed again, and 7zz adds to an existing archive, so both must go
  // first.
  fs::remove_all(src);
  for (const auto& [name, content] : files) write_file(src / name, content);
  const fs::path zip = scratch / (method + ".zip");
  fs::remove(zip);
  run("cd " + quote(src.string()) + " && 7zz a -tzip -mm=" + method + " -mcu=on " + quote(zip.string()) +
      " . >/dev/null");
  return read_file(zip);
}

ZipEntry first_entry(const std::string& zip) {
  if (r32(zip, 0) != 0x04034b50) throw std::runtime_error("no local header");
  ZipEntry e;
  e.flags = r16(zip, 6);
  e.method = r16(zip, 8);
  // CRC and uncompressed size are kept as overrides because plain stays empty here; build_zip
  // would otherwise compute both from no content.
  e.crc = r32(zip, 14);
  const std::uint32_t csize = r32(zip, 18);
  e.uncompressed_size = r32(zip, 22);
  const std::size_t n = r16(zip, 26), x = r16(zip, 28);
  e.name = zip.substr(30, n);
  e.data = zip.substr(30 + n + x, csize);
  return e;
}

ZipEntry zstd_entry(std::string name, std::string content, const fs::path& scratch) {
  const fs::path in = scratch / "zstd-in", out = scratch / "zstd-out";
  write_file(in, content);
  // The -f lets a repeated call overwrite the previous output. Calls with the same scratch
  // directory share both file names, so they must not overlap.
  run("zstd -q -f -19 " + quote(in.string()) + " -o " + quote(out.string()));
  ZipEntry e;
  e.name = std::move(name);
  e.method = 93;
  e.data = read_file(out);
  e.plain = std::move(content);
  return e;
}

std::string manifest_json(const std::string& id, const std::string& platform, const std::string& binary) {
  return R"({"id":")" + id + R"(","name":"Fixture","version":"1.0.0","platform":")" + platform +
         R"(","binary":{"name":")" + binary + R"("},"plugin_api_version":6,"min_app_version":"0.1.0"})";
}

}  // namespace vorn::packaging_test
