#include "commands/read_file_base64.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "vorn/log/log.hpp"

namespace vorn::commands {

namespace {
vorn::log::Logger kLog("Vorn::utils");

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> read_regular_file(const std::string& path, uint64_t max_bytes) {
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) return fail(errno_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (static_cast<uint64_t>(st.st_size) > max_bytes)
    return fail(fmt::format("file is larger than the limit of {} bytes", max_bytes));
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  while (true) {
    if (have == data.size()) {
      // The file may have grown since fstat; keep within the limit.
      if (data.size() >= max_bytes + 1) break;
      data.resize(std::min<uint64_t>(max_bytes + 1, data.size() + 65536));
    }
    ssize_t n = ::read(f.fd, data.data() + have, data.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > max_bytes) return fail(fmt::format("file is larger than the limit of {} bytes", max_bytes));
  data.resize(have);
  return data;
}

Outcome read_file_base64_with_limit(const std::string& path, uint64_t max_bytes) {
  kLog.info("📁 Reading file as base64: {}", path);
  auto bytes = read_regular_file(path, max_bytes);
  if (!bytes) return fail_text(fmt::format("Failed to read file '{}': {}", path, bytes.error()));
  std::string text = base64_encode(*bytes);
  kLog.info("📁 Successfully read file as base64, size: {} bytes -> {} chars", bytes->size(), text.size());
  return Json(std::move(text));
}

rt::Awaitable<Outcome> read_file_base64(std::string path) {
  // File reads block: keep them off the runtime's workers.
  // Named locals, not temporaries inside the co_await expression
  // (libs/vorn-runtime/README.md, "Temporaries in co_await").
  auto read = [path] { return read_file_base64_with_limit(path, kReadFileBase64MaxBytes); };
  auto runtime = rt::global_runtime();
  auto job = runtime->spawn_blocking(std::move(read));
  Outcome outcome = co_await std::move(job);
  co_return outcome;
}

}  // namespace vorn::commands
