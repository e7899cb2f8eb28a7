// The TouchProbe block: arms the drive's touch probe in every call while it
// is busy and records the latched position, converted as the axis converts
// its actual position. The cycle exchanges the probe items under the axis's
// lock, so every step here holds it.
//
// The probe items: touchProbeControl (output) carries the trigger input as
// its value, its request byte marks the probe active, its second the latch;
// touchProbeLatch (input) carries the latched count, its second request byte
// the window-only flag. A probe whose control request byte is set, or whose
// latch request byte is set without the window-only flag, is in use.
//
// The block gives the probe back (both items' request bytes 0) when it has
// recorded, failed, is disabled or restarted, or is released: a probe left
// armed would refuse every later start on the axis.

#include "fb/mc_fb_admin.h"
#include "motion_engine/axo_fb_admin.h"

namespace Qel::Axo {

template <>
const AXO_FbTouchProbe fb_default<AXO_FbTouchProbe> = {
    0, 0, 0, 0, {}, 0.0, 0.0, 0, 0, 0, 0, AXO_OK, 0.0, Qel::FbExecuteRun<AXO_FbTouchProbe, AXO_Result>};

namespace {

// The position of a latched count as the cycle converts the actual raw
// position: count / positionScale + positionOffset + wrapOffset in exact
// doubles, the count taken in the counter turn nearest to the actual raw
// position (a latch just across the counter's wrap keeps its side).
double LatchedPosition(const AxoAxis& a, std::int32_t count) {
  const std::int32_t raw = a.driveInput.actualPositionRaw.value;
  const auto distance =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(count) - static_cast<std::uint32_t>(raw));
  return (static_cast<double>(raw) + static_cast<double>(distance)) / a.positionScale + a.positionOffset +
         a.wrapOffset;
}

void Release(AxoAxis& a) {
  AxoDriveItem& control = a.driveOutput.touchProbeControl;
  AxoDriveItem& latch = a.driveInput.touchProbeLatch;
  control.request = control.request2 = 0;
  latch.request = latch.request2 = 0;
}

}  // namespace

class FbTouchProbePrivate final : public Qel::ExecuteFB<AXO_FbTouchProbe, AXO_Result> {
 public:
  explicit FbTouchProbePrivate(QelRefRegistryEntity* entity)
      : ExecuteFB(fb_default<AXO_FbTouchProbe>, entity), axis_(entity) {}
  ~FbTouchProbePrivate() override { GiveBack(); }

  void OnExecute() override {
    const AXO_FbTouchProbe& r = record;
    AxoAxis* const a = axis_.Take(registry, r.Axis);
    if (a == nullptr) return Fail(AXO_E_NO_AXIS);
    const AxoAxisLockGuard lock(a);
    if (r.LastPosition < r.FirstPosition && AxoAxisIsModulo(a) == 0) return Fail(AXO_E_PROBE_WINDOW_ORDER);
    const AxoDriveItem& control = a->driveOutput.touchProbeControl;
    const AxoDriveItem& latch = a->driveInput.touchProbeLatch;
    if (control.request != 0 || (latch.request != 0 && latch.request2 == 0)) return Fail(AXO_E_PROBE_BUSY);
    trigger_ = r.TriggerInput;
  }

  void OnDisable() override {
    ExecuteFB::OnDisable();
    record.RecordedPosition = 0.0;
    GiveBack();
    axis_.Drop();
  }

  void ExecuteHandler() override {
    AXO_FbTouchProbe& r = record;
    AxoAxis* const a = axis_.Get();
    if (a == nullptr) return Fail(AXO_E_NO_AXIS);
    const AxoAxisLockGuard lock(a);
    AxoDriveItem& control = a->driveOutput.touchProbeControl;
    AxoDriveItem& latch = a->driveInput.touchProbeLatch;
    control.request = 1;
    control.request2 = 0;
    control.value = static_cast<std::int32_t>(trigger_);
    latch.request = 1;
    latch.request2 = r.WindowOnly;
    armed_ = true;
    Qel::FbRecord::ClearOutputs(r);
    r.Busy = 1;
    if (latch.status == AXO_DRIVE_ITEM_VALID && control.status == AXO_DRIVE_ITEM_VALID) return Latched(*a);
    if (latch.status == AXO_DRIVE_ITEM_FAILED) return Stop(*a, AXO_E_PROBE_LATCH);
    if (control.status == AXO_DRIVE_ITEM_FAILED) return Stop(*a, AXO_E_PROBE_CONTROL);
  }

 private:
  // Both statuses valid: record, or (outside the window) re-arm in the next
  // call.
  void Latched(AxoAxis& a) {
    AXO_FbTouchProbe& r = record;
    const double first = r.FirstPosition;
    const double last = r.LastPosition;
    if (r.WindowOnly != 0 && first == last) return Stop(a, AXO_E_PROBE_WINDOW_EMPTY);
    double position = LatchedPosition(a, a.driveInput.touchProbeLatch.value);
    if (AxoAxisIsModulo(&a) != 0) AxoRecalculatePositionAccordingBelt(&a, &position);
    Release(a);
    armed_ = false;
    // A window that ends below its start wraps round a modulo axis's range.
    const bool inside = first < last ? first < position && position < last : first < position || position < last;
    if (r.WindowOnly != 0 && !inside) return;
    r.RecordedPosition = position;
    r.Busy = 0;
    r.Done = 1;
    mainState = kFbDone;
  }

  void Stop(AxoAxis& a, AXO_Result code) {
    Release(a);
    armed_ = false;
    Fail(code);
  }

  // Clears the request bytes this block set, when the axis is still there.
  void GiveBack() {
    if (!armed_) return;
    armed_ = false;
    AxoAxis* const a = axis_.Get();
    if (a == nullptr) return;
    const AxoAxisLockGuard lock(a);
    Release(*a);
  }

  AxoFbHeldAxis axis_;
  std::uint32_t trigger_ = 0;
  bool armed_ = false;  // the probe's request bytes are this block's
};

}  // namespace Qel::Axo

AXO_FB_ADMIN_EXPORTS(TouchProbe)
