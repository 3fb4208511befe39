/*
 * Gathers a JSON report on the host: operating system, CPU, memory, GPUs, disks and battery. Most
 * collectors parse text files below DiagnosticSources::root, so another root redirects them; GPUs
 * come from a child process with a time limit, and disk sizes from statvfs. A source that cannot
 * be read generally costs its own fields, which become null, a default or an empty array, and the
 * rest of the report goes on. Collection runs on the calling thread and blocks it for the CPU
 * sample and the child process.
 */
#include "commands/system_diagnostic.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vorn/base/utf8.hpp"

extern char** environ;

namespace vorn::commands {

namespace fs = std::filesystem;

namespace {

// An empty file gives an empty string, not nullopt, so callers can tell it from one that cannot be
// opened.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// Joining an absolute path with operator/ would discard root, so the leading slash is dropped
// first: "/tmp/r" and "/proc/stat" give "/tmp/r/proc/stat".
fs::path under(const fs::path& root, const fs::path& abs) { return root / abs.relative_path(); }

// The whole string must be used up, so "", " 12" and "12 MHz" all give nullopt; callers trim
// first.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The range is checked before the cast because converting an out-of-range double to uint32_t is
// undefined. Fractions are cut: 2400.9 gives 2400, while -1 gives null.
Json u32_or_null(std::optional<double> v) {
  if (!v || !std::isfinite(*v) || *v < 0 || *v > 4294967295.0) return nullptr;
  return static_cast<uint32_t>(*v);
}

// A 32-bit float written in its shortest decimal form (33.3, not 33.29999...).
Json f32_json(float f) {
  if (!std::isfinite(f)) return nullptr;
  // The detour through text drops the extra digits; widening the float directly would keep its
  // rounding error.
  return std::stod(fmt::format("{}", f));
}

// ----- operating system -----

Json os_diagnostic(const fs::path& root) {
  std::map<std::string, std::string> release;
  auto text = read_text(under(root, "/etc/os-release"));
  // Used only when the first file cannot be read; the two are not merged.
  if (!text) text = read_text(under(root, "/usr/lib/os-release"));
  if (text) {
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq == std::string::npos || line.starts_with("#")) continue;
      std::string value = trim(line.substr(eq + 1));
      // Strips one matching pair of quotes, so "22.04" in quotes becomes 22.04. The size check
      // keeps a lone quote from serving as both ends.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      release[trim(line.substr(0, eq))] = value;
    }
  }
  Json os;
  os["name"] = release.contains("NAME") ? release["NAME"] : std::string("Linux");
  os["version"] = release.contains("VERSION_ID") ? Json(release["VERSION_ID"]) : Json(nullptr);
  auto kernel = read_text(under(root, "/proc/sys/kernel/osrelease"));
  os["kernelVersion"] = kernel ? Json(trim(*kernel)) : Json(nullptr);
  os["arch"] = "x86_64";
  return os;
}

// ----- CPU -----

struct CpuTimes {
  // Both fields are running counters, so a load figure needs the difference between two readings.
  uint64_t busy = 0;
  uint64_t total = 0;
};

std::vector<CpuTimes> read_cpu_times(const fs::path& root) {
  std::vector<CpuTimes> out;
  auto text = read_text(under(root, "/proc/stat"));
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    // Requiring a digit after "cpu" drops the aggregate line, which would otherwise count as one
    // more processor.
    if (!line.starts_with("cpu") || line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[3]))) continue;
    std::istringstream fields(line.substr(line.find(' ')));
    std::vector<uint64_t> v;
    for (uint64_t n; fields >> n;) v.push_back(n);
    CpuTimes t;
    // The fields after the eighth are guest times, which the kernel already includes in user and
    // nice; adding them would count them twice.
    for (size_t i = 0; i < v.size() && i < 8; ++i) t.total += v[i];
    // Idle and iowait together are the time not busy. For 100 0 50 800 50 0 0 0 the total is 1000,
    // idle 850 and busy 150. Fields a short line lacks count as 0.
    uint64_t idle = (v.size() > 3 ? v[3] : 0) + (v.size() > 4 ? v[4] : 0);
    t.busy = t.total - std::min(idle, t.total);
    out.push_back(t);
  }
  return out;
}

