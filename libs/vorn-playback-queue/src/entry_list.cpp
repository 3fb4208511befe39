#include <vorn/playback_queue/records.hpp>

#include <iterator>

namespace vorn::playback_queue {

EntryList::EntryList(std::vector<SharedEntry> entries) {
  if (entries.empty()) return;
  auto index = std::make_shared<Index>();
  index->leaves.reserve((entries.size() + kLeafSize - 1) / kLeafSize);
  index->ends.reserve(index->leaves.capacity());
  for (std::size_t at = 0; at < entries.size(); at += kLeafSize) {
    const std::size_t end = std::min(entries.size(), at + kLeafSize);
    auto first = std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(at));
    auto last = std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(end));
    index->leaves.push_back(std::make_shared<Leaf>(first, last));
    index->ends.push_back(end);
  }
  index_ = std::move(index);
}

namespace {

// True when `p` is the only reference: no copy holds it, and none can be made
// meanwhile (the list's owner makes them). Taking and dropping a reference
// then is an acquire on the count (a fence would do, but the thread
// sanitizer does not see fences), so the edit that follows is ordered after
// what the thread that dropped the last copy read before dropping it.
template <class T>
bool held_alone(const std::shared_ptr<T>& p) {
  if (p.use_count() != 1) return false;
  [[maybe_unused]] const std::shared_ptr<T> acquire = p;
  return true;
}

}  // namespace

EntryList::Index& EntryList::own_index() {
  if (!index_) index_ = std::make_shared<Index>();
  else if (!held_alone(index_)) index_ = std::make_shared<Index>(*index_);
  return *index_;
}

EntryList::Leaf& EntryList::own_leaf(Index& index, std::size_t k) {
  auto& leaf = index.leaves[k];
  if (!held_alone(leaf)) leaf = std::make_shared<Leaf>(*leaf);
  return *leaf;
}

void EntryList::insert(std::size_t i, SharedEntry entry) {
  Index& index = own_index();
  auto& ends = index.ends;
  if (index.leaves.empty()) {
    index.leaves.push_back(std::make_shared<Leaf>(Leaf{std::move(entry)}));
    ends.push_back(1);
    return;
  }
  // The leaf holding position i, or the last one for the end.
  auto k = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), i) - ends.begin());
  if (k == ends.size()) --k;
  const std::size_t start = k == 0 ? 0 : ends[k - 1];
  if (k + 1 == ends.size() && i == ends[k] && index.leaves[k]->size() >= kLeafSize) {
    // Appending to a full last leaf: a new leaf, leaving the full one shared.
    index.leaves.push_back(std::make_shared<Leaf>(Leaf{std::move(entry)}));
    ends.push_back(ends.back() + 1);
    return;
  }
  Leaf& leaf = own_leaf(index, k);
  leaf.insert(leaf.begin() + static_cast<std::ptrdiff_t>(i - start), std::move(entry));
  for (std::size_t j = k; j < ends.size(); ++j) ++ends[j];
  if (leaf.size() > kLeafSize) {
    // Split in halves, so that inserts nearby copy half a leaf.
    const std::size_t half = leaf.size() / 2;
    auto upper = std::make_shared<Leaf>(std::make_move_iterator(leaf.begin() + static_cast<std::ptrdiff_t>(half)),
                                        std::make_move_iterator(leaf.end()));
    leaf.resize(half);
    index.leaves.insert(index.leaves.begin() + static_cast<std::ptrdiff_t>(k) + 1, std::move(upper));
    ends.insert(ends.begin() + static_cast<std::ptrdiff_t>(k), start + half);
  }
}

void EntryList::erase(std::size_t i) {
  Index& index = own_index();
  auto& ends = index.ends;
  const auto k = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), i) - ends.begin());
  const std::size_t start = k == 0 ? 0 : ends[k - 1];
  if (index.leaves[k]->size() == 1) {
    index.leaves.erase(index.leaves.begin() + static_cast<std::ptrdiff_t>(k));
    ends.erase(ends.begin() + static_cast<std::ptrdiff_t>(k));
    for (std::size_t j = k; j < ends.size(); ++j) --ends[j];
    if (ends.empty()) index_.reset();
    return;
  }
  Leaf& leaf = own_leaf(index, k);
  leaf.erase(leaf.begin() + static_cast<std::ptrdiff_t>(i - start));
  for (std::size_t j = k; j < ends.size(); ++j) --ends[j];
}

bool EntryList::operator==(const EntryList& other) const {
  if (index_ == other.index_) return true;
  return size() == other.size() && std::equal(begin(), end(), other.begin());
}

}  // namespace vorn::playback_queue
