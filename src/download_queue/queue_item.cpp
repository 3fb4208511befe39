/*
 * Converts queue items to compact JSON text and back. Reading text first parses it with a callback
 * that refuses repeated keys, then queue_item_from_json accepts an object or an array and hands
 * read_fields a getter that hides the difference. read_fields checks the values one by one in key
 * order. The status and key tables are used by position, so their order is part of the logic.
 */
#include "download_queue/queue_item.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <set>

namespace vorn::download_queue {

namespace {

struct StatusName {
  QueueItemStatus status;
  std::string_view text;
  std::string_view display;
};
// Indexed by the enum's numeric value, so the rows must stay in enum order: Failed is 3 and takes
// row 3.
constexpr std::array<StatusName, 6> kStatuses{{
    {QueueItemStatus::Pending, "pending", "Pending"},
    {QueueItemStatus::Submitting, "submitting", "Submitting"},
    {QueueItemStatus::RetryScheduled, "retry_scheduled", "RetryScheduled"},
    {QueueItemStatus::Failed, "failed", "Failed"},
    {QueueItemStatus::Submitted, "submitted", "Submitted"},
    {QueueItemStatus::Cancelled, "cancelled", "Cancelled"},
}};

// Keys in their written order; the first twelve flags say which are required.
constexpr std::array<std::string_view, 15> kKeys{
    "id",        "pluginId",      "command",   "args",      "dedupeKey",
    "status",    "attempts",      "maxAttempts", "nextAttemptAt", "lastError",
    "createdAt", "updatedAt",     "submittedDownloadId", "displayName", "customData"};

// Excuses a key from the presence check only; a lastError that is present must still be a string
// or null.
bool optional_key(std::string_view key) {
  return key == "lastError" || key == "submittedDownloadId" || key == "customData";
}

// Describes the value found, for error text. Scalars show their content, while arrays and objects
// give only their kind, which keeps large nested data out of the message.
std::string type_name(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(std::string_view key, const nlohmann::ordered_json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {} for field `{}`", type_name(v), expected, key);
}

Result<std::string> read_string(std::string_view key, const nlohmann::ordered_json& v) {
  if (!v.is_string()) return fail(invalid_type(key, v, "a string"));
  return v.get<std::string>();
}

Result<std::optional<std::string>> read_opt_string(std::string_view key, const nlohmann::ordered_json& v) {
  // Null and an absent key end the same way, because the object getter supplies null for a missing
  // key.
  if (v.is_null()) return std::optional<std::string>{};
  VORN_TRY(auto s, read_string(key, v));
  return std::optional<std::string>(std::move(s));
}

Result<uint32_t> read_u32(std::string_view key, const nlohmann::ordered_json& v) {
  // The parser stores non-negative integers as unsigned, so this branch takes the usual case.
  // 4294967295 passes and 4294967296 is refused instead of wrapping to 0.
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > std::numeric_limits<uint32_t>::max())
      return fail(fmt::format("invalid value: integer `{}`, expected u32 for field `{}`", n, key));
    return static_cast<uint32_t>(n);
  }
  // This test is also true for unsigned values, so it must come second; from parsed text, only
  // negative numbers get here.
  if (v.is_number_integer())
    return fail(fmt::format("invalid value: integer `{}`, expected u32 for field `{}`", v.get<int64_t>(), key));
  // A float is refused even when it is whole, such as 5.0.
  return fail(invalid_type(key, v, "u32"));
}

Result<int64_t> read_i64(std::string_view key, const nlohmann::ordered_json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    // Checked before the cast, which would turn 9223372036854775808 into a negative number.
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fail(fmt::format("invalid value: integer `{}`, expected i64 for field `{}`", n, key));
    return static_cast<int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return fail(invalid_type(key, v, "i64"));
}

Result<QueueItemStatus> read_status(std::string_view key, const nlohmann::ordered_json& v) {
  VORN_TRY(auto s, read_string(key, v));
  // The match is exact: "pending" passes, but the display name "Pending" does not.
  if (auto st = status_from_text(s)) return *st;
  return fail(fmt::format(
      "unknown variant `{}`, expected one of `pending`, `submitting`, `retry_scheduled`, `failed`, "
      "`submitted`, `cancelled`",
      s));
}

// Reads the fifteen values; `get(i)` returns the value of key i or null when
// it is absent (absence of a required key was checked by the caller).
template <class Get>
Result<QueueItem> read_fields(Get get) {
  // The numbers are positions in kKeys and in the array form alike, so moving a key means changing
  // the table and these calls together, and arrays in the old order would no longer read
  // correctly.
  QueueItem it;
  VORN_TRY(it.id, read_string(kKeys[0], get(0)));
  VORN_TRY(it.plugin_id, read_string(kKeys[1], get(1)));
  VORN_TRY(it.command, read_string(kKeys[2], get(2)));
  // Taken as any JSON value with no type check, like customData below; an explicit null is
  // accepted.
  it.args = get(3);
  VORN_TRY(it.dedupe_key, read_string(kKeys[4], get(4)));
  VORN_TRY(it.status, read_status(kKeys[5], get(5)));
  VORN_TRY(it.attempts, read_u32(kKeys[6], get(6)));
  VORN_TRY(it.max_attempts, read_u32(kKeys[7], get(7)));
  VORN_TRY(it.next_attempt_at, read_i64(kKeys[8], get(8)));
  VORN_TRY(it.last_error, read_opt_string(kKeys[9], get(9)));
  VORN_TRY(it.created_at, read_i64(kKeys[10], get(10)));
  VORN_TRY(it.updated_at, read_i64(kKeys[11], get(11)));
  VORN_TRY(it.submitted_download_id, read_opt_string(kKeys[12], get(12)));
  VORN_TRY(it.display_name, read_string(kKeys[13], get(13)));
  it.custom_data = get(14);
  return it;
}

// Thrown from the parser callback to break off the parse and carry the repeated key out. It is not
// a JSON library exception, so it gets its own handler and message.
struct DuplicateKey {
  std::string key;
};

}  // namespace

