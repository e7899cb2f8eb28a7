/*
 * Evaluates, differentiates, integrates and solves polynomials of up to six coefficients, stored
 * lowest power first around a horizontal offset x0_. The members work in t = x - x0_, while the
 * static val and solve overloads take plain coefficient arrays and know no offset. roots() joins
 * the two: it picks a solver by the number of coefficients, shifts the local roots back by x0_ and
 * keeps those inside the interval. Factories and setters report bad input as a result code;
 * constructors throw instead.
 */
#include "curve_math/polynom.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace qel::math {
namespace {

// Bounds the residual |p(x)| of a root, not its distance from the exact root. It also limits how
// negative a discriminant of Ferrari's factors may be.
constexpr double kRootTolerance = 1e-6;
// Slack in x at both ends of the interval given to roots(), so that a root on a bound survives
// rounding.
constexpr double kRangeTolerance = 1e-8;
constexpr int kPolishSteps = 19;

// Runs from the highest coefficient down: {1, 2, 3} at x = 2 goes 3, 8, 17, which is 1 + 2*2 +
// 3*4.
template <std::size_t N>
double horner(const std::array<double, N>& c, double x) {
  double y = 0.0;
  for (std::size_t i = N; i-- > 0;) y = y * x + c[i];
  return y;
}

template <std::size_t N>
double horner_derivative(const std::array<double, N>& c, double x) {
  double y = 0.0;
  for (std::size_t i = N; i-- > 1;) y = y * x + static_cast<double>(i) * c[i];
  return y;
}

// Newton steps on a root that misses tol; keeps whichever value is closer to a zero.
template <std::size_t N>
double polish(const std::array<double, N>& c, double root, double tol) {
  const double first = std::fabs(horner(c, root));
  if (!(first > tol)) return root;
  double r = root;
  for (int i = 0; i < kPolishSteps; ++i) {
    const double slope = horner_derivative(c, r);
    // A flat or non-finite slope gives no usable step; stop and let the comparison at the end
    // decide.
    if (slope == 0.0 || !std::isfinite(slope)) break;
    r -= horner(c, r) / slope;
    if (std::fabs(horner(c, r)) <= tol) break;
  }
  // A NaN residual compares false too, so a run that diverged falls back to the starting root.
  return std::fabs(horner(c, r)) < first ? r : root;
}

template <unsigned M, unsigned K>
StaticVector<double, M> widen(const StaticVector<double, K>& in) {
  static_assert(K <= M);
  StaticVector<double, M> out;
  for (double r : in) out.push_back(r);
  return out;
}

// With c1 == 0 the result is empty, even for c0 == 0, where the polynomial vanishes everywhere.
StaticVector<double, 1u> solve_linear(double c0, double c1) {
  StaticVector<double, 1u> out;
  if (c1 != 0.0) out.push_back(-c0 / c1);
  return out;
}

// negative_tol: a discriminant that rounding pushed just below 0 still gives
// the double root (Ferrari's factors of a quartic with a double root).
StaticVector<double, 2u> solve_quadratic(double c0, double c1, double c2, double negative_tol = 0.0) {
  // Dividing by c2 below needs it to be nonzero; a zero leading coefficient means a line.
  if (c2 == 0.0) return widen<2u>(solve_linear(c0, c1));
  StaticVector<double, 2u> out;
  double d = c1 * c1 - 4.0 * c2 * c0;
  if (d < 0.0 && d >= -negative_tol) d = 0.0;
  if (d == 0.0) {
    out.push_back(-0.5 * c1 / c2);
  } else if (d > 0.0) {
    const double sq = std::sqrt(d);
    // The root with +sqrt comes first, so {-4, 0, 1} gives 2 and then -2. Callers see this order,
    // since nothing sorts the roots later.
    out.push_back((sq - c1) / (2.0 * c2));
    out.push_back((-c1 - sq) / (2.0 * c2));
  }
  return out;
}

// Divides by c[3] to get x^3 + a x^2 + b x + cc, then lets the sign of Q^3 - R^2 choose: positive
// for three real roots, negative for one, zero for repeated roots. Each formula finds a root
// shifted by a/3, hence the -s everywhere.
StaticVector<double, 3u> solve_cubic(const std::array<double, 4>& c, double tol) {
  if (c[3] == 0.0) return widen<3u>(solve_quadratic(c[0], c[1], c[2]));
  const double a = c[2] / c[3];
  const double b = c[1] / c[3];
  const double cc = c[0] / c[3];
  const double q = (a * a - 3.0 * b) / 9.0;
  const double r = (2.0 * a * a * a - 9.0 * a * b + 27.0 * cc) / 54.0;
  const double s = a / 3.0;
  const double disc = q * q * q - r * r;
  StaticVector<double, 3u> out;
  if (disc > 0.0) {
    // |R| < Q^1.5 here; the clamp only keeps rounding from leaving acos's domain.
    const double ratio = std::clamp(r / std::pow(q, 1.5), -1.0, 1.0);
    // For roots 1, 2, 3: a = -6, Q = 1/3, R = 0, so theta is pi/2 and the three pushes give 1, 3,
    // 2 in that order.
    const double theta = std::acos(ratio);
    const double m = -2.0 * std::sqrt(q);
    constexpr double third = 2.0 * std::numbers::pi / 3.0;
    out.push_back(-s + m * std::cos(theta / 3.0));
    out.push_back(-s + m * std::cos(theta / 3.0 + third));
    out.push_back(-s + m * std::cos(theta / 3.0 - third));
  } else if (disc < 0.0) {
    // The hyperbolic formulas use |R|, so its sign is put back here, reversed.
    const double sigma = r > 0.0 ? -2.0 : (r < 0.0 ? 2.0 : -0.0);
    if (q > 0.0) {
      // R^2 > Q^3 makes u at least 1 up to rounding; the logarithm is acosh(u), and asinh(u) in
      // the branch below.
      const double u = std::fabs(r) / std::pow(q, 1.5);
      const double ach = std::log(u + std::sqrt(u * u - 1.0));
      out.push_back(-s + sigma * std::sqrt(q) * std::cosh(ach / 3.0));
    } else if (q < 0.0) {
      const double u = std::fabs(r) / std::pow(-q, 1.5);
      const double ash = std::log(u + std::sqrt(1.0 + u * u));
      out.push_back(-s + sigma * std::sqrt(-q) * std::sinh(ash / 3.0));
    } else {
      // With Q = 0 the cubic is a shifted pure cube: (x-1)^3 - 8 has cc = -9 and a = -3, so the
      // root is 2 + 1 = 3.
      out.push_back(-std::cbrt(cc - a * a * a / 27.0) - s);
    }
  } else {
    // The double root comes first, then the simple one. For a triple root R is 0 as well and the
    // same value is pushed twice.
    const double cr = std::cbrt(r);
    out.push_back(cr - s);
    out.push_back(-s - 2.0 * cr);
  }
  for (double& root : out) root = polish(c, root, tol);
  return out;
}

// Ferrari's method: a root m of the resolvent cubic splits the normalised quartic into two
// quadratics, which are solved one after the other. Repeated roots can therefore appear more than
// once in the result.
Result<StaticVector<double, 4u>> solve_quartic(const std::array<double, 5>& c, double tol) {
  if (c[4] == 0.0) return widen<4u>(solve_cubic({c[0], c[1], c[2], c[3]}, tol));
  StaticVector<double, 4u> out;
  if (c[1] == 0.0 && c[3] == 0.0) {
    // Without odd powers this is a quadratic in y = x^2, and each y >= 0 gives a pair of roots.
    // For y = 0 the pair is 0.0 and -0.0.
    for (double y : solve_quadratic(c[0], c[2], c[4])) {
      if (y >= 0.0) {
        out.push_back(std::sqrt(y));
        out.push_back(-std::sqrt(y));
      }
    }
    return out;
  }
  const double a = c[3] / c[4];
  const double b = c[2] / c[4];
  const double cc = c[1] / c[4];
  const double d = c[0] / c[4];
  const StaticVector<double, 3u> resolvent =
      solve_cubic({4.0 * b * d - cc * cc - a * a * d, a * cc - 4.0 * d, -b, 1.0}, kRootTolerance);
  if (resolvent.empty()) return Error(MathUtilResult::SolutionNotFound);
  // The largest root makes h below as large as possible. Quartic roots 1, 2, 3, 4 give resolvent
  // roots 14, 11 and 10, so m = 14.
  const double m = *std::max_element(resolvent.begin(), resolvent.end());

  const double h = a * a / 4.0 - b + m;
  double o = 0.0;
  // Values that count as zero leave o at 0, so a slightly negative h never reaches sqrt; a clearly
  // negative one is an error.
  switch (compare_real_zero(h, 1e-8)) {
    case -1: return Error(MathUtilResult::NegativeNumber);
    case 1: o = std::sqrt(h); break;
    default: break;
  }
  const double k = m * m / 4.0 - d;
  double t = 0.0;
  switch (compare_real_zero(k, 1e-8)) {
    case -1: return Error(MathUtilResult::NegativeNumber);
    case 1: t = std::sqrt(k); break;
    default: break;
  }
  // The factors multiply back to the right x coefficient only if 2*o*t equals a*m/2 - cc, so t
  // takes the sign of that difference.
  if (a / 2.0 * m - cc < 0.0) t = -t;

  // For roots 1, 2, 3, 4: a = -10, h = 4, o = 2, and t = 5 turns into -5. The factors are x^2 - 7x
  // + 12 and x^2 - 3x + 2, giving 4, 3, 2, 1.
  for (double root : solve_quadratic(m / 2.0 - t, a / 2.0 - o, 1.0, kRootTolerance)) out.push_back(root);
  for (double root : solve_quadratic(m / 2.0 + t, a / 2.0 + o, 1.0, kRootTolerance)) out.push_back(root);
  for (double& root : out) root = polish(c, root, tol);
  return out;
}

// N must equal c.size(), which the switch in roots() ensures. Solver errors pass through
// unchanged; an empty vector means that no root lies in [a, b].
template <std::size_t N>
Result<std::vector<double>> roots_of(const Coefficients& c, double x0, double a, double b) {
  std::array<double, N> arr{};
  std::copy_n(c.begin(), N, arr.begin());
  const auto found = Polynom::solve(arr, kRootTolerance);
  if (!found) return Error(found.error());
  std::vector<double> out;
  out.reserve(found->size());
  for (double r : *found) {
    // The solver works in t, while the interval is given in x.
    const double x = r + x0;
    if (compare_real(x, a, kRangeTolerance) != -1 && compare_real(x, b, kRangeTolerance) != 1) {
      out.push_back(x);
    }
  }
  return out;
}

void check_count(std::size_t n) {
  if (n > Polynom::kMaxCoefficients) {
    throw std::invalid_argument("Polynom: more than six coefficients");
  }
}

}  // namespace

