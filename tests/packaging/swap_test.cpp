// Staging and the directory swap: what a new payload is made of, what a
// failed swap leaves, and what a crash at each step leaves once repaired.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <vorn/json/codec.hpp>

#include "install/installed_payload.hpp"
#include "install/packaging.hpp"
#include "plugin_store/plugin_store.hpp"
#include "temp_dir.hpp"
#include "zip_fixture.hpp"

namespace vorn::packaging_test {
namespace {

using pk::SwapPoint;

// Relative path → file content, "<dir>" or "-> target" for a link; the
// swap's own markers (".staging", ".rollback-discard") are left out, as they
// are not part of a payload.
using Tree = std::map<std::string, std::string>;
// Turns a directory into a value that can be compared as a whole. A missing directory gives an
// empty tree, and an error on the way ends the walk with what was collected up to then.
Tree tree_of(const fs::path& dir) {
  Tree out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return out;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name == ".staging" || name == ".rollback-discard") {
      // `continue` skips only the marker's own entry; without this call the walk would still go
      // down into it and list files such as ".staging/half".
      it.disable_recursion_pending();
      continue;
    }
    const std::string rel = it->path().lexically_relative(dir).native();
    const auto st = it->symlink_status();
    // The status is that of the link itself, so a link to a folder is recorded by its target and a
    // dangling one is not read as a file. The walk does not go into linked folders either.
    if (fs::is_symlink(st)) out[rel] = "-> " + fs::read_symlink(it->path()).native();
    else if (fs::is_directory(st)) out[rel] = "<dir>";
    else out[rel] = read_file(it->path());
  }
  return out;
}

class SwapTest : public ::testing::Test {
 protected:
  // The hook and the fault outlast a single call, so a test that ends early would otherwise pass
  // them on to the next one.
  void TearDown() override {
    pk::set_swap_hook(nullptr);
    pk::set_swap_fault(std::nullopt);
  }
  // An unpacked package of `id` at `version`: its files, plus a manifest
  // naming `binary` as the library.
  pk::ExtractedPackage package(const std::string& id, const std::string& version,
                               const std::map<std::string, std::string>& files,
                               const std::string& binary = "plugin.so") {
    // The counter gives each package a folder of its own, so files of one never mix with those of
    // another, even with the same id and version.
    const fs::path dir = tmp_.path() / fmt::format("pkg-{}", ++packages_);
    const std::string manifest = R"({"id":")" + id + R"(","name":"Fixture","version":")" + version +
                                 R"(","platform":"linux-x64","binary":{"name":")" + binary +
                                 R"("},"plugin_api_version":6})";
    write_file(dir / "manifest.json", manifest);
    for (const auto& [name, content] : files) write_file(dir / name, content);
    pk::ExtractedPackage out;
    out.manifest = *json::from_text<plugins::PluginManifest>(manifest);
    out.extract_dir = dir;
    // Only the path is set here, so a caller has to list `binary` among `files` for the library to
    // exist.
    out.binary_path = dir / binary;
    return out;
  }
  fs::path plugins() const { return tmp_.path() / "plugins"; }
  fs::path install(const pk::ExtractedPackage& p) {
    auto d = pk::stage_and_swap_install(p, plugins());
    EXPECT_TRUE(d) << d.error();
    // A failed install is reported above and gives an empty path, so the test can go on without
    // reading a missing value.
    return d ? *d : fs::path();
  }
  // True if any of the three folders a swap can leave beside the live one is there. The status of
  // the link itself is used, so even a dangling link counts as left behind.
  bool siblings_left(const std::string& id) const {
    return fs::exists(fs::symlink_status(plugins() / (id + ".next"))) ||
           fs::exists(fs::symlink_status(plugins() / (id + ".prev"))) ||
           fs::exists(fs::symlink_status(plugins() / (id + ".drop")));
  }

  test_support::TempDir tmp_{"vorn-swap-test"};
  int packages_ = 0;
};

