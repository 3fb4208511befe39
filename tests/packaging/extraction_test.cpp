// Reading and unpacking packages: every compression method, damaged and
// unreadable members, hostile archives, and the private extraction folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "install/packaging.hpp"
#include "zip_fixture.hpp"

namespace vorn::packaging_test {
namespace {

// Six of the methods come from seven_zip, which packs all files in one call. The zstd package is
// put together entry by entry with zstd_entry and build_zip. Both routes end in the same
// extract_package call, so the assertions below hold the methods to one result.
TEST_F(PackagingTest, EveryMethodUnpacksTheSameBytes) {
  const auto files = plugin_files();
  for (const std::string method : {"Copy", "Deflate", "Deflate64", "BZip2", "LZMA", "PPMd", "zstd"}) {
    SCOPED_TRACE(method);
    std::string zip;
    if (method == "zstd") {
      std::vector<ZipEntry> entries;
      for (const auto& [name, content] : files) entries.push_back(zstd_entry(name, content, scratch()));
      zip = build_zip(entries);
    } else {
      zip = seven_zip(files, method, scratch());
    }
    auto extracted = pk::extract_package(package(zip), true);
    // An ASSERT leaves the test at once, so the first method that fails keeps the later ones from
    // running. The trace set above names that method in the output.
    ASSERT_TRUE(extracted) << extracted.error();
    for (const auto& [name, content] : files) EXPECT_EQ(read_file(extracted->extract_dir / name), content) << name;
    EXPECT_EQ(extracted->manifest.id, "fixture");
    EXPECT_EQ(extracted->binary_path, extracted->extract_dir / "plugin.so");
    // The signature is optional. A package without a signature.json still extracts, and this
    // member is then empty.
    EXPECT_FALSE(extracted->signature);
  }
}

// The contents are a few bytes long, far below the sizes that force Zip64, so the zip64 option is
// what brings those records into the archive. Reading "ELF" back shows that the member was found
// through them.
TEST_F(PackagingTest, Zip64RecordsAreRead) {
  auto extracted = pk::extract_package(
      package(build_zip({stored("manifest.json", manifest_json("fixture")), stored("plugin.so", "ELF")}, {.zip64 = true})),
      true);
  ASSERT_TRUE(extracted) << extracted.error();
  EXPECT_EQ(read_file(extracted->binary_path), "ELF");
}

TEST_F(PackagingTest, UnreadableMembersFailWithTheirReason) {
  const std::string big = payload(50000, 3);
  const ZipEntry deflated = first_entry(seven_zip({{"plugin.so", big}}, "Deflate", scratch()));
  // The helper changes a copy of the compressed entry, so the damage done for one case can't leak
  // into the next. The manifest in front of it stays sound, which leaves plugin.so as the member
  // that makes extraction fail.
  auto with = [&](auto change) {
    ZipEntry e = deflated;
    change(e);
    return build_zip({stored("manifest.json", manifest_json("fixture")), e});
  };
  struct Case {
    const char* what;
    std::string zip;
    std::string fragment;
  };
  // The size cases add one to the declared size while the data stays as it was: the member claims
  // 50001 bytes and decodes to 50000, which the Deflate message reports. The BZip2 case expects
  // other wording for the same mismatch. The last case declares 2 bytes for the 3 stored bytes of
  // "abc", which a stored member can't have, as its packed and unpacked sizes must agree.
  const std::vector<Case> cases = {
      {"flipped CRC", with([](ZipEntry& e) { *e.crc ^= 1; }), "CRC"},
      {"flipped CRC, stored", build_zip({stored("manifest.json", manifest_json("fixture")),
                                         [] { auto e = stored("plugin.so", "abc"); e.crc = 1; return e; }()}),
       "CRC-32 mismatch in 'plugin.so'"},
      {"truncated member", with([](ZipEntry& e) { e.data.resize(e.data.size() / 2); }), ""},
      {"encrypted member", with([](ZipEntry& e) { e.flags |= 1; }), "'plugin.so' is encrypted"},
      {"method 99", with([](ZipEntry& e) { e.method = 99; }), "unsupported compression method 99"},
      {"size larger than the data", with([](ZipEntry& e) { *e.uncompressed_size += 1; }), "holds 50000 bytes"},
      {"bzip2 size larger than the data",
       [&] {
         ZipEntry e = first_entry(seven_zip({{"plugin.so", big}}, "BZip2", scratch()));
         *e.uncompressed_size += 1;
         return build_zip({stored("manifest.json", manifest_json("fixture")), e});
       }(),
       "wrong size"},
      {"stored sizes that differ", build_zip({stored("manifest.json", manifest_json("fixture")),
                                             [] { auto e = stored("plugin.so", "abc"); e.uncompressed_size = 2; return e; }()}),
       "stored member's sizes differ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Passing false turns the platform check off, so the platform in the manifest can't be the
    // cause of a failure here.
    auto extracted = pk::extract_package(package(c.zip), false);
    ASSERT_FALSE(extracted);
    EXPECT_TRUE(extracted.error().starts_with("Failed to extract file: ")) << extracted.error();
    // An empty fragment is found at position 0 of every string. The truncated member is therefore
    // held only to the common prefix tested above, not to a particular reason.
    EXPECT_NE(extracted.error().find(c.fragment), std::string::npos) << extracted.error();
    // A member that fails halfway must leave nothing behind, so the extraction folder has to be
    // gone as soon as the call returns its error.
    EXPECT_EQ(listing(parent()), std::vector<std::string>{});
  }
}

TEST_F(PackagingTest, NamesDecodeFromCodePage437OrFlaggedUtf8) {
  // 0x82 is "é" in code page 437; 7zz flags its non-ASCII names as UTF-8.
  const ZipEntry cp437 = stored("caf\x82.txt", "bytes");
  // The entry keeps its single raw byte 0x82 in the archive, while the file on disk must carry the
  // UTF-8 spelling. The lookup below succeeds only if the name was converted before the file was
  // created.
  auto legacy = pk::extract_package(
      package(build_zip({stored("manifest.json", manifest_json("fixture")), stored("plugin.so", "x"), cp437})), true);
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_EQ(read_file(legacy->extract_dir / "café.txt"), "bytes");

  ZipEntry flagged = first_entry(seven_zip({{"café.txt", payload(5000, 4)}}, "Deflate64", scratch()));
  // These two checks are about the test's own input. Method 9 is Deflate64 and bit 0x0800 marks a
  // UTF-8 name. If the packing tool chose another method or left the flag out, the rest would pass
  // without covering either.
  EXPECT_EQ(flagged.method, 9);
  EXPECT_NE(flagged.flags & 0x0800, 0);
  auto modern = pk::extract_package(
      package(build_zip({stored("manifest.json", manifest_json("fixture")), stored("plugin.so", "x"), flagged})), true);
  ASSERT_TRUE(modern) << modern.error();
  EXPECT_EQ(read_file(modern->extract_dir / "café.txt"), payload(5000, 4));
}

// The defaults on the last two members let most rows stop after the error text. A row that sets
// replace has its extra entries ignored, and a row with an empty error must extract and also leave
// no trace of the offending entry.
struct HostileCase {
  const char* what;
  std::vector<ZipEntry> extra;   // added after a sound manifest and library
  std::string error;             // empty: extraction succeeds
  pk::PackageLimits limits = {};
  std::vector<ZipEntry> replace = {};  // when set, the whole archive
};

TEST_F(PackagingTest, HostileArchivesNeverWriteOutsideTheirFolder) {
  const std::string abs_target = (sentinel() / "x").string();
  // A member marked as a link is written as an ordinary file that holds the target's text. A later
  // "link/x" then finds a file where it needs a folder, which gives the "Not a directory" error in
  // the table and keeps sentinel() untouched.
  ZipEntry link = stored("link", sentinel().string());
  link.unix_link = true;
  // Larger than the decoder's own buffer, so its output reaches the cap
  // before the decoder could notice the size is a lie.
  ZipEntry lying_bomb = first_entry(seven_zip({{"bomb", std::string(1 << 20, '\0')}}, "Deflate", scratch()));
  // The entry declares 10 bytes but decodes to 1 MiB. Adding up declared sizes would let it pass
  // under the 4096-byte cap, so the limit has to be applied to the bytes that really come out.
  lying_bomb.uncompressed_size = 10;
  // This size is truthful and one byte above the cap of 4096, so the member is too large even
  // before the manifest and library are counted.
  ZipEntry honest_bomb = first_entry(seven_zip({{"bomb", std::string(4097, '\0')}}, "Deflate", scratch()));
  ZipEntry alias = stored("other", "");
  alias.alias_of = 1;
  // The per-file cap is 1 MiB here so that the total of 4096 is what stops the bombs. With four
  // members allowed, the manifest, the library and three empty files make five and are refused.
  const pk::PackageLimits small{.max_file_bytes = 1 << 20, .max_uncompressed_bytes = 4096, .max_members = 4};
  // Names alone make directories: a chain far deeper than any package needs,
  // and many wide folders each implying a few more.
  auto chain = [](std::size_t levels) {
    std::string name;
    for (std::size_t i = 0; i < levels; ++i) name += "a/";
    return name;
  };
  std::vector<ZipEntry> wide;
  // Each name implies six directories, from w0 down to w0/a/b/c/d/e, so 700 entries need 4200 and
  // pass the default limit of 4096. The count must include implied parents, since the entries
  // alone number only 700.
  for (int i = 0; i < 700; ++i) wide.push_back(stored(fmt::format("w{}/a/b/c/d/e/", i), ""));
  // Under these limits "a/b/c/f" uses three directories and "a/d/" a fourth, which is still
  // accepted. Adding "e/f" needs a fifth and is refused. "a/b/c/d/f" has only four directories but
  // lies four levels deep, so it fails on depth instead.
  const pk::PackageLimits few_dirs{.max_directory_depth = 3, .max_directories = 4};

  // Names are compared and measured after they are normalised. ".\lib//a" and "lib/a" are the same
  // member, and so are "lib/" and "lib". The climbing chain goes 30 levels down, 4 up and 5 down,
  // which ends at 31 and fits the cap of 32, although it spells out 35 folder names. Entries that
  // climb out, are absolute, or carry a drive prefix or a NUL don't fail the package: their rows
  // expect success with the entry left out.
  const std::vector<HostileCase> cases = {
      {"parent climb", {stored("../x", "evil")}, ""},
      {"nested climb", {stored("a/../../x", "evil")}, ""},
      {"backslash climb", {stored("..\\x", "evil")}, ""},
      {"absolute", {stored(abs_target, "evil")}, ""},
      {"drive prefix", {stored("C:\\x", "evil")}, ""},
      {"NUL in name", {stored(std::string("x\0y", 3), "evil")}, ""},
      {"link, then a file through it", {link, stored("link/x", "evil")}, "Failed to create parent directory: Not a directory"},
      {"same name twice", {stored("manifest.json", manifest_json("other"))}, "Duplicate member in archive: manifest.json"},
      {"same name in another spelling", {stored("lib/a", "1"), stored(".\\lib//a", "2")},
       "Duplicate member in archive: .\\lib//a"},
      {"directory and file of one name", {stored("lib/", ""), stored("lib", "x")}, "Duplicate member in archive: lib"},
      {"overlapping members", {alias}, "Overlapping members in archive"},
      {"bomb just over the cap", {honest_bomb}, "Package exceeds the uncompressed size limit of 4096 bytes", small},
      {"bomb with a lying size", {lying_bomb}, "Package exceeds the uncompressed size limit of 4096 bytes", small},
      {"too many members", {stored("a", ""), stored("b", ""), stored("c", "")}, "Package has more than 4 members",
       small},
      {"file over the size cap", {stored("big", std::string(2000, 'x'))}, "Package file exceeds the size limit of 1024 bytes",
       {.max_file_bytes = 1024}},
      {"chain 3,000 levels deep", {stored(chain(3000) + "f", "")}, "Package nests directories more than 32 levels deep"},
      {"directory chain one over the depth cap", {stored(chain(33), "")},
       "Package nests directories more than 32 levels deep"},
      {"file at the depth cap", {stored(chain(32) + "f", "")}, ""},
      {"climbs back are resolved before counting", {stored(chain(30) + "../../../../" + chain(5) + "f", "")}, ""},
      {"wide directories", wide, "Package names more than 4096 directories"},
      {"directories at a small cap", {stored("a/b/c/f", ""), stored("a/d/", "")}, "", few_dirs},
      {"one directory over a small cap", {stored("a/b/c/f", ""), stored("a/d/", ""), stored("e/f", "")},
       "Package names more than 4 directories", few_dirs},
      {"depth over a small cap", {stored("a/b/c/d/f", "")}, "Package nests directories more than 3 levels deep",
       few_dirs},
      {"packed from \".\"", {}, "Package member names start with \"./\" ('./'): pack the folder's entries by their own names",
       {}, {stored("./", ""), stored("./manifest.json", manifest_json("fixture")), stored("./plugin.so", "ELF")}},
      {"id colliding with a swap sibling", {}, "Invalid plugin id: 'foo.prev'", {},
       {stored("manifest.json", manifest_json("foo.prev")), stored("plugin.so", "ELF")}},
      {"library is a directory", {}, "Binary file not found: ", {},
       {stored("manifest.json", manifest_json("fixture")), stored("plugin.so/", ""), stored("plugin.so/x", "")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ZipEntry> entries = c.replace;
    // The sound manifest and library come first, so the extra entry is the later one in a name
    // clash and is the one the error names.
    if (entries.empty()) {
      entries = {stored("manifest.json", manifest_json("fixture")), stored("plugin.so", "ELF")};
      entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    }
    {
      // The result lives in its own block so that it is destroyed before the folder checks below.
      // While it is alive its extraction folder exists, and the listing of parent() would not be
      // empty.
      auto extracted = pk::extract_package(package(build_zip(entries)), true, c.limits);
      if (c.error.empty()) {
        ASSERT_TRUE(extracted) << extracted.error();
        EXPECT_EQ(read_file(extracted->binary_path), "ELF");
        // The bad entries in the successful rows have an 'x' in their file names, and the sound
        // members have none. Finding no 'x' shows that such an entry wasn't written inside the
        // folder under a cleaned-up name either.
        for (const auto& name : listing(extracted->extract_dir)) EXPECT_EQ(name.find('x'), std::string::npos) << name;
      } else {
        ASSERT_FALSE(extracted);
        EXPECT_TRUE(extracted.error().starts_with(c.error)) << extracted.error();
      }
    }
    // The absolute target would appear in sentinel(), and a one-level climb would land in
    // parent(). Both are checked after every case, whether extraction succeeded or failed.
    EXPECT_EQ(listing(sentinel()), std::vector<std::string>{"keep"});
    EXPECT_EQ(listing(parent()), std::vector<std::string>{}) << "extraction folder left behind";
    EXPECT_FALSE(fs::exists(tmp_.path() / "in" / "x"));
  }
}

TEST_F(PackagingTest, ALinkBecomesAFileHoldingItsText) {
  ZipEntry link = stored("docs", "/etc");
  link.unix_link = true;
  auto extracted = pk::extract_package(
      package(build_zip({stored("manifest.json", manifest_json("fixture")), stored("plugin.so", "ELF"), link})), true);
  ASSERT_TRUE(extracted) << extracted.error();
  // symlink_status doesn't follow links. With plain status a real link to /etc would be reported
  // as a directory, and the test couldn't tell what kind of entry was made.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(extracted->extract_dir / "docs")));
  EXPECT_EQ(read_file(extracted->extract_dir / "docs"), "/etc");
}

TEST_F(PackagingTest, EachExtractionGetsAFreshPrivateFolderRemovedWithIt) {
  const std::string zip = build_zip({stored("manifest.json", manifest_json("fixture")), stored("plugin.so", "ELF")});
  auto first = pk::extract_package(package(zip, "1700000000-marketplace.vpz"), true);
  // The same file name is used twice while the first result is still alive, so the name alone
  // can't decide the folder. The package's stem is only a prefix, and what follows it has to
  // differ.
  auto second = pk::extract_package(package(zip, "1700000000-marketplace.vpz"), true);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->extract_dir, second->extract_dir);
  EXPECT_EQ(first->extract_dir.parent_path(), parent());
  EXPECT_TRUE(first->extract_dir.filename().string().starts_with("vorn-plugin-1700000000-marketplace-"));
  struct stat st {};
  // lstat looks at the entry itself, so a link to some other folder with mode 0700 would not pass
  // for the private parent.
  ASSERT_EQ(::lstat(parent().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The path is copied because the assignment below destroys the object that holds it.
  const fs::path kept = second->extract_dir;
  // Storing an error destroys the extraction held until then, and with it goes its folder. The
  // second folder must survive this, so each result removes only its own.
  first = std::unexpected(std::string("dropped"));
  EXPECT_TRUE(fs::exists(kept));
  second = std::unexpected(std::string("dropped"));
  EXPECT_FALSE(fs::exists(kept));
}

TEST_F(PackagingTest, ThePrivateParentMustBeThisUsersOwnDirectory) {
  const std::string refusal =
      fmt::format("Refusing to use temporary folder {}: not a private directory of this user", parent().string());
  // The link leads to an existing directory, yet it is refused: the parent itself must be a real
  // directory, not something that resolves to one.
  fs::create_symlink(sentinel(), parent());
  EXPECT_EQ(pk::extraction_parent().error(), refusal);
  // Removing the link leaves its target alone and frees the name, so that the next step creates a
  // real directory there.
  fs::remove(parent());
  fs::create_directory(parent());
  // This gives mode 0750. Read and search rights for the group are enough for a refusal, even
  // though the user owns the folder and nobody else can write to it.
  fs::permissions(parent(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(pk::extraction_parent().error(), refusal);
  // The package has no library and would fail later anyway. Getting the refusal, with no prefix
  // added, shows that the parent is checked before the package's contents are judged.
  auto extracted = pk::extract_package(package(build_zip({stored("manifest.json", manifest_json("fixture"))})), true);
  EXPECT_EQ(extracted.error(), refusal);
}

// Without a private runtime folder the parent lives in the shared temporary
// folder, under a name no other user can take first: a "vorn-<uid>" another
// user made there (the name older versions used) stops nothing.
TEST_F(PackagingTest, AnotherUsersFolderInTheSharedTemporaryFolderStopsNothing) {
  const fs::path fixed = tmp_.path() / fmt::format("vorn-{}", ::getuid());
  fs::create_directory(fixed);
  fs::permissions(fixed, fs::perms::owner_all, fs::perm_options::replace);
  // Giving a folder to another user needs root, so the test is skipped for ordinary users. Where
  // it does run, file permissions would not keep this process out of the folder, so the code's own
  // ownership rules must do it.
  if (::chown(fixed.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  const fs::path open_runtime = tmp_.path() / "open-runtime";
  fs::create_directory(open_runtime);
  fs::permissions(open_runtime, fs::perms::all, fs::perm_options::replace);
  const std::string zip = build_zip({stored("manifest.json", manifest_json("fixture")), stored("plugin.so", "ELF")});
  struct Case {
    std::string name;
    // No value means the variable is removed from the environment, which is a different case from
    // a value that can't be used.
    std::optional<std::string> runtime;
  };
  const std::vector<Case> cases = {
      {"no runtime folder", std::nullopt},
      {"a relative runtime folder", "relative/run"},
      {"a runtime folder open to others", open_runtime.string()},
  };
  for (const Case& c : cases) {
    if (c.runtime) ::setenv("XDG_RUNTIME_DIR", c.runtime->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    auto parent = pk::extraction_parent();
    ASSERT_TRUE(parent) << c.name << ": " << parent.error();
    EXPECT_EQ(parent->parent_path(), tmp_.path()) << c.name;
    // The parent's name is the fixed name, a dash and a further part, so it differs from the
    // folder that is already taken.
    EXPECT_TRUE(parent->filename().string().starts_with(fixed.filename().string() + "-")) << *parent;
    struct stat st {};
    ASSERT_EQ(::lstat(parent->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    // Kept for the process: every extraction and temporary file goes there.
    EXPECT_EQ(pk::extraction_parent().value_or(fs::path()), *parent) << c.name;
    auto extracted = pk::extract_package(package(zip), true);
    ASSERT_TRUE(extracted) << c.name << ": " << extracted.error();
    EXPECT_EQ(extracted->extract_dir.parent_path(), *parent);
  }
  // The emptiness check must come before the clean-up part below, which puts a folder into fixed
  // itself.
  EXPECT_TRUE(fs::is_empty(fixed));
  EXPECT_TRUE(fs::is_empty(open_runtime));
  EXPECT_FALSE(fs::exists(runtime() / "vorn-plugin-temp"));

  // The start-up clean-up finds a killed run's random parent and empties and
  // removes it; this run's own parent and the other user's folder stay.
  const fs::path own = *pk::extraction_parent();
  const fs::path dead = tmp_.path() / (fixed.filename().string() + "-Ab12Cd");
  fs::create_directories(dead / "vorn-plugin-old-Zz9999" / "lib");
  write_file(dead / "vorn-plugin-old-Zz9999" / "lib" / "plugin.so", "half written");
  // The abandoned parent gets mode 0700, like a parent this program makes, so that it differs from
  // the live one only in having no running owner.
  fs::permissions(dead, fs::perms::owner_all, fs::perm_options::replace);
  // The name matches what the clean-up looks for, but it lies in a folder of another user. It must
  // survive because of who owns that folder, not because of its name.
  fs::create_directory(fixed / "vorn-plugin-theirs-Yy8888");
  pk::remove_leftover_extraction_folders();
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::is_directory(own));
  EXPECT_TRUE(fs::is_directory(fixed / "vorn-plugin-theirs-Yy8888"));
}

// A killed run's folders go; the folder of an extraction still alive (as in
// another running process) stays, locked by its owner.
TEST_F(PackagingTest, LeftoversOfAKilledRunAreRemovedAtStart) {
  // The parent has to exist before the test plants leftovers in it, and this call creates it.
  ASSERT_TRUE(pk::extraction_parent());
  auto alive = pk::extract_package(package(build_zip({stored("manifest.json", manifest_json("fixture")),
                                                      stored("plugin.so", "")})),
                                   true);
  ASSERT_TRUE(alive) << alive.error();
  fs::create_directories(parent() / "vorn-plugin-old-abc123" / "sub");
  write_file(parent() / "vorn-plugin-old-abc123" / "sub" / "f", "x");
  // A file without the extraction prefix isn't the clean-up's to delete, so it must still be there
  // afterwards.
  write_file(parent() / "unrelated", "x");
  pk::remove_leftover_extraction_folders();
  const std::string kept = alive->extract_dir.filename().string();
  // The listing is recursive, so it shows that the live folder kept its contents and not just its
  // name. It is compared in order, and "unrelated" sorts before the "vorn-plugin-" names.
  EXPECT_EQ(listing(parent()),
            (std::vector<std::string>{"unrelated", kept, kept + "/manifest.json", kept + "/plugin.so"}));
  const fs::path dir = alive->extract_dir;
  alive = fail(std::string("released"));
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(PackagingTest, ManifestAndSignatureRules) {
  const std::string sig = R"({"algorithm":"sha256","hash":"00"})";
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    bool check;
    std::string error;  // empty: success
  };
  // Two rows fix rules that are easy to lose. The platform is compared exactly, so a trailing
  // blank is a mismatch. The manifest is validated before the platform is compared: the package
  // for "mac" with an empty version reports the version.
  const std::vector<Case> cases = {
      {"manifest only in a subfolder", {stored("sub/manifest.json", manifest_json("fixture"))}, true,
       "Missing manifest.json in .vpz package"},
      {"unparsable signature", {stored("manifest.json", manifest_json("fixture")), stored("plugin.so", ""), stored("signature.json", "{")},
       true, "Failed to parse signature: "},
      {"platform differs by a blank", {stored("manifest.json", manifest_json("fixture", "linux-x64 ")), stored("plugin.so", "")},
       true, "Platform mismatch: Package is for 'linux-x64 ' but current platform is 'linux-x64'"},
      {"platform differs by case, check off", {stored("manifest.json", manifest_json("fixture", "Linux-x64")), stored("plugin.so", "")},
       false, ""},
      {"missing version comes before the platform",
       {stored("manifest.json", R"({"id":"a","name":"n","version":"","platform":"mac","binary":{"name":"plugin.so"}})"),
        stored("plugin.so", "")},
       true, "Invalid manifest: missing version"},
      {"library climbing out", {stored("manifest.json", manifest_json("fixture", "linux-x64", "../in/pkg.vpz"))}, true,
       "Binary file not found: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto extracted = pk::extract_package(package(build_zip(c.entries)), c.check);
    if (c.error.empty()) {
      EXPECT_TRUE(extracted) << extracted.error();
    } else {
      ASSERT_FALSE(extracted);
      // Only the start of the message is compared, so the parser's own detail after "Failed to
      // parse signature: " may change freely.
      EXPECT_TRUE(extracted.error().starts_with(c.error)) << extracted.error();
    }
  }
  // The preview reads the manifest without unpacking and without the library.
  auto preview = pk::read_package_manifest(package(build_zip({stored("manifest.json", manifest_json("fixture")), stored("signature.json", sig)})));
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->manifest.id, "fixture");
  ASSERT_TRUE(preview->signature);
  EXPECT_EQ(preview->signature->hash, "00");
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // message begins with this prefix.
  EXPECT_EQ(pk::read_package_manifest(package("not a zip")).error().rfind("Failed to read ZIP archive: ", 0), 0u);
  // A package packed from "." is refused for what it is, not for a missing manifest.
  auto dotted = pk::read_package_manifest(
      package(build_zip({stored("./manifest.json", manifest_json("fixture")), stored("./plugin.so", "ELF")})));
  ASSERT_FALSE(dotted);
  EXPECT_TRUE(dotted.error().starts_with("Package member names start with \"./\" ('./manifest.json')")) << dotted.error();
  EXPECT_EQ(pk::read_package_manifest(tmp_.path() / "missing.vpz").error(),
            "Failed to open .vpz file: No such file or directory");
}

TEST(PackageNames, ExtensionsStemsAndLibraries) {
  EXPECT_TRUE(pk::is_package_extension("a.vpz"));
  EXPECT_TRUE(pk::is_package_extension("a.zip"));
  // The extension is compared with its case, and only the last one counts, so an unfinished
  // "a.vpz.part" is no package.
  EXPECT_FALSE(pk::is_package_extension("a.VPZ"));
  EXPECT_FALSE(pk::is_package_extension("a.vpz.part"));
  EXPECT_EQ(pk::package_stem("/x/plugin"), "plugin");
  // A leading dot belongs to the name and doesn't start an extension. Further down, only the last
  // extension is cut, and a stem that isn't valid UTF-8 becomes "unknown".
  EXPECT_EQ(pk::package_stem("/x/.hidden"), ".hidden");
  EXPECT_EQ(pk::package_stem("/x/a.b.vpz"), "a.b");
  EXPECT_EQ(pk::package_stem("/x/\xff.vpz"), "unknown");
  EXPECT_EQ(pk::library_extension("linux"), "so");
  EXPECT_EQ(pk::library_extension("android"), "so");
  EXPECT_EQ(pk::library_extension("macos"), "dylib");
  EXPECT_EQ(pk::library_extension("ios"), "dylib");
  EXPECT_EQ(pk::library_extension("windows"), "dll");
  // The noexcept lambda turns an escaping exception into process termination, which is what a
  // death test needs. Without it, a thrown exception would leave the statement and count as a
  // failure.
  EXPECT_DEATH([]() noexcept { (void)pk::library_extension("plan9"); }(), "Unknown platform: plan9");
  // Backslashes become slashes, and "." parts, empty parts and the trailing slash are dropped.
  // This key is what lets differently spelled names be recognised as duplicates.
  EXPECT_EQ(pk::member_key(".\\lib//a/"), "lib/a");
  EXPECT_EQ(pk::cp437_to_utf8("\x80\xe1\xff"), "Çß\u00a0");
}

}  // namespace
}  // namespace vorn::packaging_test
