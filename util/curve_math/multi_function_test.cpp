/*
 * Tests piecewise functions in two ways. The Triangle fixture runs evaluation, offsets, calculus,
 * copying and appending on one small curve whose values are easy to work out by hand. The free
 * tests then cover layouts that are refused, numbers at the limits of double, empty functions, the
 * text form and a large table. Many of them also check what a refused call leaves behind, and that
 * errors arrive as codes and not as exceptions.
 */
#include "curve_math/multi_function.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "curve_math/polynom.h"

namespace qel::math {
namespace {

// The triangle 0 -> 1 -> 0 over [0, 2].
class Triangle : public ::testing::Test {
 protected:
  // Runs anew for each test, so offsets and appended pieces do not carry over. The assertion stops
  // the set-up before an error result could be dereferenced.
  void SetUp() override {
    auto made = MultiFunction::create(std::vector<double>{0, 1, 2}, std::vector<double>{0, 1, 0});
    ASSERT_TRUE(made);
    f = std::move(*made);
  }
  std::unique_ptr<MultiFunction> f;
};

TEST_F(Triangle, ValuesPickTheLeftPieceOnInnerBreakpoints) {
  EXPECT_DOUBLE_EQ(*f->val(0.5), 0.5);
  EXPECT_DOUBLE_EQ(*f->val(1.0), 1.0);
  EXPECT_DOUBLE_EQ(*f->derivative_first_val(1.0), 1.0);  // left piece's slope
  EXPECT_DOUBLE_EQ(*f->derivative_first_val(1.5), -1.0);
  EXPECT_DOUBLE_EQ(*(*f)(1.5), 0.5);
  // 1e-13 past the end is within the edge tolerance of 1e-12, so the last piece answers slightly
  // outside its interval, close to zero but not exactly zero.
  EXPECT_NEAR(*f->val(2 + 1e-13), 0.0, 1e-12);
  EXPECT_NEAR(*f->val(-1e-13), 0.0, 1e-12);
  EXPECT_EQ(f->val(2.1).error(), MathUtilResult::ArgumentOutOfRange);
  EXPECT_EQ(f->val(-0.1).error(), MathUtilResult::ArgumentOutOfRange);
  EXPECT_EQ(f->val(std::nan("")).error(), MathUtilResult::ArgumentOutOfRange);
  EXPECT_EQ(*f->interval_idx(1.0), 0u);
  // Inner breakpoints have no tolerance: 1 + 1e-15 is a different double from 1 and already
  // belongs to the right piece.
  EXPECT_EQ(*f->interval_idx(1.0 + 1e-15), 1u);
  EXPECT_DOUBLE_EQ(f->back(), 0.0);
}

TEST_F(Triangle, OffsetsRootsAndArea) {
  // Lowered by 0.5, the triangle crosses zero halfway up and halfway down, at 0.5 and 1.5.
  f->vrt_offset(-0.5);
  EXPECT_DOUBLE_EQ(f->vrt_offset(), -0.5);
  const auto r = f->roots(0, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<double>{0.5, 1.5}));
  EXPECT_EQ(*f->roots(), *r);
  EXPECT_EQ(f->roots(1, 1).error(), MathUtilResult::InvalidArgument);

  // Puts the curve back on the axis, as the areas below are those of the original triangle.
  f->vrt_offset(0.0);
  EXPECT_EQ(f->area(1, 1).error(), MathUtilResult::InvalidArgument);
  EXPECT_EQ(f->area(-1, 1).error(), MathUtilResult::ArgumentOutOfRange);
  EXPECT_EQ(f->area(1, 3).error(), MathUtilResult::ArgumentOutOfRange);
  EXPECT_DOUBLE_EQ(*f->area(0, 2), 1.0);
  // Two strips of 0.375, one on each side of the peak.
  EXPECT_DOUBLE_EQ(*f->area(0.5, 1.5), 0.75);
  // Both ends lie in the first piece: width 0.5 times mean height 0.5.
  EXPECT_DOUBLE_EQ(*f->area(0.25, 0.75), 0.25);

