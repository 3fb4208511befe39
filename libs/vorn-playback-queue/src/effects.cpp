/*
 * Writes queue effects and deltas as JSON, either as member-ordered trees or as compact text. Each
 * record opens with a "type" looked up by the variant's index, followed by its members in the
 * order of the put calls, so moving a call changes the output. The text forms mostly dump the
 * tree, but snapshots in a list of effects are spliced in from their own serializer, and a lone
 * delta effect has a text form that differs from its tree.
 */
#include <vorn/playback_queue/effects.hpp>

#include <nlohmann/json.hpp>

#include <array>

namespace vorn::playback_queue {

namespace {

using OJson = nlohmann::ordered_json;

// Tags stand in the order of the variant's alternatives, because the index picks them. The
// assertions below compare only the counts, so a reordered variant needs its tags reordered by
// hand.
constexpr std::array<std::string_view, 9> kEffectTags = {
    "loadItem", "preloadNext", "requestWindow", "queueNeedsMore", "queueEnded",
    "emitDelta", "emitSnapshot", "setTimer", "cancelTimer",
};
constexpr std::array<std::string_view, 6> kDeltaTags = {
    "cursorMoved", "entryAdded", "entryRemoved", "entryMoved", "repeatChanged", "orderChanged",
};
static_assert(kEffectTags.size() == std::variant_size_v<QueueEffect>);
static_assert(kDeltaTags.size() == std::variant_size_v<QueueDelta>);

// Appends a member: every record here names each key once, except the
// "emitDelta" text form, which is written apart.
void put(OJson& obj, std::string_view key, OJson value) {
  // Appends straight to the underlying storage and so skips the search for an equal key that the
  // ordered map's own emplace makes. A key put twice would stand twice.
  obj.get_ref<OJson::object_t&>().emplace_back(std::string(key), std::move(value));
}

OJson tagged(std::string_view tag) {
  OJson obj = OJson::object();
  put(obj, "type", std::string(tag));
  return obj;
}

// Invalid UTF-8 in a string is written as the replacement character, where the default handler
// would throw.
std::string compact(const OJson& j) { return j.dump(-1, ' ', false, OJson::error_handler_t::replace); }

// The delta's members after "type", appended to `obj`.
void put_delta_members(OJson& obj, const QueueDelta& d) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, delta::CursorMoved>) {
          put(obj, "entryId", x.entry_id);
          put(obj, "index", x.index);
        } else if constexpr (std::is_same_v<T, delta::EntryAdded>) {
          put(obj, "index", x.index);
          put(obj, "entry", queue_entry_to_json(x.entry));
        } else if constexpr (std::is_same_v<T, delta::EntryRemoved>) {
          put(obj, "entryId", x.entry_id);
        } else if constexpr (std::is_same_v<T, delta::EntryMoved>) {
          put(obj, "from", x.from);
          put(obj, "to", x.to);
        } else if constexpr (std::is_same_v<T, delta::RepeatChanged>) {
          put(obj, "repeat", std::string(repeat_text(x.repeat)));
        } else {
          // The last branch takes OrderChanged alone; a new delta type needs its own branch before
          // it.
          put(obj, "order", order_to_json(x.order));
        }
        // Shared by all delta types, so the revision closes each record.
        put(obj, "revision", x.revision);
      },
      d);
}

}  // namespace

std::string_view ended_reason_text(EndedReason r) { return r == EndedReason::Natural ? "natural" : "userSkip"; }

std::uint64_t delta_revision(const QueueDelta& d) {
  // Compiles only while every delta alternative has a revision member.
  return std::visit([](const auto& x) { return x.revision; }, d);
}

std::string_view queue_effect_tag(const QueueEffect& e) { return kEffectTags[e.index()]; }
std::string_view queue_delta_tag(const QueueDelta& d) { return kDeltaTags[d.index()]; }

OJson queue_delta_to_json(const QueueDelta& d) {
  OJson obj = tagged(queue_delta_tag(d));
  put_delta_members(obj, d);
  return obj;
}

