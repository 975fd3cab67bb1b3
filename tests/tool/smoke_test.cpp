/*
 * Checks that a Result holds either its value or its failure's text.
 */
#include <gtest/gtest.h>

#include "pkgpeek/result.h"

TEST(Result, CarriesValueOrFailure) {
  pkgpeek::Result<int> good(3);
  pkgpeek::Result<int> bad(pkgpeek::Failure{"nope"});
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "nope");
}