TEST_F(SwapTest, InstallsKeepThePackageFilesAndOnePreviousPayload) {
  fs::create_directories(plugins());
  // First install: the library takes the canonical name; the package's own
  // entries are listed.
  const fs::path d =
      install(package("demo", "1.0.0", {{"libdemo.so", "v1"}, {"plugin.so", "stale"}, {"typescript/index.js", "x"}},
                      "libdemo.so"));
  EXPECT_EQ(d, plugins() / "demo");
  // `libdemo.so` has taken the place of the stale `plugin.so` and is gone under its own name. The
  // entry list names top-level entries only, so `typescript` stands for everything below it.
  EXPECT_EQ(tree_of(d), (Tree{{".package-entries", R"(["manifest.json","plugin.so","typescript"])"},
                              {"manifest.json", read_file(d / "manifest.json")},
                              {"plugin.so", "v1"},
                              {"typescript", "<dir>"},
                              {"typescript/index.js", "x"}}));
  EXPECT_FALSE(plugins::has_previous_payload(d));

  // The first payload moves into `.previous`. There was none before it, so nothing is set aside as
  // `demo.drop` yet.
  install(package("demo", "2.0.0", {{"plugin.so", "v2"}}));
  EXPECT_FALSE(siblings_left("demo"));
  install(package("demo", "3.0.0", {{"plugin.so", "v3"}}));
  EXPECT_EQ(read_file(d / "plugin.so"), "v3");
  EXPECT_EQ(read_file(d / ".previous" / "plugin.so"), "v2");
  // The archived v2 had v1 nested in it. If that stayed, each update would make the chain one
  // level deeper.
  EXPECT_FALSE(fs::exists(d / ".previous" / ".previous"));
  EXPECT_FALSE(fs::exists(d / ".staging"));
  // The payload before the previous one waits aside for its removal.
  EXPECT_EQ(read_file(plugins() / "demo.drop" / "plugin.so"), "v1");
  ASSERT_TRUE(pk::remove_dropped_payload(plugins(), "demo"));
  EXPECT_FALSE(siblings_left("demo"));

  // Going back uses up `.previous` and does not keep v3, so a second rollback has no payload to
  // return to and must fail.
  ASSERT_TRUE(pk::rollback_install(d));
  EXPECT_EQ(read_file(d / "plugin.so"), "v2");
  EXPECT_FALSE(fs::exists(d / ".previous"));
  auto again = pk::rollback_install(d);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "No previous version available to roll back to");

  // Two libraries are refused here because `extra.so` would remain beside `plugin.so`. In the
  // first install the second one was overwritten, which left a single library. The live v2 must
  // not change.
  auto two = pk::stage_and_swap_install(package("demo", "4.0.0", {{"plugin.so", "v4"}, {"extra.so", "x"}}), plugins());
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), "Multiple so libraries in plugin bundle — expected single canonical plugin.so");
  EXPECT_EQ(read_file(d / "plugin.so"), "v2");
}

// An update keeps top-level entries that the old package did not list and the new one does not
// bring, except for libraries. The entries below cover each side of that rule.
TEST_F(SwapTest, CarryForwardTakesWhatThePluginCreated) {
  const fs::path outside = tmp_.path() / "outside";
  write_file(outside / "foreign.txt", "foreign");
  const fs::path d = install(package("demo", "1.0.0", {{"plugin.so", "v1"}, {"old-asset.txt", "from v1"}}));
  // What the plugin made in its directory while v1 ran.
  write_file(d / "cache" / "index.db", "cache");
  write_file(d / "settings.json", "{\"a\":1}");
  // Also shipped by the next package, whose copy must win over the plugin's.
  write_file(d / "shared.txt", "plugin's");
  // Not carried, since a second library would break the rule of one `plugin.so`. The next file has
  // ".so" in the middle of its name only, and that alone must not exclude it.
  write_file(d / "liblegacy.so", "old library");
  write_file(d / "helper.so.txt", "helper");
  fs::create_directory_symlink(outside, d / "linked");
  // Its target does not exist, so a copy that follows links would fail on it or leave it out.
  fs::create_symlink("nowhere", d / "dangling");

  install(package("demo", "2.0.0", {{"plugin.so", "v2"}, {"shared.txt", "package's"}}));
  const Tree t = tree_of(d);
  struct Row {
    const char* entry;
    std::optional<std::string> want;  // none: not carried
  };
  for (const Row& row : {Row{"cache/index.db", "cache"}, Row{"settings.json", "{\"a\":1}"},
                         Row{"shared.txt", "package's"}, Row{"old-asset.txt", std::nullopt},
                         Row{"liblegacy.so", std::nullopt}, Row{"helper.so.txt", "helper"},
                         Row{"linked", "-> " + outside.native()}, Row{"linked/foreign.txt", std::nullopt},
                         Row{"dangling", "-> nowhere"}, Row{"plugin.so", "v2"}}) {
    SCOPED_TRACE(row.entry);
    const auto it = t.find(row.entry);
    if (row.want) {
      // An assertion that stops the test, because the next line reads through the iterator.
      ASSERT_NE(it, t.end());
      EXPECT_EQ(it->second, *row.want);
    } else {
      EXPECT_EQ(it, t.end());
    }
  }
  // Carried entries are left out of the list. That is what marks them as the plugin's own, so that
  // the next update carries them again.
  EXPECT_EQ(read_file(d / ".package-entries"), R"(["manifest.json","plugin.so","shared.txt"])");
  EXPECT_EQ(read_file(d / ".previous" / "old-asset.txt"), "from v1");
  // The links were not followed into the outside folder, and a third
  // update carries them again.
  EXPECT_EQ(tree_of(outside), (Tree{{"foreign.txt", "foreign"}}));
  install(package("demo", "3.0.0", {{"plugin.so", "v3"}}));
  EXPECT_TRUE(fs::is_symlink(d / "linked"));
  EXPECT_TRUE(fs::is_symlink(d / "dangling"));
}

