// The structurally shared entry list: every edit gives what a plain vector
// would, copies taken before an edit keep what they held, and a copy shares
// the entries it was not edited in.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "queue_fixtures.hpp"

namespace vorn::playback_queue {
namespace {

using fixtures::make_entry;

std::vector<std::string> ids_by_iteration(const EntryList& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e->id);
  return out;
}

std::vector<std::string> ids_by_position(const EntryList& list) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.size(); ++i) out.push_back(list[i]->id);
  return out;
}

EntryList list_of(std::size_t n, const std::string& prefix = "e") {
  std::vector<SharedEntry> entries;
  for (std::size_t i = 0; i < n; ++i) entries.emplace_back(make_entry(prefix + std::to_string(i)));
  return entries;
}

std::vector<std::string> model_of(std::size_t n, const std::string& prefix = "e") {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Random inserts, appends and erases across leaf boundaries (splits, leaves
// emptied, the list emptied and refilled), checked against a vector of ids;
// copies taken along the way must not see the later edits.
TEST(EntryList, EditsMatchAVectorAndLeaveEarlierCopiesAsTheyWere) {
  constexpr std::size_t kLeaf = EntryList::kLeafSize;
  std::mt19937 rng(7);
  for (std::size_t start : {std::size_t{0}, std::size_t{1}, kLeaf, kLeaf + 1, 3 * kLeaf + 5}) {
    SCOPED_TRACE("start " + std::to_string(start));
    EntryList list = list_of(start);
    std::vector<std::string> model = model_of(start);
    struct Kept {
      EntryList list;
      std::vector<std::string> model;
    };
    std::vector<Kept> kept;
    for (int step = 0; step < 3000; ++step) {
      if (rng() % 50 == 0) kept.push_back({list, model});
      const std::size_t n = model.size();
      const unsigned what = rng() % 10;
      const std::string id = "n" + std::to_string(step);
      // Shrinking runs while the list is long, so that it also empties.
      const bool shrink = (step / 500) % 2 == 1;
      if (n > 0 && (shrink ? what < 8 : what < 3)) {
        const std::size_t at = rng() % 3 == 0 ? (rng() % 2 ? 0 : n - 1) : rng() % n;
        list.erase(at);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
      } else if (what < 6) {
        list.push_back(make_entry(id));
        model.push_back(id);
      } else {
        const std::size_t at = rng() % 3 == 0 ? (n / kLeaf) * kLeaf : rng() % (n + 1);
        list.insert(at, make_entry(id));
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), id);
      }
      ASSERT_EQ(list.size(), model.size()) << "step " << step;
      ASSERT_EQ(list.empty(), model.empty());
    }
    EXPECT_EQ(ids_by_iteration(list), model);
    EXPECT_EQ(ids_by_position(list), model);
    for (const auto& k : kept) {
      EXPECT_EQ(ids_by_iteration(k.list), k.model);
      EXPECT_EQ(ids_by_position(k.list), k.model);
    }
  }
}

// A snapshot's copy is the state's list itself; an edit after it copies
// the one leaf it changes, so the other leaves' slots stay the very same
// objects in both lists.
TEST(EntryList, AnEditAfterACopySharesEveryLeafButTheOneItChanges) {
  constexpr std::size_t kLeaf = EntryList::kLeafSize;
  const std::size_t n = 10 * kLeaf;
  struct Case {
    const char* name;
    void (*edit)(EntryList&);
    std::size_t first_shared;  // the original's entries from here on stay shared
    std::ptrdiff_t shift;      // where they are in the edited list
  };
  const Case cases[] = {
      {"insert at the front", [](EntryList& l) { l.insert(0, make_entry("x")); }, kLeaf, 1},
      {"erase at the front", [](EntryList& l) { l.erase(0); }, kLeaf, -1},
      {"append", [](EntryList& l) { l.push_back(make_entry("x")); }, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EntryList original = list_of(n);
    EntryList edited = original;
    c.edit(edited);
    EXPECT_EQ(ids_by_iteration(original), model_of(n)) << "the copy was changed";
    for (std::size_t i = c.first_shared; i < n; ++i)
      ASSERT_EQ(&original[i], &edited[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + c.shift)])
          << "entry " << i << " was copied";
  }
}

}  // namespace
}  // namespace vorn::playback_queue
