/*
 * Returns the same error on every call, leaving the application handle untouched.
 */
#include "vorn_client_commands.hpp"

namespace vorn::vorn_client_commands {

Result<void, std::string> init_vorn_client(shell::AppHandle&) {
  return fail("the media-server client is not part of this build");
}

}  // namespace vorn::vorn_client_commands
