// The `vorn` program itself under a display, with boot test plugins in a
// temporary data directory: a plugin kills the first start while it loads;
// the next start quarantines it, enters safe mode and reports ready; once
// safe mode is cleared the start after loads the other plugins in order.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/plugin_store.hpp"
#include "tests/boot/boot_support.hpp"

extern char** environ;

namespace vorn::boot_test {
namespace {

using namespace std::chrono_literals;

std::string slurp_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Program {
  pid_t pid = 0;
  fs::path out;
};

Program start_vorn(const fs::path& home, const std::vector<std::string>& extra_env, const std::string& tag) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (kv.starts_with("HOME=") || kv.starts_with("XDG_DATA_HOME=")) continue;
    env.push_back(kv);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_DATA_HOME=" + (home / "data").string());
  env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  Program p;
  p.out = home / ("out-" + tag + ".log");
  std::string program = VORN_PROGRAM;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  char* argv[] = {program.data(), nullptr};
  EXPECT_EQ(posix_spawn(&p.pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return p;
}

/// Waits until the output holds `text` or the program ended; then kills it.
/// Returns the output and the wait status.
std::pair<std::string, int> run_until(const Program& p, const std::string& text) {
  int status = 0;
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < until;) {
    if (waitpid(p.pid, &status, WNOHANG) == p.pid) {
      ended = true;
      break;
    }
    if (slurp_file(p.out).find(text) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  if (!ended) {
    kill(p.pid, SIGKILL);
    waitpid(p.pid, &status, 0);
  }
  return {slurp_file(p.out), ended ? status : 0};
}

constexpr const char* kReadyLine = "✅ Plugin system ready, notifying frontend";

TEST(BootProgram, CrashedPluginIsQuarantinedAndTheRestLoadAfterSafeMode) {
  TempDir home;
  const fs::path data = home.path() / "data" / "vorn.app";
  for (const char* id : {"c-three", "a-one", "b-crash"}) {
    fs::create_directories(data / "plugins" / id);
    fs::copy_file(BOOT_PLUGIN_PATH, data / "plugins" / id / "plugin.so");
  }

  auto [crashed_out, crashed_status] =
      run_until(start_vorn(home.path(), {"VORN_BOOT_PLUGIN_KILL=b-crash:initialize:KILL"}, "crash"), kReadyLine);
  ASSERT_TRUE(WIFSIGNALED(crashed_status) && WTERMSIG(crashed_status) == SIGKILL) << crashed_out;

  auto [safe_out, safe_status] = run_until(start_vorn(home.path(), {}, "safe"), kReadyLine);
  ASSERT_NE(safe_out.find(kReadyLine), std::string::npos) << safe_out;
  EXPECT_NE(safe_out.find("Previous boot incomplete at plugin 'b-crash' — quarantining"), std::string::npos);
  EXPECT_NE(safe_out.find("⏭️ Skipping plugin load (--safe-mode)"), std::string::npos);
  {
    auto store = plugins::PluginStore::open(data);
    ASSERT_TRUE(store) << store.error();
    EXPECT_TRUE(store->data.safe_mode_active);
    EXPECT_TRUE(store->data.safe_mode_from_boot_crash);
    EXPECT_EQ(store->get("b-crash")->health.status, plugins::PluginHealthStatus::quarantined);
    EXPECT_EQ(store->get("a-one")->health.status, plugins::PluginHealthStatus::healthy);
    // What clear_safe_mode stores.
    store->data.safe_mode_active = store->data.safe_mode_from_boot_crash = false;
    ASSERT_TRUE(store->save());
  }

  auto [normal_out, normal_status] = run_until(start_vorn(home.path(), {}, "normal"), kReadyLine);
  ASSERT_NE(normal_out.find(kReadyLine), std::string::npos) << normal_out;
  const auto a = normal_out.find("✅ Plugin 'a-one' loaded from");
  const auto c = normal_out.find("✅ Plugin 'c-three' loaded from");
  ASSERT_NE(a, std::string::npos) << normal_out;
  ASSERT_NE(c, std::string::npos) << normal_out;
  EXPECT_LT(a, c);
  EXPECT_EQ(normal_out.find("Plugin 'b-crash' loaded"), std::string::npos);
  EXPECT_NE(normal_out.find("📋 Plugin incident: kind=PLUGIN_QUARANTINE plugin=b-crash"), std::string::npos);
}

}  // namespace
}  // namespace vorn::boot_test
