/*
 * Defines the registration call with an empty body, so calling it has no effect.
 */
#include "deep_link.hpp"

namespace vorn::deep_link {

void register_deep_link_handler(shell::AppHandle&) {}

}  // namespace vorn::deep_link
