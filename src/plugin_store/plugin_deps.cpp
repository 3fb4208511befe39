/*
 * Orders plugin ids with a topological sort: dependencies and the fixed rules become edges, ids
 * with no unmet edge are placed smallest first, and the input vector is then sorted by the
 * positions found. The store overload only supplies the lookup, so both share one algorithm. Ids
 * are neither added nor dropped.
 */
#include "plugin_store/plugin_deps.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "plugin_store/plugin_store.hpp"

namespace vorn::plugins {

namespace {
// First-party plugins that must load after another one: {plugin, loads after}.
constexpr std::pair<std::string_view, std::string_view> kFixedOrder[] = {
    {"quillrun", "vorn-server"},
    {"vorn-glimpse", "vorn-server"},
};
}  // namespace

void resolve_plugin_load_order(std::vector<std::string>& ids, const DependencyLookup& dependencies_of) {
  const std::set<std::string, std::less<>> present(ids.begin(), ids.end());
  std::vector<std::pair<std::string, std::string>> edges;  // (dependency, dependent)
  for (const auto& id : ids) {
    const auto* deps = dependencies_of(id);
    if (!deps) continue;
    // A dependency outside the list gives no edge, so it cannot hold its dependent back.
    for (const auto& d : *deps)
      if (present.contains(d)) edges.emplace_back(d, id);
  }
  for (const auto& [plugin, after] : kFixedOrder)
    if (present.contains(plugin) && present.contains(after)) edges.emplace_back(after, plugin);

  std::map<std::string, unsigned, std::less<>> unmet;
  std::map<std::string, std::vector<std::string>, std::less<>> dependents;
  for (const auto& id : present) unmet[id] = 0;
  for (const auto& [a, b] : edges) {
    dependents[a].push_back(b);
    // A pair listed twice counts twice here and stands twice in dependents, so the decrements
    // cancel out and the id is released once.
    ++unmet[b];
  }
  std::vector<std::string> ready;
  for (const auto& [id, n] : unmet)
    if (n == 0) ready.push_back(id);  // the map iterates in byte order already

  std::map<std::string, std::size_t, std::less<>> position;
  std::size_t next = 0;
  while (!ready.empty()) {
    std::string id = ready.front();
    ready.erase(ready.begin());
    position[id] = next++;
    std::vector<std::string> released;
    if (auto it = dependents.find(id); it != dependents.end()) {
      for (const auto& d : it->second)
        if (unmet[d]-- == 1) released.push_back(d);
    }
    ready.insert(ready.end(), released.begin(), released.end());
    // Sorting again keeps the smallest ready id in front: with b needing c, and d free, the order
    // is c, b, d.
    std::sort(ready.begin(), ready.end());
  }

  constexpr std::size_t kUnplaced = std::numeric_limits<std::size_t>::max();
  auto pos_of = [&](const std::string& id) {
    auto it = position.find(id);
    return it == position.end() ? kUnplaced : it->second;
  };
  // Ids on or behind a cycle share kUnplaced, so only a stable sort keeps their input order.
  std::stable_sort(ids.begin(), ids.end(),
                   [&](const std::string& a, const std::string& b) { return pos_of(a) < pos_of(b); });
}

void resolve_plugin_load_order(std::vector<std::string>& ids, const PluginStore& store) {
  resolve_plugin_load_order(ids, [&](std::string_view id) -> const std::vector<std::string>* {
    const auto* p = store.get(id);
    return p ? &p->dependencies : nullptr;
  });
}

}  // namespace vorn::plugins
