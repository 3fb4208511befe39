/*
 * Lists a ZIP package's members from its central directory and streams their bytes out under a
 * size cap, checking length and CRC-32. Opening takes a descriptor and runs the listing, which
 * refuses a malformed directory before a caller can read anything, so the read paths rely on
 * offsets and sizes already shown to lie inside the file. Both ways of reading pass through
 * read_member, which wraps the decoder chosen by compression method. The decoders share two work
 * buffers and one running byte total in State, so an archive serves one read at a time.
 */
#include "install/package_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unarr.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <vorn/base/aligned_buffer.hpp>
#include <vorn/base/syscall.hpp>
#include <vorn/base/utf8.hpp>

namespace vorn::plugins::packaging {

namespace fs = std::filesystem;

namespace {

// Unit of the two work buffers, each four of these: 4 * 65536 = 262144 bytes.
constexpr std::size_t kPiece = 65536;
// Record signatures as le32 returns them, low byte first in the file: 0x04034b50 is stored as the
// bytes 50 4b 03 04.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
// Bits of a member's general purpose flags. Either encryption bit makes read_member refuse the
// member, the UTF-8 bit decides how list decodes the name, and the descriptor bit is cleared in
// the header built for libarchive.
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDescriptor = 0x0008;
constexpr std::uint16_t kFlagStrongEncryption = 0x0040;
constexpr std::uint16_t kFlagUtf8 = 0x0800;

// Compression method numbers of the ZIP format. A new one needs a case in read_decoded as well,
// which refuses whatever it does not list.
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kMethodDeflate64 = 9;
constexpr std::uint16_t kMethodBzip2 = 12;
constexpr std::uint16_t kMethodLzma = 14;
constexpr std::uint16_t kMethodZstd = 93;
constexpr std::uint16_t kMethodPpmd = 98;

// Code page 437, bytes 0x80..0xFF.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  // Each byte is widened to unsigned before its shift; as a plain int, a high byte of 0x80 or more
  // would be shifted into the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
// Low half first, to match le32: 0x04034b50 is appended as 50 4b 03 04.
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// Reads exactly `len` bytes at `offset`; false with errno set (0 for a short file).
bool pread_exact(int fd, void* buf, std::size_t len, std::uint64_t offset) {
  // One pread may return fewer bytes than asked for, so the loop goes on until all have arrived.
  // Reading by offset leaves the descriptor's own position alone.
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    const ssize_t n = ::pread(fd, p, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // Reaching the end of the file is no system error and leaves errno at some older value; zero
      // is what read_error_text reports as an unexpected end of file.
      errno = 0;
      return false;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Takes its reason from errno, so it must be called right after the failed read, before another
// call can change it.
std::string read_error_text(const char* what) {
  return errno == 0 ? fmt::format("{}: unexpected end of file", what) : fmt::format("{}: {}", what, errno_text(errno));
}

std::string archive_error(std::string_view why) { return fmt::format("Failed to read ZIP archive: {}", why); }

// One member presented to libarchive's streaming ZIP reader as a package of
// its own: a local header built from the central directory (sizes known, so
// no data descriptor), then the member's compressed bytes from our file.
struct MemberStream {
  // Borrowed from State, which closes it.
  int fd = -1;
  std::string header;
  bool header_sent = false;
  std::uint64_t offset = 0;
  // Compressed bytes not yet read from the file; the stream ends when it reaches zero.
  std::uint64_t remaining = 0;
  std::span<std::byte> buffer;
};

// The read callback for libarchive: the first call hands over the built header, later calls one
// block of compressed data each, and a return of 0 ends the stream. The block stays in the
// stream's buffer until the next call overwrites it.
la_ssize_t member_stream_read(struct archive* a, void* data, const void** out) {
  auto* s = static_cast<MemberStream*>(data);
  if (!s->header_sent) {
    s->header_sent = true;
    *out = s->header.data();
    return static_cast<la_ssize_t>(s->header.size());
  }
  if (s->remaining == 0) return 0;
  // Bounded by the member's end, so the decoder is not fed the next member's header. With 300000
  // bytes remaining and a buffer of 262144, the first call asks for 262144 and the second for
  // 37856.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(s->remaining, s->buffer.size()));
  for (;;) {
    const ssize_t n = ::pread(s->fd, s->buffer.data(), want, static_cast<off_t>(s->offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      archive_set_error(a, errno, "%s", errno_text(errno).c_str());
      return -1;
    }
    if (n == 0) {
      // Returning 0 here would look like the regular end of the stream, so a file that became
      // shorter is reported as an error.
      archive_set_error(a, EIO, "unexpected end of file");
      return -1;
    }
    s->offset += static_cast<std::uint64_t>(n);
    s->remaining -= static_cast<std::uint64_t>(n);
    *out = s->buffer.data();
    return n;
  }
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct UnarrArchiveClose {
  void operator()(ar_archive* a) const { ar_close_archive(a); }
};
struct UnarrStreamClose {
  void operator()(ar_stream* s) const { ar_close(s); }
};

// The directories that member names imply, each counted once as the names
// are listed: a tree of name components, each node keyed by its parent's
// number and its own component. Components are split and ".." resolved as
// extraction resolves them, so what is counted is what extraction makes.
class ImpliedDirectories {
 public:
  // Keeps a reference, so the limits must outlive this object; list passes State's own.
  explicit ImpliedDirectories(const PackageLimits& limits) : limits_(limits) {}

  // For "a/b/c.txt" the file part is dropped and the keys "0/a" and "1/b" get the numbers 1 and 2.
  // A later "a/d/" finds "0/a" again and adds only "1/d" as number 3, so a shared parent is
  // counted once.
  Result<void, std::string> add(std::string_view name, bool is_directory) {
    parts_.clear();
    std::size_t start = 0;
    // The bound includes name.size(), so a trailing separator gives one last empty part, which is
    // ignored. For "a/" the starts are 0, then 2, and 3 ends the loop.
    while (start <= name.size()) {
      std::size_t end = start;
      while (end < name.size() && name[end] != '/' && name[end] != '\\') ++end;
      const std::string_view part = name.substr(start, end - start);
      if (part == "..") {
        if (parts_.empty()) return {};  // climbs out: extraction skips the name
        parts_.pop_back();
      } else if (!part.empty() && part != ".") {
        parts_.push_back(part);
      }
      start = end + 1;
    }
    if (!is_directory && !parts_.empty()) parts_.pop_back();  // the file itself
    // Tested before the loop below, so a name that is too deep adds no nodes.
    if (parts_.size() > limits_.max_directory_depth)
      return fail(fmt::format("Package nests directories more than {} levels deep", limits_.max_directory_depth));
    std::size_t parent = 0;
    for (const std::string_view part : parts_) {
      // A component holds no "/", since the name was split there, so the parent's number and the
      // component cannot run together into another pair's key.
      key_ = fmt::format("{}/", parent);
      key_.append(part);
      // The size is taken before the insertion, so numbers start at 1 and 0 is left to stand for
      // the package root.
      const auto [node, added] = nodes_.try_emplace(key_, nodes_.size() + 1);
      if (added && nodes_.size() > limits_.max_directories)
        return fail(fmt::format("Package names more than {} directories", limits_.max_directories));
      parent = node->second;
    }
    return {};
  }

 private:
  const PackageLimits& limits_;
  std::unordered_map<std::string, std::size_t> nodes_;
  // Views into the name given to add; they mean nothing after that call and are cleared at the
  // start of the next.
  std::vector<std::string_view> parts_;
  std::string key_;
};

// True for a name that begins with the folder "." itself ("./manifest.json",
// "./", "." followed by a backslash): what packing a folder as "." gives.
bool names_dot_folder(std::string_view name) {
  // Names such as ".config" or "../a" do not match, because their second character is no
  // separator.
  return name == "." || (name.size() >= 2 && name[0] == '.' && (name[1] == '/' || name[1] == '\\'));
}

}  // namespace

// Bytes below 0x80 are copied unchanged and the others go through the table. The result is valid
// UTF-8 for any input, since the table holds no surrogates.
std::string cp437_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
      continue;
    }
    const char16_t cp = kCp437High[b - 0x80];
    // Code points below 0x800 take two bytes, the rest three: U+00E9 becomes C3 A9 and U+2500
    // becomes E2 94 80. Four-byte forms are not needed, because a char16_t table entry ends at
    // 0xFFFF.
    if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Reduces a name to its components joined by single "/", dropping empty and "." parts, so that
// spellings of the same path compare equal: "a//b", "a\b" and "./a/b/" all give "a/b". A file and
// a directory of the same name therefore share one key.
std::string member_key(std::string_view name) {
  std::string key;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && name[end] != '/' && name[end] != '\\') ++end;
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!key.empty()) key.push_back('/');
      key.append(part);
    }
    start = end + 1;
  }
  return key;
}

