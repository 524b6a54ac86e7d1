/*
 * Checks that opening takes the first listed name that loads, and that binding fills a function
 * pointer or leaves it null.
 */
#include "support/shared_library.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace kova::support {
namespace {

TEST(SharedLibrary, TakesTheFirstNameThatLoadsAndBindsOnlyWhatItHas) {
  const auto library = SharedLibrary::open({"libkova-no-such-library.so.0", "libc.so.6"});
  ASSERT_TRUE(library);
  std::size_t (*length)(const char*) = nullptr;
  ASSERT_TRUE(library.bind(length, "strlen"));
  EXPECT_EQ(length("four"), 4u);
  // Starts out non-null, so the null found afterwards must have been written by the failed bind.
  void (*missing)() = +[] {};
  EXPECT_FALSE(library.bind(missing, "kova_no_such_function"));
  EXPECT_EQ(missing, nullptr);

  const auto none = SharedLibrary::open({"libkova-no-such-library.so.0"});
  EXPECT_FALSE(none);
  length = +[](const char*) -> std::size_t { return 1; };
  EXPECT_FALSE(none.bind(length, "strlen"));
  EXPECT_EQ(length, nullptr);
}

}  // namespace
}  // namespace kova::support
