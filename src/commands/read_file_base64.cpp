/*
 * Reads a regular file and returns its bytes as Base64, charging both to a byte budget. The
 * coroutine moves the work to the blocking pool, where one lease grows first for the file and then
 * for its text, each time before that memory is allocated. The lease is a local of
 * read_file_base64_with_limit, so it covers both buffers until that function returns. Reasons from
 * the lower steps are bare; that function adds the path.
 */
#include "commands/read_file_base64.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "vorn/base/syscall.hpp"
#include "vorn/log/log.hpp"

namespace vorn::commands {

namespace {
vorn::log::Logger kUtilsLog("Vorn::utils");

Result<void> take(ByteBudget::Lease& lease, uint64_t bytes) {
  if (lease.grow(bytes)) return {};
  const ByteBudget budget = lease.budget();
  return fail(fmt::format("reads in progress hold {} of the {} bytes allowed at once; this one needs {} more",
                          budget.in_flight(), budget.limit(), bytes));
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

ByteBudget read_file_base64_budget() {
  static const ByteBudget budget(kReadFileBase64InFlightBytes);
  return budget;
}

Result<std::string> read_regular_file(const std::string& path, uint64_t max_bytes, ByteBudget::Lease& lease) {
  // The file type is known only after fstat, so the flags must suit any path: O_NONBLOCK keeps a
  // FIFO without a writer from stalling the open, and O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) return fail(errno_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (static_cast<uint64_t>(st.st_size) > max_bytes)
    return fail(fmt::format("file is larger than the limit of {} bytes", max_bytes));
  VORN_TRY_VOID(take(lease, static_cast<uint64_t>(st.st_size)));
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  char spill[4096];  // what the file gained since fstat, if anything
  while (true) {
    // Once the buffer is full, reads go to spill, where 0 confirms the end of the file. If fstat
    // said 10 bytes and the file now has 13, the first read fills 10 and the next puts 3 in spill,
    // which are checked and charged before they are appended.
    const bool past_size = have == data.size();
    char* into = past_size ? spill : data.data() + have;
    const size_t room = past_size ? sizeof spill : data.size() - have;
    ssize_t n = ::read(f.fd, into, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    if (past_size) {
      if (have + static_cast<size_t>(n) > max_bytes)
        return fail(fmt::format("file is larger than the limit of {} bytes", max_bytes));
      VORN_TRY_VOID(take(lease, static_cast<uint64_t>(n)));
      data.append(spill, static_cast<size_t>(n));
    }
    have += static_cast<size_t>(n);
  }
  data.resize(have);  // the file may have shrunk since fstat
  return data;
}

Outcome read_file_base64_with_limit(const std::string& path, uint64_t max_bytes, ByteBudget budget) {
  kUtilsLog.info("📁 Reading file as base64: {}", path);
  ByteBudget::Lease lease = budget.lease();
  auto failed = [&](const std::string& reason) {
    return fail_text(fmt::format("Failed to read file '{}': {}", path, reason));
  };
  auto bytes = read_regular_file(path, max_bytes, lease);
  if (!bytes) return failed(bytes.error());
  // Padded Base64 writes 4 characters for every 3 bytes or part of 3: 10 bytes need (10 + 2) / 3 *
  // 4 = 16.
  if (auto room = take(lease, (bytes->size() + 2) / 3 * 4); !room) return failed(room.error());
  std::string text = base64_encode(*bytes);
  kUtilsLog.info("📁 Successfully read file as base64, size: {} bytes -> {} chars", bytes->size(), text.size());
  return Json(std::move(text));
}

rt::Awaitable<Outcome> read_file_base64(std::string path) {
  // File reads block: keep them off the runtime's workers.
  // Named locals, not temporaries inside the co_await expression
  // (libs/vorn-runtime/README.md, "Temporaries in co_await").
  auto read = [path] { return read_file_base64_with_limit(path, kReadFileBase64MaxBytes, read_file_base64_budget()); };
  auto runtime = rt::global_runtime();
  auto job = runtime->spawn_blocking(std::move(read));
  Outcome outcome = co_await std::move(job);
  co_return outcome;
}

}  // namespace vorn::commands
