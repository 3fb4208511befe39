#pragma once
// Level caps by module path. A cap covers the named module and its
// sub-modules ("a::b" covers "a::b" and "a::b::c"); the most specific wins.

#include <span>
#include <string_view>

#include "vorn/log/log.hpp"

namespace vorn::log {

struct Cap {
  std::string_view module;
  Level cap;
};

/// The shipped caps for the libraries this program links (GLib domains are
/// targets "glib::<domain>").
[[nodiscard]] std::span<const Cap> default_caps();

}  // namespace vorn::log
