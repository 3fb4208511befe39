#pragma once
// The command check applied to every call from a web view.
//
//   CommandAuthority auth(capability_tables().command_table);
//   Result<ScopeGrant, std::string> r =
//       auth.check({.window_label = "main", .local = true}, "plugin:window|title");
//
// Order: an unprefixed command from the application's own page skips the
// table (unless `checks_app_commands`); the channel-data fetch command is
// admitted; otherwise the exact key and then the wildcard key ("plugin:X|*")
// are looked up, refusals first; an admitted call carries the scope objects
// of its kept entries. A refusal is the text "Command {} not allowed by ACL".
// Immutable after construction: any thread may check concurrently.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/result.hpp"
#include "vorn/capabilities/command_table.hpp"

namespace vorn::capabilities {

/// Who makes a call.
struct CallSite {
  std::string_view window_label;
  std::string_view webview_label;
  /// True for a page the application serves itself (its embedded interface).
  bool local = false;
  /// The page's URL (matched by remote entries).
  std::string_view url;
};

/// The scope objects handed to an admitted command: allow and deny entries
/// of all kept grants, concatenated in entry order.
struct ScopeGrant {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

/// "Command {} not allowed by ACL".
[[nodiscard]] std::string not_allowed_by_acl(std::string_view command);

class CommandAuthority {
 public:
  /// `table` is copied. `channel_fetch_command` names the shell's own
  /// channel-data fetch command, admitted without a lookup (empty: none).
  explicit CommandAuthority(AllowedCommandTable table, std::string channel_fetch_command = {});

  [[nodiscard]] Result<ScopeGrant, std::string> check(const CallSite& site,
                                                      std::string_view command) const;

  [[nodiscard]] const AllowedCommandTable& table() const { return table_; }

 private:
  AllowedCommandTable table_;
  std::string channel_fetch_command_;
};

}  // namespace vorn::capabilities
