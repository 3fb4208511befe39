// One test plugin, compiled once and linked by CMake into many "plugin.so"
// variants, each with its own switches (see CMakeLists.txt). Built against
// the plugin API headers only, with -fno-gnu-unique and no undefined symbols.
//
// What the host does to the plugin is appended, one word a line, to the file
// named by $VORN_TEST_PLUGIN_LOG (when set): "free_string", "create",
// "initialize", "post_init", "shutdown", "destroy", "dtor", "unmapped" (the
// library's destructor, run when it is really unmapped), "slow:start", ...
// The test reads it after the library is gone.
//
// The variant's switches are in tp::kVariant (test_plugin_variant.hpp).

#include <vorn/plugin_api/plugin_api.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_plugin_variant.hpp"

namespace api = vorn::plugin_api;
using tp::kVariant;

namespace {

void record(const std::string& word) {
  const char* path = std::getenv("VORN_TEST_PLUGIN_LOG");
  if (path == nullptr || *path == '\0') return;
  std::ofstream out(path, std::ios::app);
  out << word << '\n';
}

struct Unmapped {
  ~Unmapped() { record("unmapped"); }
} unmapped_marker;

std::string metadata_text() {
  const std::string id = kVariant.id;
  const std::string version = kVariant.version;
  if (kVariant.invalid_utf8)
    return R"({"id":")" + id + "\",\"name\":\"Bad \xff\xfe bytes\",\"version\":\"" + version +
           R"(","description":"d","author":"a"})";
  if (kVariant.duplicate_keys)
    return R"({"id":")" + id + R"(","name":"one","name":"two","version":")" + version +
           R"(","description":"d","author":"a"})";
  return R"({"id":")" + id + R"(","name":"Test plugin )" + id + R"(","version":")" + version +
         R"(","description":"A test plugin","author":"Vorn tests","capabilities":{"providesSearch":true}})";
}

// Waits until the file named by the "until" argument exists (at most 30 s).
void wait_for_release(const std::string& args) {
  auto parsed = api::JsonValue::parse(args, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("until")) return;
  const std::string path = parsed["until"].get<std::string>();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
      std::fclose(f);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The command threads of this library. The instance joins them when it
// shuts down or is destroyed; a library the host keeps mapped for the rest of
// the process (an unload that did not drain) never destroys its instance, so
// the library's own teardown at process exit joins what is left. Finished
// threads are joined when the next one starts, so a long run of calls does
// not pile them up.
class CommandThreads {
 public:
  ~CommandThreads() { join_all(); }

  template <class F>
  void start(F f) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mutex_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->done->load()) {
          finished.push_back(std::move(it->thread));
          it = threads_.erase(it);
        } else {
          ++it;
        }
      }
      threads_.push_back({std::thread([f = std::move(f), done]() mutable {
                            f();
                            done->store(true);
                          }),
                          done});
    }
    for (auto& t : finished) t.join();
  }

  void join_all() {
    std::vector<Entry> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.thread.join();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::vector<Entry> threads_;
};

CommandThreads command_threads;

// Completes results in arrival order from one thread it keeps, so that a
// command finishing later on the plugin's own thread costs no thread start.
// The thread starts at the first result and is joined by stop(), which
// completes what is queued first; a result queued after stop() is dropped
// (abandoned).
class CompletionQueue {
 public:
  ~CompletionQueue() { stop(); }

  void push(api::AsyncPromise<std::string> promise, std::string reply) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
    jobs_.push_back({std::move(promise), std::move(reply)});
    ready_.notify_one();
  }

  void stop() {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      thread.swap(thread_);
    }
    ready_.notify_all();
    if (thread.joinable()) thread.join();
  }

 private:
  struct Job {
    api::AsyncPromise<std::string> promise;
    std::string reply;
  };

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job.promise.resolve(std::move(job.reply));
      job = Job{};  // the promise goes before the lock is taken again
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool stopped_ = false;
  std::thread thread_;
};

// What "get_pipeline_status" replies, as "set_pipeline_status" last set it;
// at first $VORN_TEST_PIPELINE_STATUS, when set (for a program under test).
std::mutex pipeline_mutex;
std::string pipeline_status = [] {
  const char* given = std::getenv("VORN_TEST_PIPELINE_STATUS");
  return std::string(given != nullptr && *given != '\0'
                         ? given
                         : R"({"pipeline":{"matching":{"active":false,"pending":0,"completed":0,"total":0}}})");
}();

