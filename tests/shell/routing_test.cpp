// The shell's IPC routing, managed state and events, through HeadlessApp.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vorn/base/panic.hpp"
#include "vorn/shell/core/event_batch.hpp"
#include "vorn/shell/headless/headless.hpp"
#include "vorn/shell/core/ipc_message.hpp"

namespace {

using namespace vorn::shell;
using nlohmann::json;

// Drives the shell without windows through HeadlessApp: calls go from an origin and a command to a
// reply, events to a record and to listeners, scheme requests to a response. Fixture builds one
// application with two plugins and a command handler, and its call() waits on the reply's future,
// so handlers that answer late, twice or not at all can be compared with plain values. Tests about
// the main thread build the application in Queued mode, where posted work waits for pump(). Others
// compare text written in advance with the text of the same JSON tree, or read the page bridge's
// messages directly.
struct Fixture {
  std::atomic<int> alpha_calls{0};
  std::unique_ptr<HeadlessApp> app;

  // Without a check the context's builder stays unset and the application's default rule decides,
  // which is what the routing table below relies on for its refused origins.
  explicit Fixture(CapabilityCheck check = {}) {
    AppBuilder b;
    b.plugin({.name = "alpha",
              .handle =
                  [this](Invoke& call) {
                    // Counted before the command is looked at, so the counter tells whether the
                    // plugin was reached at all, even for a command it does not know.
                    ++alpha_calls;
                    // Returning false leaves the call untaken, and the caller then gets "Command
                    // zap not found" for zap.
                    if (call.plugin_command != "ping") return false;
                    call.responder.resolve("pong");
                    return true;
                  }})
        .plugin({.name = "quiet"})
        .invoke_handler([](Invoke& call) {
          if (call.command == "echo") {
            // A byte body is answered with its length and a JSON body with itself, so the reply
            // shows in which form the arguments arrived.
            if (auto* raw = call.raw_args()) {
              call.responder.resolve(json{{"bytes", raw->size()}});
            } else {
              call.responder.resolve(*call.json_args());
            }
            return true;
          }
          if (call.command == "throws") throw std::runtime_error("boom in handler");
          if (call.command == "drops") return true;  // takes the call, never answers
          if (call.command == "twice") {
            // The first answer stands: the routing table expects 1, and the later resolve and
            // reject leave no trace in the reply.
            call.responder.resolve(1);
            call.responder.resolve(2);
            call.responder.reject_text("late");
            return true;
          }
          if (call.command == "later") {
            // The thread may still run after the handler has returned, so it holds its own copy of
            // the responder and not a reference to call.
            std::thread([r = call.responder] { r.resolve("from a thread"); }).detach();
            return true;
          }
          return false;
        });
    AppContext ctx;
    ctx.identifier = "vorn.test";
    ctx.windows = {WindowConfig{}};
    // The context wants a function that makes the check, so the given one is copied into a
    // function that returns it.
    if (check) ctx.build_capability_check = [check] { return check; };
    app = std::move(*HeadlessApp::build(std::move(b), std::move(ctx)));
  }

