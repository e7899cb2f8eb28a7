#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "curve_math/multi_polynom_static.h"

namespace {

using qel::math::MathUtilResult;
using qel::math::MultiPolynomStatic;
using qel::math::Polynom;
using F = MultiPolynomStatic<17>;

// Pieces given by coefficients, each on [0, duration] of its own time.
F Build(const std::vector<std::pair<std::vector<double>, double>>& pieces) {
  F f;
  for (const auto& [c, d] : pieces) EXPECT_EQ(f.append_piece(Polynom(c, 0.0), 0.0, d), MathUtilResult::Ok);
  return f;
}

TEST(MultiPolynomStatic, EvaluationPicksPiecesAndRefusesOutside) {
  const F empty;
  ASSERT_FALSE(empty.val(0.0));
  EXPECT_EQ(empty.val(0.0).error(), MathUtilResult::MultifunctionEmpty);

  // Slopes 1, -1, 2 on [0,1], [1,2], [2,3]: values 0..1, 1..0, 0..2.
  const F g = Build({{{0.0, 1.0}, 1.0}, {{0.0, -1.0}, 1.0}, {{0.0, 2.0}, 1.0}});
  struct Case {
    double x;
    bool ok;
    double value;
  } cases[] = {
      {-1e-13, true, 0.0},             // 0 within the tolerance: first piece
      {-1e-11, false, 0.0},            // below 0
      {0.5, true, 0.5},
      {1.0, true, 1.0},                // interior breakpoint: the left piece
      {1.5, true, 0.5},
      {2.0 - 1e-9, true, 1e-9},
      {2.0 + 1e-9, true, 2e-9},        // right of it: the next piece
      {3.0 + 1e-13, true, 2.0},        // end within the tolerance: last piece
      {3.0 + 1e-11, false, 0.0},       // beyond the end
      {NAN, false, 0.0},
      {INFINITY, false, 0.0},
  };
  for (const Case& c : cases) {
    const auto r = g.val(c.x);
    ASSERT_EQ(r.has_value(), c.ok) << c.x;
    if (c.ok) {
      EXPECT_NEAR(*r, c.value, 1e-12) << c.x;
    } else {
      EXPECT_EQ(r.error(), MathUtilResult::ArgumentOutOfRange) << c.x;
    }
  }
}

TEST(MultiPolynomStatic, JoiningShiftsEachPieceAndLiftsItToTheValueReached) {
  // A piece with horizontal offset 2 on its breakpoints 2 and 3 (local [0, 1]) onto nothing.
  F first;
  ASSERT_EQ(first.append_piece(Polynom(std::vector<double>{5.0, 1.0}, 2.0), 2.0 - 2.0, 3.0 - 2.0), MathUtilResult::Ok);
  EXPECT_EQ(first.breakpoint(0), 0.0);
  EXPECT_EQ(first.breakpoint(1), 1.0);
  EXPECT_EQ(first.piece(0).hrz_offset(), 0.0);
  EXPECT_DOUBLE_EQ(*first.val(0.0), 5.0);

  // The same through append: the second piece of g has offset 2 and breakpoints 2 and 3.
  const F g = Build({{{1.0, 1.0}, 2.0}, {{5.0, 1.0}, 1.0}});
  ASSERT_EQ(g.piece(1).hrz_offset(), 2.0);
  F copy;
  ASSERT_EQ(copy.append(g), MathUtilResult::Ok);
  ASSERT_EQ(copy.breakpoint_count(), 3u);
  EXPECT_EQ(copy.breakpoint(2), 3.0);
  EXPECT_EQ(copy.piece(1).hrz_offset(), 2.0);
  for (double x : {0.0, 1.0, 2.0, 2.5, 3.0}) EXPECT_DOUBLE_EQ(*copy.val(x), *g.val(x)) << x;
  EXPECT_DOUBLE_EQ(*g.val(2.0), 3.0);  // lifted from 5 to the 3 the first piece reached

  // A local interval [0, 0.5] onto a function ending at 1.5 with value 4.
  F f = Build({{{4.0}, 1.5}});
  const F tail = Build({{{7.0, 2.0}, 0.5}});
  ASSERT_EQ(f.append(tail), MathUtilResult::Ok);
  EXPECT_EQ(f.breakpoint(f.breakpoint_count() - 1), 2.0);
  EXPECT_DOUBLE_EQ(*f.val(1.5), 4.0);
  EXPECT_DOUBLE_EQ(*f.val(2.0), 5.0);

  // Joining a function to itself doubles it.
  F twice = Build({{{0.0, 1.0}, 1.0}});
  ASSERT_EQ(twice.append(twice), MathUtilResult::Ok);
  EXPECT_EQ(twice.piece_count(), 2u);
  EXPECT_DOUBLE_EQ(*twice.val(2.0), 2.0);
}

TEST(MultiPolynomStatic, RefusedJoinsChangeNothing) {
  F f = Build({{{1.0, 1.0}, 1.0}});
  const F before = f;
  struct Case {
    Polynom piece;
    double a, b;
    MathUtilResult expected;
  } cases[] = {
      {Polynom(std::vector<double>{1.0}, 0.0), -0.1, 1.0, MathUtilResult::InvalidArgument},
      {Polynom(std::vector<double>{1.0}, 0.0), 1.0, 1.0, MathUtilResult::InvalidArgument},
      {Polynom(std::vector<double>{1.0}, 0.0), 2.0, 1.0, MathUtilResult::InvalidArgument},
      {Polynom(std::vector<double>{1.0}, 0.0), NAN, 1.0, MathUtilResult::InvalidArgument},
      {Polynom(std::vector<double>{1.0}, 0.0), 0.0, NAN, MathUtilResult::InvalidArgument},
      {Polynom(), 0.0, 1.0, MathUtilResult::ZeroArraySize},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.append_piece(c.piece, c.a, c.b), c.expected) << c.a << " " << c.b;
    ASSERT_EQ(f.piece_count(), before.piece_count());
    ASSERT_EQ(f.breakpoint_count(), before.breakpoint_count());
  }

  // Two functions of 13 pieces need 26: refused before anything is written.
  F a, b;
  for (int k = 0; k < 13; ++k) {
    ASSERT_EQ(a.append_piece(Polynom(std::vector<double>{1.0, 1.0}, 0.0), 0.0, 0.5), MathUtilResult::Ok);
    ASSERT_EQ(b.append_piece(Polynom(std::vector<double>{2.0, -1.0}, 0.0), 0.0, 0.25), MathUtilResult::Ok);
  }
  EXPECT_EQ(a.append(b), MathUtilResult::ArgumentOutOfRange);
  EXPECT_EQ(a.piece_count(), 13u);
  EXPECT_EQ(a.breakpoint_count(), 14u);
  EXPECT_DOUBLE_EQ(*a.val(6.5), 7.5);

  // Filling up exactly works; one piece more is refused.
  F full;
  for (unsigned k = 0; k < F::kMaxPieces; ++k)
    ASSERT_EQ(full.append_piece(Polynom(std::vector<double>{0.0, 1.0}, 0.0), 0.0, 1.0), MathUtilResult::Ok);
  EXPECT_EQ(full.breakpoint_count(), F::kMaxBreakpoints);
  EXPECT_EQ(full.append_piece(Polynom(std::vector<double>{0.0, 1.0}, 0.0), 0.0, 1.0), MathUtilResult::ArgumentOutOfRange);
  EXPECT_EQ(full.piece_count(), F::kMaxPieces);
  EXPECT_DOUBLE_EQ(*full.val(17.0), 17.0);
}

}  // namespace
