/*
 * Starts pthreads with a name and an optional stack size, and remembers each thread's full name
 * beside the shortened one given to the OS. start() hands the name and body over in a heap block,
 * and the new thread names itself before running the body. A handle destroyed without join()
 * detaches its thread.
 */
#include "vorn/runtime/named_thread.hpp"

#include "vorn/base/panic.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace vorn::rt {

namespace {

thread_local std::string tls_full_name;
// Kept apart from the name, so that a name set to empty text still counts as set.
thread_local bool tls_named = false;

constexpr std::size_t kOsNameMax = 15;  // the kernel keeps 16 bytes with the terminator

std::string os_name_of(const std::string& name) {
  // Cut at a UTF-8 character boundary so the OS name stays valid text.
  if (name.size() <= kOsNameMax) return name;
  // name[cut] is the first byte dropped, and the cut moves back while that byte continues a
  // character. A two-byte character at indexes 14 and 15 gives a cut of 14, so it is dropped
  // whole.
  std::size_t cut = kOsNameMax;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

struct StartArgs {
  std::string name;
  std::function<void()> body;
};

void* thread_entry(void* raw) {
  std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(raw));
  set_current_thread_name(args->name);
  args->body();  // never throws: the body wraps fn with run_thread_body
  return nullptr;
}

std::size_t stack_size_for(std::size_t requested) {
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t p = page > 0 ? static_cast<std::size_t>(page) : 4096;
  std::size_t size = std::max<std::size_t>(requested, PTHREAD_STACK_MIN);
  // Rounds up to whole pages: with 4096-byte pages, 20000 becomes 20480.
  return (size + p - 1) / p * p;
}

}  // namespace

std::string ThreadPanic::message() const { return panic_payload_text(error); }

namespace detail {

NativeThread::~NativeThread() {
  if (handle_ != 0) pthread_detach(static_cast<pthread_t>(handle_));
}

void NativeThread::join() {
  if (handle_ == 0) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  // Zero marks the thread as joined, so the destructor doesn't detach it and a second join()
  // returns at once.
  handle_ = 0;
}

Result<NativeThread, SpawnError> NativeThread::start(const std::string& name, std::size_t stack_bytes,
                                                     std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0)
    return fail(SpawnError{"failed to spawn thread '" + name + "': " + std::strerror(rc)});
  if (stack_bytes != 0) {
    if (int rc = pthread_attr_setstacksize(&attr, stack_size_for(stack_bytes)); rc != 0) {
      pthread_attr_destroy(&attr);
      return fail(SpawnError{"failed to spawn thread '" + name + "': " + std::strerror(rc)});
    }
  }
  auto args = std::make_unique<StartArgs>(StartArgs{name, std::move(body)});
  pthread_t t{};
  // args still owns the block during the call, so a failed create frees it here. On success
  // thread_entry frees it, perhaps before release() runs, which only gives up the pointer and
  // doesn't touch the block.
  int rc = pthread_create(&t, &attr, &thread_entry, args.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(SpawnError{"failed to spawn thread '" + name + "': " + std::strerror(rc)});
  (void)args.release();  // owned by the thread now
  NativeThread nt;
  nt.handle_ = static_cast<unsigned long>(t);
  return nt;
}

// Nothing fn throws may leave the thread's entry function, as that would end the process. The
// exception is kept in error for the caller and reported at once.
void run_thread_body(const std::function<void()>& fn, std::exception_ptr& error) {
  try {
    fn();
  } catch (...) {
    error = std::current_exception();
    report_panic(error);
  }
}

}  // namespace detail

void set_current_thread_name(const std::string& name) {
  tls_full_name = name;
  tls_named = true;
  pthread_setname_np(pthread_self(), os_name_of(name).c_str());
}

std::string current_thread_name() {
  if (tls_named) return tls_full_name;
  char buf[32] = {};
  // A thread not named through set_current_thread_name() gets the name the OS holds, or an empty
  // string if that can't be read.
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0) return buf;
  return {};
}

// On Linux the main thread's id equals the process id.
bool is_main_thread() noexcept { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

}  // namespace vorn::rt
