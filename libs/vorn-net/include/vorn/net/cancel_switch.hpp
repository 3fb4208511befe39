#pragma once
// A switch another thread throws to stop a request of vorn::net (light:
// holders need not include the HTTP client's header).

#include <memory>

namespace vorn::net {

/// Stops a request that HttpClient::send() is running, from any thread:
/// send() then ends with Cancelled (at once when cancel() came before it
/// started), whether it waits for the connection, the response head or the
/// body. Copies share one switch; it stays cancelled.
class CancelSwitch {
 public:
  CancelSwitch();
  void cancel() const;
  [[nodiscard]] bool cancelled() const;

  struct State;
  [[nodiscard]] State& state() const { return *state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorn::net
