#pragma once
// A bound on the bytes that concurrent users hold at the same time.
//
//   ByteBudget budget(1 << 20);
//   ByteBudget::Lease lease = budget.lease();
//   if (!lease.grow(n)) ...refuse: other holders have taken the room...
//
// A lease gives its bytes back when it is destroyed. Copies of a ByteBudget
// share one budget, and a lease keeps that budget alive, so neither can
// outlive the other's state. Thread-safe.

#include <cstdint>
#include <memory>

namespace vorn::commands {

class ByteBudget {
  struct State;

 public:
  /// Bytes held by one user; move-only.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    /// Takes `bytes` more; false (holding what it held) when that would take
    /// the budget's total past its limit.
    [[nodiscard]] bool grow(uint64_t bytes);
    [[nodiscard]] uint64_t bytes() const { return bytes_; }
    /// The budget this lease draws on.
    [[nodiscard]] ByteBudget budget() const { return ByteBudget(state_); }

   private:
    friend class ByteBudget;
    explicit Lease(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release() noexcept;

    std::shared_ptr<State> state_;
    uint64_t bytes_ = 0;
  };

  explicit ByteBudget(uint64_t limit);

  /// A lease holding nothing yet.
  [[nodiscard]] Lease lease() const { return Lease(state_); }
  [[nodiscard]] uint64_t limit() const;
  /// Bytes all leases hold now.
  [[nodiscard]] uint64_t in_flight() const;

 private:
  explicit ByteBudget(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace vorn::commands
