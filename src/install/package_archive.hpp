#pragma once
// The ZIP reader of plugin packages (module `plugins::packaging`). One
// `PackageArchive` holds one opened package file; its members are listed
// from the central directory in one pass when it is opened, and every
// member's content is then read from that same file (never reopened by
// path), so what extraction writes and what the digest covers are the same
// bytes.
//
// Opening refuses what no package needs and what would let one member hide
// behind another: a file above the size cap, more members than the cap,
// names that nest directories deeper than the depth cap or imply more
// distinct directories than the directory cap (counted as the names are
// listed), names that start with "./",
// encrypted members, two members with the same name (compared with "\" as
// "/", "." and empty components dropped, a trailing "/" ignored) and members
// whose data overlap. Names are decoded once: UTF-8 when the member is
// flagged so, else code page 437. Content reads check every member's CRC-32
// and its size, and count decompressed bytes against the uncompressed cap.
//
// Stored members are copied directly and deflate members inflated with
// zlib; bzip2, LZMA, PPMd and zstd go through libarchive's reader (one
// member at a time, never its write-to-disk path), Deflate64 through
// libunarr. Not thread-safe: one thread uses an archive at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vorn/base/result.hpp>

namespace vorn::plugins::packaging {

/// Defences against packages that would fill the disk or memory.
inline constexpr std::uint64_t kMaxPackageFileBytes = std::uint64_t{1} << 30;          // 1 GiB
inline constexpr std::uint64_t kMaxUncompressedBytes = std::uint64_t{2} << 30;         // 2 GiB
inline constexpr std::size_t kMaxPackageMembers = 65536;
/// Every component of a member's name becomes a directory on extraction, and
/// a directory member is nothing but names: these bound what the names of
/// one package may make, far above what a plugin's tree needs (its library,
/// manifest, scripts and assets, a few levels and some dozens of folders).
inline constexpr std::size_t kMaxDirectoryDepth = 32;
inline constexpr std::size_t kMaxPackageDirectories = 4096;

struct PackageLimits {
  std::uint64_t max_file_bytes = kMaxPackageFileBytes;
  std::uint64_t max_uncompressed_bytes = kMaxUncompressedBytes;
  std::size_t max_members = kMaxPackageMembers;
  std::size_t max_directory_depth = kMaxDirectoryDepth;
  std::size_t max_directories = kMaxPackageDirectories;
};

/// One member as the central directory lists it.
struct ArchiveMember {
  std::string name;  // decoded to UTF-8; may hold a NUL
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_offset = 0;  // local header
  std::uint64_t data_offset = 0;   // first byte of the (compressed) data
  std::uint64_t central_offset = 0;
  bool is_directory = false;  // name ends in "/" or "\"
  bool is_link = false;       // a Unix symbolic link by its recorded mode
};

/// A failed content read. `plain` errors (the uncompressed cap) are shown
/// as they are; the others are wrapped by the caller ("Failed to extract
/// file: {}", "Failed to read file content: {}").
struct MemberError {
  std::string text;
  bool plain = false;
};

/// Receives a member's content piece by piece; an error stops the read.
using ContentSink = std::function<Result<void, std::string>(std::span<const std::byte>)>;

/// Memory a member's content is read into, lent by the caller piece by
/// piece: `lend` gives the space for the next bytes (never empty) or an
/// error that stops the read; `filled(n)` says that the first n bytes of the
/// space last lent now hold content.
class ContentSpace {
 public:
  virtual ~ContentSpace() = default;
  [[nodiscard]] virtual Result<std::span<std::byte>, std::string> lend() = 0;
  virtual void filled(std::size_t n) = 0;
};

/// The comparison key of a member name for the duplicate check.
[[nodiscard]] std::string member_key(std::string_view name);

/// Code page 437 bytes as UTF-8.
[[nodiscard]] std::string cp437_to_utf8(std::string_view bytes);

class PackageArchive {
 public:
  /// Opens and lists a package. Errors are whole texts: "Failed to open
  /// .vpz file: {}", "Failed to read ZIP archive: {}", "Package file
  /// exceeds the size limit of {} bytes", "Package has more than {}
  /// members", "Package nests directories more than {} levels deep",
  /// "Package names more than {} directories", "Package member names start
  /// with \"./\" ({}): ...", "Duplicate member in archive: {}",
  /// "Overlapping members in archive".
  [[nodiscard]] static Result<PackageArchive, std::string> open(const std::filesystem::path& file,
                                                                const PackageLimits& limits = {});
  PackageArchive(PackageArchive&&) noexcept;
  PackageArchive& operator=(PackageArchive&&) noexcept;
  ~PackageArchive();

  /// Members in central-directory order.
  [[nodiscard]] const std::vector<ArchiveMember>& members() const;
  /// The member whose decoded name is exactly `name`.
  [[nodiscard]] std::optional<std::size_t> find(std::string_view name) const;
  /// Streams a member's uncompressed content to `sink`, checking its CRC-32
  /// and size; the bytes count against the archive's uncompressed cap.
  [[nodiscard]] Result<void, MemberError> read(std::size_t index, const ContentSink& sink);
  /// The same content, checks and errors as `read`, into the caller's
  /// memory: a stored member is read from the file straight into it (its
  /// CRC-32 taken there), the others are decoded and copied in.
  [[nodiscard]] Result<void, MemberError> read_into(std::size_t index, ContentSpace& space);
  /// Starts a new pass over the members: the uncompressed cap counts from
  /// zero again (extraction and the digest each read every member once).
  void restart_uncompressed_count();
  /// The package file's length in bytes.
  [[nodiscard]] std::uint64_t file_size() const;

 private:
  struct State;
  explicit PackageArchive(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vorn::plugins::packaging
