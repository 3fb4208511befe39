#include "plugins/packaging.hpp"

namespace vorn::plugins::packaging {

// The swap itself does not exist yet; there is nothing to repair.
Result<void, std::string> finish_interrupted_swap(const std::filesystem::path&, std::string_view) { return {}; }

}  // namespace vorn::plugins::packaging