  f->hrz_offset(10);
  EXPECT_EQ(f->breakpoints(), (std::vector<double>{10, 11, 12}));
  EXPECT_DOUBLE_EQ(f->hrz_offset(), 10.0);
  // The peak moves along with the breakpoints, from x = 1 to x = 11.
  EXPECT_DOUBLE_EQ(*f->val(11), 1.0);
  EXPECT_DOUBLE_EQ(*f->val(11.5), 0.5);
}

TEST_F(Triangle, DerivativeKeepsEachPieceInPlace) {
  auto d = f->derivative();
  ASSERT_TRUE(d);
  EXPECT_DOUBLE_EQ(*(*d)->val(0.5), 1.0);
  // Joining the constants 1 and -1 the way append_move does would lift the second one to 1, so -1
  // here shows that the pieces kept their own values.
  EXPECT_DOUBLE_EQ(*(*d)->val(1.5), -1.0);
  EXPECT_DOUBLE_EQ(*(*d)->val(2.0), -1.0);

  // A constant piece has no derivative here, and its code becomes the result of the whole call.
  auto dd = (*d)->derivative();  // derivative of constant pieces
  EXPECT_EQ(dd.error(), MathUtilResult::InvalidPolynomDegree);
}

TEST_F(Triangle, IntegralIsContinuousAndStartsAtTheGivenValue) {
  // The second argument is the value at x = 0. Each half of the triangle adds 0.5, giving 3, 3.5
  // and 4.
  auto F = f->integral(0, 3);
  ASSERT_TRUE(F);
  EXPECT_DOUBLE_EQ(*(*F)->val(0), 3.0);
  EXPECT_DOUBLE_EQ(*(*F)->val(1), 3.5);
  EXPECT_DOUBLE_EQ(*(*F)->val(2), 4.0);
  EXPECT_DOUBLE_EQ(*(*F)->val(1.5), 3.5 + *f->area(1, 1.5));
}

TEST_F(Triangle, CloneIsDeepAndEqualityIsByPieces) {
  auto c = f->clone();
  ASSERT_TRUE(c);
  EXPECT_TRUE(**c == *f);
  (*c)->vrt_offset(3);
  // Raising the copy by 3 must not move the original, which shows that the pieces themselves were
  // copied.
  EXPECT_DOUBLE_EQ(*f->val(0), 0.0);
  EXPECT_DOUBLE_EQ(*(*c)->val(0), 3.0);
  EXPECT_TRUE(**c != *f);

  MultiFunction empty;
  MultiFunction other_empty;
  // Empty functions are unequal even to each other.
  EXPECT_FALSE(empty == other_empty);
  EXPECT_FALSE(empty == *f);
  EXPECT_FALSE(*f == empty);
  // A function of another type is never equal, whatever its values.
  EXPECT_FALSE(f->operator==(Polynom(std::vector<double>{0, 1}, 0)));
}

TEST_F(Triangle, AppendContinuesInXAndY) {
  // Continue to (3, 2), then a constant 5 over [0, 1] lands at value 2 on [3, 4].
  ASSERT_EQ(f->append(2, 0, 3, 2), MathUtilResult::Ok);
  const Polynom five(std::vector<double>{5}, 0);
  ASSERT_EQ(f->append(&five, 0, 1), MathUtilResult::Ok);
  EXPECT_EQ(f->breakpoints(), (std::vector<double>{0, 1, 2, 3, 4}));
  // The constant 5 was lowered by 3 to meet the curve at (3, 2).
  EXPECT_DOUBLE_EQ(*f->val(3.5), 2.0);
  EXPECT_DOUBLE_EQ(*f->val(4), 2.0);
  EXPECT_DOUBLE_EQ(*five.val(0), 5.0);  // caller's piece untouched

  EXPECT_EQ(f->append(&five, 1, 1), MathUtilResult::InvalidArgument);
  EXPECT_EQ(f->append(nullptr, 0, 1), MathUtilResult::NullPointer);
  EXPECT_EQ(f->append_move(nullptr, 0, 1), MathUtilResult::NullPointer);
  // Too short for a line, although 4 + 1e-9 would still be above the last breakpoint 4.
  EXPECT_EQ(f->append(5, 0, 5 + 1e-9, 1), MathUtilResult::InvalidArgument);
  EXPECT_EQ(f->append(std::vector<double>{1, 2}, std::vector<double>{1}), MathUtilResult::InvalidArgument);
  // None of the refused calls above changed the curve.
  EXPECT_EQ(f->breakpoints().size(), 5u);

  // Appending the function to itself doubles it.
  ASSERT_EQ(f->append(*f), MathUtilResult::Ok);
  EXPECT_EQ(f->pieces().size(), 8u);
  EXPECT_DOUBLE_EQ(f->breakpoints().back(), 8.0);
  // The second copy begins at x = 4 with value 2, where the original began at 0. The old peak of 1
  // therefore appears at x = 5 with value 3, and the end value 2 becomes 4.
  EXPECT_DOUBLE_EQ(*f->val(5), 3.0);
  EXPECT_DOUBLE_EQ(f->back(), 4.0);

  MultiFunction empty;
  EXPECT_EQ(f->append(empty), MathUtilResult::Ok);
  EXPECT_EQ(f->pieces().size(), 8u);
}

TEST(MultiFunction, CreateRejectsBadLayouts) {
  using V = std::vector<double>;
  EXPECT_EQ(MultiFunction::create(V{0, 1, 2}, V{0, 1}).error(), MathUtilResult::InvalidArgument);
  EXPECT_EQ(MultiFunction::create(V{0, 1, 1}, V{0, 1, 2}).error(), MathUtilResult::InvalidArgument);
  EXPECT_EQ(MultiFunction::create(V{0}, V{0}).error(), MathUtilResult::InvalidArgument);

  // Builds new pieces on each call, since create takes ownership of the ones it is given.
  auto two_pieces = [] {
    MultiFunction::Pieces p;
    p.push_back(std::make_unique<Polynom>(std::vector<double>{1}, 0));
    p.push_back(std::make_unique<Polynom>(std::vector<double>{2}, 0));
    return p;
  };
  EXPECT_EQ(MultiFunction::create(two_pieces(), V{0, 1}).error(), MathUtilResult::InvalidArgument);
  EXPECT_EQ(MultiFunction::create(two_pieces(), V{0, 2, 1}).error(), MathUtilResult::InvalidArgument);
  auto with_null = two_pieces();
  // The breakpoints fit the two pieces, so the null piece is the only thing left to report.
  with_null[1].reset();
  EXPECT_EQ(MultiFunction::create(std::move(with_null), V{0, 1, 2}).error(), MathUtilResult::NullPointer);
  auto ok = MultiFunction::create(two_pieces(), V{0, 1, 2});
  ASSERT_TRUE(ok);
  // create leaves the pieces where they are, with a jump from 1 to 2 at x = 1; append, further
  // down, closes that jump.
  EXPECT_DOUBLE_EQ(*(*ok)->val(1.5), 2.0);

  // Appending pieces copies them over breakpoints of the right count only.
  MultiFunction target;
  const auto pieces = two_pieces();
  EXPECT_EQ(target.append(pieces, V{0, 1}), MathUtilResult::InvalidArgument);
  EXPECT_EQ(target.append(pieces, V{0, 1, 1}), MathUtilResult::InvalidArgument);  // second piece: a = b
  EXPECT_EQ(target.pieces().size(), 1u);  // the pieces before the failing one stay
  target.clear();
  EXPECT_EQ(target.append(pieces, V{0, 1, 3}), MathUtilResult::Ok);
  EXPECT_DOUBLE_EQ(*target.val(2), 1.0);  // the constant 2 moved down to continue at 1
  // The caller's constant is still 2, because append moved a clone.
  EXPECT_DOUBLE_EQ(*pieces[1]->val(0), 2.0);

  // Constructors throw instead of building a function that reads out of bounds.
  EXPECT_THROW(MultiFunction(V{0, 1, 2}, V{0, 1}), std::invalid_argument);
  EXPECT_THROW(MultiFunction(two_pieces(), V{0, 1}), std::invalid_argument);
  // The constructor accepts an empty function although create refuses one.
  EXPECT_NO_THROW(MultiFunction(V{}, V{}));
}

// Sends each table through both forms of create, the constructor and append, which must agree on
// what they refuse.
TEST(MultiFunction, CreateRefusesValuesAndBreakpointsThatAreNotFinite) {
  using V = std::vector<double>;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  struct Case {
    const char* text;
    V xs;
    V ys;
    MathUtilResult expected;         // create(xs, ys)
    // Differs from the field above when only a y value is bad, because constant pieces over xs
    // never see ys.
    MathUtilResult pieces_expected;  // create(constant pieces, xs)
  };
  const Case cases[] = {
      {"NaN value", V{0, 1, 2}, V{0, nan, 0}, MathUtilResult::InvalidArgument, MathUtilResult::Ok},
      {"infinite value", V{0, 1}, V{0, -kInf}, MathUtilResult::InvalidArgument, MathUtilResult::Ok},
      {"infinite last breakpoint", V{0, 1, kInf}, V{0, 1, 0}, MathUtilResult::InvalidArgument,
       MathUtilResult::InvalidArgument},
      {"infinite first breakpoint", V{-kInf, 0}, V{0, 0}, MathUtilResult::InvalidArgument,
       MathUtilResult::InvalidArgument},
      {"large finite breakpoints", V{-1e300, 0, 1e300}, V{0, 1, 0}, MathUtilResult::Ok, MathUtilResult::Ok},
  };
  for (const Case& c : cases) {
    const auto made = MultiFunction::create(c.xs, c.ys);
    EXPECT_EQ(made ? MathUtilResult::Ok : made.error(), c.expected) << c.text;
    if (c.expected == MathUtilResult::Ok) {
      EXPECT_NO_THROW(MultiFunction(c.xs, c.ys)) << c.text;
    } else {
      EXPECT_THROW(MultiFunction(c.xs, c.ys), std::invalid_argument) << c.text;
    }

    MultiFunction::Pieces pieces;
    // One constant piece for each gap between breakpoints, so the count always fits and only the
    // breakpoints are tested.
    for (std::size_t i = 1; i < c.xs.size(); ++i) pieces.push_back(std::make_unique<Polynom>(V{1}, 0));
    const auto from_pieces = MultiFunction::create(std::move(pieces), c.xs);
    EXPECT_EQ(from_pieces ? MathUtilResult::Ok : from_pieces.error(), c.pieces_expected) << c.text;

    // Only the code is compared, since append may already have added the segments before the bad
    // one.
    MultiFunction appended;
    EXPECT_EQ(appended.append(c.xs, c.ys), c.expected) << c.text;
  }
}

// y = x as a piece, and y = x defined on [0, 1] only (a piecewise function
// used as a piece).
FunctionPtr make_line() { return std::make_unique<Polynom>(std::vector<double>{0, 1}, 0); }
// Close to the lowest double. Lifting it to a curve at 1.5e308 takes a move of 2.5e308, beyond the
// largest double of about 1.8e308.
FunctionPtr make_low_constant() { return std::make_unique<Polynom>(std::vector<double>{-1e308}, 0); }
// A function that gives an error outside [0, 1], unlike a polynomial, which has a value for every
// x.
FunctionPtr make_bounded_line() {
  return FunctionPtr(std::move(*MultiFunction::create(std::vector<double>{0, 1}, std::vector<double>{0, 1})));
}

// An appended piece must leave finite, strictly increasing breakpoints and a
// finite move; anything else is refused with a code and leaves the curve as
// it was, so that the calculus on it keeps answering with codes.
TEST(MultiFunction, AppendRefusesPiecesThatDoNotExtendTheCurve) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  using Make = FunctionPtr (*)();
  struct Case {
    const char* text;
    Make first;  // appended over [0, first_end] to an empty curve; none: empty
    double first_end;
    Make piece;
    double a;
    double b;
    MathUtilResult expected;
  };
  // Near 1e10 doubles are about 1.9e-6 apart, so a length of 1e-7 disappears while 1e-5 survives.
  // In the overflow rows, 1.5e308 + 1e308 and 1e308 - (-1e308) both exceed the largest double.
  const Case cases[] = {
      {"1e-7 after 1e10 vanishes", make_line, 1e10, make_line, 0, 1e-7, MathUtilResult::InvalidArgument},
      {"end overflows", make_line, 1.5e308, make_line, 0, 1e308, MathUtilResult::InvalidArgument},
      {"horizontal move overflows", make_line, 1e308, make_line, -1e308, -1e308 + 1e300,
       MathUtilResult::InvalidArgument},
      {"vertical move overflows", make_line, 1.5e308, make_low_constant, 0, 1e300, MathUtilResult::InvalidArgument},
      {"infinite start on an empty curve", nullptr, 0, make_line, -kInf, 0, MathUtilResult::InvalidArgument},
      {"infinite end on an empty curve", nullptr, 0, make_line, 0, kInf, MathUtilResult::InvalidArgument},
      {"piece undefined at its start", make_line, 1, make_bounded_line, 5, 6, MathUtilResult::ArgumentOutOfRange},
      {"curve undefined at its end", make_bounded_line, 2, make_line, 0, 1, MathUtilResult::ArgumentOutOfRange},
      {"tiny piece at small scale", make_line, 1e-6, make_line, 0, 1e-12, MathUtilResult::Ok},
      {"small piece at large scale", make_line, 1e10, make_line, 0, 1e-5, MathUtilResult::Ok},
      {"bounded piece on its own domain", make_line, 1, make_bounded_line, 0, 1, MathUtilResult::Ok},
  };
  for (const Case& c : cases) {
    MultiFunction f;
    if (c.first != nullptr) {
      // The first piece goes onto an empty curve and is not evaluated, so even the bounded line
      // stretched to [0, 2] is accepted. Its missing value at 2 only shows when the next piece is
      // added.
      ASSERT_EQ(f.append_move(c.first(), 0, c.first_end), MathUtilResult::Ok) << c.text;
    }
    const std::vector<double> before = f.breakpoints();

    MathUtilResult rc = MathUtilResult::Ok;
    EXPECT_NO_THROW(rc = f.append_move(c.piece(), c.a, c.b)) << c.text;
    EXPECT_EQ(rc, c.expected) << c.text;
    if (c.expected == MathUtilResult::Ok) {
      ASSERT_EQ(f.breakpoints().size(), before.size() + 1) << c.text;
      EXPECT_GT(f.breakpoints().back(), before.back()) << c.text;
      // In the accepted rows both parts have slope 1 and the curve starts at the origin, so the
      // end value equals the end position.
      EXPECT_DOUBLE_EQ(*f.val(f.breakpoints().back()), before.back() + (c.b - c.a)) << c.text;
    } else {
      EXPECT_EQ(f.breakpoints(), before) << c.text;
    }
    // The rows refused on an empty curve leave it empty, and clone and derivative would then
    // rightly report an error.
    if (f.empty()) continue;
    EXPECT_NO_THROW({
      EXPECT_TRUE(f.clone()) << c.text;
      EXPECT_TRUE(f.derivative()) << c.text;
    }) << c.text;
  }
}

