// Errors are values. An Error is a cheap, shared, immutable node: a text and the causes it
// wraps. A default-constructed Error means "no error", so functions that can only fail
// return Error and callers write `if (err) return err;`.
//
//   Error ErrNotFound = Sentinel("not found");            // identity, not text, matters
//   Errorf("no workspace {}: {}", id, ErrNotFound)         // wraps: Is(e, ErrNotFound)
//   Errorf("pane {}: {}: {}", id, err_a, err_b)            // two causes, Is walks both
//   Errorf("bad cols: {}", err.text())                     // a plain text: nothing wrapped
//
// Any argument of type Error given to Errorf is printed as its text and kept as a cause;
// pass err.text() to print an error without wrapping it.
#pragma once

#include <fmt/core.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace rorara {

class Error;

namespace error_detail {
struct Node;
}  // namespace error_detail

class Error {
 public:
  Error() = default;  // no error

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text, with every wrapping context. Empty for no error.
  const std::string& text() const;

  // The causes this error wraps directly (zero, one or several).
  const std::vector<Error>& causes() const;

  // The single cause when there is exactly one, else no error.
  Error Unwrap() const;

  // Same node: sentinels compare by identity.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  // Internal: the typed payload, if any (see Typed and As).
  const void* payload(const std::type_info& type) const;

 private:
  friend Error MakeError(std::string text, std::vector<Error> causes,
                         std::shared_ptr<const void> payload, const std::type_info* type);
  std::shared_ptr<const error_detail::Node> node_;
};

// Builds a node. Prefer the helpers below.
Error MakeError(std::string text, std::vector<Error> causes = {},
                std::shared_ptr<const void> payload = nullptr,
                const std::type_info* type = nullptr);

// A fresh error with a fixed text. Sentinels are package-level constants made with this:
// two sentinels with the same text are still different errors.
inline Error Sentinel(std::string text) { return MakeError(std::move(text)); }
inline Error NewError(std::string text) { return MakeError(std::move(text)); }

namespace error_detail {
template <typename T>
void Collect(std::vector<Error>& causes, const T& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (arg) causes.push_back(arg);
  }
}
}  // namespace error_detail

// Formats with fmt; every Error argument becomes a wrapped cause (Go's %w).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (error_detail::Collect(causes, args), ...);
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  return MakeError(std::move(text), std::move(causes));
}

// Go's errors.Is: this error or any error it wraps, on every branch, is target.
bool Is(const Error& err, const Error& target);

// A typed error carries a value of T (LimitError, CodedError, SysError, ...). Its text is
// given; it may wrap causes (a limit refusal wraps ErrInvalidState).
template <typename T>
Error Typed(T value, std::string text, std::vector<Error> causes = {}) {
  return MakeError(std::move(text), std::move(causes), std::make_shared<const T>(std::move(value)),
                   &typeid(T));
}

// Go's errors.As: the first typed error of type T in the tree (depth first), or null.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const void* p = err.payload(typeid(T))) return static_cast<const T*>(p);
  for (const Error& cause : err.causes()) {
    if (const T* found = As<T>(cause)) return found;
  }
  return nullptr;
}

// Steps through single unwraps to the innermost cause.
Error Innermost(Error err);

// The error of a request that a client can act on: a wire code, a sentence for people and
// an optional JSON object of data (kept as encoded JSON text). Its text is its message.
struct CodedError {
  std::string code;
  std::string message;
  std::string data_json;  // empty: no data
};
Error Coded(std::string code, std::string message, std::string data_json = {},
            Error cause = {});

// A system call's failure: the errno value, with the system's own text.
struct SysError {
  int errnum = 0;
};
// The bare system error ("permission denied").
Error Errno(int errnum);
// Go's PathError: "OP PATH: TEXT", which unwraps to the bare system error.
Error PathErrno(std::string_view op, std::string_view path, int errnum);
// The errno value inside err, or 0.
int ErrnoOf(const Error& err);

// Result<T>: a value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}     // NOLINT: implicit by design
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, Error> &&
                                                    !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& value) : value_(std::in_place, std::forward<U>(value)) {}  // NOLINT

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace rorara

// Prints an error as its text.
template <>
struct fmt::formatter<rorara::Error> : fmt::formatter<std::string_view> {
  // Out of line (error.cc), so that only error.cc needs the whole of fmt.
  format_context::iterator format(const rorara::Error& err, format_context& ctx) const;
};

#define RORARA_CONCAT_INNER(a, b) a##b
#define RORARA_CONCAT(a, b) RORARA_CONCAT_INNER(a, b)

// Returns the Error of an expression that yields an Error, when there is one.
#define RETURN_IF_ERROR(expr)                  \
  do {                                         \
    if (::rorara::Error _err = (expr)) return _err; \
  } while (0)

// `ASSIGN_OR_RETURN(auto x, Compute());` declares x from a Result or returns its error.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL(RORARA_CONCAT(_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                          \
  if (!tmp.ok()) return tmp.error();          \
  lhs = std::move(tmp).value()
