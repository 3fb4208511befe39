// The setup hook over a headless application.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "commands/harness.hpp"
#include "app/config.hpp"
#include "downloads/queue/download_queue.hpp"
#include "downloads/download_registry.hpp"
#include "events/bus.hpp"
#include "metadata/graphql.hpp"
#include "plugin_host/boot.hpp"
#include "plugin_host/boot_cli.hpp"
#include "plugin_host/registry/plugin_registry.hpp"
#include "plugin_host/registry/session_strikes.hpp"
#include "app/setup_app.hpp"
#include "vorn/log/config.hpp"
#include "vorn/sqlite/connection.hpp"
#include "media_client/client_state.hpp"

namespace vorn::testing {
namespace {

// Runs setup_app_with on a headless application in a temporary directory and checks what the call
// leaves behind: managed state, log lines, files and database rows. A test takes its options from
// quiet_options, changes what it needs, runs the hook once per Harness and then reads results
// through the application's state, through commands or through LogCapture. LogCapture has to exist
// before the hook runs, because it only sees records logged while it is alive. The discovery test
// with a held port runs its checks in a second process, started from this same binary.
SetupOptions quiet_options(std::vector<std::string>* order = nullptr) {
  SetupOptions o;
  o.fatal_signal_log = false;
  // A bare program name leaves both boot flags false, so the hook starts without safe mode unless
  // a test replaces this list.
  o.args = std::vector<std::string>{"vorn"};
  // The clean-up looks for nothing that exists: no process of the machine
  // is stopped by these tests.
  o.helper_cleanup.pattern = "vorn-setup-test-no-such-helper-" + std::to_string(::getpid());
  // The pattern and the port list are neutralised together: a port left here could still select a
  // process that the pattern does not match.
  o.helper_cleanup.ports.clear();
  // The lambda keeps the raw pointer, so the vector must outlive every copy of these options that
  // may still report a name. emplace_back copies the string_view into a string of its own, so the
  // entries stay valid after the callback returns.
  if (order) o.on_manage = [order](std::string_view name) { order->emplace_back(name); };
  return o;
}

// Collects the messages of one log target while alive.
class LogCapture {
 public:
  explicit LogCapture(std::string target) : target_(std::move(target)) {
    // The sink captures this and there is one sink for the process, so two captures must not
    // overlap: the second would replace the first, and whichever ended first would disconnect the
    // other. Tests that need two captures close the first in an inner scope.
    vorn::log::set_webview_sink([this](const vorn::log::Record& r) {
      // target_ is not changed after construction, so it is compared before taking the lock; only
      // messages_ is shared between logging threads and the test.
      if (r.target != target_) return;
      std::lock_guard l(mutex_);
      messages_.push_back(r.message);
    });
  }
  // The destructor body runs before the members are destroyed, so the sink is detached while the
  // mutex and the list it uses still exist.
  ~LogCapture() { vorn::log::set_webview_sink(nullptr); }
  std::vector<std::string> take() {
    std::lock_guard l(mutex_);
    // Hands over the lines gathered so far and leaves the list empty, so a second take() returns
    // only what was logged in between.
    return std::exchange(messages_, {});
  }

