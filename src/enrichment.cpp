/*
 * Writes a single log line when the switch is on and does nothing otherwise; the application
 * handle goes unused.
 */
#include "enrichment.hpp"

#include <vorn/log/log.hpp>

namespace vorn::enrichment {

namespace {
const vorn::log::Logger kLog("Vorn::enrichment");
}

void start_host_enrichment_listener(shell::AppHandle&, bool enabled) {
  if (enabled) kLog.info("📡 Host enrichment listener disabled — vorn-server MediaPipeline owns match/analyze");
}

}  // namespace vorn::enrichment
