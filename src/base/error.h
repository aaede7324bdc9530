#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// The one error type of the program. An error has a message, an optional
// machine code, an optional typed payload and an optional wrapped cause.
// Copies share their representation, so a fixed error value (a sentinel) can
// be recognised by identity anywhere along a chain of wrapping errors.
class Error {
 public:
  // A plain error with a message.
  explicit Error(std::string message);

  // `context` + ": " + cause's message, keeping `cause` as the wrapped error.
  static Error Wrap(const Error& cause, std::string_view context);

  // An error with a machine code; `cause` (if given) is wrapped but the message
  // stays `message` unless it is empty, in which case the cause's message is used.
  static Error Coded(std::string_view code, std::string message);
  static Error Coded(std::string_view code, const Error& cause);

  // Builders returning a copy with more attached.
  Error WithCode(std::string code) const;
  template <class T>
  Error WithPayload(T payload) const {
    Error e = clone();
    e.rep_->payload = std::move(payload);
    return e;
  }
  // Keeps this error's message but records `cause` as the wrapped one.
  Error WithCause(const Error& cause) const;

  const std::string& message() const { return rep_->message; }
  // The nearest code along the chain, or empty text.
  std::string code() const;
  // The directly wrapped error, or null.
  const Error* cause() const { return rep_->cause.get(); }

  // True when this error is `target` or wraps it (identity, not text).
  bool Is(const Error& target) const;

  // The nearest payload of type T along the chain, or null.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e; e = e->cause()) {
      if (const T* p = std::any_cast<T>(&e->rep_->payload)) return p;
    }
    return nullptr;
  }

 private:
  struct Rep {
    std::string message;
    std::string code;
    std::any payload;
    std::shared_ptr<const Error> cause;
    // Shared by an error and the copies its builders make, so that
    // `sentinel.WithCode(...)` still Is the sentinel.
    std::shared_ptr<const int> identity;
  };
  Error() = default;
  Error clone() const;
  std::shared_ptr<Rep> rep_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Shorthands for the failure side of a result.
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// The error of the current errno, prefixed with `what` (a path or operation).
Error ErrnoError(std::string_view what, int err);

}  // namespace base
