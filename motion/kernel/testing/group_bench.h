// Test support for axes groups: kinematic transforms as a host would give
// them, and a group made with the real constructor on the bench's axes.
//
// Transforms: identity (joint i is coordinate i for the first three slots,
// the others keep their previous joints; answers all three validity bits),
// and a two-link planar arm (slots 0 and 1 the shoulder and elbow angles,
// tool at (x, y); closed-form inverse for positions only, answering 1; the
// forward gives velocity and acceleration through the arm's Jacobian).
// Failure injection makes either direction answer 0 (an inverse also writes
// kGarbage into every joint first) or answer positions only.
//
// Nothing here allocates once made; the transforms are called in the cycle
// thread and their settings are set between cycles.
#pragma once

#include <cstdint>

#include "kernel/mc_group.h"

namespace Qel::Axo::Test {

struct BenchTransform {
  AxoKinTransform table;  // first: the group hands this pointer back

  enum class Kind : std::uint8_t { kIdentity, kPlanarArm };
  enum class Inject : std::uint8_t { kNone, kFail, kPositionsOnly };
  static constexpr double kGarbage = 1e9;

  Kind kind = Kind::kIdentity;
  double link1 = 1.0;
  double link2 = 1.0;
  Inject forward = Inject::kNone;  // kFail: answers 0 and leaves the state
  Inject inverse = Inject::kNone;

  explicit BenchTransform(Kind k = Kind::kIdentity, double l1 = 1.0, double l2 = 1.0);
  AxoKinTransform* Table() { return &table; }

  // The arm's tool position for joint angles q1, q2.
  void Tool(double q1, double q2, double* x, double* y) const;
};

// A group made by AxoAxesGroupConstruct in memory of the host allocator and
// taken apart by AxoAxesGroupDestruct; its members are added with
// AxoAxesGroupAddAxis.
class OwnedGroup {
 public:
  OwnedGroup() = default;
  ~OwnedGroup() { Release(); }
  OwnedGroup(const OwnedGroup&) = delete;
  OwnedGroup& operator=(const OwnedGroup&) = delete;

  // The constructor's result (the group is already released when it is not
  // 0), or 258 when the record cannot be allocated.
  AXO_Result Make();
  void Release();
  AxoAxesGroup* Group() const { return group_; }

 private:
  AxoAxesGroup* group_ = nullptr;
};

}  // namespace Qel::Axo::Test
