/*
 * Forwards two enrichment requests to one plugin command each and reshapes the status answer for
 * the host. Both coroutines go through one private helper, which turns a missing route and a
 * failed command alike into an error text. The catch-up reply passes through as it came, while the
 * status reply goes through a pure function that falls back to defaults when parts are absent or
 * mistyped. Nothing here keeps state between calls.
 */
#include "enrichment.hpp"

#include <cstdint>
#include <limits>

#include <vorn/log/log.hpp>

#include "plugin_host/lifecycle/dispatch.hpp"

namespace vorn::enrichment {

namespace {

const vorn::log::Logger kEnrichmentLog("Vorn::enrichment");

constexpr const char* kPipelinePlugin = "vorn-server";

using plugin_api::JsonValue;
using plugins::registry::SharedPluginRegistry;

// The pipeline plugin's command, run without the registry lock.
rt::Awaitable<EnrichmentReply> run_pipeline_command(std::shared_ptr<SharedPluginRegistry> registry,
                                                    std::string command, JsonValue args) {
  // `command` is not moved like the other arguments because the text for a missing route still
  // needs it afterwards.
  auto running = plugins::lifecycle::run_command_route(std::move(registry), kPipelinePlugin, command, std::move(args));
  // Failure has two layers: an empty optional means there was no route to run, a filled one may
  // still hold the command's own error.
  std::optional<plugins::lifecycle::CommandResult> result = co_await std::move(running);
  if (!result) co_return fail(command + " not available");
  if (!*result) co_return fail(result->error().display());
  co_return std::move(**result);
}

// Takes only a number stored as unsigned, so -3, 2.5 or "7" gives 0 just as a missing key does,
// and a negative value can't wrap into a huge count.
std::uint64_t count_at(const JsonValue& section, const char* key) {
  const auto it = section.find(key);
  if (it == section.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

}  // namespace

void start_host_enrichment_listener(shell::AppHandle&, bool enabled) {
  if (enabled) kEnrichmentLog.info("📡 Host enrichment listener disabled — vorn-server MediaPipeline owns match/analyze");
}

rt::Awaitable<EnrichmentReply> trigger_enrichment_catchup(std::shared_ptr<SharedPluginRegistry> registry,
                                                          std::optional<std::string> library_id) {
  kEnrichmentLog.info("🔄 Delegating enrichment catch-up to vorn-server pipeline");
  JsonValue args = JsonValue::object();
  if (library_id) args["library_id"] = *library_id;
  auto running = run_pipeline_command(std::move(registry), "run_pipeline_catchup", std::move(args));
  co_return co_await std::move(running);
}

rt::Awaitable<EnrichmentReply> get_enrichment_status(std::shared_ptr<SharedPluginRegistry> registry) {
  auto running = run_pipeline_command(std::move(registry), "get_pipeline_status", JsonValue::object());
  EnrichmentReply reply = co_await std::move(running);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return enrichment_status(*reply);
}

JsonValue enrichment_status(const JsonValue& reply) {
  JsonValue matching = JsonValue::object();
  if (reply.is_object()) {
    const auto pipeline = reply.find("pipeline");
    if (pipeline != reply.end() && pipeline->is_object()) {
      const auto found = pipeline->find("matching");
      if (found != pipeline->end()) matching = *found;
    }
  }
  bool active = false;
  std::uint64_t pending = 0;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  // `matching` may have been found and still be null or an array, so its shape is tested before
  // its members are read.
  if (matching.is_object()) {
    const auto flag = matching.find("active");
    active = flag != matching.end() && flag->is_boolean() && flag->get<bool>();
    pending = count_at(matching, "pending");
    completed = count_at(matching, "completed");
    total = count_at(matching, "total");
  }
  // The counts come from a plugin: a sum past the range stays at its top.
  const std::uint64_t sum =
      completed > std::numeric_limits<std::uint64_t>::max() - pending ? std::numeric_limits<std::uint64_t>::max()
                                                                       : completed + pending;
  JsonValue status = JsonValue::object();
  status["active"] = active;
  // While idle, total 10 with pending 3 gives 7; total 5 with pending 8 gives 0, since the
  // unsigned subtraction would otherwise wrap.
  status["completed"] = active ? completed : (total >= pending ? total - pending : 0);
  // With matching active, completed 4, pending 6 and total 0 report a total of 10.
  status["total"] = total != 0 ? total : sum;
  return status;
}

}  // namespace vorn::enrichment
