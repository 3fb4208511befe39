#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <utility>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "vorn/log/caps.hpp"
#include "vorn/log/config.hpp"
#include "vorn/log/log.hpp"
#include "vorn/log/log_file.hpp"

namespace vorn::log {

namespace {

// The libraries we link and the domains/targets they log under.
constexpr Cap kCaps[] = {
    {"glib::libsoup", Level::Info},          // HTTP implementation (client core)
    {"glib::libsoup-http2", Level::Info},    // HTTP/2
    {"glib::GLib-Net", Level::Info},         // TLS (glib-networking)
    {"glib::GLib-GIO", Level::Info},
    {"glib::Gtk", Level::Info},              // windowing layer of the shell
    {"glib::Gdk", Level::Info},
    {"glib::WebKit", Level::Info},           // web-view layer of the shell
    {"glib::WebKitGTK", Level::Info},
    {"Vorn::runtime", Level::Info},          // asynchronous run-time utilities
    {"vorn_net::http", Level::Info},         // asynchronous HTTP client
    {"vorn_net::blocking", Level::Warn},     // blocking HTTP client
    {"vorn_net::blocking::proto", Level::Warn},
    {"sqlite", Level::Info},                 // SQL toolkit
    {"avahi", Level::Info},                  // mDNS library
    {"glib::Mesa", Level::Warn},             // GPU stack
};

struct Sinks {
  std::shared_mutex mutex;
  Level global = Level::Info;
  bool to_stdout = true;
  std::shared_ptr<LogFile> file;
  std::function<void(const Record&)> webview;
  std::mutex stdout_mutex;
  // Web-view sink calls running now; counted under `mutex` (shared), so a
  // replacement under the exclusive lock sees every call of the old sink.
  std::atomic<std::size_t> webview_calls{0};
  std::mutex calls_mutex;
  std::condition_variable calls_done;
};

Sinks& sinks() {
  static Sinks* s = new Sinks();  // never destroyed: loggers outlive static teardown
  return *s;
}

std::atomic<unsigned> g_generation{1};

bool covers(std::string_view module, std::string_view target) {
  if (target.size() < module.size() || target.substr(0, module.size()) != module) return false;
  return target.size() == module.size() || target.substr(module.size(), 2) == "::";
}

thread_local bool t_in_webview_sink = false;

}  // namespace

std::span<const Cap> default_caps() { return kCaps; }

namespace {
// The length of the well-formed UTF-8 sequence at `i`, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  const auto second = static_cast<unsigned char>(s[i + 1]);
  if ((b == 0xE0 && second < 0xA0) || (b == 0xED && second > 0x9F) || (b == 0xF0 && second < 0x90) ||
      (b == 0xF4 && second > 0x8F))
    return 0;  // overlong, surrogate or past U+10FFFF
  return len;
}

// True when `b` needs no escaping and starts no UTF-8 sequence.
bool plain_ascii(unsigned char b) { return b >= 0x20 && b < 0x7F; }

// Appends `text` with control characters (C0, DEL and the C1 range
// U+0080..U+009F, which some terminals obey like ESC sequences) and bytes
// that are no part of a UTF-8 character escaped as "\n", "\r", "\t" or
// "\xNN", so it can neither start a line nor steer a terminal.
void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto b = static_cast<unsigned char>(c);
    if (plain_ascii(b)) {
      out += c;
      ++i;
      continue;
    }
    if (b >= 0x80) {
      // Whole characters pass; a byte that is no part of one is shown, so
      // the line stays valid UTF-8.
      const std::size_t len = utf8_sequence(text, i);
      const bool c1_control = len == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
      if (len != 0 && !c1_control) {
        out.append(text.substr(i, len));
        i += len;
        continue;
      }
      const std::size_t shown = c1_control ? 2 : 1;
      for (std::size_t k = 0; k < shown; ++k) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i + k]));
      i += shown;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\x{:02x}", b);
    }
    ++i;
  }
}
}  // namespace

std::string excerpt(std::string_view text, std::size_t max_bytes) {
  std::size_t keep = std::min(text.size(), max_bytes);
  // Back up to the first byte of a UTF-8 sequence the cut would split.
  if (keep < text.size())
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::string out;
  out.reserve(keep + 32);
  append_escaped(out, text.substr(0, keep));
  if (keep < text.size()) out += fmt::format("… ({} bytes)", text.size());
  return out;
}

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "INFO";
}

