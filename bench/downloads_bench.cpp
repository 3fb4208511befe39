// The download queue in "downloads.db": enqueue against raw SQLite inserting
// the same rows (same schema and settings, one statement per transaction)
// with 0, 1k, 10k and 100k items already queued,
// and claim_due at 1k, 10k and 100k due rows, alone and beside as many due
// rows of another plugin, with the queue's claim index and without it. The
// query plans of the claim are printed first. One run, one directory.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "downloads/queue/download_queue.hpp"
#include "downloads/download_registry.hpp"
#include "downloads/downloads_db.hpp"
#include "vorn/runtime/runtime.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using download_queue::DownloadQueue;
using download_queue::QueueItem;

namespace {

struct Dir {
  fs::path path;
  Dir() {
    std::string templ = (fs::temp_directory_path() / "vorn-downloads-bench-XXXXXX").string();
    if (::mkdtemp(templ.data())) path = templ;
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Dir& bench_dir() {
  static Dir dir;
  return dir;
}

int64_t bench_clock() { return 2'000'000'000; }

QueueItem bench_item(const std::string& plugin, int64_t n) {
  QueueItem it;
  it.id = plugin + "-" + std::to_string(n);
  it.plugin_id = plugin;
  it.command = "create_from_url";
  it.args = nlohmann::ordered_json{{"url", "magnet:?xt=urn:btih:" + std::to_string(n)}};
  it.dedupe_key = plugin + ":url:" + std::to_string(n);
  it.max_attempts = 8;
  it.next_attempt_at = 1'000'000'000 + n;
  it.created_at = 1'000'000'000;
  it.updated_at = 1'000'000'000;
  it.display_name = "Item " + std::to_string(n);
  return it;
}

constexpr const char* kRawInsert =
    "INSERT INTO download_queue_items (id, plugin_id, dedupe_key, item_json, status, next_attempt_at, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(id) DO UPDATE SET plugin_id = excluded.plugin_id, dedupe_key = excluded.dedupe_key, "
    "item_json = excluded.item_json, status = excluded.status, next_attempt_at = excluded.next_attempt_at";

/// Binds the item as the queue's upsert does and runs the statement.
int insert_row(sqlite3_stmt* st, const QueueItem& it) {
  const std::string json = download_queue::to_json_text(it);
  sqlite3_bind_text(st, 1, it.id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, it.plugin_id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 3, it.dedupe_key.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 4, json.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 5, "pending", -1, SQLITE_STATIC);
  sqlite3_bind_int64(st, 6, it.next_attempt_at);
  sqlite3_bind_int64(st, 7, it.created_at);
  const int rc = sqlite3_step(st);
  sqlite3_reset(st);
  return rc;
}

/// A new database file with the queue's table and the rows `fill` inserts
/// through the raw upsert, in one transaction.
void write_db(const fs::path& file, const std::function<void(sqlite3_stmt*)>& fill) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, downloads::kDownloadsDbOpenFlags, nullptr);
  sqlite3_exec(db, download_queue::kQueueSchema, nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, kRawInsert, -1, &st, nullptr);
  fill(st);
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

/// A database of `rows` pending items of another plugin, made once per
/// size and copied for each run, so that the queue and the raw inserts
/// start from the same table.
fs::path queued_copy(int64_t rows, const char* name) {
  const fs::path templ = bench_dir().path / ("queued-" + std::to_string(rows) + ".db");
  if (!fs::exists(templ)) {
    write_db(templ, [rows](sqlite3_stmt* st) {
      for (int64_t n = 0; n < rows; ++n) (void)insert_row(st, bench_item("waiting-plugin", n));
    });
  }
  const fs::path file = bench_dir().path / (std::string(name) + "-" + std::to_string(rows) + ".db");
  fs::copy_file(templ, file, fs::copy_options::overwrite_existing);
  return file;
}

/// arg: items already queued.
void BM_Enqueue(benchmark::State& state) {
  auto db = downloads::open_downloads_db(queued_copy(state.range(0), "enqueue")).value();
  auto queue = DownloadQueue::open(db, bench_clock).value();
  int64_t n = 0;
  for (auto _ : state) {
    auto r = queue->enqueue(bench_item("quillrun", n++));
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Enqueue)->Arg(0)->Arg(1'000)->Arg(10'000)->Arg(100'000)->ArgName("queued")->Unit(benchmark::kMicrosecond)->MinTime(3.0);

/// Baseline: the same rows inserted by one prepared statement, nothing else.
void BM_RawSqliteInsert(benchmark::State& state) {
  const fs::path file = queued_copy(state.range(0), "raw");
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, downloads::kDownloadsDbOpenFlags, nullptr);
  sqlite3_exec(db, download_queue::kQueueSchema, nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, kRawInsert, -1, &st, nullptr);
  int64_t n = 0;
  for (auto _ : state) {
    if (insert_row(st, bench_item("quillrun", n++)) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSqliteInsert)->Arg(0)->Arg(1'000)->Arg(10'000)->Arg(100'000)->ArgName("queued")->Unit(benchmark::kMicrosecond)->MinTime(3.0);

/// args: items stored; how the queue opens (0: open, which reads every row
/// before it returns; 1: open_loading, as the application's start opens it,
/// which returns at once and loads the rows beside it). The time is what the
/// caller waits for; "until_loaded_ms" is the time until every row is in.
void BM_QueueOpen(benchmark::State& state) {
  const fs::path file = queued_copy(state.range(0), "open");
  const bool loading = state.range(1) != 0;
  auto runtime = rt::Runtime::create(rt::RuntimeOptions{2, 4, "bench-rt"});
  rt::ScopedGlobalRuntime scope(runtime);
  double loaded_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = downloads::open_downloads_db(file).value();
    state.ResumeTiming();
    const auto began = std::chrono::steady_clock::now();
    auto queue = (loading ? DownloadQueue::open_loading(db, bench_clock) : DownloadQueue::open(db, bench_clock)).value();
    state.PauseTiming();
    runtime->block_on(queue->loaded());
    loaded_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    queue.reset();
    state.ResumeTiming();
  }
  state.counters["until_loaded_ms"] = loaded_ms / static_cast<double>(state.iterations());
  runtime->shutdown();
}
BENCHMARK(BM_QueueOpen)
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->ArgNames({"stored", "loading"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);  // each round loads every row, mostly outside the timed part

/// A database with `rows` due items of "quillrun" (and as many of another
/// plugin when `beside`), written in one transaction.
fs::path filled_db(int64_t rows, bool beside) {
  const fs::path file = bench_dir().path / ("claim-" + std::to_string(rows) + (beside ? "-beside" : "") + ".db");
  if (fs::exists(file)) return file;
  write_db(file, [rows, beside](sqlite3_stmt* st) {
    for (const char* plugin : {"quillrun", "other-plugin"}) {
      if (std::string(plugin) == "other-plugin" && !beside) break;
      for (int64_t n = 0; n < rows; ++n) {
        // The other plugin's rows come due first, so a plan that sorts all
        // due rows by time meets them before this plugin's.
        QueueItem it = bench_item(plugin, n);
        if (std::string(plugin) == "other-plugin") it.next_attempt_at -= rows;
        (void)insert_row(st, it);
      }
    }
  });
  return file;
}

/// args: rows, beside another plugin's rows (0/1), with the claim index (0/1).
void BM_ClaimDue(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const bool beside = state.range(1) != 0;
  const bool with_index = state.range(2) != 0;
  auto db = downloads::open_downloads_db(filled_db(rows, beside)).value();
  auto queue = DownloadQueue::open(db, bench_clock).value();  // creates the index when missing
  if (!with_index) (void)db->lock()->execute_batch("DROP INDEX IF EXISTS idx_queue_plugin_due;");
  for (auto _ : state) {
    auto claimed = queue->claim_due("quillrun", 1, bench_clock());
    if (claimed.size() != 1) {
      state.SkipWithError("nothing claimed");
      break;
    }
    state.PauseTiming();
    // Back to due at the same time: the table keeps its shape.
    queue->record_attempt_failure(claimed[0].id, "again", claimed[0].next_attempt_at, false, false);
    state.ResumeTiming();
  }
  if (!with_index) (void)db->lock()->execute_batch(download_queue::kQueueSchema);
}
BENCHMARK(BM_ClaimDue)
    ->ArgsProduct({{1'000, 10'000, 100'000}, {0, 1}, {1, 0}})
    ->ArgNames({"rows", "beside", "index"})
    ->Unit(benchmark::kMicrosecond);

/// A plugin thread reports progress for 100 sessions as fast as the
/// registry takes it while an enqueue, the work of "enqueue_download", runs
/// every 10 ms for 3 s. arg: the file's journal: 1 as the program opens it
/// (write-ahead log, commits not waiting for the disk), 0 the baseline of a
/// rollback journal with every commit flushed. reports_per_s, and the
/// enqueue's median and p99 in ms; the page's thread only hands the command
/// to the blocking pool now, so this is the answer's wait, not a stall.
void BM_EnqueueWhileProgressFloods(benchmark::State& state) {
  const bool wal = state.range(0) != 0;
  for (auto _ : state) {
    const fs::path file = bench_dir().path / (wal ? "flood-wal.db" : "flood-full.db");
    for (const char* extra : {"", "-wal", "-shm", "-journal"}) fs::remove(file.string() + extra);
    auto db = downloads::open_downloads_db(file).value();
    if (!wal) (void)db->lock()->execute_batch("PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;");
    auto registry = downloads::DownloadRegistry::open(db).value();
    auto queue = DownloadQueue::open(db, bench_clock).value();
    std::atomic<bool> stop{false};
    std::atomic<long> reports{0};
    std::thread reporter([&] {
      for (long round = 0; !stop.load(); ++round) {
        for (int i = 0; i < 100 && !stop.load(); ++i) {
          const nlohmann::ordered_json info{{"id", "s" + std::to_string(i)}, {"pluginId", "quillrun"},
                                            {"name", "S"}, {"status", "downloading"},
                                            {"progressPercent", static_cast<double>(round % 100)},
                                            {"downloadedBytes", round}, {"downloadSpeed", 1},
                                            {"uploadSpeed", 0}, {"createdAt", 1}};
          registry->update_session(info.dump());
          reports.fetch_add(1);
        }
      }
    });
    std::vector<double> ms;
    const auto start = std::chrono::steady_clock::now();
    for (int64_t n = 0; std::chrono::steady_clock::now() - start < std::chrono::seconds(3); ++n) {
      const auto t0 = std::chrono::steady_clock::now();
      auto r = queue->enqueue(bench_item("quillrun", n));
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!r) state.SkipWithError(r.error().c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    reporter.join();
    std::sort(ms.begin(), ms.end());
    state.counters["reports_per_s"] = static_cast<double>(reports.load()) / seconds;
    state.counters["enqueue_p50_ms"] = ms[ms.size() / 2];
    state.counters["enqueue_p99_ms"] = ms[(ms.size() * 99) / 100];
  }
}
BENCHMARK(BM_EnqueueWhileProgressFloods)->Arg(1)->Arg(0)->Arg(1)->Arg(0)->ArgName("wal")->Iterations(1)->Unit(benchmark::kMillisecond);

void print_plans() {
  sqlite3* db = nullptr;
  const fs::path file = filled_db(1'000, true);
  sqlite3_open_v2(file.c_str(), &db, downloads::kDownloadsDbOpenFlags, nullptr);
  sqlite3_exec(db, download_queue::kQueueSchema, nullptr, nullptr, nullptr);
  const char* query =
      "EXPLAIN QUERY PLAN SELECT id FROM download_queue_items WHERE plugin_id = 'quillrun' AND status IN "
      "('pending', 'retry_scheduled') AND next_attempt_at <= 2000000000 ORDER BY next_attempt_at ASC LIMIT 1";
  for (bool with_index : {true, false}) {
    if (!with_index) sqlite3_exec(db, "DROP INDEX idx_queue_plugin_due", nullptr, nullptr, nullptr);
    std::printf("claim plan %s the claim index (SQLite %s):\n", with_index ? "with" : "without", sqlite3_libversion());
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, query, -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) std::printf("  %s\n", reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
    sqlite3_finalize(st);
  }
  sqlite3_exec(db, download_queue::kQueueSchema, nullptr, nullptr, nullptr);
  // The enqueue's dedupe lookup: one probe of the unique index on live keys.
  std::printf("dedupe plan:\n");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "EXPLAIN QUERY PLAN SELECT id FROM download_queue_items WHERE dedupe_key = 'quillrun:url:1' "
                     "AND status IN ('pending', 'submitting', 'retry_scheduled')",
                     -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) std::printf("  %s\n", reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
  sqlite3_finalize(st);
  sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  print_plans();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
