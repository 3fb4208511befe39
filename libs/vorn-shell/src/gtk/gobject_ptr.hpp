#pragma once
// RAII owner of one GObject reference (internal).

#include <glib-object.h>

#include <utility>

namespace vorn::shell {

template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  /// Takes over a reference the caller owns (a "transfer full" result).
  static GObjectPtr adopt(T* p) {
    GObjectPtr r;
    r.p_ = p;
    return r;
  }
  /// Adds a reference of its own.
  static GObjectPtr ref(T* p) {
    if (p != nullptr) g_object_ref(p);
    return adopt(p);
  }
  GObjectPtr(const GObjectPtr& o) : p_(o.p_) {
    if (p_ != nullptr) g_object_ref(p_);
  }
  GObjectPtr(GObjectPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GObjectPtr() {
    if (p_ != nullptr) g_object_unref(p_);
  }
  [[nodiscard]] T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace vorn::shell
