#pragma once
// Applying the scope objects a call's grant carries (CommandGrant) to the
// URL or path the call names.
//
// A URL is admitted when an allow object {"url": pattern} matches it and no
// deny object does. The URL is first normalised by the WHATWG parser; the
// pattern is matched against that serialisation, and the caller must use
// exactly the serialisation it gets back (what was checked is what is used).
//
// A path is admitted the same way by {"path": pattern} objects, which may
// name in "app" the program that opens it. The path is made canonical first
// (".." and symbolic links resolved; it must exist), and a pattern's leading
// folder variable ("$HOME", "$DOWNLOAD", ...) is replaced by that folder,
// canonical too, with its glob characters escaped, before the pattern is
// matched. So neither ".." nor a link leads a path out of its folder, and a
// folder name holding "*" or "[" widens nothing.
//
// Patterns: "*" matches any run of characters except "/" in a path and any
// run at all in a URL; "**" any run, "/" included; "?" one character (not
// "/" in a path); "\" takes the next character literally.


#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/result.hpp"
#include "vorn/shell/core/ipc.hpp"

namespace vorn::shell {

/// Glob match of `text` against `pattern` (see above); `path_mode` stops
/// "*" and "?" at "/".
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text, bool path_mode);
/// `text` with every glob character ("*", "?", "[", "]", "{", "}", "\")
/// escaped by "\".
[[nodiscard]] std::string glob_escape(std::string_view text);

/// The folder a variable names ("HOME", "DOWNLOAD", "APPDATA", ...), not
/// canonicalised; nullopt for a name it does not know or a folder that
/// cannot be resolved. `app` gives the application's own folders.
class AppHandle;
[[nodiscard]] std::optional<std::filesystem::path> folder_variable(std::string_view name, const AppHandle* app);

/// "url not allowed on the configured scope: " + url.
[[nodiscard]] std::string url_not_allowed_text(std::string_view url);

/// Normalises `url` and checks it against the grant's "url" objects. The
/// result is the normalised URL; errors: a URL that does not parse, or
/// url_not_allowed_text.
[[nodiscard]] Result<std::string, std::string> check_url_scope(const CommandGrant& grant, std::string_view url);

struct ScopedPath {
  std::filesystem::path path;    // canonical
  std::optional<std::string> app;  // the "app" of the allow object that matched
};
/// Canonicalises `path` and checks it against the grant's "path" objects.
/// When `app` is given, only allow objects naming that program count.
[[nodiscard]] Result<ScopedPath, std::string> check_path_scope(const CommandGrant& grant, const std::filesystem::path& path,
                                                             const AppHandle* app_handle,
                                                             const std::optional<std::string>& app = std::nullopt);

}  // namespace vorn::shell
