// The kinematic verifier of end-to-end runs (see kinematic_verifier.h).
#include "kinematic_verifier.h"

#include <algorithm>
#include <cmath>

#include "drive_simulation/drive_sim.h"
#include "kernel/mc_axis.h"

namespace Qel::Axo::Test {

void CycleRecorder::Record() {
  for (std::uint32_t i = 0; i < samples_.size(); ++i) {
    const AxoAxis* a = bench_.Axis(i);
    // An axis that is absent in a cycle gets no sample, so its list falls behind and an index in
    // it no longer names the same cycle as in the other axes' lists.
    if (a == nullptr) continue;
    AxisSample s{a->setPosition, a->setVelocity, a->setAcceleration, a->state, false, 0};
    // The bench binds axis i to drive data word i.
    const QelDriveSimDrive* drive = bench_.Drive(i);
    const std::uint64_t count = drive != nullptr ? QelDriveSimWriteCount(drive) : 0;
    // Only a count that grew since the last Record marks a new record. The newest is at count - 1,
    // so of several writes only the last is sampled.
    if (count > writes_[i]) {
      const AxoDriveOutputRecord* r = QelDriveSimWrittenRecord(drive, count - 1);
      if (r != nullptr && r->targetPositionRaw.request != 0) {
        s.written = true;
        s.targetRaw = r->targetPositionRaw.value;
      }
    }
    writes_[i] = count;
    samples_[i].push_back(s);
  }
}

bool CycleRecorder::Run(std::uint32_t cycles) {
  for (std::uint32_t k = 0; k < cycles; ++k) {
    if (bench_.Step(1) != 0) return false;
    Record();
  }
  return true;
}

void CycleRecorder::Clear() {
  // writes_ stays, so records taken before the clear do not pass as new.
  for (auto& s : samples_) s.clear();
}

}  // namespace Qel::Axo::Test
