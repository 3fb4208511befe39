// Child process for the start-up crash tests: each mode sets up one piece of
// the start-up crash reporting the way main does, then provokes its case.
//
//   startup_child tee <log_dir>
//   startup_child tee-drain <log_dir>   the tee drained while a child that
//                                       inherited descriptor 2 lives on;
//                                       prints "drained=<0|1>"
//   startup_child fatal <log_dir> <signal> raise|direct
//   startup_child panic-thread <tools_dir>
//   startup_child start-failure <error text>
//   startup_child restart          (needs a display) the GTK application runs
//                                  restart_app once; the restarted program
//                                  writes "after restart" to standard error.
//                                  With STARTUP_CHILD_SLOW_SHUTDOWN_MS=<ms> the
//                                  first program has a plugin whose shutdown()
//                                  sleeps that long

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/app_builder.hpp"
#include "commands/settings_commands.hpp"
#include "app/context.hpp"
#include "app/initialize.hpp"
#include "plugin_host/registry/plugin_registry.hpp"
#include "plugin_host/registry/session_strikes.hpp"
#include "vorn/plugin_api/plugin_api.hpp"
#include "vorn/log/config.hpp"
#include "vorn/shell/core/builder.hpp"
#include "vorn/web/assets.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vorn;

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

bool file_contains(const fs::path& path, const std::string& needle) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str().find(needle) != std::string::npos;
}