Polynom::Polynom() = default;

Polynom::Polynom(std::size_t n, double x0) : x0_(x0) {
  check_count(n);
  c_.resize(n);
}

Polynom::Polynom(const std::vector<double>& c, double x0) : Polynom(c.data(), c.size(), x0) {}

// The count is checked before the pointer, and a null pointer is accepted only together with n ==
// 0.
Polynom::Polynom(const double* c, std::size_t n, double x0) : x0_(x0) {
  check_count(n);
  if (c == nullptr && n != 0) throw std::invalid_argument("Polynom: null coefficient array");
  c_.resize(n);
  std::copy_n(c, n, c_.begin());
}

// Two points with nearly equal x define no line here; the result is then a single coefficient, and
// no error is reported.
Polynom::Polynom(double x1, double y1, double x2, double y2) {
  if (set_line(x1, y1, x2, y2) != MathUtilResult::Ok) c_.resize(1);
}

Polynom::~Polynom() = default;

Result<std::unique_ptr<Polynom>> Polynom::create(const Coefficients& c, double x0) {
  if (c.empty()) return Error(MathUtilResult::ZeroArraySize);
  return create(c.data(), c.size(), x0);
}

// Tests beforehand what the constructor would throw on, so that the caller gets a code instead of
// an exception.
Result<std::unique_ptr<Polynom>> Polynom::create(const double* c, std::size_t n, double x0) {
  if (c == nullptr) return Error(MathUtilResult::NullPointer);
  if (n == 0) return Error(MathUtilResult::ZeroArraySize);
  if (n > kMaxCoefficients) return Error(MathUtilResult::InvalidArgument);
  auto* p = new (std::nothrow) Polynom(c, n, x0);
  if (p == nullptr) return Error(MathUtilResult::AllocationFailed);
  return std::unique_ptr<Polynom>(p);
}

