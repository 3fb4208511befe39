// The temporary plugin folder: private, exclusive, unique names, and what a
// killed download leaves is removed at the next start.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "install/commands/temp_files.hpp"
#include "zip_fixture.hpp"

namespace vorn::packaging_test {
namespace {

namespace install = plugins::commands::install;

using TempFilesTest = PackagingTest;

// One set collects the saved, partial and finished names of all rounds, so a clash between the two
// kinds of file fails as well as one within a kind.
TEST_F(TempFilesTest, FilesArePrivateAndNeverShareAName) {
  auto dir = install::temp_plugin_folder();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, parent() / "vorn-plugins");
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  // The mask 077 picks the group and other bits: mode 0700 gives 0, while 0750 would give 050 and
  // fail.
  EXPECT_EQ(st.st_mode & 077, 0u);

  // Many saves and downloads within one second: every one gets a file of its own.
  std::set<fs::path> names;
  for (int i = 0; i < 20; ++i) {
    auto saved = install::create_temp_plugin_file("pkg.vpz");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->path.parent_path(), *dir);
    EXPECT_TRUE(saved->path.filename().native().ends_with("-pkg.vpz")) << saved->path;
    EXPECT_TRUE(names.insert(saved->path).second) << saved->path;
    auto download = install::create_download_files();
    ASSERT_TRUE(download) << download.error();
    EXPECT_TRUE(names.insert(download->partial.path).second);
    EXPECT_TRUE(names.insert(download->finished).second);
  }

  // A name someone else holds (here a link planted under the next name) is
  // skipped, never opened.
  auto probe = install::create_temp_plugin_file("x.vpz");
  ASSERT_TRUE(probe);
  const std::string name = probe->path.filename().native();
  const auto first_dash = name.find('-');
  // The number sits between the first two dashes. In "17-4-x.vpz" the dashes are at 2 and 4, so
  // one character from position 3 is taken, giving 4 and a planted name of "17-5-x.vpz". This
  // needs a prefix without dashes.
  const auto n = std::stoull(name.substr(first_dash + 1, name.find('-', first_dash + 1) - first_dash - 1));
  const fs::path planted = *dir / fmt::format("{}-{}-x.vpz", name.substr(0, first_dash), n + 1);
  ASSERT_EQ(::symlink((sentinel() / "keep").c_str(), planted.c_str()), 0);
  auto next = install::create_temp_plugin_file("x.vpz");
  ASSERT_TRUE(next) << next.error();
  EXPECT_NE(next->path, planted);
  // Opening the planted name for writing would have followed the link and could have changed this
  // file, so its unchanged text shows that the link was passed over.
  EXPECT_EQ(read_file(sentinel() / "keep"), "keep");
}

TEST_F(TempFilesTest, NamesAndContainment) {
  // The last name is built with an explicit length of 3, because a plain literal would end at the
  // NUL and test only "a".
  const struct {
    std::string name;
    bool ok;
  } names[] = {{"pkg.vpz", true}, {"a b.vpz", true}, {"", false},        {".", false},
               {"..", false},     {"a/b.vpz", false}, {"/abs", false},  {std::string("a\0b", 3), false}};
  for (const auto& c : names) {
    EXPECT_EQ(install::check_temp_file_name(c.name).has_value(), c.ok) << c.name;
    EXPECT_EQ(install::create_temp_plugin_file(c.name).has_value(), c.ok) << c.name;
  }
  EXPECT_EQ(install::check_temp_file_name("a/b").error(), "Invalid file name: 'a/b'");

  const fs::path dir = *install::temp_plugin_folder();
  // The folder itself does not count as inside, and a ".." is refused even where the path leads
  // back into the folder, as in the third row. The "-evil" sibling shares the folder's leading
  // text, so a bare string prefix test would wrongly accept it.
  const struct {
    fs::path path;
    bool inside;
  } paths[] = {{dir / "1-0-pkg.vpz", true},        {dir, false},
               {dir / ".." / "vorn-plugins" / "x", false}, {dir / "sub" / ".." / ".." / "x", false},
               {parent() / "other", false},         {"/etc/passwd", false},
               {fs::path(dir.string() + "-evil") / "x", false}};
  for (const auto& c : paths) EXPECT_EQ(install::inside_temp_plugin_folder(c.path, dir), c.inside) << c.path;
}

TEST_F(TempFilesTest, AKilledDownloadsFilesGoAtTheNextStartAndSavedFilesStay) {
  // A start where nothing was ever saved makes no folder.
  install::remove_leftover_download_files();
  EXPECT_FALSE(fs::exists(parent() / "vorn-plugins"));

  // Three states are prepared for the cleanup: a partial file alone, a finished file alone, and a
  // pair where finishing was refused and both remain.
  auto download = install::create_download_files();
  ASSERT_TRUE(download);
  auto finished = install::create_download_files();
  ASSERT_TRUE(finished);
  ASSERT_TRUE(install::finish_download_file(*finished));
  EXPECT_FALSE(fs::exists(finished->partial.path));
  // The finished name is never overwritten.
  auto again = install::create_download_files();
  ASSERT_TRUE(again);
  write_file(again->finished, "other");
  EXPECT_FALSE(install::finish_download_file(*again));
  EXPECT_EQ(read_file(again->finished), "other");

  auto saved = install::create_temp_plugin_file("pkg.vpz");
  // A saved file with this ending must survive too, so the cleanup cannot go by the ending alone.
  auto saved_like_download = install::create_temp_plugin_file("marketplace.vpz");
  ASSERT_TRUE(saved && saved_like_download);

  install::remove_leftover_download_files();
  EXPECT_FALSE(fs::exists(download->partial.path));
  EXPECT_FALSE(fs::exists(finished->finished));
  EXPECT_FALSE(fs::exists(again->partial.path));
  EXPECT_FALSE(fs::exists(again->finished));
  EXPECT_TRUE(fs::exists(saved->path));
  EXPECT_TRUE(fs::exists(saved_like_download->path));
}

}  // namespace
}  // namespace vorn::packaging_test
