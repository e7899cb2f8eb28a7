// What the axis read blocks share: the EnableFB base with the run entry and
// create/release of this library, and the success and failure reports.
//
// Every Run with `Enable` high reads anew; nothing is kept between Runs but
// the outputs. Every read of what the cycle writes is taken under the axis's
// lock (a 64-bit value is no single access on the 32-bit target), with the
// axis held through AxoAxisAccess so that a release cannot free it
// meanwhile.
#pragma once

#include "fb/mc_fb_motion.h"
#include "motion_engine/axo_fb_read.h"

namespace Qel::Axo {

template <class T>
class ReadFB : public Qel::EnableFB<T, AXO_Result> {
 public:
  explicit ReadFB(QelRefRegistryEntity* entity) : Qel::EnableFB<T, AXO_Result>(fb_default<T>, entity) {}

 protected:
  // `Valid` 1, the other flags and `ErrorID` 0.
  void Succeed() {
    Qel::FbRecord::ClearOutputs(this->record);
    this->record.Valid = 1;
  }
  // `Error` 1 with the code, `Valid` and `Busy` 0; value outputs untouched.
  void Failed(AXO_Result code) { Qel::FbRecord::SetError(this->record, code); }
};

// A block that shows one field of the axis as the motion cycle left it in
// its one value output, `Torque` or `Velocity` (cleared when `Enable`
// falls).
template <class T, double AxoAxis::*kField>
class ReadAxisValueFB : public ReadFB<T> {
 public:
  using ReadFB<T>::ReadFB;

  void EnableHandler() override {
    const AxoAxisAccess access(this->registry, this->record.Axis);
    const AxoAxis* const a = access.axis();
    if (a == nullptr) return this->Failed(AXO_E_NO_AXIS);
    double value = 0.0;
    {
      const AxoAxisLockGuard lock(a);
      value = a->*kField;
    }
    Show(value);
    this->Succeed();
  }

  void OnDisable() override {
    ReadFB<T>::OnDisable();
    Show(0.0);
  }

 private:
  // By name: the record is packed, its double may lie off its alignment.
  void Show(double value) {
    if constexpr (requires { this->record.Torque; }) {
      this->record.Torque = value;
    } else {
      this->record.Velocity = value;
    }
  }
};

// AXO_Fb<Name>Create and Release of a read block.
#define AXO_FB_READ_EXPORTS(Name)                                                          \
  extern "C" AXO_Result AXO_Fb##Name##Create(QelRefRegistryEntity* entity, AXO_Fb##Name** record) { \
    return Qel::Axo::AxoFbCreate<Qel::Axo::Fb##Name##Private>(entity, record);           \
  }                                                                                        \
  extern "C" void AXO_Fb##Name##Release(AXO_Fb##Name* record) { Qel::Axo::AxoFbRelease(record); }

}  // namespace Qel::Axo
