/*
 * Implements a function made of pieces, where n owned pieces lie between n + 1 increasing
 * breakpoints and an empty function has neither. Evaluation goes through interval_idx, which picks
 * the piece for x, and that piece is then asked at the same x. The append overloads and integral
 * all end in append_move, which shifts a new piece so that the curve stays continuous, while clone
 * and derivative rebuild the pieces in place through map_pieces. Failures come back as result
 * codes, except that the constructors and back() throw.
 */
#include "curve_math/multi_function.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <sstream>
#include <stdexcept>

#include "curve_math/polynom.h"

namespace qel::math {
namespace {

// Absolute slack at the two outer ends only, so that an x which rounding has pushed just outside
// the curve still gets a value.
constexpr double kEdgeTolerance = 1e-12;
// Absolute slack for each pair of breakpoints in operator==.
constexpr double kBreakpointTolerance = 1e-8;

bool all_finite(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// Empty, or pieces + 1 finite, strictly increasing breakpoints and no null piece.
MathUtilResult check_layout(const MultiFunction::Pieces& pieces, const std::vector<double>& breakpoints) {
  if (pieces.empty() && breakpoints.empty()) return MathUtilResult::Ok;
  // check_points lets an infinity through at either end, since -inf < 0 holds, so finiteness is
  // tested separately. It also refuses a single breakpoint with no pieces, which the size test
  // alone would accept.
  if (breakpoints.size() != pieces.size() + 1 || !MultiFunction::check_points(breakpoints) ||
      !all_finite(breakpoints)) {
    return MathUtilResult::InvalidArgument;
  }
  // Comes after the layout test, so a null piece in a wrong layout is reported as InvalidArgument,
  // not NullPointer.
  for (const auto& p : pieces) {
    if (!p) return MathUtilResult::NullPointer;
  }
  return MathUtilResult::Ok;
}

// No points at all is accepted here, because the constructor may build an empty function; create
// refuses that case itself. A single point fails in check_points, as it spans no interval.
MathUtilResult check_points_xy(const std::vector<double>& xs, const std::vector<double>& ys) {
  if (xs.size() != ys.size()) return MathUtilResult::InvalidArgument;
  if (xs.empty()) return MathUtilResult::Ok;
  if (!MultiFunction::check_points(xs) || !all_finite(xs) || !all_finite(ys)) {
    return MathUtilResult::InvalidArgument;
  }
  return MathUtilResult::Ok;
}

// A new function on the same breakpoints whose pieces are make(piece);
// 11 when empty, 3 when moving the function has merged or overflowed its
// breakpoints, else the first error of make.
template <class Make>
Result<FunctionPtr> map_pieces(const MultiFunction::Pieces& pieces, const std::vector<double>& breakpoints,
                               Make make) {
  // Has to come before check_layout, which treats empty as Ok.
  if (breakpoints.empty()) return Error(MathUtilResult::MultifunctionEmpty);
  // Breakpoints that were valid at construction can merge later through hrz_offset. Without this
  // check the constructor below would throw std::invalid_argument, which the catch does not
  // handle.
  const MathUtilResult rc = check_layout(pieces, breakpoints);
  if (rc != MathUtilResult::Ok) return Error(rc);
  try {
    MultiFunction::Pieces parts;
    parts.reserve(pieces.size());
    for (const auto& p : pieces) {
      auto part = make(*p);
      if (!part) return Error(part.error());
      parts.push_back(std::move(*part));
    }
    // The breakpoints are copied, so the source function keeps its own.
    return FunctionPtr(std::make_unique<MultiFunction>(std::move(parts), breakpoints));
  } catch (const std::bad_alloc&) {
    return Error(MathUtilResult::AllocationFailed);
  }
}

// Reserves room for more elements and at least doubles the capacity when it has to grow. A full
// vector of capacity 4 asked for one more goes to max(5, 8) = 8; reserving just 5 could reallocate
// on every append.
template <typename Vector>
void GrowFor(Vector& v, std::size_t more) {
  if (v.size() + more > v.capacity()) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}

}  // namespace

MultiFunction::MultiFunction() = default;

MultiFunction::MultiFunction(Pieces pieces, std::vector<double> breakpoints)
    : pieces_(std::move(pieces)), breakpoints_(std::move(breakpoints)) {
  // Reads the members because the arguments have already been moved from.
  if (check_layout(pieces_, breakpoints_) != MathUtilResult::Ok) {
    throw std::invalid_argument("MultiFunction: pieces and breakpoints do not match");
  }
}

// Joins neighbouring points with straight lines, so three points give two pieces.
MultiFunction::MultiFunction(const std::vector<double>& xs, const std::vector<double>& ys) {
  if (check_points_xy(xs, ys) != MathUtilResult::Ok) {
    throw std::invalid_argument("MultiFunction: points must be of one size and increasing in x");
  }
  breakpoints_ = xs;
  // The test for empty keeps size() - 1 from wrapping round to a huge count.
  pieces_.reserve(xs.empty() ? 0 : xs.size() - 1);
  for (std::size_t i = 1; i < xs.size(); ++i) {
    pieces_.push_back(std::make_unique<Polynom>(xs[i - 1], ys[i - 1], xs[i], ys[i]));
  }
}

MultiFunction::~MultiFunction() = default;

Result<std::unique_ptr<MultiFunction>> MultiFunction::create(Pieces pieces, std::vector<double> breakpoints) {
  // Stricter than the constructor, which accepts an empty function.
  if (pieces.empty() && breakpoints.empty()) return Error(MathUtilResult::InvalidArgument);
  const MathUtilResult rc = check_layout(pieces, breakpoints);
  if (rc != MathUtilResult::Ok) return Error(rc);
  // The layout has been checked and moving vectors does not allocate, so the constructor cannot
  // throw here and a null result means that memory ran out.
  auto* f = new (std::nothrow) MultiFunction(std::move(pieces), std::move(breakpoints));
  if (f == nullptr) return Error(MathUtilResult::AllocationFailed);
  return std::unique_ptr<MultiFunction>(f);
}

Result<std::unique_ptr<MultiFunction>> MultiFunction::create(const std::vector<double>& xs,
                                                             const std::vector<double>& ys) {
  if (xs.empty() || check_points_xy(xs, ys) != MathUtilResult::Ok) return Error(MathUtilResult::InvalidArgument);
  try {
    // The points are already checked, so what remains to catch is a failed allocation while
    // copying them or building the lines.
    return std::make_unique<MultiFunction>(xs, ys);
  } catch (const std::bad_alloc&) {
    return Error(MathUtilResult::AllocationFailed);
  }
}

bool MultiFunction::check_points(const std::vector<double>& v) {
  if (v.size() < 2) return false;
  for (std::size_t i = 1; i < v.size(); ++i) {
    // Written as a negated less-than so that NaN fails as well as equal or falling neighbours.
    if (!(v[i - 1] < v[i])) return false;
  }
  return true;
}

// Puts the piece's stretch [a, b] at the end of the curve. On an empty curve it stays where it is;
// otherwise a moves to the last breakpoint d and the piece is raised or lowered to meet the curve
// there. A constant 5 over [0, 1] added to a curve ending at (3, 2) covers [3, 4] and moves by 2 -
// 5 = -3. The piece is taken over, so it is destroyed if it is refused.
MathUtilResult MultiFunction::append_move(FunctionPtr piece, double a, double b) {
  if (!piece) return MathUtilResult::NullPointer;
  if (!(a < b) || !std::isfinite(a) || !std::isfinite(b)) return MathUtilResult::InvalidArgument;
  try {
    // Room first, so that a failing allocation leaves both vectors as they
    // were; doubled, since a table is built by one append per piece.
    GrowFor(pieces_, 1);
    // The first piece brings both of its ends, each later one only its right end.
    GrowFor(breakpoints_, breakpoints_.empty() ? 2 : 1);
  } catch (const std::bad_alloc&) {
    return MathUtilResult::AllocationFailed;
  }
  if (breakpoints_.empty()) {
    breakpoints_.push_back(a);
    breakpoints_.push_back(b);
    pieces_.push_back(std::move(piece));
    return MathUtilResult::Ok;
  }
  const double d = breakpoints_.back();
  // A piece too short for the scale of d would merge with the last
  // breakpoint; a long one could overflow it.
  const double end = d + (b - a);
  const double hrz = piece->hrz_offset() + (d - a);
  // Near d = 1e10 doubles are about 1.9e-6 apart, so a length of 1e-7 rounds away and end equals
  // d.
  if (!(end > d) || !std::isfinite(end) || !std::isfinite(hrz)) return MathUtilResult::InvalidArgument;
  // Must be read before the offsets change, while a is still the piece's own start.
  const auto e = piece->val(a);
  if (!e) return e.error();
  const auto f = val(d);
  if (!f) return f.error();
  const double vrt = piece->vrt_offset() + (*f - *e);
  if (!std::isfinite(vrt)) return MathUtilResult::InvalidArgument;
  // The writes start only after every check has passed, so a refusal leaves the curve as it was.
  // The pushes cannot fail, since the room is already reserved.
  piece->hrz_offset(hrz);
  piece->vrt_offset(vrt);
  pieces_.push_back(std::move(piece));
  breakpoints_.push_back(end);
  return MathUtilResult::Ok;
}

// Works on a clone, so the caller's piece keeps its offsets and ownership.
MathUtilResult MultiFunction::append(const IFunction* piece, double a, double b) {
  if (piece == nullptr) return MathUtilResult::NullPointer;
  if (!(a < b)) return MathUtilResult::InvalidArgument;
  auto copy = piece->clone();
  if (!copy) return copy.error();
  return append_move(std::move(*copy), a, b);
}

// Stops at the first piece that fails and leaves the ones before it in the curve.
MathUtilResult MultiFunction::append(const Pieces& pieces, const std::vector<double>& breakpoints) {
  if (breakpoints.size() < 2 || breakpoints.size() != pieces.size() + 1) {
    return MathUtilResult::InvalidArgument;
  }
  // By index over the count taken now: appending a function to itself grows these vectors.
  const std::size_t n = pieces.size();
  for (std::size_t i = 0; i < n; ++i) {
    const double a = breakpoints[i];
    const double b = breakpoints[i + 1];
    const MathUtilResult rc = append(pieces[i].get(), a, b);
    if (rc != MathUtilResult::Ok) return rc;
  }
  return MathUtilResult::Ok;
}

MathUtilResult MultiFunction::append(const MultiFunction& other) {
  // Adding nothing succeeds, whereas the overload for pieces would refuse an empty list.
  if (other.empty()) return MathUtilResult::Ok;
  if (&other == this) {
    // Work on a snapshot of the breakpoints; the pieces are read by index.
    const std::vector<double> points = breakpoints_;
    return append(pieces_, points);
  }
  return append(other.pieces_, other.breakpoints_);
}

// On a curve that already has pieces, the segment keeps its length and rise but not its position:
// (5, 0) to (6, 1) added after (3, 2) ends at (4, 3).
MathUtilResult MultiFunction::append(double x1, double y1, double x2, double y2) {
  if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2)) {
    return MathUtilResult::InvalidArgument;
  }
  Polynom line;
  const MathUtilResult rc = line.set_line(x1, y1, x2, y2);
  if (rc != MathUtilResult::Ok) return rc;
  return append(&line, x1, x2);
}

