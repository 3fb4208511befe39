/*
 * Hashes plugin packages and plain files, and turns the comparison with an expected digest into a
 * result. The overloads taking a path open the package and end in the same archive pass as those
 * given an opened one. A signature record is judged before any digest is taken, so a missing or
 * unsupported record costs no read. Two kinds of bad news stay apart: a package that cannot be
 * read is the Result's error, while a mismatch is a successful Result whose status is failed.
 */
#include "install/verification.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <vorn/base/aligned_buffer.hpp>
#include <vorn/base/syscall.hpp>

#include "digest/sha256.hpp"
#include "install/member_read_ahead.hpp"

namespace vorn::plugins {

namespace fs = std::filesystem;

namespace {
// Bytes asked for per read, 1 MiB: a file of 2.5 MiB takes three full or partial reads, then one
// that returns 0.
constexpr std::size_t kFileChunk = std::size_t{1} << 20;
}  // namespace

// Sorts indices instead of members, so the archive keeps its own order and the digest does not
// depend on how the package was packed. With members "b.txt", "signature.json", "a.txt", order is
// {0, 2} and sorts to {2, 0}: the hash takes "a.txt", its content, "b.txt", its content.
Result<std::string, std::string> package_digest(packaging::PackageArchive& archive) {
  const auto& members = archive.members();
  std::vector<std::size_t> order;
  order.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::string& name = members[i].name;
    // The whole name is compared, so "lib/signature.json" is still hashed; the root one is left
    // out because a signature cannot cover itself.
    if (name == "signature.json" || members[i].is_directory) continue;
    order.push_back(i);
  }
  // std::string compares bytes as unsigned: "B" before "a", a prefix first.
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return members[a].name < members[b].name; });
  // The reads and their CRC checks run a few MiB ahead on a helper thread,
  // so this thread only hashes.
  digest::Sha256 sha;
  // Both callbacks feed the one hasher, so each name must arrive before its own content. How the
  // content is cut into pieces does not change the digest; the order of the pieces does.
  auto fed = packaging::read_members_ahead(
      archive, order, [&](std::size_t i) { sha.update(std::string_view(members[i].name)); },
      [&sha](std::span<const std::byte> piece) -> Result<void, std::string> {
        sha.update(piece);
        return {};
      });
  if (!fed) {
    // A plain error goes out unchanged; the others get the prefix about file content.
    if (fed.error().plain) return fail(std::move(fed).error().text);
    return fail(fmt::format("Failed to read file content: {}", fed.error().text));
  }
  return sha.finish_hex();
}

Result<std::string, std::string> package_digest(const fs::path& package, const packaging::PackageLimits& limits) {
  VORN_TRY(auto archive, packaging::PackageArchive::open(package, limits));
  return package_digest(archive);
}

Result<std::string, std::string> file_sha256(const fs::path& file) {
  // Read in large pieces: the same digest as one read of the whole file,
  // with memory that does not grow with it.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(fmt::format("Failed to read plugin file: {}", errno_text(errno)));
  AlignedBuffer buf(kFileChunk);
  digest::Sha256 sha;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // An interrupted read has transferred nothing, so repeating it neither skips nor doubles
      // bytes.
      if (errno == EINTR) continue;
      return fail(fmt::format("Failed to read plugin file: {}", errno_text(errno)));
    }
    if (n == 0) break;
    // A read may return less than the buffer holds; only the n bytes just read count, as the rest
    // is stale. An empty file never gets here and yields the SHA-256 of no input.
    sha.update(std::span(buf.data(), static_cast<std::size_t>(n)));
  }
  return sha.finish_hex();
}

Result<std::string, std::string> calculate_package_hash(const fs::path& file) {
  // The case matters: "a.VPZ" is hashed as a raw file, which gives another digest than its members
  // would.
  if (file.extension().native() == ".vpz") return package_digest(file);
  return file_sha256(file);
}

namespace {

// The texts are compared as they stand, so an expected digest that differs only in letter case
// fails. On success the signature is built anew from the computed digest, and its last field stays
// empty whatever the caller's record held.
VerificationResult compare_digest(const std::string& actual, std::string_view expected) {
  if (actual == expected) {
    return VerificationResult{VerificationStatus::verified, "SHA256 hash matches expected value",
                              PluginSignature{"sha256", actual, std::nullopt}};
  }
  return VerificationResult{VerificationStatus::failed,
                            fmt::format("SHA256 hash mismatch. Expected: {}, Got: {}", expected, actual), std::nullopt};
}

// The answer that needs no digest, if the record gives one.
std::optional<VerificationResult> record_refusal(const std::optional<PluginSignature>& record) {
  // No record means unverified, not failed: callers can tell an unsigned package from a wrong one.
  if (!record)
    return VerificationResult{VerificationStatus::unverified, "No signature provided for verification", std::nullopt};
  if (record->algorithm != "sha256") {
    return VerificationResult{VerificationStatus::failed,
                              fmt::format("Unsupported signature algorithm: {}", record->algorithm), std::nullopt};
  }
  return std::nullopt;
}

}  // namespace

Result<VerificationResult, std::string> verify_digest(const fs::path& package, std::string_view expected) {
  VORN_TRY(const std::string actual, package_digest(package));
  return compare_digest(actual, expected);
}

Result<VerificationResult, std::string> verify_digest(packaging::PackageArchive& archive, std::string_view expected) {
  // Must come before the digest, since this archive may have been read already; the path overload
  // opens a fresh one and needs no restart.
  archive.restart_uncompressed_count();
  VORN_TRY(const std::string actual, package_digest(archive));
  return compare_digest(actual, expected);
}

Result<VerificationResult, std::string> verify_signature_record(const fs::path& package,
                                                                const std::optional<PluginSignature>& record) {
  // No answer here also proves that the record holds a value, which the dereference below relies
  // on.
  if (auto answer = record_refusal(record)) return std::move(*answer);
  return verify_digest(package, record->value);
}

Result<VerificationResult, std::string> verify_signature_record(packaging::PackageArchive& archive,
                                                                const std::optional<PluginSignature>& record) {
  if (auto answer = record_refusal(record)) return std::move(*answer);
  return verify_digest(archive, record->value);
}

}  // namespace vorn::plugins
