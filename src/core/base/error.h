#pragma once
// The one error type of corvane. An Error carries a message and a chain of causes,
// outermost first. Each layer that catches an Error adds its own context phrase in
// front; only the front end prints it, as "Error: a: b: c".

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvane {

class Error : public std::exception {
 public:
  explicit Error(std::string message);

  // The messages from outermost to innermost; never empty.
  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& message() const { return chain_.front(); }
  // The innermost cause, e.g. the operating system's text.
  const std::string& root_cause() const { return chain_.back(); }

  // Puts `context` in front, making the current outermost message its cause.
  Error& add_context(std::string context);
  // A copy of this error under `context`.
  Error with_context(std::string context) const&;
  Error with_context(std::string context) &&;

  // errno of the operating-system failure at the root of the chain, or 0.
  int os_error() const { return os_error_; }

  // "message: cause: cause".
  const char* what() const noexcept override { return joined_.c_str(); }

  // The operating system's message for `err` (strerror), as an Error.
  static Error from_os(int err);
  // `context` over the operating system's message for `err`.
  static Error os(std::string context, int err);

 private:
  void rejoin();

  std::vector<std::string> chain_;
  std::string joined_;
  int os_error_ = 0;
};

// Builds an Error from a format string.
template <typename... Args>
Error error(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Runs `f`; an Error (or other std::exception) escaping it gets `context` in front.
template <typename F>
decltype(auto) with_context(std::string_view context, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (Error& e) {
    e.add_context(std::string(context));
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what()).with_context(std::string(context));
  }
}

}  // namespace corvane
