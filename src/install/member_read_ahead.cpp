#include "install/member_read_ahead.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <vorn/base/aligned_buffer.hpp>
#include <vorn/runtime/named_thread.hpp>

namespace vorn::plugins::packaging {

namespace {

// Four slots of 1 MiB: two in hand (one filling, one draining) and two in
// flight, enough to ride out the helper's uneven pace (a member's first read,
// a short member) without holding much memory.
constexpr std::size_t kAheadSlotBytes = std::size_t{1} << 20;
constexpr std::size_t kAheadSlots = 4;

// A run of one member's bytes in a slot; `starts` marks the run that opens
// the member (possibly empty, for a member without content).
struct AheadSegment {
  std::size_t pos;  // in the caller's order
  std::size_t offset;
  std::size_t length;
  bool starts;
};

struct AheadSlot {
  AlignedBuffer bytes{kAheadSlotBytes};
  std::size_t used = 0;
  std::vector<AheadSegment> segments;
  std::optional<MemberError> error;  // the read that ended the pass
  bool last = false;                 // nothing follows this slot
  void clear() {
    used = 0;
    segments.clear();
    error.reset();
    last = false;
  }
};

// The hand-over of slots between the helper (filling) and the caller
// (draining). Each slot is owned by one side at a time; the mutex guards the
// two queues and the two flags.
class AheadRing {
 public:
  AheadRing() {
    for (auto& s : slots_) empty_.push_back(&s);
  }

  // Helper: the next slot to fill; none once the caller stopped.
  AheadSlot* take_empty() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return stopped_ || !empty_.empty(); });
    if (stopped_) return nullptr;
    AheadSlot* s = empty_.front();
    empty_.pop_front();
    s->clear();
    return s;
  }
  void hand_full(AheadSlot* s) {
    {
      std::lock_guard lock(m_);
      full_.push_back(s);
    }
    cv_.notify_all();
  }
  // Helper: it has returned, whether it handed over its last slot or not.
  void filler_ended() {
    {
      std::lock_guard lock(m_);
      filler_ended_ = true;
    }
    cv_.notify_all();
  }
  [[nodiscard]] bool stopped() {
    std::lock_guard lock(m_);
    return stopped_;
  }

  // Caller: the next filled slot; none when the helper ended without one.
  AheadSlot* take_full() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return filler_ended_ || !full_.empty(); });
    if (full_.empty()) return nullptr;
    AheadSlot* s = full_.front();
    full_.pop_front();
    return s;
  }
  void give_back(AheadSlot* s) {
    {
      std::lock_guard lock(m_);
      empty_.push_back(s);
    }
    cv_.notify_all();
  }
  // Caller: it takes nothing more; the helper's waits end.
  void stop() {
    {
      std::lock_guard lock(m_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::array<AheadSlot, kAheadSlots> slots_;
  std::deque<AheadSlot*> empty_;
  std::deque<AheadSlot*> full_;
  bool stopped_ = false;
  bool filler_ended_ = false;
};

// The space of one member's read: the free end of the slot being filled,
// and the next empty slot once that one is full.
class AheadSpace final : public ContentSpace {
 public:
  AheadSpace(AheadRing& ring, AheadSlot*& cur, std::size_t pos) : ring_(ring), cur_(cur), pos_(pos) {}

  Result<std::span<std::byte>, std::string> lend() override {
    if (cur_->used == kAheadSlotBytes) {
      ring_.hand_full(cur_);
      cur_ = ring_.take_empty();
      if (!cur_) return fail(std::string("stopped"));
      cur_->segments.push_back(AheadSegment{pos_, 0, 0, false});
    }
    return std::span<std::byte>(cur_->bytes.data() + cur_->used, kAheadSlotBytes - cur_->used);
  }
  void filled(std::size_t n) override {
    cur_->segments.back().length += n;
    cur_->used += n;
  }

 private:
  AheadRing& ring_;
  AheadSlot*& cur_;
  std::size_t pos_;
};

// The helper's pass: every member read in order into the slots (a stored
// member straight from the file); the slot that holds a failure or the end
// is the last one handed over.
void fill_ahead(PackageArchive& archive, std::span<const std::size_t> order, AheadRing& ring) {
  AheadSlot* cur = ring.take_empty();
  if (!cur) return;
  for (std::size_t pos = 0; pos < order.size(); ++pos) {
    cur->segments.push_back(AheadSegment{pos, cur->used, 0, true});
    AheadSpace space(ring, cur, pos);
    auto read = archive.read_into(order[pos], space);
    if (!cur) return;  // the caller stopped
    if (!read) {
      if (ring.stopped()) return;
      cur->error = std::move(read).error();
      ring.hand_full(cur);
      return;
    }
  }
  cur->last = true;
  ring.hand_full(cur);
}

Result<void, MemberError> read_members_in_turn(PackageArchive& archive, std::span<const std::size_t> order,
                                               const MemberStart& start, const ContentSink& sink) {
  for (const std::size_t index : order) {
    start(index);
    VORN_TRY_VOID(archive.read(index, sink));
  }
  return {};
}

}  // namespace

Result<void, MemberError> read_members_ahead(PackageArchive& archive, std::span<const std::size_t> order,
                                             const MemberStart& start, const ContentSink& sink) {
  // What fits in one slot gains nothing from a second thread. The sizes are
  // the directory's claims; a false one changes only which path reads.
  std::uint64_t claimed = 0;
  for (const std::size_t index : order) claimed += archive.members().at(index).uncompressed_size;
  if (claimed <= kAheadSlotBytes) return read_members_in_turn(archive, order, start, sink);

  AheadRing ring;
  auto helper = rt::run_on_named_thread("vorn-pkg-read", 0, [&archive, order, &ring] {
    // Also when the pass throws: the caller's wait ends either way.
    struct Ended {
      AheadRing& ring;
      ~Ended() { ring.filler_ended(); }
    } ended{ring};
    fill_ahead(archive, order, ring);
  });
  if (!helper) return read_members_in_turn(archive, order, start, sink);
  struct Joined {
    AheadRing& ring;
    rt::JoinHandle<void>& helper;
    ~Joined() {
      ring.stop();
      (void)helper.join();
    }
  } joined{ring, *helper};

  for (;;) {
    AheadSlot* slot = ring.take_full();
    if (!slot) return fail(MemberError{"the package reader ended early", false});
    for (const AheadSegment& seg : slot->segments) {
      if (seg.starts) start(order[seg.pos]);
      if (seg.length == 0) continue;
      if (auto fed = sink(std::span<const std::byte>(slot->bytes.data() + seg.offset, seg.length)); !fed)
        return fail(MemberError{std::move(fed).error(), false});
    }
    if (slot->error) return fail(std::move(*slot->error));
    const bool last = slot->last;
    ring.give_back(slot);
    if (last) return {};
  }
}

}  // namespace vorn::plugins::packaging
