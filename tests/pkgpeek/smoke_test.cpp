#include <gtest/gtest.h>

#include "package_reader/result.h"

TEST(Result, CarriesValueOrFailure) {
  package_reader::Result<int> good(3);
  package_reader::Result<int> bad(package_reader::Failure{"nope"});
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "nope");
}
