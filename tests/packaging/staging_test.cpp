// The package inspection commands, run as the command table runs them: as
// tasks whose file work goes to the runtime's blocking pool.

#include <gtest/gtest.h>

#include <vorn/base/utf8.hpp>
#include <vorn/runtime/runtime.hpp>

#include "install/commands/staging.hpp"
#include "install/verification.hpp"
#include "zip_fixture.hpp"

namespace vorn::packaging_test {
namespace {

namespace staging = plugins::commands::install;
using plugin_api::JsonValue;

// The commands take no runtime as an argument, so the fixture makes its own the global one while a
// test runs. `scoped_` is declared after `runtime_` because it is built from it, and so it is also
// destroyed first.
class StagingTest : public PackagingTest {
 protected:
  // Holds the test thread until the command has finished, so a case can look at the reply and the
  // disk right away.
  template <class A>
  staging::StagingReply run(A awaitable) {
    return runtime_->block_on(std::move(awaitable));
  }
  std::shared_ptr<rt::Runtime> runtime_ = rt::Runtime::create({.worker_threads = 1, .blocking_threads = 1});
  rt::ScopedGlobalRuntime scoped_{runtime_};
};

TEST_F(StagingTest, InspectionCommands) {
  const std::string sound = build_zip({stored("manifest.json", manifest_json("fixture")), stored("plugin.so", "ELF")});
  // Taken from the package without a record. The signed package below has one more member,
  // `signature.json`, and is still expected to match this value, so the digest must not depend on
  // the record; otherwise a package could not carry its own hash.
  const std::string digest = *plugins::package_digest(package(sound, "d.vpz"));
  const std::string record = R"({"algorithm":"sha256","hash":")" + digest + R"(","signer":"ci"})";
  const fs::path signed_pkg =
      package(build_zip({stored("manifest.json", manifest_json("fixture")), stored("plugin.so", "ELF"),
                         stored("signature.json", record)}),
              "signed.vpz");
  const fs::path unsigned_pkg = package(sound, "unsigned.vpz");
  // Two members share the name `manifest.json`. Preview and verification must both refuse this
  // instead of picking one of them.
  const fs::path hostile = package(build_zip({stored("manifest.json", manifest_json("fixture")),
                                              stored("manifest.json", manifest_json("other"))}),
                                   "hostile.vpz");
  // The same bytes under another extension: preview and manifest extraction turn it down by name,
  // while verification from a path accepts it.
  const fs::path other_ext = package(sound, "pkg.tar");
  // Answers are compared as JSON text, so the order of the keys and the nulls for fields without a
  // value are part of what is expected.
  const std::string manifest_text = R"({"id":"fixture","name":"Fixture","version":"1.0.0","description":null,)"
                                    R"("author":null,"platform":"linux-x64","permissions":null,"extensions":null,)"
                                    R"("binary":{"name":"plugin.so","entry_point":null},"dependencies":[],)"
                                    R"("min_app_version":"0.1.0","plugin_api_version":6})";
  // Expected both for the package's own record and for a claim passed in by the caller. The signer
  // is null in either case, although the record names "ci".
  const std::string verified = R"({"status":"verified","message":"SHA256 hash matches expected value",)"
                               R"("signature":{"algorithm":"sha256","value":")" +
                               digest + R"(","signer":null}})";
  const std::string no_record = R"({"status":"unverified","message":")" + std::string(staging::kNoSignatureMessage) +
                                R"(","signature":null})";
  const std::string refusal = "Duplicate member in archive: manifest.json";

  struct Case {
    const char* what;
    // A function and not a ready awaitable, so a command is created only when the loop reaches its
    // case. It captures the paths above by reference, which is fine as they outlive the table.
    std::function<rt::Awaitable<staging::StagingReply>()> call;
    std::string answer;  // JSON text of the answer, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"metadata of a file", [&] { return staging::get_file_metadata(unsigned_pkg.string()); },
       R"({"size":)" + std::to_string(sound.size()) + R"(,"is_file":true,"is_dir":false})", true},
      {"metadata of nothing", [&] { return staging::get_file_metadata((tmp_.path() / "none").string()); },
       "Failed to get file metadata: No such file or directory", false},
      {"preview, verified", [&] { return staging::get_plugin_preview_info(signed_pkg.string()); },
       R"({"manifest":)" + manifest_text + R"(,"verification":)" + verified + R"(,"file_size":)" +
           std::to_string(fs::file_size(signed_pkg)) + "}",
       true},
      {"preview, no record", [&] { return staging::get_plugin_preview_info(unsigned_pkg.string()); },
       R"({"manifest":)" + manifest_text + R"(,"verification":)" + no_record + R"(,"file_size":)" +
           std::to_string(sound.size()) + "}",
       true},
      {"preview, other extension", [&] { return staging::get_plugin_preview_info(other_ext.string()); },
       "Only .vpz packages are supported", false},
      {"preview, hostile", [&] { return staging::get_plugin_preview_info(hostile.string()); }, refusal, false},
      {"hash", [&] { return staging::calculate_plugin_hash(unsigned_pkg.string()); }, "\"" + digest + "\"", true},
      {"check, no claim", [&] { return staging::verify_plugin_signature(unsigned_pkg.string(), std::nullopt); },
       R"({"status":"unverified","message":"No signature provided for verification","signature":null})", true},
      {"check, right claim",
       [&] {
         // The claim has the right hash and no signer; the package itself holds no record, so the
         // match can only come from the argument.
         return staging::verify_plugin_signature(unsigned_pkg.string(), plugins::PluginSignature{"sha256", digest, {}});
       },
       verified, true},
      {"verify from path, record", [&] { return staging::verify_plugin_from_path(signed_pkg.string()); }, verified, true},
      {"verify from path, none", [&] { return staging::verify_plugin_from_path(unsigned_pkg.string()); }, no_record, true},
      {"verify from path, any extension", [&] { return staging::verify_plugin_from_path(other_ext.string()); }, no_record,
       true},
      {"verify from path, hostile", [&] { return staging::verify_plugin_from_path(hostile.string()); }, refusal, false},
      {"manifest", [&] { return staging::extract_plugin_manifest(unsigned_pkg.string()); }, manifest_text, true},
      {"manifest, other extension", [&] { return staging::extract_plugin_manifest(other_ext.string()); },
       "Only .vpz packages are supported", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = run(c.call());
    if (c.ok) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(reply->dump(), c.answer);
    } else {
      // The text after `<<` is evaluated only if the assertion fails, that is when the reply does
      // hold a value to dump. The check of the successful cases uses `error()` in the same way.
      ASSERT_FALSE(reply) << reply->dump();
      EXPECT_EQ(reply.error(), c.answer);
    }
  }
  // Kept out of the table because the size reported for a folder depends on the file system, so
  // only the two flags are checked.
  auto folder = run(staging::get_file_metadata(tmp_.path().string()));
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ((*folder)["is_file"], false);
  EXPECT_EQ((*folder)["is_dir"], true);
  // Nothing extracted stays behind.
  EXPECT_EQ(listing(parent()), std::vector<std::string>{});
}