// What an open archive holds. It owns the descriptor, and members is filled once by list and only
// read afterwards, so indexes and references into it stay valid for the archive's life.
struct PackageArchive::State {
  int fd = -1;
  std::uint64_t size = 0;
  PackageLimits limits;
  std::vector<ArchiveMember> members;
  // Content bytes produced by all reads since the start or the last restart_uncompressed_count. It
  // never exceeds limits.max_uncompressed_bytes, which lets the cap be tested by subtraction
  // without wrapping below zero.
  std::uint64_t decompressed = 0;
  // Reused by every member read: no allocation per member. Page-aligned:
  // the kernel's copy of a read into them runs at full speed.
  AlignedBuffer in_buf{4 * kPiece};
  // Decoded output. Pieces handed to a sink point into this buffer or the one above, so a sink
  // must use them before it returns and must not read from the same archive meanwhile.
  AlignedBuffer out_buf{4 * kPiece};
  ~State() {
    // Still -1 when opening failed; otherwise this also closes the file on the early returns of
    // open.
    if (fd >= 0) ::close(fd);
  }

  Result<void, std::string> list();
  template <class Decode>
  Result<void, MemberError> read_member(std::size_t index, Decode&& decode);
  Result<void, MemberError> read_decoded(const ArchiveMember& m, const ContentSink& sink, std::uint32_t& crc,
                                         std::uint64_t& produced);
  Result<void, MemberError> read_stored_into(const ArchiveMember& m, ContentSpace& space, std::uint32_t& crc,
                                             std::uint64_t& produced);
  Result<void, MemberError> count(std::span<const std::byte> piece, std::uint32_t& crc, std::uint64_t& produced);
  Result<void, MemberError> read_stored(const ArchiveMember& m, const ContentSink& sink, std::uint32_t& crc,
                                        std::uint64_t& produced);
  Result<void, MemberError> read_deflate(const ArchiveMember& m, const ContentSink& sink, std::uint32_t& crc,
                                         std::uint64_t& produced);
  Result<void, MemberError> read_libarchive(const ArchiveMember& m, const ContentSink& sink, std::uint32_t& crc,
                                            std::uint64_t& produced);
  Result<void, MemberError> read_unarr(const ArchiveMember& m, const ContentSink& sink, std::uint32_t& crc,
                                       std::uint64_t& produced);
  Result<void, MemberError> deliver(std::span<const std::byte> piece, const ContentSink& sink, std::uint32_t& crc,
                                    std::uint64_t& produced);
};

