/*
 * Makes plain-text responses and routes the answer to one request through a state shared by
 * pointer, which holds the sink and a maker of the 500 response for a dropped request.
 */
#include "vorn/shell/core/scheme.hpp"

#include "answer_once.hpp"

namespace vorn::shell {

SchemeResponse SchemeResponse::text(int status, std::string body) {
  SchemeResponse r;
  r.status = status;
  r.mime_type = "text/plain; charset=utf-8";
  r.body.assign(body.begin(), body.end());
  return r;
}

struct SchemeResponder::State : detail::AnswerOnce<SchemeResponse> {
  using detail::AnswerOnce<SchemeResponse>::AnswerOnce;
};

SchemeResponder::SchemeResponder(Sink sink)
    : state_(std::make_shared<State>(std::move(sink),
                                     [] { return SchemeResponse::text(500, "request dropped without a response"); })) {}

// Without a state the response is discarded and the result is false.
bool SchemeResponder::respond(SchemeResponse response) const {
  return state_ && state_->answer(std::move(response));
}

bool SchemeResponder::answered() const { return state_ && state_->answered(); }

}  // namespace vorn::shell