 private:
  std::string target_;
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

// Derives the expected name from the type itself, so renaming a type needs no change to the
// expected lists. The comparison holds as long as on_manage reports names in the form
// type_display_name gives.
template <class T>
std::string name_of() {
  return shell::type_display_name(typeid(T));
}

TEST(SetupHook, RegistersStateInOrder) {
  TempDir dir;
  Harness h(dir.path());
  // Before setup the ready flag is not managed: the command is refused.
  auto before = h.call("is_plugin_system_ready");
  ASSERT_FALSE(before.ok);
  EXPECT_EQ(before.value,
            "state not managed for field `ready` on command `is_plugin_system_ready`. You must call `.manage()` "
            "before using this command");

  // The plugin store is registered by the plugin-system start, not by setup.
  auto store = h.call("register_plugins_from_disk");
  ASSERT_FALSE(store.ok);
  EXPECT_EQ(store.value,
            "state not managed for field `registryState` on command `register_plugins_from_disk`. You must call "
            "`.manage()` before using this command");

  std::vector<std::string> order;
  auto r = setup_app_with(h.app(), quiet_options(&order));
  ASSERT_TRUE(r.has_value()) << r.error();
  // Comparing the whole vector checks order and count together: any of the twelve states that is
  // skipped, managed twice or moved makes this fail.
  EXPECT_EQ(order, (std::vector<std::string>{
                       name_of<config::AppConfig>(),
                       name_of<graphql::PluginGraphQLClient>(),
                       name_of<plugin_api::GraphQLClientHandle>(),
                       name_of<downloads::DownloadRegistry>(),
                       name_of<plugin_api::DownloadSessionHost>(),
                       name_of<events::EventBus>(),
                       name_of<download_queue::DownloadQueue>(),
                       name_of<vorn_client_commands::VornClientState>(),
                       name_of<plugins::registry::SessionStrikes>(),
                       name_of<plugins::registry::SharedPluginRegistry>(),
                       name_of<plugins::boot_cli::BootCliOptions>(),
                       name_of<plugins::boot::PluginSystemReady>(),
                   }));
  // rfind with position 0 can match only at the start, so this is a prefix test: each reported
  // name must carry its full namespace.
  for (const auto& n : order) EXPECT_EQ(n.rfind("vorn::", 0), 0u) << n;

  auto& app = h.app();
  EXPECT_EQ(app.state<graphql::PluginGraphQLClient>()->endpoint(), app.state<config::AppConfig>()->api_url);
  // The same object is managed under two types, the concrete client and the interface. The cast
  // gives both sides one pointer type, so equality means a shared instance and not a second
  // client.
  EXPECT_EQ(app.state<plugin_api::GraphQLClientHandle>(),
            std::static_pointer_cast<plugin_api::GraphQLClientHandle>(app.state<graphql::PluginGraphQLClient>()));
  // The registry is managed before the bus, yet both it and the queue must hold the very bus that
  // commands find in the state; a separate bus would carry events nobody else hears.
  EXPECT_EQ(app.state<downloads::DownloadRegistry>()->event_emitter(), app.state<events::EventBus>());
  EXPECT_EQ(app.state<plugin_api::DownloadSessionHost>(), app.state<downloads::DownloadRegistry>());
  EXPECT_EQ(app.state<download_queue::DownloadQueue>()->event_emitter(), app.state<events::EventBus>());
  EXPECT_FALSE(app.state<plugins::boot_cli::BootCliOptions>()->safe_mode);
  EXPECT_TRUE(fs::exists(dir.path() / "downloads.db"));

  // Registered now; the plugin-system start sets it when it is done.
  auto after = h.call("is_plugin_system_ready");
  ASSERT_TRUE(after.ok);
  // Either value is accepted, because the plugin-system start runs in its own task and may or may
  // not have finished by now.
  EXPECT_TRUE(after.value.is_boolean());
}

// A discovery that cannot start is logged and leaves the client registered
// without it, as when discovery is off: no server is listed, and the
// commands that need the client's state answer.
TEST(SetupHook, FailedDiscoveryStartRegistersTheClientWithoutDiscovery) {
  const char* lan = std::getenv("VORN_LAN_DISCOVERY");
  // The value is copied because the pointer from getenv may not be used after the variable is
  // removed.
  const std::optional<std::string> saved_lan = lan ? std::optional<std::string>(lan) : std::nullopt;
  ::unsetenv("VORN_LAN_DISCOVERY");  // discovery on; the daemon below refuses, so nothing goes out
  TempDir dir;
  Harness h(dir.path());
  std::vector<std::string> order;
  auto o = quiet_options(&order);
  // The factory fails at once, and its text must come back as the reason in the log line: "could
  // not start: " followed by "no daemon here".
  o.discovery_daemon = [] { return Result<beacon::discovery::DiscoveryClient, std::string>(fail("no daemon here")); };
  LogCapture log("Vorn::vorn_client_commands");
  auto r = setup_app_with(h.app(), o);
  // Restored before the first assertion on the result, since a failing ASSERT leaves the test and
  // would otherwise pass the changed environment on to later tests.
  if (saved_lan) ::setenv("VORN_LAN_DISCOVERY", saved_lan->c_str(), 1);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(std::count(order.begin(), order.end(), name_of<vorn_client_commands::VornClientState>()), 1);
  const auto lines = log.take();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "❌ Local-network discovery could not start: no daemon here; media servers are not looked for"),
            lines.end());
  struct Case {
    const char* command;
    const char* answer;
  };
  // These are the answers of a client that is registered but connected to nothing. They are
  // compared as compact JSON text, so the key order of the session object counts too.
  const Case cases[] = {
      {"list_servers", "[]"},
      {"get_session", R"({"status":"disconnected","selected":null})"},
      {"disconnect_server", "null"},
  };
  for (const auto& c : cases) {
    auto answered = h.call(c.command);
    ASSERT_TRUE(answered.ok) << c.command << ": " << answered.value.dump();
    EXPECT_EQ(answered.value.dump(), c.answer) << c.command;
  }
  // A typed address is tried (and here found closed), not refused for a missing state.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves the port at 0, which makes bind pick a free one; getsockname then
  // reads back which. The socket never listens and is closed before the command runs, so a
  // connection to that port is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(s);
  auto select = h.call("select_server", nlohmann::json{{"host", "127.0.0.1"}, {"port", ntohs(a.sin_port)}});
  ASSERT_FALSE(select.ok);
  // Only the prefix is compared, because the reason after it depends on the system.
  EXPECT_EQ(select.value.get<std::string>().rfind("Connection failed: ", 0), 0u) << select.value.dump();
}

// The same with the real daemon: inside a network namespace of its own
// another socket holds UDP 5353 (IPv4 and IPv6) exclusively, so the embedded
// mDNS core cannot bind it. Run by the test below; skipped on its own.
constexpr const char* kPortHeldInnerVar = "VORN_SETUP_PORT_HELD_INNER";
TEST(SetupHook, DiscoveryPortHeldByAnotherStackInner) {
  // Without the variable the process sits in the machine's own network, where taking port 5353
  // could clash with a running mDNS service.
  if (!std::getenv(kPortHeldInnerVar)) GTEST_SKIP() << "run by DiscoveryPortHeldByAnotherStack in a namespace";
  // Neither socket sets SO_REUSEADDR or SO_REUSEPORT. Sharing a UDP port needs the option on every
  // socket involved, so a later bind to 5353 fails even if the other side sets it.
  const int v4 = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(5353);
  ASSERT_EQ(::bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4), 0) << std::strerror(errno);
  const int v6 = ::socket(AF_INET6, SOCK_DGRAM, 0);
  const int only = 1;
  // Without IPV6_V6ONLY the IPv6 wildcard socket would also claim IPv4, and its bind would collide
  // with v4 above instead of holding the second half of the port.
  ASSERT_EQ(::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only), 0);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(5353);
  ASSERT_EQ(::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0) << std::strerror(errno);
  ::unsetenv("VORN_LAN_DISCOVERY");  // on: multicast stays inside this namespace
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vorn-test-bus", 1);  // the embedded core
  TempDir dir;
  Harness h(dir.path());
  std::vector<std::string> order;
  LogCapture log("Vorn::vorn_client_commands");
  // discovery_daemon is left at its default here, unlike in the previous test, so the failure
  // comes from the real start.
  auto r = setup_app_with(h.app(), quiet_options(&order));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(std::count(order.begin(), order.end(), name_of<vorn_client_commands::VornClientState>()), 1);
  const auto lines = log.take();
  // The reason comes from the daemon and is not fixed here, so only the part written by the hook
  // is matched.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("❌ Local-network discovery could not start: ", 0) == 0;
  }));
  auto servers = h.call("list_servers");
  ASSERT_TRUE(servers.ok) << servers.value.dump();
  EXPECT_EQ(servers.value, nlohmann::json::array());
  ::close(v4);
  ::close(v6);
}

