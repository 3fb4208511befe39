// The Avahi back ends' thread.

#include "avahi_loop.hpp"

#include "vorn/log/log.hpp"

namespace vorn::beacon::discovery {
namespace {
const log::Logger kLoopLog("vorn_beacon::discovery::client");
// Joining a stopped loop: its teardown frees sockets and sends goodbyes to
// the channel, which takes milliseconds.
constexpr auto kJoinLimit = std::chrono::seconds(2);
}  // namespace

struct AvahiLoop::Core {
  std::mutex m;
  AvahiSimplePoll* poll = nullptr;  // set while the loop thread owns one
  std::deque<std::function<void()>> jobs;
  bool quit = false;

  void wake_locked() {
    if (poll) avahi_simple_poll_wakeup(poll);
  }
};

AvahiLoop::AvahiLoop(std::shared_ptr<Core> core, std::optional<rt::JoinHandle<void>> thread)
    : core_(std::move(core)), thread_(std::move(thread)) {}

AvahiLoop::~AvahiLoop() { stop(); }

Result<std::unique_ptr<AvahiLoop>, std::string> AvahiLoop::start(const std::string& thread_name, Setup setup,
                                                                 Teardown teardown, std::chrono::milliseconds limit) {
  auto core = std::make_shared<Core>();
  auto [tx, rx] = rt::oneshot<Result<void, std::string>>();
  auto started = std::make_shared<rt::OneshotSender<Result<void, std::string>>>(std::move(tx));
  auto body = [core, started, setup = std::move(setup), teardown = std::move(teardown)] {
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    if (!poll) {
      (void)started->send(fail(std::string("could not create the mDNS event loop")));
      return;
    }
    {
      std::lock_guard lock(core->m);
      core->poll = poll;
    }
    Result<void, std::string> ready = setup(avahi_simple_poll_get(poll));
    const bool ok = ready.has_value();
    (void)started->send(std::move(ready));
    for (;;) {
      if (!ok) break;
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(core->m);
        if (core->quit) break;
        jobs.swap(core->jobs);
      }
      for (auto& job : jobs) job();
      if (avahi_simple_poll_iterate(poll, -1) != 0) break;
    }
    teardown();  // also after a failed setup: it frees what setup made
    {
      std::lock_guard lock(core->m);
      core->poll = nullptr;
      core->quit = true;
      core->jobs.clear();
    }
    avahi_simple_poll_free(poll);
  };
  auto thread = rt::run_on_named_thread(thread_name, 0, std::move(body));
  if (!thread) return fail(thread.error().message());
  auto outcome = rx.blocking_recv_for(limit);
  if (!outcome) {
    // Left to finish on its own: it sees the quit flag once its setup returns.
    std::lock_guard lock(core->m);
    core->quit = true;
    core->wake_locked();
    return fail(std::string("the mDNS daemon did not answer in time"));
  }
  if (!*outcome) {
    (void)thread->join();
    return fail(std::move(*outcome).error());
  }
  return std::unique_ptr<AvahiLoop>(new AvahiLoop(core, std::move(*thread)));
}

void AvahiLoop::post(std::function<void()> job) {
  std::lock_guard lock(core_->m);
  if (core_->quit) return;  // the job (and its reply) is dropped: the caller sees no answer
  core_->jobs.push_back(std::move(job));
  core_->wake_locked();
}

void AvahiLoop::stop() {
  if (!thread_) return;
  {
    std::lock_guard lock(core_->m);
    core_->quit = true;
    core_->wake_locked();
  }
  if (thread_->wait_for(kJoinLimit)) {
    (void)thread_->join();
  } else {
    kLoopLog.warn("the mDNS daemon's thread did not stop; left running");
  }
  thread_.reset();
}

}  // namespace vorn::beacon::discovery