// The page's picked files are saved under names the system takes, however
// long the page's name, and deleted again whether TMPDIR is absolute or
// relative.
TEST_F(StagingTest, SavedFilesFitAndAreDeletedWithAnyTmpdir) {
  // 150 characters make 300 bytes, more than a file name may have, so the name has to be cut, and
  // a cut at an arbitrary byte could split a character.
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\u00e9";  // two bytes each
  struct Name {
    std::string name;
    // The end of the name that must survive. What is added goes in front, as "-pkg.vpz" shows, and
    // a long name gives up its earlier part.
    std::string ends_with;
  };
  // The last two rows have no usable extension to protect: one has no dot, the other 300 bytes
  // after it, so keeping its extension whole would already break the limit.
  const std::vector<Name> names = {
      {"pkg.vpz", "-pkg.vpz"},
      {std::string(300, 'a') + ".vpz", "aaa.vpz"},
      {accents + ".vpz", "\u00e9.vpz"},
      {std::string(300, 'b'), "bbb"},
      {"x." + std::string(300, 'c'), "ccc"},
  };
  const fs::path absolute = tmp_.path();
  for (const bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "relative TMPDIR" : "absolute TMPDIR");
    const fs::path tmpdir = relative ? absolute.lexically_relative(fs::current_path()) : absolute;
    // `lexically_relative` gives an empty path when it finds no relative form; TMPDIR would then
    // be empty and the case would test something else.
    ASSERT_FALSE(tmpdir.empty());
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    for (const auto& n : names) {
      SCOPED_TRACE(n.name.substr(0, 20));
      auto saved = run(staging::save_temp_plugin_file(n.name, {'P', 'K'}));
      ASSERT_TRUE(saved) << saved.error();
      const fs::path path = saved->get<std::string>();
      // The path must also be absolute when TMPDIR is relative, so that it still names the file if
      // the working directory changes before the deletion.
      EXPECT_TRUE(path.is_absolute()) << path;
      const std::string file = path.filename().native();
      // The usual Linux limit is 255 bytes, and `size()` counts bytes, not characters.
      EXPECT_LE(file.size(), 255u);
      EXPECT_TRUE(utf8::is_valid(file)) << file;
      EXPECT_TRUE(file.ends_with(n.ends_with)) << file;
      EXPECT_EQ(read_file(path), "PK");
      auto deleted = staging::delete_temp_plugin_file(path.string());
      ASSERT_TRUE(deleted) << deleted.error();
      EXPECT_FALSE(fs::exists(path));
    }
    // Both forms of TMPDIR name the same folder, so the leftovers are looked for under the
    // absolute path each time.
    EXPECT_EQ(listing(absolute / fmt::format("vorn-{}", ::getuid()) / "vorn-plugins"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vorn::packaging_test
