// The playback queue at 1,000, 10,000 and 100,000 entries, in list order
// and shuffled:
//   - a "playNext" through the reducer alone, beside the same dispatch
//     through the host with the ports the program gives it (its events
//     queued for one page as the shell queues them, the file handed to the
//     writer), and beside the command's answer;
//   - a move of an entry (an edit of the list the last snapshot shares)
//     through the reducer alone and through the host;
//   - a "snapshotRequested" through the reducer with its answer, which
//     carries the whole queue;
//   - the page's script of one snapshot, written as the shell writes it when
//     a page takes it, beside a bare nlohmann dump of the same JSON, and
//     what the take costs the GTK thread;
// and shuffling 100,000 entries; one crash-safe write of the queue file
// beside a bare write, fsync and rename of the same bytes.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include <vorn/base/atomic_file.hpp>
#include <vorn/playback_queue/core.hpp>
#include <vorn/playback_queue/effects.hpp>
#include <vorn/playback_queue/order.hpp>
#include <vorn/queue_host/host.hpp>
#include <vorn/queue_host/queue_file.hpp>
#include <vorn/queue_host/queue_writer.hpp>
#include <vorn/shell/core/ipc.hpp>
#include <vorn/shell/core/page_outbox.hpp>

namespace pq = vorn::playback_queue;
namespace qh = vorn::queue_host;

namespace {

pq::QueueSnapshot snapshot_of(std::int64_t n) {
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
  return snap;
}

// The entry that plays first: 0 in list order, the first of a shuffle.
std::uint64_t first_in_order(const pq::Order& order) {
  const auto* shuffled = std::get_if<pq::order::Shuffled>(&order);
  return shuffled && !shuffled->perm.empty() ? shuffled->perm[0] : 0;
}

// A queue of `n` entries, shuffled or not, its cursor on the entry that plays first.
pq::QueueState queue_of(std::int64_t n, bool shuffled = false) {
  pq::QueueState s;
  pq::restore_queue(s, snapshot_of(n));
  if (shuffled) {
    (void)pq::apply_queue_mutation(s, pq::event::SetShuffle{true});
    s.cursor = first_in_order(s.order);
  }
  return s;
}

void queue_sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"entries", "shuffled"});
  for (std::int64_t shuffled : {0, 1})
    for (std::int64_t n : {1000, 10000, 100000}) b->Args({n, shuffled});
  b->Unit(benchmark::kMicrosecond);
}

