// What every AppHandle has without a shell of its own: the store files, and
// refusals for the window and tray operations a shell does not offer.

#include "vorn/shell/core/app_handle.hpp"

#include "vorn/shell/core/kv_store.hpp"
#include "vorn/shell/core/tray.hpp"

namespace vorn::shell {

Result<std::shared_ptr<Window>, std::string> AppHandle::create_window(const WindowConfig& config) {
  return vorn::fail("this shell cannot create the window " + config.label);
}

Result<std::shared_ptr<TrayIcon>, std::string> AppHandle::create_tray(TrayConfig config) {
  return vorn::fail("this shell has no tray (icon " + config.id + ")");
}

Result<void, std::string> AppHandle::set_window_menu(std::string_view label, Menu) {
  return vorn::fail("this shell has no menu for the window " + std::string(label));
}

Result<void, std::string> AppHandle::popup_menu(std::string_view label, Menu, std::optional<std::pair<int, int>>) {
  return vorn::fail("this shell has no pop-up menu for the window " + std::string(label));
}

Result<void, std::string> AppHandle::emit_state(std::string_view event, const std::string&,
                                                std::function<std::string()> payload_text) {
  return emit(event, nlohmann::ordered_json::parse(payload_text()));
}

Result<std::shared_ptr<KvStore>, std::string> AppHandle::open_store(std::string_view file_name) {
  VORN_TRY_VOID(check_store_file_name(file_name));
  VORN_TRY(auto dir, app_data_dir());
  return KvStore::open(dir, file_name);
}

}  // namespace vorn::shell
