// The media server's event reader and media records. A read message writes
// back to a text that reads again and writes the same text (writing
// normalises: a float32 beyond range reads as infinity and is written as
// null, so the first text need not equal the message, but the next ones must
// be fixed points).

#include <cstdlib>

#include <vorn/client/records.hpp>
#include <vorn/client/server_event.hpp>
#include <nlohmann/json.hpp>

#include "round_trip.hpp"

void fuzz::server_event_records(std::string_view text) {
  using namespace vorn::client;
  if (auto event = deserialize_server_event(text)) {
    const std::string once = serialize_server_event(*event);
    (void)debug_text(*event);
    auto again = deserialize_server_event(once);
    if (!again || serialize_server_event(*again) != once) std::abort();
    (void)serialize_session_event(SessionEvent{"s", *again});
  }
  if (auto media = read_media_list(text)) {
    const std::string once = to_json(*media).dump();
    auto again = read_media_list(once);
    if (!again || to_json(*again).dump() != once) std::abort();
  }
  if (auto info = read_server_info(text)) {
    auto again = read_server_info(to_json(*info).dump());
    if (!again || !(*again == *info)) std::abort();
    (void)debug_text(*again);
  }
}
