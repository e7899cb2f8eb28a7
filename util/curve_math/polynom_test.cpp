/*
 * Tests polynomial construction, evaluation, root finding and calculus against values worked out
 * by hand or from known roots. Solver results are checked from both sides: each returned root must
 * nearly satisfy the polynomial, and each expected root must turn up. Rejected calls are followed
 * by a look at the object, which must not have changed. Where the order of roots is part of the
 * expectation, whole vectors are compared, so a change of the solvers' push order fails here.
 */
#include "curve_math/polynom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace qel::math {
namespace {

std::vector<double> coeff_list(const Polynom& p) { return {p.coeffs().begin(), p.coeffs().end()}; }

// The line has slope (6 - 2) / (3 - 1) = 2 around x = 1, so x = 2 gives 2 + 2 * 1 = 4.
TEST(Polynom, LineThroughTwoPointsAndVerticalLine) {
  const Polynom line(1, 2, 3, 6);
  EXPECT_DOUBLE_EQ(*line.val(2), 4.0);
  EXPECT_DOUBLE_EQ(*line(3), 6.0);
  EXPECT_DOUBLE_EQ(line.hrz_offset(), 1.0);
  EXPECT_DOUBLE_EQ(line.vrt_offset(), 2.0);

  // Both points have x = 1: the constructor falls back to the constant 0 with offset 0.
  const Polynom flat(1, 1, 1, 5);
  EXPECT_EQ(coeff_list(flat), std::vector<double>{0.0});
  EXPECT_EQ(flat.hrz_offset(), 0.0);

  Polynom p(std::vector<double>{1, 2, 3}, 0.5);
  // The x values differ by 1e-9, inside the 1e-8 tolerance, so this counts as vertical and p must
  // keep its state.
  EXPECT_EQ(p.set_line(2, 0, 2 + 1e-9, 7), MathUtilResult::InvalidArgument);
  EXPECT_EQ(coeff_list(p), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(p.hrz_offset(), 0.5);
}

TEST(Polynom, EvaluationAndDerivativesAroundOffset) {
  // 1 + 2t - 3t^2 + 0.5t^3 with t = x - 2
  const Polynom p(std::vector<double>{1, 2, -3, 0.5}, 2.0);
  // One point left of the offset, one on it, where only the lowest term remains, and one right of
  // it.
  for (double x : {-1.0, 2.0, 3.5}) {
    const double t = x - 2.0;
    EXPECT_NEAR(*p.val(x), 1 + 2 * t - 3 * t * t + 0.5 * t * t * t, 1e-12);
    EXPECT_NEAR(*p.derivative_first_val(x), 2 - 6 * t + 1.5 * t * t, 1e-12);
    EXPECT_NEAR(*p.derivative_second_val(x), -6 + 3 * t, 1e-12);
  }
  const Polynom q(std::vector<double>{1, 0, 3}, 0.0);
  for (double x : {-7.0, 0.0, 11.0}) EXPECT_DOUBLE_EQ(*q.derivative_second_val(x), 6.0);
  const Polynom c(std::vector<double>{4}, 0.0);
  EXPECT_EQ(*c.derivative_first_val(1), 0.0);
  // A default-constructed polynomial has no coefficients and evaluates to 0.
  EXPECT_EQ(*Polynom().val(3.0), 0.0);
}

TEST(Polynom, CreateAndCoeffsRejectBadInput) {
  const double six[6] = {1, 2, 3, 4, 5, 6};
  const double seven[7] = {1, 2, 3, 4, 5, 6, 7};
  // The pointer is tested before the count in create, whereas the coeffs setter below tests the
  // count first.
  EXPECT_EQ(Polynom::create(nullptr, 3, 0).error(), MathUtilResult::NullPointer);
  EXPECT_EQ(Polynom::create(six, 0, 0).error(), MathUtilResult::ZeroArraySize);
  EXPECT_EQ(Polynom::create(Coefficients{}, 0).error(), MathUtilResult::ZeroArraySize);
  EXPECT_EQ(Polynom::create(seven, 7, 0).error(), MathUtilResult::InvalidArgument);
  auto made = Polynom::create(six, 6, 1.5);
  ASSERT_TRUE(made);
  EXPECT_EQ(coeff_list(**made), std::vector<double>(six, six + 6));

  Polynom p(std::vector<double>{9, 8}, 0);
  EXPECT_EQ(p.coeffs(seven, 7), MathUtilResult::InvalidArgument);
  EXPECT_EQ(p.coeffs(six, 0), MathUtilResult::ZeroArraySize);
  EXPECT_EQ(p.coeffs(nullptr, 2), MathUtilResult::NullPointer);
  // None of the three refused calls may have altered the coefficients.
  EXPECT_EQ(coeff_list(p), (std::vector<double>{9, 8}));
  EXPECT_EQ(p.coeffs(Coefficients{1, 2, 3}), MathUtilResult::Ok);
  EXPECT_EQ(coeff_list(p), (std::vector<double>{1, 2, 3}));

  // Constructors cannot return a code: too many coefficients throw.
  EXPECT_THROW(Polynom(seven, 7, 0), std::invalid_argument);
  EXPECT_THROW(Polynom(std::vector<double>(7, 1.0), 0), std::invalid_argument);
  EXPECT_THROW(Polynom(std::size_t{7}, 0.0), std::invalid_argument);
  EXPECT_THROW(Polynom(nullptr, 2, 0), std::invalid_argument);
  // Here the coefficient container itself throws, before a Polynom is involved; hence the other
  // exception type.
  EXPECT_THROW((Coefficients{1, 2, 3, 4, 5, 6, 7}), std::length_error);
}

TEST(Polynom, StaticSolveLowDegrees) {
  const auto lin = Polynom::solve(std::array<double, 2>{3, 0}, 1e-9);
  EXPECT_TRUE(lin->empty());
  const auto q1 = Polynom::solve(std::array<double, 3>{-4, 0, 1}, 1e-9);
  // Exact comparison, order included: the root with +sqrt is pushed first.
  EXPECT_EQ(std::vector<double>(q1->begin(), q1->end()), (std::vector<double>{2, -2}));
  EXPECT_TRUE(Polynom::solve(std::array<double, 3>{1, 0, 1}, 1e-9)->empty());
  // (x - 1)^2 has discriminant 0, and the double root is returned once.
  const auto q3 = Polynom::solve(std::array<double, 3>{1, -2, 1}, 1e-9);
  EXPECT_EQ(std::vector<double>(q3->begin(), q3->end()), std::vector<double>{1});
  // In y = x^2 this is y^2 - 16; y = -4 is dropped and y = 4 gives 2 and -2.
  const auto quart = Polynom::solve(std::array<double, 5>{-16, 0, 0, 0, 1}, 1e-9);
  EXPECT_EQ(std::vector<double>(quart->begin(), quart->end()), (std::vector<double>{2, -2}));
  // x^4 yields the single value y = 0, whose two square roots differ only in their sign bit.
  const auto zero = Polynom::solve(std::array<double, 5>{0, 0, 0, 0, 1}, 1e-9);
  ASSERT_EQ(zero->size(), 2u);
  EXPECT_EQ((*zero)[0], 0.0);
  EXPECT_EQ((*zero)[1], 0.0);
  EXPECT_NE(std::signbit((*zero)[0]), std::signbit((*zero)[1]));
}

// Roots of the products (x - r_i) satisfy the polynomial and match the expected ones.
TEST(Polynom, CubicCasesAndQuarticsGiveTrueRoots) {
  // Each row aims at one branch of the cubic solver, named by the signs of Q and of Q^3 - R^2.
  // Expected roots are listed once each, without multiplicity.
  const struct {
    const char* name;
    std::array<double, 4> c;
    std::vector<double> roots;
  } cubics[] = {
      {"three real (Q^3 > R^2)", {6, -11, 6, -1}, {1, 2, 3}},          // -(x-1)(x-2)(x-3)
      {"one real, Q > 0", {-2, 1, -2, 1}, {2}},                       // (x-2)(x^2+1)
      {"one real, Q < 0", {1, 3, 0, 1}, {-0.32218535462608559}},      // x^3 + 3x + 1
      {"triple root (Q = R = 0)", {-1, 3, -3, 1}, {1}},              // (x-1)^3
      {"one real, Q = 0 shifted", {-9, 3, -3, 1}, {3}},               // (x-1)^3 - 8
      {"double root (Q^3 = R^2)", {-2, 3, 0, -1}, {-2, 1}},            // -(x-1)^2 (x+2)
      {"degree drops", {-4, 0, 1, 0}, {2, -2}},
  };
  for (const auto& t : cubics) {
    const auto r = Polynom::solve(t.c, 1e-9);
    ASSERT_TRUE(r) << t.name;
    for (double x : *r) {
      EXPECT_NEAR(Polynom::val(t.c, x), 0.0, 1e-9) << t.name << " root " << x;
      // Matching ignores order and repeats, so the triple root may be returned twice.
      bool known = false;
      for (double e : t.roots) known = known || std::fabs(e - x) < 1e-6;
      EXPECT_TRUE(known) << t.name << " root " << x;
    }
    for (double e : t.roots) {
      bool found = false;
      for (double x : *r) found = found || std::fabs(e - x) < 1e-6;
      EXPECT_TRUE(found) << t.name << " misses " << e;
    }
  }

  // The lists include a double and a triple root, where Ferrari's factors get a discriminant near
  // 0 that rounding may push negative.
  const std::vector<std::vector<double>> quartic_roots = {
      {1, 2, 3, 4}, {-1.5, 0.25, 2, 7}, {-3, -3, 1, 5}, {0.5, 0.5, 0.5, -2}};
  for (const auto& rs : quartic_roots) {
    // Expand (x - r0)(x - r1)(x - r2)(x - r3).
    std::array<double, 5> c{1, 0, 0, 0, 0};
    int deg = 0;
    for (double r : rs) {
      // Goes from high to low so that c[i - 1] still holds its old value. After r = 1 the array
      // starts {-1, 1}, and r = 2 turns that into {2, -3, 1}.
      for (int i = deg + 1; i > 0; --i) c[i] = c[i - 1] - r * c[i];
      c[0] = -r * c[0];
      ++deg;
    }
    const auto found = Polynom::solve(c, 1e-9);
    ASSERT_TRUE(found);
    EXPECT_GE(found->size(), 2u);
    for (double x : *found) EXPECT_NEAR(Polynom::val(c, x), 0.0, 1e-6) << rs[0] << " root " << x;
    for (double e : rs) {
      bool hit = false;
      // Repeated roots are located only roughly: near the triple root 0.5 the polynomial is about
      // 2.5 * d^3 at distance d, so a residual of 1e-9 still allows d of about 7e-4.
      for (double x : *found) hit = hit || std::fabs(e - x) < 1e-3;
      EXPECT_TRUE(hit) << "misses " << e;
    }
  }
  // x^4 + x + 1 has no real root.
  const auto none = Polynom::solve(std::array<double, 5>{1, 1, 0, 0, 1}, 1e-9);
  // An error is accepted as well as an empty result; only a returned root would be wrong.
  if (none) {
    EXPECT_TRUE(none->empty());
  }
}

// With t = x - 3 the local roots are 2 and -2, so the roots in x are 5 and 1. The interval from 2
// drops the 1.
TEST(Polynom, RootsWithinIntervalInSolverOrder) {
  const Polynom p(std::vector<double>{-4, 0, 1}, 3.0);
  EXPECT_EQ(*p.roots(0, 10), (std::vector<double>{5, 1}));
  EXPECT_EQ(*p.roots(2, 10), std::vector<double>{5});
  EXPECT_EQ(*p.roots(5 + 1e-9, 10), std::vector<double>{5});  // within 1e-8 of the bound
  // Neither a fifth degree polynomial nor a constant has a solver, so both give NotImplemented
  // instead of an empty list.
  const Polynom six(std::vector<double>{1, 1, 1, 1, 1, 1}, 0);
  EXPECT_EQ(six.roots(0, 1).error(), MathUtilResult::NotImplemented);
  EXPECT_EQ(Polynom(std::vector<double>{2}, 0).roots(0, 1).error(), MathUtilResult::NotImplemented);
}

TEST(Polynom, DerivativeIntegralAndArea) {
  const Polynom two(std::vector<double>{2}, 0.0);
  auto f = two.integral(0, 5);
  ASSERT_TRUE(f);
  EXPECT_EQ(**f, Polynom(std::vector<double>{5, 2}, 0));
  EXPECT_DOUBLE_EQ(*(*f)->val(0), 5.0);

  // In t = x - 1 the antiderivative is t + t^2 + t^3 + C. At x = 2 it must be -1, so C = -4.
  const Polynom shifted(std::vector<double>{1, 2, 3}, 1.0);
  auto g = shifted.integral(2.0, -1.0);
  ASSERT_TRUE(g);
  EXPECT_DOUBLE_EQ(*(*g)->val(2.0), -1.0);
  // Differentiating the integral must give back the original values, here 1 + 2*3 + 3*9 = 34.
  EXPECT_DOUBLE_EQ(*(*g)->derivative_first_val(4.0), *shifted.val(4.0));

  // Six coefficients are the maximum, and the integral would need a seventh.
  const Polynom full(std::vector<double>{1, 1, 1, 1, 1, 1}, 0);
  EXPECT_EQ(full.integral(0, 0).error(), MathUtilResult::InvalidPolynomDegree);

  EXPECT_EQ(two.derivative().error(), MathUtilResult::InvalidPolynomDegree);
  EXPECT_EQ(Polynom().derivative().error(), MathUtilResult::InvalidPolynomDegree);
  auto d = shifted.derivative();
  ASSERT_TRUE(d);
  EXPECT_EQ(**d, Polynom(std::vector<double>{2, 6}, 1.0));
  EXPECT_DOUBLE_EQ((*d)->hrz_offset(), 1.0);

  const Polynom sq(std::vector<double>{0, 0, 3}, 0.0);  // 3x^2, area = x^3
  EXPECT_DOUBLE_EQ(*sq.area(1, 3), 26.0);
  EXPECT_DOUBLE_EQ(*sq.area(3, 1), *sq.area(1, 3));
}

// Equality looks at the coefficient list alone: a and b differ only in offset and are equal, while
// the trailing 0 of c makes it different.
TEST(Polynom, EqualityCloneAndText) {
  const Polynom a(std::vector<double>{1, 2}, 0.0);
  const Polynom b(std::vector<double>{1, 2}, 7.0);
  const Polynom c(std::vector<double>{1, 2, 0}, 0.0);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_FALSE(a == c);
  auto copy = a.clone();
  ASSERT_TRUE(copy);
  EXPECT_EQ(**copy, a);
  (*copy)->vrt_offset(5);
  // Changing the clone must leave the source alone, as they share no coefficients.
  EXPECT_EQ(a.vrt_offset(), 1.0);

  const Polynom t(std::vector<double>{1, 2, -3}, 0.5);
  EXPECT_EQ(t.to_string(), "Polynom: 1 + 2 * x - 3 * x^2, offset: 0.5\n");
  std::ostringstream os;
  os << t;
  EXPECT_EQ(os.str(), t.to_string());
}

}  // namespace
}  // namespace qel::math
