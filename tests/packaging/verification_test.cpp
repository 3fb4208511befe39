// Package digests: golden values, independence from compression and order,
// names decoded alike, refusals shared with extraction, and the checks.

#include <gtest/gtest.h>

#include "digest/sha256.hpp"
#include "install/packaging.hpp"
#include "install/verification.hpp"
#include "zip_fixture.hpp"

namespace vorn::packaging_test {
namespace {

using plugins::PluginSignature;
using plugins::VerificationStatus;

// SHA-256 of no bytes at all, which is also the digest of a package where no member counts.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(digest::sha256_hex(""), kEmptyDigest);
  EXPECT_EQ(digest::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding "a" and then "bc" must equal hashing "abc" at once, as the result may not depend on
  // where the input is split.
  digest::Sha256 pieces;
  pieces.update(std::string_view("a"));
  pieces.update(std::string_view("bc"));
  EXPECT_EQ(pieces.finish_hex(), digest::sha256_hex("abc"));
}

using DigestTest = PackagingTest;

TEST_F(DigestTest, GoldenDigests) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    const char* digest;
  };
  // The hashed stream is each counted member's name followed directly by its content, in byte
  // order of the names. Folders and the top-level signature.json are left out, so the first case
  // hashes "a.txtxlib/byz", 5+1+5+2 = 13 bytes. In the last case 'B' (0x42) comes before 'a'
  // (0x61), giving "B2a1".
  const std::vector<Case> cases = {
      {"the 13-byte stream",
       {stored("lib/", ""), stored("signature.json", "{}"), stored("lib/b", "yz"), stored("a.txt", "x")},
       "4610b9b4bdd53174da6c3db8e8ad26128456ce58425c45a20093a5955a4313dc"},
      {"only a digest record and folders", {stored("signature.json", "{}"), stored("a/", ""), stored("a\\b\\", "")},
       kEmptyDigest},
      {"a digest record inside a folder stays in", {stored("sub/signature.json", "inner"), stored("signature.json", "x")},
       "e375335a2f58db3cc41aa688eb29c40d02108c092d24cb82792cc6749be4b660"},
      {"upper case sorts first", {stored("a", "1"), stored("B", "2")},
       "231ba7c506f15591bf6cb92248089b04eff4900d165e83c9d1f6f4bc717ab94b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto digest = plugins::package_digest(package(build_zip(c.entries)));
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, c.digest);
  }
  // The digest record's own content does not count; a renamed member does.
  auto with_record = [&](const char* record, const char* name) {
    return *plugins::package_digest(package(build_zip({stored("signature.json", record), stored(name, "v")})));
  };
  EXPECT_EQ(with_record("one", "m"), with_record("two", "m"));
  EXPECT_NE(with_record("one", "m"), with_record("one", "n"));
}

TEST_F(DigestTest, EveryMethodAndOrderGivesTheSameDigest) {
  // The expected value is computed here from the plain contents, without any archive, so a mistake
  // shared by all the compression methods would still show.
  const auto files = plugin_files();
  std::string stream;
  for (const auto& [name, content] : files) stream += name + content;  // std::map: byte order
  const std::string expected = digest::sha256_hex(stream);
  for (const std::string method : {"Copy", "Deflate", "Deflate64", "BZip2", "LZMA", "PPMd", "zstd"}) {
    SCOPED_TRACE(method);
    std::string zip;
    if (method == "zstd") {
      std::vector<ZipEntry> entries;
      // Entries go in backwards, so the digest matches only if the members are sorted before
      // hashing.
      for (auto it = files.rbegin(); it != files.rend(); ++it)
        entries.push_back(zstd_entry(it->first, it->second, scratch()));
      zip = build_zip(entries);
    } else {
      zip = seven_zip(files, method, scratch());
    }
    auto digest = plugins::package_digest(package(zip));
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, expected);
  }
}

TEST_F(DigestTest, CodePage437AndUtf8NamesDigestAlike) {
  const std::string content = payload(5000, 4);
  // Byte 0x82 is é in code page 437, while the other entry's name holds the same letter as UTF-8.
  ZipEntry legacy = stored("caf\x82.txt", content);
  ZipEntry flagged = first_entry(seven_zip({{"café.txt", content}}, "Deflate64", scratch()));
  // Method 9 is Deflate64 in the ZIP format; the check makes sure that the entry really was
  // compressed that way.
  ASSERT_EQ(flagged.method, 9);
  auto a = plugins::package_digest(package(build_zip({legacy})));
  auto b = plugins::package_digest(package(build_zip({flagged})));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Equal digests alone could both come from a wrongly decoded name, so the value is also compared
  // with a hash over the UTF-8 name.
  EXPECT_EQ(*a, digest::sha256_hex("café.txt" + content));
}