  Reply call(const std::string& command, InvokeBody body = json::object(),
             CallOrigin origin = HeadlessApp::main_origin()) {
    return app->invoke(std::move(origin), command, std::move(body)).get();
  }
};

// The bars split a plugin address: plugin:alpha|zap|more reaches alpha as zap, and the part after
// the second bar does not show in the reply. Plugin names are matched by case, so Alpha is not
// found. The plugin quiet has no handler, and its commands are reported as unknown commands, not
// as an unknown plugin.
TEST(ShellRouting, RoutesAndRefusesWithTheShellsTexts) {
  Fixture f;
  // pin_page has the main window's labels but a false third field and another scheme; other_window
  // has a true third field but other labels. Either difference gets the call refused, even for a
  // command that exists.
  CallOrigin pin_page{"main", "main", false, "vorn-pin://server/page.html"};
  CallOrigin other_window{"settings", "settings", true, "vorn-app://localhost/index.html"};
  struct Case {
    std::string command;
    CallOrigin origin;
    bool ok;
    // The answer when ok is true, otherwise the error text, which travels in the same field of the
    // reply.
    json value;
  } cases[] = {
      {"echo", HeadlessApp::main_origin(), true, json{{"a", 1}}},
      {"nope", HeadlessApp::main_origin(), false, "Command nope not found"},
      {"plugin:alpha|ping", HeadlessApp::main_origin(), true, "pong"},
      {"plugin:alpha|zap", HeadlessApp::main_origin(), false, "Command zap not found"},
      {"plugin:alpha|zap|more", HeadlessApp::main_origin(), false, "Command zap not found"},
      {"plugin:Alpha|ping", HeadlessApp::main_origin(), false, "plugin Alpha not found"},
      {"plugin:missing|x", HeadlessApp::main_origin(), false, "plugin missing not found"},
      {"plugin:quiet|x", HeadlessApp::main_origin(), false, "Command x not found"},
      {"echo", pin_page, false, "Command echo not allowed by ACL"},
      {"plugin:alpha|ping", pin_page, false, "Command plugin:alpha|ping not allowed by ACL"},
      {"echo", other_window, false, "Command echo not allowed by ACL"},
      {"throws", HeadlessApp::main_origin(), false, "boom in handler"},
      {"drops", HeadlessApp::main_origin(), false, std::string(kDroppedRequestText)},
      {"twice", HeadlessApp::main_origin(), true, 1},
      {"later", HeadlessApp::main_origin(), true, "from a thread"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.command + " from " + c.origin.url + " in " + c.origin.window_label);
    Reply r = f.call(c.command, json{{"a", 1}}, c.origin);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.value, c.value);
  }
}

TEST(ShellRouting, RawBytePayloadReachesTheHandler) {
  Fixture f;
  // The byte vector selects the raw form of the body, so echo takes its first branch and answers
  // with the length.
  Reply r = f.call("echo", std::vector<std::uint8_t>{1, 2, 3, 4, 5});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, json({{"bytes", 5}}));
}

TEST(ShellRouting, CapabilityCheckRunsBeforeThePlugin) {
  std::vector<std::string> seen;
  // Takes the place of the default rule. It notes the call before deciding, so refused calls are
  // listed in seen too.
  Fixture f([&seen](const CallOrigin& origin, std::string_view command) -> vorn::Result<CommandGrant, std::string> {
    seen.push_back(origin.window_label + " " + std::string(command));
    if (command.starts_with("plugin:")) return vorn::fail(not_allowed_text(command));
    return CommandGrant{};
  });
  Reply r = f.call("plugin:alpha|ping");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "Command plugin:alpha|ping not allowed by ACL");
  // The handler counts even unknown commands, so zero means that the refusal came before the
  // plugin was entered.
  EXPECT_EQ(f.alpha_calls.load(), 0);
  EXPECT_TRUE(f.call("echo").ok);
  // One entry per call shows that the check is asked once for each, and with the full address, not
  // with the command split off from its plugin.
  EXPECT_EQ(seen, (std::vector<std::string>{"main plugin:alpha|ping", "main echo"}));
}

TEST(ShellRouting, PluginsKeepTheirOrderAndNamesAreUnique) {
  Fixture f;
  EXPECT_EQ(f.app->plugin_names(), (std::vector<std::string>{"alpha", "quiet"}));
  AppBuilder dup;
  // Adding the second x raises no error here; build() is where the duplicate name is reported.
  dup.plugin({.name = "x"}).plugin({.name = "x"});
  auto built = HeadlessApp::build(std::move(dup), AppContext{});
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), "plugin x registered twice");
}

TEST(ShellRouting, PluginInitRunsInOrderAndItsErrorEndsBuilding) {
  std::vector<std::string> order;
  AppBuilder b;
  // The init functions run inside build(), in the order of registration. The error of "two"
  // becomes the error of build(), and "three" is not started.
  b.plugin({.name = "one", .init = [&](AppHandle&) -> vorn::Result<void, std::string> { order.push_back("one"); return {}; }})
      .plugin({.name = "two", .init = [&](AppHandle&) -> vorn::Result<void, std::string> {
                 order.push_back("two");
                 return vorn::fail("two failed");
               }})
      .plugin({.name = "three", .init = [&](AppHandle&) -> vorn::Result<void, std::string> { order.push_back("three"); return {}; }});
  auto built = HeadlessApp::build(std::move(b), AppContext{});
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), "two failed");
  EXPECT_EQ(order, (std::vector<std::string>{"one", "two"}));
}

