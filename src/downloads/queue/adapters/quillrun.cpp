/*
 * Turns a request's JSON arguments into a pending queue item, and a plugin's reply into the id of
 * the started download. Both create functions read the source text, derive the dedupe key, display
 * name and custom data from it and from the metadata inside the arguments, and hand everything to
 * one common constructor function. Missing or mistyped fields are no error here: they lead to a
 * less specific key or name.
 */
#include "downloads/queue/adapters/quillrun.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "downloads/queue/adapters/uuid.hpp"
#include "digest/sha256.hpp"
#include "downloads/queue/download_queue.hpp"

namespace vorn::download_queue::quillrun {

namespace {

using Json = nlohmann::ordered_json;

/// A member that is a whole JSON number within the signed 64-bit range.
std::optional<int64_t> integer_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // Unsigned is tested first because is_number_integer also holds for unsigned values, and reading
  // one above 2^63-1 as int64_t would not keep its value. A float such as 1.0 passes neither test
  // and yields nothing.
  if (it->is_number_unsigned()) {
    const auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

// The pointer leads into obj, so it is valid only while obj lives and that member stays unchanged.
const std::string* text_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

/// At least two digits, zeros after the sign: 1 -> 01, -1 -> -01, 123 -> 123.
std::string two_digits(int64_t n) {
  // Negating in unsigned arithmetic avoids overflow for the smallest int64_t, whose magnitude has
  // no signed counterpart.
  const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  return (n < 0 ? "-" : "") + fmt::format("{:02}", magnitude);
}

// Borrows from args. Null means the path is absent; a JSON null stored there gives a non-null
// pointer, a difference custom_data keeps.
const Json* content_metadata(const Json& args) {
  if (!args.is_object()) return nullptr;
  auto opts = args.find("opts");
  if (opts == args.end() || !opts->is_object()) return nullptr;
  auto meta = opts->find("content_metadata");
  if (meta == opts->end()) return nullptr;
  return &*meta;
}

std::string text_arg(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  const std::string* t = text_member(args, key);
  return t ? *t : std::string();
}

QueueItem new_queue_item(std::string_view command, Json args, std::string dedupe, std::string name, Json custom) {
  // One clock reading serves all three times, so a new item is due at once.
  const int64_t now = unix_now_secs();
  QueueItem item;
  item.id = new_uuid_v4();
  item.plugin_id = std::string(kPluginId);
  item.command = std::string(command);
  item.args = std::move(args);
  item.dedupe_key = std::move(dedupe);
  item.status = QueueItemStatus::Pending;
  item.attempts = 0;
  item.max_attempts = kMaxAttempts;
  item.next_attempt_at = now;
  item.created_at = now;
  item.updated_at = now;
  item.display_name = std::move(name);
  item.custom_data = std::move(custom);
  return item;
}

}  // namespace

// Takes the most specific identity available: tmdbId 5 of type tv with season 1 and episode 2
// gives "quillrun:tv:5:1:2", season 1 alone "quillrun:tv:5:S1", neither "quillrun:tv:5". An
// episode without a season is ignored. Other content types, or a missing tmdbId, fall back to the
// hash, which keeps the key short however long the source is.
std::string dedupe_key(const Json* metadata, std::string_view source) {
  if (metadata && metadata->is_object()) {
    const auto tmdb = integer_member(*metadata, "tmdbId");
    const std::string* type = text_member(*metadata, "contentType");
    if (tmdb && type && *type == "movie") return fmt::format("{}:movie:{}", kPluginId, *tmdb);
    if (tmdb && type && *type == "tv") {
      const auto season = integer_member(*metadata, "seasonNumber");
      const auto episode = integer_member(*metadata, "episodeNumber");
      if (season && episode) return fmt::format("{}:tv:{}:{}:{}", kPluginId, *tmdb, *season, *episode);
      if (season) return fmt::format("{}:tv:{}:S{}", kPluginId, *tmdb, *season);
      return fmt::format("{}:tv:{}", kPluginId, *tmdb);
    }
  }
  return fmt::format("{}:url:{}", kPluginId, digest::sha256_hex(source));
}

// Title "Show" with season 1 and episode 2 becomes "Show S01E02". The suffix also follows the
// fallback when the metadata is an object without a title.
std::string display_name(const Json* metadata, std::string_view fallback) {
  const bool is_object = metadata && metadata->is_object();
  const std::string* title = is_object ? text_member(*metadata, "title") : nullptr;
  std::string base = title ? *title : std::string(fallback);
  if (!is_object) return base;
  const auto season = integer_member(*metadata, "seasonNumber");
  if (!season) return base;
  const auto episode = integer_member(*metadata, "episodeNumber");
  if (episode) return fmt::format("{} S{}E{}", base, two_digits(*season), two_digits(*episode));
  return fmt::format("{} S{}", base, two_digits(*season));
}

Json custom_data(const Json* metadata) {
  if (!metadata) return nullptr;
  Json out = Json::object();
  out["content"] = *metadata;
  return out;
}

QueueItem create_from_url(Json args) {
  const std::string source = text_arg(args, "url");
  // Points into args, so the values derived from it are finished in named locals before args is
  // moved; arguments of a single call would be evaluated in no fixed order.
  const Json* meta = content_metadata(args);
  auto dedupe = dedupe_key(meta, source);
  auto name = display_name(meta, source);
  auto custom = custom_data(meta);
  return new_queue_item("create_from_url", std::move(args), std::move(dedupe), std::move(name), std::move(custom));
}

QueueItem create_from_base64_file(Json args) {
  // The base64 text is hashed as received, so two different encodings of one file give different
  // keys.
  const std::string source = text_arg(args, "contents");
  const Json* meta = content_metadata(args);
  auto dedupe = dedupe_key(meta, source);
  auto name = display_name(meta, "Torrent file");
  auto custom = custom_data(meta);
  return new_queue_item("create_from_base64_file", std::move(args), std::move(dedupe), std::move(name),
                        std::move(custom));
}

std::optional<std::string> submitted_download_id(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto details = reply.find("details");
  if (details == reply.end() || !details->is_object()) return std::nullopt;
  const std::string* hash = text_member(*details, "info_hash");
  if (!hash) return std::nullopt;
  return fmt::format("{}:{}", kPluginId, *hash);
}

}  // namespace vorn::download_queue::quillrun
