#pragma once
// Waiting for a POSIX signal in a runtime task. Asio's signal_set does the
// work; it stays in the library's source.
//
//   auto listener = vorn::rt::SignalListener::create(*runtime, SIGTERM);
//   if (!listener) vorn::panic("Failed to register SIGTERM handler");
//   co_await listener->wait();            // the first delivery
//
// From create on, and for as long as the listener lives, the signal no
// longer has its default action: each delivery is queued for the listener,
// and a delivery that comes while nobody waits is kept for the next wait.
// Deliveries after the last wait are absorbed. Once the last listener of a
// signal is gone, the signal has its default action again.
//
// Threads: create and destroy from any thread; one coroutine at a time
// waits. The runtime's workers run the signal machinery, so a listener
// needs a runtime that is running.

#include <memory>
#include <string>

#include "vorn/base/result.hpp"
#include "vorn/runtime/awaitable.hpp"

namespace vorn::rt {

class Runtime;

class SignalListener {
 public:
  /// Registers for `signal_number` on the runtime's workers. The error is
  /// the system's text (an invalid or unsupported signal).
  [[nodiscard]] static Result<SignalListener, std::string> create(Runtime& runtime, int signal_number);
  SignalListener(SignalListener&&) noexcept;
  SignalListener& operator=(SignalListener&&) noexcept;
  ~SignalListener();

  /// From now until the process ends, `signal_number` never gets its
  /// default action back, whatever becomes of the listeners and of the
  /// runtimes they run on: a delivery nobody waits for is absorbed. For
  /// signals whose default action would cut short an exit under way
  /// (listeners end with the runtime's tasks). Idempotent; any thread. The
  /// error is the system's text.
  [[nodiscard]] static Result<void, std::string> absorb_for_process(int signal_number);

  /// Resumes at the next delivery (at once for one already queued).
  /// Cancellable: a task abort ends it with operation_aborted.
  [[nodiscard]] Awaitable<void> wait();

 private:
  struct Impl;
  explicit SignalListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::rt
