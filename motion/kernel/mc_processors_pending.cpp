// The processor kinds that are not built yet: each is a null processor. Its
// creation succeeds and leaves the set's field null, its release has nothing
// to free, and its set-up answers 257, so that the dispatch hands lines, arcs
// and velocity moves to the fall-back processor. Each kind's own source
// replaces its part of this file.
#include <cmath>

#include "kernel/mc_processors.h"

namespace {

template <typename Processor>
AXO_Result CreateNull(Processor** out, double cycleTime) {
  if (out == nullptr) return AXO_E_NULL_ARGUMENT;
  if (!std::isfinite(cycleTime) || cycleTime <= 0.0) return AXO_E_INVALID_VALUE;
  *out = nullptr;
  return AXO_OK;
}

}  // namespace

AXO_Result AxoTransitionVelCreate(AxoTransitionVel** out, double cycleTime) { return CreateNull(out, cycleTime); }
void AxoTransitionVelRelease(AxoTransitionVel*) {}
AXO_Result AxoTransitionVelSetUp(AxoTransitionVel*, const AxoConstraints*, const AXO_StateOfMotion3d*,
                                 const QelVector3R*) {
  return AXO_E_NULL_ARGUMENT;
}

AXO_Result AxoTransitionLinCreate(AxoTransitionLin** out, double cycleTime) { return CreateNull(out, cycleTime); }
void AxoTransitionLinRelease(AxoTransitionLin*) {}
AXO_Result AxoTransitionLinSetUp(AxoTransitionLin*, const AxoConstraints*, const AXO_StateOfMotion3d*,
                                 const AXO_StateOfMotion3d*) {
  return AXO_E_NULL_ARGUMENT;
}

AXO_Result AxoTransitionCircCreate(AxoTransitionCirc** out, double cycleTime) { return CreateNull(out, cycleTime); }
void AxoTransitionCircRelease(AxoTransitionCirc*) {}
AXO_Result AxoTransitionCircSetUp(AxoTransitionCirc*, const AxoConstraints*, const AXO_StateOfMotion3d*,
                                  const AXO_StateOfMotion3d*, const QelVector3R*, const QelVector3R*) {
  return AXO_E_NULL_ARGUMENT;
}

AXO_Result AxoTransitionCircMirrorCreate(AxoTransitionCircMirror** out, double cycleTime) {
  return CreateNull(out, cycleTime);
}
void AxoTransitionCircMirrorRelease(AxoTransitionCircMirror*) {}
AXO_Result AxoTransitionCircMirrorSetUp(AxoTransitionCircMirror*, const AxoConstraints*, const AXO_StateOfMotion3d*,
                                        const AXO_StateOfMotion3d*, const AXO_StateOfMotion3d*, const QelVector3R*) {
  return AXO_E_NULL_ARGUMENT;
}

AXO_Result AxoTransitionSyncCreate(AxoTransitionSync** out, double cycleTime) { return CreateNull(out, cycleTime); }
void AxoTransitionSyncRelease(AxoTransitionSync*) {}
AXO_Result AxoTransitionSyncSetUp(AxoTransitionSync*, const AxoConstraints*, const AXO_StateOfMotion3d*,
                                  const AXO_StateOfMotion3d*, std::uint32_t) {
  return AXO_E_NULL_ARGUMENT;
}
