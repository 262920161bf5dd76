// Expected failures as values: an Error carries a message and the chain of
// causes beneath it, and Result<T> is either a T or an Error. Irregularities in
// the sensor stream are never Errors; they are logged, counted or marked.
#pragma once

#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/internal_fault.hpp"

namespace tamsio {

class Error {
 public:
  explicit Error(std::string message) { messages_.push_back(std::move(message)); }

  // A new error whose message is `message` and whose cause is `cause`.
  static Error wrap(std::string message, Error cause) {
    Error e(std::move(message));
    for (auto& m : cause.messages_) e.messages_.push_back(std::move(m));
    return e;
  }

  // The outermost message alone.
  const std::string& message() const { return messages_.front(); }

  // Every message from the outermost to the innermost, joined by ": ".
  std::string chain() const {
    std::string out;
    for (size_t i = 0; i < messages_.size(); ++i) {
      if (i) out += ": ";
      out += messages_[i];
    }
    return out;
  }

  // Outermost first; never empty.
  const std::vector<std::string>& messages() const { return messages_; }

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> messages_;
};

// Either a value or an Error. Reading the wrong alternative is an internal fault.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& {
    TAMSIO_ASSERT(!has_value(), "Result holds a value, not an error");
    return std::get<1>(v_);
  }
  Error&& error() && {
    TAMSIO_ASSERT(!has_value(), "Result holds a value, not an error");
    return std::get<1>(std::move(v_));
  }

 private:
  void check() const {
    if (!has_value()) throw InternalFault("Result read as a value but holds: " + std::get<1>(v_).chain());
  }
  std::variant<T, Error> v_;
};

// A success allocates nothing: decoders return one per field they read.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}
  bool has_value() const { return !err_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (err_) throw InternalFault("Result read as a value but holds: " + err_->chain());
  }
  const Error& error() const& {
    TAMSIO_ASSERT(err_.has_value(), "Result holds no error");
    return *err_;
  }
  Error&& error() && {
    TAMSIO_ASSERT(err_.has_value(), "Result holds no error");
    return std::move(*err_);
  }

 private:
  std::optional<Error> err_;
};

// Runs `body`, which returns a Result; running out of memory inside it becomes
// the error "out of memory" instead of an exception, so that a caller across a
// C or Python boundary gets a failure rather than an abort.
template <class F>
auto catch_out_of_memory(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  }
}

}  // namespace tamsio
