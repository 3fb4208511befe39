// The start-up test plugin: one library copied into many plugin directories,
// each copy taking its plugin id from the name of its directory. What it
// does is steered by the environment, per id:
//
//   VORN_BOOT_PLUGIN_LOG=<file>          appends "<id>:initialize", "<id>:post_init", ...
//   VORN_BOOT_PLUGIN_KILL=<id>:<where>:<signal>
//                                        <where> initialize | post_init,
//                                        <signal> KILL | SEGV: the process dies there
//   VORN_BOOT_PLUGIN_FAIL_POST_INIT=<id> post_init returns a plugin error
//   VORN_BOOT_PLUGIN_THREAD=<id>         initialize subscribes to "boot-test:tick" and
//                                        starts a thread that emits it every 10 ms
//                                        until shutdown() stops and joins it
//   VORN_BOOT_PLUGIN_SLEEP=<id>:<ms>     initialize sleeps that long (after logging)
//   VORN_BOOT_PLUGIN_STDERR=<id>         initialize writes "<id>:initialize" to standard error
//   VORN_BOOT_PLUGIN_SLOW_SHUTDOWN=<id>:<ms>
//                                        shutdown() appends "<id>:shutdown-started" and
//                                        sleeps that long before it ends
//   VORN_BOOT_PLUGIN_HANG_DESTROY=<id>   initialize starts a thread that waits for an
//                                        answer that never comes (as one waiting on
//                                        another plugin's unanswered command); shutdown()
//                                        leaves it, and the destructor appends
//                                        "<id>:destroy-started" and joins it: for ever
//
// Built against the plugin API headers only, with the same rules as every
// plugin (-fno-gnu-unique, hidden symbols, nothing undefined).

#include <vorn/plugin_api/plugin_api.hpp>

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace api = vorn::plugin_api;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

/// The name of the directory holding this copy of the library.
std::string own_id() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&own_id), &info) == 0 || info.dli_fname == nullptr) return "unknown";
  return std::filesystem::path(info.dli_fname).parent_path().filename().string();
}

void record(const std::string& id, const std::string& what) {
  const std::string path = env("VORN_BOOT_PLUGIN_LOG");
  if (path.empty()) return;
  std::ofstream(path, std::ios::app) << id << ':' << what << '\n';
}

/// Dies here when told to: the crash the boot journal exists for.
void maybe_die(const std::string& id, const std::string& where) {
  const std::string order = env("VORN_BOOT_PLUGIN_KILL");
  if (order == id + ":" + where + ":KILL") ::kill(::getpid(), SIGKILL);
  if (order == id + ":" + where + ":SEGV") {
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  }
}

/// Sleeps the <ms> of "<id>:<ms>" in the variable `name` when it names `id`.
bool sleep_as_ordered(const char* name, const std::string& id) {
  const std::string order = env(name);
  if (!order.starts_with(id + ":")) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(order.c_str() + id.size() + 1)));
  return true;
}

std::string metadata_text() {
  const std::string id = own_id();
  return R"({"id":")" + id + R"(","name":"Boot test )" + id +
         R"(","version":"1.0.0","description":"start-up test plugin","author":"Vorn tests"})";
}

class BootPlugin final : public api::Plugin {
 public:
  std::string metadata() const override { return metadata_text(); }

  ~BootPlugin() override {
    // A thread still running here means shutdown() was never called: the
    // library would be closed under it.
    if (ticker_.joinable()) std::abort();
    if (waiter_.joinable()) {
      record(id_, "destroy-started");
      waiter_.join();
    }
  }

  api::PluginResult<void> initialize(std::unique_ptr<api::PluginHostContext> context) override {
    record(id_, "initialize");
    maybe_die(id_, "initialize");
    if (env("VORN_BOOT_PLUGIN_STDERR") == id_) {
      std::fprintf(stderr, "%s:initialize\n", id_.c_str());
      std::fflush(stderr);
    }
    if (sleep_as_ordered("VORN_BOOT_PLUGIN_SLEEP", id_)) record(id_, "initialized");
    context_ = std::move(context);
    if (env("VORN_BOOT_PLUGIN_THREAD") == id_) start_ticker();
    if (env("VORN_BOOT_PLUGIN_HANG_DESTROY") == id_) {
      waiter_ = std::thread([answer = unanswered_.get_future()] { answer.wait(); });
    }
    return {};
  }

  api::PluginResult<void> post_init() override {
    record(id_, "post_init");
    maybe_die(id_, "post_init");
    if (env("VORN_BOOT_PLUGIN_FAIL_POST_INIT") == id_) {
      return std::unexpected(api::PluginError::plugin("post_init refused"));
    }
    return {};
  }

  api::PluginResult<void> shutdown() override {
    if (env("VORN_BOOT_PLUGIN_SLOW_SHUTDOWN").starts_with(id_ + ":")) {
      record(id_, "shutdown-started");
      sleep_as_ordered("VORN_BOOT_PLUGIN_SLOW_SHUTDOWN", id_);
    }
    stop_.store(true);
    if (ticker_.joinable()) ticker_.join();
    record(id_, "shutdown");
    return {};
  }

  std::vector<api::PluginCommand> commands() override {
    std::vector<api::PluginCommand> out;
    out.push_back(api::PluginCommand::sync("ping", [id = id_](const std::string&) {
      return api::PluginResult<std::string>(R"({"pong":")" + id + R"("})");
    }));
    return out;
  }

 private:
  /// Code of this library runs on the thread and in the handler until
  /// shutdown(): unmapping the library before that crashes the process.
  void start_ticker() {
    context_->subscribe_event("boot-test:tick", [this](const api::JsonValue&) -> std::expected<void, std::string> {
      ticks_.fetch_add(1);
      return {};
    });
    ticker_ = std::thread([this, bus = context_->event_bus()] {
      while (!stop_.load()) {
        if (bus) bus->emit("boot-test:tick", "{}");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }

  std::string id_ = own_id();
  std::unique_ptr<api::PluginHostContext> context_;
  std::atomic<bool> stop_{false};
  std::atomic<long> ticks_{0};
  std::thread ticker_;
  std::promise<void> unanswered_;  // never set
  std::thread waiter_;
};

}  // namespace

extern "C" VORN_PLUGIN_EXPORT const VornPluginInterface* vorn_plugin_interface() {
  static const VornPluginInterface record = {
      VORN_PLUGIN_API_VERSION,
      []() noexcept { return api::copy_c_string(metadata_text()); },
      [](char* s) noexcept { api::free_c_string(s); },
      []() noexcept { return api::make_instance_cell<BootPlugin>(); },
      [](VornPluginInstanceCell* c) noexcept { api::destroy_instance_cell(c); },
  };
  return &record;
}
