/*
 * Turns URL text into a Url by running a state machine over the cleaned bytes, with an optional
 * base Url to resolve against, and writes the parts back as one normalised string. Both Url::parse
 * overloads clean the input and give it to a fresh Parser, whose run() fills in the parts state by
 * state. The states share a read position, a scratch buffer and flags, so a state that hands over
 * must leave the position where the next one expects it. Url::serialise() runs last and stores the
 * href with the offsets that search() and hash() slice by.
 */
#include "vorn/url/url.hpp"

#include <fmt/format.h>

#include <array>
#include <iterator>

#include "host.hpp"
#include "percent.hpp"
#include "vorn/base/utf8.hpp"

namespace vorn::url {

namespace {

using detail::append_encoded;
using detail::EncodeSet;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;

// Lies outside 0 to 255, the range at() gives for real bytes, so a NUL byte in the input is not
// taken for the end.
constexpr int kEof = -1;

struct SchemePort {
  std::string_view scheme;
  int port;  // -1: none ("file")
};
constexpr std::array<SchemePort, 6> kSpecial{{{"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443},
                                              {"ws", 80}, {"wss", 443}}};

// Compares exactly, so the scheme must already be lower case; the parser lowers each letter as it
// collects one.
bool special_scheme(std::string_view scheme) {
  for (const auto& s : kSpecial) {
    if (s.scheme == scheme) return true;
  }
  return false;
}

// Accepts "C:" and, unless normalized_only is set, "C|". Checks on a stored path pass true,
// because the Path state has already rewritten the bar to a colon.
bool is_windows_drive_letter(std::string_view s, bool normalized_only = false) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// A drive letter counts only as a whole segment: "C:/x" and "C|" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (detail::ascii_lower(a[i]) != detail::ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// The input as the parser reads it: valid UTF-8, without leading and
// trailing C0 controls and spaces, without any tab or newline.
std::string clean_input(std::string_view input) {
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    char c = input[i];
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  if (!utf8::is_valid(out)) out = utf8::to_valid_lossy(out);
  return out;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  for (const auto& s : kSpecial) {
    if (s.scheme == scheme && s.port >= 0) return static_cast<std::uint16_t>(s.port);
  }
  return std::nullopt;
}

// The basic URL parser: one pass over the input through the states of the
// URL rules, filling a Url.
class Parser {
 public:
  // One Parser serves one parse, since run() moves the result out and resets no flag. The base may
  // be null, is not owned and must stay alive until run() returns.
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  Result<Url, std::string> run() {
    State state = State::SchemeStart;
    // The pointer moves one code point per step; a state may step it back
    // (to read a code point again) or restart it, as the rules say.
    for (p_ = 0;; ++p_) {
      // This is a single byte, not a whole character. The bytes of a multi-byte character match no
      // delimiter and are collected or encoded one by one.
      const int c = at(p_);
      switch (state) {
        case State::SchemeStart:
          if (is_ascii_alpha(c)) {
            buffer_.push_back(detail::ascii_lower(static_cast<char>(c)));
            state = State::Scheme;
          } else {
            state = State::NoScheme;
            // Cancels the loop's increment, so NoScheme reads this same byte; later states step
            // back for the same reason. At the end of the input it also lets the next state see
            // kEof before the loop stops.
            --p_;
          }
          break;

        case State::Scheme:
          if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer_.push_back(detail::ascii_lower(static_cast<char>(c)));
          } else if (c == ':') {
            url_.scheme_ = std::move(buffer_);
            buffer_.clear();
            if (url_.scheme_ == "file") {
              state = State::File;
            } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
              state = State::SpecialRelativeOrAuthority;
            } else if (special()) {
              state = State::SpecialAuthoritySlashes;
            } else if (at(p_ + 1) == '/') {
              state = State::PathOrAuthority;
              // Skips the first slash, so PathOrAuthority decides on the byte after it: "a:/p"
              // goes on to Path at "p" and stores the one segment "p".
              ++p_;
            } else {
              url_.opaque_path_ = true;
              // OpaquePath appends to path_[0], so this string must exist even when nothing
              // follows the colon.
              url_.path_.assign(1, std::string());
              state = State::OpaquePath;
            }
          } else {
            // Not a scheme after all: read the input again as relative.
            buffer_.clear();
            state = State::NoScheme;
            p_ = -1;
          }
          break;

        case State::NoScheme:
          if (!base_) return vorn::fail(fmt::format("invalid URL \"{}\": a relative URL needs a base", in_));
          // An opaque path has no segments to resolve against, so such a base accepts only a
          // fragment, as in "#x".
          if (base_->opaque_path_ && c != '#') {
            return vorn::fail(
                fmt::format("invalid URL \"{}\": the base URL \"{}\" has an opaque path", in_, base_->href_));
          }
          if (base_->opaque_path_) {
            url_.scheme_ = base_->scheme_;
            url_.opaque_path_ = true;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else {
            state = base_->scheme_ == "file" ? State::File : State::Relative;
            --p_;
          }
          break;

        case State::SpecialRelativeOrAuthority:
          if (c == '/' && at(p_ + 1) == '/') {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++p_;
          } else {
            state = State::Relative;
            --p_;
          }
          break;

        case State::PathOrAuthority:
          if (c == '/') {
            state = State::Authority;
          } else {
            state = State::Path;
            --p_;
          }
          break;

        case State::Relative:
          // special() looks at url_.scheme_, so the scheme must be copied before the backslash
          // test.
          url_.scheme_ = base_->scheme_;
          if (c == '/' || (special() && c == '\\')) {
            state = State::RelativeSlash;
          } else {
            copy_authority_from_base();
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            if (!begin_query_or_fragment(c, state) && c != kEof) {
              url_.query_.reset();
              shorten_path();
              state = State::Path;
              --p_;
            }
          }
          break;

        case State::RelativeSlash:
          // Two slashes start a new authority and keep only the base's scheme. One slash keeps the
          // base's authority, and path_ is still empty here, so "/p" replaces the whole path.
          if (special() && (c == '/' || c == '\\')) {
            state = State::SpecialAuthorityIgnoreSlashes;
          } else if (c == '/') {
            state = State::Authority;
          } else {
            copy_authority_from_base();
            state = State::Path;
            --p_;
          }
          break;

        case State::SpecialAuthoritySlashes:
          state = State::SpecialAuthorityIgnoreSlashes;
          if (c == '/' && at(p_ + 1) == '/') {
            ++p_;
          } else {
            --p_;
          }
          break;

        case State::SpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            state = State::Authority;
            --p_;
          }
          break;

        case State::Authority:
          if (c == '@') {
            // Everything up to the last "@" is userinfo; an earlier "@" is data.
            if (at_sign_seen_) buffer_.insert(0, "%40");
            at_sign_seen_ = true;
            // Only the first ":" splits name from password, and the flag outlives this loop. For
            // "a@b@h" the first pass adds "a" and the second "%40b", so the user name is "a%40b".
            for (char b : buffer_) {
              if (b == ':' && !password_seen_) {
                password_seen_ = true;
                continue;
              }
              append_encoded(password_seen_ ? url_.password_ : url_.username_, static_cast<unsigned char>(b),
                             EncodeSet::Userinfo);
            }
            buffer_.clear();
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (at_sign_seen_ && buffer_.empty()) {
              return vorn::fail(fmt::format("invalid URL \"{}\": no host after the credentials", in_));
            }
            p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
            buffer_.clear();
            state = State::Host;
          } else {
            buffer_.push_back(static_cast<char>(c));
          }
          break;

        case State::Host:
          // Colons inside "[::1]" belong to the address. An empty host before a port fails for
          // every scheme, while the branch below refuses it only for special ones.
          if (c == ':' && !inside_brackets_) {
            if (buffer_.empty()) return vorn::fail(fmt::format("invalid URL \"{}\": empty host", in_));
            VORN_TRY(url_.host_, detail::parse_host(buffer_, special()));
            buffer_.clear();
            state = State::Port;
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            --p_;
            if (special() && buffer_.empty()) return vorn::fail(fmt::format("invalid URL \"{}\": empty host", in_));
            VORN_TRY(url_.host_, detail::parse_host(buffer_, special()));
            buffer_.clear();
            state = State::PathStart;
          } else {
            if (c == '[') inside_brackets_ = true;
            if (c == ']') inside_brackets_ = false;
            buffer_.push_back(static_cast<char>(c));
          }
          break;

        case State::Port:
          if (is_ascii_digit(c)) {
            buffer_.push_back(static_cast<char>(c));
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (!buffer_.empty()) {
              std::uint32_t port = 0;
              for (char d : buffer_) {
                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                // Testing after each digit prevents overflow: port is at most 65535 before a step,
                // so no step exceeds 655359, however many digits follow.
                if (port > 65535) {
                  return vorn::fail(fmt::format("invalid URL \"{}\": port {} is out of range", in_, buffer_));
                }
              }
              if (default_port(url_.scheme_) == port) {
                url_.port_.reset();
              } else {
                url_.port_ = static_cast<std::uint16_t>(port);
              }
              buffer_.clear();
            }
            state = State::PathStart;
            --p_;
          } else {
            return vorn::fail(fmt::format("invalid URL \"{}\": the port is not a number", in_));
          }
          break;

        case State::File:
          url_.scheme_ = "file";
          // An empty host, unlike a missing one, makes serialise() write "//" even for "file:/x".
          // A "file" URL enters neither Authority nor Port, so it gets no credentials and no port.
          url_.host_ = std::string();
          if (c == '/' || c == '\\') {
            state = State::FileSlash;
          } else if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            url_.path_ = base_->path_;
            url_.query_ = base_->query_;
            if (!begin_query_or_fragment(c, state) && c != kEof) {
              url_.query_.reset();
              if (!starts_with_windows_drive_letter(rest())) {
                shorten_path();
              } else {
                url_.path_.clear();
              }
              state = State::Path;
              --p_;
            }
          } else {
            state = State::Path;
            --p_;
          }
          break;

        case State::FileSlash:
          if (c == '/' || c == '\\') {
            state = State::FileHost;
          } else {
            if (base_ && base_->scheme_ == "file") {
              url_.host_ = base_->host_;
              if (!starts_with_windows_drive_letter(rest()) && !base_->path_.empty() &&
                  is_windows_drive_letter(base_->path_[0], true)) {
                url_.path_.push_back(base_->path_[0]);
              }
            }
            state = State::Path;
            --p_;
          }
          break;

        case State::FileHost:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p_;
            if (is_windows_drive_letter(buffer_)) {
              // "file://C:/x": the drive letter is the path's first segment;
              // the buffer is read again as path.
              state = State::Path;
            } else if (buffer_.empty()) {
              url_.host_ = std::string();
              state = State::PathStart;
            } else {
              VORN_TRY(std::string host, detail::parse_host(buffer_, true));
              if (host == "localhost") host.clear();
              url_.host_ = std::move(host);
              buffer_.clear();
              state = State::PathStart;
            }
          } else {
            buffer_.push_back(static_cast<char>(c));
          }
          break;

        case State::PathStart:
          if (special()) {
            state = State::Path;
            if (c != '/' && c != '\\') --p_;
          } else if (!begin_query_or_fragment(c, state) && c != kEof) {
            state = State::Path;
            if (c != '/') --p_;
          }
          break;

        case State::Path:
          if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
            const bool slash = c == '/' || (special() && c == '\\');
            if (is_double_dot(buffer_)) {
              // A final ".." leaves a trailing slash: "/a/b/.." drops "b" and adds an empty
              // segment, giving "/a/". In "/a/../b" a slash follows, so nothing is added and the
              // path is "/b".
              shorten_path();
              if (!slash) url_.path_.emplace_back();
            } else if (is_single_dot(buffer_)) {
              if (!slash) url_.path_.emplace_back();
            } else {
              if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
                buffer_[1] = ':';
              }
              url_.path_.push_back(buffer_);
            }
            buffer_.clear();
            begin_query_or_fragment(c, state);
          } else {
            append_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::Path);
          }
          break;

        case State::OpaquePath:
          if (!begin_query_or_fragment(c, state) && c != kEof) {
            append_encoded(url_.path_[0], static_cast<unsigned char>(c), EncodeSet::C0Control);
          }
          break;

        case State::Query:
          if (c == '#' || c == kEof) {
            append_encoded(*url_.query_, buffer_, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
            buffer_.clear();
            if (c == '#') {
              url_.fragment_ = std::string();
              state = State::Fragment;
            }
          } else {
            buffer_.push_back(static_cast<char>(c));
          }
          break;

        case State::Fragment:
          if (c != kEof) append_encoded(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
          break;
      }
      // Position -1 also reads as kEof, but there it means that the input is about to be read from
      // its start, as after the restart in Scheme.
      if (at(p_) == kEof && p_ >= 0) break;
    }
    url_.serialise();
    return std::move(url_);
  }

 private:
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
    PathStart, Path, OpaquePath, Query, Fragment,
  };

  int at(std::ptrdiff_t i) const {
    // The cast keeps bytes of 0x80 and above positive; as a signed char, 0xFF would equal kEof.
    return i >= 0 && i < std::ssize(in_) ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)]) : kEof;
  }
  // The input from the current code point on.
  std::string_view rest() const {
    return p_ >= 0 && p_ < std::ssize(in_) ? std::string_view(in_).substr(static_cast<std::size_t>(p_))
                                           : std::string_view();
  }
  bool special() const { return special_scheme(url_.scheme_); }

  // At "?" or "#": starts the query or the fragment (empty so far).
  bool begin_query_or_fragment(int c, State& state) {
    // The result is false at the end of the input too, so callers that go on to handle ordinary
    // bytes test kEof themselves.
    if (c == '?') {
      url_.query_ = std::string();
      state = State::Query;
      return true;
    }
    if (c == '#') {
      url_.fragment_ = std::string();
      state = State::Fragment;
      return true;
    }
    return false;
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  // Drops the last path segment; a "file" URL keeps its drive letter.
  void shorten_path() {
    if (url_.scheme_ == "file" && url_.path_.size() == 1 && is_windows_drive_letter(url_.path_[0], true)) return;
    if (!url_.path_.empty()) url_.path_.pop_back();
  }

  std::string in_;
  const Url* base_;
  Url url_;
  // Signed, because a restart or a step back from 0 puts it at -1.
  std::ptrdiff_t p_ = 0;
  // The part being collected. States clear it when they hand over, except FileHost, which leaves a
  // drive letter in it for Path.
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool password_seen_ = false;
  bool inside_brackets_ = false;
};

