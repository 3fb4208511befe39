/*
 * Runs boot_child as a separate process and turns what it leaves behind into values that tests can
 * compare. BootDir::run sends the output to files, waits for the end and parses the result line;
 * BootRun's readers then filter that parsed object. The store and the call log are read from the
 * data directory instead, so they remain available after a child was killed and printed no result.
 * The event builders produce the same shape that BootRun::events returns, which lets whole lists
 * be compared with ==. SaveCounter stands apart and counts saves made in the test's own process.
 */
#include "tests/boot/boot_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "plugin_store/plugin_store.hpp"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace vorn::boot_test {

namespace {

// A file that is missing or cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// Runs argv with extra environment entries; stdout and stderr into files.
int spawn_and_wait(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
                   const fs::path& err) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp, args;
  // Pointers are taken only once env_text is complete; adding a string later could move the others
  // and leave these dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_TRUNC makes a later run over the same directory start with empty output files.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  // Released before the check below, so the throw does not leak it.
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  int status = 0;
  // Goes round again when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

}  // namespace

// The exit code is valid only after WIFEXITED. A child that ends with 0 but printed no result does
// not count as a success.
bool BootRun::exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0 && !result.is_null(); }

int BootRun::killed_by() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

nlohmann::json BootRun::events() const {
  nlohmann::json out = nlohmann::json::array();
  if (result.is_null()) return out;
  // Taken by value, so that removing "at" leaves the stored result untouched. incident_event
  // builds no such field, and with it the two would not compare equal.
  for (auto e : result["events"]) {
    if (e["event"] == "plugin:incident") e["payload"].erase("at");
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> BootRun::logs(const std::string& target, const std::string& level,
                                       const std::string& text) const {
  std::vector<std::string> out;
  if (result.is_null()) return out;
  for (const auto& r : result["logs"]) {
    const std::string message = r["message"];
    if (r["target"] == target && r["level"] == level && message.find(text) != std::string::npos) out.push_back(message);
  }
  return out;
}

void BootDir::install(const std::string& id) const {
  fs::create_directories(plugins() / id);
  // Each id gets the same library and only the folder differs. Without overwrite_existing a second
  // install of an id would throw.
  fs::copy_file(BOOT_PLUGIN_PATH, plugins() / id / "plugin.so", fs::copy_options::overwrite_existing);
}

std::vector<std::string> BootDir::calls() const {
  std::vector<std::string> out;
  std::istringstream in(slurp(call_log()));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

BootRun BootDir::run(const std::vector<std::string>& args, const std::vector<std::string>& env) const {
  std::vector<std::string> argv{BOOT_CHILD_PATH, data().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> full_env{"VORN_BOOT_PLUGIN_LOG=" + call_log().string()};
  full_env.insert(full_env.end(), env.begin(), env.end());
  const fs::path out = data() / "child.out", err = data() / "child.err";
  BootRun run;
  run.status = spawn_and_wait(argv, full_env, out, err);
  run.out = slurp(out);
  run.err = slurp(err);
  const std::string marker = "@@result ";
  // A child killed early prints no marker; the result then stays null, which the readers above
  // treat as an empty run.
  if (auto at = run.out.find(marker); at != std::string::npos) {
    auto end = run.out.find('\n', at);
    // With the nine-character marker at 100 and the line's end at 150, this takes 41 characters
    // from 109.
    run.result = nlohmann::json::parse(run.out.substr(at + marker.size(), end - at - marker.size()));
  }
  return run;
}

plugins::PluginStoreData BootDir::store() const {
  const std::string text = slurp(plugins() / "registry.json");
  auto doc = plugins::read_store_document(text);
  // ASSERT needs a function returning void, so a failure is recorded here and the caller goes on
  // with empty store data.
  EXPECT_TRUE(doc) << "registry.json does not parse: " << (doc ? "" : doc.error().text()) << "\n" << text;
  return doc ? *doc : plugins::PluginStoreData{};
}

fs::path versioned_package(const fs::path& where, int major) {
  const fs::path dir = where / ("versioned-" + std::to_string(major) + ".0.0");
  fs::create_directories(dir);
  std::ofstream(dir / "manifest.json")
      << R"({"id":"versioned","name":"Versioned","version":")" << major
      << R"(.0.0","platform":"linux-x64","binary":{"name":"plugin.so"},"plugin_api_version":6})";
  // Any major other than 1 gets the second library, while folder and manifest carry the number as
  // given.
  fs::copy_file(major == 1 ? TP_VERSIONED_V1 : TP_VERSIONED_V2, dir / "plugin.so",
                fs::copy_options::overwrite_existing);
  return dir;
}

nlohmann::json event(const std::string& name, nlohmann::json payload) {
  return nlohmann::json{{"event", name}, {"payload", std::move(payload)}};
}

nlohmann::json safe_mode_event(const std::string& reason, bool active) {
  return event("plugin:safe_mode", nlohmann::json{{"reason", reason}, {"active", active}});
}

nlohmann::json incident_event(const std::string& plugin_id) {
  return event("plugin:incident", nlohmann::json{{"kind", "PLUGIN_QUARANTINE"},
                                                 {"pluginId", plugin_id},
                                                 {"detail", "Plugin quarantined during boot recovery"}});
}

// The key is "plugin_id" here but "pluginId" in the incident; comparisons are exact, so the two
// spellings must stay apart.
nlohmann::json quarantined_event(const std::string& plugin_id) {
  return event("plugin:quarantined", nlohmann::json{{"plugin_id", plugin_id}});
}

namespace {
// The hook is a plain function without an object, so the count has to be global; it is atomic in
// case saves come from other threads.
std::atomic<int> g_saves{0};
void count_save(plugins::SavePoint p) {
  if (p == plugins::SavePoint::after_rename) ++g_saves;
}
}  // namespace

// Resets the count before the hook is set, so earlier saves are not included. Counter and hook are
// shared, so only one SaveCounter should live at a time: a second would reset the first, and
// whichever ends first removes the hook for both.
SaveCounter::SaveCounter() {
  g_saves = 0;
  plugins::set_save_hook(&count_save);
}
SaveCounter::~SaveCounter() { plugins::set_save_hook(nullptr); }
int SaveCounter::saves() const { return g_saves.load(); }

}  // namespace vorn::boot_test
