// Plugin packages: extraction with every defence on, the digests, and
// memory on a large member, each beside its baseline in the same run:
//   extraction      vs libzip extracting the same archive to the same file system
//   file_sha256 and the stored package's digest vs one EVP SHA-256 pass
//   file_sha256 of 1 GiB in a fresh process (as an install runs it, with
//                   the allocator's first large buffer) vs `openssl dgst -sha256`
//   the deflate package's digest vs libzip's decompression alone
//   peak memory of extracting and digesting one 200 MiB member
// The fixtures (a 100 MB deflate package of 800 files and its stored twin)
// are written once under $TMPDIR at start, by the packaging tests' ZIP
// writer.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "digest/sha256.hpp"
#include "install/packaging.hpp"
#include "install/verification.hpp"
#include "zip_writer.hpp"

// Measures package extraction, digests and memory growth, with libzip, in-memory EVP hashing and
// the openssl tool as baselines. The archives are built in a temporary folder at first use, shared
// by the benchmarks and removed with the fixtures object. Throughput is counted in uncompressed
// content bytes where packages are unpacked or digested, and in file bytes where a whole file is
// hashed. For the fresh-process case the program starts itself again with a flag that main handles
// before any benchmark set-up, so the child neither builds fixtures nor runs benchmarks.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace pk = vorn::plugins::packaging;

constexpr std::size_t kFiles = 800;
constexpr std::size_t kFileBytes = 125'000;  // 100 MB in all
constexpr std::uint64_t kLargeMember = 200ull << 20;

