// The dispatcher: exact names, the five refusal texts, parameter order,
// optional parameters, and one answer per call for every row.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/harness.hpp"
#include "plugin_host/boot.hpp"

namespace vorn::testing {
namespace {

using nlohmann::json;
using shell::Reply;

// Tests how a call finds its command row, how its arguments become typed parameters and how
// refusals are worded. The fixture's tests go through the headless application with the real
// command table. The row tests build the call by hand and pass it to the dispatcher, with small
// tables of their own or with the real one, and capture the reply in a responder. Replies may
// arrive on another thread, so these tests wait on a future or a condition variable before they
// look at the result.
std::string text_of(const Reply& r) { return r.value.is_string() ? r.value.get<std::string>() : r.value.dump(); }

class DispatcherTest : public ::testing::Test {
 protected:
  // The order matters: the harness is built from this directory's path, and being declared later
  // it is destroyed first, so the application is gone before its directory is removed.
  TempDir dir_;
  Harness h_{dir_.path()};
};

TEST_F(DispatcherTest, NamesMatchExactly) {
  // With the state managed, the exact name succeeds, so the refusals below can come from nothing
  // but the spelling.
  h_.app().manage(std::make_shared<plugins::boot::PluginSystemReady>());
  ASSERT_TRUE(h_.call("is_plugin_system_ready").ok);
  // Neither case nor surrounding spaces are forgiven, and a name cut by one letter does not match
  // as a prefix. The name is quoted back unchanged, so the empty one yields two spaces in a row.
  for (std::string name : {"Is_plugin_system_ready", "IS_PLUGIN_SYSTEM_READY", "is_plugin_system_ready ",
                           " is_plugin_system_ready", "is_plugin_system_read", "nope", ""}) {
    Reply r = h_.call(name);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(text_of(r), "Command " + name + " not found");
  }
}

struct RefusalCase {
  const char* label;
  const char* command;
  json args;
  // When set, the call carries a short byte payload and args is ignored.
  bool bytes;
  const char* expected;
};

TEST_F(DispatcherTest, RefusalTexts) {
  // Parameters are checked in the row's order and the first failure ends the call: {"theme": true}
  // also lacks colorScheme, yet the answer is about the type of theme. An array body has no keys,
  // so it is reported as a missing key and not as a wrong type.
  const RefusalCase cases[] = {
      {"missing key", "save_appearance_settings", {{"theme", "dark"}}, false,
       "command save_appearance_settings missing required key colorScheme"},
      {"arguments not an object", "save_appearance_settings", json::array({"dark", "light"}), false,
       "command save_appearance_settings missing required key theme"},
      {"wrong type", "save_appearance_settings", {{"theme", 1}, {"colorScheme", "light"}}, false,
       "invalid args `theme` for command `save_appearance_settings`: invalid type: integer `1`, expected a string"},
      {"table order decides: theme before colorScheme", "save_appearance_settings", {{"theme", true}}, false,
       "invalid args `theme` for command `save_appearance_settings`: invalid type: boolean `true`, expected a "
       "string"},
      {"wrong type, number", "set_window_background_color", {{"red", 1}, {"green", "2"}, {"blue", 3}}, false,
       "invalid args `green` for command `set_window_background_color`: invalid type: string \"2\", expected f64"},
      {"state not managed", "is_plugin_system_ready", json::object(), false,
       "state not managed for field `ready` on command `is_plugin_system_ready`. You must call `.manage()` "
       "before using this command"},
      {"bytes payload, sync", "write_diagnostic_file", json(), true,
       "command write_diagnostic_file expected a value for key filename but the IPC call used a bytes payload"},
      {"bytes payload, async", "read_file_base64", json(), true,
       "command read_file_base64 expected a value for key path but the IPC call used a bytes payload"},
      {"missing key, async", "read_file_base64", {{"Path", "/etc/hostname"}}, false,
       "command read_file_base64 missing required key path"},
      {"not found", "list_everything", json::object(), false, "Command list_everything not found"},
  };
  for (const auto& c : cases) {
    shell::InvokeBody body = c.bytes ? shell::InvokeBody(std::vector<std::uint8_t>{1, 2, 3}) : shell::InvokeBody(c.args);
    Reply r = h_.call(c.command, body);
    EXPECT_FALSE(r.ok) << c.label;
    EXPECT_EQ(text_of(r), c.expected) << c.label;
  }
}

TEST_F(DispatcherTest, ExtraKeysAreIgnored) {
  // Neither key belongs to the command, and the call succeeds as if they had not been sent.
  Reply r = h_.call("get_device_ui_mode", json{{"unused", 1}, {"more", {1, 2}}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.dump(), R"({"ui_mode_type":"normal","is_television":false})");
}

// The mechanism on rows of its own: optional parameters, integer ranges, and
// bytes sent as an array of numbers, refused as the strict reader refuses.
TEST(DispatcherRows, OptionalAndRangedParameters) {
  using namespace commands;
  TempDir dir;
  Harness h(dir.path());
  // An empty optional is echoed as null, so the replies show that a missing key and an explicit
  // null reach the body alike.
  auto echo = [](std::optional<std::string> id, std::optional<bool> flag) -> Outcome {
    Json out;
    out["id"] = id ? Json(*id) : Json(nullptr);
    out["flag"] = flag ? Json(*flag) : Json(nullptr);
    return out;
  };
  auto port = [](uint16_t p) -> Outcome { return Json(p); };
  auto bytes = [](std::vector<std::uint8_t> b) -> Outcome { return Json(b); };
  // Parameters bind by position, not by name: the value under the page's key libraryId arrives as
  // id, and useTls as flag.
  const Command rows[] = {
      sync_command("echo", echo, OptArg<std::string>{"libraryId"}, OptArg<bool>{"useTls"}),
      sync_command("port", port, Arg<uint16_t>{"port"}),
      sync_command("bytes", bytes, Arg<std::vector<std::uint8_t>>{"data"}),
  };
  struct Case {
    const char* command;
    json args;
    bool ok;
    json value;
  };
  // Numbers are refused in two ways. An integer outside the range is an invalid value, as 70000 or
  // -1 is for u16 (0 to 65535) and 256 for u8. A number with a fraction is an invalid type, as
  // 80.5 is. For a byte array the text describes the offending element but not its index, and
  // null, accepted for the optional parameters, is refused for this required one.
  const Case cases[] = {
      {"echo", json::object(), true, {{"flag", nullptr}, {"id", nullptr}}},
      {"echo", {{"libraryId", nullptr}, {"useTls", nullptr}}, true, {{"flag", nullptr}, {"id", nullptr}}},
      {"echo", {{"libraryId", "lib1"}, {"useTls", true}, {"x", 0}}, true, {{"flag", true}, {"id", "lib1"}}},
      {"echo", {{"libraryId", 7}}, false,
       "invalid args `libraryId` for command `echo`: invalid type: integer `7`, expected a string"},
      {"echo", {{"useTls", "yes"}}, false,
       "invalid args `useTls` for command `echo`: invalid type: string \"yes\", expected a boolean"},
      {"port", {{"port", 8080}}, true, 8080},
      {"port", {{"port", 70000}}, false,
       "invalid args `port` for command `port`: invalid value: integer `70000`, expected u16"},
      {"port", {{"port", -1}}, false, "invalid args `port` for command `port`: invalid value: integer `-1`, expected u16"},
      {"port", {{"port", 80.5}}, false,
       "invalid args `port` for command `port`: invalid type: floating point `80.5`, expected u16"},
      {"bytes", {{"data", {0, 1, 127, 255}}}, true, {0, 1, 127, 255}},
      {"bytes", {{"data", json::array()}}, true, json::array()},
      {"bytes", {{"data", {1, 256}}}, false, "invalid args `data` for command `bytes`: "
       "invalid value: integer `256`, expected u8"},
      {"bytes", {{"data", {1, -1}}}, false, "invalid args `data` for command `bytes`: "
       "invalid value: integer `-1`, expected u8"},
      {"bytes", {{"data", {1, 1.5}}}, false, "invalid args `data` for command `bytes`: "
       "invalid type: floating point `1.5`, expected u8"},
      {"bytes", {{"data", {1, "2"}}}, false, "invalid args `data` for command `bytes`: "
       "invalid type: string \"2\", expected u8"},
      {"bytes", {{"data", {1, {2}}}}, false, "invalid args `data` for command `bytes`: "
       "invalid type: sequence, expected u8"},
      {"bytes", {{"data", nullptr}}, false, "invalid args `data` for command `bytes`: "
       "invalid type: null, expected a sequence"},
      {"bytes", {{"data", "AQI="}}, false, "invalid args `data` for command `bytes`: "
       "invalid type: string \"AQI=\", expected a sequence"},
      {"bytes", {{"data", {{"0", 1}}}}, false, "invalid args `data` for command `bytes`: "
       "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    // The responder refers to this local promise, which is why the reply is awaited before the
    // iteration ends. A second answer would make set_value throw.
    std::promise<Reply> done;
    shell::Invoke inv;
    inv.origin = shell::HeadlessApp::main_origin();
    inv.command = c.command;
    inv.body = c.args;
    inv.responder = shell::Responder([&](Reply r) { done.set_value(std::move(r)); });
    // True means that a row took the call, not that it succeeded: refused arguments also return
    // true and are reported through the responder.
    ASSERT_TRUE(dispatch(rows, h.app(), inv));
    Reply r = done.get_future().get();
    EXPECT_EQ(r.ok, c.ok) << c.args.dump();
    // Plain json sorts its keys, so the order does not count here: echo writes id before flag,
    // while the table lists flag first.
    EXPECT_EQ(json(r.value), c.value) << c.args.dump();
  }
}

// An asynchronous row's body is started as its call arrives, so calls begin
// in the order they were sent however the tasks are then scheduled: a body
// that numbers its attempt (select_server, pair_server) numbers them in that
// order.
TEST(DispatcherRows, AsynchronousBodiesStartInArrivalOrder) {
  using namespace commands;
  TempDir dir;
  Harness h(dir.path());
  // Static storage lets the lambda below use both without capturing them. The contents outlive one
  // run of the test, hence the clearing when it starts.
  static std::mutex started_mutex;
  static std::vector<int> started;
  {
    std::lock_guard l(started_mutex);
    started.clear();
  }
  // The coroutine takes n by value and captures nothing, so it depends on neither the caller's
  // variable nor the lambda object once it is suspended.
  auto finish = [](int n) -> rt::Awaitable<Outcome> { co_return Json(n); };
  // An ordinary function, not a coroutine: the number is recorded during the call itself, before
  // the awaitable is handed back. Inside a coroutine the recording could wait until the task is
  // scheduled.
  auto begin = [finish](int n) {
    std::lock_guard l(started_mutex);
    started.push_back(n);
    return finish(n);
  };
  const Command rows[] = {async_command("begin", begin, Arg<int>{"n"})};
  // Far more calls than the harness has worker threads (two), so the tasks compete for them.
  constexpr int kCalls = 64;
  std::vector<std::future<Reply>> answers;
  for (int n = 0; n < kCalls; ++n) {
    // Shared with the responder, because the answer may arrive after this iteration has ended and
    // its locals are gone.
    auto done = std::make_shared<std::promise<Reply>>();
    answers.push_back(done->get_future());
    shell::Invoke inv;
    inv.origin = shell::HeadlessApp::main_origin();
    inv.command = "begin";
    inv.body = json{{"n", n}};
    inv.responder = shell::Responder([done](Reply r) { done->set_value(std::move(r)); });
    ASSERT_TRUE(dispatch(rows, h.app(), inv));
    std::lock_guard l(started_mutex);
    // Checked straight after dispatch, without waiting for the reply: call 0 must leave one entry
    // and call 63 must leave 64. A body started later by the scheduler would be missing here.
    ASSERT_EQ(started.size(), static_cast<std::size_t>(n + 1)) << "call " << n << " had not begun when dispatched";
    EXPECT_EQ(started.back(), n);
  }
  // The answers are collected by call, so the tasks may finish in any order as long as each
  // returns its own number.
  for (int n = 0; n < kCalls; ++n) EXPECT_EQ(json(answers[n].get().value), n);
}

// Every row answers exactly once, whether its arguments are missing, its
// state is absent, or it gets a bytes payload.
TEST(DispatcherRows, EveryRowAnswersExactlyOnce) {
  TempDir dir;
  Harness h(dir.path());
  // The pass without state has to come first, since the state, once managed, stays in the
  // application for the second pass. With the two payload kinds this makes four calls per row.
  for (bool with_state : {false, true}) {
    if (with_state) h.app().manage(std::make_shared<plugins::boot::PluginSystemReady>());
    for (bool bytes : {false, true}) {
      for (const auto& row : commands::command_table()) {
        std::mutex m;
        std::condition_variable cv;
        int answers = 0;
        Reply last;
        shell::Invoke inv;
        inv.origin = shell::HeadlessApp::main_origin();
        inv.command = std::string(row.name);
        // An empty object leaves out every required key, while the byte payload has no keys to
        // look up at all.
        inv.body = bytes ? shell::InvokeBody(std::vector<std::uint8_t>{0}) : shell::InvokeBody(json::object());
        inv.responder = shell::Responder([&](Reply r) {
          std::lock_guard l(m);
          ++answers;
          last = std::move(r);
          cv.notify_all();
        });
        ASSERT_TRUE(commands::invoke_handler(h.app(), inv)) << row.name;
        inv = shell::Invoke{};  // drop the caller's copy: only the row holds the request now
        std::unique_lock l(m);
        // The predicate covers an answer that arrived before the wait began, whose notification
        // would otherwise be missed.
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return answers > 0; })) << row.name;
        // The lock is released during the pause so that a surplus answer could enter the responder
        // and be counted. Held throughout, it would block that answer and hide it from the check
        // below.
        l.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        l.lock();
        EXPECT_EQ(answers, 1) << row.name;
        // A row that let its request go unanswered must not pass on the strength of the reply sent
        // in its place.
        EXPECT_NE(text_of(last), shell::kDroppedRequestText) << row.name;
      }
    }
  }
}

TEST_F(DispatcherTest, PlatformInfoAndReadyFlag) {
  Reply info = h_.call("get_platform_info");
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.value.dump(), R"({"platform":"linux","arch":"x64","identifier":"linux-x64","pluginApiVersion":6})");
  // The test keeps its own reference to the managed object, so setting the flag afterwards changes
  // what the next call reports, without managing it again.
  auto ready = std::make_shared<plugins::boot::PluginSystemReady>();
  h_.app().manage(ready);
  EXPECT_EQ(h_.call("is_plugin_system_ready").value, false);
  ready->set();
  EXPECT_EQ(h_.call("is_plugin_system_ready").value, true);
}

