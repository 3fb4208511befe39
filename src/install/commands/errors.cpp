/*
 * Failures arrive here either as typed values from the factories or as free text from elsewhere,
 * and leave as text or JSON. For free text the order of tests matters: a "blocked" JSON object
 * that points to a restart is recognised first, then any other JSON object with a code, and what
 * remains is searched for known phrases. The phrases are matched literally, so a reworded message
 * at its source changes the resulting code without any compile error here. No state is kept
 * between calls, and results own their strings, so the input text may go away afterwards.
 */
#include "install/commands/errors.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vorn::plugins::commands::install {

namespace {

using OrderedJson = nlohmann::ordered_json;

// Returns a view into the caller's text, so it lives no longer than that text; a string of blanks
// gives an empty view.
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// An unsigned 32-bit decimal: one optional "+", digits only, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // std::from_chars accepts no plus sign, so one is removed here; "+7" gives 7, while "++7" and
  // "-7" fail.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check rejects trailing characters: "12a" parses as 12 but stops before the "a". A
  // value above 4294967295 sets ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Changes the letters A to Z alone, independent of the locale, so the bytes of multi-byte UTF-8
// characters stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<OrderedJson> parse_object(std::string_view text) {
  const std::string_view t = trim(text);
  // Ordinary error sentences stop here, without a run of the JSON parser.
  if (t.empty() || t.front() != '{') return std::nullopt;
  // The false argument turns parse exceptions off; malformed input, including text after the
  // closing brace, comes back as a discarded value, which the next line catches.
  OrderedJson j = OrderedJson::parse(t, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Keeps an absent value in the output as an explicit null, so the object has the same keys whether
// or not the value is known.
template <class T>
OrderedJson or_null(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

}  // namespace

// Fields other than code and message keep their defaults; the other factories add what their code
// carries.
InstallError InstallError::with_message(InstallErrorCode code, std::string message) {
  InstallError e;
  e.code = code;
  e.message = std::move(message);
  return e;
}
InstallError InstallError::http(std::uint16_t status, std::string message) {
  InstallError e = with_message(InstallErrorCode::http, std::move(message));
  e.status = status;
  return e;
}
InstallError InstallError::cancelled() { return with_message(InstallErrorCode::cancelled, {}); }
// The message stays empty because both output forms are built from the names.
InstallError InstallError::permission_approval_required(std::vector<std::string> names) {
  InstallError e;
  e.code = InstallErrorCode::permission_approval_required;
  e.new_permissions = std::move(names);
  return e;
}
// The id is a plain string here, so it counts as present even when empty and is written as ""
// rather than null.
InstallError InstallError::app_update_required(std::string message, std::string plugin_id, std::string required,
                                               std::string running) {
  InstallError e = with_message(InstallErrorCode::app_update_required, std::move(message));
  e.plugin_id = std::move(plugin_id);
  e.required_app_version = std::move(required);
  e.running_app_version = std::move(running);
  return e;
}
// The plugin's API version may be unknown and then becomes null in the JSON; the host's version is
// required.
InstallError InstallError::abi_mismatch(std::string message, std::string plugin_id,
                                        std::optional<std::uint32_t> plugin_api, std::uint32_t host_api) {
  InstallError e = with_message(InstallErrorCode::abi_mismatch, std::move(message));
  e.plugin_id = std::move(plugin_id);
  e.plugin_api_version = plugin_api;
  e.host_plugin_api_version = host_api;
  return e;
}
InstallError InstallError::platform_mismatch(std::string message, std::string plugin_platform,
                                             std::string host_platform) {
  InstallError e = with_message(InstallErrorCode::platform_mismatch, std::move(message));
  e.plugin_platform = std::move(plugin_platform);
  e.host_platform = std::move(host_platform);
  return e;
}
// Both versions and the id may be absent, since many restart texts name none of them. Mind the
// order: the plugin's version comes before the host's, and swapping them would still compile.
InstallError InstallError::restart_required(std::string message, std::optional<std::string> plugin_id,
                                            std::optional<std::uint32_t> plugin_api,
                                            std::optional<std::uint32_t> host_api) {
  InstallError e = with_message(InstallErrorCode::restart_required, std::move(message));
  e.plugin_id = std::move(plugin_id);
  e.plugin_api_version = plugin_api;
  e.host_plugin_api_version = host_api;
  return e;
}

// These strings are the "code" values of the JSON, so changing one changes what its readers must
// match. The switch has no default, which lets a compiler warn about an enumerator without a text.
std::string_view install_error_code_text(InstallErrorCode code) {
  switch (code) {
    case InstallErrorCode::network: return "network";
    case InstallErrorCode::http: return "http";
    case InstallErrorCode::disk: return "disk";
    case InstallErrorCode::install: return "install";
    case InstallErrorCode::signature: return "signature";
    case InstallErrorCode::cancelled: return "cancelled";
    case InstallErrorCode::unsupported: return "unsupported";
    case InstallErrorCode::unknown: return "unknown";
    case InstallErrorCode::permission_approval_required: return "permission-approval-required";
    case InstallErrorCode::app_update_required: return "app-update-required";
    case InstallErrorCode::abi_mismatch: return "abi-mismatch";
    case InstallErrorCode::platform_mismatch: return "platform-mismatch";
    case InstallErrorCode::restart_required: return "restart-required";
  }
  // Reached just for a value outside the enumerators.
  return "unknown";
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out.push_back('"');
    for (const char c : names[i]) {
      // Escapes quotes and backslashes so that a name cannot end its own quotes early: a"b becomes
      // "a\"b". Other characters, control characters included, pass through unchanged. An empty
      // list gives [].
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out + "]";
}

std::string install_error_text(const InstallError& e) {
  switch (e.code) {
    case InstallErrorCode::network: return fmt::format("network: {}", e.message);
    case InstallErrorCode::http: return fmt::format("http {}: {}", e.status, e.message);
    case InstallErrorCode::disk: return fmt::format("disk: {}", e.message);
    case InstallErrorCode::install: return fmt::format("install: {}", e.message);
    case InstallErrorCode::signature: return fmt::format("signature: {}", e.message);
    case InstallErrorCode::cancelled: return "cancelled";
    case InstallErrorCode::unsupported: return fmt::format("unsupported: {}", e.message);
    case InstallErrorCode::unknown: return fmt::format("unknown: {}", e.message);
    case InstallErrorCode::permission_approval_required:
      return fmt::format("permission approval required: {}", quoted_list(e.new_permissions));
    case InstallErrorCode::app_update_required: return fmt::format("app update required: {}", e.message);
    case InstallErrorCode::abi_mismatch: return fmt::format("abi mismatch: {}", e.message);
    case InstallErrorCode::platform_mismatch: return fmt::format("platform mismatch: {}", e.message);
    case InstallErrorCode::restart_required: return fmt::format("restart required: {}", e.message);
  }
  return e.message;
}

// The ordered JSON type writes keys in the order they are assigned, so the order of the statements
// below is the order of the output.
std::string install_error_to_json(InstallError e) {
  OrderedJson j;
  j["code"] = install_error_code_text(e.code);
  switch (e.code) {
    case InstallErrorCode::http:
      j["status"] = e.status;
      j["message"] = e.message;
      break;
    case InstallErrorCode::cancelled:
      break;
    case InstallErrorCode::permission_approval_required:
      j["new_permissions"] = e.new_permissions;
      break;
    case InstallErrorCode::app_update_required:
      j["message"] = e.message;
      j["plugin_id"] = or_null(e.plugin_id);
      j["required_app_version"] = e.required_app_version;
      j["running_app_version"] = e.running_app_version;
      break;
    case InstallErrorCode::abi_mismatch:
    case InstallErrorCode::restart_required:
      j["message"] = e.message;
      j["plugin_id"] = or_null(e.plugin_id);
      j["plugin_api_version"] = or_null(e.plugin_api_version);
      j["host_plugin_api_version"] = or_null(e.host_plugin_api_version);
      break;
    case InstallErrorCode::platform_mismatch:
      j["message"] = e.message;
      j["plugin_platform"] = e.plugin_platform;
      j["host_platform"] = e.host_platform;
      break;
    // Covers the codes that carry nothing but a message; a new code with more fields needs its own
    // case, or they are silently left out.
    default:
      j["message"] = e.message;
  }
  std::string out;
  out.reserve(128);
  try {
    // dump throws when a string is not valid UTF-8, which a message built from foreign text may
    // contain. The plain text form then stands in, so a caller cannot count on the answer being
    // JSON.
    out = j.dump();
  } catch (const nlohmann::json::exception&) {
    return install_error_text(e);
  }
  return out;
}

// Tries the patterns in order and returns the first acceptable id. For "Plugin 'abc' is
// quarantined" the earlier "Plugin '" entries find their prefix but not their suffix, and the
// fifth yields abc.
std::optional<std::string> extract_plugin_id_from_error(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kPatterns[] = {
      {"load_plugin_from_library failed for '", "':"},
      {"Plugin '", "' library"},
      {"Plugin '", "' \u2014"},
      {"Plugin '", "' requires a restart"},
      {"Plugin '", "' is quarantined"},
      {"Failed to install '", "'"},
  };
  for (const auto& [prefix, suffix] : kPatterns) {
    // Only the first occurrence of a prefix is tried for each pattern.
    const auto start = text.find(prefix);
    if (start == std::string_view::npos) continue;
    const std::string_view rest = text.substr(start + prefix.size());
    const auto end = rest.find(suffix);
    if (end == std::string_view::npos || end == 0) continue;
    const std::string_view candidate = rest.substr(0, end);
    // A blank means the suffix matched too far along. In "Plugin 'a' failed, Plugin 'b' library"
    // the second pattern would otherwise give "a' failed, Plugin 'b" as the id.
    if (candidate.find(' ') != std::string_view::npos) continue;
    return std::string(candidate);
  }
  return std::nullopt;
}

// A version mismatch is reported as restart-required, not as abi-mismatch. "Plugin API version
// mismatch: host expects 3, plugin has 2" gives plugin version 2 and host version 3. If either
// number cannot be read, the text falls through to the word search below and may end as a plain
// install error.
InstallError classify_load_error(std::string_view text) {
  auto plugin_id = extract_plugin_id_from_error(text);
  static constexpr std::string_view kHost = "Plugin API version mismatch: host expects ";
  static constexpr std::string_view kPlugin = ", plugin has ";
  if (const auto h = text.find(kHost); h != std::string_view::npos) {
    const std::string_view after = text.substr(h + kHost.size());
    if (const auto p = after.find(kPlugin); p != std::string_view::npos) {
      const auto host = parse_u32(trim(after.substr(0, p)));
      std::string_view digits = after.substr(p + kPlugin.size());
      // Takes the leading digits alone, so words after the plugin's version do no harm; with no
      // digit the empty string fails to parse.
      std::size_t n = 0;
      while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') ++n;
      const auto plugin = parse_u32(digits.substr(0, n));
      if (host && plugin) return InstallError::restart_required(std::string(text), plugin_id, plugin, host);
    }
  }
  // Lower-casing first lets "Restart required" match as well. The words are found anywhere in the
  // text, and the versions stay unset on this path.
  const std::string lower = ascii_lower(text);
  for (const std::string_view word : {"parked", "restart required", "restart the app"}) {
    if (lower.find(word) != std::string::npos) return InstallError::restart_required(std::string(text), plugin_id);
  }
  return InstallError::with_message(InstallErrorCode::install, std::string(text));
}

// Answers nothing unless the object has the code "blocked" and points to a pending restart. A
// "reason" string decides alone; the message wording counts only when there is no such string.
std::optional<InstallError> read_blocked_restart_error(std::string_view text) {
  auto j = parse_object(text);
  if (!j) return std::nullopt;
  const auto code = j->find("code");
  if (code == j->end() || !code->is_string() || code->get<std::string>() != "blocked") return std::nullopt;
  std::optional<std::string> message;
  if (const auto m = j->find("message"); m != j->end() && m->is_string()) message = m->get<std::string>();
  if (const auto r = j->find("reason"); r != j->end() && r->is_string()) {
    // Another reason ends the test here, even if the message speaks of a restart.
    if (r->get<std::string>() != "pending-restart") return std::nullopt;
  } else if (!message || message->find("requires a restart") == std::string::npos) {
    return std::nullopt;
  }
  std::optional<std::string> plugin_id;
  // An empty or non-string "pluginId" is treated as missing, and the id is then sought in the
  // message.
  if (const auto p = j->find("pluginId"); p != j->end() && p->is_string() && !p->get<std::string>().empty()) {
    plugin_id = p->get<std::string>();
  } else if (message) {
    plugin_id = extract_plugin_id_from_error(*message);
  }
  // The message can be missing only when the reason decided; the trimmed JSON itself then serves
  // as the message.
  return InstallError::restart_required(message ? *message : std::string(trim(text)), plugin_id);
}

bool is_coded_error_json(std::string_view text) {
  auto j = parse_object(text);
  if (!j) return false;
  const auto code = j->find("code");
  return code != j->end() && code->is_string() && !code->get<std::string>().empty();
}

// The blocked test must come first, because such an object also passes the coded test and would
// end as unknown. Other coded JSON is kept whole as the message, its own code not being mapped to
// an enumerator.
InstallError install_error_from_text(std::string text) {
  if (auto blocked = read_blocked_restart_error(text)) return std::move(*blocked);
  if (is_coded_error_json(text)) return InstallError::with_message(InstallErrorCode::unknown, std::move(text));
  return classify_load_error(text);
}

// Differs from install_error_from_text in that coded JSON is returned untouched instead of wrapped
// in a second object. JSON made here therefore survives another pass unchanged, as its code is
// never "blocked".
std::string normalize_install_error_text(std::string text) {
  if (auto blocked = read_blocked_restart_error(text)) return install_error_to_json(std::move(*blocked));
  if (is_coded_error_json(text)) return text;
  return install_error_to_json(classify_load_error(text));
}

// The text must match from its first to its last character. "Platform mismatch: Package is for
// 'linux' but current platform is 'macos'" gives plugin platform linux and host platform macos.
std::optional<InstallError> platform_mismatch_from_text(std::string_view text) {
  static constexpr std::string_view kStart = "Platform mismatch: Package is for '";
  static constexpr std::string_view kMiddle = "' but current platform is '";
  if (!text.starts_with(kStart) || !text.ends_with("'")) return std::nullopt;
  const std::string_view rest = text.substr(kStart.size());
  const auto middle = rest.find(kMiddle);
  if (middle == std::string_view::npos) return std::nullopt;
  // Still ends with the closing quote, as in macos', which the return below cuts off. It is empty
  // when the text stops at the marker, whose own last quote then satisfied the ends_with test.
  const std::string_view host = rest.substr(middle + kMiddle.size());
  if (host.empty()) return std::nullopt;  // the final quote must follow the marker
  return InstallError::platform_mismatch(std::string(text), std::string(rest.substr(0, middle)),
                                         std::string(host.substr(0, host.size() - 1)));
}

}  // namespace vorn::plugins::commands::install
