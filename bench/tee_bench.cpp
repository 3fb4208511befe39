// Throughput of the standard-error tee: bytes per second written into its
// pipe, counted once every byte has been echoed and every line appended to
// "vorn.log" (checked at the end: a loss fails the run).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/initialize.hpp"
#include "vorn/log/config.hpp"
#include "vorn/log/log_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorn;

constexpr std::string_view kPrefix = "[stderr] ";
constexpr std::size_t kBatchBytes = 256 * 1024;

/// The log the tee appends to, set up once per process as at run time: the
/// facade's file, shared with the tee's direct appends (and never rotated here,
/// so the bytes can be counted).
const fs::path& log_dir() {
  // Leaked: the clean-up at exit runs after function-local statics are gone.
  static const fs::path& dir = *new fs::path([] {
    std::string templ = (fs::temp_directory_path() / "vorn-tee-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    log::Config config;
    config.to_stdout = false;
    config.log_dir = fs::path(templ);
    config.max_file_bytes = std::uint64_t{1} << 40;
    log::configure(config);
    initialize::open_fatal_log_fd(templ);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(log_dir(), ec);
    });
    return templ;
  }());
  return dir;
}

std::uintmax_t log_size() {
  std::error_code ec;
  const auto n = fs::file_size(log_dir() / "vorn.log", ec);
  return ec ? 0 : n;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) std::abort();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void BM_TeeThroughput(benchmark::State& state) {
  const auto line_len = static_cast<std::size_t>(state.range(0));  // with its line feed
  const std::uintmax_t log_before = log_size();

  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  std::thread tee([&] { initialize::stderr_tee_loop(in[0], out[1]); });
  std::atomic<std::uint64_t> echoed{0};
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
      echoed.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_release);
  });

  std::string batch;
  const std::string line = std::string(line_len - 1, 'a') + "\n";
  while (batch.size() + line.size() <= kBatchBytes) batch += line;
  const std::uint64_t lines_per_batch = batch.size() / line.size();

  std::uint64_t written = 0, lines = 0;
  for (auto _ : state) {
    write_all(in[1], batch);
    written += batch.size();
    lines += lines_per_batch;
    while (echoed.load(std::memory_order_acquire) < written) std::this_thread::yield();
  }
  ::close(in[1]);
  tee.join();  // closes in[0] and out[1] at end of input
  reader.join();
  ::close(out[0]);

  const std::uintmax_t logged = log_size() - log_before;
  if (echoed.load() != written || logged != written + lines * kPrefix.size()) {
    state.SkipWithError("the tee lost bytes");
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(written));
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_TeeThroughput)->Arg(80)->Arg(1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
