// The one result type of the code base: a value or an error. Errors are
// values; nothing in the program's own code throws across a module or a
// thread boundary.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace util {

// An error: the text shown to the user or passed on unchanged, and a code.
// For the store the code is SQLite's extended result code; for the file
// system it is the operating system's error number; otherwise 0.
struct Error {
  std::string text;
  int code = 0;
};

// Stands in for "no value" in Result<Unit>.
struct Unit {};

template <typename T>
struct [[nodiscard]] Result {
  std::variant<T, Error> v;

  Result(T value) : v(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v); }
  const T& value() const& { return std::get<0>(v); }
  T&& value() && { return std::get<0>(std::move(v)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v); }
  Error&& error() && { return std::get<1>(std::move(v)); }
};

using Status = Result<Unit>;

inline Status ok_status() { return Status(Unit{}); }

}  // namespace util
