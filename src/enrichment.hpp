#pragma once
// Library enrichment on the host side (module `enrichment`, log target
// "Vorn::enrichment"). Matching and analysis belong to the media-server
// plugin, so the host starts no listener of its own.

namespace vorn::shell {
class AppHandle;
}

namespace vorn::enrichment {

/// Starts nothing. With the host-enrichment switch on it says so in the log,
/// so a user who turned it on sees where the work happens instead.
void start_host_enrichment_listener(shell::AppHandle& app, bool enabled);

}  // namespace vorn::enrichment