// Fills members and stops at the first rule the package breaks. The steps depend on their order:
// the end record gives the directory's place, the directory gives the local headers, and only the
// local headers give the data offsets that the overlap check at the end compares.
Result<void, std::string> PackageArchive::State::list() {
  // End of central directory: the last signature whose comment fits the file.
  const std::uint64_t tail_len = std::min<std::uint64_t>(size, 22 + 65535);
  std::vector<unsigned char> tail(tail_len);
  if (!pread_exact(fd, tail.data(), tail.size(), size - tail_len)) return fail(archive_error(read_error_text("read")));
  std::optional<std::uint64_t> end_pos;
  // Walks backwards from the last place where the 22-byte record can start. In a file of exactly
  // 22 bytes, i begins at 1 and the test runs once, at 0; a file shorter than 22 bytes skips the
  // loop and is refused below.
  for (std::uint64_t i = tail_len >= 22 ? tail_len - 22 + 1 : 0; i-- > 0;) {
    if (le32(&tail[i]) == kEndSig && i + 22 + le16(&tail[i + 20]) <= tail_len) {
      end_pos = size - tail_len + i;
      break;
    }
  }
  if (!end_pos) return fail(archive_error("no end of central directory record"));
  const unsigned char* e = &tail[*end_pos - (size - tail_len)];
  std::uint64_t disk = le16(e + 4), cd_disk = le16(e + 6), count = le16(e + 10);
  std::uint64_t cd_size = le32(e + 12), cd_offset = le32(e + 16);
  // Entries on this disk, according to the plain record. It is compared with the total further
  // down, after the ZIP64 record may have replaced that total.
  const std::uint64_t count_here = le16(e + 8);

  // The ZIP64 locator, when there is one, occupies the 20 bytes right before the end record.
  // Without its signature the values from the plain record stand.
  if (*end_pos >= 20) {
    unsigned char loc[20];
    if (!pread_exact(fd, loc, sizeof loc, *end_pos - 20)) return fail(archive_error(read_error_text("read")));
    if (le32(loc) == kEnd64LocatorSig) {
      const std::uint64_t end64 = le64(loc + 8);
      unsigned char z[56];
      // The position is compared with the file size before it is used, and by subtraction, since
      // adding 56 to a huge 64-bit offset could wrap around.
      if (end64 > size || size - end64 < sizeof z || !pread_exact(fd, z, sizeof z, end64) || le32(z) != kEnd64Sig)
        return fail(archive_error("damaged ZIP64 end of central directory"));
      disk = le32(z + 16);
      cd_disk = le32(z + 20);
      count = le64(z + 32);
      cd_size = le64(z + 40);
      cd_offset = le64(z + 48);
      if (le64(z + 24) != count) return fail(archive_error("multi-volume archives are not supported"));
    }
  }
  // A plain count of 0xFFFF may be the marker for a total kept in the ZIP64 record, so it is not
  // held against the total.
  if (disk != 0 || cd_disk != 0 || (count_here != count && count_here != 0xFFFF))
    return fail(archive_error("multi-volume archives are not supported"));
  // Checked before the reserve and the loop below, so a declared count cannot by itself cause a
  // huge allocation.
  if (count > limits.max_members) return fail(fmt::format("Package has more than {} members", limits.max_members));
  // Written without cd_offset + cd_size, which could overflow. It also bounds the buffer allocated
  // next by the size of the file.
  if (cd_offset > size || cd_size > size - cd_offset) return fail(archive_error("central directory outside the file"));

  std::vector<unsigned char> cd(cd_size);
  if (!pread_exact(fd, cd.data(), cd.size(), cd_offset)) return fail(archive_error(read_error_text("read")));
  members.reserve(static_cast<std::size_t>(count));
  ImpliedDirectories directories(limits);
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // pos never passes cd.size(), because each entry's full length is checked before pos moves on,
    // so this subtraction cannot wrap. The fixed part of an entry is 46 bytes.
    if (cd.size() - pos < 46 || le32(&cd[pos]) != kCentralSig)
      return fail(archive_error("damaged central directory entry"));
    const unsigned char* h = &cd[pos];
    ArchiveMember m;
    const std::uint16_t made_by = le16(h + 4);
    m.flags = le16(h + 8);
    m.method = le16(h + 10);
    m.crc32 = le32(h + 16);
    m.compressed_size = le32(h + 20);
    m.uncompressed_size = le32(h + 24);
    const std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    std::uint64_t start_disk = le16(h + 34);
    const std::uint32_t external = le32(h + 38);
    m.local_offset = le32(h + 42);
    m.central_offset = cd_offset + pos;
    // Covers the three variable parts together; the name view and the extra field scan below rely
    // on it.
    if (cd.size() - pos - 46 < name_len + extra_len + comment_len)
      return fail(archive_error("damaged central directory entry"));
    const std::string_view raw(reinterpret_cast<const char*>(h + 46), name_len);
    // ZIP64 sizes and offset, present for each field that holds its maximum.
    for (std::size_t x = 0; x + 4 <= extra_len;) {
      const unsigned char* f = h + 46 + name_len + x;
      const std::size_t flen = le16(f + 2);
      // A field that claims more than the rest of the extra area ends the scan, and what was read
      // before it is kept.
      if (x + 4 + flen > extra_len) break;
      if (le16(f) == 0x0001) {
        std::size_t at = 4;
        // Takes the next 8-byte value of this field, or reports that the field is used up. With
        // flen 16 two values fit, at 4 and 12; a third would start at 20 and is refused.
        auto take = [&](std::uint64_t& field) -> bool {
          if (at + 8 > 4 + flen) return false;
          field = le64(f + at);
          at += 8;
          return true;
        };
        // Values are packed without labels, so the order of these tests is part of the format:
        // uncompressed size, compressed size, local offset, then disk. A value is present only
        // when its 32-bit field holds the maximum, and at moves only for those.
        if (m.uncompressed_size == 0xFFFFFFFF && !take(m.uncompressed_size)) return fail(archive_error("damaged ZIP64 field"));
        if (m.compressed_size == 0xFFFFFFFF && !take(m.compressed_size)) return fail(archive_error("damaged ZIP64 field"));
        if (m.local_offset == 0xFFFFFFFF && !take(m.local_offset)) return fail(archive_error("damaged ZIP64 field"));
        if (start_disk == 0xFFFF) {
          if (at + 4 > 4 + flen) return fail(archive_error("damaged ZIP64 field"));
          start_disk = le32(f + at);
        }
      }
      x += 4 + flen;
    }
    if (start_disk != 0) return fail(archive_error("multi-volume archives are not supported"));
    if ((m.flags & kFlagUtf8) != 0) {
      // Refused rather than repaired, so each stored name is valid UTF-8, either checked here or
      // converted from code page 437 below.
      if (!utf8::is_valid(raw)) return fail(archive_error("member name flagged UTF-8 is not valid UTF-8"));
      m.name = std::string(raw);
    } else {
      m.name = cp437_to_utf8(raw);
    }
    m.is_directory = !m.name.empty() && (m.name.back() == '/' || m.name.back() == '\\');
    // The upper byte of "made by" names the system that wrote the entry. Only for 3, Unix, are the
    // upper 16 bits of the external attributes read as a file mode.
    m.is_link = (made_by >> 8) == 3 && S_ISLNK(external >> 16);
    // Counted while the entries are listed, so a package that names too many directories is
    // refused before the rest of its entries are processed.
    VORN_TRY_VOID(directories.add(m.name, m.is_directory));
    members.push_back(std::move(m));
    pos += 46 + name_len + extra_len + comment_len;
  }

  // Where each member's data starts, from its local header.
  for (auto& m : members) {
    unsigned char lh[30];
    if (m.local_offset > size || size - m.local_offset < sizeof lh || !pread_exact(fd, lh, sizeof lh, m.local_offset) ||
        le32(lh) != kLocalSig)
      return fail(archive_error(fmt::format("damaged local header of '{}'", m.name)));
    // The name and extra lengths come from the local header, because its extra field may differ in
    // length from the directory's copy. The sum may still point past the file here; the overlap
    // check below refuses that.
    m.data_offset = m.local_offset + 30 + le16(lh + 26) + le16(lh + 28);
  }

  std::unordered_set<std::string> seen;
  seen.reserve(members.size());
  for (const auto& m : members) {
    // Compares keys, not raw names, so "a/b" and "a//b" in one package are refused as duplicates.
    if (!seen.insert(member_key(m.name)).second) return fail(fmt::format("Duplicate member in archive: {}", m.name));
  }
  // Such names unpack, but nothing that reads a member by its name (the
  // manifest preview, the digest record's file list) finds them.
  for (const auto& m : members) {
    if (names_dot_folder(m.name))
      return fail(fmt::format(
          "Package member names start with \"./\" ('{}'): pack the folder's entries by their own names, not the "
          "folder \".\" (for example: cd <folder> && zip -r ../plugin.vpz *), so that manifest.json is at the top "
          "of the package",
          m.name));
  }

  // Every member's bytes, from its local header to the end of its data,
  // lie before the central directory and apart from every other member's.
  std::vector<const ArchiveMember*> by_offset;
  by_offset.reserve(members.size());
  for (const auto& m : members) by_offset.push_back(&m);
  // Once sorted by start, each member needs comparing only with the end of the one before it.
  std::sort(by_offset.begin(), by_offset.end(),
            [](const ArchiveMember* a, const ArchiveMember* b) { return a->local_offset < b->local_offset; });
  std::uint64_t previous_end = 0;
  for (const ArchiveMember* m : by_offset) {
    // If a member ends at 140, the next may start at 140 but not at 139. A gap is accepted, which
    // leaves room for a data descriptor after the content. Two entries that share one local header
    // fail here too.
    if (m->local_offset < previous_end) return fail(std::string("Overlapping members in archive"));
    // The first test must come first: it keeps the subtraction in the second from wrapping.
    if (m->data_offset > cd_offset || m->compressed_size > cd_offset - m->data_offset)
      return fail(std::string("Overlapping members in archive"));
    previous_end = m->data_offset + m->compressed_size;
  }
  return {};
}

