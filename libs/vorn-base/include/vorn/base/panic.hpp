#pragma once
// The panic model.
//
// A panic is an unrecoverable fault: a failed expectation (`vorn::panic(...)`,
// `VORN_EXPECT`) or any exception that reaches a task or thread boundary.
// Before unwinding, the process-wide panic hook runs (see set_panic_hook).
// A panic is then stopped only by a runtime task boundary or a guarded plugin
// call (both catch and call `report_panic` first); anywhere else the process
// ends (`std::terminate` from the unwinding thread, after the hook ran).

#include <exception>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorn {

/// What a panic hook is given.
struct PanicInfo {
  /// Source location of the panic; `has_location` is false when unknown
  /// (an exception thrown by library code carries none).
  bool has_location = false;
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
  /// The payload text, when the panic carries one.
  bool has_payload = false;
  std::string payload;

  /// The payload, or "unknown panic payload" when there is none.
  [[nodiscard]] std::string payload_text() const;

  /// "file:line:column" or "unknown location".
  [[nodiscard]] std::string location_text() const;
  /// "panicked at <location>" plus ":\n<payload>" when there is a payload.
  [[nodiscard]] std::string description() const;
};

/// Exception type thrown by `vorn::panic`. Carries its location.
class PanicError : public std::runtime_error {
 public:
  PanicError(std::string message, std::source_location where);
  [[nodiscard]] const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

using PanicHook = std::function<void(const PanicInfo&)>;

/// Replaces the process-wide hook; returns the previous one. Thread-safe.
PanicHook set_panic_hook(PanicHook hook);

/// Runs the hook in force for `info` (no-op if none is installed).
/// Never throws: an exception from the hook itself is swallowed.
void run_panic_hook(const PanicInfo& info) noexcept;

/// Builds the PanicInfo of a caught exception (PanicError keeps its
/// location; other std::exceptions give their what(), a thrown std::string or
/// C string itself; anything else gives no payload).
[[nodiscard]] PanicInfo panic_info_from(const std::exception_ptr& e);

/// Text of a caught exception: its payload (see panic_info_from), else
/// "unknown panic payload".
[[nodiscard]] std::string panic_payload_text(const std::exception_ptr& e);

/// Raises a panic: runs the hook, then throws PanicError.
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

/// For boundaries that must catch (task, thread, guarded call): runs the hook
/// for the exception in flight. Call from inside a catch block or with the
/// captured exception_ptr. PanicErrors already ran the hook when raised and
/// are not reported twice.
void report_panic(const std::exception_ptr& e) noexcept;

/// Installs a std::terminate handler that reports an uncaught exception
/// through the hook before aborting, so panics outside any boundary end the
/// process after the hook ran.
void install_terminate_handler();

}  // namespace vorn

/// Failed-expectation check: panics with the message when cond is false.
#define VORN_EXPECT(cond, msg)                 \
  do {                                         \
    if (!(cond)) ::vorn::panic(std::string(msg)); \
  } while (0)