class TestPlugin final : public api::Plugin {
 public:
  TestPlugin() { record("create"); }
  ~TestPlugin() override {
    flood_stop_ = true;
    join_threads();
    completions_.stop();
    // A worker is stopped by shutdown() only: an instance destroyed without
    // it waits here for good, as such a plugin does.
    if (worker_.joinable()) worker_.join();
    record("dtor");
  }

  std::string metadata() const override { return metadata_text(); }

  api::PluginResult<void> initialize(std::unique_ptr<api::PluginHostContext> context) override {
    record("initialize");
    if (kVariant.subscribe) {
      // Library code behind `this`: it must never run once the library is gone.
      context->subscribe_event("tp:ping", [this](const api::JsonValue&) -> std::expected<void, std::string> {
        pings_.fetch_add(1);
        record(std::string("event:") + kVariant.tag);
        return {};
      });
    }
    if (kVariant.init_error) return std::unexpected(api::PluginError::plugin("init refused"));
    if (kVariant.init_throws) throw std::runtime_error("init exploded");
    context_ = std::move(context);
    if (kVariant.worker) {
      worker_ = std::thread([this] {
        std::unique_lock lock(worker_mutex_);
        worker_stop_.wait(lock, [this] { return stopping_; });
      });
    }
    return {};
  }

  api::PluginResult<void> post_init() override {
    record("post_init");
    return {};
  }

  api::PluginResult<void> shutdown() override {
    record("shutdown");
    {
      std::lock_guard lock(worker_mutex_);
      stopping_ = true;
    }
    worker_stop_.notify_all();
    flood_stop_ = true;
    join_threads();
    completions_.stop();
    return {};
  }

