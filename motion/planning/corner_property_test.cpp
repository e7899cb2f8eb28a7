// Seeded property tests of the corner optimiser over random corners of every
// kind, in random planes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "corner_test_support.h"
#include "planning/calculate_helper.h"

namespace {

using namespace corner_test;
using planning_test::kPi;
using planning_test::Rng;

P3 Left(const P3& d) { return {-d[1], d[0], 0}; }
P3 Turn(const P3& d, double a) {
  return {d[0] * std::cos(a) - d[1] * std::sin(a), d[0] * std::sin(a) + d[1] * std::cos(a), 0};
}
P3 OnCircle(const P3& c, double r, double a) { return {c[0] + r * std::cos(a), c[1] + r * std::sin(a), 0}; }
double AngleOf(const P3& c, const P3& p) { return std::atan2(p[1] - c[1], p[0] - c[0]); }
// a mod 2 pi into [0, 2 pi).
double Wrap(double a) {
  a = std::fmod(a, 2 * kPi);
  return a < 0 ? a + 2 * kPi : a;
}

// A segment of the corner in its own plane (z = 0): straight, or an arc about
// `centre` turning with `sense` (+1 counter-clockwise) over `sweep`.
struct Segment {
  bool arc = false;
  P3 centre{};
  double radius = 0, sense = 1, sweep = 0;
};

struct Corner {
  P3 s, m, e, auxIn, auxOut;
  Segment in, out;
  double cd = 0;
  std::uint32_t type = 0;
};

// Rigid motion into a random plane and back.
struct Placement {
  double rot[9];
  P3 shift;
  P3 To(const P3& v) const {
    P3 o;
    for (int i = 0; i < 3; ++i) o[i] = rot[3 * i] * v[0] + rot[3 * i + 1] * v[1] + rot[3 * i + 2] * v[2] + shift[i];
    return o;
  }
  P3 From(const P3& v) const {
    const P3 d = Sub(v, shift);
    P3 o;
    for (int i = 0; i < 3; ++i) o[i] = rot[i] * d[0] + rot[3 + i] * d[1] + rot[6 + i] * d[2];
    return o;
  }
};

Placement RandomPlacement(Rng& rng, bool tilted) {
  Placement p{};
  if (tilted) {
    RML_3D_RotMatrixFromRPYAnglesInRad(rng.Uniform(-kPi, kPi), rng.Uniform(-1.5, 1.5), rng.Uniform(-kPi, kPi), p.rot);
    p.shift = rng.Point(50);
  } else {
    const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::copy(id, id + 9, p.rot);
  }
  return p;
}

// turn: signed angle between the directions at the corner; radii relative to
// the legs.
Corner MakeCorner(Rng& rng, bool arcIn, bool arcOut, double turn, double radiusFactorLo, double radiusFactorHi) {
  Corner c;
  c.m = {0, 0, 0};
  const double phi = rng.Uniform(-kPi, kPi);
  const P3 dIn{std::cos(phi), std::sin(phi), 0};
  const P3 dOut = Turn(dIn, turn);
  const double l1 = rng.Uniform(1, 10), l2 = rng.Uniform(1, 10);
  const auto radius = [&](double leg) {
    return leg * std::exp(rng.Uniform(std::log(radiusFactorLo), std::log(radiusFactorHi)));
  };
  // An arc of the given leg that ends (dir -1) or starts (dir +1) at M with
  // the tangent t there; its far end and its middle.
  const auto arc = [&](Segment& g, const P3& t, double leg, double dir, P3& far, P3& middle) {
    g.arc = true;
    g.radius = radius(leg);
    g.sense = rng.Uniform(0, 1) < 0.5 ? -1 : 1;
    g.centre = Add(c.m, Left(t), g.sense * g.radius);
    g.sweep = std::min(leg / g.radius, 1.5 * kPi);
    const double am = AngleOf(g.centre, c.m);
    far = OnCircle(g.centre, g.radius, am + dir * g.sense * g.sweep);
    middle = OnCircle(g.centre, g.radius, am + dir * g.sense * g.sweep / 2);
  };
  if (arcIn) {
    arc(c.in, dIn, l1, -1, c.s, c.auxIn);
  } else {
    c.s = Add(c.m, dIn, -l1);
  }
  if (arcOut) {
    arc(c.out, dOut, l2, 1, c.e, c.auxOut);
  } else {
    c.e = Add(c.m, dOut, l2);
  }
  return c;
}

// Whether x lies on the segment from a to b (tolerance tol).
bool OnSegment(const Segment& g, const P3& a, const P3& b, const P3& x, double tol) {
  if (g.arc) {
    if (std::fabs(Dist(x, g.centre) - g.radius) > tol) return false;
    const double fromStart = Wrap(g.sense * (AngleOf(g.centre, x) - AngleOf(g.centre, a)));
    const double slack = tol / g.radius;
    return fromStart <= g.sweep + slack || fromStart >= 2 * kPi - slack;
  }
  const P3 d = Sub(b, a);
  const double len = std::sqrt(Dot(d, d));
  const P3 u = Unit(d);
  const double along = Dot(Sub(x, a), u);
  const P3 off = Sub(Sub(x, a), P3{u[0] * along, u[1] * along, u[2] * along});
  return std::sqrt(Dot(off, off)) <= tol && along >= -tol && along <= len + tol;
}

// Travel direction of the segment at x.
P3 Direction(const Segment& g, const P3& a, const P3& b, const P3& x) {
  if (!g.arc) return Unit(Sub(b, a));
  const P3 r = Unit(Sub(x, g.centre));
  return {-g.sense * r[1], g.sense * r[0], 0};
}

struct Stats {
  int tried = 0, replaced = 0, passed = 0;
  std::map<AXO_Result, int> failures;
};

// Optimises the corner placed in a random plane and checks every stated
// property of a success; returns the code.
AXO_Result CheckCorner(const Corner& c, const Placement& place, Stats& stats, const std::set<AXO_Result>& allowed) {
  CPathDataProcessor p;
  const Target s = Tgt(place.To(c.s));
  const Target m = Tgt(place.To(c.m), c.in.arc ? AXOM_MOVEMENT_CIRCULAR : AXOM_MOVEMENT_LINEAR, place.To(c.auxIn));
  const Target e = Tgt(place.To(c.e), c.out.arc ? AXOM_MOVEMENT_CIRCULAR : AXOM_MOVEMENT_LINEAR, place.To(c.auxOut));
  const Outcome o = Optimise(p, s, m, e, c.cd, c.type);
  ++stats.tried;
  if (o.code != 0) {
    ++stats.failures[o.code];
    EXPECT_TRUE(allowed.count(o.code)) << o.code;
    unsigned id = 0;
    EXPECT_EQ(p.EnumOptimizedTargetsID(id), 310u);
    return o.code;
  }
  const double scale = 10.0 + std::sqrt(Dot(place.shift, place.shift));
  const double tol = 1e-9 * scale;
  EXPECT_TRUE(o.results.size() == 3 || o.results.size() == 4) << o.results.size();
  if (o.results.size() < 3) return 1;
  ExpectAt(o.results.front().position, Pos(s.position), tol);
  ExpectAt(o.results.back().position, Pos(e.position), tol);
  for (const Target& t : o.results) EXPECT_TRUE(t.processed);
  if (o.results.size() == 3) {
    ++stats.passed;
    ExpectAt(o.results[1].position, Pos(m.position), tol);
    return 0;
  }
  ++stats.replaced;
  const Target &a = o.results[1], &b = o.results[2];
  EXPECT_EQ(a.movementType, m.movementType);
  EXPECT_EQ(b.movementType, AXOM_MOVEMENT_CIRCULAR);
  ExpectAt(a.startPoint, Pos(s.position), tol);
  ExpectAt(b.startPoint, Pos(a.position), 0);
  // Back in the corner's own plane.
  const P3 tIn = place.From(Pos(b.startPoint)), tOut = place.From(Pos(b.position)), aux = place.From(Pos(b.auxPoint));
  // The chain runs on without kinks; the outgoing arc is judged from T_out.
  Target rest = o.results[3];
  if (c.out.arc) {
    const double from = AngleOf(c.out.centre, tOut);
    const double left = Wrap(c.out.sense * (AngleOf(c.out.centre, c.e) - from));
    const P3 mid = place.To(OnCircle(c.out.centre, c.out.radius, from + c.out.sense * left / 2));
    std::memcpy(rest.auxPoint, mid.data(), sizeof mid);
  }
  EXPECT_EQ(CPathDataProcessor::ValidateResultOfOptimization(Q(Pos(o.results[0].position)), a, b), 0u);
  EXPECT_EQ(CPathDataProcessor::ValidateResultOfOptimization(Q(Pos(a.position)), b, rest), 0u);
  for (const P3& x : {tIn, tOut, aux}) EXPECT_NEAR(x[2], 0, tol) << "left the plane";
  const Circle3 k = CircleThrough(tIn, aux, tOut);
  const double pt = 1e-7 * std::max(1.0, k.radius) * scale;
  EXPECT_TRUE(OnSegment(c.in, c.s, c.m, tIn, pt)) << "T_in off the incoming segment";
  EXPECT_TRUE(OnSegment(c.out, c.m, c.e, tOut, pt)) << "T_out off the outgoing segment";
  if (c.in.arc) {
    // The shortened arc still runs through its aux point.
    const double toAux = Wrap(c.in.sense * (AngleOf(c.in.centre, place.From(Pos(a.auxPoint))) - AngleOf(c.in.centre, c.s)));
    const double toEnd = Wrap(c.in.sense * (AngleOf(c.in.centre, tIn) - AngleOf(c.in.centre, c.s)));
    EXPECT_LT(toAux, toEnd);
  }
  // Tangent at both ends: the radius is perpendicular to the path.
  EXPECT_NEAR(Dot(Unit(Sub(tIn, k.centre)), Direction(c.in, c.s, c.m, tIn)), 0, 1e-6);
  EXPECT_NEAR(Dot(Unit(Sub(tOut, k.centre)), Direction(c.out, c.m, c.e, tOut)), 0, 1e-6);
  if (c.type == 1) {
    EXPECT_NEAR(Dist(k.centre, c.m) - k.radius, c.cd, 1e-6 * scale) << "passes the corner at cd";
    EXPECT_NEAR(Dist(aux, c.m), c.cd, 1e-6 * scale);
  } else {
    EXPECT_LE(Dist(tIn, c.m), c.cd + tol);
    EXPECT_LE(Dist(tOut, c.m), c.cd + tol);
  }
  return 0;
}

// Failures the geometry allows for well-formed corners, by optimisation type:
// a line whose second crossing with the arc's circle lies behind its far end
// (292), a connecting arc that needs more than a segment to pass the corner
// at the corner distance (307) or that would touch farther than the corner
// distance (1060), or one that touches no arc on the arc (298; 320 when the
// second construction between two arcs finds its tangent point past the
// incoming arc).
struct Kind {
  const char* name;
  bool arcIn, arcOut;
  std::set<AXO_Result> allowed[2];
};
const Kind kKinds[] = {{"line/line", false, false, {{}, {307u}}},
                       {"line/arc", false, true, {{292u, 1060u}, {307u}}},
                       {"arc/line", true, false, {{292u, 1060u}, {307u}}},
                       {"arc/arc", true, true, {{320u, 1060u}, {298u, 307u}}}};

TEST(CornerProperties, EveryKindOfCorner) {
  Rng rng(20261213);
  for (const Kind& kind : kKinds) {
    for (std::uint32_t type : {0u, 1u}) {
      Stats stats;
      for (int n = 0; n < 300; ++n) {
        const double turn = rng.Uniform(10, 170) * kPi / 180 * (rng.Uniform(0, 1) < 0.5 ? -1 : 1);
        Corner c = MakeCorner(rng, kind.arcIn, kind.arcOut, turn, 0.5, 100);
        c.type = type;
        const double shorter = std::min(Dist(c.s, c.m), Dist(c.e, c.m));
        c.cd = rng.Uniform(0.02, 0.45) * shorter;
        const Placement place = RandomPlacement(rng, n % 2 == 1);
        SCOPED_TRACE(testing::Message() << kind.name << " type " << type << " case " << n);
        CheckCorner(c, place, stats, kind.allowed[type]);
      }
      std::printf("%-9s type %u: %d replaced, %d passed through, failures:", kind.name, type, stats.replaced,
                  stats.passed);
      for (const auto& [code, count] : stats.failures) std::printf(" %u x%d", code, count);
      std::printf("\n");
      // Most corners are replaced.
      EXPECT_GE(stats.replaced, stats.tried / 2) << kind.name << " type " << type;
    }
  }
}

// Degenerate corners end in a code or in finite results, never in a
// non-finite point.
TEST(CornerProperties, DegenerateCornersStayFinite) {
  Rng rng(7);
  int failures = 0, total = 0;
  for (const Kind& kind : kKinds) {
    for (int n = 0; n < 400; ++n) {
      double turn;
      switch (n % 4) {
        case 0: turn = std::pow(10.0, rng.Uniform(-9, -2)); break;          // near tangent
        case 1: turn = kPi - std::pow(10.0, rng.Uniform(-10, -2)); break;   // near turning back
        default: turn = rng.Uniform(0.01, kPi - 0.01); break;
      }
      turn *= rng.Uniform(0, 1) < 0.5 ? -1 : 1;
      const bool tinyRadius = n % 3 == 0;
      Corner c = MakeCorner(rng, kind.arcIn, kind.arcOut, turn, tinyRadius ? 1e-7 : 0.5, tinyRadius ? 1e-3 : 1e6);
      c.type = n % 2;
      c.cd = std::pow(10.0, rng.Uniform(-9, 1.5));
      const Placement place = RandomPlacement(rng, n % 5 == 0);
      CPathDataProcessor p;
      const Target s = Tgt(place.To(c.s));
      const Target m = Tgt(place.To(c.m), c.in.arc ? AXOM_MOVEMENT_CIRCULAR : AXOM_MOVEMENT_LINEAR, place.To(c.auxIn));
      const Target e =
          Tgt(place.To(c.e), c.out.arc ? AXOM_MOVEMENT_CIRCULAR : AXOM_MOVEMENT_LINEAR, place.To(c.auxOut));
      const Outcome o = Optimise(p, s, m, e, c.cd, c.type, c.cd * rng.Uniform(0.5, 2));
      ++total;
      if (o.code != 0) {
        ++failures;
        EXPECT_TRUE(p.Results().empty());
        continue;
      }
      EXPECT_TRUE(o.results.size() == 3 || o.results.size() == 4) << kind.name << " case " << n;
      EXPECT_TRUE(std::isfinite(p.GetOptimizedCornerDistance()));
      for (const Target& t : o.results) {
        for (const double* v : {t.position, t.startPoint, t.auxPoint}) {
          const P3 x = Pos(v);
          EXPECT_TRUE(std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2]))
              << kind.name << " case " << n;
        }
      }
    }
  }
  std::printf("degenerate corners: %d of %d failed with a code\n", failures, total);
}

// Arbitrary targets of every movement type: codes or finite results.
TEST(CornerProperties, ArbitraryTargetsStayFinite) {
  Rng rng(99);
  for (int n = 0; n < 2000; ++n) {
    CPathDataProcessor p;
    const int count = 3 + n % 3;
    for (int i = 0; i < count; ++i) {
      Target t = Tgt(rng.Point(rng.Uniform(0, 1) < 0.2 ? 1e-6 : 10), static_cast<std::uint32_t>(n * 7 + i) % 5,
                     rng.Point(10));
      p.PushTargetForOptimizing(t);
    }
    ASSERT_EQ(p.SetupSettings(rng.Uniform(0, 3), rng.Uniform(0, 3), static_cast<AXOM_EnOptimizationType>(n % 3)), 0u);
    if (p.DoOptimizeTargets() != 0) {
      EXPECT_TRUE(p.Results().empty());
      continue;
    }
    for (const Target& t : p.Results()) {
      for (const double* v : {t.position, t.startPoint, t.auxPoint}) {
        const P3 x = Pos(v);
        EXPECT_TRUE(std::isfinite(x[0]) && std::isfinite(x[1]) && std::isfinite(x[2])) << "case " << n;
      }
    }
  }
}

}  // namespace