Result<std::unique_ptr<Polynom>> Polynom::create(double x1, double y1, double x2, double y2) {
  auto* p = new (std::nothrow) Polynom(x1, y1, x2, y2);
  if (p == nullptr) return Error(MathUtilResult::AllocationFailed);
  return std::unique_ptr<Polynom>(p);
}

// Anchors the line at x1, so y1 is the constant term: (1, 2) and (3, 6) give offset 1 and
// coefficients {2, 2}. The check comes before any write, so a refused call leaves the polynomial
// as it was.
MathUtilResult Polynom::set_line(double x1, double y1, double x2, double y2) {
  if (real_equals(x1, x2, 1e-8)) return MathUtilResult::InvalidArgument;
  x0_ = x1;
  c_.clear();
  c_.push_back(y1);
  c_.push_back((y2 - y1) / (x2 - x1));
  return MathUtilResult::Ok;
}

MathUtilResult Polynom::coeffs(const Coefficients& c) { return coeffs(c.data(), c.size()); }

// All checks precede the resize, so a refusal keeps the old coefficients. The offset is not
// touched.
MathUtilResult Polynom::coeffs(const double* c, std::size_t n) {
  if (n == 0) return MathUtilResult::ZeroArraySize;
  if (n > kMaxCoefficients) return MathUtilResult::InvalidArgument;
  if (c == nullptr) return MathUtilResult::NullPointer;
  c_.resize(n);
  std::copy_n(c, n, c_.begin());
  return MathUtilResult::Ok;
}