// A refused segment ends the loop, but the segments before it stay in the curve.
MathUtilResult MultiFunction::append(const std::vector<double>& xs, const std::vector<double>& ys) {
  if (xs.size() != ys.size() || xs.size() < 2) return MathUtilResult::InvalidArgument;
  for (std::size_t i = 1; i < xs.size(); ++i) {
    const MathUtilResult rc = append(xs[i - 1], ys[i - 1], xs[i], ys[i]);
    if (rc != MathUtilResult::Ok) return rc;
  }
  return MathUtilResult::Ok;
}

void MultiFunction::clear() {
  pieces_.clear();
  breakpoints_.clear();
}

// Finds the piece for x. The outer ends are tested first with a tolerance, and inner breakpoints
// are then compared exactly.
Result<std::size_t> MultiFunction::interval_idx(double x) const {
  if (breakpoints_.empty()) return Error(MathUtilResult::MultifunctionEmpty);
  switch (compare_real(x, breakpoints_.front(), kEdgeTolerance)) {
    case 0: return std::size_t{0};
    case -1: return Error(MathUtilResult::ArgumentOutOfRange);
    default: break;
  }
  switch (compare_real(x, breakpoints_.back(), kEdgeTolerance)) {
    case 0: return pieces_.size() - 1;
    case 1: return Error(MathUtilResult::ArgumentOutOfRange);
    default: break;
  }
  // The first piece whose right breakpoint is not below x: binary search
  // over the increasing breakpoints, so an inner breakpoint picks the left piece.
  const auto right = std::lower_bound(breakpoints_.begin() + 1, breakpoints_.end(), x);
  // With breakpoints 0, 1, 2, x = 1 finds index 1 and gives piece 0, and x = 1.5 finds index 2 and
  // gives piece 1. Searching from the second breakpoint keeps the result from going below zero,
  // and x is already known to lie before the last one.
  return static_cast<std::size_t>(right - breakpoints_.begin()) - 1;
}

