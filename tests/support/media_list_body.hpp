#pragma once
// A media server's answer to a media list request with `count` items, as
// JSON text: every member of the media record filled (two audio tracks,
// texts with a few escapes and non-ASCII letters), deterministic, about
// 1.4 KB per item. For benchmarks of the media list path and for fake
// servers that answer with a large list.

#include <cstddef>
#include <string>

namespace vorn::test_support {

inline std::string media_list_body(std::size_t count) {
  std::string out;
  out.reserve(count * 1700 + 2);
  out += '[';
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    const std::string lib = std::to_string(i % 7);
    const bool episode = i % 3 == 0;
    if (i) out += ',';
    out += R"({"id":"media-)" + n + R"(","libraryId":"lib-)" + lib + R"(","contentId":"content-)" + n +
           R"(","title":"Le Voyage d\u2019\u00c9t\u00e9 )" + n + R"(","fileName":"voyage.)" + n +
           R"(.mkv","filePath":"\/srv\/media\/lib-)" + lib + "/voyage." + n + R"(.mkv","fileSize":)" +
           std::to_string(1'000'000'000ULL + i * 7919) + R"(,"addedAt":)" + std::to_string(1'700'000'000 + i) +
           R"(,"fileModified":)" + std::to_string(1'690'000'000 + i) + R"(,"tmdbId":)" + std::to_string(10'000 + i) +
           R"(,"originalTitle":"Voyage )" + n +
           R"(","overview":"A \"long\" summer journey across the mountains, told in three parts.\nPart )" + n +
           R"(.","posterPath":"/posters/)" + n + R"(.jpg","backdropPath":"/backdrops/)" + n +
           R"(.jpg","voteAverage":)" + std::to_string(5 + static_cast<int>(i % 5)) + "." +
           std::to_string(i % 10) + R"(,"year":)" + std::to_string(1980 + i % 45) + R"(,"mediaType":")" +
           (episode ? "Series" : "movie") + R"(","streamUrl":"/api/dash/media-)" + n +
           R"(/manifest.mpd","duration":)" + std::to_string(5400 + i % 600) + R"(,"playbackProgress":0.)" +
           std::to_string(i % 100) + R"(,"lastPlayedAt":"2025-05-01T10:00:00Z","enrichedAt":"2025-04-30T08:00:00Z",)"
           R"("matchConfidence":0.97,"serverId":"server-1","audioTracks":[)"
           R"j({"index":0,"language":"fra","codec":"eac3","channels":6,"channelLayout":"5.1(side)","bitrate":640000,"sampleRate":48000,"name":"Fran\u00e7ais"},)j"
           R"({"index":1,"language":"eng","codec":"aac","channels":2,"channelLayout":"stereo","bitrate":192000,"sampleRate":48000,"name":null}],)"
           R"("videoCodec":"hevc","resolution":"2160p","videoWidth":3840,"videoHeight":2160,"isHdr":true,)"
           R"("hasDolbyVision":false,"bitDepth":10,"container":"matroska","isAnalyzed":true,"fileIncomplete":false,)"
           R"("targetKey":"target-)" + n + R"(","seasonNumber":)" + (episode ? std::to_string(1 + i % 9) : "null") +
           R"(,"episodeNumber":)" + (episode ? std::to_string(1 + i % 24) : "null") + R"(,"episodeTitle":)" +
           (episode ? "\"Chapitre " + n + "\"" : "null") + R"(,"seriesTitle":)" + (episode ? "\"Voyage\"" : "null") +
           R"(,"positionSeconds":)" + std::to_string(i % 3600) + R"(,"isCompleted":)" + std::to_string(i % 2) +
           R"(,"artistCredit":null,"albumTitle":null})";
  }
  out += ']';
  return out;
}

}  // namespace vorn::test_support
