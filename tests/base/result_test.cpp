/*
 * Checks both sides of Result: a value or a failure, with the default failure type and a custom
 * one, and with void for no value. Callers test the state first, then read the matching side; the
 * death test covers reading the wrong one.
 */
#include "pkgpeek/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace pkgpeek {
namespace {

struct CodedFailure {
  int code = 0;
  std::string text;
};

TEST(Result, HoldsAValueOrAFailureWithItsText) {
  Result<std::unique_ptr<int>> value(std::make_unique<int>(7));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(**value, 7);
  // A unique_ptr cannot be copied, so this compiles only if value() on an rvalue lets the pointer
  // be moved out.
  std::unique_ptr<int> taken = std::move(value).value();
  EXPECT_EQ(*taken, 7);

  const Result<int> failed(Failure{"no number"});
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "no number");

  Result<int, CodedFailure> coded(CodedFailure{4, "four"});
  ASSERT_FALSE(coded);
  EXPECT_EQ(coded.error().code, 4);
  EXPECT_EQ(coded.error().text, "four");
  // Kept last, because the rvalue call may leave coded's text moved from.
  EXPECT_EQ(std::move(coded).error().text, "four");
}

TEST(VoidResult, IsASuccessUnlessMadeFromAFailure) {
  const Result<void> done;
  EXPECT_TRUE(done.ok());
  // The return relies on Failure converting implicitly to Result<void>.
  const auto fail = []() -> Result<void> { return Failure{"cannot"}; };
  EXPECT_FALSE(fail());
  EXPECT_EQ(fail().error().text, "cannot");
  const Result<void, CodedFailure> coded = CodedFailure{2, "two"};
  EXPECT_EQ(coded.error().code, 2);
}

// Reading the side that is not there stops a debug build instead of reading through a null
// pointer.
TEST(ResultDeathTest, WrongSideAccessAsserts) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out";
#else
  const Result<int> failed(Failure{"no number"});
  const Result<int> value(1);
  const Result<void> done;
  // EXPECT_DEATH runs the statement in a child process and matches its stderr, so this process
  // carries on.
  EXPECT_DEATH((void)failed.value(), "value of a failed Result");
  EXPECT_DEATH((void)*failed, "value of a failed Result");
  EXPECT_DEATH((void)value.error().text, "failure of a successful Result");
  EXPECT_DEATH((void)done.error().text, "failure of a successful Result");
#endif
}

}  // namespace
}  // namespace pkgpeek
