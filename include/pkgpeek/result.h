// A value or the failure that prevented it, and the same without a value.
//
// Every step of the reader and the tool that can fail returns a Result. Failures are plain
// values with a human-readable text; the library throws nothing. Reading the side that is not
// there is a programming error: debug builds stop at an assertion. The members are spelled as
// std::expected's (has_value, value, error, operator*, ->), so that code can move to it:
//
//   auto package = pkgpeek::rpm::openPackage(path);
//   if (!package) return report(package.error().text);   // the error, its text one member away
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "pkgpeek/export.h"

namespace pkgpeek {
inline namespace v0 {

// The failure side of a Result when a failure needs nothing but its text.
struct Failure {
  std::string text;
};

// Holds either a T or an E. E is a failure type with a `text` member (std::string) that says
// what went wrong, like Failure or pkgpeek::rpm::Error.
template <class T, class E = Failure>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool has_value() const { return state_.index() == 0; }
  bool ok() const { return has_value(); }
  explicit operator bool() const { return has_value(); }

  // The value; only when ok().
  T& value() & { return *valuePointer(); }
  const T& value() const& { return *valuePointer(); }
  T&& value() && { return std::move(*valuePointer()); }
  T* operator->() { return valuePointer(); }
  const T* operator->() const { return valuePointer(); }
  T& operator*() & { return *valuePointer(); }
  const T& operator*() const& { return *valuePointer(); }

  // The failure; only when !has_value(). Its text is error().text.
  const E& error() const& { return *failurePointer(); }
  E& error() & { return *failurePointer(); }
  E&& error() && { return std::move(*failurePointer()); }

 private:
  T* valuePointer() {
    assert(ok() && "value of a failed Result");
    return std::get_if<0>(&state_);
  }
  const T* valuePointer() const {
    assert(ok() && "value of a failed Result");
    return std::get_if<0>(&state_);
  }
  E* failurePointer() {
    assert(!ok() && "failure of a successful Result");
    return std::get_if<1>(&state_);
  }
  const E* failurePointer() const {
    assert(!ok() && "failure of a successful Result");
    return std::get_if<1>(&state_);
  }

  std::variant<T, E> state_;
};

// Success, or a failure E, for an operation that yields no value: the one form of that case
// (Result<void> when the failure is a text). A default-constructed one (`return {};`) is a
// success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E failure) : failure_(std::move(failure)), failed_(true) {}

  bool has_value() const { return !failed_; }
  bool ok() const { return has_value(); }
  explicit operator bool() const { return has_value(); }

  // The failure; only when !has_value(). Its text is error().text.
  const E& error() const& {
    assert(failed_ && "failure of a successful Result");
    return failure_;
  }
  E& error() & {
    assert(failed_ && "failure of a successful Result");
    return failure_;
  }
  E&& error() && {
    assert(failed_ && "failure of a successful Result");
    return std::move(failure_);
  }

 private:
  static_assert(std::is_default_constructible_v<E>, "a Result<void, E> keeps an empty failure");
  E failure_{};
  bool failed_ = false;
};

}  // namespace v0
}  // namespace pkgpeek
