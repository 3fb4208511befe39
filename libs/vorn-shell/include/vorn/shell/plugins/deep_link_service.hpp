#pragma once
// The deep-link service: which links of the application's own URL schemes
// this process was started with, and the links of later launches, which it
// emits as the internal event "deep-link://new-url" (the JSON text of an
// array of URL strings) to the application-level listeners.
//
// The schemes are the "deep-link" plugin configuration's desktop schemes
// ({"desktop": {"schemes": ["vorn"]}}). An argument is a link when it parses
// as an absolute URL (WHATWG rules) whose scheme is one of them; the program
// name (the first argument) never is.
//
// Threads: immutable after construction; any thread may use it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorn/url/url.hpp"

namespace vorn::shell {

class AppHandle;
struct ShellPlugin;

/// The internal event that carries the links of a later launch.
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

class DeepLinkService {
 public:
  DeepLinkService(std::vector<std::string> schemes, const std::vector<std::string>& launch_args);

  /// The schemes of a "deep-link" plugin configuration (lower case); none
  /// when it has no desktop schemes.
  [[nodiscard]] static std::vector<std::string> schemes_of(const nlohmann::json& config);

  /// The links this process was started with, in order.
  [[nodiscard]] const std::vector<url::Url>& current_links() const { return launch_links_; }
  /// The links among `args` (the first argument, the program, left out).
  [[nodiscard]] std::vector<url::Url> links_in(const std::vector<std::string>& args) const;
  /// A later launch's arguments: when they hold links, emits
  /// "deep-link://new-url" with their serialisations to the listeners of
  /// `app`, on this thread; otherwise nothing.
  void take_launch(AppHandle& app, const std::vector<std::string>& args) const;

 private:
  std::vector<std::string> schemes_;
  std::vector<url::Url> launch_links_;
};

/// The "deep-link" shell plugin: its init hook registers a DeepLinkService
/// as managed state, with the schemes of the context's "deep-link" plugin
/// configuration and this process's arguments (or `launch_args` when given).
[[nodiscard]] ShellPlugin deep_link_plugin(std::optional<std::vector<std::string>> launch_args = std::nullopt);

}  // namespace vorn::shell
