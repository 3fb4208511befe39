#include "tests/plugins/support.hpp"

#include <cstdlib>
#include <fstream>
#include <random>

#include <vorn/shell/builder.hpp>

namespace vorn::test {

fs::path variant(const std::string& dir) { return fs::path(VORN_TP_DIR) / dir / "plugin.so"; }

TempDir::TempDir() {
  std::random_device rd;
  path_ = fs::temp_directory_path() / ("vorn-plugin-host-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

PluginLog::PluginLog() : file_(dir_.path() / "plugin.log") { ::setenv("VORN_TEST_PLUGIN_LOG", file_.c_str(), 1); }

PluginLog::~PluginLog() { ::unsetenv("VORN_TEST_PLUGIN_LOG"); }

std::vector<std::string> PluginLog::lines() const {
  std::vector<std::string> out;
  std::ifstream in(file_);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

int PluginLog::count(const std::string& word) const {
  int n = 0;
  for (const auto& l : lines()) n += l == word ? 1 : 0;
  return n;
}

bool is_mapped(const fs::path& library) {
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(library, ec);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= canonical.native().size() &&
        line.compare(line.size() - canonical.native().size(), std::string::npos, canonical.native()) == 0) {
      return true;
    }
  }
  return false;
}

std::shared_ptr<shell::HeadlessApp> headless_app(const fs::path& data_dir) {
  shell::HeadlessApp::Options options;
  options.data_dir = data_dir;
  auto app = shell::HeadlessApp::build(shell::AppBuilder{}, shell::AppContext{}, options);
  if (!app) throw std::runtime_error("headless app: " + app.error());
  return std::shared_ptr<shell::HeadlessApp>(std::move(*app));
}

plugins::PluginContext root_context(const fs::path& base, std::shared_ptr<shell::AppHandle> app) {
  plugins::PluginHostServices services;
  services.app_handle = std::move(app);
  services.capabilities = std::make_shared<plugins::CapabilityRegistry>();
  services.dispatcher_slot = std::make_shared<plugin_api::DispatcherSlot>();
  return plugins::PluginContext::create_root(base, std::move(services));
}

}  // namespace vorn::test
