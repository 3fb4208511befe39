/*
 * Raises panics as exceptions and tells one process-wide hook about them. panic() runs the hook
 * before it throws, while report_panic() serves exceptions caught at a boundary or in the
 * terminate handler and skips PanicError, so a panic is not announced twice. Both describe the
 * event with a PanicInfo. The hook is shared state, read and replaced under one mutex.
 */
#include "vorn/base/panic.hpp"

#include <cstdlib>
#include <mutex>

namespace vorn {
namespace {

// A local static is built on first use, so a panic during another file's static initialisation
// still finds a working mutex.
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
PanicHook& hook_slot() {
  static PanicHook hook;
  return hook;
}

}  // namespace

std::string PanicInfo::location_text() const {
  if (!has_location) return "unknown location";
  return file + ":" + std::to_string(line) + ":" + std::to_string(column);
}

std::string PanicInfo::description() const {
  std::string d = "panicked at " + location_text();
  if (has_payload) d += ":\n" + payload;
  return d;
}

std::string PanicInfo::payload_text() const { return has_payload ? payload : std::string("unknown panic payload"); }

PanicError::PanicError(std::string message, std::source_location where)
    : std::runtime_error(std::move(message)), where_(where) {}

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  PanicHook old = std::move(hook_slot());
  hook_slot() = std::move(hook);
  return old;
}

void run_panic_hook(const PanicInfo& info) noexcept {
  // The hook is copied under the lock and called after it is released, so a hook that calls
  // set_panic_hook or panics itself does not deadlock.
  PanicHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (!hook) return;
  try {
    hook(info);
  } catch (...) {
  }
}

PanicInfo panic_info_from(const std::exception_ptr& e) {
  PanicInfo info;
  if (!e) return info;
  try {
    // Rethrowing is how the stored type is found. PanicError must be caught before std::exception,
    // its base, or the location would be lost.
    std::rethrow_exception(e);
  } catch (const PanicError& p) {
    info.has_location = true;
    info.file = p.where().file_name();
    info.line = p.where().line();
    info.column = p.where().column();
    info.has_payload = true;
    info.payload = p.what();
  } catch (const std::exception& x) {
    info.has_payload = true;
    info.payload = x.what();
  } catch (const std::string& s) {
    info.has_payload = true;
    info.payload = s;
  } catch (const char* s) {
    // A thrown null pointer counts as no payload; building a string from it would be undefined.
    info.has_payload = s != nullptr;
    if (s != nullptr) info.payload = s;
  } catch (...) {
  }
  return info;
}

std::string panic_payload_text(const std::exception_ptr& e) { return panic_info_from(e).payload_text(); }

void panic(std::string message, std::source_location where) {
  PanicInfo info;
  info.has_location = true;
  info.file = where.file_name();
  info.line = where.line();
  info.column = where.column();
  info.has_payload = true;
  // Copied, not moved: the throw below still needs the message.
  info.payload = message;
  run_panic_hook(info);
  throw PanicError(std::move(message), where);
}

void report_panic(const std::exception_ptr& e) noexcept {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const PanicError&) {
    return;  // the hook ran when it was raised
  } catch (...) {
  }
  run_panic_hook(panic_info_from(e));
}

void install_terminate_handler() {
  std::set_terminate([] {
    // terminate can also be called with no exception in flight, for example when a joinable
    // std::thread is destroyed; then nothing is reported before the abort.
    if (auto e = std::current_exception()) report_panic(e);
    std::abort();
  });
}

}  // namespace vorn
