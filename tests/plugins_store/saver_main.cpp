// Test helper: saves the plugin store in a loop and, when asked, kills
// itself with SIGKILL at one step of one save.
//
//   plugin_store_saver <data_dir> <plugins> <point|none> <save_number>
//
// Every save writes generation g: the boot id "gen-<g>" and version "<g>"
// in each of <plugins> entries, so a reader can tell a whole document of
// one generation from a mixed or partial one. Without a kill point it saves
// until it is killed.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "plugin_store/plugin_store.hpp"

using namespace vorn::plugins;

namespace {
SavePoint g_point;
bool g_armed = false;
long g_target = 0;
long g_count = 0;

void hook(SavePoint p) {
  if (g_armed && p == g_point && g_count == g_target) ::kill(::getpid(), SIGKILL);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <data_dir> <plugins> <point|none> <save_number>\n", argv[0]);
    return 2;
  }
  const int plugins = std::atoi(argv[2]);
  const std::string_view point = argv[3];
  g_target = std::atol(argv[4]);
  if (point != "none") {
    g_armed = true;
    if (point == "after_backup") g_point = SavePoint::after_backup;
    else if (point == "after_temp_write") g_point = SavePoint::after_temp_write;
    else if (point == "after_fsync") g_point = SavePoint::after_fsync;
    else if (point == "after_rename") g_point = SavePoint::after_rename;
    else return 2;
  }
  set_save_hook(&hook);
  auto store = PluginStore::open(argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().c_str());
    return 3;
  }
  long gen = 0;
  if (auto pos = store->data.boot_journal.boot_id.find("gen-"); pos == 0)
    gen = std::atol(store->data.boot_journal.boot_id.c_str() + 4);
  for (;;) {
    ++gen;
    ++g_count;
    store->data.boot_journal.boot_id = "gen-" + std::to_string(gen);
    for (int i = 0; i < plugins; ++i) {
      const std::string id = "plugin-" + std::to_string(i);
      auto& p = store->data.plugins[id];
      p.id = id;
      p.name = "Plugin number " + std::to_string(i) + " with a longer display name to fill the page";
      p.version = std::to_string(gen);
      p.platform = "linux";
      p.arch = "x64";
      p.install_date = "2024-05-01T10:00:00+00:00";
      p.paths.active = store->plugins_dir() / id;
      p.granted_permissions = {"network", "downloads", "filesystem"};
    }
    if (auto r = store->save(); !r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 4;
    }
  }
}
