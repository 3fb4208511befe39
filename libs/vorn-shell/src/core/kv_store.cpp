// The key-value store's files: reading, and the atomic write.

#include "vorn/shell/core/kv_store.hpp"

#include "vorn/base/atomic_file.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>


namespace vorn::shell {

namespace fs = std::filesystem;

namespace {

std::string errno_message(int err) { return std::strerror(err); }

}  // namespace

// Runs before a name is joined to a directory, because joining an absolute path would replace the
// directory altogether. "a.json" passes, "../a.json" fails on its slash, and ".." has no slash, so
// it needs the last test.
Result<void, std::string> check_store_file_name(std::string_view name) {
  auto refuse = [&](std::string_view why) {
    // Cuts the quoted name at its first NUL; without one, find() gives npos and substr() keeps the
    // whole name.
    return vorn::fail(std::string("invalid store file name \"") + std::string(name.substr(0, name.find('\0'))) +
                      "\": " + std::string(why));
  };
  if (name.empty()) return refuse("it is empty");
  if (name.find('\0') != std::string_view::npos) return refuse("it holds a NUL character");
  if (name.find('/') != std::string_view::npos) return refuse("it must be a plain file name without \"/\"");
  if (name == "." || name == "..") return refuse("it must name a file in the application data directory");
  return {};
}

struct KvStore::Values {
  nlohmann::json json;
};

KvStore::KvStore(fs::path path, nlohmann::json values)
    : path_(std::move(path)), values_(std::make_unique<Values>(Values{std::move(values)})) {}

// Defined here, where Values is complete, because unique_ptr must see the full type to delete it.
KvStore::~KvStore() = default;

namespace {

// The values of the store file at `path`: an empty object when it does not
// exist. The file is opened without following a link, so a link planted
// under a store's name cannot make the store read (or, by a later save,
// replace) a file elsewhere.
Result<nlohmann::json, std::string> read_store_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // errno is copied at once, since building the message may make calls that change it.
    int err = errno;
    if (err == ENOENT) return nlohmann::json::object();
    // O_NOFOLLOW makes open() fail with ELOOP when the last path component is a link.
    if (err == ELOOP) return vorn::fail("failed to read store " + path.string() + ": it is a symbolic link");
    return vorn::fail("failed to read store " + path.string() + ": " + errno_message(err));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before data arrives; that is no failure, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close(), which may set errno itself.
      int err = errno;
      ::close(fd);
      return vorn::fail("failed to read store " + path.string() + ": " + errno_message(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // With exceptions off, a syntax error comes back as a discarded value. An empty file is not
  // valid JSON either, so it is refused, while a missing file gives an empty store.
  auto values = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (values.is_discarded()) return vorn::fail("failed to read store " + path.string() + ": not valid JSON");
  if (!values.is_object()) return vorn::fail("failed to read store " + path.string() + ": not a JSON object");
  return values;
}

}  // namespace

Result<std::shared_ptr<KvStore>, std::string> KvStore::open(const fs::path& dir, std::string_view file_name) {
  VORN_TRY_VOID(check_store_file_name(file_name));
  fs::path path = dir / std::string(file_name);
  VORN_TRY(nlohmann::json values, read_store_file(path));
  return std::shared_ptr<KvStore>(new KvStore(std::move(path), std::move(values)));
}

namespace {

// The program's own files in the application data directory (with the
// copies and journals their writers keep beside them, "NAME.bak",
// "NAME-wal", ...): never taken over as an add-on store.
bool is_program_data_file(std::string_view name) {
  static constexpr std::string_view kOwn[] = {"vorn-native-settings.json", "appearance-settings.json",
                                             "registry.json",             "playback-queue.json",
                                             "downloads.db",              "download_queue.db",
                                             "updater-state.json"};
  for (std::string_view own : kOwn) {
    // The sizes are compared first, so the character after the prefix is read only when there is
    // one. "registry.json" and "downloads.db-wal" match; "registry.json5" does not.
    if (name.starts_with(own) && (name.size() == own.size() || name[own.size()] == '.' || name[own.size()] == '-'))
      return true;
  }
  return false;
}

// True when `path` names a plain file (a link is not followed).
bool is_plain_file(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Only ENOENT counts as absent. After another failure, such as a denied directory, open_addon()
// does not fall back to the earlier file but goes on to open(). A dangling link is present here,
// because lstat() looks at the link itself.
bool is_absent(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

// Opens a store in the add-on folder. If it has no file there yet, a plain file of the same name
// directly in the data directory supplies the first values, unless that name belongs to the
// program. The earlier file is left in place; once the new one exists, it is the one read.
Result<std::shared_ptr<KvStore>, std::string> KvStore::open_addon(const fs::path& data_dir,
                                                                std::string_view file_name) {
  VORN_TRY_VOID(check_store_file_name(file_name));
  const fs::path own_dir = data_dir / kAddonStoreFolder;
  const fs::path own = own_dir / std::string(file_name);
  const fs::path earlier = data_dir / std::string(file_name);
  if (is_absent(own) && !is_program_data_file(file_name) && is_plain_file(earlier)) {
    VORN_TRY(nlohmann::json values, read_store_file(earlier));
    std::shared_ptr<KvStore> store(new KvStore(own, std::move(values)));
    // Written out at once, so the next open finds the add-on's own file; if saving fails, the
    // caller gets the error and no store.
    VORN_TRY_VOID(store->save());
    return store;
  }
  return open(own_dir, file_name);
}

// Replaces the values in memory with those on disk, dropping changes not yet saved. The file is
// read before the lock is taken, and a failed read leaves the old values as they were. A file that
// has gone missing empties the store.
Result<void, std::string> KvStore::reload() {
  VORN_TRY(nlohmann::json values, read_store_file(path_));
  std::lock_guard lock(mutex_);
  values_->json = std::move(values);
  return {};
}

// Changes memory only, as set() and clear() do; the file keeps the key until save().
bool KvStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = values_->json.find(key);
  if (it == values_->json.end()) return false;
  values_->json.erase(it);
  return true;
}

void KvStore::clear() {
  std::lock_guard lock(mutex_);
  values_->json = nlohmann::json::object();
}

// Returns a copy, so the caller can walk it without the lock while other threads change the store.
nlohmann::json KvStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return values_->json;
}

// A key stored with a JSON null yields that null, not nullopt, which means the key is absent.
std::optional<nlohmann::json> KvStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_->json.find(key);
  if (it == values_->json.end()) return std::nullopt;
  return *it;
}

void KvStore::set(std::string_view key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  values_->json[std::string(key)] = std::move(value);
}

Result<void, std::string> KvStore::save() const {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    // Strings that are not valid UTF-8 get replacement characters; the default handler would throw
    // out of save(). The text is made under the lock and written after it is released, so disk
    // work does not block other users of the store.
    text = values_->json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  const fs::path dir = path_.parent_path();
  std::error_code ec;
  // A directory that already exists is no error here.
  fs::create_directories(dir, ec);
  if (ec) return vorn::fail("failed to create " + dir.string() + ": " + ec.message());

  if (auto written = write_file_atomically(path_, text); !written)
    return vorn::fail("failed to save store " + path_.string() + ": " + written.error());
  return {};
}

}  // namespace vorn::shell
