// Binding of an axis to its drive profiles and the drive exchange through
// them (see busal.h).
#include "kernel/busal.h"

#include <cstring>

#include "kernel/mc_axis.h"
#include "message_ring/message_ring.h"
#include "object_registry/qel_ref_registry.h"

namespace {

// Bind also hands on the profile's own attach result, and Terminate its release result, so a
// caller cannot tell these two values from a profile that answers 1 or 7 itself.
constexpr std::uint32_t kBindingNull = 1;
constexpr std::uint32_t kProfileMissing = 7;

constexpr std::uint32_t kMsgProfileMissing = 0x30000155u;
constexpr std::uint32_t kMsgAttachRefused = 0x30000156u;
constexpr std::uint32_t kMsgBound = 0x70000155u;
constexpr std::uint32_t kMsgReleasedEarlier = 0x3FFFFFFFu;

// The words of one profile inside the binding block.
struct Side {
  // References into the binding block, so that Bind and Terminate serve both profiles with one
  // body and their writes land in the block. A Side must not outlive its block.
  AxoDriveProfile*& object;
  void*& context;
  std::uintptr_t& handle;
  // Selects the message texts and, in Bind, whether a failure is reported at all.
  bool primary;
};

// Filled by position: object, context, handle. A word taken from the other profile would still
// compile.
Side Primary(AxoDriveBinding& b) { return {b.primary, b.primaryContext, b.primaryHandle, true}; }
Side Secondary(AxoDriveBinding& b) { return {b.secondary, b.secondaryContext, b.secondaryHandle, false}; }

// Asked before a report is built, so a message above the buffer's level costs no copying.
bool Severity(std::uint32_t code) { return QelMessageBufferSeverity() >= (code & QEL_MESSAGE_SEVERITY_MASK); }

// The object under handle when it is a complete drive profile, else null.
AxoDriveProfile* UsableProfile(QelRefRegistryEntity* registry, std::uintptr_t handle) {
  auto* p = static_cast<AxoDriveProfile*>(QelRefRegistryAt(registry, static_cast<std::uint32_t>(handle)));
  // The kind is tested before the operations, because an object of another kind need not have
  // those fields.
  if (p == nullptr || p->kind != AXO_DRIVE_PROFILE_KIND) return nullptr;
  if (p->attach == nullptr || p->release == nullptr || p->read == nullptr || p->write == nullptr) return nullptr;
  return p;
}

struct MissingReport {
  char name[64];
  std::uint32_t handle;
};
struct RefusedReport {
  char name[64];
  std::uint32_t handle;
  std::uint32_t result;
};
struct BoundReport {
  char which[12];
  char name[64];
  std::uint32_t handle;
};
// The reports are posted as raw bytes, so their layout is the message format. A new field or
// padding would shift what a decoder reads; for the bound report 12 + 64 + 4 = 80.
static_assert(sizeof(MissingReport) == 68 && sizeof(RefusedReport) == 72 && sizeof(BoundReport) == 80);

std::uint32_t Bind(Side side, QelRefRegistryEntity* registry, const AxoDriveProfileBinding& profile,
                   const char* axisName) {
  // The handle is stored before the lookup and stays after a failure; a null object is what marks
  // the profile as unbound.
  side.handle = profile.handle;
  side.object = UsableProfile(registry, side.handle);
  if (side.object == nullptr) {
    // A missing or refused secondary is told to the caller by the result alone.
    if (side.primary && Severity(kMsgProfileMissing)) {
      MissingReport r{};
      AxoCopyName(r.name, profile.name);
      r.handle = profile.handle;
      QelMessageBufferPost(axisName, kMsgProfileMissing, &r, sizeof r, 0);
    }
    return kProfileMissing;
  }
  // The profile writes its context straight into the block; later reads and writes pass that word
  // back, and release gets its address.
  const std::uint32_t result = side.object->attach(side.object, &side.context, profile.data);
  if (result != 0) {
    // Clearing the object keeps Exchange from calling a profile that refused, and makes a later
    // Terminate answer 1 instead of releasing what was never attached. With an attach result of 42
    // the caller gets 42.
    side.object = nullptr;
    if (side.primary && Severity(kMsgAttachRefused)) {
      RefusedReport r{};
      AxoCopyName(r.name, profile.name);
      r.handle = profile.handle;
      r.result = result;
      QelMessageBufferPost(axisName, kMsgAttachRefused, &r, sizeof r, 0);
    }
    return result;
  }
  if (Severity(kMsgBound)) {
    BoundReport r{};
    // The longer word, "secondary", needs 10 bytes with its terminator and fits the 12; the rest
    // stay zero from the initialisation.
    std::strcpy(r.which, side.primary ? "primary" : "secondary");
    AxoCopyName(r.name, profile.name);
    r.handle = profile.handle;
    QelMessageBufferPost(axisName, kMsgBound, &r, sizeof r, 0);
  }
  return 0;
}

std::uint32_t Terminate(AxoDriveBinding& b, Side side) {
  if (side.object == nullptr) return kBindingNull;
  // The stored pointer may outlive its registration, so it is only compared here and not followed
  // until the handle yields the same object again. The lookup uses the block's registry word,
  // which the primary's create function stores; a block with a secondary alone needs it set
  // beforehand.
  if (UsableProfile(b.registry, side.handle) != side.object) {
    if (Severity(kMsgReleasedEarlier)) {
      AxoPostText(side.primary ? "Primary drive profile of axis" : "Secondary drive profile of axis",
                  kMsgReleasedEarlier,
                  "Profile release was called earlier by axis release, it is not possible to release some axis "
                  "resources");
    }
    // The words stay as they were, so the binding can still be ended once the handle names the
    // object again.
    return kProfileMissing;
  }
  const std::uint32_t result = side.object->release(&side.context);
  // A release that fails leaves the profile bound, so the call can be repeated.
  if (result == 0) {
    side.object = nullptr;
    side.context = nullptr;
  }
  return result;
}

// Secondary first, on a copy; then the primary on the record.
template <class Record, class Operation>
std::uint32_t Exchange(AxoDriveBinding* b, Record* record, Operation op) {
  // Without a primary nothing is exchanged, even when a secondary is bound.
  if (b == nullptr || record == nullptr || b->primary == nullptr) return kBindingNull;
  if (b->secondary != nullptr) {
    // Copied before the primary runs: on a read the secondary gets the axis's requests, not the
    // primary's answers.
    Record copy = *record;
    (void)(b->secondary->*op)(b->secondary->argument, b->secondaryContext, &copy);
  }
  // op points to the read or write member, so one body serves both directions.
  return (b->primary->*op)(b->primary->argument, b->primaryContext, record);
}

}  // namespace