// Counts a piece against the uncompressed cap and folds it into the CRC-32.
Result<void, MemberError> PackageArchive::State::count(std::span<const std::byte> piece, std::uint32_t& crc,
                                                       std::uint64_t& produced) {
  // Tested before anything is added, so a refused piece leaves the total within the limit. With a
  // limit of 100 and 90 already counted, a piece of 10 passes and one of 11 fails.
  if (piece.size() > limits.max_uncompressed_bytes - decompressed)
    return fail(MemberError{
        fmt::format("Package exceeds the uncompressed size limit of {} bytes", limits.max_uncompressed_bytes), true});
  decompressed += piece.size();
  produced += piece.size();
  // libdeflate's CRC-32 folds with carry-less multiplication: a third of
  // zlib's cost, where zlib's would add a quarter to a stored member's digest.
  crc = libdeflate_crc32(crc, piece.data(), piece.size());
  return {};
}

Result<void, MemberError> PackageArchive::State::deliver(std::span<const std::byte> piece, const ContentSink& sink,
                                                         std::uint32_t& crc, std::uint64_t& produced) {
  // A sink therefore sees no empty piece, and for a member without content it is not called at
  // all.
  if (piece.empty()) return {};
  VORN_TRY_VOID(count(piece, crc, produced));
  // The flag in MemberError is true only for the size limit; errors from a sink, the file or a
  // decoder carry false.
  if (auto written = sink(piece); !written) return fail(MemberError{std::move(written).error(), false});
  return {};
}

