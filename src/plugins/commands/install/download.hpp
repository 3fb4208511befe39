#pragma once
// The plugin-download cancellation slot (module
// `plugins::commands::install::download`): at most one token of the running
// marketplace download, behind the "download cancellation lock". Registered
// empty by the plugin-system start; the download command that fills it and
// cancel_plugin_download come with the install commands.

#include <atomic>
#include <memory>
#include <optional>

#include <vorn/runtime/poison_mutex.hpp>

namespace vorn::plugins::commands::install {

/// Marked by a cancel request; the download checks it between chunks.
struct PluginDownloadCancelToken {
  std::atomic<bool> cancelled{false};
};

class DownloadCancellationState {
 public:
  rt::PoisonMutex<std::optional<std::shared_ptr<PluginDownloadCancelToken>>> slot{"download cancellation lock",
                                                                                  std::nullopt};
};

}  // namespace vorn::plugins::commands::install
