// What every test program shares besides its fixtures: assertions on a
// Result or Status that print the whole error chain, and a poll for a
// condition that another thread makes true.
//
//   ASSERT_OK(common::write_file(path, "bytes"));
//   EXPECT_OK(result) << "while installing";
//   ASSERT_TRUE(eventually([&] { return server.requests() == 3; }));
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "zelkor/common/error.h"

namespace zelkor::test_support {

using namespace std::chrono_literals;

// Success, or a failure that names every message of the error's chain.
template <class R>
::testing::AssertionResult is_ok(const R& result) {
  if (result) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error: " << result.error().chain();
}

// Polls from the test thread every 2 ms; the limit only keeps a broken test
// from hanging, it is never what the test measures.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace zelkor::test_support

#define EXPECT_OK(...) EXPECT_TRUE(::zelkor::test_support::is_ok(__VA_ARGS__))
#define ASSERT_OK(...) ASSERT_TRUE(::zelkor::test_support::is_ok(__VA_ARGS__))
