// A power cut at any step of a start: a 10-plugin start records, after every
// step of every store save, what the disk would hold if only flushed data
// survived; each such state reopens with every plugin entry.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <vector>

#include "plugin_store/plugin_store.hpp"
#include "tests/boot/boot_support.hpp"

namespace vorn::boot_test {
namespace {

std::set<std::string> entry_ids(const fs::path& app_data) {
  auto store = plugins::PluginStore::open(app_data);
  std::set<std::string> ids;
  if (!store) return ids;
  for (const auto& [id, p] : store->data.plugins) ids.insert(id);
  return ids;
}

// Reopens every recorded cut of one start; returns the entry sets found.
std::vector<std::set<std::string>> reopen_cuts(const fs::path& record, int& lost_live) {
  std::vector<std::set<std::string>> found;
  for (int step = 0;; ++step) {
    const fs::path bak = record / (std::to_string(step) + ".bak");
    if (!fs::exists(bak)) break;
    const fs::path live = record / (std::to_string(step) + ".live");
    const bool lost = !fs::exists(live);
    lost_live += lost ? 1 : 0;
    TempDir cut;
    fs::create_directories(cut.path() / "plugins");
    fs::copy_file(bak, cut.path() / "plugins" / "registry.json.bak");
    // Unflushed data reads back as nothing (a zero-length file).
    if (lost) {
      std::ofstream(cut.path() / "plugins" / "registry.json");
    } else {
      fs::copy_file(live, cut.path() / "plugins" / "registry.json");
    }
    found.push_back(entry_ids(cut.path()));
  }
  return found;
}

TEST(PowerCut, EveryStepOfAStartReopensWithEveryEntry) {
  BootDir dir;
  std::set<std::string> all;
  for (int i = 0; i < 10; ++i) {
    const std::string id = "plugin-" + std::to_string(i);
    dir.install(id);
    all.insert(id);
  }
  int lost_live = 0;
  // The first start registers the plugins: once a cut keeps them all, every
  // later cut does.
  TempDir first;
  ASSERT_TRUE(dir.run({"--record-durable=" + first.path().string()}).exited_ok());
  bool registered = false;
  const auto first_cuts = reopen_cuts(first.path(), lost_live);
  for (std::size_t i = 0; i < first_cuts.size(); ++i) {
    if (registered) { EXPECT_EQ(first_cuts[i], all) << "first start, cut after step " << i; }
    registered = registered || first_cuts[i] == all;
  }
  EXPECT_TRUE(registered);
  // The second start: every cut keeps every entry.
  TempDir second;
  ASSERT_TRUE(dir.run({"--record-durable=" + second.path().string()}).exited_ok());
  const auto second_cuts = reopen_cuts(second.path(), lost_live);
  for (std::size_t i = 0; i < second_cuts.size(); ++i) {
    EXPECT_EQ(second_cuts[i], all) << "second start, cut after step " << i;
  }
  EXPECT_GT(second_cuts.size(), 40u);
  EXPECT_GT(lost_live, 0);  // the journal steps really went unflushed
}

}  // namespace
}  // namespace vorn::boot_test