TEST_F(DispatcherTest, AuthSessionStartAlwaysFails) {
  struct Case {
    json args;
    std::string expected;
  };
  // Well-formed arguments get this text with or without the optional ephemeral. Missing or
  // mistyped ones are refused first with the usual argument texts, which name the command as
  // start, without the plugin prefix.
  const std::string fixed = "In-app auth sessions are only available on Apple and Android platforms";
  const Case cases[] = {
      {{{"authUrl", "https://a/"}, {"callbackUrlScheme", "vorn"}, {"ephemeral", true}}, fixed},
      {{{"authUrl", "https://a/"}, {"callbackUrlScheme", "vorn"}}, fixed},
      {{{"callbackUrlScheme", "vorn"}}, "command start missing required key authUrl"},
      {{{"authUrl", "https://a/"}}, "command start missing required key callbackUrlScheme"},
      {{{"authUrl", "https://a/"}, {"callbackUrlScheme", "vorn"}, {"ephemeral", "no"}},
       "invalid args `ephemeral` for command `start`: invalid type: string \"no\", expected a boolean"},
  };
  for (const auto& c : cases) {
    Reply r = h_.call("plugin:auth-session|start", c.args);
    EXPECT_FALSE(r.ok) << c.args.dump();
    EXPECT_EQ(text_of(r), c.expected) << c.args.dump();
  }
  // A command the plugin does not have is likewise reported by its bare name.
  EXPECT_EQ(text_of(h_.call("plugin:auth-session|stop")), "Command stop not found");
}

}  // namespace
}  // namespace vorn::testing
