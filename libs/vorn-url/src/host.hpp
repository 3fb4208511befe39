#pragma once
// Host parsing of the URL parser (internal): domains, IPv4 and IPv6
// addresses and the opaque hosts of non-special schemes. Each function
// returns the serialised host or a short error text.

#include <string>
#include <string_view>

#include "vorn/base/result.hpp"

namespace vorn::url::detail {

/// Parses the host text of an authority. `special`: the scheme is special
/// (domains and IPv4 apply); otherwise the host is opaque.
[[nodiscard]] Result<std::string, std::string> parse_host(std::string_view input, bool special);

/// Percent-decodes: "%" and two hex digits become that byte; anything else
/// is kept as it is.
[[nodiscard]] std::string percent_decode(std::string_view input);

/// Decodes one Punycode label (without its "xn--" prefix) to code points;
/// false when it is not valid Punycode.
[[nodiscard]] bool punycode_decode(std::string_view input, std::u32string& out);

}  // namespace vorn::url::detail