std::uint32_t AxoCreatePrimaryDriveRef(AxoDriveBinding* binding, QelRefRegistryEntity* registry,
                                       AxoDriveProfileBinding profile, const char* axisName) {
  if (binding == nullptr) return kBindingNull;
  // Stored even if the binding then fails, since ending either profile looks here.
  binding->registry = registry;
  return Bind(Primary(*binding), registry, profile, axisName);
}

std::uint32_t AxoCreateSecondaryDriveRef(AxoDriveBinding* binding, QelRefRegistryEntity* registry,
                                         AxoDriveProfileBinding profile, const char* axisName) {
  if (binding == nullptr) return kBindingNull;
  return Bind(Secondary(*binding), registry, profile, axisName);
}

std::uint32_t AxoTerminatePrimaryDriveRef(AxoDriveBinding* binding) {
  return binding == nullptr ? kBindingNull : Terminate(*binding, Primary(*binding));
}

std::uint32_t AxoTerminateSecondaryDriveRef(AxoDriveBinding* binding) {
  return binding == nullptr ? kBindingNull : Terminate(*binding, Secondary(*binding));
}

std::uint32_t AxoGetGenericProfileBusal(AxoDriveBinding* binding, AxoDriveInputRecord* record) {
  return Exchange(binding, record, &AxoDriveProfile::read);
}

std::uint32_t AxoSetGenericProfileBusal(AxoDriveBinding* binding, AxoDriveOutputRecord* record) {
  return Exchange(binding, record, &AxoDriveProfile::write);
}

// ---- Exported: rebinding an axis ----

namespace {

using CreateRef = std::uint32_t (*)(AxoDriveBinding*, QelRefRegistryEntity*, AxoDriveProfileBinding, const char*);
using TerminateRef = std::uint32_t (*)(AxoDriveBinding*);

// Binds a copy, so a failure leaves the axis's binding as it was; the swap
// happens under the axis lock, between two exchanges of the cycle, and the
// old binding ends afterwards.
AXO_Result Rebind(std::uint32_t handle, const AxoDriveProfileBinding* profile, QelRefRegistryEntity* environment,
                  CreateRef create, TerminateRef terminate) {
  if (environment == nullptr || profile == nullptr) return AXO_E_NULL_ARGUMENT;
  AxoAxisAccess access(environment, handle);
  AxoAxis* const axis = access.axis();
  if (axis == nullptr) return AXO_E_NO_AXIS;
  AxoDriveBinding copy;
  {
    AxoAxisLockGuard lock(axis);
    // Copied under the lock, so the words cannot be caught halfway through a swap.
    copy = axis->driveBinding;
  }
  // Runs with the lock released, so the profile's attach does not hold up the cycle. The new
  // profile is attached while the old one is still bound. Each failure, 7 as well as a refusal of
  // 42, becomes the same code, for the secondary too.
  if (create(&copy, copy.registry, *profile, axis->name) != 0) return AXO_E_PRIMARY_PROFILE;
  AxoDriveBinding old;
  {
    AxoAxisLockGuard lock(axis);
    old = axis->driveBinding;
    axis->driveBinding = copy;
  }
  (void)terminate(&old);
  // Success does not depend on ending the old binding, whose result is dropped: an axis that gets
  // its first secondary has none to end, and terminate answers 1.
  return AXO_OK;
}

}  // namespace

extern "C" {

AXO_Result AXO_AxisRefSetPrimaryProfile(uint32_t handle, const AxoDriveProfileBinding* binding,
                                        QelRefRegistryEntity* environment) {
  return Rebind(handle, binding, environment, AxoCreatePrimaryDriveRef, AxoTerminatePrimaryDriveRef);
}

AXO_Result AXO_AxisRefSetSecondaryProfile(uint32_t handle, const AxoDriveProfileBinding* binding,
                                          QelRefRegistryEntity* environment) {
  return Rebind(handle, binding, environment, AxoCreateSecondaryDriveRef, AxoTerminateSecondaryDriveRef);
}

}  // extern "C"
