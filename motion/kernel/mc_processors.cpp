// Processor set, pair and dispatch, and the applied-transition message (see
// mc_processors.h).
#include "kernel/mc_processors.h"

#include <cstring>

#include "host_os/qel_osal.h"
#include "kernel/mc_transition_fallback.h"
#include "message_ring/message_ring.h"
#include "motion_engine/axo_timing.h"
#include "motion_engine/planning/rml_geometry.h"

namespace {

// Every processor begins with its interface.
template <typename Processor>
AxoTransitionInterface* Entries(Processor* processor) {
  // The address is taken over unchanged, so this holds only while the interface stays at offset 0
  // of the processor. It needs no complete type, and a null processor gives a null interface.
  return reinterpret_cast<AxoTransitionInterface*>(processor);
}

AXO_StateOfMotion3d TargetState(const AxoCommandTransitionData& t) {
  return {t.targetPosition, t.endVelocity, t.endAcceleration};
}

// The arc point that the circular processor needs; false when the transition
// must go to the fall-back.
bool ArcPoint(const AxoCommandTransitionData& t, const QelVector3R& start, QelVector3R* arcPoint) {
  // In border mode the aux point already lies on the arc and is passed on as given.
  if (t.ext.mode == AXO_CIRCULAR_MODE_BORDER) {
    *arcPoint = t.auxPoint;
    return true;
  }
  if (t.ext.mode != AXO_CIRCULAR_MODE_CENTER) return false;
  const double s[3] = {start.x, start.y, start.z};
  const double target[3] = {t.targetPosition.x, t.targetPosition.y, t.targetPosition.z};
  const double centre[3] = {t.auxPoint.x, t.auxPoint.y, t.auxPoint.z};
  double middle[3];
  // In centre mode the aux point is the circle's centre, so a point on the arc is computed from
  // start, target and centre. On any code but AXO_OK *arcPoint stays unwritten.
  if (RML_ComputeCircleSegmentCenterPosition2(3, s, target, centre, static_cast<std::int32_t>(t.ext.choice),
                                              middle) != AXO_OK)
    return false;
  *arcPoint = {middle[0], middle[1], middle[2]};
  return true;
}

// Sets up the specialised processor of the transition's kind and makes it
// active; false when the kind (or this form of it) has none.
bool SetUpSpecialised(AxoProcessorImpl* set, const AXO_StateOfMotion3d* current,
                      const AxoCommandTransitionData& t, AXO_Result* result) {
  const AxoConstraints* limits = &t.constraints;
  const AXO_StateOfMotion3d target = TargetState(t);
  // A false return comes before any write to set->active or *result, so neither then says anything
  // about this transition. With true, *result holds the set-up's code, and active is switched even
  // when that code is a failure.
  switch (t.ext.movementType) {
    case AXOM_MOVEMENT_LINEAR:
      if (t.mirrored != 0) return false;
      *result = AxoTransitionLinSetUp(set->linear, limits, current, &target);
      set->active = Entries(set->linear);
      return true;
    case AXOM_MOVEMENT_CIRCULAR: {
      // The mirrored form takes the aux point without ArcPoint, so ext.mode has no say here.
      // Values of mirrored other than 0 and 1 go to the fall-back.
      if (t.mirrored == 1) {
        *result = AxoTransitionCircMirrorSetUp(set->circularMirror, limits, current, &target, current, &t.auxPoint);
        set->active = Entries(set->circularMirror);
        return true;
      }
      if (t.mirrored != 0) return false;
      // The arc's geometry starts at the transition's own start point when it has one, while the
      // motion still begins from current. Where the two differ, using current->position would
      // describe another circle.
      const QelVector3R start = t.hasStart ? t.startPosition : current->position;
      QelVector3R arcPoint;
      if (!ArcPoint(t, start, &arcPoint)) return false;
      *result = AxoTransitionCircSetUp(set->circular, limits, current, &target, &start, &arcPoint);
      set->active = Entries(set->circular);
      return true;
    }
    // Target position, end acceleration and the mirrored flag play no part for this kind.
    case AXOM_MOVEMENT_VELOCITY:
      *result = AxoTransitionVelSetUp(set->velocity, limits, current, &t.endVelocity);
      set->active = Entries(set->velocity);
      return true;
    default:
      return false;
  }
}

std::int32_t SizeOf(AxoTransitionInterface* processor) {
  return processor != nullptr ? processor->size_(processor) : 0;
}

void Copy3(const QelVector3R& v, double* out) {
  out[0] = v.x;
  out[1] = v.y;
  out[2] = v.z;
}

}  // namespace

AxoProcessorImpl* AxoCmdProcessorAuxilaryCreate(double cycleTime) {
  void* block = QelOsalMemAlloc(sizeof(AxoProcessorImpl));
  if (block == nullptr) return nullptr;
  auto* set = static_cast<AxoProcessorImpl*>(block);
  // Null processor pointers let a partly built set be released, and identity 0 keeps the first
  // dispatch from being taken for a resume.
  std::memset(static_cast<void*>(set), 0, sizeof *set);
  set->cycleTime = cycleTime;
  AXO_Result code = AxoTransitionVelCreate(&set->velocity, cycleTime);
  if (code == AXO_OK) code = AxoTransitionLinCreate(&set->linear, cycleTime);
  if (code == AXO_OK) code = AxoTransitionCircCreate(&set->circular, cycleTime);
  if (code == AXO_OK) code = AxoTransitionCircMirrorCreate(&set->circularMirror, cycleTime);
  if (code == AXO_OK) code = AxoTransitionFallBackCreate(&set->fallBack, cycleTime);
  if (code == AXO_OK) code = AxoTransitionSyncCreate(&set->synchronised, cycleTime);
  // The first failure skips the creations after it. If circular fails, velocity and linear are
  // released while the later pointers are still null. The code itself is dropped; the caller sees
  // just null.
  if (code != AXO_OK) {
    AxoCmdProcessorCommonRelease(set);
    return nullptr;
  }
  return set;
}

