#pragma once
// The public root certificates compiled into the program: one PEM text per
// anchor, generated at configure time from Debian's ca-certificates bundle
// (cmake/embed_roots.cmake). Nothing reads a certificate store at run time.

#include <cstddef>
#include <string_view>

namespace vorn::tls::detail {
extern const std::string_view kWebPkiRoots[];
extern const std::size_t kWebPkiRootCount;
}  // namespace vorn::tls::detail