TEST_F(DigestTest, RefusalsAndReadFailures) {
  ZipEntry corrupt = stored("m", "abc");
  // Not the CRC-32 of "abc", so reading the member must fail even though its bytes are intact.
  corrupt.crc = 7;
  ZipEntry alias = stored("n", "");
  alias.alias_of = 0;
  struct Case {
    const char* what;
    std::string zip;
    std::string error;
  };
  // In the duplicate case the backslash counts as a slash, so both names mean lib/a, and the
  // message shows the second name as it was written.
  const std::vector<Case> cases = {
      {"duplicate", build_zip({stored("lib/a", "1"), stored("lib\\a", "2")}), "Duplicate member in archive: lib\\a"},
      {"overlap", build_zip({stored("m", "abc"), alias}), "Overlapping members in archive"},
      {"corrupt data", build_zip({corrupt}), "Failed to read file content: CRC-32 mismatch in 'm'"},
      {"not a ZIP", "plain text", "Failed to read ZIP archive: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto digest = plugins::package_digest(package(c.zip));
    ASSERT_FALSE(digest);
    // Only the beginning is compared, because the ZIP case leaves the reason after the colon open.
    EXPECT_TRUE(digest.error().starts_with(c.error)) << digest.error();
  }
  // One member of 100 bytes against a cap of 99 goes over by a single byte.
  auto capped = plugins::package_digest(package(build_zip({stored("m", std::string(100, 'x'))})),
                                        {.max_uncompressed_bytes = 99});
  EXPECT_EQ(capped.error(), "Package exceeds the uncompressed size limit of 99 bytes");
}

TEST_F(DigestTest, Checks) {
  const fs::path pkg = package(build_zip({stored("a.txt", "x")}));
  const std::string right = *plugins::package_digest(pkg);

  auto ok = plugins::verify_digest(pkg, right);
  ASSERT_TRUE(ok);
  // The whole text is compared, so field order and an explicit null for the missing signer are
  // part of what is fixed here.
  EXPECT_EQ(*json::to_text(*ok), R"({"status":"verified","message":"SHA256 hash matches expected value",)"
                                 R"("signature":{"algorithm":"sha256","value":")" + right + R"(","signer":null}})");

  std::string upper = right;
  // The comparison is case-sensitive: the same digest in capitals is a mismatch, reported as a
  // failed status in a normal result and not as an error.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto mismatch = plugins::verify_digest(pkg, upper);
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->status, VerificationStatus::failed);
  EXPECT_EQ(mismatch->message, "SHA256 hash mismatch. Expected: " + upper + ", Got: " + right);
  EXPECT_FALSE(mismatch->signature);

  auto none = plugins::verify_signature_record(pkg, std::nullopt);
  EXPECT_EQ(*json::to_text(*none), R"({"status":"unverified","message":"No signature provided for verification","signature":null})");
  // The algorithm is checked before the package is opened.
  auto unsupported = plugins::verify_signature_record(tmp_.path() / "absent.vpz", PluginSignature{"SHA256", right, {}});
  ASSERT_TRUE(unsupported);
  EXPECT_EQ(unsupported->status, VerificationStatus::failed);
  EXPECT_EQ(unsupported->message, "Unsupported signature algorithm: SHA256");
  // With a supported algorithm the absent file is reached and gives an error, where the
  // unsupported one gave a failed result. The two calls differ only in the case of the algorithm's
  // name.
  EXPECT_EQ(plugins::verify_signature_record(tmp_.path() / "absent.vpz", PluginSignature{"sha256", right, {}}).error(),
            "Failed to open .vpz file: No such file or directory");

  // Only the extension "vpz" gets the package digest.
  const std::string bytes = read_file(pkg);
  // The extension is matched by case, so even "p.VPZ" is hashed as plain file bytes, although it
  // holds the same valid package.
  for (const char* name : {"p.VPZ", "p.zip", "p.bin"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(*plugins::calculate_package_hash(package(bytes, name)), digest::sha256_hex(bytes));
  }
  EXPECT_EQ(*plugins::calculate_package_hash(pkg), right);
  EXPECT_EQ(plugins::file_sha256(tmp_.path() / "absent").error(), "Failed to read plugin file: No such file or directory");
}

TEST_F(DigestTest, ExtractionAndDigestShareOneOpenedFile) {
  const std::string original =
      build_zip({stored("manifest.json", manifest_json("fixture")), stored("plugin.so", std::string(1000, 'x'))});
  // Stored under another name, so the reference digest comes from a file that the later swap does
  // not touch.
  const std::string expected = *plugins::package_digest(package(original, "copy.vpz"));
  const fs::path path = package(original);
  // Each pass counts against the cap on its own: one pass fits, two would not.
  auto archive = pk::PackageArchive::open(path, {.max_uncompressed_bytes = 1500});
  ASSERT_TRUE(archive) << archive.error();
  // plugin.so alone is 1000 bytes, so extraction and digest together read more than 2000 against
  // the cap of 1500. A count carried over from this pass would make the later digest fail.
  auto extracted = pk::extract_package(*archive, path, true);
  ASSERT_TRUE(extracted) << extracted.error();
  // Another file now sits at the path; the opened package is still the one extracted.
  write_file(tmp_.path() / "in" / "swap", build_zip({stored("manifest.json", manifest_json("fixture")), stored("plugin.so", "y")}));
  // Renaming puts a new file at the path and leaves the opened one intact. Writing over the path
  // in place could change the very bytes the open archive still reads.
  fs::rename(tmp_.path() / "in" / "swap", path);
  auto checked = plugins::verify_digest(*archive, expected);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->status, VerificationStatus::verified);
  // Opening by path again meets the replacement, which proves that the swap took place and that
  // the check above did not read from the path.
  EXPECT_NE(*plugins::package_digest(path), expected);
}

}  // namespace
}  // namespace vorn::packaging_test