OJson queue_effect_to_json(const QueueEffect& e) {
  OJson obj = tagged(queue_effect_tag(e));
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, effect::LoadItem>) {
          put(obj, "entry", queue_entry_to_json(x.entry));
          put(obj, "startMs", x.start_ms);
          put(obj, "autoplay", x.autoplay);
        } else if constexpr (std::is_same_v<T, effect::PreloadNext>) {
          put(obj, "entry", queue_entry_to_json(x.entry));
          put(obj, "leadMs", x.lead_ms);
        } else if constexpr (std::is_same_v<T, effect::RequestWindow>) {
          put(obj, "context", queue_context_to_json(x.context));
          put(obj, "offset", x.offset);
          put(obj, "limit", x.limit);
        } else if constexpr (std::is_same_v<T, effect::QueueNeedsMore>) {
          put(obj, "context", queue_context_to_json(x.context));
          put(obj, "remaining", x.remaining);
        } else if constexpr (std::is_same_v<T, effect::QueueEnded>) {
          put(obj, "last", queue_entry_to_json(x.last));
          put(obj, "reason", std::string(ended_reason_text(x.reason)));
        } else if constexpr (std::is_same_v<T, effect::EmitDelta>) {
          // The delta's own "type" replaces "emitDelta" where it stands.
          obj["type"] = std::string(queue_delta_tag(x.delta));
          // Appended after "type", so the delta's members stand directly in the effect and not in
          // a nested object.
          put_delta_members(obj, x.delta);
        } else if constexpr (std::is_same_v<T, effect::EmitSnapshot>) {
          OJson snapshot = queue_snapshot_to_json(x.snapshot);
          // Lifts the snapshot's members to the effect's own level, in their order. The tree is a
          // local one, so its values can be moved out.
          for (auto& m : snapshot.get_ref<OJson::object_t&>()) put(obj, m.first, std::move(m.second));
        } else if constexpr (std::is_same_v<T, effect::SetTimer>) {
          put(obj, "id", std::string(timer_id_text(x.id)));
          put(obj, "afterMs", x.after_ms);
        } else {
          put(obj, "id", std::string(timer_id_text(x.id)));
        }
      },
      e);
  return obj;
}

OJson queue_effects_to_json(const std::vector<QueueEffect>& effects) {
  OJson out = OJson::array();
  auto& items = out.get_ref<OJson::array_t&>();
  items.reserve(effects.size());
  for (const auto& e : effects) items.push_back(queue_effect_to_json(e));
  return out;
}

// Gives a JSON array with one text per effect, and "[]" for an empty list. Snapshots, which carry
// the whole entry list, are written without building a tree here.
std::string queue_effects_text(const std::vector<QueueEffect>& effects) {
  std::vector<std::string> parts;
  parts.reserve(effects.size());
  std::size_t bytes = 2;
  for (const auto& e : effects) {
    if (const auto* s = std::get_if<effect::EmitSnapshot>(&e)) {
      // The snapshot's members follow "type" in the tree form.
      std::string snapshot = serialize_queue_snapshot(s->snapshot);
      // Swaps the opening brace for one that already holds the type. The trailing comma is right
      // because a snapshot is written with all its members, so at least one follows.
      snapshot.replace(0, 1, R"({"type":"emitSnapshot",)");
      parts.push_back(std::move(snapshot));
    } else {
      parts.push_back(compact(queue_effect_to_json(e)));
    }
    // Counts one comma per part on top of the two brackets: parts of 10 and 20 bytes reserve 34
    // for a text of 33.
    bytes += parts.back().size() + 1;
  }
  if (parts.size() == 1) {
    // One effect: its buffer becomes the answer's, framed where it lies.
    parts.front().insert(0, 1, '[');
    parts.front().push_back(']');
    return std::move(parts.front());
  }
  std::string out;
  out.reserve(bytes);
  out += '[';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  out += ']';
  return out;
}

std::string serialize_queue_delta(const QueueDelta& d) { return compact(queue_delta_to_json(d)); }

// For a delta this differs from queue_effects_text, which goes through the tree and keeps only the
// delta's own "type".
std::string serialize_queue_effect(const QueueEffect& e) {
  if (const auto* d = std::get_if<effect::EmitDelta>(&e)) {
    // As text both "type" members stand: "emitDelta", then the delta's.
    std::string delta_text = serialize_queue_delta(d->delta);
    // Drops the delta's opening brace, giving {"type":"emitDelta","type":"cursorMoved", and then
    // the remaining members.
    return "{\"type\":\"emitDelta\"," + delta_text.substr(1);
  }
  return compact(queue_effect_to_json(e));
}

}  // namespace vorn::playback_queue
