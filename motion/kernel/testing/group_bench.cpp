// Kinematic transforms and the owned group of the tests (see group_bench.h).
#include "group_bench.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "host_os/qel_osal.h"

namespace Qel::Axo::Test {
namespace {

// Works because table is the first member of BenchTransform; any other AxoKinTransform must not be
// passed in.
const BenchTransform* From(const AxoKinTransform* t) { return reinterpret_cast<const BenchTransform*>(t); }

void Forward(AxoKinTransformResult* r, const AxoKinTransform* table, std::uint32_t slots, const AxoGroupJoint* j,
             AXO_StateOfMotion3d* s) {
  const BenchTransform* t = From(table);
  // Cleared first, so each early return below answers "nothing valid" and leaves the state as it
  // was.
  r->valid = 0;
  if (t->forward == BenchTransform::Inject::kFail) return;
  if (t->kind == BenchTransform::Kind::kIdentity) {
    double* p[3] = {&s->position.x, &s->position.y, &s->position.z};
    double* v[3] = {&s->velocity.x, &s->velocity.y, &s->velocity.z};
    double* a[3] = {&s->acceleration.x, &s->acceleration.y, &s->acceleration.z};
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(slots, 3); ++i) {
      *p[i] = j[i].position;
      *v[i] = j[i].velocity;
      *a[i] = j[i].acceleration;
    }
  } else {
    if (slots < 2) return;
    // q12, w12 and e12 are the second link's angle, rate and acceleration against the fixed frame,
    // being the sums over both joints.
    const double q1 = j[0].position, q12 = j[0].position + j[1].position;
    const double w1 = j[0].velocity, w12 = j[0].velocity + j[1].velocity;
    const double e1 = j[0].acceleration, e12 = j[0].acceleration + j[1].acceleration;
    const double c1 = std::cos(q1), s1 = std::sin(q1), c12 = std::cos(q12), s12 = std::sin(q12);
    const double l1 = t->link1, l2 = t->link2;
    // With both links 1, q1 = 0 and q2 = pi/2, the tool is at (1 + 0, 0 + 1) = (1, 1).
    s->position = {l1 * c1 + l2 * c12, l1 * s1 + l2 * s12, 0.0};
    s->velocity = {-l1 * s1 * w1 - l2 * s12 * w12, l1 * c1 * w1 + l2 * c12 * w12, 0.0};
    // The time derivative of the velocity above; the squared rates are the centripetal part,
    // present even when both joint accelerations are zero.
    s->acceleration = {-l1 * (s1 * e1 + c1 * w1 * w1) - l2 * (s12 * e12 + c12 * w12 * w12),
                       l1 * (c1 * e1 - s1 * w1 * w1) + l2 * (c12 * e12 - s12 * w12 * w12), 0.0};
  }
  // With kPositionsOnly, velocity and acceleration are still written; only their validity bits are
  // withheld.
  r->valid = t->forward == BenchTransform::Inject::kPositionsOnly
                 ? AXO_KIN_POSITIONS
                 : AXO_KIN_POSITIONS | AXO_KIN_VELOCITIES | AXO_KIN_ACCELERATIONS;
}

void Inverse(AxoKinTransformResult* r, const AxoKinTransform* table, const AXO_StateOfMotion3d* s,
             std::uint32_t slots, const AxoGroupJoint* previous, AxoGroupJoint* j) {
  const BenchTransform* t = From(table);
  // Joints that are not solved below keep their previous values; for the arm that includes the
  // velocities and accelerations of joints 0 and 1.
  for (std::uint32_t i = 0; i < slots; ++i) j[i] = previous[i];
  if (t->inverse == BenchTransform::Inject::kFail) {
    for (std::uint32_t i = 0; i < slots; ++i) j[i] = {BenchTransform::kGarbage, BenchTransform::kGarbage,
                                                      BenchTransform::kGarbage};
    r->valid = 0;
    return;
  }
  r->valid = 0;
  if (t->kind == BenchTransform::Kind::kIdentity) {
    const QelVector3R* v[3] = {&s->position, &s->velocity, &s->acceleration};
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(slots, 3); ++i) {
      // Picks one coordinate for all three vectors: i = 1 takes y of position, velocity and
      // acceleration.
      const double QelVector3R::*c = i == 0 ? &QelVector3R::x : i == 1 ? &QelVector3R::y : &QelVector3R::z;
      j[i] = {v[0]->*c, v[1]->*c, v[2]->*c};
    }
    r->valid = t->inverse == BenchTransform::Inject::kPositionsOnly
                   ? AXO_KIN_POSITIONS
                   : AXO_KIN_POSITIONS | AXO_KIN_VELOCITIES | AXO_KIN_ACCELERATIONS;
    return;
  }
  if (slots < 2) return;
  const double x = s->position.x, y = s->position.y, l1 = t->link1, l2 = t->link2;
  // Law of cosines for the elbow angle, which needs both links non-zero. With links 1 and tool (1,
  // 1): (2 - 2) / 2 = 0, so the elbow is at pi/2 either way.
  const double c2 = (x * x + y * y - l1 * l1 - l2 * l2) / (2.0 * l1 * l2);
  // Written as a negation so that NaN is refused too. With links 1, tool (3, 0) gives 3.5 and is
  // refused.
  if (!(std::fabs(c2) <= 1.0)) return;  // out of reach
  // The elbow stays on the side it was.
  const double q2 = (previous[1].position < 0.0 ? -1.0 : 1.0) * std::acos(c2);
  // For tool (1, 1), elbow +pi/2 gives pi/4 - pi/4 = 0, and elbow -pi/2 gives pi/4 + pi/4 = pi/2.
  const double q1 = std::atan2(y, x) - std::atan2(l2 * std::sin(q2), l1 + l2 * std::cos(q2));
  j[0].position = q1;
  j[1].position = q2;
  r->valid = AXO_KIN_POSITIONS;
}

}  // namespace

BenchTransform::BenchTransform(Kind k, double l1, double l2) : table{Forward, Inverse}, kind(k), link1(l1), link2(l2) {}

void BenchTransform::Tool(double q1, double q2, double* x, double* y) const {
  *x = link1 * std::cos(q1) + link2 * std::cos(q1 + q2);
  *y = link1 * std::sin(q1) + link2 * std::sin(q1 + q2);
}

AXO_Result OwnedGroup::Make() {
  Release();
  void* memory = QelOsalMemAlloc(sizeof(AxoAxesGroup));
  if (memory == nullptr) return AXO_E_NO_MEMORY;
  group_ = new (memory) AxoAxesGroup{};
  const AXO_Result made = AxoAxesGroupConstruct(group_);
  // The destructor function also runs on a group whose construction failed, and Group() is null
  // afterwards.
  if (made != AXO_OK) Release();
  return made;
}

void OwnedGroup::Release() {
  if (group_ == nullptr) return;
  AxoAxesGroupDestruct(group_);
  // The record came from QelOsalMemAlloc through placement new, so it goes back to that allocator
  // and must not be deleted.
  QelOsalMemFree(group_);
  group_ = nullptr;
}

}  // namespace Qel::Axo::Test