TEST(ShellRouting, ParsePluginAddress) {
  EXPECT_FALSE(parse_plugin_address("list_plugins"));
  // The colon belongs to the prefix, so a name that merely begins with "plugin" is no plugin
  // address.
  EXPECT_FALSE(parse_plugin_address("plugins:x|y"));
  auto a = parse_plugin_address("plugin:playback-queue|queue_dispatch");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->plugin, "playback-queue");
  EXPECT_EQ(a->command, "queue_dispatch");
  // Without a bar, everything after the prefix becomes the plugin name, further colons included,
  // and the command is empty. The address still counts as parsed.
  auto host = parse_plugin_address("plugin:vorn-server:get_pipeline_status");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->plugin, "vorn-server:get_pipeline_status");
  EXPECT_EQ(host->command, "");
}

struct Counter {
  int value = 0;
};
// Lookup goes by type, so the panic case needs a type that no test registers.
struct NeverManaged {};

TEST(ManagedState, RegisteredOnceLookedUpByType) {
  Fixture f;
  AppHandle& app = *f.app;
  // try_state() answers null for an unregistered type, where state() panics, as shown at the end
  // of this test.
  EXPECT_EQ(app.try_state<Counter>(), nullptr);
  auto first = std::make_shared<Counter>(Counter{1});
  EXPECT_TRUE(app.manage(first));
  // The second value is turned away and not swapped in: the lookups below still give the first
  // pointer, with the value 1.
  EXPECT_FALSE(app.manage(std::make_shared<Counter>(Counter{2})));
  EXPECT_FALSE(app.manage(std::shared_ptr<Counter>()));
  EXPECT_EQ(app.try_state<Counter>(), first);
  EXPECT_EQ(app.state<Counter>()->value, 1);
  try {
    (void)app.state<NeverManaged>();
    FAIL() << "state() of an unmanaged type returned";
  } catch (const vorn::PanicError& e) {
    // The expected text spells out the type with its unnamed namespace, so renaming or moving
    // NeverManaged changes this string.
    EXPECT_STREQ(e.what(), "state() called before manage() for (anonymous namespace)::NeverManaged");
  }
}

TEST(ManagedState, ConcurrentRegistrationKeepsExactlyOne) {
  Fixture f;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (f.app->manage(std::make_shared<Counter>(Counter{i}))) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  // Which of the eight values was kept depends on the race, so the test asks for some value and
  // not for a particular one.
  EXPECT_NE(f.app->try_state<Counter>(), nullptr);
}

TEST(ShellEvents, NamesAreCheckedAndEventsRecorded) {
  Fixture f;
  // Letters beyond ASCII are accepted here while the emoji below is refused, so the rule looks at
  // the kind of character and not merely at bytes above 127.
  for (const char* good : {"plugin-system-ready", "log://log", "download:session_started", "a_b", "ä日本9"}) {
    EXPECT_TRUE(f.app->emit(good, json{{"n", 1}}).has_value()) << good;
  }
  for (const char* bad : {"", "has space", "dot.name", "quote\"", "semi;colon", "emoji😀", "new\nline"}) {
    auto r = f.app->emit(bad, nullptr);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), kInvalidEventNameText);
  }
  ASSERT_TRUE(f.app->emit_to("main", "deep-link-received", "vorn://x"));
  auto events = f.app->emitted();
  // Five accepted names and one emit_to() make six; the seven refused names left no record.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].event, "plugin-system-ready");
  // emit() leaves the window empty, while emit_to() records the label it was given.
  EXPECT_FALSE(events[0].window.has_value());
  EXPECT_EQ(events[5].window, "main");
  EXPECT_EQ(events[5].payload, "vorn://x");
}

