// Scope objects of a grant applied to URLs and paths.

#include "vorn/shell/plugins/scope.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "vorn/shell/core/app_handle.hpp"
#include "vorn/url/url.hpp"

namespace vorn::shell {

namespace fs = std::filesystem;

namespace {

// One element of a compiled pattern.
struct GlobToken {
  enum class Kind { Literal, Any, AnyDeep, One } kind;
  char c = 0;
};

// Turns a pattern into tokens over bytes. "a\*b**" gives the literals a, * and b and one AnyDeep;
// a backslash at the very end stands for itself. There are no character classes: `[` and `{` are
// literals.
std::vector<GlobToken> compile_glob(std::string_view pattern) {
  std::vector<GlobToken> out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      out.push_back({GlobToken::Kind::Literal, pattern[++i]});
    } else if (c == '*') {
      bool deep = i + 1 < pattern.size() && pattern[i + 1] == '*';
      if (deep) ++i;
      out.push_back({deep ? GlobToken::Kind::AnyDeep : GlobToken::Kind::Any, 0});
    } else if (c == '?') {
      out.push_back({GlobToken::Kind::One, 0});
    } else {
      out.push_back({GlobToken::Kind::Literal, c});
    }
  }
  return out;
}

// The folder a "$NAME" of the XDG user-dirs file names ("XDG_DOWNLOAD_DIR").
std::optional<fs::path> xdg_user_dir(std::string_view key, const fs::path& home) {
  fs::path config;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c != nullptr && fs::path(c).is_absolute()) {
    config = c;
  } else {
    config = home / ".config";
  }
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  const std::string prefix = "XDG_" + std::string(key) + "_DIR=\"";
  while (std::getline(in, line)) {
    // A line holding just the prefix ends in a quote too, its opening one; the length test keeps
    // the subtraction below from going under zero.
    if (!line.starts_with(prefix) || line.size() < prefix.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    // `XDG_DOWNLOAD_DIR="$HOME/Downloads"` leaves "/Downloads" after the five characters of
    // `$HOME`. relative_path drops the slash, as appending an absolute path would replace `home`.
    if (value.starts_with("$HOME")) return home / fs::path(value.substr(5)).relative_path();
    if (fs::path(value).is_absolute()) return fs::path(value);
    // A relative value ends the search, and folder_variable uses its default.
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return fs::path(h);
  return std::nullopt;
}

std::optional<fs::path> env_dir(const char* name, const fs::path& fallback) {
  // A relative or empty value counts as unset. The result always holds a path, which
  // folder_variable relies on when it dereferences it.
  if (const char* v = std::getenv(name); v != nullptr && fs::path(v).is_absolute()) return fs::path(v);
  return fallback;
}

// A folder made canonical when it exists (links resolved), else only
// lexically normal.
fs::path canonical_folder(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

// The pattern with its leading "$NAME" replaced by that folder (canonical,
// escaped); nullopt when the variable is unknown.
std::optional<std::string> expand_path_pattern(std::string_view pattern, const AppHandle* app) {
  // Without a variable the pattern is used as written; links in it are not resolved.
  if (!pattern.starts_with('$')) return std::string(pattern);
  std::size_t end = 1;
  while (end < pattern.size() && pattern[end] != '/') ++end;
  auto folder = folder_variable(pattern.substr(1, end - 1), app);
  if (!folder) return std::nullopt;
  std::string base = canonical_folder(*folder).string();
  return glob_escape(base) + std::string(pattern.substr(end));
}

// Null for a missing or non-text member, so a scope object without the pattern asked for matches
// nothing. The pointer leads into `object` and is good only as long as that is.
const std::string* member_text(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

// Tracks which prefixes of `text` are reachable, token by token, with no backtracking. For "a*c"
// on "abc", `a` reaches 1, `*` reaches 1, 2 and 3, and `c` steps from 2 to 3, the full length, so
// it matches. In path mode `*` and `?` don't cross a `/` and `**` does; otherwise `*` and `**` are
// the same.
bool glob_match(std::string_view pattern, std::string_view text, bool path_mode) {
  const auto tokens = compile_glob(pattern);
  // reach[j]: the first i tokens can match the first j characters.
  std::vector<char> reach(text.size() + 1, 0), next(text.size() + 1, 0);
  reach[0] = 1;
  for (const auto& t : tokens) {
    std::fill(next.begin(), next.end(), 0);
    for (std::size_t j = 0; j <= text.size(); ++j) {
      if (!reach[j]) continue;
      switch (t.kind) {
        case GlobToken::Kind::Literal:
          if (j < text.size() && text[j] == t.c) next[j + 1] = 1;
          break;
        case GlobToken::Kind::One:
          if (j < text.size() && !(path_mode && text[j] == '/')) next[j + 1] = 1;
          break;
        case GlobToken::Kind::Any:
        case GlobToken::Kind::AnyDeep: {
          const bool stop_at_slash = path_mode && t.kind == GlobToken::Kind::Any;
          // The star may match nothing, so the position itself stays reachable.
          next[j] = 1;
          for (std::size_t k = j; k < text.size(); ++k) {
            if (stop_at_slash && text[k] == '/') break;
            next[k + 1] = 1;
          }
          break;
        }
      }
    }
    reach.swap(next);
  }
  return reach[text.size()] != 0;
}

std::string glob_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // compile_glob takes the character after a backslash literally, so escaping ones it gives no
    // meaning to, such as `[`, changes nothing in the match.
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::optional<fs::path> folder_variable(std::string_view name, const AppHandle* app) {
  auto home = home_dir();
  if (name == "HOME") return home;
  if (name == "TEMP") return fs::temp_directory_path();
  // These belong to the application and need its handle; without one they count as unknown.
  if (name == "APPDATA" || name == "APPLOCALDATA" || name == "APPLOG" || name == "APPCONFIG" ||
      name == "APPCACHE") {
    if (app == nullptr) return std::nullopt;
    if (name == "APPLOG") {
      auto d = app->app_log_dir();
      return d ? std::optional<fs::path>(*d) : std::nullopt;
    }
    if (name == "APPDATA" || name == "APPLOCALDATA") {
      auto d = app->app_data_dir();
      return d ? std::optional<fs::path>(*d) : std::nullopt;
    }
    if (!home) return std::nullopt;
    const char* env = name == "APPCONFIG" ? "XDG_CONFIG_HOME" : "XDG_CACHE_HOME";
    auto base = env_dir(env, *home / (name == "APPCONFIG" ? ".config" : ".cache"));
    return *base / app->context().identifier;
  }
  if (!home) return std::nullopt;
  if (name == "DATA" || name == "LOCALDATA") return env_dir("XDG_DATA_HOME", *home / ".local" / "share");
  if (name == "CONFIG") return env_dir("XDG_CONFIG_HOME", *home / ".config");
  if (name == "CACHE") return env_dir("XDG_CACHE_HOME", *home / ".cache");
  // The XDG user folders, with their usual defaults when the user-dirs file
  // does not name them.
  struct UserDir {
    std::string_view variable, key, fallback;
  };
  // Variable name, key in the user-dirs file, default folder. The first two can differ: AUDIO is
  // looked up as XDG_MUSIC_DIR and falls back to "Music" under home.
  static constexpr UserDir kUserDirs[] = {
      {"DOWNLOAD", "DOWNLOAD", "Downloads"}, {"DESKTOP", "DESKTOP", "Desktop"},
      {"DOCUMENT", "DOCUMENTS", "Documents"}, {"PICTURE", "PICTURES", "Pictures"},
      {"VIDEO", "VIDEOS", "Videos"},          {"AUDIO", "MUSIC", "Music"},
      {"PUBLIC", "PUBLICSHARE", "Public"},    {"TEMPLATE", "TEMPLATES", "Templates"},
  };
  for (const auto& d : kUserDirs) {
    if (name != d.variable) continue;
    if (auto found = xdg_user_dir(d.key, *home)) return found;
    return *home / d.fallback;
  }
  return std::nullopt;
}

std::string url_not_allowed_text(std::string_view url) {
  return "url not allowed on the configured scope: " + std::string(url);
}

// The check runs on the parsed URL's text, and that text is returned for the caller to use, so
// that what is sent is what was matched. Patterns run outside path mode, so one `*` spans slashes.
Result<std::string, std::string> check_url_scope(const CommandGrant& grant, std::string_view url) {
  auto parsed = url::Url::parse(url);
  if (!parsed) return vorn::fail("invalid URL " + std::string(url) + ": " + parsed.error());
  const std::string& href = parsed->href();
  auto matches = [&](const std::vector<nlohmann::json>& objects) {
    for (const auto& o : objects) {
      const std::string* pattern = member_text(o, "url");
      if (pattern != nullptr && glob_match(*pattern, href, false)) return true;
    }
    return false;
  };
  // An empty allow list refuses everything, and a deny match wins over an allow match.
  if (!matches(grant.allow) || matches(grant.deny)) return vorn::fail(url_not_allowed_text(url));
  return href;
}

Result<ScopedPath, std::string> check_path_scope(const CommandGrant& grant, const fs::path& path,
                                                 const AppHandle* app_handle, const std::optional<std::string>& app) {
  const std::string shown = path.string();
  if (!path.is_absolute()) return vorn::fail("path not allowed on the configured scope: " + shown + " (not absolute)");
  std::error_code ec;
  // Links and `..` are resolved before matching, so the patterns see where the path really leads.
  // canonical fails for a path that doesn't exist, which refuses it.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return vorn::fail("path not allowed on the configured scope: " + shown + ": " + ec.message());
  const std::string target = canonical.string();
  auto object_matches = [&](const nlohmann::json& o) {
    const std::string* pattern = member_text(o, "path");
    if (pattern == nullptr) return false;
    auto expanded = expand_path_pattern(*pattern, app_handle);
    return expanded && glob_match(*expanded, target, true);
  };
  // Deny objects are tried first and whatever `app` they name, so one match ends the check before
  // an allow object is looked at.
  for (const auto& o : grant.deny) {
    if (object_matches(o)) return vorn::fail("path not allowed on the configured scope: " + shown);
  }
  for (const auto& o : grant.allow) {
    if (!object_matches(o)) continue;
    const std::string* named = member_text(o, "app");
    // When the caller asks for an app, the object must name that one; otherwise the first matching
    // object wins and its app, if named, is returned.
    if (app && (named == nullptr || *named != *app)) continue;
    ScopedPath out{canonical, std::nullopt};
    if (named != nullptr) out.app = *named;
    return out;
  }
  return vorn::fail("path not allowed on the configured scope: " + shown);
}

}  // namespace vorn::shell
