/*
 * Typed reads of a plugin command's arguments, each returning the value or the text to refuse the
 * call with. The public functions pick a type and whether the key is required; read_key then looks
 * the argument up under the plugin command's name and converts it. Raw JSON reads skip the
 * conversion and hand out a copy. In the optional forms an absent key and a JSON null both come
 * back as an empty optional.
 */
#include "vorn/shell/plugins/plugin_args.hpp"

#include "vorn/json/codec.hpp"

namespace vorn::shell::args {

namespace {

// Reads the value under `key` as T by the strict JSON reader; its message is
// the reason of an "invalid args" refusal, as in the application's commands.
template <class T>
Result<std::optional<T>, std::string> read_key(const Invoke& call, std::string_view key, bool required) {
  VORN_TRY(const nlohmann::json* v, lookup_arg(call, call.plugin_command, key, required));
  // A null is let through for a required key, so that the reader judges it against T and its
  // reason goes into the refusal.
  if (v == nullptr || (!required && v->is_null())) return std::optional<T>{};
  auto r = json::from_value<T>(*v);
  if (!r) return vorn::fail(invalid_args_text(call.plugin_command, key, r.error().text()));
  return std::optional<T>(std::move(*r));
}

template <class T>
Result<T, std::string> required_key(const Invoke& call, std::string_view key) {
  VORN_TRY(auto v, read_key<T>(call, key, true));
  // Relies on lookup_arg failing for a missing required key; a null pointer from it would leave
  // `v` empty here.
  return std::move(*v);
}

}  // namespace

Result<std::string, std::string> text(const Invoke& call, std::string_view key) {
  return required_key<std::string>(call, key);
}
Result<std::optional<std::string>, std::string> opt_text(const Invoke& call, std::string_view key) {
  return read_key<std::string>(call, key, false);
}
Result<bool, std::string> boolean(const Invoke& call, std::string_view key) { return required_key<bool>(call, key); }
Result<std::optional<bool>, std::string> opt_boolean(const Invoke& call, std::string_view key) {
  return read_key<bool>(call, key, false);
}
Result<std::uint64_t, std::string> u64(const Invoke& call, std::string_view key) {
  return required_key<std::uint64_t>(call, key);
}
Result<std::optional<std::uint64_t>, std::string> opt_u64(const Invoke& call, std::string_view key) {
  return read_key<std::uint64_t>(call, key, false);
}
Result<double, std::string> number(const Invoke& call, std::string_view key) {
  return required_key<double>(call, key);
}
Result<std::vector<std::string>, std::string> text_list(const Invoke& call, std::string_view key) {
  return required_key<std::vector<std::string>>(call, key);
}

Result<nlohmann::json, std::string> value(const Invoke& call, std::string_view key) {
  VORN_TRY(const nlohmann::json* v, lookup_arg(call, call.plugin_command, key, true));
  // A JSON null counts as a value here, unlike in opt_value.
  return *v;
}

Result<std::optional<nlohmann::json>, std::string> opt_value(const Invoke& call, std::string_view key) {
  VORN_TRY(const nlohmann::json* v, lookup_arg(call, call.plugin_command, key, false));
  if (v == nullptr || v->is_null()) return std::optional<nlohmann::json>{};
  return std::optional<nlohmann::json>(*v);
}

}  // namespace vorn::shell::args