  std::vector<api::PluginCommand> commands() override {
    if (kVariant.commands_throw_int) throw 42;
    std::vector<api::PluginCommand> out;
    out.push_back(api::PluginCommand::sync("echo", [](const std::string& args) {
      return api::PluginResult<std::string>(R"({"echo":)" + args + "}");
    }));
    out.push_back(api::PluginCommand::sync("version", [](const std::string&) {
      return api::PluginResult<std::string>(std::string(R"({"version":")") + kVariant.version + R"("})");
    }));
    out.push_back(api::PluginCommand::sync("null", [](const std::string&) {
      return api::PluginResult<std::string>("null");
    }));
    out.push_back(api::PluginCommand::sync("bad_json", [](const std::string&) {
      return api::PluginResult<std::string>("this is not json");
    }));
    out.push_back(api::PluginCommand::sync("empty_reply", [](const std::string&) {
      return api::PluginResult<std::string>("");
    }));
    out.push_back(api::PluginCommand::sync("fail", [](const std::string&) {
      return api::PluginResult<std::string>(std::unexpected(api::PluginError::plugin("handler refused")));
    }));
    out.push_back(api::PluginCommand::sync("boom", [](const std::string&) -> api::PluginResult<std::string> {
      throw std::runtime_error("handler exploded");
    }));
    out.push_back(api::PluginCommand::sync("slow", [](const std::string& args) {
      record("slow:start");
      wait_for_release(args);
      record("slow:end");
      return api::PluginResult<std::string>(R"({"slow":true})");
    }));
    out.push_back(api::PluginCommand::async("async_echo", [this](const std::string& args) {
      auto [promise, result] = api::make_async<std::string>();
      start_thread([promise = promise, args] { promise.resolve(R"({"async":)" + args + "}"); });
      return std::move(result);
    }));
    // Completed later by the plugin's one completion thread.
    out.push_back(api::PluginCommand::async("async_queued", [this](const std::string& args) {
      auto [promise, result] = api::make_async<std::string>();
      completions_.push(std::move(promise), R"({"queued":)" + args + "}");
      return std::move(result);
    }));
    // Its result ready at once: the host takes it without a task or a time limit.
    out.push_back(api::PluginCommand::async("async_ready", [](const std::string& args) {
      return api::AsyncResult<std::string>::ready(R"({"ready":)" + args + "}");
    }));
    // Runs on a thread of its own until the "until" file exists.
    out.push_back(api::PluginCommand::async("async_slow", [this](const std::string& args) {
      auto [promise, result] = api::make_async<std::string>();
      start_thread([promise = promise, args] {
        record("async_slow:start");
        wait_for_release(args);
        record("async_slow:end");
        promise.resolve(R"({"slow":true})");
      });
      return std::move(result);
    }));
    // A deferred result whose start, run by the host when it awaits it,
    // blocks until the "until" file exists.
    out.push_back(api::PluginCommand::async("deferred_slow", [](const std::string& args) {
      return api::AsyncResult<std::string>::deferred([args](api::AsyncPromise<std::string> promise) {
        record("deferred_slow:start");
        wait_for_release(args);
        record("deferred_slow:end");
        promise.resolve(R"({"slow":true})");
      });
    }));
    out.push_back(api::PluginCommand::async(
        "inline_slow",
        [this](const std::string& args) {
          auto [promise, result] = api::make_async<std::string>();
          start_thread([promise = promise, args] {
            wait_for_release(args);
            promise.resolve(R"({"inline_slow":true})");
          });
          return std::move(result);
        },
        true));
    out.push_back(api::PluginCommand::async("async_boom", [](const std::string&) -> api::AsyncResult<std::string> {
      throw std::runtime_error("async handler exploded");
    }));
    // Futures whose start, run by the host when it awaits them, throws.
    for (const bool inline_run : {false, true}) {
      out.push_back(api::PluginCommand::async(
          inline_run ? "deferred_boom_inline" : "deferred_boom",
          [](const std::string&) {
            return api::AsyncResult<std::string>::deferred(
                [](api::AsyncPromise<std::string>) { throw std::runtime_error("deferred start exploded"); });
          },
          inline_run));
    }
    // A thread that registers a download provider once shutdown() has begun,
    // and ends before shutdown() returns.
    out.push_back(api::PluginCommand::sync("register_on_shutdown", [this](const std::string&) {
      start_thread([this] {
        std::unique_lock lock(worker_mutex_);
        worker_stop_.wait(lock, [this] { return stopping_; });
        lock.unlock();
        api::PluginCapabilityInfo info;
        info.plugin_id = kVariant.id;
        info.label = "late provider";
        info.kind = api::CapabilityKind::DownloadProvider;
        context_->register_capability(std::move(info));
        record("registered_late");
      });
      return api::PluginResult<std::string>("null");
    }));
    // A name holding ':' (its route key reads "plugin:<id>:ns:echo").
    out.push_back(api::PluginCommand::sync("ns:echo", [](const std::string& args) {
      return api::PluginResult<std::string>(R"({"ns":)" + args + "}");
    }));
    out.push_back(api::PluginCommand::async(
        "inline_echo",
        [](const std::string& args) {
          return api::AsyncResult<std::string>::ready(R"({"inline":)" + args + "}");
        },
        true));
    // Pending until the caller cancels; then it fails at once.
    out.push_back(api::PluginCommand::async("wait_cancel", [](const std::string&) {
      auto [promise, result] = api::make_async<std::string>();
      promise.on_cancel([promise = promise] { promise.reject(api::PluginError::message("cancelled")); });
      return std::move(result);
    }));
    // Calls another plugin's command through the host dispatcher.
    out.push_back(api::PluginCommand::sync("call", [this](const std::string& args) -> api::PluginResult<std::string> {
      auto parsed = api::JsonValue::parse(args, nullptr, false);
      auto dispatcher = context_ ? context_->dispatcher() : nullptr;
      if (!dispatcher) return std::unexpected(api::PluginError::message("no dispatcher"));
      auto reply = dispatcher->dispatch(parsed.value("plugin", ""), parsed.value("command", ""),
                                        parsed.value("args", api::JsonValue::object()))
                       .wait();
      if (!reply) return std::unexpected(reply.error());
      return api::JsonValue{{"via", kVariant.id}, {"reply", *reply}}.dump();
    }));
    out.push_back(api::PluginCommand::sync("list", [this](const std::string&) -> api::PluginResult<std::string> {
      auto dispatcher = context_ ? context_->dispatcher() : nullptr;
      if (!dispatcher) return std::unexpected(api::PluginError::message("no dispatcher"));
      api::JsonValue ids = api::JsonValue::array();
      for (const auto& s : dispatcher->loaded_plugins()) ids.push_back(s.id);
      return ids.dump();
    }));
    // The media-server pipeline's two commands: the catch-up reports its
    // arguments and, with a dispatcher, first lists the loaded plugins (a
    // call into the host that needs the registry lock).
    out.push_back(api::PluginCommand::sync("run_pipeline_catchup", [this](const std::string& args) {
      api::JsonValue reply{{"catchup", api::JsonValue::parse(args, nullptr, false)}};
      if (auto dispatcher = context_ ? context_->dispatcher() : nullptr) {
        api::JsonValue ids = api::JsonValue::array();
        for (const auto& s : dispatcher->loaded_plugins()) ids.push_back(s.id);
        reply["loaded"] = std::move(ids);
      }
      return api::PluginResult<std::string>(reply.dump());
    }));
    out.push_back(api::PluginCommand::sync("set_pipeline_status", [](const std::string& args) {
      auto parsed = api::JsonValue::parse(args, nullptr, false);
      std::lock_guard lock(pipeline_mutex);
      pipeline_status = parsed.value("reply", std::string());
      return api::PluginResult<std::string>("null");
    }));
    out.push_back(api::PluginCommand::sync("get_pipeline_status", [](const std::string&) {
      std::lock_guard lock(pipeline_mutex);
      return api::PluginResult<std::string>(pipeline_status);
    }));
    // Content metadata through the host's client: the decoded movie's
    // identity, or the host's error text.
    out.push_back(api::PluginCommand::sync("guess", [this](const std::string& args) -> api::PluginResult<std::string> {
      auto client = context_ ? context_->graphql_client() : nullptr;
      if (!client) return std::unexpected(api::PluginError::message("no graphql client"));
      auto parsed = api::JsonValue::parse(args, nullptr, false);
      auto answer = client->guess_content(parsed.value("query", std::string())).wait();
      if (!answer) return std::unexpected(api::PluginError::message(answer.error().text()));
      api::JsonValue reply{{"found", answer->guess_content.has_value()}};
      if (answer->guess_content && answer->guess_content->movie) {
        const auto& movie = *answer->guess_content->movie;
        reply["id"] = answer->guess_content->id;
        reply["title"] = movie.title;
        reply["tmdbId"] = movie.tmdb_id;
      }
      return reply.dump();
    }));
    // Asks and drops the answer unawaited.
    out.push_back(api::PluginCommand::sync("guess_dropped", [this](const std::string&) -> api::PluginResult<std::string> {
      auto client = context_ ? context_->graphql_client() : nullptr;
      if (!client) return std::unexpected(api::PluginError::message("no graphql client"));
      { auto dropped = client->guess_content("never sent"); }
      return std::string(R"({"dropped":true})");
    }));
    // Reports the argument (a download record) to the host's download registry.
    out.push_back(api::PluginCommand::sync("report_download", [this](const std::string& args) -> api::PluginResult<std::string> {
      auto registry = context_ ? context_->download_registry() : nullptr;
      if (!registry) return std::unexpected(api::PluginError::message("no download registry"));
      registry->register_session(args);
      return registry->list_sessions_json_for_plugin(kVariant.id);
    }));
    out.push_back(api::PluginCommand::sync("dirs", [this](const std::string&) -> api::PluginResult<std::string> {
      if (auto made = context_->ensure_dirs(); !made) return std::unexpected(api::PluginError::message(made.error().text()));
      return api::JsonValue{{"data", context_->data_dir().string()}, {"config", context_->config_dir().string()}}
          .dump();
    }));
    add_download_commands(out);
    add_flood_commands(out);
    return out;
  }

 private:
  template <class F>
  void start_thread(F f) {
    command_threads.start(std::move(f));
  }
  static void join_threads() { command_threads.join_all(); }

  // A downloader's commands. "create_from_url" reports a new session
  // (started, then its first progress) through the host's download registry
  // and answers its info hash; "finish" completes a session; "pause",
  // "start", "delete" and "forget" report the change. Each call is recorded
  // as "<command> <url or session id>".
  void add_download_commands(std::vector<api::PluginCommand>& out) {
    out.push_back(api::PluginCommand::sync("create_from_url", [this](const std::string& args) -> api::PluginResult<std::string> {
      auto parsed = api::JsonValue::parse(args, nullptr, false);
      const std::string url = parsed.is_object() ? parsed.value("url", "") : "";
      if (url.empty()) return std::unexpected(api::PluginError::message("no url"));
      record("create_from_url " + url);
      const std::string hash = url_hash(url);
      if (!report_session(hash, "downloading", 0) || !report_session(hash, "downloading", 40))
        return std::unexpected(api::PluginError::message("no download registry"));
      return api::JsonValue{{"details", {{"info_hash", hash}}}}.dump();
    }));
    for (const char* command : {"finish", "pause", "start", "delete", "forget"}) {
      out.push_back(api::PluginCommand::sync(command, [this, command](const std::string& args) -> api::PluginResult<std::string> {
        auto parsed = api::JsonValue::parse(args, nullptr, false);
        const std::string id = parsed.is_object() ? parsed.value("id", "") : "";
        record(std::string(command) + " " + id);
        auto registry = context_ ? context_->download_registry() : nullptr;
        if (!registry) return std::unexpected(api::PluginError::message("no download registry"));
        const std::string_view c = command;
        if (c == "delete" || c == "forget") registry->remove_session(id);
        else if (!report_session(id, c == "pause" ? "paused" : c == "start" ? "downloading" : "completed", c == "finish" ? 100 : 40))
          return std::unexpected(api::PluginError::message("no download registry"));
        return api::JsonValue{{"ok", true}}.dump();
      }));
    }
  }

  // A busy downloader: "flood_progress" {"sessions": N} reports progress
  // for the sessions "flood-0" .. "flood-<N-1>" from a thread of its own,
  // round after round as fast as the registry takes them (a millisecond's
  // pause between rounds), until
  // "stop_flood", which reports each session once more as paused at 77 %
  // (its last state) and records "flood stopped". Shutdown stops it too.
  void add_flood_commands(std::vector<api::PluginCommand>& out) {
    out.push_back(api::PluginCommand::sync("flood_progress", [this](const std::string& args) -> api::PluginResult<std::string> {
      auto parsed = api::JsonValue::parse(args, nullptr, false);
      const int sessions = parsed.is_object() ? parsed.value("sessions", 0) : 0;
      if (sessions <= 0 || !context_ || !context_->download_registry())
        return std::unexpected(api::PluginError::message("no sessions or no download registry"));
      record("flood_progress " + std::to_string(sessions));
      flood_stop_ = false;
      start_thread([this, sessions] {
        for (int round = 0; !flood_stop_.load(); ++round) {
          for (int i = 0; i < sessions && !flood_stop_.load(); ++i)
            (void)report_session("flood-" + std::to_string(i), "downloading", round % 70);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int i = 0; i < sessions; ++i) (void)report_session("flood-" + std::to_string(i), "paused", 77);
        record("flood stopped");
      });
      return api::JsonValue{{"flooding", sessions}}.dump();
    }));
    out.push_back(api::PluginCommand::sync("stop_flood", [this](const std::string&) -> api::PluginResult<std::string> {
      flood_stop_ = true;
      return api::JsonValue{{"stopping", true}}.dump();
    }));
  }

  // A stable hexadecimal name for a URL (FNV-1a, 64 bits).
  static std::string url_hash(const std::string& url) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char ch : url) h = (h ^ ch) * 1099511628211ull;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
  }

  bool report_session(const std::string& id, const char* status, int percent) {
    auto registry = context_ ? context_->download_registry() : nullptr;
    if (!registry) return false;
    const api::JsonValue info = {{"id", id},
                                 {"pluginId", kVariant.id},
                                 {"name", "Download " + id},
                                 {"status", status},
                                 {"progressPercent", percent},
                                 {"downloadedBytes", percent * 1000},
                                 {"totalBytes", 100'000},
                                 {"downloadSpeed", percent == 100 ? 0 : 500},
                                 {"uploadSpeed", 0},
                                 {"createdAt", 1'700'000'000}};
    registry->update_session(info.dump());
    return true;
  }

  std::unique_ptr<api::PluginHostContext> context_;
  std::atomic<int> pings_{0};
  std::mutex worker_mutex_;
  std::condition_variable worker_stop_;
  bool stopping_ = false;  // under worker_mutex_; set by shutdown()
  std::thread worker_;
  std::atomic<bool> flood_stop_{false};
  CompletionQueue completions_;
};

char* tp_metadata_json() noexcept {
  if (kVariant.null_metadata) return nullptr;
  return api::copy_c_string(metadata_text());
}

void tp_free_string(char* s) noexcept {
  record("free_string");
  api::free_c_string(s);
}

VornPluginInstanceCell* tp_create() noexcept {
  if (kVariant.null_create) return nullptr;
  return api::make_instance_cell<TestPlugin>();
}

void tp_destroy(VornPluginInstanceCell* cell) noexcept {
  record("destroy");
  api::destroy_instance_cell(cell);
}

}  // namespace

const VornPluginInterface* tp::entry() noexcept {
  static const VornPluginInterface plugin_record = {
      kVariant.api_version,
      tp_metadata_json,
      tp_free_string,
      tp_create,
      kVariant.no_destroy ? nullptr : tp_destroy,
  };
  return kVariant.null_interface ? nullptr : &plugin_record;
}