// Application-level listeners: emit reaches them as well as the web views;
// an internal dispatch reaches listeners only; unlisten stops one; a handler
// that throws does not stop the next.
TEST(ShellEvents, ApplicationListenersHearEmitsOfTheirName) {
  Fixture f;
  std::vector<std::string> heard;
  auto first = f.app->listen("deep-link-received", [&](const std::string& p) { heard.push_back("1:" + p); });
  f.app->listen("deep-link-received", [](const std::string&) { throw std::runtime_error("listener failed"); });
  f.app->listen("deep-link-received", [&](const std::string& p) { heard.push_back("3:" + p); });
  f.app->listen("other", [&](const std::string& p) { heard.push_back("other:" + p); });

  ASSERT_TRUE(f.app->emit("deep-link-received", "vorn://a?x=1"));
  EXPECT_FALSE(f.app->emit("deep link", "vorn://bad name"));
  // dispatch() takes text that is already JSON and hands it on unchanged. It returns 1, and one
  // listener is registered under this name.
  EXPECT_EQ(f.app->listeners().dispatch("other", R"(["vorn://b"])"), 1u);
  f.app->unlisten(first);
  ASSERT_TRUE(f.app->emit("deep-link-received", json::array({1, 2})));
  EXPECT_EQ(heard, (std::vector<std::string>{R"(1:"vorn://a?x=1")", R"(3:"vorn://a?x=1")", R"(other:["vorn://b"])",
                                             "3:[1,2]"}));
  // The internal dispatch went to no web view.
  EXPECT_EQ(f.app->emitted().size(), 2u);
}

// Objects reach the page with their keys in the order the core wrote them,
// both in events and in replies.
TEST(ShellEvents, PageSeesKeysInTheOrderGiven) {
  AppBuilder b;
  b.invoke_handler([](Invoke& call) {
    // The keys are not in alphabetical order on purpose: an object type that sorts its keys would
    // put is_television first and fail the comparison below.
    call.responder.resolve({{"ui_mode_type", "normal"}, {"is_television", false}});
    return true;
  });
  AppContext ctx;
  ctx.windows = {WindowConfig{}};
  auto app = std::move(*HeadlessApp::build(std::move(b), std::move(ctx)));

  ASSERT_TRUE(app->emit("system_error", {{"type", "t"}, {"message", "m"}, {"severity", "critical"}}));
  auto events = app->emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(event_script(events[0].event, events[0].payload),
            R"(window.__VORN_INTERNALS__&&window.__VORN_INTERNALS__.dispatch("system_error",)"
            R"({"type":"t","message":"m","severity":"critical"}))");

  Reply r = app->invoke(HeadlessApp::main_origin(), "get_device_ui_mode").get();
  EXPECT_EQ(reply_text(r), R"({"ok":true,"value":{"ui_mode_type":"normal","is_television":false}})");
  // A lone 0xff is not valid UTF-8. It becomes the escape for U+FFFD, and the reply is still
  // written.
  EXPECT_EQ(reply_text(Reply{false, "bad \xff byte"}), R"({"ok":false,"value":"bad \ufffd byte"})");
}

TEST(ShellReplies, ReplyTextIsTheCompactAsciiTextOfTheReply) {
  // What the page parses: the library's compact text with non-ASCII escaped
  // and invalid UTF-8 replaced, for strings that need escapes and for the
  // long plain ones written as they are.
  using ojson = nlohmann::ordered_json;
  // Nothing in it needs an escape. The table also joins two of these around one quote, so an
  // escape that lies 100000 characters into the text must still be found.
  const std::string long_plain(100000, 'Q');
  const ojson values[] = {
      nullptr,
      true,
      -12,
      18446744073709551615u,
      0.1,
      -2.5e-300,
      "",
      "plain text/with+base64=",
      long_plain,
      long_plain + "\"" + long_plain,
      "tab\there\nnew line \\ back",
      std::string("nul\0and\x1f\x7f", 10),
      "only del \x7f",
      "only a back\\slash",
      "only \x1f",
      "caf\xc3\xa9 \xf0\x9f\x8e\xb5",
      "bad \xff\xc3 bytes",
      ojson::array(),
      ojson::object(),
      ojson::array({1, "two", ojson::array({nullptr}), ojson::object({{"k", false}})}),
      ojson::object({{"status", 200},
                     {"headers", ojson::array({ojson::array({"content-type", "x/y"})})},
                     {"bodyBase64", "QUJD"},
                     {"key \"quoted\"", 1},
                     {"\xc3\xa9", "\xe2\x82\xac"}}),
      ojson::binary({1, 2, 3}),
  };
  for (const ojson& v : values) {
    for (bool ok : {true, false}) {
      ojson whole = ojson::object();
      // ordered_json keeps the order of insertion, so ok has to go in before value to match the
      // text of a reply.
      whole["ok"] = ok;
      whole["value"] = v;
      // The library writes the expected text: -1 stands for no indentation, true for ASCII output,
      // and replace keeps dump() from throwing on invalid UTF-8.
      EXPECT_EQ(reply_text(Reply{ok, v}), whole.dump(-1, ' ', true, ojson::error_handler_t::replace))
          << v.dump(-1, ' ', true, ojson::error_handler_t::replace).substr(0, 80);
    }
  }
}

// A state or an answer written as text when it is sent reaches the page as
// the same text as its tree would: what lies beyond ASCII is escaped alike.
TEST(ShellEvents, APayloadGivenAsTextMakesTheScriptItsTreeMakes) {
  const char* payloads[] = {
      R"({"title":"plain","n":[1,2.5,null,true]})",
      "{\"title\":\"caf\u00e9 \u00fc\"}",                    // two-byte characters
      "{\"t\":\"\u20ac \u2028 \u2029\"}",                        // three bytes, line separators
      "{\"t\":\"\U0001F3B5 \U00010000\"}",                       // beyond the first plane
      "{\"t\":\"del\x7f and \\u0001 and \\\"quoted\\\"\"}",   // DEL, escapes kept
  };
  for (const char* text : payloads) {
    SCOPED_TRACE(text);
    const auto tree = nlohmann::ordered_json::parse(text);
    // dump() without arguments leaves characters beyond ASCII as UTF-8, so the text given here
    // still has to be escaped to equal the text made from the tree.
    EXPECT_EQ(page_json_text_of(tree.dump()).text, page_json_text(tree));
    const std::string expected = event_script("plugin:x:snapshot", tree);
    EXPECT_EQ(event_script_of_text("plugin:x:snapshot", std::string_view(tree.dump())), expected);
    // Handed over as its own buffer, with and without room for the call
    // around it: framed in place, or copied and escaped, the script is one.
    for (const std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{256}}) {
      // Made anew for each room, because the call below takes the buffer over. reserve() sets a
      // lower bound, so the capacity may be larger than asked for.
      std::string owned = tree.dump();
      owned.reserve(owned.size() + room);
      EXPECT_EQ(event_script_of_text("plugin:x:snapshot", std::move(owned)), expected) << "room " << room;
    }
  }
}

// A list written to text element by element is the text its tree makes,
// in the reply too (taken over in place or copied), and a caller of the
// headless application reads it back as the value.
TEST(ShellEvents, AListWrittenAsTextIsTheTextOfItsTree) {
  using J = nlohmann::ordered_json;
  const std::vector<J> lists[] = {
      {},
      {J{{"title", "Le Voyage d\u2019\u00c9t\u00e9"}, {"vote", 5.0}, {"absent", nullptr}}},
      {J(1), J("bad \xff byte"), J{{"b", 1}, {"a", J::array({true, false})}}, J(-0.5), J::array()},
  };
  for (const auto& list : lists) {
    for (std::size_t reserve : {std::size_t{0}, std::size_t{1} << 12}) {
      JsonArrayText writer(reserve);
      for (const J& element : list) writer.push(element);
      // finish() uses the writer up, hence the move. The first list pushes nothing and must still
      // give the text of an empty array.
      const JsonText text = std::move(writer).finish();
      // Parentheses and not braces: with braces the library could make an array that holds the
      // whole list as its one element.
      const J tree(list);
      EXPECT_EQ(text.text, page_json_text(tree));
      for (bool ok : {true, false}) {
        // The value stays null when text is given; the text is what reply_text() has to write as
        // the value.
        const Reply given{ok, nullptr, text};
        EXPECT_EQ(reply_text(given), reply_text(Reply{ok, tree}));
        // The line above passes a const reply, whose text must stay intact; this one passes a
        // temporary, whose text may be used up.
        EXPECT_EQ(reply_text(Reply{given}), reply_text(Reply{ok, tree}));
      }
    }
  }

  AppBuilder b;
  b.invoke_handler([&](Invoke& call) {
    JsonArrayText writer;
    for (const J& element : lists[1]) writer.push(element);
    call.responder.resolve_text(std::move(writer).finish());
    return true;
  });
  AppContext ctx;
  ctx.windows = {WindowConfig{}};
  auto app = std::move(*HeadlessApp::build(std::move(b), std::move(ctx)));
  Reply r = app->invoke(HeadlessApp::main_origin(), "list").get();
  EXPECT_TRUE(r.ok);
  // The text has been turned into a value on the way, so a test can compare r.value however the
  // handler answered.
  EXPECT_FALSE(r.text.has_value());
  EXPECT_EQ(r.value, J(lists[1]));
}

TEST(HeadlessMainThread, QueuedWorkRunsOnPump) {
  AppBuilder b;
  AppContext ctx;
  auto app = std::move(*HeadlessApp::build(std::move(b), std::move(ctx), {.main_thread = HeadlessApp::MainThread::Queued}));
  std::vector<int> ran;
  app->post_main([&] {
    ran.push_back(1);
    EXPECT_TRUE(app->is_main_thread());
    // Posted while the first item runs, this goes behind the two items already queued, which is
    // why 3 comes after 2.
    app->post_main([&] { ran.push_back(3); });
  });
  // The exception must not leave pump() or stop the items behind it. The failed item is counted
  // too: 1, this one, 2 and 3 make four.
  app->post_main([&] { throw std::runtime_error("posted work fails"); });
  app->post_main([&] { ran.push_back(2); });
  EXPECT_TRUE(ran.empty());
  // The answer depends on whether posted work is running: true inside the first item, false out
  // here.
  EXPECT_FALSE(app->is_main_thread());
  EXPECT_EQ(app->pump(), 4u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

// A burst from several threads costs one main-thread callback; beyond the
// bound events are dropped, and the batch says how many.
TEST(ShellEvents, BatchedEventsTakeOneCallbackAndCountWhatWasDropped) {
  AppBuilder b;
  AppContext ctx;
  auto app = std::move(*HeadlessApp::build(std::move(b), std::move(ctx), {.main_thread = HeadlessApp::MainThread::Queued}));
  // The bounds are 100 events and 1048576 bytes. Four threads push 100 events of 10 bytes each,
  // 4000 bytes together, so the number of events is what stops them.
  EventBatch batch(*app, "log://log", 100, 1 << 20,
                   [](std::uint64_t n) { return nlohmann::ordered_json{{"dropped", n}}; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&batch, t] {
      for (int i = 0; i < 100; ++i) batch.push(nlohmann::ordered_json{{"thread", t}, {"i", i}}, 10);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(app->pump(), 1u);
  auto emitted = app->emitted();
  ASSERT_EQ(emitted.size(), 101u);
  // Starts below the first index, so an event with i = 0 passes the greater-than test. Gaps pass
  // as well, since how many events of a thread are kept depends on the race.
  std::vector<int> last(4, -1);
  for (std::size_t k = 0; k < 100; ++k) {
    EXPECT_EQ(emitted[k].event, "log://log");
    int t = emitted[k].payload["thread"].get<int>();
    int i = emitted[k].payload["i"].get<int>();
    EXPECT_GT(i, last[t]) << "one thread's events keep their order";
    last[t] = i;
  }
  // The report follows the kept events: 400 pushed less 100 kept leaves 300.
  EXPECT_EQ(emitted[100].payload, (nlohmann::ordered_json{{"dropped", 300}}));
  // The total stays readable after it has been reported.
  EXPECT_EQ(batch.dropped(), 300u);

  // The next burst starts a new batch; nothing was dropped since the report.
  app->clear_emitted();
  batch.push(nlohmann::ordered_json{{"i", 1}}, 10);
  batch.push(nlohmann::ordered_json{{"i", 2}}, 10);
  EXPECT_EQ(app->pump(), 1u);
  EXPECT_EQ(app->emitted().size(), 2u);
}

// A batch is bounded in bytes too: a few huge records cannot make one.
TEST(ShellEvents, ABatchIsBoundedInBytesAndSaysWhatItDropped) {
  AppBuilder b;
  AppContext ctx;
  auto app = std::move(*HeadlessApp::build(std::move(b), std::move(ctx), {.main_thread = HeadlessApp::MainThread::Queued}));
  EventBatch batch(*app, "log://log", 100, 1000,
                   [](std::uint64_t n) { return nlohmann::ordered_json{{"dropped", n}}; });
  // The size is the one the caller states, not that of the small payload. Two events make 800 of
  // 1000 bytes, a third would make 1200, so events 2, 3 and 4 are dropped.
  for (int i = 0; i < 5; ++i) batch.push(nlohmann::ordered_json{{"i", i}}, 400);
  EXPECT_EQ(app->pump(), 1u);
  auto emitted = app->emitted();
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_EQ(emitted[0].payload, (nlohmann::ordered_json{{"i", 0}}));
  EXPECT_EQ(emitted[1].payload, (nlohmann::ordered_json{{"i", 1}}));
  EXPECT_EQ(emitted[2].payload, (nlohmann::ordered_json{{"dropped", 3}}));
  // The next batch has the room again.
  app->clear_emitted();
  // 900 bytes fit only if the 800 of the batch before no longer count.
  batch.push(nlohmann::ordered_json{{"i", 5}}, 900);
  EXPECT_EQ(app->pump(), 1u);
  EXPECT_EQ(app->emitted().size(), 1u);
}

TEST(ShellSchemes, EveryRequestGetsExactlyOneResponse) {
  AppBuilder b;
  b.register_async_scheme("vorn-pin", [](SchemeRequest request, SchemeResponder responder) {
    // The responder goes away unanswered here, and the request still gets a response, the 500
    // expected below, so get() does not wait forever.
    if (request.uri.ends_with("/drop")) return;  // the handler loses the request
    std::thread([responder, uri = request.uri] {
      responder.respond(SchemeResponse::text(200, uri));
      // This second response has no effect: the caller sees status 200 with the address as its
      // body.
      responder.respond(SchemeResponse::text(500, "second answer"));
    }).detach();
  });
  auto app = std::move(*HeadlessApp::build(std::move(b), AppContext{}));
  auto ok = app->request_scheme("vorn-pin", {.uri = "vorn-pin://server/a"}).get();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(std::string(ok.body.begin(), ok.body.end()), "vorn-pin://server/a");
  auto dropped = app->request_scheme("vorn-pin", {.uri = "vorn-pin://server/drop"}).get();
  EXPECT_EQ(dropped.status, 500);
  // A scheme that was not registered is answered as well, with 404.
  EXPECT_EQ(app->request_scheme("other", {.uri = "other://x"}).get().status, 404);
}

TEST(ShellMenus, DefaultMenuHasHelpAndItemsAppend) {
  Fixture f;
  auto menu = f.app->default_menu();
  ASSERT_TRUE(menu);
  MenuEntry* help = menu->find(kHelpSubmenuId);
  ASSERT_NE(help, nullptr);
  EXPECT_EQ(help->kind, MenuEntry::Kind::Submenu);
  // find() gave a pointer into menu, so the item becomes part of that tree before set_menu() is
  // handed it.
  help->children.push_back(MenuEntry::item("show-logs", "Show Log Files"));
  ASSERT_TRUE(f.app->set_menu(*menu));
  auto installed = f.app->menu();
  ASSERT_TRUE(installed);
  // The item lies below Help and is found from the root, so find() looks into submenus.
  const MenuEntry* item = installed->find("show-logs");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->text, "Show Log Files");
  EXPECT_EQ(installed->find(kHelpSubmenuId)->children.back().id, "show-logs");
  EXPECT_NE(installed->find(kWindowSubmenuId), nullptr);
}

TEST(ShellPaths, DataDirFollowsXdgRules) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  // setenv() may invalidate what getenv() returned, so the values are copied before the first
  // change. Afterwards the old pointers serve only to tell whether a variable was set.
  std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";
  setenv("HOME", "/home/tester", 1);
  setenv("XDG_DATA_HOME", "/data/xdg", 1);
  EXPECT_EQ(*resolve_app_data_dir("vorn.app"), "/data/xdg/vorn.app");
  // A relative path is ignored as if the variable were unset, and the result falls back to
  // .local/share under HOME.
  setenv("XDG_DATA_HOME", "relative/dir", 1);
  EXPECT_EQ(*resolve_app_data_dir("vorn.app"), "/home/tester/.local/share/vorn.app");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(*resolve_app_data_dir("vorn.app"), "/home/tester/.local/share/vorn.app");
  // No else is needed for XDG_DATA_HOME, which was unset above. HOME still has the test's value
  // and must be removed if it was not set before.
  if (old_xdg) setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  if (old_home) setenv("HOME", saved_home.c_str(), 1); else unsetenv("HOME");
}

TEST(GtkShell, BuildingWithoutADisplayFailsCleanly) {
  // This style starts the test program anew for the child instead of continuing from a bare fork,
  // which matters because tests above start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so the changed environment and the exit() do not touch
  // the other tests. Its verdict comes back as the exit code, and the error text over stderr.
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        auto app = AppBuilder().build(AppContext{});
        bool clean = !app.has_value() && app.error().find("cannot open display") != std::string::npos;
        std::fprintf(stderr, "%s\n", app ? "built" : app.error().c_str());
        std::exit(clean ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "failed to initialize GTK: cannot open display");
}

}  // namespace

// The page bridge's message reader: the fields of a message, its body, and
// a refusal (not a crash) for a message nested past the bound, however deep.
TEST(IpcMessageReader, TakesTheFieldsAndRefusesWhatItCannotRead) {
  // nested(2) is [[]]. The message and its args add two levels, so nested(126) makes 128, one more
  // than the deepest message that is read.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // Stops right after the args key, so each use adds the value and the closing brace of the
  // message.
  const std::string invoke = R"({"kind":"invoke","cmd":"echo","url":"vorn://localhost/","token":"t","args":)";
  struct Case {
    std::string text;
    std::string refusal;  // empty: read
  };
  const Case cases[] = {
      {invoke + R"({"a":1}})", ""},
      {invoke + "{\"a\":" + nested(125) + "}}", ""},  // 127 levels with the message and the args
      {invoke + "{\"a\":" + nested(126) + "}}", "invalid IPC message: recursion limit exceeded"},
      {invoke + "{\"a\":" + nested(30000) + "}}", "invalid IPC message: recursion limit exceeded"},
      {R"({"kind":"ready"})", ""},
      {"[1]", "invalid IPC message"},
      {"{\"kind\":", "invalid IPC message: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at byte 9"},
  };
  for (const auto& c : cases) {
    // Cut short because the deepest case holds 60000 brackets.
    SCOPED_TRACE(c.text.substr(0, 90));
    auto m = read_ipc_message(c.text);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), c.refusal);
      continue;
    }
    // The ready message has neither a command nor a body and is still read, so absent fields are
    // no error.
    ASSERT_TRUE(m) << m.error();
  }
  auto m = read_ipc_message(invoke + R"({"a":[1]}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, "invoke");
  EXPECT_EQ(m->cmd, "echo");
  EXPECT_EQ(m->url, "vorn://localhost/");
  EXPECT_EQ(m->token, "t");
  // The inner braces make an array of one number, so this is {"a":[1]}.
  EXPECT_EQ(std::get<json>(m->body), json({{"a", {1}}}));
  // A cmd that is not a string is read as empty and does not refuse the message. The raw field is
  // base64 and becomes the byte form of the body.
  auto raw = read_ipc_message(R"({"kind":"invoke","cmd":5,"raw":"AAEC"})");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->cmd, "");
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(raw->body), (std::vector<std::uint8_t>{0, 1, 2}));
  // Args of null give the same body as an empty object.
  auto bare = read_ipc_message(R"({"kind":"invoke","args":null})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<json>(bare->body), json::object());
}
