// A value or the text of the failure that prevented it.
//
// Every step of the reader and the tool that can fail returns a Result. Failures are plain,
// human-readable texts; nothing is thrown across a module boundary.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace pkgpeek {

// The failure side of a Result: one text that says what went wrong.
struct Failure {
  std::string text;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only valid when ok().
  T& value() & { return *std::get_if<0>(&state_); }
  const T& value() const& { return *std::get_if<0>(&state_); }
  T&& value() && { return std::move(*std::get_if<0>(&state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Only valid when !ok().
  const std::string& error() const& { return std::get_if<1>(&state_)->text; }
  std::string&& error() && { return std::move(std::get_if<1>(&state_)->text); }

 private:
  std::variant<T, Failure> state_;
};

}  // namespace pkgpeek