TEST(MultiFunction, CalculusReportsBrokenLayoutsWithCodes) {
  // Moving a tiny piece far out merges its breakpoints.
  MultiFunction moved;
  ASSERT_EQ(moved.append_move(make_line(), 0, 1e-7), MathUtilResult::Ok);
  // 1e10 + 1e-7 rounds back to 1e10, so both breakpoints become the same number. hrz_offset
  // reports nothing, and the calls below are the ones that notice.
  moved.hrz_offset(1e10);
  // Makes sure that the breakpoints really merged, or the checks below would prove nothing.
  ASSERT_EQ(moved.breakpoints()[0], moved.breakpoints()[1]);
  EXPECT_NO_THROW({
    EXPECT_EQ(moved.clone().error(), MathUtilResult::InvalidArgument);
    EXPECT_EQ(moved.derivative().error(), MathUtilResult::InvalidArgument);
    EXPECT_EQ(moved.integral(1e10, 0).error(), MathUtilResult::InvalidArgument);
  });

  // The first piece is defined on [0, 1] but used on [0, 2]: integrating
  // cannot find where the second piece starts.
  MultiFunction::Pieces pieces;
  pieces.push_back(make_bounded_line());
  pieces.push_back(make_line());
  // create checks the layout only and evaluates no piece, so the gap from 1 to 2 goes unnoticed
  // here.
  auto uncovered = MultiFunction::create(std::move(pieces), std::vector<double>{0, 2, 3});
  ASSERT_TRUE(uncovered);
  // The integral of the first piece is bounded to [0, 1] too, so reading its value at 2 to start
  // the second piece fails.
  EXPECT_NO_THROW(EXPECT_EQ((*uncovered)->integral(0, 0).error(), MathUtilResult::ArgumentOutOfRange));
}

