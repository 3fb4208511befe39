#pragma once
// Plugin payloads on disk (module `plugins::packaging`). Entry point only for
// now: no directory swap is written yet, so none can be left half done.

#include <filesystem>
#include <string>
#include <string_view>

#include <vorn/base/result.hpp>

namespace vorn::plugins::packaging {

/// Completes or undoes a directory swap of `plugin_id` under `plugins_dir`
/// that a crash interrupted (its "<id>.next" and "<id>.prev" siblings).
[[nodiscard]] Result<void, std::string> finish_interrupted_swap(const std::filesystem::path& plugins_dir,
                                                                std::string_view plugin_id);

}  // namespace vorn::plugins::packaging