// Usage is measured between two readings of the counters, so the call sleeps for cpu_sample;
// everything else comes from a single pass over /proc/cpuinfo.
Json cpu_diagnostic(const DiagnosticSources& src) {
  auto first = read_cpu_times(src.root);
  std::this_thread::sleep_for(src.cpu_sample);
  auto second = read_cpu_times(src.root);

  std::vector<std::string> brands;
  std::vector<std::optional<double>> mhz;
  std::set<std::pair<std::string, std::string>> cores;
  if (auto text = read_text(under(src.root, "/proc/cpuinfo"))) {
    std::istringstream in(*text);
    std::string physical_id;
    for (std::string line; std::getline(in, line);) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = trim(line.substr(0, colon));
      std::string value = trim(line.substr(colon + 1));
      // Each "processor" line opens a block, so brands and mhz grow together and their size is the
      // number of logical CPUs. Clearing physical_id keeps a block without one from inheriting the
      // previous block's.
      if (key == "processor") {
        brands.emplace_back();
        mhz.emplace_back();
        physical_id.clear();
      } else if (brands.empty()) {
        // Before the first block there is no entry to fill, and back() on an empty vector is
        // undefined.
        continue;
      } else if (key == "model name") {
        brands.back() = value;
      } else if (key == "cpu MHz") {
        mhz.back() = parse_number<double>(value);
      } else if (key == "physical id") {
        physical_id = value;
      } else if (key == "core id") {
        // Threads of one core repeat the same pair, which the set keeps once: 8 logical CPUs with
        // 2 threads per core leave 4 entries. The package id is part of the pair because core ids
        // repeat between sockets. "physical id" has to come before "core id" within a block.
        cores.emplace(physical_id, value);
      }
    }
  }
  Json cpu;
  cpu["brand"] = brands.empty() ? Json(nullptr) : Json(brands.front());
  cpu["physicalCores"] = cores.empty() ? Json(nullptr) : u32_or_null(static_cast<double>(cores.size()));
  cpu["logicalCores"] = u32_or_null(static_cast<double>(brands.size()));
  cpu["frequencyMhz"] = brands.empty() ? Json(nullptr) : u32_or_null(mhz.front());
  if (brands.empty()) {
    cpu["usagePercent"] = nullptr;
  } else {
    double sum = 0;
    for (size_t i = 0; i < second.size() && i < first.size(); ++i) {
      // std::min turns a counter that went backwards into a difference of 0 instead of an unsigned
      // wrap. With total 1000 to 1100 and busy 150 to 175, this CPU adds 25 percent.
      uint64_t dt = second[i].total - std::min(first[i].total, second[i].total);
      uint64_t db = second[i].busy - std::min(first[i].busy, second[i].busy);
      if (dt > 0) sum += 100.0 * static_cast<double>(db) / static_cast<double>(dt);
    }
    // The mean over the logical CPUs: loads of 100, 50, 0 and 50 give 50. The divisor is not zero,
    // since the empty case was taken above.
    cpu["usagePercent"] = f32_json(static_cast<float>(sum / static_cast<double>(brands.size())));
  }
  return cpu;
}

// ----- memory -----

Json memory_diagnostic(const fs::path& root) {
  std::map<std::string, uint64_t> kb;
  if (auto text = read_text(under(root, "/proc/meminfo"))) {
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::istringstream v(line.substr(colon + 1));
      uint64_t n = 0;
      // Extraction stops at the unit, so "16384 kB" stores 16384, which bytes() below turns into
      // 16777216.
      if (v >> n) kb[line.substr(0, colon)] = n;
    }
  }
  auto bytes = [&](const char* key) -> std::optional<uint64_t> {
    auto it = kb.find(key);
    if (it == kb.end()) return std::nullopt;
    return it->second * 1024;
  };
  // A double holds whole numbers exactly up to 2^53, far above real memory sizes in bytes.
  auto num = [](std::optional<uint64_t> v) { return v ? Json(static_cast<double>(*v)) : Json(nullptr); };
  auto total = bytes("MemTotal"), avail = bytes("MemAvailable");
  auto swap_total = bytes("SwapTotal"), swap_free = bytes("SwapFree");
  Json mem;
  mem["totalBytes"] = num(total);
  mem["availableBytes"] = num(avail);
  // Needs both readings, otherwise null; std::min keeps the unsigned subtraction from wrapping.
  mem["usedBytes"] = total && avail ? num(*total - std::min(*avail, *total)) : Json(nullptr);
  mem["swapTotalBytes"] = num(swap_total);
  mem["swapUsedBytes"] = swap_total && swap_free ? num(*swap_total - std::min(*swap_free, *swap_total)) : Json(nullptr);
  return mem;
}