TEST(MultiFunction, EmptyFunctionReportsEmpty) {
  MultiFunction f;
  EXPECT_EQ(f.val(0).error(), MathUtilResult::MultifunctionEmpty);
  EXPECT_EQ(f.interval_idx(0).error(), MathUtilResult::MultifunctionEmpty);
  EXPECT_EQ(f.derivative().error(), MathUtilResult::MultifunctionEmpty);
  EXPECT_EQ(f.integral(0, 0).error(), MathUtilResult::MultifunctionEmpty);
  EXPECT_EQ(f.clone().error(), MathUtilResult::MultifunctionEmpty);
  // The bounds are valid on purpose: area checks them first, and a >= b would give InvalidArgument
  // instead.
  EXPECT_EQ(f.area(0, 1).error(), MathUtilResult::MultifunctionEmpty);
  // Roots of an empty function are an empty list, not an error as in the calls above.
  EXPECT_TRUE(f.roots(0, 1)->empty());
  EXPECT_EQ(f.hrz_offset(), 0.0);
  EXPECT_EQ(f.vrt_offset(), 0.0);
  EXPECT_EQ(f.to_string(), "Multifunction: not valid!\n");
  // back() returns a plain double, so an empty function can only be reported by throwing.
  EXPECT_THROW((void)f.back(), nonstd::bad_expected_access<MathUtilResult>);
}