// A fault at a step after the live payload was archived leaves the old
// payload live and no sibling behind; a fault before it leaves D alone.
TEST_F(SwapTest, FailedSwapPutsTheOldPayloadBack) {
  struct Row {
    SwapPoint fault;
    std::string error_start;
  };
  const std::vector<Row> rows = {
      {SwapPoint::staging_lifted, "Failed to lift staging to "},
      {SwapPoint::live_archived, "Failed to archive live install "},
      {SwapPoint::published, "Failed to publish new install "},
      {SwapPoint::previous_nested, "Failed to nest previous payload at "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.fault));
    fs::remove_all(plugins());
    // Two installs, so that the live payload has a `.previous` and the third one has a previous
    // payload to move at each stage.
    install(package("demo", "1.0.0", {{"plugin.so", "v1"}}));
    const fs::path d = install(package("demo", "2.0.0", {{"plugin.so", "v2"}}));
    // Includes `.previous` with v1, so the comparison below also shows that the older payload came
    // back to its place.
    const Tree before = tree_of(d);
    // Set for the one call only; the installs that prepare the next row have to succeed.
    pk::set_swap_fault(row.fault);
    auto r = pk::stage_and_swap_install(package("demo", "3.0.0", {{"plugin.so", "v3"}}), plugins());
    pk::set_swap_fault(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(row.error_start)) << r.error();
    EXPECT_EQ(tree_of(d), before);
    EXPECT_FALSE(siblings_left("demo"));
  }
}

// One operation on a prepared plugins folder, killed after one of its
// steps, then repaired as the next start repairs it.
struct CrashScenario {
  const char* name;
  // Takes the plugins folder as an argument because a scenario is replayed in a new folder for
  // each step, and once more without a crash.
  std::function<void(const fs::path& plugins)> prepare;
  std::function<bool(const fs::path& plugins)> run;  // true when it succeeded
};

// A global, so that the hook can read it without a capture. It is set before the fork, and the
// child works with its own copy.
SwapPoint g_kill_at;

