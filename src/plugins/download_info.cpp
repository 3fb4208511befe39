/*
 * Turns download records into JSON and back, and builds the payload of a download update. Reading
 * goes through a parsed value, so that a text that is not an object gets a type error naming the
 * struct. Writing has two forms: a JSON value, and a text assembled key by key so that the
 * progress number can be formatted by f32_json_text.
 */
#include "plugins/download_info.hpp"

#include <charconv>
#include <chrono>
#include <cmath>

namespace vorn::plugins {

Result<DownloadInfo, json::Error> read_download_info(std::string_view text) {
  VORN_TRY(json::Value v, json::parse(text));
  if (!v.is_object()) return fail(json::invalid_type(v, "struct DownloadInfo"));
  return json::read<DownloadInfo>(v);
}

json::Json download_info_to_value(const DownloadInfo& info) {
  auto v = json::to_value(info);
  // Writing fails only for texts that are not UTF-8, which reading refuses.
  return v ? std::move(*v) : json::Json(nullptr);
}

std::string f32_json_text(float f) {
  if (!std::isfinite(f)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  if (ec != std::errc()) return "null";
  std::string mantissa(buf, end);
  std::string exponent;
  if (auto e = mantissa.find('e'); e != std::string::npos) {
    // "1e+20" -> "1e20", "1.5e-07" -> "1.5e-7"
    std::string exp = mantissa.substr(e + 1);
    mantissa.resize(e);
    bool negative = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
    // "07" becomes "7"; the bound of size - 1 keeps one digit when the exponent is all zeros, so
    // "00" becomes "0".
    exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
    exponent = std::string("e") + (negative ? "-" : "") + exp;
    return mantissa + exponent;
  }
  // A whole number keeps a fraction, so 50 is written as "50.0".
  if (mantissa.find('.') == std::string::npos) mantissa += ".0";
  return mantissa;
}

Result<std::string, json::Error> download_info_to_text(const DownloadInfo& info) {
  VORN_TRY(json::Json v, json::to_value(info));
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : v.items()) {
    if (!first) out += ',';
    first = false;
    VORN_TRY(std::string k, json::dump(json::Json(key)));
    out += k;
    out += ':';
    // Formatted from the struct's own float, so it gets the shortest digits that read back as that
    // float; a NaN or infinity becomes null.
    if (key == "progressPercent") {
      out += f32_json_text(info.progress_percent);
    } else {
      VORN_TRY(std::string text, json::dump(value));
      out += text;
    }
  }
  out += '}';
  return out;
}

json::Json download_update_payload(const DownloadInfo& info) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  json::Json payload = json::Json::object();
  payload["sessionId"] = info.id;
  payload["pluginId"] = info.plugin_id;
  payload["info"] = download_info_to_value(info);
  // A clock set before 1970 gives 0 instead of a negative time.
  payload["timestamp"] = seconds < 0 ? std::int64_t{0} : static_cast<std::int64_t>(seconds);
  return payload;
}

}  // namespace vorn::plugins