TEST(MultiFunction, TextListsPiecesAndBreakpoints) {
  // The points (0, 0), (1, 2), (3, 2) give slopes 2 and 0. Each piece prints its value at its left
  // end, and the offset is the x of that end.
  MultiFunction f(std::vector<double>{0, 1, 3}, std::vector<double>{0, 2, 2});
  EXPECT_EQ(f.to_string(),
            "MultiFunction:\n"
            "fn[0] : Polynom: 0 + 2 * x, offset: 0\n"
            "fn[1] : Polynom: 2 + 0 * x, offset: 1\n"
            "Intervals: 0 1 3 \n");
  f.clear();
  EXPECT_TRUE(f.empty());
}

TEST(MultiFunction, LargeTablePicksTheSamePieceAsTheLinearRule) {
  std::vector<double> xs;
  std::vector<double> ys;
  // Makes 1001 points on a zigzag from x = 0 to 500. Multiples of 0.5 are exact in binary, so 0.5
  // and 250.0 below hit breakpoints exactly.
  for (int i = 0; i <= 1000; ++i) {
    xs.push_back(i * 0.5);
    ys.push_back(i % 2);
  }
  MultiFunction f(xs, ys);
  for (double x : {0.0, 0.25, 0.5, 0.75, 250.0, 250.1, 499.75, 500.0}) {
    // Reference answer by a plain scan that stops at the first closed interval holding x. A shared
    // breakpoint therefore goes to the left piece: 250.0 is breakpoint 500 and belongs to piece
    // 499.
    std::size_t linear = 0;
    while (!(xs[linear] <= x && x <= xs[linear + 1])) ++linear;
    EXPECT_EQ(*f.interval_idx(x), linear) << x;
  }
}

}  // namespace
}  // namespace qel::math