// Without coefficients the loop does not run and the value is 0.
Result<double> Polynom::val(double x) const {
  const double t = x - x0_;
  double y = 0.0;
  double power = 1.0;
  for (double ci : c_) {
    y += ci * power;
    power *= t;
  }
  return y;
}

Result<double> Polynom::operator()(double x) const { return val(x); }

Result<double> Polynom::derivative_first_val(double x) const {
  const double t = x - x0_;
  double y = 0.0;
  double power = 1.0;
  for (std::size_t i = 1; i < c_.size(); ++i) {
    y += static_cast<double>(i) * c_[i] * power;
    power *= t;
  }
  return y;
}

Result<double> Polynom::derivative_second_val(double x) const {
  const double t = x - x0_;
  double y = 0.0;
  double power = 1.0;
  for (std::size_t i = 2; i < c_.size(); ++i) {
    y += static_cast<double>(i * (i - 1)) * c_[i] * power;
    power *= t;
  }
  return y;
}

// Needs at least two coefficients; a constant gives an error rather than the zero polynomial. The
// offset carries over, so both use the same t.
Result<FunctionPtr> Polynom::derivative() const {
  if (c_.size() <= 1) return Error(MathUtilResult::InvalidPolynomDegree);
  std::array<double, kMaxCoefficients> d{};
  for (std::size_t i = 1; i < c_.size(); ++i) d[i - 1] = static_cast<double>(i) * c_[i];
  auto* p = new (std::nothrow) Polynom(d.data(), c_.size() - 1, x0_);
  if (p == nullptr) return Error(MathUtilResult::AllocationFailed);
  return FunctionPtr(p);
}

// Builds the antiderivative whose value at a is b; these are not integration limits. The result
// has one coefficient more, so a full polynomial is refused.
Result<FunctionPtr> Polynom::integral(double a, double b) const {
  if (c_.size() >= kMaxCoefficients) return Error(MathUtilResult::InvalidPolynomDegree);
  std::array<double, kMaxCoefficients> f{};
  for (std::size_t i = 1; i <= c_.size(); ++i) f[i] = c_[i - 1] / static_cast<double>(i);
  auto* p = new (std::nothrow) Polynom(f.data(), c_.size() + 1, x0_);
  if (p == nullptr) return Error(MathUtilResult::AllocationFailed);
  // The constant term is still 0 here, so val(a) is exactly what b has to correct. For {2} with a
  // = 0 and b = 5 the result is {5, 2}.
  p->c_[0] = b - *p->val(a);
  return FunctionPtr(p);
}

