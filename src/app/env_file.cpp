/*
 * Finds the nearest ".env" file, checks it and copies its assignments into the process
 * environment, where read_var later picks them up. load_and_report drives the work: load_from
 * locates and reads the file and passes each line to parse_line, and report_line turns the outcome
 * into one message. The environment is the only shared state, so loading has to come before the
 * settings are read, and before other threads use the environment, since setenv is not
 * synchronised with them.
 */
#include "env_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "vorn/base/utf8.hpp"

namespace vorn::env_file {
namespace fs = std::filesystem;
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Plain ASCII ranges keep the result independent of the locale. A digit or a dot is accepted only
// after the first character.
bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

/// What may follow a closing quote: blanks, then nothing or a comment.
bool only_comment_left(std::string_view rest) {
  rest = trim_left(rest);
  return rest.empty() || rest.front() == '#';
}

// Takes the text after the opening quote. For a\tb" # note it returns a, a tab and b. An unknown
// escape keeps its backslash, so \d stays \d, and "$" is ordinary text because no variables are
// expanded.
Result<std::string> parse_double_quoted(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      if (!only_comment_left(s.substr(i + 1))) return fail("unexpected text after the closing quote");
      return out;
    }
    // A backslash that ends the line has nothing to escape; it is copied as text and the loop then
    // fails for want of a closing quote.
    if (c == '\\' && i + 1 < s.size()) {
      const char e = s[++i];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '"': case '\\': case '$': case '\'': out += e; break;
        default: out += '\\'; out += e; break;
      }
      continue;
    }
    out += c;
  }
  return fail("missing closing double quote");
}

// No escapes exist here: the first single quote ends the value, and a backslash before it is kept
// as text.
Result<std::string> parse_single_quoted(std::string_view s) {
  const auto end = s.find('\'');
  if (end == std::string_view::npos) return fail("missing closing single quote");
  if (!only_comment_left(s.substr(end + 1))) return fail("unexpected text after the closing quote");
  return std::string(s.substr(0, end));
}

// For a#b # note the first "#" follows a letter and stays; the second follows a blank and cuts the
// text, leaving a#b once the trailing blank is trimmed.
std::string parse_unquoted(std::string_view s) {
  // A comment starts at a '#' that follows a blank.
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '#' && is_blank(s[i - 1])) {
      s = s.substr(0, i);
      break;
    }
  }
  return std::string(trim_right(s));
}

/// Why the opened file must not be used, if it must not.
std::optional<std::string> unsafe_reason(const fs::path& path, const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return path.string() + " is not owned by the current user";
  // Mode 0644 passes; 0664 is refused for its group write bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return path.string() + " is writable by users other than its owner";
  return std::nullopt;
}

