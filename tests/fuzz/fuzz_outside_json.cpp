// JSON read from outside the process without a record of its own: the page
// bridge's bounded tree reader with the conversion every route makes, and
// the GraphQL response reader. The tree reader and the strict text reader
// take and refuse the same texts (one nesting bound for both), and whatever
// the tree reader takes converts, so no route meets a tree it cannot walk.

#include <cstdlib>

#include <vorn/json/parse.hpp>

#include "metadata/graphql_records.hpp"
#include "round_trip.hpp"

void fuzz::outside_json(std::string_view text) {
  auto tree = vorn::json::parse_tree(text);
  auto strict = vorn::json::parse(text);
  if (tree.has_value() != strict.has_value()) std::abort();
  if (tree) {
    auto value = vorn::json::from_nlohmann(*tree);
    if (!value) std::abort();
    (void)vorn::json::dump(vorn::json::to_ordered(*value), vorn::json::Layout::compact);
  }
  if (auto response = vorn::graphql::decode_graphql_response(text); response && response->errors)
    (void)vorn::graphql::debug_text(*response->errors);
}
