#include "gtk_app.hpp"

namespace vorn::shell {

Result<std::unique_ptr<App>, std::string> build_gtk_app(AppSpec, AppContext) {
  return vorn::fail(std::string("the GTK shell is not built yet"));
}

}  // namespace vorn::shell
