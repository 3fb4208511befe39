/*
 * Accepts or rejects a plugin id by comparing bytes with fixed ASCII ranges, testing for an empty
 * id before front() reads its first byte.
 */
#include "plugin_store/plugin_id.hpp"

#include <fmt/format.h>

namespace vorn::plugins {

Result<void, std::string> validate_plugin_id(std::string_view id) {
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool ok = !id.empty() && id.size() <= 64 && lower_or_digit(id.front());
  for (char c : id) ok = ok && (lower_or_digit(c) || c == '-');
  if (!ok) return fail(fmt::format("Invalid plugin id: '{}'", id));
  return {};
}

}  // namespace vorn::plugins
