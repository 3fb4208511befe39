/*
 * Limits the bytes held at once with one atomic total that leases share. grow() reserves before
 * the caller uses the bytes, and release(), run by destruction and by move assignment, gives them
 * back.
 */
#include "commands/byte_budget.hpp"

#include <atomic>
#include <utility>

namespace vorn::commands {

struct ByteBudget::State {
  explicit State(uint64_t limit) : limit(limit) {}
  const uint64_t limit;
  std::atomic<uint64_t> in_flight{0};
};

ByteBudget::ByteBudget(uint64_t limit) : state_(std::make_shared<State>(limit)) {}

uint64_t ByteBudget::limit() const { return state_->limit; }

uint64_t ByteBudget::in_flight() const { return state_->in_flight.load(std::memory_order_relaxed); }

ByteBudget::Lease::Lease(Lease&& other) noexcept
    : state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0)) {}

ByteBudget::Lease& ByteBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ByteBudget::Lease::~Lease() { release(); }

bool ByteBudget::Lease::grow(uint64_t bytes) {
  if (state_ == nullptr) return false;
  uint64_t held = state_->in_flight.load(std::memory_order_relaxed);
  do {
    // Subtracting from the limit avoids overflow in the sum, and the first test keeps the
    // subtraction from wrapping. With limit 100 and 70 held, 30 more fits (70 > 70 is false), 31
    // does not (70 > 69).
    if (bytes > state_->limit || held > state_->limit - bytes) return false;
  } while (!state_->in_flight.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  bytes_ += bytes;
  return true;
}

void ByteBudget::Lease::release() noexcept {
  if (state_ != nullptr && bytes_ > 0) state_->in_flight.fetch_sub(bytes_, std::memory_order_relaxed);
  bytes_ = 0;
  state_.reset();
}

}  // namespace vorn::commands
