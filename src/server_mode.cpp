/*
 * Leaves the application handle untouched, so calling it has no effect.
 */
#include "server_mode.hpp"

namespace vorn::server_mode {

void init_server_mode(shell::AppHandle&) {}

}  // namespace vorn::server_mode