void AxoCmdProcessorCommonRelease(AxoProcessorImpl* set) {
  if (set == nullptr) return;
  // The active pointer is not released by itself: it borrows one of these six, so an interface
  // fetched earlier dangles after this.
  AxoTransitionVelRelease(set->velocity);
  AxoTransitionLinRelease(set->linear);
  AxoTransitionCircRelease(set->circular);
  AxoTransitionCircMirrorRelease(set->circularMirror);
  AxoTransitionFallBackRelease(set->fallBack);
  AxoTransitionSyncRelease(set->synchronised);
  QelOsalMemFree(set);
}

// Dispatch swaps the pair, so fetch this again from pair.current after an AxoApplyTransition.
AxoTransitionInterface* AxoCmdProcessorGetActive(AxoProcessorImpl* set) {
  return set != nullptr ? set->active : nullptr;
}

AXO_Result AxoCmdProcessorLastError(const AxoProcessorImpl* set) {
  if (set == nullptr) return AXO_E_NULL_ARGUMENT;
  // Without the null test, a null fallBack would equal a null active and be dereferenced below.
  if (set->fallBack == nullptr || set->active != Entries(set->fallBack)) return AXO_OK;
  return set->fallBack->lastError;
}

AXO_Result AxoApplyTransition(const AXO_StateOfMotion3d* current, const AxoCommandTransitionData* transition,
                              AxoTrajectoryProcessor* pair) {
  if (pair == nullptr || transition == nullptr || current == nullptr) return AXO_E_NULL_ARGUMENT;
  // The outgoing set keeps its undelivered states as standby. With sets A (current) and B,
  // applying transition 1 uses B, transition 2 uses A, and transition 1 again finds B with its
  // identity recorded and goes on where it stopped.
  AxoProcessorImpl* const set = pair->standby;
  pair->standby = pair->current;
  pair->current = set;
  if (set == nullptr) return AXO_E_NULL_ARGUMENT;
  // Identity 0 is a transition never configured: always set up.
  if (transition->identity != 0 && transition->identity == set->appliedIdentity) return AXO_OK;

  const AxoCommandTransitionData& t = *transition;
  if (t.ext.movementType == AXOM_MOVEMENT_SYNCHRONISED) {
    const AXO_StateOfMotion3d target = TargetState(t);
    set->active = Entries(set->synchronised);
    return AxoTransitionSyncSetUp(set->synchronised, &t.constraints, current, &target, t.ext.mode);
  }
  AXO_Result result = AXO_OK;
  // The order of the tests matters: after a false return, active may still be the processor of an
  // earlier transition, and its size must not be taken for this one's.
  if (SetUpSpecialised(set, current, t, &result) && result == AXO_OK && SizeOf(set->active) != 0) {
    set->appliedIdentity = t.identity;
    return AXO_OK;
  }
  result = AxoTransitionFallBackSetUp(set->fallBack, &t.constraints, current, transition);
  set->active = Entries(set->fallBack);
  // The old identity must not survive a failure: a later dispatch with it would match and resume
  // this failed fall-back.
  set->appliedIdentity = result == AXO_OK ? t.identity : kAxoInvalidTransitionIdentity;
  return result;
}

void AxoDumpAppliedTransition(const AXO_StateOfMotion3d* current, const AxoCommandTransitionData* transition,
                              const char* source) {
  if (current == nullptr || transition == nullptr) return;
  // Leaving here spares the timing read and the copying when the ring would not keep the message.
  if (QelMessageBufferSeverity() < (kAxoAppliedTransitionMessage & QEL_MESSAGE_SEVERITY_MASK)) return;
  const AxoCommandTransitionData& t = *transition;
  AxoAppliedTransitionRecord record{};
  record.elapsedCycles = AXO_TimingGetElapsedCycles();
  // Identity 0x200000103 is posted as high word 2 and low word 0x103.
  record.identityHigh = static_cast<std::uint32_t>(t.identity >> 32);
  record.identityLow = static_cast<std::uint32_t>(t.identity);
  record.appliedBlendingDistance = t.appliedBlendingDistance;
  record.movementType = t.ext.movementType;
  Copy3(current->position, record.currentPosition);
  Copy3(t.targetPosition, record.targetPosition);
  Copy3(t.auxPoint, record.auxPoint);
  // Copied whether or not hasStart is set; the record does not carry that flag, nor mirrored or
  // ext.mode.
  Copy3(t.startPosition, record.startPosition);
  Copy3(current->velocity, record.currentVelocity);
  Copy3(t.endVelocity, record.endVelocity);
  Copy3(current->acceleration, record.currentAcceleration);
  Copy3(t.endAcceleration, record.endAcceleration);
  record.constraints[0] = t.constraints.maxVelocity;
  record.constraints[1] = t.constraints.maxAcceleration;
  record.constraints[2] = t.constraints.maxJerk;
  // The size is 24 bytes up to currentPosition plus nine triples of 24 bytes, 240 in all.
  QelMessageBufferPost(source, kAxoAppliedTransitionMessage, &record, sizeof record, 0);
}