Result<FunctionPtr> Polynom::clone() const {
  auto* p = new (std::nothrow) Polynom(*this);
  if (p == nullptr) return Error(MathUtilResult::AllocationFailed);
  return FunctionPtr(p);
}

// Integrates from the smaller to the larger bound, so swapping a and b changes nothing. Parts
// below the axis still count as negative.
Result<double> Polynom::area(double a, double b) const {
  const auto primitive = [this](double x) {
    const double t = x - x0_;
    double y = 0.0;
    double power = t;
    for (std::size_t i = 0; i < c_.size(); ++i) {
      y += c_[i] * power / static_cast<double>(i + 1);
      power *= t;
    }
    return y;
  };
  return primitive(std::max(a, b)) - primitive(std::min(a, b));
}

double Polynom::hrz_offset() const { return x0_; }
// Moves the whole curve sideways, since the coefficients belong to t.
void Polynom::hrz_offset(double x) { x0_ = x; }
// The value at x = x0_, not at x = 0.
double Polynom::vrt_offset() const { return c_.empty() ? 0.0 : c_[0]; }

void Polynom::vrt_offset(double y) {
  // An empty polynomial is the constant 0: its offset becomes its only coefficient.
  if (c_.empty()) c_.resize(1);
  c_[0] = y;
}

// Chosen by the number of stored coefficients, not by the true degree; the solvers handle leading
// zeros themselves. The catch turns a failed vector allocation into a code.
Result<std::vector<double>> Polynom::roots(double a, double b) const {
  try {
    switch (c_.size()) {
      case 2: return roots_of<2>(c_, x0_, a, b);
      case 3: return roots_of<3>(c_, x0_, a, b);
      case 4: return roots_of<4>(c_, x0_, a, b);
      case 5: return roots_of<5>(c_, x0_, a, b);
      default: return Error(MathUtilResult::NotImplemented);
    }
  } catch (const std::bad_alloc&) {
    return Error(MathUtilResult::AllocationFailed);
  }
}

// Compares coefficients only: the offset is ignored, and a trailing zero coefficient makes a
// difference.
bool Polynom::operator==(const IFunction& other) const {
  const auto* p = dynamic_cast<const Polynom*>(&other);
  return p != nullptr && p->c_ == c_;
}

// Prints the powers as x although they are powers of x - offset; the offset follows at the end.
std::string Polynom::to_string() const {
  std::ostringstream os;
  os << "Polynom: " << (c_.empty() ? 0.0 : c_[0]);
  for (std::size_t i = 1; i < c_.size(); ++i) {
    os << (c_[i] >= 0.0 ? " + " : " - ") << std::fabs(c_[i]) << " * x";
    if (i >= 2) os << '^' << i;
  }
  os << ", offset: " << x0_ << '\n';
  return os.str();
}

double Polynom::val(const std::array<double, 2>& c, double x) { return horner(c, x); }
double Polynom::val(const std::array<double, 3>& c, double x) { return horner(c, x); }
double Polynom::val(const std::array<double, 4>& c, double x) { return horner(c, x); }
double Polynom::val(const std::array<double, 5>& c, double x) { return horner(c, x); }

// The closed formulas for degrees one and two do no polishing, so the tolerance is unused.
Result<StaticVector<double, 1u>> Polynom::solve(const std::array<double, 2>& c, double) {
  return solve_linear(c[0], c[1]);
}

Result<StaticVector<double, 2u>> Polynom::solve(const std::array<double, 3>& c, double) {
  return solve_quadratic(c[0], c[1], c[2]);
}

Result<StaticVector<double, 3u>> Polynom::solve(const std::array<double, 4>& c, double tol) {
  return solve_cubic(c, tol);
}

Result<StaticVector<double, 4u>> Polynom::solve(const std::array<double, 5>& c, double tol) {
  return solve_quartic(c, tol);
}

std::ostream& operator<<(std::ostream& os, const IFunction& f) { return os << f.to_string(); }

}  // namespace qel::math