TEST(SetupHook, DiscoveryPortHeldByAnotherStack) {
  if (std::getenv(kPortHeldInnerVar)) GTEST_SKIP() << "the inner run";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  // The link resolves to the running test binary, so the inner run executes the same build
  // wherever it was started from.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The assignment in front of the command puts the variable into the environment of unshare,
  // which passes it to the test binary. stderr is merged in, so a failing unshare also shows its
  // message in out.
  const std::string command = std::string(kPortHeldInnerVar) + "=1 unshare --net -- " + self +
                              " --gtest_filter=SetupHook.DiscoveryPortHeldByAnotherStackInner 2>&1";
  std::string out;
  // The output is read to its end before pclose; waiting first could block for good once the child
  // had filled the pipe.
  FILE* f = ::popen(command.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[512];
  while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
  const int status = ::pclose(f);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // The exit status alone is not enough: a skipped test, or a filter that matches nothing, also
  // exits with 0. Only a run that really passed prints a count of 1 here.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(SetupHook, BootOptionsFromArguments) {
  struct Case {
    std::vector<std::string> args;
    plugins::boot_cli::BootCliOptions expected;
  };
  // Options match exactly and by case: "-s", "--SAFE-MODE" and "--safe-mode=1" change nothing. The
  // persist form sets both flags, an unknown word is passed over, and a repeated option has no
  // further effect.
  const Case cases[] = {
      {{"vorn"}, {false, false}},
      {{"vorn", "-S"}, {true, false}},
      {{"vorn", "--safe-mode"}, {true, false}},
      {{"vorn", "--safe-mode-persist"}, {true, true}},
      {{"vorn", "--safe-mode=1", "-s", "--SAFE-MODE", "--safe-mode-persistent"}, {false, false}},
      {{"-S"}, {false, false}},  // the program name is not an option
      {{"vorn", "x", "--safe-mode", "--safe-mode"}, {true, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(plugins::boot_cli::parse_boot_cli_args(c.args), c.expected);

  TempDir dir;
  Harness h(dir.path());
  auto o = quiet_options();
  // The table calls the parser directly; this start shows that the hook feeds o.args to it and
  // manages the result.
  o.args = std::vector<std::string>{"vorn", "--safe-mode-persist"};
  ASSERT_TRUE(setup_app_with(h.app(), o).has_value());
  EXPECT_EQ(*h.app().state<plugins::boot_cli::BootCliOptions>(), (plugins::boot_cli::BootCliOptions{true, true}));
}

TEST(SetupHook, DataDirectoryThatIsAFileAborts) {
  TempDir dir;
  // A regular file takes the path the hook needs as its data directory, so creating the directory
  // fails whatever rights the test runs with.
  std::ofstream(dir.path() / "data") << "not a directory";
  Harness h(dir.path() / "data");
  auto r = setup_app_with(h.app(), quiet_options());
  ASSERT_FALSE(r.has_value());
  std::string expected = "Failed to create app data directory: ";
  ASSERT_EQ(r.error().rfind(expected, 0), 0u) << r.error();
  EXPECT_GT(r.error().size(), expected.size());  // the system's reason follows
  // The steps before the failing one took effect.
  EXPECT_NE(h.app().try_state<config::AppConfig>(), nullptr);
  EXPECT_EQ(h.app().try_state<downloads::DownloadRegistry>(), nullptr);
}

TEST(SetupHook, DeletesLegacyQueueFileOnceAndLogsEachStep) {
  TempDir dir;
  fs::path legacy = dir.path() / "download_queue.db";
  std::ofstream(legacy) << "old layout";
  // The setup hook's own lines, in order (the plugin-system start logs under
  // the same target from its task; those lines are not part of the hook).
  auto hook_lines = [](std::vector<std::string> all) {
    // The list is taken by value, so the kept strings can be moved out; their order is preserved,
    // which the comparison with expected depends on.
    std::vector<std::string> out;
    for (auto& m : all)
      if (!m.starts_with("✅ Plugin system") && !m.starts_with("✅ Download queue worker") &&
          !m.starts_with("🔌") && !m.starts_with("❌ Plugin system"))
        out.push_back(std::move(m));
    return out;
  };
  std::vector<std::string> expected = {
      "🚀 Starting Vorn (flavor: standalone)",
      "🔗 [DeepLink] Handler registered",
      "📦 Initializing downloads database",
      "🗑️ Removing legacy queue DB file: " + legacy.string(),
      "📦 Initializing DownloadRegistry and EventBus",
      "✅ DownloadRegistry and EventBus initialized successfully",
      "📦 Initializing DownloadQueue",
      "✅ DownloadQueue initialized successfully",
      "📦 Initializing vorn-client core...",
      "✅ Vorn-client core initialized",
  };
  {
    // The inner scope ends the first application and its capture before the second start, so each
    // run has the database and the log sink to itself.
    LogCapture log("Vorn::app_builder");
    Harness h(dir.path());
    ASSERT_TRUE(setup_app_with(h.app(), quiet_options()).has_value());
    EXPECT_EQ(hook_lines(log.take()), expected);
  }
  EXPECT_FALSE(fs::exists(legacy));
  LogCapture log("Vorn::app_builder");
  Harness again(dir.path());
  auto o = quiet_options();
  o.args = std::vector<std::string>{"vorn", "-S"};
  ASSERT_TRUE(setup_app_with(again.app(), o).has_value());
  expected.erase(expected.begin() + 3);  // nothing to remove the second time
  // The safe mode line comes last, after the client core is ready, so it is appended and not
  // inserted among the others.
  expected.push_back("🛡️ CLI safe mode requested (--safe-mode)");
  EXPECT_EQ(hook_lines(log.take()), expected);
}

// A "downloads.db" that is no database (or a corrupt one) is moved aside
// with its journal, and the start goes on with a fresh file; without this
// every later start would fail the same way.
TEST(SetupHook, DamagedDatabaseIsSetAsideAndReplaced) {
  TempDir dir;
  // The content must not be empty: SQLite takes an empty file for a new database, while 8192 bytes
  // without its header are refused as "file is not a database".
  const std::string garbage(8192, 'g');
  std::ofstream(dir.path() / "downloads.db") << garbage;
  std::ofstream(dir.path() / "downloads.db-journal") << "stale";
  LogCapture log("Vorn::app_builder");
  Harness h(dir.path());
  auto r = setup_app_with(h.app(), quiet_options());
  ASSERT_TRUE(r.has_value()) << r.error();
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("downloads.db.corrupt-")) aside.push_back(e.path());
  // Directory iteration has no fixed order. After sorting, the database comes before its journal,
  // because the shorter name is a prefix of the longer one; the checks on aside[0] and aside[1]
  // rely on that.
  std::sort(aside.begin(), aside.end());
  ASSERT_GE(aside.size(), 1u);
  std::ifstream kept(aside[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), garbage);
  // The old journal does not stay beside the fresh file (SQLite may have
  // dropped it already; otherwise it went aside with the file).
  if (aside.size() > 1) {
    EXPECT_EQ(aside[1].string(), aside[0].string() + "-journal");
  }
  std::ifstream journal(dir.path() / "downloads.db-journal");
  // A journal that no longer exists reads as an empty string and passes as well; only the old
  // content surviving under this name is a failure.
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(journal), {}), "stale");
  const auto lines = log.take();
  // SQLite reads the file on first use and not when it is opened, so the damage surfaces while the
  // first table is created, and that is the step the message names.
  const std::string line = "❌ downloads.db is damaged (Failed to create download_sessions table: file is not a database); "
                           "moved aside to " + aside[0].string() + " and starting with a new one";
  EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end());
  // The fresh file serves the registry and the queue.
  EXPECT_NE(h.app().try_state<download_queue::DownloadQueue>(), nullptr);
  auto conn = sqlite::Connection::open(dir.path() / "downloads.db", 0x8046).value();
  // Preparing the statement checks it against the schema, so success shows the queue table exists
  // in the new file although it holds no rows.
  EXPECT_TRUE(conn.prepare_cached("SELECT id FROM download_queue_items").has_value());
}

