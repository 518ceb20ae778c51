// Box<T>: an optional record kept on the heap. It reads and writes like std::optional<T>
// (absent or one value, copied deeply), but an absent Box costs one pointer instead of the
// record's full size. The pane record holds several large, mostly absent records; boxing
// them keeps each pane small, which is what the whole-model copies of snapshots and
// rollbacks pay for.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "internal/base/json.h"

namespace rorara::state {

template <class T>
class Box {
 public:
  Box() = default;
  Box(std::nullopt_t) {}                                 // NOLINT: as std::optional
  Box(const T& v) : p_(std::make_unique<T>(v)) {}        // NOLINT: as std::optional
  Box(T&& v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: as std::optional
  Box(const std::optional<T>& v) {                       // NOLINT: as std::optional
    if (v) p_ = std::make_unique<T>(*v);
  }
  Box(std::optional<T>&& v) {  // NOLINT: as std::optional
    if (v) p_ = std::make_unique<T>(std::move(*v));
  }
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  Box& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }

  // The optional form, for code that keeps the record by value.
  operator std::optional<T>() const {  // NOLINT: as std::optional
    return p_ ? std::optional<T>(*p_) : std::nullopt;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T& value() { return *p_; }
  const T& value() const { return *p_; }
  void reset() { p_.reset(); }
  template <class... Args>
  T& emplace(Args&&... args) {
    p_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *p_;
  }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }
  friend bool operator==(const Box& a, std::nullopt_t) { return !a.p_; }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace rorara::state

namespace rorara::json {

// A Box is written and read as the optional it stands for: null when absent.
template <class T>
struct Codec<state::Box<T>> {
  static Error Encode(Writer& w, const state::Box<T>& v) {
    if (!v) {
      w.Null();
      return {};
    }
    return EncodeInto(w, *v);
  }
  static Error Decode(const Value& v, state::Box<T>& out, DecodeState& st) {
    if (v.IsNull()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return DecodeInto(v, *out, st);
  }
  static bool IsEmpty(const state::Box<T>& v) { return !v; }
};

}  // namespace rorara::json