std::filesystem::path bench_dir() {
  auto d = std::filesystem::temp_directory_path() / ("vorn-queue-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(d);
  return d;
}

// The shell's writing of a deferred snapshot, as the program's port hands it over.
std::string snapshot_script(const pq::QueueSnapshot& snapshot) {
  return vorn::shell::event_script_of_text(qh::kSnapshotEvent, pq::serialize_queue_snapshot(snapshot));
}

// Play on through the queue, back to the first entry before its end.
void BM_ReducerPlayNext(benchmark::State& state) {
  pq::QueueState s = queue_of(state.range(0), state.range(1) != 0);
  const auto n = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t played = 0;
  for (auto _ : state) {
    auto fx = pq::apply_queue_mutation(s, pq::event::PlayNext{});
    if (++played + 2 >= n) {
      s.cursor = first_in_order(s.order);
      played = 0;
    }
    benchmark::DoNotOptimize(fx);
  }
}
BENCHMARK(BM_ReducerPlayNext)->Apply(queue_sizes);

// A move of one entry to the next position, in the middle of the queue,
// and back: an edit of the entry list.
void BM_ReducerMove(benchmark::State& state) {
  pq::QueueState s = queue_of(state.range(0), state.range(1) != 0);
  const auto mid = static_cast<std::uint64_t>(state.range(0) / 2);
  bool back = false;
  for (auto _ : state) {
    auto fx = pq::apply_queue_mutation(s, back ? pq::event::Move{mid + 1, mid} : pq::event::Move{mid, mid + 1});
    back = !back;
    benchmark::DoNotOptimize(fx);
  }
}
BENCHMARK(BM_ReducerMove)->Apply(queue_sizes);

// The host with the program's ports: events into a page's outbox (the page
// is behind, so the snapshot waits there, replaced by each newer one; beyond
// its bound the other events are dropped), the file to the writer's thread.
struct ProgramHost {
  ProgramHost(std::int64_t n, bool shuffled);
  vorn::shell::PageOutbox page{{.max_items = 1000}};
  std::filesystem::path dir = bench_dir();
  qh::QueueFile file{[d = dir]() -> vorn::Result<std::filesystem::path, std::string> { return d; }};
  qh::QueueWriter writer{[this](const pq::QueueSnapshot& s) { return file.write(s); }};
  std::optional<qh::QueueHost> host;
  pq::event::JumpTo to_first;  // to the entry that plays first
};

ProgramHost::ProgramHost(std::int64_t n, bool shuffled) {
  qh::HostPorts p;
  p.now = [] { return qh::HostClock::now(); };
  p.emit = [this](std::string_view event, const nlohmann::ordered_json& payload) {
    (void)page.push(event, std::nullopt, vorn::shell::event_script(event, payload));
  };
  p.emit_snapshot = [this](pq::QueueSnapshot snapshot) {
    auto shared = std::make_shared<const pq::QueueSnapshot>(std::move(snapshot));
    (void)page.push_deferred(qh::kSnapshotEvent, "", [shared] { return snapshot_script(*shared); });
  };
  p.set_timer = [](std::uint64_t) {};
  p.cancel_timer = [] {};
  p.arm_write_behind = [](std::chrono::milliseconds) {};
  p.warm_up = [](std::string) {};
  p.sync_loop = [](pq::Repeat) {};
  p.persist = [this](const pq::QueueSnapshot& s) -> vorn::Result<void, std::string> {
    writer.submit(s);
    return {};
  };
  host.emplace(std::move(p), snapshot_of(n));
  if (shuffled) (void)host->dispatch(pq::event::SetShuffle{true});
  to_first.entry_id = "entry-" + std::to_string(first_in_order(host->snapshot().order));
  (void)host->dispatch(to_first);
}

// QueueHost::dispatch of a playNext with the program's ports.
void BM_HostDispatchPlayNext(benchmark::State& state) {
  ProgramHost program(state.range(0), state.range(1) != 0);
  const auto n = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t played = 0;
  for (auto _ : state) {
    auto fx = program.host->dispatch(pq::event::PlayNext{});
    if (++played + 2 >= n) {
      (void)program.host->dispatch(program.to_first);
      played = 0;
    }
    benchmark::DoNotOptimize(fx);
  }
}
BENCHMARK(BM_HostDispatchPlayNext)->Apply(queue_sizes);

// The same moves as BM_ReducerMove through the host: each edits a list the
// previous dispatch's snapshot still shares.
void BM_HostDispatchMove(benchmark::State& state) {
  ProgramHost program(state.range(0), state.range(1) != 0);
  const auto mid = static_cast<std::uint64_t>(state.range(0) / 2);
  bool back = false;
  for (auto _ : state) {
    auto fx = program.host->dispatch(back ? pq::event::Move{mid + 1, mid} : pq::event::Move{mid, mid + 1});
    back = !back;
    benchmark::DoNotOptimize(fx);
  }
}
BENCHMARK(BM_HostDispatchMove)->Apply(queue_sizes);

// The command's answer as the host writes it for the page.
std::string answer_text(const std::vector<pq::QueueEffect>& fx) {
  return vorn::shell::reply_text(
      vorn::shell::Reply{true, {}, vorn::shell::page_json_text_of(pq::queue_effects_text(fx))});
}

// The reducer and the command's answer as the page receives it.
void BM_ReducerPlayNextWithAnswer(benchmark::State& state) {
  pq::QueueState s = queue_of(state.range(0));
  for (auto _ : state) {
    auto fx = pq::apply_queue_mutation(s, pq::event::PlayNext{});
    if (!s.cursor || *s.cursor + 1 >= s.entries.size()) s.cursor = 0;
    std::string text = answer_text(fx);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ReducerPlayNextWithAnswer)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// An answer that holds an "emitSnapshot": the whole queue.
void BM_ReducerSnapshotRequestedWithAnswer(benchmark::State& state) {
  pq::QueueState s = queue_of(state.range(0), state.range(1) != 0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto fx = pq::apply_queue_mutation(s, pq::event::SnapshotRequested{});
    std::string text = answer_text(fx);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReducerSnapshotRequestedWithAnswer)->Apply(queue_sizes);

// What a page's take of the snapshot costs: the script as the shell writes it.
void BM_SnapshotScript(benchmark::State& state) {
  const pq::QueueSnapshot snap = pq::make_queue_snapshot(queue_of(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = snapshot_script(snap);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SnapshotScript)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// What the GTK thread spends on a page's take of a waiting snapshot: the
// take itself; the script is written afterwards, off that thread, by
// PageOutbox::write (BM_SnapshotScript).
void BM_PageTakeOfSnapshot(benchmark::State& state) {
  const auto shared = std::make_shared<const pq::QueueSnapshot>(pq::make_queue_snapshot(queue_of(state.range(0))));
  vorn::shell::PageOutbox page;
  for (auto _ : state) {
    state.PauseTiming();
    (void)page.push_deferred(qh::kSnapshotEvent, "", [shared] { return snapshot_script(*shared); });
    state.ResumeTiming();
    auto batch = page.take();
    page.done();
    state.PauseTiming();
    batch.reset();  // a written batch is freed off the measure too
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PageTakeOfSnapshot)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The same snapshot as a plain nlohmann tree, dumped once per iteration.
void BM_NlohmannDumpOfTheSameSnapshot(benchmark::State& state) {
  const pq::QueueSnapshot snap = pq::make_queue_snapshot(queue_of(state.range(0)));
  const nlohmann::json tree = nlohmann::json(pq::queue_snapshot_to_json(snap));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = tree.dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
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
