#pragma once
// The GTK 3 + WebKitGTK 4.1 implementation of App/AppHandle (internal).

#include <memory>
#include <string>

#include "vorn/shell/core/builder.hpp"

namespace vorn::shell {

[[nodiscard]] Result<std::unique_ptr<App>, std::string> build_gtk_app(AppDescription description, AppContext context);

}  // namespace vorn::shell
