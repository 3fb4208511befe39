// The GTK shell's main loop, exit and restart.

#include "gtk_shell.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorn/base/process_args.hpp"

namespace vorn::shell::gtk {

GtkShell::~GtkShell() {
  std::vector<std::shared_ptr<WindowState>> windows;
  {
    std::lock_guard lock(mutex_);
    windows.swap(windows_);
    std::lock_guard feeds_lock(feeds_->mutex);
    feeds_->windows.clear();
  }
  quitting_ = true;
  for (auto& w : windows) {
    if (w->window != nullptr) gtk_widget_destroy(w->window);
  }
  // Newest first, while the shell still exists (the application's teardown
  // has normally emptied it already).
  states_.clear();
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (owns_context_) g_main_context_release(g_main_context_default());
}

int GtkShell::run(RunEventHandler on_run_event) {
  on_run_ = with_plugin_run_hooks(description_.plugins, std::move(on_run_event));
  loop_ = g_main_loop_new(nullptr, FALSE);
  create_windows();
  RunEvent ready{RunEvent::Kind::Ready};
  if (on_run_) on_run_(*this, ready);
  if (description_.setup) {
    Result<void, std::string> r;
    try {
      r = description_.setup(*this);
      if (!r) vorn::panic("Failed to setup app: " + r.error());
    } catch (...) {
      // A failed setup ends the process after the panic hook ran.
      vorn::report_panic(std::current_exception());
      std::fflush(nullptr);
      std::_Exit(101);
    }
  }
  if (!quitting_) g_main_loop_run(loop_);
  // The application's last word before the shell goes, or before the
  // process is replaced: it tears down and restores its standard error there.
  RunEvent exit_event{RunEvent::Kind::Exit};
  exit_event.exit_code = exit_code_;
  exit_event.restart = restart_;
  if (on_run_) on_run_(*this, exit_event);
  if (restart_) restart_process();
  return exit_code_;
}

void GtkShell::restart_process() {
  std::vector<std::string> args = process_arguments();
  if (args.empty()) args.push_back(context_.executable_name);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  execv("/proc/self/exe", argv.data());
  kLog.error("❌ restart failed: {}", std::strerror(errno));
}

void GtkShell::handle_exit_request(std::optional<int> code) {
  if (quitting_) return;
  RunEvent event{RunEvent::Kind::ExitRequested};
  event.exit_code = code;
  if (on_run_) on_run_(*this, event);
  if (event.prevent_exit) {
    restart_ = false;
    return;
  }
  quitting_ = true;
  exit_code_ = code.value_or(0);
  if (loop_ != nullptr) g_main_loop_quit(loop_);
}

}  // namespace vorn::shell::gtk
