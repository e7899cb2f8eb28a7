// The group value read blocks (actual position, velocity, acceleration) as
// one template: per axis, or through the group's forward transform, and the
// path value of the velocity and acceleration blocks.
//
// Each Run reads under the group buffer's lock (so members cannot be
// released meanwhile) and each member under its axis's lock; the forward
// transform is called in the block's thread under the group's lock. Create
// allocates the value array and the transform's input, one entry per group
// slot; Run allocates nothing.
#pragma once

#include <cmath>
#include <cstring>

#include "fb/mc_fb_group.h"
#include "motion_engine/axo_fb_group_read.h"

namespace Qel::Axo {

// The transform's three coordinates go into the first three slots of the
// arrays, one entry per group slot: groups have this many slots.
static_assert(AXO_ENV_GROUP_MAX_AXES >= 3, "the value arrays hold the three coordinates");

enum class GroupValue : std::uint8_t { kPosition, kVelocity, kAcceleration };

template <class T, GroupValue kValue>
class GroupReadValueFB : public GroupEnableFB<T> {
 public:
  explicit GroupReadValueFB(QelRefRegistryEntity* entity) : GroupEnableFB<T>(entity) {
    AxoEnvEntity* const env = QelRefRegistryToAxoEnv(entity);
    if (env == nullptr) {
      this->record.ErrorID = AXO_E_NOT_IN_REGISTRY;
      return;
    }
    slots_ = AXO_EnvGetGroupMaxAxesCount(env);
    SetValues(static_cast<double*>(QelOsalMemAlloc(slots_ * sizeof(double))));
    joints_ = static_cast<AxoGroupJoint*>(QelOsalMemAlloc(slots_ * sizeof(AxoGroupJoint)));
    if (Values() == nullptr || joints_ == nullptr) {
      this->record.ErrorID = AXO_E_NO_MEMORY;
      return;
    }
    std::memset(Values(), 0, slots_ * sizeof(double));
    std::memset(static_cast<void*>(joints_), 0, slots_ * sizeof(AxoGroupJoint));
  }

  ~GroupReadValueFB() override {
    QelOsalMemFree(Values());
    QelOsalMemFree(joints_);
  }

  void EnableHandler() override {
    AxoAxesGroup* const g = this->Group();
    if (g == nullptr) return this->Failed(AXO_E_NO_GROUP);
    const AxoGroupLockGuard lock(g);
    if (g->ContainsReleasedAxis()) return this->Failed(AXO_E_MEMBER_RELEASED);
    const std::uint32_t coordSystem = this->record.CoordSystem;
    if (coordSystem > 2) return this->Failed(AXO_E_COORD_SYSTEM);
    if (coordSystem == 2) return this->Failed(AXO_E_NOT_SUPPORTED);
    const std::uint32_t slots = g->maxAxes < slots_ ? g->maxAxes : slots_;
    const AXO_Result read = coordSystem == 0 ? PerAxis(g, slots) : Transformed(g, slots);
    if (read != AXO_OK) return this->Failed(read);
    if constexpr (kValue != GroupValue::kPosition) {
      double squares = 0.0;
      for (std::uint32_t i = 0; i < slots_; ++i) squares += Values()[i] * Values()[i];
      SetPath(std::sqrt(squares));
    }
    this->Succeed();
  }

 private:
  AXO_Result PerAxis(const AxoAxesGroup* g, std::uint32_t slots) {
    double* const out = Values();
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
      const AxoAxis* const a = AxoFbGroupMember(g, slot);
      if (a != nullptr) {
        const AxoAxisLockGuard lock(a);
        out[slot] = Joint(a).*Field();
      } else if constexpr (kValue != GroupValue::kPosition) {
        out[slot] = 0.0;
      }
    }
    return AXO_OK;
  }

  AXO_Result Transformed(const AxoAxesGroup* g, std::uint32_t slots) {
    const AxoKinTransform* const table = g->kinTransform;
    if (table == nullptr) return AXO_E_NULL_ARGUMENT;
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
      const AxoAxis* const a = AxoFbGroupMember(g, slot);
      joints_[slot] = {};
      if (a == nullptr) continue;
      const AxoAxisLockGuard lock(a);
      joints_[slot] = Joint(a);
      if constexpr (kValue == GroupValue::kPosition) joints_[slot].velocity = joints_[slot].acceleration = 0.0;
    }
    AxoKinTransformResult result{};
    AXO_StateOfMotion3d state{};
    table->forward(&result, table, slots, joints_, &state);
    if ((result.valid & Bit()) == 0) return AXO_E_FORWARD_TRANSFORM;
    const QelVector3R& v = kValue == GroupValue::kPosition   ? state.position
                           : kValue == GroupValue::kVelocity ? state.velocity
                                                             : state.acceleration;
    double* const out = Values();
    out[0] = v.x;
    out[1] = v.y;
    out[2] = v.z;
    for (std::uint32_t slot = 3; slot < slots_; ++slot) out[slot] = 0.0;
    return AXO_OK;
  }

  static AxoGroupJoint Joint(const AxoAxis* a) { return {a->actualPosition, a->actualVelocity, a->actualAcceleration}; }
  static constexpr double AxoGroupJoint::*Field() {
    if constexpr (kValue == GroupValue::kPosition) return &AxoGroupJoint::position;
    if constexpr (kValue == GroupValue::kVelocity) return &AxoGroupJoint::velocity;
    return &AxoGroupJoint::acceleration;
  }
  static constexpr std::int8_t Bit() {
    if constexpr (kValue == GroupValue::kPosition) return AXO_KIN_POSITIONS;
    if constexpr (kValue == GroupValue::kVelocity) return AXO_KIN_VELOCITIES;
    return AXO_KIN_ACCELERATIONS;
  }
  // The record's fields by name and by value (the record is packed).
  double* Values() const {
    if constexpr (kValue == GroupValue::kPosition) return this->record.Position;
    if constexpr (kValue == GroupValue::kVelocity) return this->record.Velocity;
    if constexpr (kValue == GroupValue::kAcceleration) return this->record.Acceleration;
  }
  void SetValues(double* values) {
    if constexpr (kValue == GroupValue::kPosition) this->record.Position = values;
    if constexpr (kValue == GroupValue::kVelocity) this->record.Velocity = values;
    if constexpr (kValue == GroupValue::kAcceleration) this->record.Acceleration = values;
  }
  void SetPath(double value) {
    if constexpr (kValue == GroupValue::kVelocity) this->record.PathVelocity = value;
    if constexpr (kValue == GroupValue::kAcceleration) this->record.PathAcceleration = value;
  }

  AxoGroupJoint* joints_ = nullptr;  // the transform's input
  std::uint32_t slots_ = 0;
};

}  // namespace Qel::Axo