/// The tee copies asynchronously: wait (generously) until `needle` is in the log.
int wait_for_log(const fs::path& path, const std::string& needle) {
  for (int i = 0; i < 400; ++i) {
    if (file_contains(path, needle)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stdout, "timed out waiting for %s\n", needle.c_str());
  return 3;
}

int tee_mode(const fs::path& log_dir) {
  log::Config config;
  config.log_dir = log_dir;
  log::configure(config);
  initialize::install_stderr_tee();
  const fs::path log = log_dir / "vorn.log";

  // Before the fatal log is open, lines go through the facade.
  say("early line");
  if (int rc = wait_for_log(log, "[stderr] early line")) return rc;

  initialize::open_fatal_log_fd(log_dir);
  say("late line");
  say("2024-01-01T00:00:00Z  noisy line");
  say("late sentinel");
  return wait_for_log(log, "[stderr] late sentinel\n");
}

int tee_drain_mode(const fs::path& log_dir) {
  log::Config config;
  config.log_dir = log_dir;
  log::configure(config);
  initialize::install_stderr_tee();
  initialize::open_fatal_log_fd(log_dir);
  // As the web view's processes do: a child given descriptor 2 (the tee's
  // pipe) that outlives the drain. Its standard output is not ours.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char sleep_name[] = "sleep";
  char sleep_for[] = "60";
  char* argv[] = {sleep_name, sleep_for, nullptr};
  pid_t holder = 0;
  const int spawned = posix_spawnp(&holder, "sleep", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 5;
  say("line before the drain");
  const bool drained = initialize::drain_stderr_tee(std::chrono::seconds(5));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  std::printf("drained=%d\n", drained ? 1 : 0);
  std::fflush(stdout);
  return 0;
}

int fatal_mode(const fs::path& log_dir, int sig, const std::string& how) {
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  initialize::install_stderr_tee();
  initialize::open_fatal_log_fd(log_dir);
  initialize::install_fatal_signal_handlers();
  say("pending text before the crash");
  if (how == "direct") initialize::on_fatal_signal(sig);
  ::raise(sig);
  return 4;  // not reached
}

int panic_thread_mode(const fs::path& tools) {
  initialize::PanicHookSettings settings;
  settings.tools = {(tools / "pgrep").string(), (tools / "kill").string()};
  set_panic_hook(initialize::make_panic_hook(settings));
  install_terminate_handler();
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  std::thread t([] { throw std::runtime_error("boom on a worker"); });
  t.join();
  return 5;  // not reached: the escaping exception ends the process
}

int start_failure_mode(const std::string& error) {
  initialize::install_stderr_tee();
  auto runtime = rt::Runtime::create({.worker_threads = 2, .blocking_threads = 1});
  runtime->block_on(initialize::async_main(runtime, initialize::read_product_name(),
                                           [error]() -> Result<void, std::string> { return fail(error); }));
  return 6;  // not reached: a start failure exits with 1
}

/// Set in the environment before the restart, which the new program inherits.
constexpr const char* kRestartedVar = "STARTUP_CHILD_RESTARTED";

/// A linked-in plugin whose shutdown() sleeps: an exit's plugin pass that
/// outlasts the exit limit.
class SlowToShutDown final : public plugin_api::Plugin {
 public:
  explicit SlowToShutDown(std::chrono::milliseconds sleep) : sleep_(sleep) {}
  std::string metadata() const override {
    return R"({"id":"slow-to-shut-down","name":"S","version":"1","description":"","author":""})";
  }
  plugin_api::PluginResult<void> initialize(std::unique_ptr<plugin_api::PluginHostContext>) override { return {}; }
  plugin_api::PluginResult<void> post_init() override { return {}; }
  plugin_api::PluginResult<void> shutdown() override {
    std::this_thread::sleep_for(sleep_);
    return {};
  }
  std::vector<plugin_api::PluginCommand> commands() override { return {}; }

 private:
  std::chrono::milliseconds sleep_;
};

void manage_slow_plugin(shell::AppHandle& app) {
  const char* ms = std::getenv("STARTUP_CHILD_SLOW_SHUTDOWN_MS");
  if (ms == nullptr) return;
  auto registry = plugins::registry::PluginRegistry::create(plugins::registry::SessionStrikes::create());
  plugins::registry::RegisteredPlugin record;
  record.id = "slow-to-shut-down";
  record.statically_linked = true;
  record.instance = std::make_shared<plugins::registry::LockedInstance>(std::make_unique<plugins::registry::PluginInstance>(
      std::make_unique<SlowToShutDown>(std::chrono::milliseconds(std::atoll(ms)))));
  if (!registry->try_lock().value()->register_plugin(std::move(record), {})) std::abort();
  app.manage(registry);
}

Result<void, std::string> run_restarting_app() {
  const bool restarted = std::getenv(kRestartedVar) != nullptr;
  shell::AppBuilder builder;
  builder.setup([restarted](shell::AppHandle& app) -> Result<void, std::string> {
    if (restarted) {
      say("after restart");
      app.request_exit(0);
      return {};
    }
    ::setenv(kRestartedVar, "1", 1);
    manage_slow_plugin(app);
    say("before restart");
    (void)commands::restart_app(app);
    return {};
  });
  auto context = app_builder::create_context_on_thread([] { return context::generate_context(web::embedded_assets()); });
  auto app = std::move(builder).build(std::move(context));
  if (!app) return fail(app.error());
  (void)(*app)->run(&app_builder::on_run_event);
  return {};
}

int restart_mode() {
  initialize::install_stderr_tee();
  auto runtime = rt::Runtime::create({.worker_threads = 2});
  runtime->block_on(initialize::async_main(runtime, "startup_child", &run_restarting_app));
  runtime->shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "tee" && argc == 3) return tee_mode(argv[2]);
  if (mode == "tee-drain" && argc == 3) return tee_drain_mode(argv[2]);
  if (mode == "fatal" && argc == 5) return fatal_mode(argv[2], std::atoi(argv[3]), argv[4]);
  if (mode == "panic-thread" && argc == 3) return panic_thread_mode(argv[2]);
  if (mode == "start-failure" && argc == 3) return start_failure_mode(argv[2]);
  if (mode == "restart" && argc == 2) return restart_mode();
  std::fprintf(stderr, "usage: startup_child tee|fatal|panic-thread|start-failure|restart ...\n");
  return 2;
}