std::string_view status_text(QueueItemStatus s) { return kStatuses[static_cast<size_t>(s)].text; }
std::string_view status_display_name(QueueItemStatus s) { return kStatuses[static_cast<size_t>(s)].display; }

std::optional<QueueItemStatus> status_from_text(std::string_view text) {
  for (const auto& s : kStatuses)
    if (s.text == text) return s.status;
  return std::nullopt;
}

// These are the same three statuses that the unique dedupe index in kQueueSchema lists; change
// both together.
bool is_live(QueueItemStatus s) {
  return s == QueueItemStatus::Pending || s == QueueItemStatus::Submitting || s == QueueItemStatus::RetryScheduled;
}

nlohmann::ordered_json to_json(const QueueItem& item) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // An empty optional is written as null, not left out, so the written object has all fifteen
  // keys.
  auto opt = [](const std::optional<std::string>& s) { return s ? nlohmann::ordered_json(*s) : nullptr; };
  j["id"] = item.id;
  j["pluginId"] = item.plugin_id;
  j["command"] = item.command;
  j["args"] = item.args;
  j["dedupeKey"] = item.dedupe_key;
  j["status"] = std::string(status_text(item.status));
  j["attempts"] = item.attempts;
  j["maxAttempts"] = item.max_attempts;
  j["nextAttemptAt"] = item.next_attempt_at;
  j["lastError"] = opt(item.last_error);
  j["createdAt"] = item.created_at;
  j["updatedAt"] = item.updated_at;
  j["submittedDownloadId"] = opt(item.submitted_download_id);
  j["displayName"] = item.display_name;
  j["customData"] = item.custom_data;
  return j;
}

std::string to_json_text(const QueueItem& item) {
  // An indent of -1 puts everything on one line. With the replace handler, invalid UTF-8 becomes
  // U+FFFD, where the default handler would throw.
  return to_json(item).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<QueueItem> queue_item_from_json(const nlohmann::ordered_json& value) {
  // Gives the getter below something to return by reference when a key is absent.
  static const nlohmann::ordered_json kNull = nullptr;
  if (value.is_array()) {
    // Position alone identifies a value here, so even optional ones need a place: 14 elements are
    // refused, and null must stand in for a missing lastError.
    if (value.size() != kKeys.size())
      return fail(fmt::format("invalid length {}, expected struct QueueItem with 15 elements", value.size()));
    return read_fields([&](size_t i) -> const nlohmann::ordered_json& { return value[i]; });
  }
  if (!value.is_object()) return fail(invalid_type("item", value, "struct QueueItem"));
  // Presence is checked before any value is read, so a missing updatedAt is reported ahead of a
  // wrongly typed id.
  for (auto key : kKeys)
    if (!optional_key(key) && !value.contains(key)) return fail(fmt::format("missing field `{}`", key));
  return read_fields([&](size_t i) -> const nlohmann::ordered_json& {
    auto f = value.find(kKeys[i]);
    return f == value.end() ? kNull : *f;
  });
}

Result<QueueItem> queue_item_from_json_text(std::string_view text) {
  // The item's own keys may not repeat; nested values are taken as they are.
  std::vector<std::set<std::string>> seen;
  // Repeats must be caught during the parse, since the finished object holds one entry per key.
  auto cb = [&](int depth, nlohmann::ordered_json::parse_event_t ev, nlohmann::ordered_json& parsed) {
    using E = nlohmann::ordered_json::parse_event_t;
    if (ev == E::object_start && depth == 0) seen.emplace_back();
    // Keys of the outer object arrive at depth 1 and those inside args at 2 or more. An id inside
    // args therefore does not clash with the item's own id, while a second outer id throws.
    // Unknown outer keys may not repeat either.
    if (ev == E::key && depth == 1 && !seen.empty()) {
      auto k = parsed.get<std::string>();
      if (!seen.back().insert(k).second) throw DuplicateKey{k};
    }
    // Returning true keeps the element in the parsed value; false would drop it.
    return true;
  };
  nlohmann::ordered_json value;
  try {
    value = nlohmann::ordered_json::parse(text.begin(), text.end(), cb);
  } catch (const DuplicateKey& d) {
    return fail(fmt::format("duplicate field `{}`", d.key));
  } catch (const nlohmann::json::exception& e) {
    // Malformed text becomes an ordinary failure carrying the library's own message.
    return fail(std::string(e.what()));
  }
  return queue_item_from_json(value);
}

}  // namespace vorn::download_queue
