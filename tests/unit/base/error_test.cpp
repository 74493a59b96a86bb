/*
 * Tests for Error. what() lists the contexts added by with_context outermost first, message()
 * gives the outermost one, root_cause() the innermost text and os_error() the errno. The free
 * with_context wraps both Error and standard exceptions and passes return values through.
 */
#include "core/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace corvane {
namespace {

TEST(Error, ContextsStackOutermostFirst) {
  Error e = Error::os("reading vault 'app'", ENOENT).with_context("unlocking");
  EXPECT_EQ(e.message(), "unlocking");
  EXPECT_EQ(e.root_cause(), "No such file or directory");
  EXPECT_STREQ(e.what(), "unlocking: reading vault 'app': No such file or directory");
  EXPECT_EQ(e.os_error(), ENOENT);
}

TEST(Error, WithContextWrapsErrorsAndStandardExceptions) {
  try {
    with_context("parsing", [] { throw error("bad value {}", 3); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "parsing: bad value 3");
  }
  try {
    with_context("loading", []() -> int { throw std::runtime_error("boom"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "loading: boom");
  }
  EXPECT_EQ(with_context("x", [] { return 5; }), 5);
}

}  // namespace
}  // namespace corvane