// For each scenario, an undisturbed run gives the tree before and after the operation. Then a
// child process repeats the operation once per swap step and is killed there; the parent repairs
// the folder and compares it with those two trees.
TEST_F(SwapTest, CrashAtEveryStepRepairsToTheOldOrTheNewPayload) {
  // The scenario functions hold references to these packages, so they must outlive the table. Each
  // is installed many times, which relies on staging leaving the unpacked folder as it was.
  const auto v1 = package("demo", "1.0.0", {{"plugin.so", "v1"}, {"a.txt", "1"}});
  const auto v2 = package("demo", "2.0.0", {{"plugin.so", "v2"}, {"b.txt", "2"}});
  const auto v3 = package("demo", "3.0.0", {{"plugin.so", "v3"}, {"c.txt", "3"}});
  // Ships a `.previous` of its own, which could be taken for the archived payload or end up nested
  // in it.
  const auto v4 = package("demo", "4.0.0", {{"plugin.so", "v4"}, {".previous/plugin.so", "shipped"}});
  const auto put = [](const pk::ExtractedPackage& p) {
    return [&p](const fs::path& dir) { ASSERT_TRUE(pk::stage_and_swap_install(p, dir)); };
  };
  const auto swap_in = [](const pk::ExtractedPackage& p) {
    return [&p](const fs::path& dir) { return pk::stage_and_swap_install(p, dir).has_value(); };
  };
  const std::vector<CrashScenario> scenarios = {
      {"first install", [](const fs::path& dir) { fs::create_directories(dir); }, swap_in(v1)},
      {"update over a previous payload, a stale staging and a discard mark",
       [&](const fs::path& dir) {
         put(v1)(dir);
         put(v2)(dir);
         write_file(dir / "demo" / ".staging" / "half", "half");
         write_file(dir / "demo" / ".rollback-discard", "");
         // A file the plugin made, so that a crash while entries are carried over is covered as
         // well.
         write_file(dir / "demo" / "created.txt", "mine");
       },
       swap_in(v3)},
      {"update whose package ships a .previous folder", [&](const fs::path& dir) { put(v1)(dir); }, swap_in(v4)},
      {"rollback with a staging in progress",
       [&](const fs::path& dir) {
         put(v1)(dir);
         put(v2)(dir);
         write_file(dir / "demo" / ".staging" / "half", "half");
         // A leftover `demo.prev` beside a live directory: its junk must not be taken for the
         // payload to restore.
         write_file(dir / "demo.prev" / "junk", "junk");
       },
       [](const fs::path& dir) { return pk::rollback_install(dir / "demo").has_value(); }},
  };

  int kills = 0;
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    // The old and the new state of D, from an uninterrupted run.
    test_support::TempDir clean("vorn-swap-clean");
    sc.prepare(clean.path() / "plugins");
    (void)pk::finish_interrupted_swap(clean.path() / "plugins", "demo");
    // Read after the repair, since the crashed runs are also repaired before they are compared.
    const Tree old_state = tree_of(clean.path() / "plugins" / "demo");
    ASSERT_TRUE(sc.run(clean.path() / "plugins"));
    const Tree new_state = tree_of(clean.path() / "plugins" / "demo");

    for (int point = 0; point < pk::kSwapPointCount; ++point) {
      SCOPED_TRACE(point);
      test_support::TempDir work("vorn-swap-crash");
      const fs::path dir = work.path() / "plugins";
      sc.prepare(dir);
      g_kill_at = static_cast<SwapPoint>(point);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Set in the child only, so the parent's own calls to repair and prepare run through.
        pk::set_swap_hook([](SwapPoint p) {
          // SIGKILL cannot be caught: no destructor or error path of the swap runs, and the disk
          // stays as it was at that step.
          if (p == g_kill_at) ::raise(SIGKILL);
        });
        // Leaves without destructors or exit handlers, so the child neither deletes the temporary
        // folders the parent still needs nor goes on with the tests.
        std::_Exit(sc.run(dir) ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0);  // this run never reaches that step
        continue;
      }
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      ++kills;
      ASSERT_TRUE(pk::finish_interrupted_swap(dir, "demo"));
      const Tree now = tree_of(dir / "demo");
      // Either tree is right, depending on how far the swap had got; a mixture of the two is not.
      EXPECT_TRUE(now == old_state || now == new_state) << "neither the old nor the new payload";
      EXPECT_FALSE(fs::exists(dir / "demo" / ".previous" / ".previous"));
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "demo.next")));
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "demo.prev")));
      // A completed update normally leaves this folder for a separate removal, but after a repair
      // it must be gone too.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "demo.drop")));
    }
  }
  std::printf("[ swap crash points ] %d kills repaired\n", kills);
  // If the hook did not fire, each child would exit normally and skip the checks above, and the
  // test would pass without having shown anything.
  EXPECT_GT(kills, 0);
}

}  // namespace
}  // namespace vorn::packaging_test
