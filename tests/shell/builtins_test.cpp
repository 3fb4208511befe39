// The shell's built-in and add-on plugins behind the capability tables,
// headless: the scope hand-over of the opener and the fetch family, the
// store's file names and persistence, and every granted key of the plugins
// built here reaching its implementation.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_media_server.hpp"
#include "temp_dir.hpp"
#include "vorn/runtime/runtime.hpp"
#include "vorn/capabilities/shell_check.hpp"
#include "vorn/shell/plugins/addons.hpp"
#include "vorn/shell/plugins/deep_link_service.hpp"
#include "vorn/shell/plugins/dialog_plugin.hpp"
#include "vorn/shell/headless/headless.hpp"
#include "vorn/shell/plugins/http_plugin.hpp"
#include "vorn/shell/core/menu.hpp"
#include "vorn/shell/plugins/plugin_table.hpp"
#include "vorn/shell/plugins/scope.hpp"
#include "vorn/shell/plugins/updater_plugin.hpp"

namespace builtins_test {

namespace fs = std::filesystem;
namespace shell = vorn::shell;
using Json = nlohmann::json;

// Sets an environment variable for the life of the object.
class EnvOverride {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer be valid afterwards.
  EnvOverride(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  // A variable that was unset before is removed again instead of being set to "", since programs
  // can tell the two apart.
  ~EnvOverride() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Just the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  // Empty when the variable was not set before.
  std::optional<std::string> old_;
};

// What the opener was asked to start.
struct Launched {
  std::vector<std::string> lines;
};

// The three closures share the log through a shared_ptr, so the launcher can be moved into the
// plugin while the test keeps reading the same lines. Nothing is started, and each call reports
// success.
shell::Launcher recording_launcher(std::shared_ptr<Launched> log) {
  shell::Launcher l;
  l.open_url = [log](const std::string& url) -> vorn::Result<void, std::string> {
    log->lines.push_back("url " + url);
    return {};
  };
  l.open_path = [log](const fs::path& p, const std::optional<std::string>& app) -> vorn::Result<void, std::string> {
    // The line names the application chosen for the path, or "-" when none was given, so a test
    // can see which default the plugin filled in.
    log->lines.push_back("path " + p.string() + " with " + app.value_or("-"));
    return {};
  };
  l.reveal = [log](const std::vector<fs::path>& paths) -> vorn::Result<void, std::string> {
    // One line per path, so a call with two paths leaves two lines.
    for (const auto& p : paths) log->lines.push_back("reveal " + p.string());
    return {};
  };
  return l;
}

// A headless application with the shipped capability tables in force and
// the add-on plugins built here.
struct Fixture {
  // Declared before app, so it is destroyed after it: the data folder outlives the application
  // that uses it.
  vorn::test_support::TempDir data{"vorn-builtins-data"};
  std::shared_ptr<Launched> launched = std::make_shared<Launched>();
  // The dialogs asked for; each is answered with `dialog_answer`.
  std::shared_ptr<std::vector<shell::DialogRequest>> dialogs = std::make_shared<std::vector<shell::DialogRequest>>();
  // Starts as null, which a page sees as a cancelled dialog. The dialog host reads it at the
  // moment it is asked, so a test changes the next answer by assigning to *f.dialog_answer between
  // calls.
  std::shared_ptr<nlohmann::ordered_json> dialog_answer = std::make_shared<nlohmann::ordered_json>(nullptr);
  std::unique_ptr<shell::HeadlessApp> app;

  // launch_args are handed to the deep-link plugin as the program's command line. An empty check
  // means the shipped capability tables; a test that needs another grant passes its own factory.
  explicit Fixture(std::vector<std::string> launch_args = {"vorn"},
                   std::function<shell::CapabilityCheck()> check = {}) {
    shell::AppBuilder b;
    // The http limits are short enough that a stuck transfer ends the call within 20 seconds
    // instead of hanging the test run.
    b.plugin(shell::log_plugin())
        .plugin(shell::http_plugin({.connect_limit = std::chrono::seconds(5), .deadline = std::chrono::seconds(20)}))
        .plugin(shell::opener_plugin(recording_launcher(launched)))
        .plugin(shell::dialog_plugin(shell::DialogHost{
            [asked = dialogs, reply = dialog_answer](shell::AppHandle&, const std::string&,
                                                     const shell::DialogRequest& r, shell::DialogAnswer answer) {
              // The request is recorded before it is answered, and the answer is given inside the
              // callback, so once the call returns both are in place for the test to inspect.
              asked->push_back(r);
              answer(*reply);
            }}))
        .plugin(shell::deep_link_plugin(std::move(launch_args)))
        .plugin(shell::process_plugin())
        .plugin(shell::store_plugin());
    b.plugin(shell::updater_plugin());  // unconfigured here: its check fails before any request
    shell::AppContext ctx;
    // The name, version and identifier set here are the values the plugin:app commands are
    // expected to answer.
    ctx.product_name = "Vorn";
    ctx.version = "1.5.3";
    ctx.identifier = "app.vorn.test";
    ctx.windows.push_back(shell::WindowConfig{});
    ctx.plugin_config["deep-link"] = Json{{"desktop", {{"schemes", {"vorn"}}}}};
    ctx.build_capability_check = check ? check : [] { return vorn::capabilities::make_shell_capability_check(); };
    auto built = shell::HeadlessApp::build(std::move(b), std::move(ctx), {.data_dir = data.path()});
    EXPECT_TRUE(built) << (built ? "" : built.error());
    app = std::move(*built);
  }

