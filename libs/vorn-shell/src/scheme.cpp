/*
 * Builds plain-text scheme responses and keeps the one-answer rule: responders share a State,
 * whose atomic flag lets only the first answer through to the sink.
 */
#include "vorn/shell/scheme.hpp"

#include <atomic>

namespace vorn::shell {

SchemeResponse SchemeResponse::text(int status, std::string body) {
  SchemeResponse r;
  r.status = status;
  r.mime_type = "text/plain; charset=utf-8";
  r.body.assign(body.begin(), body.end());
  return r;
}

// Like Responder: answered at most once; dropped unanswered -> 500.
struct SchemeResponder::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  ~State() {
    if (!done.exchange(true) && sink) {
      // An exception leaving a destructor would end the process.
      try {
        sink(SchemeResponse::text(500, "request dropped without a response"));
      } catch (...) {
      }
    }
  }
  Sink sink;
  std::atomic<bool> done{false};
};

SchemeResponder::SchemeResponder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

bool SchemeResponder::respond(SchemeResponse response) const {
  // exchange sets the flag and returns its old value in one step, so of two threads answering at
  // once only one reaches the sink.
  if (!state_ || state_->done.exchange(true)) return false;
  if (state_->sink) state_->sink(std::move(response));
  return true;
}

bool SchemeResponder::answered() const { return state_ && state_->done.load(); }

}  // namespace vorn::shell
