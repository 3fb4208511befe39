/*
 * Writes a diagnostic report into the user's download directory and answers with its path.
 * user_download_dir() finds the directory from the XDG user-dirs configuration, and its result,
 * error included, goes to write_diagnostic_file_in(), which creates the directory, cleans the file
 * name and writes. Environment access goes through a lookup parameter, so the search can run
 * against other values.
 */
#include "commands/diagnostic_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "vorn/base/syscall.hpp"
#include "vorn/base/utf8.hpp"

namespace vorn::commands {

namespace fs = std::filesystem;

namespace {

bool allowed(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// An empty HOME counts as unset; the password database is the fallback.
std::optional<std::string> home_dir(const EnvLookup& env) {
  if (auto h = env("HOME"); h && !h->empty()) return h;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return std::string(pw->pw_dir);
  return std::nullopt;
}

// Value of XDG_DOWNLOAD_DIR="..." with the shell-style escapes the file uses.
std::optional<std::string> parse_user_dirs_value(std::string_view line) {
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR";
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos || line.substr(i, kKey.size()) != kKey) return std::nullopt;
  i = line.find_first_not_of(" \t", i + kKey.size());
  if (i == std::string_view::npos || line[i] != '=') return std::nullopt;
  i = line.find_first_not_of(" \t", i + 1);
  if (i == std::string_view::npos || line[i] != '"') return std::nullopt;
  std::string out;
  for (++i; i < line.size() && line[i] != '"'; ++i) {
    // A backslash is dropped and the next character taken literally, so \" adds a quote without
    // ending the value.
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    out += line[i];
  }
  if (i >= line.size()) return std::nullopt;  // no closing quote
  return out;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

// Separators become "_", so the result is a single path component: "a/b é.txt" gives "a_b__.txt".
// Dots are kept, so ".." stays as it is; like an empty name, it then names a directory, which the
// open for writing refuses.
std::string sanitize_diagnostic_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out += allowed(c) ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One "_" per encoded character: skip its continuation bytes.
    out += '_';
    ++i;
    while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

Result<fs::path> user_download_dir(const EnvLookup& env) {
  auto home = home_dir(env);
  fs::path config;
  if (auto x = env("XDG_CONFIG_HOME"); x && !x->empty() && fs::path(*x).is_absolute()) {
    config = *x;
  } else if (home) {
    config = fs::path(*home) / ".config";
  } else {
    return fail("home directory not found");
  }
  fs::path file = config / "user-dirs.dirs";
  std::ifstream in(file);
  if (!in) return fail("no user directory configuration at " + file.string());
  std::optional<std::string> value;
  for (std::string line; std::getline(in, line);) {
    // A later valid entry replaces an earlier one, as when a shell reads the file; lines that do
    // not parse leave the value alone.
    if (auto v = parse_user_dirs_value(line)) value = std::move(v);
  }
  if (!value) return fail("the user directory configuration " + file.string() + " names no download directory");
  // Only a leading $HOME is expanded. With home /home/me, "$HOME/Downloads" gives
  // /home/me/Downloads, while "$HOMEX" leaves the rest "X" and is refused.
  if (value->starts_with("$HOME")) {
    if (!home) return fail("home directory not found");
    std::string rest = value->substr(5);
    if (!rest.empty() && rest.front() != '/') return fail("invalid download directory entry: " + *value);
    return fs::path(*home + rest);
  }
  if (!value->starts_with("/")) return fail("invalid download directory entry: " + *value);
  return fs::path(*value);
}

Outcome write_diagnostic_file_in(const Result<fs::path>& dir, const std::string& filename,
                                 const std::string& content) {
  if (!dir) return fail_text("download dir unavailable: " + dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail_text("mkdir failed: " + ec.message());
  fs::path target = *dir / sanitize_diagnostic_file_name(filename);
  // O_NOFOLLOW: a link planted under the report's name must not redirect the
  // write. O_NONBLOCK: a FIFO planted there must not hang the calling thread;
  // anything but a regular file is refused.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return fail_text("write failed: " + errno_text(errno));
  struct stat st {};
  // Checks the open descriptor rather than the path, so the answer concerns the very file that
  // will be written.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail_text("write failed: not a regular file");
  }
  if (const int err = write_all(fd, content); err != 0) {
    ::close(fd);
    return fail_text("write failed: " + errno_text(err));
  }
  // close() can report a write error that was delayed, so success is claimed only after it.
  if (::close(fd) != 0) return fail_text("write failed: " + errno_text(errno));
  // Paths are raw bytes on Linux, but a JSON string must be UTF-8; invalid bytes are replaced in
  // the reply only.
  return utf8::to_valid_lossy(target.string());
}

Outcome write_diagnostic_file(shell::AppHandle&, const std::string& filename, const std::string& content) {
  return write_diagnostic_file_in(user_download_dir(), filename, content);
}

}  // namespace vorn::commands
