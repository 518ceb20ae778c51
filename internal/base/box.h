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

namespace rorara {

// The members that copy, compare or destroy a T are defined below the class, not inside it, so
// that a header can declare `extern template class Box<Record>;` for a large record and one .cc
// instantiates them (`template class Box<Record>;`): the record's whole copy and destructor are
// then compiled once instead of in every file that copies or destroys a pane. Both must stand
// in namespace rorara or the global one, which enclose Box's.
template <class T>
class Box {
 public:
  Box() = default;
  Box(std::nullopt_t) {}      // NOLINT: as std::optional
  Box(const T& v);            // NOLINT: as std::optional
  Box(T&& v);                 // NOLINT: as std::optional
  Box(const std::optional<T>& v);  // NOLINT: as std::optional
  Box(std::optional<T>&& v);       // NOLINT: as std::optional
  Box(const Box& o);
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o);
  Box& operator=(Box&& o) noexcept;
  Box& operator=(std::nullopt_t);
  ~Box();

  // The optional form, for code that keeps the record by value.
  operator std::optional<T>() const;  // NOLINT: as std::optional

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T& value() { return *p_; }
  const T& value() const { return *p_; }
  void reset();
  template <class... Args>
  T& emplace(Args&&... args) {
    p_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *p_;
  }

  friend bool operator==(const Box& a, const Box& b) { return Equal(a, b); }
  friend bool operator==(const Box& a, std::nullopt_t) { return !a.p_; }

 private:
  static bool Equal(const Box& a, const Box& b);

  std::unique_ptr<T> p_;
};

template <class T>
Box<T>::Box(const T& v) : p_(std::make_unique<T>(v)) {}
template <class T>
Box<T>::Box(T&& v) : p_(std::make_unique<T>(std::move(v))) {}
template <class T>
Box<T>::Box(const std::optional<T>& v) {
  if (v) p_ = std::make_unique<T>(*v);
}
template <class T>
Box<T>::Box(std::optional<T>&& v) {
  if (v) p_ = std::make_unique<T>(std::move(*v));
}
template <class T>
Box<T>::Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
template <class T>
Box<T>& Box<T>::operator=(const Box& o) {
  if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
  return *this;
}
template <class T>
Box<T>& Box<T>::operator=(Box&& o) noexcept {
  p_ = std::move(o.p_);
  return *this;
}
template <class T>
Box<T>& Box<T>::operator=(std::nullopt_t) {
  p_.reset();
  return *this;
}
template <class T>
Box<T>::~Box() = default;
template <class T>
Box<T>::operator std::optional<T>() const {
  return p_ ? std::optional<T>(*p_) : std::nullopt;
}
template <class T>
void Box<T>::reset() {
  p_.reset();
}
template <class T>
bool Box<T>::Equal(const Box& a, const Box& b) {
  if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
  return *a.p_ == *b.p_;
}

}  // namespace rorara

namespace rorara::json {

// A Box is written and read as the optional it stands for: null when absent.
template <class T>
struct Codec<Box<T>> {
  static Error Encode(Writer& w, const Box<T>& v) {
    if (!v) {
      w.Null();
      return {};
    }
    return EncodeInto(w, *v);
  }
  static Error Decode(const Value& v, Box<T>& out, DecodeState& st) {
    if (v.IsNull()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return DecodeInto(v, *out, st);
  }
  static bool IsEmpty(const Box<T>& v) { return !v; }
};

}  // namespace rorara::json
