#include "internal/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace rorara {
namespace {

const Error ErrNotFound = Sentinel("not found");
const Error ErrOther = Sentinel("not found");  // same text, another identity

struct LimitError {
  std::string kind;
  int used = 0;
  int max = 0;
};

TEST(ErrorTest, WrapsThroughLevelsAndBranches) {
  Error inner = Errorf("no workspace {}: {}", "w_1", ErrNotFound);
  EXPECT_EQ(inner.text(), "no workspace w_1: not found");
  Error outer = Errorf("rename: {}", inner);
  EXPECT_EQ(outer.text(), "rename: no workspace w_1: not found");
  EXPECT_TRUE(Is(outer, ErrNotFound));
  EXPECT_FALSE(Is(outer, ErrOther));

  Error two = Errorf("pane {}: {}: {}", "p_1", NewError("first"), outer);
  EXPECT_EQ(two.text(), "pane p_1: first: rename: no workspace w_1: not found");
  EXPECT_TRUE(Is(two, ErrNotFound));
  EXPECT_FALSE(two.Unwrap());  // two causes: no single unwrap
}

TEST(ErrorTest, PlainTextDoesNotWrap) {
  Error err = Errorf("bad: {}", ErrNotFound.text());
  EXPECT_EQ(err.text(), "bad: not found");
  EXPECT_FALSE(Is(err, ErrNotFound));
  EXPECT_FALSE(Error());
  EXPECT_TRUE(Is(Error(), Error()));
}

TEST(ErrorTest, TypedAndCoded) {
  const Error ErrInvalidState = Sentinel("invalid state");
  Error limit = Typed(LimitError{"pane_limit", 64, 64}, "too many panes: invalid state",
                      {ErrInvalidState});
  Error wrapped = Errorf("create: {}", limit);
  const LimitError* found = As<LimitError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->used, 64);
  EXPECT_TRUE(Is(wrapped, ErrInvalidState));
  EXPECT_EQ(As<CodedError>(wrapped), nullptr);

  Error coded = Coded("conflict", "busy elsewhere", R"({"reason":"x"})", ErrNotFound);
  EXPECT_EQ(coded.text(), "busy elsewhere");
  ASSERT_NE(As<CodedError>(Errorf("a: {}", coded)), nullptr);
  EXPECT_EQ(As<CodedError>(coded)->code, "conflict");
  EXPECT_TRUE(Is(coded, ErrNotFound));
}

TEST(ErrorTest, InnermostAndErrno) {
  Error path = PathErrno("open", "/x/state.json", EACCES);
  EXPECT_EQ(path.text(), "open /x/state.json: permission denied");
  Error err = Errorf("create temp file for {}: {}", "/x/state.json", path);
  EXPECT_EQ(Innermost(err).text(), "permission denied");
  EXPECT_EQ(ErrnoOf(err), EACCES);
  // Two causes stop the walk.
  Error two = Errorf("{} {}", NewError("a"), NewError("b"));
  EXPECT_EQ(Innermost(two), two);
}

Result<int> Half(int n) {
  if (n % 2) return Errorf("odd: {}", n);
  return n / 2;
}

Error Quarter(int n, int* out) {
  ASSIGN_OR_RETURN(int half, Half(n));
  ASSIGN_OR_RETURN(*out, Half(half));
  return {};
}

TEST(ErrorTest, ResultPropagates) {
  int out = 0;
  EXPECT_FALSE(Quarter(8, &out));
  EXPECT_EQ(out, 2);
  EXPECT_EQ(Quarter(6, &out).text(), "odd: 3");
  Result<std::string> s = std::string("x");
  EXPECT_EQ(*s, "x");
}

}  // namespace
}  // namespace rorara
