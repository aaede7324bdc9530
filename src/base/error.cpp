/*
 * Builds errors on a shared representation and links them through cause pointers, which code and
 * Is follow from the outermost error inwards. Builders change a fresh clone, so the original and
 * its plain copies stay as they were.
 */
#include "base/error.h"

#include <cstring>

namespace base {

Error::Error(std::string message) : rep_(std::make_shared<Rep>()) {
  rep_->message = std::move(message);
  // The address is the identity, not the 0: two errors with equal text remain different.
  rep_->identity = std::make_shared<const int>(0);
}

Error Error::clone() const {
  Error e;
  // Copies the identity pointer too, so a clone still Is its original.
  e.rep_ = std::make_shared<Rep>(*rep_);
  return e;
}

Error Error::Wrap(const Error& cause, std::string_view context) {
  Error e(std::string(context) + ": " + cause.message());
  e.rep_->cause = std::make_shared<const Error>(cause);
  return e;
}

Error Error::Coded(std::string_view code, std::string message) {
  Error e(std::move(message));
  e.rep_->code = std::string(code);
  return e;
}

Error Error::Coded(std::string_view code, const Error& cause) {
  Error e(cause.message());
  e.rep_->code = std::string(code);
  e.rep_->cause = std::make_shared<const Error>(cause);
  return e;
}

Error Error::WithCode(std::string code) const {
  Error e = clone();
  e.rep_->code = std::string(code);
  return e;
}

Error Error::WithCause(const Error& cause) const {
  Error e = clone();
  e.rep_->cause = std::make_shared<const Error>(cause);
  return e;
}

std::string Error::code() const {
  for (const Error* e = this; e; e = e->cause()) {
    // The outermost code that is not empty wins.
    if (!e->rep_->code.empty()) return e->rep_->code;
  }
  return {};
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->rep_->identity == target.rep_->identity) return true;
  }
  return false;
}

Error ErrnoError(std::string_view what, int err) {
  std::string msg(what);
  if (!msg.empty()) msg += ": ";
  msg += std::strerror(err);
  // The payload lets callers test As<std::errc>() instead of the message text.
  return Error(std::move(msg)).WithPayload(std::errc(err));
}

}  // namespace base
