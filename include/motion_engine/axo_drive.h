// The records an axis exchanges with its drive profiles, and the shape of a
// drive-profile object as the kernel finds it in the reference registry.
//
// These are a format shared with the drive-profile libraries (outside this
// system) and with the function blocks that talk to the drive directly, so
// their layout is fixed: on the 32-bit target every pointer and word below is
// 4 bytes and the offsets are those asserted at the end. On 64-bit builds
// the profile object's words are pointer-sized; the drive records do not
// change.
#pragma once

#include <cstddef>
#include <cstdint>

// One value exchanged with the drive, 12 bytes.
struct AxoDriveItem {
  std::int32_t value;
  std::uint8_t status;   // written by the profile: AXO_DRIVE_ITEM_*
  std::uint8_t reserved0[3];
  std::uint8_t request;  // 1 asks the profile to transfer the item
  // Set with request for the items transferred every cycle; the touch-probe
  // block gives it a meaning of its own.
  std::uint8_t request2;
  std::uint8_t reserved1[2];
};

inline constexpr std::uint8_t AXO_DRIVE_ITEM_IDLE = 0;
inline constexpr std::uint8_t AXO_DRIVE_ITEM_VALID = 1;  // the last transfer succeeded
inline constexpr std::uint8_t AXO_DRIVE_ITEM_FAILED = 3;

// Drive to axis: 14 items, 168 bytes.
struct AxoDriveInputRecord {
  AxoDriveItem faultState;             // 0: non-zero and valid puts the axis into ErrorStop 781
  AxoDriveItem applicationModeActual;  // 1: the drive's operating mode, on request
  AxoDriveItem errorState;             // 2: non-zero and valid puts the axis into ErrorStop 780
  AxoDriveItem powerInhibit;           // 3: non-zero counts as a power stage that is off
  AxoDriveItem input4;                 // 4: requested every cycle, not read by the kernel
  AxoDriveItem powerOnReadiness;       // 5
  AxoDriveItem actualPower;            // 6: 0 while the power stage is off
  AxoDriveItem homingStatus;           // 7: on request
  AxoDriveItem homingMethodActual;     // 8: on request
  AxoDriveItem actualPositionRaw;      // 9: increments, a 32-bit counter that wraps
  AxoDriveItem actualVelocityRaw;      // 10: drive velocity units
  AxoDriveItem input11;                // 11: standstill indicator of the attach block
  AxoDriveItem input12;                // 12: requested every cycle, not read by the kernel
  AxoDriveItem touchProbeLatch;        // 13
};

// Axis to drive: 15 items, 180 bytes.
struct AxoDriveOutputRecord {
  AxoDriveItem faultReset;              // 0: on request
  AxoDriveItem applicationModeTarget;   // 1: on request
  AxoDriveItem errorAcknowledge;        // 2: on request
  AxoDriveItem output3;                 // 3: not used
  AxoDriveItem targetPower;             // 4: requested every cycle
  AxoDriveItem homingCommand;           // 5: on request
  AxoDriveItem homingMethodTarget;      // 6: on request
  AxoDriveItem targetPositionRaw;       // 7: position mode, increments
  AxoDriveItem targetVelocityRaw;       // 8: position and velocity mode, drive units
  AxoDriveItem targetTorqueRaw;         // 9: torque mode
  AxoDriveItem output10;                // 10: not used
  AxoDriveItem touchProbeControl;       // 11
  AxoDriveItem torqueFeedForwardRaw;    // 12
  AxoDriveItem output13;                // 13: not used
  AxoDriveItem velocityFeedForwardRaw;  // 14: revolutions per minute
};

inline constexpr std::uint32_t AXO_DRIVE_INPUT_ITEMS = 14;
inline constexpr std::uint32_t AXO_DRIVE_OUTPUT_ITEMS = 15;

// The items by number, for code that walks them.
inline constexpr AxoDriveItem AxoDriveInputRecord::*kAxoDriveInputItems[AXO_DRIVE_INPUT_ITEMS] = {
    &AxoDriveInputRecord::faultState,         &AxoDriveInputRecord::applicationModeActual,
    &AxoDriveInputRecord::errorState,         &AxoDriveInputRecord::powerInhibit,
    &AxoDriveInputRecord::input4,             &AxoDriveInputRecord::powerOnReadiness,
    &AxoDriveInputRecord::actualPower,        &AxoDriveInputRecord::homingStatus,
    &AxoDriveInputRecord::homingMethodActual, &AxoDriveInputRecord::actualPositionRaw,
    &AxoDriveInputRecord::actualVelocityRaw,  &AxoDriveInputRecord::input11,
    &AxoDriveInputRecord::input12,            &AxoDriveInputRecord::touchProbeLatch};