// Compresses in one call at level 1. The negative window size makes zlib leave out its header and
// trailer, as ZIP method 8 expects; deflateBound reserves enough output for a single Z_FINISH, and
// the string is then cut to the bytes written. The input length must fit zlib's uInt.
std::string raw_deflate(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Starts from a stored entry and, for deflate, replaces only the method and the data, so the other
// fields remain as stored() set them from the plain content.
vorn::packaging_test::ZipEntry member(const std::string& name, const std::string& content, bool deflated) {
  auto e = vorn::packaging_test::stored(name, content);
  if (deflated) {
    e.method = 8;
    e.data = raw_deflate(content);
  }
  return e;
}

// Gives the same bytes for the same index, so runs are comparable. Every fourth byte is the top
// byte of a 32-bit generator whose unsigned overflow wraps; the rest are letters that change every
// 11 positions. At k = 12 the byte is generated; at k = 13 it is 'b', since 13 / 11 = 1.
std::string file_content(std::size_t i) {
  std::string s(kFileBytes, '\0');
  std::uint32_t x = static_cast<std::uint32_t>(i) * 2654435761u + 7;
  for (std::size_t k = 0; k < s.size(); ++k) {
    x = x * 1103515245u + 12345u;
    s[k] = (k % 4 == 0) ? static_cast<char>(x >> 24) : static_cast<char>('a' + (k / 11) % 26);
  }
  return s;
}

struct Fixtures {
  fs::path root;
  fs::path deflated, stored, large;
  std::uint64_t content_bytes = 0;
  Fixtures() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the X's in place, so pattern
    // must be writable and holds the real path afterwards.
    std::string pattern = (fs::path(tmp && *tmp ? tmp : "/tmp") / "vorn-packaging-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root = pattern;
    deflated = root / "deflate.vpz";
    stored = root / "stored.vpz";
    large = root / "large.vpz";
    const std::string manifest =
        R"({"id":"bench","name":"Bench","version":"1.0.0","platform":"linux-x64","binary":{"name":"plugin.so"}})";
    using vorn::packaging_test::build_zip;
    using vorn::packaging_test::write_file;
    std::vector<vorn::packaging_test::ZipEntry> d{member("manifest.json", manifest, true)};
    std::vector<vorn::packaging_test::ZipEntry> s{member("manifest.json", manifest, false)};
    for (std::size_t i = 0; i < kFiles; ++i) {
      // The first entry takes the binary name given in the manifest; the others spread over 20
      // folders, so i = 21 becomes assets/dir1/file21.
      const std::string name = i == 0 ? "plugin.so" : "assets/dir" + std::to_string(i % 20) + "/file" + std::to_string(i);
      const std::string content = file_content(i);
      d.push_back(member(name, content, true));
      s.push_back(member(name, content, false));
      // Counts uncompressed bytes without the manifest: 800 * 125,000 = 100,000,000.
      content_bytes += content.size();
    }
    write_file(deflated, build_zip(d));
    write_file(stored, build_zip(s));
    // Zeros compress to very little, so the archive stays small while extraction still has to
    // produce the full member size.
    write_file(large, build_zip({member("manifest.json", manifest, true),
                                 member("plugin.so", std::string(kLargeMember, '\0'), true)}));
  }
  ~Fixtures() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void BM_ExtractPackage(benchmark::State& state) {
  auto& fx = fixtures();
  for (auto _ : state) {
    auto extracted = pk::extract_package(fx.deflated, false);
    if (!extracted) state.SkipWithError(extracted.error().c_str());
    benchmark::DoNotOptimize(extracted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fx.content_bytes));
}
BENCHMARK(BM_ExtractPackage)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: libzip reads every member and writes it below a fresh folder.
void BM_LibzipExtract(benchmark::State& state) {
  auto& fx = fixtures();
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    const fs::path dir = fx.root / "libzip-out";
    int err = 0;
    zip_t* z = zip_open(fx.deflated.c_str(), ZIP_RDONLY, &err);
    const zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      const fs::path target = dir / zip_get_name(z, i, 0);
      fs::create_directories(target.parent_path());
      zip_file_t* in = zip_fopen_index(z, i, 0);
      FILE* out = std::fopen(target.c_str(), "wb");
      // zip_fread returns 0 at the end and -1 on error; both end the copy.
      for (zip_int64_t got; (got = zip_fread(in, buf.data(), buf.size())) > 0;)
        std::fwrite(buf.data(), 1, static_cast<std::size_t>(got), out);
      std::fclose(out);
      zip_fclose(in);
    }
    zip_close(z);
    // The next iteration must start without the folder, and this removal is part of the time
    // measured.
    fs::remove_all(dir);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fx.content_bytes));
}
BENCHMARK(BM_LibzipExtract)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileSha256(benchmark::State& state) {
  auto& fx = fixtures();
  for (auto _ : state) benchmark::DoNotOptimize(vorn::plugins::file_sha256(fx.stored));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(fx.stored)));
}
BENCHMARK(BM_FileSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PackageDigestStored(benchmark::State& state) {
  auto& fx = fixtures();
  for (auto _ : state) benchmark::DoNotOptimize(vorn::plugins::package_digest(fx.stored));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fx.content_bytes));
}
BENCHMARK(BM_PackageDigestStored)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: one EVP SHA-256 pass over the stored package's bytes in memory.
void BM_EvpSha256OnePass(benchmark::State& state) {
  const std::string bytes = slurp(fixtures().stored);
  for (auto _ : state) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_EvpSha256OnePass)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PackageDigestDeflate(benchmark::State& state) {
  auto& fx = fixtures();
  for (auto _ : state) benchmark::DoNotOptimize(vorn::plugins::package_digest(fx.deflated));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fx.content_bytes));
}
BENCHMARK(BM_PackageDigestDeflate)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: libzip decompressing every member, nothing else.
void BM_LibzipDecompressOnly(benchmark::State& state) {
  auto& fx = fixtures();
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    int err = 0;
    zip_t* z = zip_open(fx.deflated.c_str(), ZIP_RDONLY, &err);
    const zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      zip_file_t* in = zip_fopen_index(z, i, 0);
      while (zip_fread(in, buf.data(), buf.size()) > 0) benchmark::ClobberMemory();
      zip_fclose(in);
    }
    zip_close(z);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fx.content_bytes));
}
BENCHMARK(BM_LibzipDecompressOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peak resident memory (reset before each run) while extracting and
// digesting a package with one 200 MiB member: it stays flat.
long peak_rss_kib() {
  // VmHWM is the peak resident size, given in kB. stol skips the blanks after the label and stops
  // at the unit; -1 means the line was not found.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
// Writing 5 to clear_refs sets the peak back to the current resident size, so the next reading
// starts from there.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_LargeMemberPeakMemory(benchmark::State& state) {
  auto& fx = fixtures();
  long before = 0, peak = 0;
  for (auto _ : state) {
    reset_peak_rss();
    before = peak_rss_kib();
    auto extracted = pk::extract_package(fx.large, false);
    if (!extracted) state.SkipWithError(extracted.error().c_str());
    auto digest = vorn::plugins::package_digest(fx.large);
    benchmark::DoNotOptimize(digest);
    // The value in before is read straight after the reset, so the difference is the growth during
    // this iteration; the largest one is kept.
    peak = std::max(peak, peak_rss_kib() - before);
  }
  state.counters["peak_growth_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["member_MiB"] = static_cast<double>(kLargeMember >> 20);
}
BENCHMARK(BM_LargeMemberPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

constexpr std::uint64_t kFreshFileBytes = 1ull << 30;
// The parent builds the child's argument from this prefix and main strips it again, so both must
// use the same constant.
constexpr const char* kDigestChildFlag = "--digest-child=";

/// 1 GiB of varied bytes, written once and left in the page cache.
const fs::path& fresh_file() {
  // The static initializer runs the lambda once. The stream closes when the lambda returns, so its
  // buffered data has been written out before a child opens the file.
  static const fs::path path = [] {
    const fs::path p = fixtures().root / "one-gib.bin";
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::uint64_t i = 0; i < kFreshFileBytes / block.size(); ++i) {
      // Sets one byte in every 64 from the low eight bits of i * 31 + k: block 1 gets 31 at k = 0
      // and 95 at k = 64.
      for (std::size_t k = 0; k < block.size(); k += 64) block[k] = static_cast<char>(i * 31 + k);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return p;
  }();
  return path;
}

/// Runs argv with its output thrown away; false when it fails.
bool run_quiet(std::vector<std::string> args) {
  // The pointers refer to the by-value args, which keep the strings writable and alive until the
  // function returns; posix_spawnp needs the list to end in null.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is discarded; messages on standard error still go where this process
  // sends its own.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const bool spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // waitpid runs only after a successful spawn, since pid means nothing otherwise. A child killed
  // by a signal counts as a failure, as does a nonzero exit code.
  return spawned && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// This program started again to digest one file and end.
void BM_FileSha256FreshProcess(benchmark::State& state) {
  const std::string file = fresh_file().string();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (auto _ : state)
    if (!run_quiet({self, kDigestChildFlag + file})) state.SkipWithError("digest child failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFreshFileBytes));
}
BENCHMARK(BM_FileSha256FreshProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the openssl tool over the same file.
void BM_OpensslDgstFreshProcess(benchmark::State& state) {
  const std::string file = fresh_file().string();
  for (auto _ : state)
    if (!run_quiet({"openssl", "dgst", "-sha256", file})) state.SkipWithError("openssl failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFreshFileBytes));
}
BENCHMARK(BM_OpensslDgstFreshProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The flag is not a Google Benchmark option, so it must be caught here, before
  // ReportUnrecognizedArguments would reject it.
  if (argc == 2 && std::string_view(argv[1]).starts_with(kDigestChildFlag)) {
    auto digest = vorn::plugins::file_sha256(std::string_view(argv[1]).substr(std::strlen(kDigestChildFlag)));
    // Exit code 1 makes run_quiet return false in the parent, which then marks the benchmark as
    // failed.
    if (!digest) return 1;
    std::puts(digest->c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