Result<double> MultiFunction::val(double x) const {
  const auto i = interval_idx(x);
  if (!i) return Error(i.error());
  return pieces_[*i]->val(x);
}

Result<double> MultiFunction::operator()(double x) const { return val(x); }

Result<double> MultiFunction::derivative_first_val(double x) const {
  const auto i = interval_idx(x);
  if (!i) return Error(i.error());
  return pieces_[*i]->derivative_first_val(x);
}

Result<double> MultiFunction::derivative_second_val(double x) const {
  const auto i = interval_idx(x);
  if (!i) return Error(i.error());
  return pieces_[*i]->derivative_second_val(x);
}

double MultiFunction::back() const {
  // The return type has no room for a code, so value() on an error result is used to throw
  // bad_expected_access with it.
  if (empty()) return Result<double>(Error(MathUtilResult::MultifunctionEmpty)).value();
  return pieces_.back()->val(breakpoints_.back()).value();
}

Result<FunctionPtr> MultiFunction::derivative() const {
  // Each derivative stays on its own piece's breakpoints: joining them like
  // append_move does would shift every piece after the first.
  return map_pieces(pieces_, breakpoints_, [](const IFunction& p) { return p.derivative(); });
}

// Builds the antiderivative whose value at x = a is b; b is not an upper limit. Each later piece
// starts from the value reached at the end of the one before. For the triangle 0, 1, 0 over [0, 2]
// with a = 0 and b = 3, the value is 3.5 at x = 1 and 4 at x = 2.
Result<FunctionPtr> MultiFunction::integral(double a, double b) const {
  if (empty()) return Error(MathUtilResult::MultifunctionEmpty);
  try {
    auto result = std::make_unique<MultiFunction>();
    double start_value = b;
    double start_x = a;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      if (i > 0) {
        start_x = breakpoints_[i];
        // Fails when the last piece added has no value at its right breakpoint, and that code is
        // passed on.
        const auto reached = result->val(result->breakpoints().back());
        if (!reached) return Error(reached.error());
        start_value = *reached;
      }
      auto f = pieces_[i]->integral(start_x, start_value);
      if (!f) return Error(f.error());
      const MathUtilResult rc = result->append_move(std::move(*f), breakpoints_[i], breakpoints_[i + 1]);
      if (rc != MathUtilResult::Ok) return Error(rc);
    }
    return FunctionPtr(std::move(result));
  } catch (const std::bad_alloc&) {
    return Error(MathUtilResult::AllocationFailed);
  }
}