Result<void, MemberError> PackageArchive::State::read_stored(const ArchiveMember& m, const ContentSink& sink,
                                                             std::uint32_t& crc, std::uint64_t& produced) {
  // Stored bytes are the content itself, so the two sizes must agree before the loop takes one of
  // them as its length.
  if (m.compressed_size != m.uncompressed_size)
    return fail(MemberError{"stored member's sizes differ", false});
  AlignedBuffer& buf = in_buf;
  std::uint64_t offset = m.data_offset;
  std::uint64_t left = m.compressed_size;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    if (!pread_exact(fd, buf.data(), n, offset)) return fail(MemberError{read_error_text("read"), false});
    VORN_TRY_VOID(deliver(std::span(buf.data(), n), sink, crc, produced));
    offset += n;
    left -= n;
  }
  return {};
}

// Like read_stored, but the file is read straight into the receiver's memory, which saves a copy.
// It uses count instead of deliver, because the bytes are already where they belong.
Result<void, MemberError> PackageArchive::State::read_stored_into(const ArchiveMember& m, ContentSpace& space,
                                                                  std::uint32_t& crc, std::uint64_t& produced) {
  if (m.compressed_size != m.uncompressed_size)
    return fail(MemberError{"stored member's sizes differ", false});
  std::uint64_t offset = m.data_offset;
  std::uint64_t left = m.compressed_size;
  while (left > 0) {
    // The space must offer at least one byte each time: an empty one would give n = 0 and the loop
    // would make no progress.
    auto lent = space.lend();
    if (!lent) return fail(MemberError{std::move(lent).error(), false});
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, lent->size()));
    if (!pread_exact(fd, lent->data(), n, offset)) return fail(MemberError{read_error_text("read"), false});
    VORN_TRY_VOID(count(lent->first(n), crc, produced));
    // Reported only after the read and the cap check have passed, so the receiver does not count
    // bytes that were refused.
    space.filled(n);
    offset += n;
    left -= n;
  }
  return {};
}

