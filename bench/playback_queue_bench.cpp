// The playback queue: reducer events per second and bytes emitted per
// dispatch (the host reports a full snapshot after each one) at 1,000,
// 10,000 and 100,000 entries, beside writing the same snapshot once with
// nlohmann's dump; shuffling 100,000 entries; one crash-safe write of the
// queue file beside a bare write, fsync and rename of the same bytes.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <vorn/base/atomic_file.hpp>
#include <vorn/playback_queue/core.hpp>
#include <vorn/playback_queue/order.hpp>

namespace pq = vorn::playback_queue;

namespace {

pq::QueueState queue_of(std::int64_t n) {
  pq::QueueSnapshot snap;
  for (std::int64_t i = 0; i < n; ++i) {
    pq::QueueEntry e;
    e.id = "entry-" + std::to_string(i);
    e.item.media_id = "media-" + std::to_string(i);
    e.item.playback_url = "http://127.0.0.1:8096/stream/" + std::to_string(i);
    e.card.title = "Title " + std::to_string(i);
    e.card.tags = {"a", "b"};
    snap.entries.push_back(std::move(e));
  }
  snap.cursor = 0;
  snap.context = pq::context::Album{"album"};
  pq::QueueState s;
  pq::restore_queue(s, std::move(snap));
  return s;
}

// One dispatch as the host does it: the reducer, then the snapshot event's text.
void BM_DispatchWithSnapshot(benchmark::State& state) {
  pq::QueueState s = queue_of(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto fx = pq::apply_queue_mutation(s, pq::event::PlayNext{});
    if (!s.cursor || *s.cursor + 1 >= s.entries.size()) s.cursor = 0;
    const std::string text = pq::serialize_queue_snapshot(pq::make_queue_snapshot(s));
    bytes = text.size();
    benchmark::DoNotOptimize(fx);
  }
  state.counters["bytes_per_dispatch"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchWithSnapshot)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same snapshot as a plain nlohmann tree, dumped once per iteration.
void BM_NlohmannDumpOfTheSameSnapshot(benchmark::State& state) {
  pq::QueueState s = queue_of(state.range(0));
  const nlohmann::json tree = nlohmann::json(pq::queue_snapshot_to_json(pq::make_queue_snapshot(s)));
  for (auto _ : state) {
    std::string text = tree.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_NlohmannDumpOfTheSameSnapshot)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Shuffle(benchmark::State& state) {
  std::uint64_t seed = 1;
  for (auto _ : state) benchmark::DoNotOptimize(pq::shuffle_permutation(100000, seed++));
}
BENCHMARK(BM_Shuffle)->Unit(benchmark::kMicrosecond);

const std::string& file_bytes() {
  static const std::string bytes = pq::serialize_queue_snapshot(pq::make_queue_snapshot(queue_of(1000)));
  return bytes;
}

std::filesystem::path bench_dir() {
  auto d = std::filesystem::temp_directory_path() / ("vorn-queue-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(d);
  return d;
}

void BM_PersistCrashSafe(benchmark::State& state) {
  const auto path = bench_dir() / "playback-queue.json";
  for (auto _ : state) benchmark::DoNotOptimize(vorn::write_file_atomically(path, file_bytes()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes().size()));
}
BENCHMARK(BM_PersistCrashSafe)->Unit(benchmark::kMillisecond);

void BM_BareWriteFsyncRename(benchmark::State& state) {
  const auto dir = bench_dir();
  const auto tmp = dir / "bare.tmp";
  const auto path = dir / "bare.json";
  for (auto _ : state) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    benchmark::DoNotOptimize(::write(fd, file_bytes().data(), file_bytes().size()));
    ::fsync(fd);
    ::close(fd);
    std::rename(tmp.c_str(), path.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes().size()));
}
BENCHMARK(BM_BareWriteFsyncRename)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
