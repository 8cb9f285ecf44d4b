/*
 * Tests Error's OS message text, context chaining, and how ZELKOR_TRY returns the first failure,
 * using small half and quarter helpers.
 */
#include "zelkor/common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "error_internal.h"

namespace zelkor::common {
namespace {

TEST(Error, OsTextCarriesSystemMessageAndCode) {
  Error e = Error::os(ENOENT);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.os_code(), ENOENT);
}

TEST(Error, ContextKeepsOuterMessageAndChain) {
  Error e = Error("disk full").context("install a/b").context("apply");
  EXPECT_EQ(e.message(), "apply");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "install a/b");
  EXPECT_EQ(e.chain(), "apply: install a/b: disk full");
}

Result<int> half(int v) {
  if (v % 2) return failf("{} is odd", v);
  return v / 2;
}

Result<int> quarter(int v) {
  int h = ZELKOR_TRY(half(v));
  // quarter(6): half(6) gives 3, half(3) fails with "3 is odd", and the macro returns that error
  // unchanged.
  return ZELKOR_TRY(half(h));
}

TEST(Error, TryPropagatesTheFirstFailure) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().message(), "3 is odd");
  EXPECT_EQ(with_context(quarter(6), "quarter 6").error().chain(), "quarter 6: 3 is odd");
}

}  // namespace
}  // namespace zelkor::common