Result<void, MemberError> PackageArchive::State::read_deflate(const ArchiveMember& m, const ContentSink& sink,
                                                              std::uint32_t& crc, std::uint64_t& produced) {
  // Raw deflate straight through zlib, the decoder libarchive would use,
  // without a reader object per member.
  z_stream z{};
  // Negative window bits tell zlib to expect no header or trailer; 15 allows the full 32 KiB
  // window.
  if (inflateInit2(&z, -15) != Z_OK) return fail(MemberError{"cannot start the deflate decoder", false});
  // Releases the decoder's memory on each way out, including a sink's error in the middle of the
  // member.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  std::uint64_t offset = m.data_offset;
  std::uint64_t left = m.compressed_size;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0) {
      if (left == 0) return fail(MemberError{"Truncated ZIP file data", false});
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in_buf.size()));
      if (!pread_exact(fd, in_buf.data(), n, offset)) return fail(MemberError{read_error_text("read"), false});
      offset += n;
      left -= n;
      z.next_in = reinterpret_cast<Bytef*>(in_buf.data());
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = reinterpret_cast<Bytef*>(out_buf.data());
    z.avail_out = static_cast<uInt>(out_buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      return fail(MemberError{fmt::format("corrupt deflate data ({})", z.msg ? z.msg : "unknown error"), false});
    // May be zero when the decoder has only taken in input; deliver ignores an empty piece.
    const std::size_t got = out_buf.size() - z.avail_out;
    if (rc == Z_BUF_ERROR && got == 0 && z.avail_in != 0)
      return fail(MemberError{"corrupt deflate data", false});
    VORN_TRY_VOID(deliver(std::span(out_buf.data(), got), sink, crc, produced));
  }
  return {};
}

Result<void, MemberError> PackageArchive::State::read_libarchive(const ArchiveMember& m, const ContentSink& sink,
                                                                 std::uint32_t& crc, std::uint64_t& produced) {
  // Declared before the reader, so it is destroyed after it; libarchive keeps a pointer to it
  // through the callback.
  MemberStream stream;
  stream.fd = fd;
  stream.offset = m.data_offset;
  stream.remaining = m.compressed_size;
  stream.buffer = in_buf.span();
  // A local header of our own: the central directory's method, CRC and
  // sizes, no data descriptor, a one-letter name.
  put32(stream.header, kLocalSig);
  put16(stream.header, 63);
  // The descriptor bit must go, or the reader would look for sizes after the data instead of in
  // this header. The remaining bits are kept, since some of them describe how the method encoded
  // its data.
  put16(stream.header, static_cast<std::uint16_t>(m.flags & ~(kFlagDescriptor | kFlagUtf8)));
  put16(stream.header, m.method);
  put16(stream.header, 0);
  put16(stream.header, 0x21);
  put32(stream.header, m.crc32);
  put32(stream.header, static_cast<std::uint32_t>(m.compressed_size));
  put32(stream.header, static_cast<std::uint32_t>(m.uncompressed_size));
  put16(stream.header, 1);
  put16(stream.header, 0);
  // Completes the header at 31 bytes: 30 fixed ones and this name, whose length was given as 1
  // above.
  stream.header.push_back('m');

  std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
  if (!a) return fail(MemberError{"out of memory", false});
  // Only the streaming reader is enabled: it works forward from a local header, and this stream
  // has no central directory to seek to.
  archive_read_support_format_zip_streamable(a.get());
  if (archive_read_open(a.get(), &stream, nullptr, member_stream_read, nullptr) != ARCHIVE_OK)
    return fail(MemberError{archive_error_string(a.get()) ? archive_error_string(a.get()) : "unreadable member", false});
  struct archive_entry* entry = nullptr;
  // A mere warning is accepted. ARCHIVE_FAILED and ARCHIVE_FATAL are lower than ARCHIVE_WARN and
  // end the read.
  if (archive_read_next_header(a.get(), &entry) < ARCHIVE_WARN)
    return fail(MemberError{archive_error_string(a.get()) ? archive_error_string(a.get()) : "unreadable member", false});
  AlignedBuffer& out = out_buf;
  for (;;) {
    const la_ssize_t n = archive_read_data(a.get(), out.data(), out.size());
    if (n < 0) {
      const char* why = archive_error_string(a.get());
      return fail(MemberError{why ? why : "unreadable member data", false});
    }
    if (n == 0) break;
    VORN_TRY_VOID(deliver(std::span(out.data(), static_cast<std::size_t>(n)), sink, crc, produced));
  }
  return {};
}

