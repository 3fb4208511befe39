#pragma once
// A headless application with the real command table and the auth-session
// plugin, on a private runtime, over a temporary data directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/auth_session.hpp"
#include "commands/command_table.hpp"
#include "vorn/runtime/runtime.hpp"
#include "vorn/shell/core/builder.hpp"
#include "vorn/shell/headless/headless.hpp"

namespace vorn::testing {

namespace fs = std::filesystem;

/// A fresh directory under the system temporary directory, removed at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "vorn-setup-test") {
    std::random_device rd;
    path_ = fs::temp_directory_path() / (tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class Harness {
 public:
  /// `plugins` are added after the auth-session plugin.
  explicit Harness(fs::path data_dir, std::vector<shell::ShellPlugin> plugins = {}) {
    shell::AppBuilder b;
    b.invoke_handler([h = holder_](shell::Invoke& i) { return commands::invoke_handler(**h, i); });
    b.plugin(auth_session::build_auth_session_plugin());
    for (auto& p : plugins) b.plugin(std::move(p));
    shell::AppContext ctx;
    ctx.product_name = "Vorn";
    ctx.version = "1.5.3";
    ctx.package.version = "1.5.3";
    ctx.windows.push_back(shell::WindowConfig{});
    shell::HeadlessApp::Options opts;
    opts.data_dir = std::move(data_dir);
    auto built = shell::HeadlessApp::build(std::move(b), std::move(ctx), opts);
    if (!built) throw std::runtime_error(built.error());
    app_ = std::move(*built);
    *holder_ = app_.get();
  }

  // The runtime stops first, while this reference still holds it: its
  // tasks (which may hold references of their own) end on its threads, and
  // the last reference is dropped here, on the test's thread.
  ~Harness() { (void)runtime_->shutdown(); }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  [[nodiscard]] shell::HeadlessApp& app() { return *app_; }

  /// One call as the page of "main" makes it; waits for its answer.
  shell::Reply call(const std::string& command, shell::InvokeBody body = nlohmann::json::object()) {
    return app_->invoke(shell::HeadlessApp::main_origin(), command, std::move(body)).get();
  }

 private:
  // Declared first, destroyed last: the runtime's tasks (commands, the
  // plugin-system start) use the application until the runtime has stopped.
  std::unique_ptr<shell::HeadlessApp> app_;
  std::shared_ptr<shell::AppHandle*> holder_ = std::make_shared<shell::AppHandle*>(nullptr);
  std::shared_ptr<rt::Runtime> runtime_ = rt::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
  rt::ScopedGlobalRuntime scoped_{runtime_};
};

}  // namespace vorn::testing
