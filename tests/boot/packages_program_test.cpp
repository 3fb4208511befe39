// The `vorn` program itself under a display, its page's package inspector
// used as a user would: typing a package's path and pressing "Inspect". A
// package carrying its digest record shows its manifest, "verified", its
// size and its digest; a package with two manifests shows the refusal. The
// extraction folder a killed run left behind is gone once the program has
// started.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "install/verification.hpp"
#include "tests/boot/boot_support.hpp"
#include "tests/boot/page_driver.hpp"
#include "tests/boot/program_support.hpp"
#include "tests/boot/servers_panel.hpp"
#include "zip_writer.hpp"

namespace vorn::boot_test {
namespace {

using namespace std::chrono_literals;
namespace pt = packaging_test;

// Types `path` into the inspector and presses "Inspect".
::testing::AssertionResult inspect(PageDriver& page, unsigned long window, const fs::path& path) {
  if (!within(30s, [&] { return page.set_named_field("Package path", path.string(), window); }))
    return ::testing::AssertionFailure() << "type the package path";
  if (!page.press("Inspect")) return ::testing::AssertionFailure() << "press Inspect";
  return ::testing::AssertionSuccess();
}

TEST(PackagesProgram, InspectorShowsAPackageOrItsRefusalAndAKilledRunsFolderIsGone) {
  TempDir home;
  const fs::path tmp = home.path() / "tmp";
  fs::create_directories(tmp);

  // What a run killed while extracting leaves: a filled folder in the
  // private parent below TMPDIR.
  const fs::path parent = tmp / fmt::format("vorn-{}", ::getuid());
  const fs::path leftover = parent / "vorn-plugin-fixture-Ab12Cd";
  fs::create_directories(leftover / "lib");
  fs::permissions(parent, fs::perms::owner_all, fs::perm_options::replace);
  pt::write_file(leftover / "lib" / "plugin.so", "half written");

  // A package carrying the record of its own digest, and a hostile one.
  const auto manifest = pt::stored("manifest.json", pt::manifest_json("inspected-fixture"));
  const auto library = pt::stored("plugin.so", "ELF not really");
  const fs::path unsigned_pkg = home.path() / "unsigned.vpz";
  pt::write_file(unsigned_pkg, pt::build_zip({manifest, library}));
  const auto digest = plugins::package_digest(unsigned_pkg);
  ASSERT_TRUE(digest.has_value()) << digest.error();
  const fs::path signed_pkg = home.path() / "signed.vpz";
  pt::write_file(signed_pkg,
                 pt::build_zip({manifest, library,
                                pt::stored("signature.json", R"({"algorithm":"sha256","hash":")" + *digest + "\"}")}));
  const fs::path hostile = home.path() / "hostile.vpz";
  pt::write_file(hostile,
                 pt::build_zip({manifest, pt::stored("manifest.json", pt::manifest_json("other")), library}));

  Program program = start_vorn(home.path(), {"VORN_LAN_DISCOVERY=off", "TMPDIR=" + tmp.string()}, "packages");
  ASSERT_TRUE(wait_for_text(program, program.out, kReadyLine)) << slurp_file(program.out);
  EXPECT_FALSE(fs::exists(leftover)) << slurp_file(program.out);
  EXPECT_TRUE(fs::is_directory(parent));
  EXPECT_NE(slurp_file(program.out).find("Removed leftover extraction folder " + leftover.string()), std::string::npos);

  PageDriver page(program.pid);
  ASSERT_TRUE(page.wait_for_page()) << slurp_file(program.out);
  ProgramWindow window(program.pid);
  ASSERT_TRUE(window.found());

  ASSERT_TRUE(inspect(page, window.id(), signed_pkg));
  EXPECT_TRUE(within(30s, [&] { return page.shows("verified: SHA256 hash matches expected value"); }))
      << slurp_file(program.out);
  EXPECT_TRUE(page.shows("\"id\":\"inspected-fixture\""));
  EXPECT_TRUE(page.shows(std::to_string(fs::file_size(signed_pkg)) + " bytes"));
  // The digest shown is the package's, which the record holds.
  EXPECT_TRUE(page.shows(*digest));

  ASSERT_TRUE(inspect(page, window.id(), hostile));
  EXPECT_TRUE(within(30s, [&] { return page.shows("refused: Duplicate member in archive: manifest.json"); }))
      << slurp_file(program.out);
  // The refused package's answer replaced the earlier one.
  EXPECT_FALSE(page.shows("verified: SHA256 hash matches expected value"));

  // Nothing the inspections extracted is left behind.
  EXPECT_TRUE(fs::is_empty(parent));

  window.request_close();
  const auto status = wait_for_end(program, 30s);
  ASSERT_TRUE(status.has_value()) << slurp_file(program.out);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << slurp_file(program.out);
}

}  // namespace
}  // namespace vorn::boot_test