TEST(SetupHook, OpensAnEarlierDatabaseUnchanged) {
  TempDir dir;
  // The stored text is compared character by character further down, so key order and number forms
  // such as 100.0 are part of what a load must preserve.
  const std::string session =
      R"({"id":"s1","pluginId":"quillrun","name":"A","status":"completed","progressPercent":100.0,)"
      R"("downloadedBytes":5,"totalBytes":5,"downloadSpeed":0,"averageDownloadSpeed":0,"uploadSpeed":0,)"
      R"("etaSeconds":null,"createdAt":1700000000,"customData":null})";
  // The keys of args stand as "z" before "a": a round trip that sorts object keys would alter the
  // text and fail the comparison.
  const std::string item =
      R"({"id":"q1","pluginId":"quillrun","command":"create_from_url","args":{"z":1,"a":2},"dedupeKey":"k1",)"
      R"("status":"pending","attempts":1,"maxAttempts":5,"nextAttemptAt":1700000100,"lastError":"x",)"
      R"("createdAt":1700000000,"updatedAt":1700000050,"submittedDownloadId":null,"displayName":"A","customData":null})";
  {
    // The scope closes this connection before the hook opens the same file, so the hook finds
    // finished data and no competing handle.
    auto conn = sqlite::Connection::open(dir.path() / "downloads.db", 0x8046).value();
    ASSERT_TRUE(conn.execute_batch(downloads::kRegistrySchema).has_value());
    ASSERT_TRUE(conn.execute_batch(download_queue::kQueueSchema).has_value());
    // A table the program does not know. It is lost if the hook replaces or rebuilds the file,
    // even when sessions and queue items are carried over.
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE keepme (v TEXT); INSERT INTO keepme VALUES ('x');").has_value());
    // The INSERT names no columns, so the values go by position and must follow the order in the
    // schema constants. The plain columns repeat the JSON: 1700000000 is its createdAt and, for
    // the queue item, 1700000100 its nextAttemptAt.
    auto s = conn.prepare_cached("INSERT INTO download_sessions VALUES (?1, ?2, ?3, ?4)").value();
    s.bind(1, "s1").bind(2, "quillrun").bind(3, session).bind(4, int64_t{1700000000});
    ASSERT_TRUE(s.execute().has_value());
    auto q = conn.prepare_cached("INSERT INTO download_queue_items VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)").value();
    q.bind(1, "q1").bind(2, "quillrun").bind(3, "k1").bind(4, item).bind(5, "pending");
    q.bind(6, int64_t{1700000100}).bind(7, int64_t{1700000000});
    ASSERT_TRUE(q.execute().has_value());
  }
  Harness h(dir.path());
  ASSERT_TRUE(setup_app_with(h.app(), quiet_options()).has_value());
  auto reg = h.app().state<downloads::DownloadRegistry>();
  ASSERT_TRUE(reg->get_session("s1").has_value());
  EXPECT_EQ(plugins::download_info_to_text(*reg->get_session("s1")).value(), session);
  // No latch is among the values inserted above, so the registry has to derive it while loading;
  // here the session's status is "completed".
  EXPECT_TRUE(reg->is_latched("s1"));
  auto queued = h.app().state<download_queue::DownloadQueue>()->get("q1");
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(download_queue::to_json_text(*queued), item);

  // A separate connection reads what is in the file, not what the registry and queue hold in
  // memory, so a rewrite during start would show.
  auto conn = sqlite::Connection::open(dir.path() / "downloads.db", 0x8046).value();
  auto keep = conn.prepare_cached("SELECT v FROM keepme").value();
  ASSERT_TRUE(keep.step().value());
  EXPECT_EQ(keep.column_text(0), "x");
  auto rows = conn.prepare_cached("SELECT item_json FROM download_queue_items").value();
  ASSERT_TRUE(rows.step().value());
  EXPECT_EQ(rows.column_text(0), item);
}

}  // namespace
}  // namespace vorn::testing