Result<FunctionPtr> MultiFunction::clone() const {
  return map_pieces(pieces_, breakpoints_, [](const IFunction& p) { return p.clone(); });
}

// Adds up the areas of the pieces that [a, b] touches, cutting the first at a and the last at b.
// For the triangle, 0.5 to 1.5 gives 0.375 + 0.375 = 0.75. Both ends must lie on the curve, unlike
// in roots, which clips its range.
Result<double> MultiFunction::area(double a, double b) const {
  if (!(a < b)) return Error(MathUtilResult::InvalidArgument);
  if (empty()) return Error(MathUtilResult::MultifunctionEmpty);
  const auto first = interval_idx(a);
  if (!first) return Error(first.error());
  const auto last = interval_idx(b);
  if (!last) return Error(last.error());
  if (*first == *last) return pieces_[*first]->area(a, b);
  double sum = 0.0;
  for (std::size_t i = *first; i <= *last; ++i) {
    const double from = i == *first ? a : breakpoints_[i];
    const double to = i == *last ? b : breakpoints_[i + 1];
    const auto part = pieces_[i]->area(from, to);
    if (!part) return part;
    sum += *part;
  }
  return sum;
}

double MultiFunction::hrz_offset() const { return empty() ? 0.0 : breakpoints_.front(); }

