#pragma once
// A counting semaphore that never waits: a permit is taken at once or not at
// all, and goes back when its Permit object is dropped.
//
//   auto slots = std::make_shared<vorn::rt::Semaphore>(1);
//   if (auto permit = slots->try_acquire()) spawn(work(std::move(*permit)));
//
// A Permit keeps its semaphore alive, so it may outlive every other handle
// (a task that ends late still gives its permit back safely).
// Thread-safety: every member may be called from any thread.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace vorn::rt {

class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : owner_(std::move(other.owner_)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    /// Gives the permit back now (later drops do nothing).
    void release() noexcept {
      if (owner_) owner_->free_.fetch_add(1, std::memory_order_acq_rel);
      owner_.reset();
    }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<Semaphore> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<Semaphore> owner_;
  };

  explicit Semaphore(std::size_t permits) : free_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  /// Permits free right now (a snapshot: others may take or return some).
  [[nodiscard]] std::size_t available_permits() const noexcept { return free_.load(std::memory_order_acquire); }

  /// One permit, or none when all are taken. The semaphore must be owned by
  /// a shared_ptr.
  [[nodiscard]] std::optional<Permit> try_acquire() {
    std::size_t n = free_.load(std::memory_order_acquire);
    while (n > 0) {
      if (free_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return Permit(shared_from_this());
    }
    return std::nullopt;
  }

 private:
  std::atomic<std::size_t> free_;
};

}  // namespace vorn::rt