  // Invokes as a page of the main origin, so the capability check applies as it would to a real
  // page, and get() blocks until the reply is there. Calls therefore run strictly one after
  // another.
  shell::Reply call(const std::string& command, Json args = Json::object()) {
    return app->invoke(shell::HeadlessApp::main_origin(), command, std::move(args)).get();
  }
  // The answer's error text, or "" when the call was resolved.
  std::string error_of(const std::string& command, Json args = Json::object()) {
    // A refusal is normally a plain string and is returned without quotes; any other error value
    // is returned as its JSON text, so a mismatch still shows what came back.
    auto r = call(command, std::move(args));
    return r.ok ? std::string() : (r.value.is_string() ? r.value.get<std::string>() : r.value.dump());
  }
};

// Creates the missing parent folders first, as an ofstream does not. An existing file is replaced.
void write_file(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A file that cannot be opened reads as "", so comparing with expected text fails rather than
// passing by accident.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OpenerScope, UrlsAreNormalisedCheckedAndOpenedAsChecked) {
  Fixture f;
  const struct {
    std::string url;
    std::string opened;  // empty: refused
  } cases[] = {
      {"https://example.org/watch?v=1", "https://example.org/watch?v=1"},
      {"HTTPS://Example.ORG/a/../b", "https://example.org/b"},
      {"http://example.org", "http://example.org/"},
      {"vorn.standalone://callback?code=1", "vorn.standalone://callback?code=1"},
      {"vorn.example://open", "vorn.example://open"},
      {"mailto:someone@example.org", ""},
      {"tel:+100200", ""},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"ftp://example.org/", ""},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the comparison sees the launches of this call alone.
    f.launched->lines.clear();
    auto err = f.error_of("plugin:opener|open_url", {{"url", c.url}});
    if (c.opened.empty()) {
      // The error quotes the URL as the page sent it, not its normalised form.
      EXPECT_EQ(err, "url not allowed on the configured scope: " + c.url) << c.url;
      // A refusal text alone is not enough: the launcher must not have been reached either.
      EXPECT_TRUE(f.launched->lines.empty()) << c.url;
    } else {
      EXPECT_EQ(err, "") << c.url;
      EXPECT_EQ(f.launched->lines, std::vector<std::string>{"url " + c.opened}) << c.url;
    }
  }
}

TEST(OpenerScope, PathsAreMatchedCanonicalAgainstCanonicalEscapedFolders) {
  vorn::test_support::TempDir root("vorn-opener-scope");
  // HOME is reached through a link and its name holds glob characters; the
  // download folder is outside it, named by the user-dirs file.
  const fs::path real_home = root.path() / "h*me";
  const fs::path sibling = root.path() / "hXme";
  const fs::path downloads = root.path() / "dl";
  fs::create_directories(real_home);
  fs::create_symlink(real_home, root.path() / "home-link");
  write_file(real_home / "film.mkv");
  write_file(downloads / "episode.mkv");
  write_file(sibling / "secret.mkv");
  write_file(root.path() / "outside.mkv");
  // This link lies inside the home folder but leads out of it. Resolving it gives outside.mkv, so
  // a check on the unresolved path would wrongly admit it.
  fs::create_symlink(root.path() / "outside.mkv", real_home / "escape.mkv");
  // The user-dirs file is looked for under XDG_CONFIG_HOME, which is pointed at this folder below.
  write_file(root.path() / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n");
  // Both overrides come before the Fixture, so its plugins see the changed folders from the start,
  // and they are undone after the Fixture is gone.
  EnvOverride home("HOME", (root.path() / "home-link").string());
  EnvOverride config("XDG_CONFIG_HOME", (root.path() / "config").string());
  // The expected paths are canonical too, because the temporary folder may itself be reached
  // through a link on some systems.
  const std::string canon_home = fs::canonical(real_home).string();
  const std::string canon_dl = fs::canonical(downloads).string();

  Fixture f;
  // A path without an application is opened with vlc, and naming vlc gives the same line; "sh" is
  // refused even for a file that is in scope. "home-link/../outside.mkv" climbs from the real home
  // folder to its parent, so it lands outside. A missing file has no canonical form to compare,
  // and the relative "film.mkv" names no place in an allowed folder.
  const struct {
    fs::path path;
    std::optional<std::string> with;
    std::string opened;  // empty: refused
  } cases[] = {
      {root.path() / "home-link" / "film.mkv", std::nullopt, "path " + canon_home + "/film.mkv with vlc"},
      {real_home / "film.mkv", std::string("vlc"), "path " + canon_home + "/film.mkv with vlc"},
      {downloads / "episode.mkv", std::nullopt, "path " + canon_dl + "/episode.mkv with vlc"},
      {root.path() / "home-link" / ".." / "outside.mkv", std::nullopt, ""},
      {real_home / "escape.mkv", std::nullopt, ""},
      {sibling / "secret.mkv", std::nullopt, ""},
      {root.path() / "outside.mkv", std::nullopt, ""},
      {real_home / "missing.mkv", std::nullopt, ""},
      {real_home / "film.mkv", std::string("sh"), ""},
      {"film.mkv", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    f.launched->lines.clear();
    Json args{{"path", c.path.string()}};
    // The key is left out rather than sent as null, so the case without an application tests the
    // plugin's own default.
    if (c.with) args["with"] = *c.with;
    auto err = f.error_of("plugin:opener|open_path", args);
    if (c.opened.empty()) {
      // Compares the beginning alone, because the plugin may add a reason after the path.
      EXPECT_TRUE(err.starts_with("path not allowed on the configured scope: " + c.path.string())) << c.path << ": " << err;
      EXPECT_TRUE(f.launched->lines.empty()) << c.path;
    } else {
      EXPECT_EQ(err, "") << c.path;
      EXPECT_EQ(f.launched->lines, std::vector<std::string>{c.opened}) << c.path;
    }
  }
}

TEST(OpenerScope, RevealShowsTheCanonicalItem) {
  vorn::test_support::TempDir root("vorn-reveal");
  write_file(root.path() / "logs" / "vorn.log");
  Fixture f;
  // The dotted spelling "logs/../logs/vorn.log" must come out as the canonical path, so the file
  // manager is given the item that was really checked.
  EXPECT_EQ(f.error_of("plugin:opener|reveal_item_in_dir", {{"paths", {(root.path() / "logs/../logs/vorn.log").string()}}}),
            "");
  EXPECT_EQ(f.launched->lines, std::vector<std::string>{"reveal " + fs::canonical(root.path() / "logs/vorn.log").string()});
  // An item that does not exist is an error instead of a silent success.
  EXPECT_NE(f.error_of("plugin:opener|reveal_item_in_dir", {{"paths", {(root.path() / "none").string()}}}), "");
}

TEST(FetchScope, OnlyTheServiceHostsOverHttpsAreAdmitted) {
  // Takes the grant from the shipped tables and tests the scope check directly, so no request
  // leaves the machine.
  auto check = vorn::capabilities::make_shell_capability_check();
  auto grant = check(shell::HeadlessApp::main_origin(), "plugin:http|fetch");
  ASSERT_TRUE(grant);
  // The host is compared without regard to case, so AUTH passes. The refused ones are near misses:
  // plain http, a host that merely begins with the allowed name, the allowed name placed before
  // "@" where it is user information and the real host is other.example, and port 8443 instead of
  // the default one.
  const struct {
    std::string url;
    bool admitted;
  } cases[] = {
      {"https://api.vorn.example/v1/items", true},
      {"https://AUTH.vorn.example", true},
      {"http://api.vorn.example/v1", false},
      {"https://other.example/", false},
      {"https://api.vorn.example.other.example/", false},
      {"https://api.vorn.example@other.example/", false},
      {"https://api.vorn.example:8443/", false},
  };
  for (const auto& c : cases) {
    auto r = shell::check_url_scope(*grant, c.url);
    EXPECT_EQ(r.has_value(), c.admitted) << c.url;
    // The error text is read only when the URL really was refused; a URL wrongly admitted has no
    // error to read and has already failed on the line above.
    if (!c.admitted && !r) {
      EXPECT_EQ(r.error(), "url not allowed on the configured scope: " + c.url);
    }
  }
}

// A runtime for the fetch tasks, kept to the end of the test program since a
// transfer may still finish after a test is over.
std::shared_ptr<vorn::rt::Runtime> fetch_runtime() {
  // Created on the first call and shared by later ones. The shared_ptr itself lives on the heap
  // and is not deleted, so no static destructor stops the runtime at exit while a transfer is
  // still using it.
  static auto* kept = new std::shared_ptr<vorn::rt::Runtime>(
      vorn::rt::Runtime::create({.worker_threads = 2, .blocking_threads = 2}));
  return *kept;
}

TEST(HttpPlugin, FetchesGrantedUrlsAndFollowsOnlyGrantedRedirects) {
  // Declared first, so the runtime stays installed until both the application and the server of
  // this test are gone.
  vorn::rt::ScopedGlobalRuntime scoped(fetch_runtime());
  vorn::fake_media_server::FakeMediaServer server;
  using vorn::fake_media_server::Fault;
  const std::string base = server.base_url();  // http://127.0.0.1:PORT
  // The same port under another host name. Both names reach this machine, so the scope check on
  // the text of the URL is what keeps "/away" from being followed.
  const std::string other = "http://localhost:" + std::to_string(server.port());
  server.set_fault("/ok", Fault::respond(200, "hello body", {{"X-Test", "1"}}));
  // A relative Location is resolved against the current URL, so "/hop" ends at base + "/ok", which
  // the grant covers.
  server.set_fault("/hop", Fault::respond(302, "", {{"Location", "/ok"}}));
  server.set_fault("/away", Fault::respond(302, "", {{"Location", other + "/ok"}}));
  // The grant of this test: the loopback server's own address only.
  auto check = [base] {
    return shell::CapabilityCheck([base](const shell::CallOrigin&, std::string_view) -> vorn::Result<shell::CommandGrant, std::string> {
      return shell::CommandGrant{{Json{{"url", base + "/*"}}}, {}};
    });
  };
  Fixture f({"vorn"}, check);
  auto send = [&](const std::string& url) {
    // fetch checks the URL and answers a request id; the transfer is awaited by fetch_send with
    // that id. The headers need explicit Json::array calls, because nlohmann reads a braced list
    // of pairs that start with a string as an object.
    auto rid = f.call("plugin:http|fetch", {{"url", url}, {"headers", Json::array({Json::array({"Accept", "text/plain"})})}});
    EXPECT_TRUE(rid.ok) << url << rid.value.dump();
    return f.call("plugin:http|fetch_send", {{"rid", rid.value}});
  };

  // Direct and redirected requests must look the same to the page: status 200 and the final URL,
  // so "/hop" reports base + "/ok" and not the address first asked for.
  for (const std::string path : {"/ok", "/hop"}) {
    auto answer = send(base + path);
    ASSERT_TRUE(answer.ok) << path << answer.value.dump();
    EXPECT_EQ(answer.value["status"], 200);
    EXPECT_EQ(answer.value["url"], base + "/ok");
    auto body = answer.value["rid"];
    // The body arrives base64 encoded, under an id of its own that came with the response.
    EXPECT_EQ(f.call("plugin:http|fetch_read_body", {{"rid", body}}).value, "aGVsbG8gYm9keQ==");  // "hello body"
    // Null marks the end of the body; the page keeps reading until it sees it.
    EXPECT_TRUE(f.call("plugin:http|fetch_read_body", {{"rid", body}}).value.is_null());
    // Cancelling a body that was already read to its end is accepted, so a page may clean up
    // without tracking how far it got.
    EXPECT_TRUE(f.call("plugin:http|fetch_cancel_body", {{"rid", body}}).ok);
  }
  auto away = send(base + "/away");
  EXPECT_FALSE(away.ok);
  // The error names the redirect's target, not "/away", since the target is what the scope
  // refused.
  EXPECT_EQ(away.value, "url not allowed on the configured scope: " + other + "/ok");
  // The refused target was never asked for.
  for (const auto& r : server.requests()) {
    // A request sent to the other address would carry "localhost" in its Host header, so its
    // absence from the recorded headers shows that the redirect was stopped before connecting.
    for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find("localhost"), std::string::npos) << name;
  }
  // Asked for directly, the same address fails already in fetch, before there is an id to send.
  EXPECT_EQ(f.error_of("plugin:http|fetch", {{"url", other + "/ok"}}), "url not allowed on the configured scope: " + other + "/ok");

  // A cancelled request is answered as cancelled, once.
  auto rid = f.call("plugin:http|fetch", {{"url", base + "/ok"}});
  EXPECT_TRUE(f.call("plugin:http|fetch_cancel", {{"rid", rid.value}}).ok);
  // Cancelling frees the id, so a later send finds no request instead of starting one.
  EXPECT_EQ(f.error_of("plugin:http|fetch_send", {{"rid", rid.value}}), "resource id " + rid.value.dump() + " is invalid");
}

TEST(Glob, StarsStopAtSlashesOnlyInPaths) {
  EXPECT_TRUE(shell::glob_match("/a/*", "/a/b", true));
  EXPECT_FALSE(shell::glob_match("/a/*", "/a/b/c", true));
  EXPECT_TRUE(shell::glob_match("/a/**", "/a/b/c", true));
  EXPECT_FALSE(shell::glob_match("/a/**", "/a", true));
  EXPECT_TRUE(shell::glob_match("https://*", "https://x/y/z", false));
  EXPECT_TRUE(shell::glob_match(shell::glob_escape("/h*me") + "/**", "/h*me/f", true));
  EXPECT_FALSE(shell::glob_match(shell::glob_escape("/h*me") + "/**", "/hXme/f", true));
}

TEST(Store, RefusesNamesOutsideTheDataDirectoryAndLinks) {
  Fixture f;
  vorn::test_support::TempDir elsewhere("vorn-store-elsewhere");
  // Valid JSON with one member, so a store that did follow a link would show up with length 1
  // instead of 0.
  write_file(elsewhere.path() / "target.json", R"({"secret": 1})");
  fs::create_directories(f.data.path() / "stores");
  fs::create_symlink(elsewhere.path() / "target.json", f.data.path() / "stores" / "linked.json");
  // A link where a store of the data folder itself once lay is not taken over either.
  fs::create_symlink(elsewhere.path() / "target.json", f.data.path() / "old-linked.json");
  // The names cover an absolute path, a climb out of the folder, a subfolder, the parent folder
  // itself and a link inside the stores folder. Each must fail at load, before there is an id to
  // read or write through.
  for (const std::string name : {"/tmp/abs.json", "../up.json", "sub/x.json", "..", "linked.json"}) {
    auto err = f.error_of("plugin:store|load", {{"path", name}});
    EXPECT_NE(err, "") << name;
  }
  // The link is refused for being a link, not because of its name, which is otherwise a plain file
  // name.
  EXPECT_NE(f.error_of("plugin:store|load", {{"path", "linked.json"}}).find("symbolic link"), std::string::npos);
  auto old = f.call("plugin:store|load", {{"path", "old-linked.json"}});
  // Here load succeeds, unlike for linked.json: the link lies in the data folder, not in stores,
  // so it is passed over and the page gets a new, empty store.
  ASSERT_TRUE(old.ok) << old.value.dump();
  EXPECT_EQ(f.call("plugin:store|length", {{"rid", old.value}}).value, 0);
  // The first character is still the brace of the original text, so the link's target was not
  // emptied.
  EXPECT_EQ(std::ifstream(elsewhere.path() / "target.json").peek(), '{');
}

// The add-on keeps its files in a folder of its own: the program's files in
// the data folder are neither read nor replaced whatever name the page
// asks for, and a store the page kept in the data folder itself stays
// readable.
TEST(Store, TheProgramsOwnFilesAreOutOfReach) {
  Fixture f;
  const fs::path data = f.data.path();
  fs::create_directories(data / "plugins");
  // These names lie where the program keeps its own data. registry.json exists both in the data
  // folder and under plugins, and neither copy may be touched.
  const std::vector<fs::path> own = {data / "registry.json", data / "plugins" / "registry.json",
                                     data / "vorn-native-settings.json", data / "appearance-settings.json",
                                     data / "playback-queue.json", data / "downloads.db"};
  for (const fs::path& p : own) write_file(p, R"({"program": "own"})");
  for (const std::string name : {"registry.json", "vorn-native-settings.json", "appearance-settings.json",
                                 "playback-queue.json", "downloads.db"}) {
    // Loading such a name works, but it opens an empty store in the add-on's folder. Unlike
    // page.json below, these names are not taken over from the data folder, so "program" is
    // absent.
    auto loaded = f.call("plugin:store|load", {{"path", name}});
    ASSERT_TRUE(loaded.ok) << name << ": " << loaded.value.dump();
    EXPECT_EQ(f.call("plugin:store|has", {{"rid", loaded.value}, {"key", "program"}}).value, false) << name;
    // A value is set and saved on purpose, since a write to the wrong folder would be caught by
    // the comparison after the loop.
    EXPECT_TRUE(f.call("plugin:store|set", {{"rid", loaded.value}, {"key", "page"}, {"value", 1}}).ok);
    EXPECT_TRUE(f.call("plugin:store|save", {{"rid", loaded.value}}).ok) << name;
    // The saved store must be a regular file under stores, which is the place this name stands
    // for.
    EXPECT_TRUE(fs::is_regular_file(data / "stores" / name)) << name;
  }
  // Compared after all the saves, so a late write to any of the files still shows.
  for (const fs::path& p : own) EXPECT_EQ(read_file(p), R"({"program": "own"})") << p;

  // A store of the data folder itself is copied into the add-on's folder
  // once; the old file stays as it was.
  write_file(data / "page.json", R"({"note": "kept"})");
  auto page = f.call("plugin:store|load", {{"path", "page.json"}});
  ASSERT_TRUE(page.ok) << page.value.dump();
  // get answers the value together with a flag, so a page can tell a stored null from a missing
  // key.
  EXPECT_EQ(f.call("plugin:store|get", {{"rid", page.value}, {"key", "note"}}).value,
            nlohmann::ordered_json({{"value", "kept"}, {"exists", true}}));
  EXPECT_TRUE(f.call("plugin:store|set", {{"rid", page.value}, {"key", "note"}, {"value", "new"}}).ok);
  EXPECT_TRUE(f.call("plugin:store|save", {{"rid", page.value}}).ok);
  // The reload must read the add-on's copy. If it took over the old file again, "note" would go
  // back to "kept".
  EXPECT_TRUE(f.call("plugin:store|reload", {{"rid", page.value}}).ok);
  EXPECT_EQ(f.call("plugin:store|get", {{"rid", page.value}, {"key", "note"}}).value,
            nlohmann::ordered_json({{"value", "new"}, {"exists", true}}));
  // Saving went to the copy alone, so the old file still holds its first text.
  EXPECT_EQ(read_file(data / "page.json"), R"({"note": "kept"})");
}

TEST(Store, CommandsWorkOnTheLoadedStoreAndAValueOutlivesARestart) {
  // Holds the saved file between the two applications, each of which has a data folder of its own.
  vorn::test_support::TempDir data("vorn-store-restart");
  std::uint64_t rid = 0;
  {
    Fixture f;
    auto loaded = f.call("plugin:store|load", {{"path", "settings.json"}});
    ASSERT_TRUE(loaded.ok) << loaded.value.dump();
    rid = loaded.value.get<std::uint64_t>();
    // A second load of the same name gives the same id, so two parts of a page share one store and
    // do not overwrite each other's changes.
    EXPECT_EQ(f.call("plugin:store|load", {{"path", "settings.json"}}).value, rid);
    EXPECT_EQ(f.call("plugin:store|get_store", {{"path", "settings.json"}}).value, rid);
    // get_store looks among the loaded stores and answers null for another name; it does not open
    // one.
    EXPECT_TRUE(f.call("plugin:store|get_store", {{"path", "other.json"}}).value.is_null());
    // "b" is set before "a" so that the lists below show the order by key and not by insertion.
    EXPECT_TRUE(f.call("plugin:store|set", {{"rid", rid}, {"key", "b"}, {"value", {1, 2}}}).ok);
    EXPECT_TRUE(f.call("plugin:store|set", {{"rid", rid}, {"key", "a"}, {"value", "x"}}).ok);
    EXPECT_TRUE(f.call("plugin:store|set", {{"rid", rid}, {"key", "gone"}, {"value", true}}).ok);
    // delete tells whether the key was there: true the first time, false the second.
    EXPECT_EQ(f.call("plugin:store|delete", {{"rid", rid}, {"key", "gone"}}).value, true);
    EXPECT_EQ(f.call("plugin:store|delete", {{"rid", rid}, {"key", "gone"}}).value, false);
    EXPECT_EQ(f.call("plugin:store|has", {{"rid", rid}, {"key", "a"}}).value, true);
    EXPECT_EQ(f.call("plugin:store|keys", {{"rid", rid}}).value, Json({"a", "b"}));
    // The values come in the order of their keys, "x" for "a" and then the array for "b", so the
    // two lists can be paired by position.
    EXPECT_EQ(f.call("plugin:store|values", {{"rid", rid}}).value, Json({"x", {1, 2}}));
    // Written with Json::array because a plain braced list of pairs starting with strings would
    // become an object, while the plugin answers an array of key and value pairs.
    EXPECT_EQ(f.call("plugin:store|entries", {{"rid", rid}}).value,
              Json::array({Json::array({"a", "x"}), Json::array({"b", {1, 2}})}));
    EXPECT_EQ(f.call("plugin:store|length", {{"rid", rid}}).value, 2);
    // What is saved here is what the reload below must bring back.
    EXPECT_TRUE(f.call("plugin:store|save", {{"rid", rid}}).ok);
    // Unsaved changes go with a reload.
    EXPECT_TRUE(f.call("plugin:store|clear", {{"rid", rid}}).ok);
    EXPECT_TRUE(f.call("plugin:store|reload", {{"rid", rid}}).ok);
    // The clear was not saved, so the reload restores both keys from the file.
    EXPECT_EQ(f.call("plugin:store|length", {{"rid", rid}}).value, 2);
    // A closed store's id answers nothing more.
    EXPECT_TRUE(f.call("plugin:resources|close", {{"rid", rid}}).ok);
    EXPECT_EQ(f.error_of("plugin:store|get", {{"rid", rid}, {"key", "a"}}),
              "resource id " + std::to_string(rid) + " is invalid");
    // Copied while the first application still exists, since its data folder belongs to the
    // Fixture that ends with this block.
    fs::copy_file(f.data.path() / "stores" / "settings.json", data.path() / "settings.json");
  }
  Fixture again;
  fs::create_directories(again.data.path() / "stores");
  // Placed before the first load of this name. The application is already running, which works
  // because the file is read when the store is loaded.
  fs::copy_file(data.path() / "settings.json", again.data.path() / "stores" / "settings.json");
  auto reloaded = again.call("plugin:store|load", {{"path", "settings.json"}});
  ASSERT_TRUE(reloaded.ok);
  // The value is an array, so this also shows that structure, and not just text, survives the trip
  // through the file.
  EXPECT_EQ(again.call("plugin:store|get", {{"rid", reloaded.value}, {"key", "b"}}).value,
            nlohmann::ordered_json({{"value", {1, 2}}, {"exists", true}}));
  // A missing key is a successful answer with a null value and exists set to false.
  EXPECT_EQ(again.call("plugin:store|get", {{"rid", reloaded.value}, {"key", "zz"}}).value,
            nlohmann::ordered_json({{"value", nullptr}, {"exists", false}}));
}

TEST(Builtins, AppPathEventAndDeepLinkAnswers) {
  // Of the three arguments, get_current must return just the one with the declared scheme, neither
  // the program name nor the flag.
  Fixture f({"vorn", "vorn://open/item?id=7", "--flag"});
  // Each entry holds a command, its arguments and the expected value. The path commands work on
  // the text alone: "/a/b", "../c" and "d.txt" join to "/a/c/d.txt" though no such folders are
  // needed. extname gives the last extension without its dot, "gz" for "c.tar.gz", and basename
  // removes the given ending.
  const std::vector<std::pair<std::string, std::pair<Json, Json>>> cases = {
      {"plugin:app|version", {Json::object(), "1.5.3"}},
      {"plugin:app|name", {Json::object(), "Vorn"}},
      {"plugin:app|identifier", {Json::object(), "app.vorn.test"}},
      {"plugin:app|supports_multiple_windows", {Json::object(), true}},
      {"plugin:path|join", {{{"paths", {"/a/b", "../c", "d.txt"}}}, "/a/c/d.txt"}},
      {"plugin:path|normalize", {{{"path", "/a/./b//c/"}}, "/a/b/c"}},
      {"plugin:path|dirname", {{{"path", "/a/b/c.txt"}}, "/a/b"}},
      {"plugin:path|extname", {{{"path", "/a/b/c.tar.gz"}}, "gz"}},
      {"plugin:path|basename", {{{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, "c"}},
      {"plugin:path|is_absolute", {{{"path", "rel/x"}}, false}},
      {"plugin:deep-link|get_current", {Json::object(), {"vorn://open/item?id=7"}}},
  };
  for (const auto& [command, io] : cases) {
    auto r = f.call(command, io.first);
    EXPECT_TRUE(r.ok) << command << ": " << r.value.dump();
    // Converted to Json, which keeps its keys sorted, so the order of object members in a reply
    // does not matter.
    EXPECT_EQ(Json(r.value), io.second) << command;
  }
  // The root has no parent, and this is an error, not "/" again.
  EXPECT_EQ(f.error_of("plugin:path|dirname", {{"path", "/"}}), "Couldn't get the parent directory");
  // rfind with position 0 tests for a prefix. The rest of the message, which depends on the type
  // found, is left open.
  EXPECT_EQ(f.error_of("plugin:path|join", {{"paths", "x"}}).rfind("invalid args `paths` for command `join`: ", 0), 0u);

  // emit reaches the web views and native listeners; emit_to one window.
  std::vector<std::string> heard;
  // Native listeners get the payload as JSON text, so the object arrives as {"n":1} and the number
  // as "2".
  f.app->listen("page:said", [&](const std::string& payload) { heard.push_back(payload); });
  EXPECT_TRUE(f.call("plugin:event|emit", {{"event", "page:said"}, {"payload", {{"n", 1}}}}).ok);
  EXPECT_TRUE(f.call("plugin:event|emit_to", {{"target", "main"}, {"event", "page:said"}, {"payload", 2}}).ok);
  // The message sent to one window is also heard by the native listener, so both payloads appear,
  // in the order sent.
  EXPECT_EQ(heard, (std::vector<std::string>{R"({"n":1})", "2"}));
  auto sent = f.app->emitted();
  ASSERT_EQ(sent.size(), 2u);
  // An emit to everyone is recorded without a window; emit_to records the window it names.
  EXPECT_FALSE(sent[0].window);
  EXPECT_EQ(sent[1].window, "main");
  EXPECT_EQ(f.error_of("plugin:event|emit", {{"event", "bad name!"}}), shell::kInvalidEventNameText);

  // A page listens to an event only native listeners hear.
  f.app->clear_emitted();
  auto id = f.call("plugin:app|register_listener", {{"event", "deep-link://new-url"}});
  ASSERT_TRUE(id.ok);
  // dispatch reaches native listeners alone. What turns it into a message for the page is the
  // listener just registered, so the one entry below shows the forwarding works.
  f.app->listeners().dispatch("deep-link://new-url", R"(["vorn://x"])");
  EXPECT_TRUE(f.call("plugin:app|remove_listener", {{"id", id.value}}).ok);
  // Sent after the listener was removed, so it must not be forwarded; the count stays at one.
  f.app->listeners().dispatch("deep-link://new-url", R"(["vorn://y"])");
  sent = f.app->emitted();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, nlohmann::ordered_json::array({"vorn://x"}));

  EXPECT_TRUE(f.call("plugin:process|restart").ok);
  // The headless application notes the wish to restart and goes on running, so the test can ask
  // about it.
  EXPECT_TRUE(f.app->restart_requested());
}

TEST(Builtins, WindowGettersAndChangesReachTheWindow) {
  Fixture f;
  const std::vector<std::pair<std::string, Json>> reads = {
      {"plugin:window|inner_size", {{"width", 1280}, {"height", 720}}},
      {"plugin:window|title", "main"},
      {"plugin:window|is_fullscreen", false},
      {"plugin:window|get_all_windows", {"main"}},
      {"plugin:window|monitor_from_point", nullptr},
  };
  for (const auto& [command, expected] : reads) {
    // monitor_from_point is the one read with arguments. x = -5 lies on no monitor, so the answer
    // is null and not an error.
    Json args = command.ends_with("from_point") ? Json{{"x", -5}, {"y", 0}} : Json::object();
    auto r = f.call(command, args);
    EXPECT_TRUE(r.ok) << command << r.value.dump();
    EXPECT_EQ(Json(r.value), expected) << command;
  }
  // Looks at the size alone, leaving the monitor's other members open.
  EXPECT_EQ(Json(f.call("plugin:window|primary_monitor").value)["size"], Json({{"width", 1920}, {"height", 1080}}));
  EXPECT_TRUE(f.call("plugin:window|set_fullscreen", {{"value", true}}).ok);
  // Reads the state back after the change; the same command answered false in the list above.
  EXPECT_EQ(Json(f.call("plugin:window|is_fullscreen").value), true);
  EXPECT_TRUE(f.call("plugin:window|internal_toggle_maximize").ok);
  EXPECT_TRUE(f.call("plugin:webview|internal_toggle_devtools").ok);
  // The headless window logs each change as label and operation, in call order. The reads before
  // them leave no entry, so the list holds these three alone.
  EXPECT_EQ(f.app->window_ops(), (std::vector<std::string>{"main:fullscreen", "main:maximize", "main:devtools"}));
  EXPECT_EQ(Json(f.call("plugin:webview|webview_size").value), Json({{"width", 1280}, {"height", 720}}));
  // A label that matches no window is an error; the calls above gave none and got the main window.
  EXPECT_EQ(f.error_of("plugin:window|title", {{"label", "nope"}}), "window not found");
  // This command passes the capability check but has no implementation here, and it gets a text
  // different from that of an unknown command.
  EXPECT_EQ(f.error_of("plugin:window|activity_name"), "plugin:window|activity_name is not provided by this shell");
}

TEST(DialogPlugin, ArgumentsReachTheDialogAndItsAnswerTheCall) {
  Fixture f;
  // The answer is still null at this point, standing for a dialog the user closed. The call
  // resolves with null, so a page handles a cancel as a value and not as a failure.
  auto cancelled = f.call("plugin:dialog|open", {{"title", "Pick"}, {"multiple", true},
                                                 {"filters", {{{"name", "Video"}, {"extensions", {"mkv", "mp4"}}}}}});
  EXPECT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
  *f.dialog_answer = "/home/u/out.mkv";
  EXPECT_EQ(f.call("plugin:dialog|save", {{"defaultPath", "/home/u/out.mkv"}}).value, "/home/u/out.mkv");
  *f.dialog_answer = true;
  EXPECT_EQ(f.call("plugin:dialog|message", {{"message", "Done"}, {"kind", "warning"}}).value, true);
  // Requests are kept in call order: 0 is open, 1 is save and 2 is message.
  ASSERT_EQ(f.dialogs->size(), 3u);
  const auto& open = (*f.dialogs)[0];
  EXPECT_EQ(open.kind, shell::DialogRequest::Kind::Open);
  EXPECT_EQ(open.title, "Pick");
  EXPECT_TRUE(open.multiple);
  ASSERT_EQ(open.filters.size(), 1u);
  EXPECT_EQ(open.filters[0].extensions, (std::vector<std::string>{"mkv", "mp4"}));
  EXPECT_EQ((*f.dialogs)[1].default_path, "/home/u/out.mkv");
  // The page's "kind" reaches the dialog as its level, as kind in the request already says which
  // dialog is meant.
  EXPECT_EQ((*f.dialogs)[2].level, "warning");
  // Refused before any dialog shows.
  EXPECT_EQ(f.error_of("plugin:dialog|message"), "command message missing required key message");
  EXPECT_EQ(f.error_of("plugin:dialog|message", {{"message", "x"}, {"kind", "loud"}}),
            "invalid args `kind` for command `message`: expected \"info\", \"warning\" or \"error\"");
  EXPECT_NE(f.error_of("plugin:dialog|open", {{"filters", "video"}}), "");
  // Still three: the refused calls never got as far as the dialog host.
  EXPECT_EQ(f.dialogs->size(), 3u);
}

// A menu shown by the shell, as "id:text" lines with marks for state
// ("[x]" checked, "[ ]" unchecked, "(off)" disabled, "<accel>"), nested by indentation.
void describe(const std::vector<shell::MenuEntry>& entries, std::vector<std::string>& out, std::string indent = "") {
  for (const auto& e : entries) {
    // A separator has no text, state or children to show, so it becomes one fixed line and the
    // rest is skipped.
    if (e.kind == shell::MenuEntry::Kind::Separator) {
      out.push_back(indent + "---");
      continue;
    }
    std::string line = indent + e.id + ":" + e.text;
    // checked is an optional: empty for an item that cannot be checked, which gets no mark, so "[
    // ]" does mean a check item that is off.
    if (e.checked) line += *e.checked ? " [x]" : " [ ]";
    if (!e.enabled) line += " (off)";
    if (!e.accelerator.empty()) line += " <" + e.accelerator + ">";
    if (e.icon) line += " (icon)";
    out.push_back(line);
    // Children follow their parent directly, two spaces deeper, so the flat list keeps the whole
    // tree.
    describe(e.children, out, indent + "  ");
  }
}
// No menu at all and a menu without entries both give an empty list.
std::vector<std::string> describe(const std::optional<shell::Menu>& menu) {
  std::vector<std::string> out;
  if (menu) describe(menu->entries, out);
  return out;
}

// A 1x1 image in the page's form.
Json pixel_icon() { return Json{{"width", 1}, {"height", 1}, {"rgba", "/wAA/w=="}}; }

TEST(MenuPlugin, PageMenusAreBuiltShownAndKeptInStepWithTheirChanges) {
  Fixture f;
  // Each new item answers an object with its rid, id and kind. It is kept as Json so that later
  // replies can be compared with it whole.
  auto make = [&](const std::string& kind, Json options) {
    auto r = f.call("plugin:menu|new", {{"kind", kind}, {"options", options}});
    EXPECT_TRUE(r.ok) << kind << r.value.dump();
    return Json(r.value);
  };
  auto open = make("MenuItem", {{"id", "open"}, {"text", "Open"}, {"accelerator", "<Control>o"}});
  auto loop = make("CheckMenuItem", {{"id", "loop"}, {"text", "Loop"}, {"checked", false}});
  auto art = make("IconMenuItem", {{"id", "art"}, {"text", "Art"}, {"icon", pixel_icon()}});
  auto sep = make("Predefined", {{"item", "Separator"}});
  auto quit = make("Predefined", {{"item", "Quit"}});
  // Items are passed by their rid, so the submenu refers to the entries made above and follows
  // their later changes.
  auto file = make("Submenu", {{"id", "file"}, {"text", "File"}, {"items", {open["rid"], quit["rid"]}}});
  auto bar = make("Menu", Json::object());
  EXPECT_EQ(open["kind"], "MenuItem");
  EXPECT_EQ(bar["id"], "menu-" + bar["rid"].dump());  // a generated id

  // Leads to loop, file, art in the bar, and to open, separator, quit in the submenu: append puts
  // file and art in the bar, prepend sets loop before them, and insert at position 1 places the
  // separator between open and quit.
  EXPECT_TRUE(f.call("plugin:menu|append", {{"rid", bar["rid"]}, {"items", {file["rid"], art["rid"]}}}).ok);
  // items may be one bare rid as well as a list of them.
  EXPECT_TRUE(f.call("plugin:menu|prepend", {{"rid", bar["rid"]}, {"items", loop["rid"]}}).ok);
  EXPECT_TRUE(f.call("plugin:menu|insert", {{"rid", file["rid"]}, {"items", {sep["rid"]}}, {"position", 1}}).ok);
  // Installing answers the menu that was shown before, and here there was none.
  EXPECT_TRUE(f.call("plugin:menu|set_as_app_menu", {{"rid", bar["rid"]}}).value.is_null());
  // The doubled brackets around "Control" come from describe, which puts the accelerator
  // "<Control>o" in a pair of its own. Quit was made without an id, so its generated one is read
  // from the reply.
  EXPECT_EQ(describe(f.app->menu()), (std::vector<std::string>{"loop:Loop [ ]", "file:File", "  open:Open <<Control>o>",
                                                               "  ---", "  " + quit["id"].get<std::string>() + ":_Quit",
                                                               "art:Art (icon)"}));
  // Changes after installing show at once.
  EXPECT_TRUE(f.call("plugin:menu|set_text", {{"rid", open["rid"]}, {"text", "Open…"}}).ok);
  EXPECT_TRUE(f.call("plugin:menu|set_enabled", {{"rid", file["rid"]}, {"enabled", false}}).ok);
  // Null takes the accelerator away; set_icon below works the same way.
  EXPECT_TRUE(f.call("plugin:menu|set_accelerator", {{"rid", open["rid"]}, {"accelerator", nullptr}}).ok);
  EXPECT_TRUE(f.call("plugin:menu|set_icon", {{"rid", art["rid"]}, {"icon", nullptr}}).ok);
  // Positions count from 0 with the separator included, so 2 is quit. The removed item is returned
  // in the form new gave it, and position 9, past the end, answers null without an error.
  EXPECT_EQ(Json(f.call("plugin:menu|remove_at", {{"rid", file["rid"]}, {"position", 2}}).value), quit);
  EXPECT_TRUE(f.call("plugin:menu|remove_at", {{"rid", file["rid"]}, {"position", 9}}).value.is_null());
  // The result tells whether the item was there, so removing the separator again gives false.
  EXPECT_EQ(f.call("plugin:menu|remove", {{"rid", file["rid"]}, {"item", sep["rid"]}}).value, true);
  EXPECT_EQ(f.call("plugin:menu|remove", {{"rid", file["rid"]}, {"item", sep["rid"]}}).value, false);
  EXPECT_EQ(describe(f.app->menu()),
            (std::vector<std::string>{"loop:Loop [ ]", "file:File (off)", "  open:Open…", "art:Art"}));

  // Reading back.
  EXPECT_EQ(Json(f.call("plugin:menu|items", {{"rid", bar["rid"]}}).value), Json({loop, file, art}));
  // get searches submenus as well: open is found through the bar although it lies in file.
  EXPECT_EQ(Json(f.call("plugin:menu|get", {{"rid", bar["rid"]}, {"id", "open"}}).value), open);
  EXPECT_TRUE(f.call("plugin:menu|get", {{"rid", bar["rid"]}, {"id", "none"}}).value.is_null());
  EXPECT_EQ(f.call("plugin:menu|text", {{"rid", open["rid"]}}).value, "Open…");
  EXPECT_EQ(f.call("plugin:menu|is_enabled", {{"rid", file["rid"]}}).value, false);

  // An activation of the page's item reaches the page and flips a check
  // item; one of the application's own items stays with the application.
  f.app->clear_emitted();
  // "show-logs" is not an item the page made, so it must cause no event; the count of one below
  // belongs to "loop".
  f.app->activate_menu_item("show-logs");
  f.app->activate_menu_item("loop");
  // The activation itself flipped the check, from false to true, without a set_checked from the
  // page.
  EXPECT_EQ(f.call("plugin:menu|is_checked", {{"rid", loop["rid"]}}).value, true);
  auto sent = f.app->emitted();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, shell::kMenuActivatedEvent);
  EXPECT_EQ(sent[0].payload, nlohmann::ordered_json({{"id", "loop"}}));
  // Set back by the page, and the installed menu follows at once.
  EXPECT_TRUE(f.call("plugin:menu|set_checked", {{"rid", loop["rid"]}, {"checked", false}}).ok);
  EXPECT_EQ(describe(f.app->menu())[0], "loop:Loop [ ]");

  // Other places: one window's menu, a pop-up; installing again answers the menu shown before.
  auto other = make("Menu", {{"items", {open["rid"]}}});
  // The window's own menu is separate from the application's, so there is no earlier one to return
  // although the bar is installed.
  EXPECT_TRUE(f.call("plugin:menu|set_as_window_menu", {{"rid", other["rid"]}}).value.is_null());
  // open is now in two menus at once, file and this one, and shows its current text in both.
  EXPECT_EQ(describe(f.app->window_menu("main")), std::vector<std::string>{"open:Open…"});
  // Replaces the bar, which is returned. From here on the application and the window both show the
  // menu called other.
  EXPECT_EQ(Json(f.call("plugin:menu|set_as_app_menu", {{"rid", other["rid"]}}).value), bar);
  // A submenu can be popped up on its own. Its entries appear at the top level, and just open is
  // left after the removals above.
  EXPECT_TRUE(f.call("plugin:menu|popup", {{"rid", file["rid"]}, {"at", {{"x", 4}, {"y", 9}}}}).ok);
  auto popups = f.app->popups();
  ASSERT_EQ(popups.size(), 1u);
  // No window was named, so the calling page's own window is used.
  EXPECT_EQ(popups[0].window, "main");
  EXPECT_EQ(popups[0].at, (std::pair<int, int>{4, 9}));
  EXPECT_EQ(describe(popups[0].menu), std::vector<std::string>{"open:Open…"});

  // The default menu as the page's own tree, with the shell's ids.
  auto def = f.call("plugin:menu|create_default");
  ASSERT_TRUE(def.ok);
  // Looked up by the fixed id the shell gives its edit menu, so a page can find it in whatever
  // language the text is shown.
  auto edit = f.call("plugin:menu|get", {{"rid", def.value["rid"]}, {"id", "__edit__"}});
  EXPECT_EQ(edit.value["kind"], "Submenu");
  EXPECT_EQ(Json(f.call("plugin:menu|items", {{"rid", edit.value["rid"]}}).value).size(), 5u);

  // Refusals.
  const std::vector<std::pair<std::pair<std::string, Json>, std::string>> refusals = {
      {{"plugin:menu|is_checked", {{"rid", open["rid"]}}}, "menu " + open["rid"].dump() + " is not a CheckMenuItem"},
      {{"plugin:menu|append", {{"rid", open["rid"]}, {"items", {loop["rid"]}}}},
       "menu " + open["rid"].dump() + " is not a menu or submenu"},
      {{"plugin:menu|append", {{"rid", file["rid"]}, {"items", {bar["rid"]}}}}, "a menu cannot be an item of another menu"},
      {{"plugin:menu|append", {{"rid", file["rid"]}, {"items", {file["rid"]}}}}, "a submenu cannot hold itself"},
      {{"plugin:menu|set_as_app_menu", {{"rid", file["rid"]}}}, "menu " + file["rid"].dump() + " is not a Menu"},
      {{"plugin:menu|set_as_window_menu", {{"rid", bar["rid"]}, {"window", "nope"}}}, "window not found"},
      {{"plugin:menu|new", {{"kind", "Toolbar"}}},
       "invalid args `kind` for command `new`: expected Menu, Submenu, MenuItem, CheckMenuItem, IconMenuItem or Predefined"},
      {{"plugin:menu|new", {{"kind", "IconMenuItem"}, {"options", {{"icon", {{"width", 2}, {"height", 1}, {"rgba", "/wAA/w=="}}}}}}},
       "invalid args `icon` for command `new`: rgba must hold width * height * 4 bytes"},
      {{"plugin:menu|set_as_help_menu_for_nsapp", Json::object()}, "plugin:menu|set_as_help_menu_for_nsapp is not provided by this shell"},
      {{"plugin:menu|set_as_windows_menu_for_nsapp", Json::object()},
       "plugin:menu|set_as_windows_menu_for_nsapp is not provided by this shell"},
  };
  // Each text is compared whole. In the icon case, 2 by 1 pixels need 8 bytes and the data holds
  // 4. Putting file into itself must fail, as walking such a tree, like describe does, would not
  // end.
  for (const auto& [call, text] : refusals) EXPECT_EQ(f.error_of(call.first, call.second), text) << call.first;

  // A closed id is gone for the page; what was installed from it stays as it is.
  EXPECT_TRUE(f.call("plugin:resources|close", {{"rid", other["rid"]}}).ok);
  EXPECT_EQ(f.error_of("plugin:menu|items", {{"rid", other["rid"]}}), "resource id " + other["rid"].dump() + " is invalid");
  // open itself is still alive, but the installed menus came from the closed one. They keep the
  // last text they had, "Open…", instead of taking up "Later".
  EXPECT_TRUE(f.call("plugin:menu|set_text", {{"rid", open["rid"]}, {"text", "Later"}}).ok);
  EXPECT_EQ(describe(f.app->menu()), std::vector<std::string>{"open:Open…"});
  EXPECT_EQ(describe(f.app->window_menu("main")), std::vector<std::string>{"open:Open…"});
}

TEST(TrayPlugin, PageTrayIconsAreBuiltChangedAndRemoved) {
  Fixture f;
  // Built from the inside out, item then menu then tray icon, because each step needs the rid of
  // the one before.
  auto item = f.call("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "show"}, {"text", "Show"}}}});
  auto menu = f.call("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {item.value["rid"]}}}}});
  auto made = f.call("plugin:tray|new", {{"options", {{"id", "player"}, {"menu", menu.value["rid"]}, {"tooltip", "Vorn"},
                                                      {"icon", pixel_icon()}, {"menuOnLeftClick", true}}}});
  ASSERT_TRUE(made.ok) << made.value.dump();
  const Json rid = made.value["rid"];
  EXPECT_EQ(made.value["id"], "player");
  // The lookup by id gives the same rid that new answered, and null for an id not in use.
  EXPECT_EQ(f.call("plugin:tray|get_by_id", {{"id", "player"}}).value, rid);
  EXPECT_TRUE(f.call("plugin:tray|get_by_id", {{"id", "other"}}).value.is_null());
  // Ids are unique among tray icons; a second "player" is refused and the first stays as it is.
  EXPECT_EQ(f.error_of("plugin:tray|new", {{"options", {{"id", "player"}}}}), "a tray icon with the id player exists");

  // A real folder, since the icon folder must exist and be given as an absolute path.
  vorn::test_support::TempDir icons("vorn-tray-icons");
  EXPECT_TRUE(f.call("plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", "Playing"}}).ok);
  EXPECT_TRUE(f.call("plugin:tray|set_title", {{"rid", rid}, {"title", "3:14"}}).ok);
  EXPECT_TRUE(f.call("plugin:tray|set_visible", {{"rid", rid}, {"visible", false}}).ok);
  EXPECT_TRUE(f.call("plugin:tray|set_temp_dir_path", {{"rid", rid}, {"path", icons.path().string()}}).ok);
  EXPECT_TRUE(f.call("plugin:tray|set_icon_as_template", {{"rid", rid}, {"asTemplate", true}}).ok);
  // Created with menuOnLeftClick true, so reading false below proves that this call took effect.
  EXPECT_TRUE(f.call("plugin:tray|set_show_menu_on_left_click", {{"rid", rid}, {"onLeft", false}}).ok);
  // The menu's own changes reach the tray.
  EXPECT_TRUE(f.call("plugin:menu|set_text", {{"rid", item.value["rid"]}, {"text", "Show window"}}).ok);
  // A copy of the state at this moment; it is fetched again after the next changes.
  auto trays = f.app->trays();
  ASSERT_EQ(trays.size(), 1u);
  EXPECT_EQ(trays[0].id, "player");
  EXPECT_EQ(trays[0].tooltip, "Playing");
  EXPECT_EQ(trays[0].title, "3:14");
  EXPECT_FALSE(trays[0].visible);
  EXPECT_TRUE(trays[0].has_icon);
  EXPECT_TRUE(trays[0].icon_as_template);
  EXPECT_EQ(trays[0].icon_dir, icons.path().string());
  EXPECT_FALSE(trays[0].menu_on_left_click);
  std::vector<std::string> lines;
  // The tray holds a plain list of entries instead of an optional menu, so the first form of
  // describe is called directly.
  describe(trays[0].menu, lines);
  EXPECT_EQ(lines, std::vector<std::string>{"show:Show window"});

  f.app->clear_emitted();
  // An activation in the tray reaches the page with the same payload as one in a menu bar.
  EXPECT_TRUE(f.app->activate_tray_item("show"));
  ASSERT_EQ(f.app->emitted().size(), 1u);
  EXPECT_EQ(f.app->emitted()[0].payload, nlohmann::ordered_json({{"id", "show"}}));

  // Null removes the icon in the same call that sets the template mark.
  EXPECT_TRUE(f.call("plugin:tray|set_icon_with_as_template", {{"rid", rid}, {"icon", nullptr}, {"asTemplate", false}}).ok);
  EXPECT_TRUE(f.call("plugin:tray|set_menu", {{"rid", rid}, {"menu", nullptr}}).ok);
  trays = f.app->trays();
  EXPECT_FALSE(trays[0].has_icon);
  EXPECT_TRUE(trays[0].menu.empty());
  // The tray still exists here, so the refusal is about the path and not about the id.
  EXPECT_EQ(f.error_of("plugin:tray|set_temp_dir_path", {{"rid", rid}, {"path", "relative"}}),
            "the icon folder relative is not an absolute path of a folder");

  // Removal by id takes the icon off the desktop and frees the id.
  EXPECT_EQ(f.call("plugin:tray|remove_by_id", {{"id", "player"}}).value, true);
  // The record stays in the list with removed set, instead of disappearing. That is why the icon
  // made next is found at index 1.
  EXPECT_TRUE(f.app->trays()[0].removed);
  EXPECT_EQ(f.call("plugin:tray|remove_by_id", {{"id", "player"}}).value, false);
  // Removing by id also ends the rid, so the page cannot change an icon that is gone.
  EXPECT_EQ(f.error_of("plugin:tray|set_title", {{"rid", rid}, {"title", "x"}}), "resource id " + rid.dump() + " is invalid");
  // resources|close does the same for an icon made without an id.
  auto unnamed = f.call("plugin:tray|new");
  ASSERT_TRUE(unnamed.ok);
  EXPECT_TRUE(f.call("plugin:resources|close", {{"rid", unnamed.value["rid"]}}).ok);
  EXPECT_TRUE(f.app->trays()[1].removed);
  // Looked up by the id the shell generated, which shows that close frees the id as remove_by_id
  // does.
  EXPECT_TRUE(f.call("plugin:tray|get_by_id", {{"id", unnamed.value["id"]}}).value.is_null());

  // Done last, because from here on no new tray icon can be made in this application.
  f.app->set_tray_host_available(false);
  EXPECT_EQ(f.error_of("plugin:tray|new"), shell::kNoTrayHostText);
}

TEST(Builtins, EveryGrantedKeyReachesItsImplementation) {
  // The plugins present in this Fixture, built in or added. A granted key of any other plugin is
  // skipped below, as nothing here could answer it.
  const std::vector<std::string> plugins = {"app", "event", "menu", "path", "resources", "tray", "webview", "window",
                                            "opener", "http", "dialog", "process", "store", "log", "updater",
                                            "deep-link"};
  Fixture f;
  const auto& table = vorn::capabilities::capability_tables().command_table.allowed;
  std::size_t reached = 0;
  for (const auto& [key, entries] : table) {
    // Splits a key such as "plugin:window|title" into the plugin "window" and the command "title".
    auto address = shell::parse_plugin_address(key);
    ASSERT_TRUE(address) << key;
    if (std::find(plugins.begin(), plugins.end(), address->plugin) == plugins.end()) continue;
    // Empty arguments: a command with parameters refuses them by its
    // argument texts; one without runs. Neither may be unknown.
    auto err = f.error_of(key);
    // These are the two texts of a call that found no implementation. Any other error, such as a
    // missing key, comes from the command itself and counts as reached.
    const bool unknown = err == "plugin " + address->plugin + " not found" ||
                         err == "Command " + address->command + " not found";
    EXPECT_FALSE(unknown) << key << ": " << err;
    ++reached;
  }
  // Without this the test would pass on an empty table, or on one whose plugin names no longer
  // match the list.
  EXPECT_GT(reached, 0u);
}

TEST(Builtins, RefusedKeysAndForeignPluginsStayRefused) {
  Fixture f;
  // window and process are both present, so it is the capability check that stops these two
  // commands, not a lack of code.
  EXPECT_EQ(f.error_of("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(f.error_of("plugin:process|exit"), "Command plugin:process|exit not allowed by ACL");
  // This plugin is not part of the Fixture, and the error says so, naming the plugin and not the
  // command.
  EXPECT_EQ(f.error_of("plugin:native-render|native_render_create"), "plugin native-render not found");
  EXPECT_EQ(f.error_of("plugin:native-player|native_player_set_diagnostics"), "plugin native-player not found");
  // A wrong type and a missing argument are told apart: a number for url names the argument as
  // invalid, while no url at all names the missing key.
  EXPECT_EQ(f.error_of("plugin:opener|open_url", {{"url", 5}}).rfind("invalid args `url` for command `open_url`: ", 0), 0u);
  EXPECT_EQ(f.error_of("plugin:opener|open_url"), "command open_url missing required key url");
}

}  // namespace builtins_test