// ----- GPUs through lspci -----

std::optional<std::string> run_with_limit(const std::string& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit) {
  int pipefd[2];
  // O_CLOEXEC keeps the pipe's own descriptors out of the child, which gets only the copy made as
  // its standard output. A stray write end there or in the parent would hold back end of file.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // argv only borrows these strings, and posix_spawnp does not modify them, which is what makes
  // the const_cast acceptable.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return std::nullopt;
  }
  ::fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool exited = false;
  // Each round drains the pipe, polls the child and sleeps 5 ms. Reading while the child still
  // runs matters: one that fills the pipe would block in write and not exit.
  while (true) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    // Once reaped, the child must not be waited for or killed again, because its pid may be
    // reused.
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) exited = true;
    // n is 0 only at end of file. A read that fails with EAGAIN means the pipe is empty but some
    // process still holds its write end, so the loop goes on until the deadline.
    if (exited && n == 0) break;  // child gone and pipe drained
    if (exited && n < 0 && errno != EAGAIN && errno != EINTR) break;
    // On timeout the partial output is dropped; a child still running is killed and then waited
    // for, so that no zombie remains.
    if (std::chrono::steady_clock::now() >= deadline) {
      if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
      ::close(pipefd[0]);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(pipefd[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// ----- disks -----

std::string unescape_mount_field(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The kernel writes blanks and backslashes in these fields as a backslash and three octal
    // digits: \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space. Skipping 3 here plus the loop's own
    // step passes all four characters.
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
      out += static_cast<char>(v);
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<bool> is_removable(const fs::path& root, const std::string& device) {
  std::string name = fs::path(device).filename().string();
  std::error_code ec;
  fs::path block = under(root, "/sys/class/block") / name;
  // A whole disk has its own "removable" file, but a partition does not. Resolving the class link
  // of sda1 leads to a directory inside that of sda, so the parent supplies the answer.
  for (const fs::path& p : {block, fs::canonical(block, ec).parent_path()}) {
    if (auto t = read_text(p / "removable")) return trim(*t) == "1";
  }
  return false;
}

Json disks_diagnostic(const fs::path& root) {
  Json disks = Json::array();
  auto text = read_text(under(root, "/proc/mounts"));
  if (!text) return disks;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string dev, mount, type;
    if (!(f >> dev >> mount >> type)) continue;
    if (!dev.starts_with("/dev/")) continue;  // pseudo and network file systems
    // Decoding waits until the line is split; earlier, a space in a mount point would shift the
    // fields.
    dev = unescape_mount_field(dev);
    mount = unescape_mount_field(mount);
    struct statvfs vfs {};
    // A mount that cannot be queried is left out of the list.
    if (::statvfs(under(root, mount).c_str(), &vfs) != 0) continue;
    Json d;
    d["name"] = utf8::to_valid_lossy(dev);
    d["mountPoint"] = utf8::to_valid_lossy(mount);
    // Block counts are in units of f_frsize, and converting before multiplying avoids integer
    // overflow. f_bavail below excludes blocks reserved for privileged users.
    d["totalBytes"] = static_cast<double>(vfs.f_blocks) * static_cast<double>(vfs.f_frsize);
    d["availableBytes"] = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
    d["fileSystem"] = utf8::to_valid_lossy(type);
    d["isRemovable"] = is_removable(root, dev).value_or(false);
    disks.push_back(std::move(d));
  }
  return disks;
}

}  // namespace

Json gpus_from_lspci_output(std::string_view output) {
  Json gpus = Json::array();
  // Cleaned up first, since serialising a string with invalid UTF-8 would throw by default.
  std::istringstream in(utf8::to_valid_lossy(output));
  for (std::string line; std::getline(in, line);) {
    // A substring search, because the -nn option puts a numeric code after the class name. The
    // whole matching line becomes the GPU's name.
    if (line.find("VGA compatible controller") == std::string::npos &&
        line.find("3D controller") == std::string::npos)
      continue;
    Json g;
    g["name"] = line;
    g["vendor"] = nullptr;
    g["driverVersion"] = nullptr;
    g["vramBytes"] = nullptr;
    gpus.push_back(std::move(g));
  }
  return gpus;
}

Json battery_diagnostic(const fs::path& dir) {
  // The first "BAT" entry in the order the directory yields them.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return nullptr;
  std::optional<std::string> name;
  while (const dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with("BAT")) {
      name = e->d_name;
      break;
    }
  }
  ::closedir(d);
  if (!name) return nullptr;
  fs::path bat = dir / *name;
  auto field = [&](const char* f) -> std::optional<std::string> {
    auto t = read_text(bat / f);
    if (!t) return std::nullopt;
    return trim(*t);
  };
  auto capacity_text = field("capacity");
  // Without a readable capacity there is no battery object at all; a missing status, energy or
  // power affects only its own field.
  if (!capacity_text) return nullptr;
  auto capacity = parse_number<float>(*capacity_text);
  if (!capacity) return nullptr;
  auto status = field("status");
  std::optional<double> energy, power;
  if (auto e = field("energy_now")) energy = parse_number<double>(*e);
  if (auto p = field("power_now")) power = parse_number<double>(*p);
  Json b;
  b["levelPercent"] = f32_json(*capacity);
  // "Full" counts as charging too, and a missing status gives false.
  b["charging"] = status && (*status == "Charging" || *status == "Full");
  // Energy in µWh over power in µW gives hours: 30000000 / 10000000 * 60 is 180 minutes. Zero
  // power is excluded because it would divide by zero.
  if (energy && power && *power != 0.0) {
    double minutes = *energy / *power * 60.0;
    // from_chars accepts "nan" and "inf", so the quotient can be NaN, which clamp would pass on to
    // an undefined cast.
    if (std::isnan(minutes)) {
      b["timeToEmptyMinutes"] = nullptr;
    } else {
      // Clamping first keeps the cast in range; a negative power reading ends up as 0.
      minutes = std::clamp(minutes, 0.0, 4294967295.0);
      b["timeToEmptyMinutes"] = static_cast<uint32_t>(minutes);
    }
  } else {
    b["timeToEmptyMinutes"] = nullptr;
  }
  return b;
}

Json collect_system_diagnostic_from(const DiagnosticSources& src) {
  Json os = os_diagnostic(src.root);
  Json cpu = cpu_diagnostic(src);
  Json memory = memory_diagnostic(src.root);

  // Json keeps insertion order, so the order of the assignments below is the key order of the
  // reply.
  Json diag;
  auto host = read_text(under(src.root, "/proc/sys/kernel/hostname"));
  diag["hostname"] = host ? Json(trim(*host)) : Json(nullptr);
  diag["appVersion"] = src.app_version;
  diag["frameworkVersion"] = kFrameworkVersion;
  diag["buildTarget"] = kBuildTarget;
  std::optional<double> uptime;
  if (auto t = read_text(under(src.root, "/proc/uptime"))) {
    std::istringstream in(*t);
    double v;
    // Takes the first number in the file and drops the fraction: 5321.87 becomes 5321.
    if (in >> v) uptime = std::floor(v);
  }
  diag["uptimeSeconds"] = u32_or_null(uptime);
  diag["os"] = std::move(os);
  diag["cpu"] = std::move(cpu);
  diag["memory"] = std::move(memory);
  auto lspci = run_with_limit(src.lspci, {"-mm", "-nn"}, src.lspci_limit);
  // The array is empty both when the program fails or times out and when it lists no matching
  // device.
  diag["gpus"] = lspci ? gpus_from_lspci_output(*lspci) : Json::array();
  diag["disks"] = disks_diagnostic(src.root);
  diag["battery"] = battery_diagnostic(under(src.root, "/sys/class/power_supply"));
  return diag;
}

// Sets only the version; the other sources keep the defaults of DiagnosticSources.
Outcome collect_system_diagnostic(shell::AppHandle& app) {
  DiagnosticSources src;
  src.app_version = app.context().package.version;
  return collect_system_diagnostic_from(src);
}

}  // namespace vorn::commands
