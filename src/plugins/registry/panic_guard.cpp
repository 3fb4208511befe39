/*
 * Turns a caught exception into text by rethrowing it and matching its type.
 */
#include "plugins/registry/panic_guard.hpp"

namespace vorn::plugins::registry {

std::string panic_message(const std::exception_ptr& payload) {
  if (!payload) return "unknown panic payload";
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // A null pointer cannot initialise a std::string, so it gets the fallback text.
    return s != nullptr ? std::string(s) : std::string("unknown panic payload");
  } catch (...) {
    return "unknown panic payload";
  }
}

}  // namespace vorn::plugins::registry
