#pragma once
// The start-up clean-up (module `initialize`, log target "Vorn::initialize"):
// stops download-helper processes left over from an earlier run, then frees
// and checks the helper's loopback port. Started early by the setup hook
// (shutdown::start_startup_cleanup), on the runtime's blocking pool: it
// runs external tools and sleeps (500 ms per stopped process, a second
// more when port holders were found).

#include <string>

#include "download_plugin_cleanup.hpp"
#include "vorn/base/result.hpp"

namespace vorn::initialize {

/// The three steps in order; the first two only log their errors. The error
/// is "Port check failed: " + the port check's text. Blocking.
[[nodiscard]] Result<void, std::string> startup_cleanup(
    const shutdown::download_plugin_cleanup::HelperCleanup& cleanup = {});

}  // namespace vorn::initialize