Result<Url, std::string> Url::parse(std::string_view input) { return Parser(clean_input(input), nullptr).run(); }

Result<Url, std::string> Url::parse(std::string_view input, const Url& base) {
  return Parser(clean_input(input), &base).run();
}

void Url::serialise() {
  std::string out = scheme_;
  out += ':';
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += *host_;
    if (port_) out += fmt::format(":{}", *port_);
  }
  pathname_.clear();
  if (opaque_path_) {
    pathname_ = path_.empty() ? std::string() : path_[0];
  } else {
    for (const auto& segment : path_) {
      pathname_ += '/';
      pathname_ += segment;
    }
    // "web+demo:/.//p": without "/." the path would read as an authority.
    if (!host_ && path_.size() > 1 && path_[0].empty()) out += "/.";
  }
  out += pathname_;
  if (query_) {
    query_at_ = out.size();
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    fragment_at_ = out.size();
    out += '#';
    out += *fragment_;
  }
  href_ = std::move(out);
}

std::string_view Url::search() const {
  // A bare "?" gives an empty view although the href keeps it. Otherwise the extra 1 covers the
  // "?" itself. The view points into href_, so it must not outlive this Url or a change to it.
  if (!query_ || query_->empty()) return {};
  return std::string_view(href_).substr(query_at_, query_->size() + 1);
}

std::string_view Url::hash() const {
  if (!fragment_ || fragment_->empty()) return {};
  return std::string_view(href_).substr(fragment_at_, fragment_->size() + 1);
}

bool Url::is_special() const { return special_scheme(scheme_); }

}  // namespace vorn::url
