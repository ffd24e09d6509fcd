// Binary replies wait for one fetch by a name nobody can guess, and never pile up.
#include "lib/reply_bytes.hpp"

#include <gtest/gtest.h>

namespace tallymere {
namespace {

// Puts byte strings into a store and takes them back by the path that put returned. A take removes
// its entry, so a second take of the same path gives nullopt, and entries can be taken in another
// order than they were put.
TEST(ReplyBytes, EachIsFetchedOnceByItsOwnPath) {
  ReplyBytes store;
  const std::string a = store.put("first");
  const std::string b = store.put("second");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with(ReplyBytes::kPathPrefix)) << a;
  EXPECT_EQ(a.size(), ReplyBytes::kPathPrefix.size() + 32);
  EXPECT_EQ(store.take(b), "second");
  EXPECT_EQ(store.take(b), std::nullopt);
  EXPECT_EQ(store.take(a), "first");
  for (std::string path : {std::string(ReplyBytes::kPathPrefix), std::string(ReplyBytes::kPathPrefix) + "x",
                           std::string("/index.html"), a.substr(1)})
    EXPECT_EQ(store.take(path), std::nullopt) << path;
}

TEST(ReplyBytes, OnlyTheNewestWaitAndNoneForLong) {
  // With room for two, the third put drops the oldest entry.
  ReplyBytes store(2);
  const std::string a = store.put("a"), b = store.put("b"), c = store.put("c");
  EXPECT_EQ(store.take(a), std::nullopt);
  EXPECT_EQ(store.take(b), "b");
  EXPECT_EQ(store.take(c), "c");

  // A lifetime of zero has run out by the time of the take.
  ReplyBytes expiring(4, std::chrono::seconds(0));
  EXPECT_EQ(expiring.take(expiring.put("late")), std::nullopt);
}

}  // namespace
}  // namespace tallymere