// Moves the whole curve so that it starts at x. Pieces and breakpoints shift by the same distance,
// otherwise they would no longer line up. Rounding can merge close breakpoints after a long move.
void MultiFunction::hrz_offset(double x) {
  if (empty()) return;
  const double d = x - breakpoints_.front();
  for (auto& p : pieces_) p->hrz_offset(p->hrz_offset() + d);
  for (double& b : breakpoints_) b += d;
}

double MultiFunction::vrt_offset() const { return pieces_.empty() ? 0.0 : pieces_.front()->vrt_offset(); }

// Sets the first piece's offset to y and moves the others by the same difference, which keeps the
// joins continuous.
void MultiFunction::vrt_offset(double y) {
  if (pieces_.empty()) return;
  const double d = y - pieces_.front()->vrt_offset();
  for (auto& p : pieces_) p->vrt_offset(p->vrt_offset() + d);
}

Result<std::vector<double>> MultiFunction::roots(double a, double b) const {
  if (!(a < b)) return Error(MathUtilResult::InvalidArgument);
  try {
    std::vector<double> out;
    // An empty function has no roots, which is an answer and not an error.
    if (breakpoints_.size() < 2) return out;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      const double lo = std::max(a, breakpoints_[i]);
      const double hi = std::min(b, breakpoints_[i + 1]);
      // Skips pieces outside the range. Equal bounds are kept, so a piece that only touches the
      // range is still asked at that point.
      if (lo > hi) continue;
      auto found = pieces_[i]->roots(lo, hi);
      if (!found) return found;
      // Results are joined from left to right without removing duplicates.
      out.insert(out.end(), found->begin(), found->end());
    }
    return out;
  } catch (const std::bad_alloc&) {
    return Error(MathUtilResult::AllocationFailed);
  }
}

Result<std::vector<double>> MultiFunction::roots() const {
  if (breakpoints_.size() < 2) return std::vector<double>{};
  return roots(breakpoints_.front(), breakpoints_.back());
}

bool MultiFunction::operator==(const IFunction& other) const {
  // An empty function equals nothing, not even itself.
  if (empty()) return false;
  const auto* m = dynamic_cast<const MultiFunction*>(&other);
  if (m == nullptr || m->pieces_.size() != pieces_.size() || m->breakpoints_.size() != breakpoints_.size()) {
    return false;
  }
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    if (*pieces_[i] != *m->pieces_[i]) return false;
  }
  for (std::size_t i = 0; i < breakpoints_.size(); ++i) {
    if (!real_equals(breakpoints_[i], m->breakpoints_[i], kBreakpointTolerance)) return false;
  }
  return true;
}

std::string MultiFunction::to_string() const {
  if (empty()) return "Multifunction: not valid!\n";
  std::ostringstream os;
  os << "MultiFunction:\n";
  // No separator is added, so each piece's text has to end its own line.
  for (std::size_t i = 0; i < pieces_.size(); ++i) os << "fn[" << i << "] : " << pieces_[i]->to_string();
  os << "Intervals: ";
  // The stream's default precision applies, so breakpoints are shown with six significant digits.
  for (double b : breakpoints_) os << b << ' ';
  os << '\n';
  return os.str();
}

}  // namespace qel::math