inline constexpr AxoDriveItem AxoDriveOutputRecord::*kAxoDriveOutputItems[AXO_DRIVE_OUTPUT_ITEMS] = {
    &AxoDriveOutputRecord::faultReset,           &AxoDriveOutputRecord::applicationModeTarget,
    &AxoDriveOutputRecord::errorAcknowledge,     &AxoDriveOutputRecord::output3,
    &AxoDriveOutputRecord::targetPower,          &AxoDriveOutputRecord::homingCommand,
    &AxoDriveOutputRecord::homingMethodTarget,   &AxoDriveOutputRecord::targetPositionRaw,
    &AxoDriveOutputRecord::targetVelocityRaw,    &AxoDriveOutputRecord::targetTorqueRaw,
    &AxoDriveOutputRecord::output10,             &AxoDriveOutputRecord::touchProbeControl,
    &AxoDriveOutputRecord::torqueFeedForwardRaw, &AxoDriveOutputRecord::output13,
    &AxoDriveOutputRecord::velocityFeedForwardRaw};

inline AxoDriveItem& AxoDriveInputItem(AxoDriveInputRecord& r, std::uint32_t i) { return r.*kAxoDriveInputItems[i]; }
inline AxoDriveItem& AxoDriveOutputItem(AxoDriveOutputRecord& r, std::uint32_t i) {
  return r.*kAxoDriveOutputItems[i];
}

// ---- Drive-profile object ----

inline constexpr std::uintptr_t AXO_DRIVE_PROFILE_KIND = 24;

struct AxoDriveProfile;

// Binds one axis: writes the axis's context into *context; 0 = success.
typedef std::uint32_t (*AxoDriveProfileAttach)(AxoDriveProfile* profile, void** context, std::uint32_t data);
// Ends the binding of *context; 0 = success.
typedef std::uint32_t (*AxoDriveProfileRelease)(void** context);
// Fills the requested items of the input record; 0 = success.
typedef std::uint32_t (*AxoDriveProfileRead)(std::uintptr_t argument, void* context, AxoDriveInputRecord* record);
// Takes the requested items of the output record; 0 = success.
typedef std::uint32_t (*AxoDriveProfileWrite)(std::uintptr_t argument, void* context, AxoDriveOutputRecord* record);

// What a drive-profile library attaches to the registry: six words. All four
// operations must be present for a binding.
struct AxoDriveProfile {
  std::uintptr_t kind;      // AXO_DRIVE_PROFILE_KIND
  std::uintptr_t argument;  // the profile's own, first argument of read and write
  AxoDriveProfileAttach attach;
  AxoDriveProfileRelease release;
  AxoDriveProfileRead read;
  AxoDriveProfileWrite write;
};

// ---- Profile context record ----

// The part of a profile's context record that the axis parameters 39 to 44
// read and write, when its first word is AXO_DRIVE_CONTEXT_KIND (the
// record's own size, 56 bytes). The fields' meaning belongs to the profile.
inline constexpr std::uint32_t AXO_DRIVE_CONTEXT_KIND = 56;

struct AxoDriveProfileContext {
  std::uint32_t kind;
  std::uint32_t reserved0;
  std::uint8_t flag;
  std::uint8_t reserved1[3];
  std::uint32_t selector;  // 0 to 2
  double value;
};

static_assert(sizeof(AxoDriveItem) == 12);
static_assert(offsetof(AxoDriveItem, status) == 4 && offsetof(AxoDriveItem, request) == 8 &&
              offsetof(AxoDriveItem, request2) == 9);
static_assert(sizeof(AxoDriveInputRecord) == 168);
static_assert(sizeof(AxoDriveOutputRecord) == 180);
static_assert(offsetof(AxoDriveInputRecord, actualPositionRaw) == 108 &&
              offsetof(AxoDriveInputRecord, actualVelocityRaw) == 120 &&
              offsetof(AxoDriveInputRecord, touchProbeLatch) == 156);
static_assert(offsetof(AxoDriveOutputRecord, targetPositionRaw) == 84 &&
              offsetof(AxoDriveOutputRecord, velocityFeedForwardRaw) == 168);
static_assert(offsetof(AxoDriveProfileContext, flag) == 8 && offsetof(AxoDriveProfileContext, selector) == 12 &&
              offsetof(AxoDriveProfileContext, value) == 16);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AxoDriveProfile) == 24 && offsetof(AxoDriveProfile, argument) == 4 &&
                  offsetof(AxoDriveProfile, attach) == 8 && offsetof(AxoDriveProfile, release) == 12 &&
                  offsetof(AxoDriveProfile, read) == 16 && offsetof(AxoDriveProfile, write) == 20,
              "six 32-bit words on the target");
#endif
