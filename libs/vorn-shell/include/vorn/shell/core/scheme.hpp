#pragma once
// Custom URL schemes of the web views (e.g. "vorn-pin"). The handler is called
// on the GTK thread for every request and must return at once; it answers
// through the SchemeResponder from any thread, exactly once (first answer
// wins; a request whose last responder copy is dropped gets a 500).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vorn::shell {

struct SchemeRequest {
  std::string uri;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
  /// Label of the window whose web view sent the request.
  std::string window_label;
  /// The URL of the page that web view shows (empty when unknown).
  std::string page_url;
};

struct SchemeResponse {
  int status = 200;
  std::string reason;  // defaults to the standard phrase when empty
  std::string mime_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;

  [[nodiscard]] static SchemeResponse text(int status, std::string body);
};

class SchemeResponder {
 public:
  using Sink = std::function<void(SchemeResponse)>;
  SchemeResponder() = default;
  explicit SchemeResponder(Sink sink);
  /// Returns false when the request was already answered.
  bool respond(SchemeResponse response) const;
  [[nodiscard]] bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using SchemeHandler = std::function<void(SchemeRequest request, SchemeResponder responder)>;

}  // namespace vorn::shell
