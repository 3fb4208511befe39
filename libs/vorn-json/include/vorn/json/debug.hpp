#pragma once
// Debug text of records for log lines: the type name followed by its fields
// by (in-memory) name in table order, nested the same way:
//   BinaryInfo { name: "plugin.so", entry_point: None }
// Optionals show as Some(x) / None, lists as [a, b], texts quoted, floats
// in their shortest form (1.0, 0.1, NaN, inf), enumerations by debug name.

#include <string>

#include <vorn/json/codec.hpp>
#include <vorn/json/time.hpp>

namespace vorn::json {

template <class T>
struct Debug {
  static void append(std::string& out, const T& x) {
    if constexpr (JsonRecord<T>) {
      static constexpr auto def = record_def<T>();
      out += def.name;
      out += " { ";
      bool first = true;
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (!first) out += ", ";
                  first = false;
                  out += f.name();
                  out += ": ";
                  Debug<typename std::decay_t<decltype(f)>::Member>::append(out, x.*(f.member));
                }(),
                ...);
          },
          def.fields);
      out += " }";
    } else if constexpr (NamedEnum<T>) {
      out += enum_debug_name(x);
    } else if constexpr (std::is_same_v<T, std::string>) {
      out += nlohmann::json(x).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else if constexpr (std::is_same_v<T, bool>) {
      out += x ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
      out += float_text(x);
    } else if constexpr (std::is_arithmetic_v<T>) {
      out += fmt::format("{}", x);
    } else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, nlohmann::json>) {
      out += x.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else if constexpr (std::is_same_v<T, UtcTime>) {
      out += format_rfc3339(x);
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
      out += nlohmann::json(x.native()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
      out += "?";
    }
  }
};

template <class T>
struct Debug<std::optional<T>> {
  static void append(std::string& out, const std::optional<T>& x) {
    if (!x) {
      out += "None";
      return;
    }
    out += "Some(";
    Debug<T>::append(out, *x);
    out += ")";
  }
};

template <class T>
struct Debug<std::vector<T>> {
  static void append(std::string& out, const std::vector<T>& xs) {
    out += "[";
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (i) out += ", ";
      Debug<T>::append(out, xs[i]);
    }
    out += "]";
  }
};

template <class T>
[[nodiscard]] std::string debug_text(const T& x) {
  std::string out;
  Debug<T>::append(out, x);
  return out;
}

}  // namespace vorn::json