Level effective_level(std::string_view target) {
  Level global;
  {
    std::shared_lock lock(sinks().mutex);
    global = sinks().global;
  }
  size_t best = 0;
  Level level = global;
  for (const auto& c : kCaps) {
    if (covers(c.module, target) && c.module.size() >= best) {
      best = c.module.size();
      level = std::max(global, c.cap);
    }
  }
  return level;
}

std::string format_line(Level level, std::string_view target, std::string_view message) {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     level_name(level), target, message);
}

Logger::Logger(std::string target) : target_(std::move(target)) {}

bool Logger::enabled(Level l) const {
  unsigned gen = g_generation.load(std::memory_order_acquire);
  int cached = cached_level_.load(std::memory_order_relaxed);
  if (cached < 0 || cached_generation_.load(std::memory_order_relaxed) != gen) {
    cached = static_cast<int>(effective_level(target_));
    cached_level_.store(cached, std::memory_order_relaxed);
    cached_generation_.store(gen, std::memory_order_relaxed);
  }
  return static_cast<int>(l) >= cached;
}

void Logger::write(Level l, std::string_view raw) const {
  // Messages carry text from peers (server answers, device names): escaped
  // here as excerpt() does, uncut, once for every caller and sink, so a
  // record is always one line and passes no terminal control sequence.
  std::string message;
  if (std::all_of(raw.begin(), raw.end(), [](char c) { return plain_ascii(static_cast<unsigned char>(c)); })) {
    message = raw;
  } else {
    message.reserve(raw.size() + 16);
    append_escaped(message, raw);
  }
  Record rec{l, target_, message, format_line(l, target_, message)};
  std::shared_ptr<LogFile> file;
  std::function<void(const Record&)> webview;
  bool to_stdout;
  {
    std::shared_lock lock(sinks().mutex);
    file = sinks().file;
    webview = sinks().webview;
    to_stdout = sinks().to_stdout;
    if (webview) sinks().webview_calls.fetch_add(1, std::memory_order_acq_rel);
  }
  std::string line = rec.line + "\n";
  if (to_stdout) {
    std::lock_guard lock(sinks().stdout_mutex);
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
  }
  if (webview) {
    if (!t_in_webview_sink) {
      // A sink that logs (or whose callee logs) must not recurse into itself.
      t_in_webview_sink = true;
      try {
        webview(rec);
      } catch (...) {
      }
      t_in_webview_sink = false;
    }
    webview = nullptr;  // destroyed before the call counts as ended
    if (sinks().webview_calls.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(sinks().calls_mutex);
      sinks().calls_done.notify_all();
    }
  }
  if (file) file->append(line);
}

namespace {
// Waits until no call of a replaced web-view sink is still running, so what
// the old sink refers to may go once the replacement returns.
void wait_for_webview_calls() {
  // From inside a sink the call running on this thread would never end.
  if (t_in_webview_sink) return;
  std::unique_lock lock(sinks().calls_mutex);
  sinks().calls_done.wait(lock, [] { return sinks().webview_calls.load(std::memory_order_acquire) == 0; });
}
}  // namespace

void configure(const Config& config) {
  std::shared_ptr<LogFile> file;
  if (config.log_dir) {
    // Reuse the open file when the directory is unchanged, so the direct
    // writers keep their descriptor.
    auto current = shared_log_file();
    if (current && current->path().parent_path() == *config.log_dir) {
      file = current;
    } else if (auto opened = LogFile::open(*config.log_dir, config.max_file_bytes, config.keep_files)) {
      file = *opened;
    } else {
      std::string msg = "⚠️ Could not open the log file in " + config.log_dir->string() + ": " +
                        opened.error() + "\n";
      (void)!::write(STDERR_FILENO, msg.data(), msg.size());
    }
  }
  std::function<void(const Record&)> old;
  {
    std::unique_lock lock(sinks().mutex);
    sinks().global = config.global_level;
    sinks().to_stdout = config.to_stdout;
    sinks().file = file;
    old = std::exchange(sinks().webview, config.webview);
  }
  g_generation.fetch_add(1, std::memory_order_acq_rel);
  if (old) {
    old = nullptr;
    wait_for_webview_calls();
  }
}

void set_webview_sink(std::function<void(const Record&)> sink) {
  std::function<void(const Record&)> old;
  {
    std::unique_lock lock(sinks().mutex);
    old = std::exchange(sinks().webview, std::move(sink));
  }
  old = nullptr;
  wait_for_webview_calls();
}

std::shared_ptr<LogFile> shared_log_file() {
  std::shared_lock lock(sinks().mutex);
  return sinks().file;
}

}  // namespace vorn::log