Result<void, MemberError> PackageArchive::State::read_unarr(const ArchiveMember& m, const ContentSink& sink,
                                                            std::uint32_t& crc, std::uint64_t& produced) {
  // libunarr reads from a path; the process's own descriptor names the very
  // file this archive opened, whatever has since happened to its path.
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  std::unique_ptr<ar_stream, UnarrStreamClose> stream(ar_open_file(self.c_str()));
  if (!stream) return fail(MemberError{"cannot open the package for Deflate64", false});
  // Declared after the stream it reads from, so it is closed first.
  std::unique_ptr<ar_archive, UnarrArchiveClose> ar(ar_open_zip_archive(stream.get(), false));
  if (!ar) return fail(MemberError{"cannot read the package for Deflate64", false});
  // Goes straight to the directory entry whose position list recorded, so no search by name is
  // needed.
  if (!ar_parse_entry_at(ar.get(), static_cast<off64_t>(m.central_offset)))
    return fail(MemberError{"cannot find the member for Deflate64", false});
  const std::size_t total = ar_entry_get_size(ar.get());
  // The decoder has read the directory entry itself; a difference means that it and list do not
  // agree about this member.
  if (total != m.uncompressed_size) return fail(MemberError{"member size differs from its directory entry", false});
  AlignedBuffer& out = out_buf;
  std::size_t left = total;
  while (left > 0) {
    const std::size_t n = std::min(left, out.size());
    // The cap is checked before asking for more output.
    if (n > limits.max_uncompressed_bytes - decompressed)
      return fail(MemberError{
          fmt::format("Package exceeds the uncompressed size limit of {} bytes", limits.max_uncompressed_bytes), true});
    // Asks for exactly n bytes, and a shorter result counts as failure, so the loop ends with the
    // whole member delivered.
    if (!ar_entry_uncompress(ar.get(), out.data(), n)) return fail(MemberError{"corrupt Deflate64 data", false});
    VORN_TRY_VOID(deliver(std::span(out.data(), n), sink, crc, produced));
    left -= n;
  }
  return {};
}

// These members are defined after State because destroying the pointer needs its complete type.
PackageArchive::PackageArchive(std::unique_ptr<State> state) : state_(std::move(state)) {}
PackageArchive::PackageArchive(PackageArchive&&) noexcept = default;
PackageArchive& PackageArchive::operator=(PackageArchive&&) noexcept = default;
PackageArchive::~PackageArchive() = default;

