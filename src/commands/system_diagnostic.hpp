#pragma once
// collect_system_diagnostic: a snapshot of the machine for bug reports, read
// from /proc, /sys, statvfs, os-release and "lspci". It never fails: what
// cannot be read becomes null or an empty list.

#include <chrono>
#include <filesystem>
#include <string>

#include "commands/dispatcher.hpp"

namespace vorn::commands {

/// Where the facts come from; tests point `root` at a fixture tree and
/// `lspci` at a program that does not exist.
struct DiagnosticSources {
  std::filesystem::path root = "/";
  std::string lspci = "lspci";
  std::chrono::milliseconds lspci_limit{1000};
  std::chrono::milliseconds cpu_sample{200};
  std::string app_version;
};

/// Version text of the web-view shell in use.
inline constexpr const char* kFrameworkVersion = "vorn-shell 1.0 (WebKitGTK 4.1)";
inline constexpr const char* kBuildTarget = "x86_64-unknown-linux-gnu";

[[nodiscard]] Json collect_system_diagnostic_from(const DiagnosticSources& sources);
[[nodiscard]] Outcome collect_system_diagnostic(shell::AppHandle& app);

/// The battery member alone (null when none is reported), for tests.
[[nodiscard]] Json battery_diagnostic(const std::filesystem::path& power_supply_dir);
/// The lines of PCI listing output that describe display controllers.
[[nodiscard]] Json gpus_from_lspci_output(std::string_view output);

}  // namespace vorn::commands
