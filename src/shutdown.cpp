#include "shutdown.hpp"

namespace vorn::shutdown {

void start_startup_cleanup(shell::AppHandle&) {}

void register_shutdown_signal_handlers(shell::AppHandle&) {}

}  // namespace vorn::shutdown