Result<PackageArchive, std::string> PackageArchive::open(const fs::path& file, const PackageLimits& limits) {
  auto state = std::make_unique<State>();
  state->limits = limits;
  state->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (state->fd < 0) return fail(fmt::format("Failed to open .vpz file: {}", errno_text(errno)));
  struct stat st {};
  // Asked of the open descriptor, not the path, so type and size belong to the very file that is
  // read later, even if the path is replaced.
  if (::fstat(state->fd, &st) != 0) return fail(fmt::format("Failed to open .vpz file: {}", errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail(std::string("Failed to open .vpz file: not a regular file"));
  state->size = static_cast<std::uint64_t>(st.st_size);
  if (state->size > limits.max_file_bytes)
    return fail(fmt::format("Package file exceeds the size limit of {} bytes", limits.max_file_bytes));
  // The caller receives an archive only when the whole listing passed; otherwise State is
  // destroyed and closes the file.
  VORN_TRY_VOID(state->list());
  return PackageArchive(std::move(state));
}

const std::vector<ArchiveMember>& PackageArchive::members() const { return state_->members; }

std::uint64_t PackageArchive::file_size() const { return state_->size; }

// The cap covers all reads together, so reading a member twice counts it twice. A caller making
// another pass over the package calls this first.
void PackageArchive::restart_uncompressed_count() { state_->decompressed = 0; }

// Compares the name exactly as list stored it, without reducing it to a key, and scans all
// members, so the cost grows with their number.
std::optional<std::size_t> PackageArchive::find(std::string_view name) const {
  const auto& ms = state_->members;
  for (std::size_t i = 0; i < ms.size(); ++i)
    if (ms[i].name == name) return i;
  return std::nullopt;
}

// The checks around every member read: refused before any byte when
// encrypted or over the cap, and after its bytes when its size or CRC-32
// differs from its directory entry.
template <class Decode>
Result<void, MemberError> PackageArchive::State::read_member(std::size_t index, Decode&& decode) {
  // at throws std::out_of_range for an index that is not in the list, instead of reading beyond
  // it.
  const ArchiveMember& m = members.at(index);
  if ((m.flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0)
    return fail(MemberError{fmt::format("'{}' is encrypted; encrypted members are not supported", m.name), false});
  // Relies on the size the directory claims, to refuse early. A member that produces more than it
  // claims is still stopped by count, which sees the real bytes.
  if (m.uncompressed_size > limits.max_uncompressed_bytes - decompressed)
    return fail(MemberError{
        fmt::format("Package exceeds the uncompressed size limit of {} bytes", limits.max_uncompressed_bytes), true});
  // Both totals belong to this one member and are built up by count as the pieces pass; 0 is the
  // starting value for libdeflate's CRC-32.
  std::uint32_t crc = 0;
  std::uint64_t produced = 0;
  VORN_TRY_VOID(decode(m, crc, produced));
  // By now the content has already gone to the receiver, so a caller must not rely on it until the
  // whole read has succeeded.
  if (produced != m.uncompressed_size)
    return fail(MemberError{fmt::format("'{}' holds {} bytes, its directory entry says {}", m.name, produced,
                                        m.uncompressed_size),
                            false});
  if (crc != m.crc32)
    return fail(MemberError{fmt::format("CRC-32 mismatch in '{}' (expected {:08x}, got {:08x})", m.name, m.crc32, crc),
                            false});
  return {};
}

Result<void, MemberError> PackageArchive::State::read_decoded(const ArchiveMember& m, const ContentSink& sink,
                                                              std::uint32_t& crc, std::uint64_t& produced) {
  // The method comes from the central directory; the one in the member's local header is not
  // consulted.
  switch (m.method) {
    case kMethodStored:
      return read_stored(m, sink, crc, produced);
    case kMethodDeflate:
      return read_deflate(m, sink, crc, produced);
    case kMethodBzip2:
    case kMethodLzma:
    case kMethodZstd:
    case kMethodPpmd:
      return read_libarchive(m, sink, crc, produced);
    case kMethodDeflate64:
      return read_unarr(m, sink, crc, produced);
    default:
      return fail(MemberError{fmt::format("'{}' uses unsupported compression method {}", m.name, m.method), false});
  }
}

// The sink is called on the calling thread, with pieces of at most 262144 bytes, the size of a
// work buffer.
Result<void, MemberError> PackageArchive::read(std::size_t index, const ContentSink& sink) {
  return state_->read_member(index, [&](const ArchiveMember& m, std::uint32_t& crc, std::uint64_t& produced) {
    return state_->read_decoded(m, sink, crc, produced);
  });
}

Result<void, MemberError> PackageArchive::read_into(std::size_t index, ContentSpace& space) {
  return state_->read_member(index, [&](const ArchiveMember& m, std::uint32_t& crc, std::uint64_t& produced) {
    // Only stored content can skip the work buffers, because its bytes in the file are already the
    // final ones.
    if (m.method == kMethodStored) return state_->read_stored_into(m, space, crc, produced);
    // Decoded into the archive's own buffer first, then copied over.
    return state_->read_decoded(
        m,
        [&space](std::span<const std::byte> piece) -> Result<void, std::string> {
          while (!piece.empty()) {
            VORN_TRY(const std::span<std::byte> to, space.lend());
            // A piece may be larger than the space left, so it is split: with 1000 bytes to copy
            // and 300 free, 300 are copied now and the other 700 go to the next space lent. As
            // with stored members, a lent space must not be empty.
            const std::size_t n = std::min(piece.size(), to.size());
            std::memcpy(to.data(), piece.data(), n);
            space.filled(n);
            piece = piece.subspan(n);
          }
          return {};
        },
        crc, produced);
  });
}

}  // namespace vorn::plugins::packaging
