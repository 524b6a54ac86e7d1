/*
 * Checks that resource tables hand out ids that no other table shares, refuse additions once full
 * and do not bring back a closed id.
 */
#include "framework/page_resources.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kova::framework {
namespace {

TEST(ResourceTable, IdsAreNeverSharedOrReusedAndTheLimitHolds) {
  ResourceTable<int> first(3), second(3);
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 3; ++i) {
    auto a = first.add(i);
    auto b = second.add(i);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(seen.insert(*a).second && seen.insert(*b).second) << "an id given twice";
    EXPECT_EQ(second.find(*a), nullptr) << "one page reached another's resource";
  }
  EXPECT_TRUE(first.full());
  EXPECT_EQ(first.add(9), std::unexpected(std::string("A page holds at most 3 resources; close one first")));

  // The smallest id must belong to the first table for the close to succeed; it does while ids
  // rise, as that table adds first.
  const std::uint64_t closed = *seen.begin();
  EXPECT_TRUE(first.close(closed));
  EXPECT_FALSE(first.close(closed)) << "closed twice";
  EXPECT_EQ(first.find(closed), nullptr);
  auto again = first.add(7);
  ASSERT_TRUE(again);
  EXPECT_FALSE(seen.contains(*again)) << "a closed id came back";
}

}  // namespace
}  // namespace kova::framework
