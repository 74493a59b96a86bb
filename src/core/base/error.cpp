/*
 * Builds the cause chain behind Error. chain_ holds the messages outermost first, and joined_
 * caches them joined with ": " so what() can return a stable pointer. Every change to chain_ must
 * be followed by rejoin.
 */
#include "core/base/error.h"

#include <cstring>

namespace corvane {

Error::Error(std::string message) : chain_{std::move(message)} { rejoin(); }

Error& Error::add_context(std::string context) {
  chain_.insert(chain_.begin(), std::move(context));
  rejoin();
  return *this;
}

Error Error::with_context(std::string context) const& {
  Error copy = *this;
  copy.add_context(std::move(context));
  return copy;
}

// On an rvalue the context is added in place and the object is moved out, so no copy is made.
Error Error::with_context(std::string context) && {
  add_context(std::move(context));
  return std::move(*this);
}

Error Error::from_os(int err) {
  Error e(std::strerror(err));
  e.os_error_ = err;
  return e;
}

Error Error::os(std::string context, int err) {
  return from_os(err).with_context(std::move(context));
}

void Error::rejoin() {
  joined_.clear();
  for (const auto& m : chain_) {
    if (!joined_.empty()) joined_ += ": ";
    joined_ += m;
  }
}

}  // namespace corvane
