// The outcome of a domain operation: its value, or an error of a kind the caller can act on,
// with a detail written for a person (the page shows it as it is). How each kind reaches the
// page (an HTTP status) is decided by the web layer alone.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace halcyra::core {

enum class ErrorKind {
  bad_input,    // the request itself is wrong: a missing or malformed field
  not_found,    // no such device, transfer, request, ...
  conflict,     // not possible in the current state: offline, already ended, nothing to act on
  unavailable,  // the phone cannot do this: it does not handle the packets the action needs
};

struct Error {
  ErrorKind kind;
  std::string detail;
};

inline Error bad_input(std::string detail) { return {ErrorKind::bad_input, std::move(detail)}; }
inline Error not_found(std::string detail) { return {ErrorKind::not_found, std::move(detail)}; }
inline Error conflict(std::string detail) { return {ErrorKind::conflict, std::move(detail)}; }
inline Error unavailable(std::string detail) { return {ErrorKind::unavailable, std::move(detail)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only when ok().
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // Only when !ok().
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// An operation that has nothing to give back but may fail.
struct Done {};
using Status = Result<Done>;

}  // namespace halcyra::core
