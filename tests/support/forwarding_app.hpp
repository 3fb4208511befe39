/*
 * Lets a test alter single application calls while a shared HeadlessApp does the rest. A call on
 * the wrapper goes to the same method of inner_, and its result comes back unchanged, so state and
 * listeners are the inner application's own, whichever object they are reached through. An
 * override affects only calls made through the wrapper; what the inner application calls on itself
 * bypasses it. Code under test must therefore be handed the wrapper, not the inner application.
 */
#pragma once
// An AppHandle that passes everything to a HeadlessApp; a test derives from
// it and overrides what it changes (as EmitFailingApp does).

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vorn/shell/headless/headless.hpp"

namespace vorn::test_support {

class ForwardingApp : public shell::AppHandle {
 public:
  // inner must not be null: the methods dereference it unchecked. Ownership is shared, so a test
  // can keep its own pointer to inspect the application.
  explicit ForwardingApp(std::shared_ptr<shell::HeadlessApp> inner) : inner_(std::move(inner)) {}

  shell::StateMap& states() override { return inner_->states(); }
  shell::Listeners& listeners() override { return inner_->listeners(); }
  Result<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    return inner_->emit(event, payload);
  }
  // Goes straight to the inner emit_to, so a derived class that overrides only emit leaves
  // targeted events unchanged.
  Result<void, std::string> emit_to(std::string_view w, std::string_view e, const nlohmann::ordered_json& p) override {
    return inner_->emit_to(w, e, p);
  }
  void post_main(std::function<void()> fn) override { inner_->post_main(std::move(fn)); }
  bool is_main_thread() const override { return inner_->is_main_thread(); }
  std::shared_ptr<shell::Window> get_window(std::string_view l) override { return inner_->get_window(l); }
  std::vector<std::string> window_labels() override { return inner_->window_labels(); }
  Result<std::shared_ptr<shell::Window>, std::string> create_window(const shell::WindowConfig& c) override {
    return inner_->create_window(c);
  }
  Result<std::shared_ptr<shell::TrayIcon>, std::string> create_tray(shell::TrayConfig config) override {
    return inner_->create_tray(std::move(config));
  }
  Result<std::filesystem::path, std::string> app_data_dir() const override { return inner_->app_data_dir(); }
  Result<std::filesystem::path, std::string> app_log_dir() const override { return inner_->app_log_dir(); }
  Result<shell::Menu, std::string> default_menu() override { return inner_->default_menu(); }
  Result<void, std::string> set_menu(shell::Menu m) override { return inner_->set_menu(std::move(m)); }
  std::optional<shell::Menu> menu() const override { return inner_->menu(); }
  Result<void, std::string> set_window_menu(std::string_view l, shell::Menu m) override {
    return inner_->set_window_menu(l, std::move(m));
  }
  Result<void, std::string> popup_menu(std::string_view l, shell::Menu m, std::optional<std::pair<int, int>> at) override {
    return inner_->popup_menu(l, std::move(m), at);
  }
  void request_exit(int code) override { inner_->request_exit(code); }
  void request_restart() override { inner_->request_restart(); }
  const shell::AppContext& context() const override { return inner_->context(); }
  std::vector<std::string> plugin_names() const override { return inner_->plugin_names(); }

 protected:
  // Protected so that an override can still forward the calls it doesn't change.
  std::shared_ptr<shell::HeadlessApp> inner_;
};

/// The headless application with emit failing for one event name.
class EmitFailingApp final : public ForwardingApp {
 public:
  EmitFailingApp(std::shared_ptr<shell::HeadlessApp> inner, std::string failing)
      : ForwardingApp(std::move(inner)), failing_(std::move(failing)) {}
  Result<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    // The whole name must match: with failing_ "a", the event "a" fails and "ab" passes. A failing
    // event never reaches the inner application, so nothing is delivered there.
    if (event == failing_) return fail(std::string("event channel closed"));
    return inner_->emit(event, payload);
  }

 private:
  std::string failing_;
};

}  // namespace vorn::test_support