/// Reads the whole file; on a read error returns what was read and sets `ok`.
std::string read_all(int fd, bool& ok) {
  std::string text;
  char buf[8192];
  ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return text;
    if (n < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      ok = false;
      return text;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// Owns the descriptor so that each early return in load_from closes it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor number a second time.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> read_var(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing yields an empty string, not nullopt, so a caller's value_or default
  // does not apply to it.
  if (v == nullptr || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> find(const fs::path& start) {
  fs::path dir = start;
  for (;;) {
    fs::path candidate = dir / kFileName;
    std::error_code ec;
    // An error while looking, such as a folder that may not be searched, counts as no file here
    // and the climb goes on.
    if (fs::is_regular_file(candidate, ec)) return candidate;
    fs::path parent = dir.parent_path();
    // "/" is its own parent, and a relative start such as a/b runs out at an empty path; either
    // one ends the loop.
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

Result<std::optional<Assignment>> parse_line(std::string_view line) {
  // Files with CRLF line ends leave a carriage return here, which would otherwise become part of
  // an unquoted value.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!utf8::is_valid(line)) return fail("the line is not valid UTF-8");
  // The environment cannot hold a zero byte: a value would be cut short there
  // without a word.
  if (line.find('\0') != std::string_view::npos) return fail("the line holds a zero byte");
  line = trim_left(line);
  if (line.empty() || line.front() == '#') return std::optional<Assignment>{};
  // The blank is required so that names which merely begin with the word, as in exported=1, stay
  // whole.
  if (line.starts_with("export") && line.size() > 6 && is_blank(line[6])) line = trim_left(line.substr(6));

  std::size_t k = 0;
  if (k < line.size() && is_key_start(line[k])) {
    while (k < line.size() && is_key_char(line[k])) ++k;
  }
  if (k == 0) return fail("expected a variable name at the start of the line");
  std::string key(line.substr(0, k));
  std::string_view rest = trim_left(line.substr(k));
  if (rest.empty() || rest.front() != '=') return fail("expected \"=\" after the variable name " + key);
  // Blanks on both sides of "=" are dropped, so KEY = x and KEY=x give the same pair.
  rest = trim_left(rest.substr(1));

  std::string value;
  if (!rest.empty() && rest.front() == '"') {
    VORN_TRY(value, parse_double_quoted(rest.substr(1)));
  } else if (!rest.empty() && rest.front() == '\'') {
    VORN_TRY(value, parse_single_quoted(rest.substr(1)));
  } else {
    value = parse_unquoted(rest);
  }
  return std::optional<Assignment>(Assignment{std::move(key), std::move(value)});
}

Outcome load_from(const fs::path& start) {
  Outcome outcome;
  const auto path = find(start);
  // Outcome starts as NotFound, so the plain returns here and below report that kind.
  if (!path) return outcome;

  // Checks are made on the opened file, so a swap after the check is harmless;
  // O_NONBLOCK keeps a FIFO put in its place from blocking start-up.
  Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return outcome;
  struct stat st {};
  // A FIFO or other special file that took the name since find() looked is turned away here,
  // before anything is read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return outcome;
  if (auto reason = unsafe_reason(*path, st)) {
    outcome.kind = Outcome::Kind::Error;
    outcome.error = std::move(*reason);
    return outcome;
  }

  bool read_ok = true;
  const std::string text = read_all(fd.get(), read_ok);
  std::string_view rest = text;
  std::size_t line_no = 0;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // After a read error the last, possibly cut, line is not applied.
    if (nl == std::string_view::npos && !read_ok) break;
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Blank and comment lines are counted too, so the number in an error matches what an editor
    // shows.
    ++line_no;
    auto parsed = parse_line(line);
    if (!parsed) {
      outcome.kind = Outcome::Kind::Error;
      outcome.error = path->string() + " line " + std::to_string(line_no) + ": " + parsed.error();
      return outcome;
    }
    // Not overwriting also settles duplicates inside the file: the first assignment of a name
    // wins.
    if (*parsed) ::setenv((*parsed)->first.c_str(), (*parsed)->second.c_str(), /*overwrite=*/0);
  }
  if (!read_ok) return outcome;
  outcome.kind = Outcome::Kind::Loaded;
  outcome.path = *path;
  return outcome;
}

std::pair<std::string, bool> report_line(const Outcome& outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::Loaded:
      return {"✓ Environment variables loaded from: " + outcome.path.string() + "\n", false};
    case Outcome::Kind::NotFound:
      return {"ℹ No .env file found - using system environment variables only\n", false};
    case Outcome::Kind::Error:
      break;
  }
  return {"⚠ Error loading .env file: " + outcome.error + " - continuing with system environment variables\n",
          true};
}

void load_and_report() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  Outcome outcome;
  // When the working directory cannot be determined there is no search, and the default outcome is
  // reported as NotFound.
  if (!ec) outcome = load_from(cwd);
  const auto [line, to_stderr] = report_line(outcome);
  std::FILE* stream = to_stderr ? stderr : stdout;
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace vorn::env_file
