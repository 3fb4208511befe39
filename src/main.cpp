// The program entry: the start-up steps, in order, before the application exists.

#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "app/app_builder.hpp"
#include "app/initialize.hpp"
#include "vorn/base/panic.hpp"
#include "vorn/runtime/runtime.hpp"

namespace {

/// Runs before any static object is built: a closed standard descriptor
/// would otherwise be reused by the first file we open (and a stray write
/// to "standard error" would land in it), and a write to a pipe whose reader
/// is gone must fail with EPIPE rather than end the process.
__attribute__((constructor(101))) void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main() {
  using namespace vorn;

  // Process-wide cryptography set-up; a repeated initialisation just succeeds.
  (void)OPENSSL_init_ssl(0, nullptr);

  set_panic_hook(&initialize::panic_hook);
  install_terminate_handler();

  initialize::install_stderr_tee();

  const std::string product_name = initialize::read_product_name();

  std::shared_ptr<rt::Runtime> runtime;
  try {
    runtime = rt::Runtime::create();
  } catch (const PanicError&) {
    throw;  // already reported by the hook
  } catch (...) {
    panic("Failed building the Runtime");
  }

  runtime->block_on(initialize::async_main(runtime, product_name, &app_builder::build_and_run_app));

  runtime->shutdown();
  runtime.reset();
  return 0;
}
