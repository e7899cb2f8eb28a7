// The axis administration blocks: they act on one axis without moving it.
// Created against the registry of the motion environment, run once per cycle
// through `Run`, released by the host.
//
// - Detach (one-shot): takes an axis that is Disabled or StandStill out of
//   service. It asks the drive for its operating mode and waits for it and
//   for the axis's first cycle, then records the state and the mode and puts
//   the axis into Detached (`Done`; at once for an axis Detached already).
//   Errors: 1205 no axis, 265 another state (also when the axis left
//   Disabled or StandStill while the block waited), 266 the axis is the
//   master of another axis, 1207 the link query failed.
// - Attach (one-shot): brings a Detached axis back. It gathers the drive's
//   fault, power and operating mode, waits until the drive stands (torque
//   mode: input item 11, velocity mode: the raw actual velocity, position
//   mode: the axis's position history), then restores: a drive fault puts
//   the axis into ErrorStop 780 and the block still reports `Done`; power on
//   and detached from StandStill: StandStill with the set-point at the actual
//   position; power off and detached from Disabled: Disabled. Errors: 1205,
//   265 not Detached, 1088 the drive's mode is not the one recorded at
//   detach, 1089 the power does not fit the recorded state.
// - SetPosition (one-shot, in the cycle of the edge): redefines the axis's
//   position, absolute or `Relative`, the software limits moved along with
//   `ShiftLimits`. Errors: 1205, 265, 266, 1207, 1280 an absolute position
//   outside a modulo axis's range, 309 `ExecutionMode` other than 0.
// - SetOverride (level): while `Enable` is high, writes its factors into the
//   axis's command buffer in every Run, which rescales the queued commands
//   (the running one too). The factors stay after `Enable` falls. Errors
//   (`Enabled` and `Busy` 0): 1205, 1123 the axis is in SynchronizedMotion,
//   1207 a factor out of range (0 <= `VelFactor` <= 1, 0 < `AccFactor`,
//   `JerkFactor` <= 1), 309 `VelFactor` 0.
// - TouchProbe (one-shot): arms the drive's touch probe with `TriggerInput`
//   and records the latched position as the axis converts its actual
//   position (on a modulo axis its image in the modulo range); with
//   `WindowOnly` a position outside the window re-arms the probe. A window
//   whose end lies below its start on a modulo axis wraps: it holds the
//   positions above `FirstPosition` or below `LastPosition`. The probe is
//   released when the block is disabled, restarted or released. Errors: 1205,
//   328 the axis's probe is in use, 329 (336) the drive failed the control
//   (latch) transfer, 337 `WindowOnly` with an empty window, 338 a window end
//   below its start on an axis that is not modulo.
// - WriteParameter, WriteBoolParameter (one-shot, in the cycle of the edge):
//   write an axis parameter (axo_axis.h); the boolean one takes only the flag
//   numbers 2, 3, 4, 7, 31, 32, 35 and 36 (else 1207). Errors: 309
//   `ExecutionMode` other than 0, 1205, the parameter write's own codes.
//
// Threads and faults: see motion_engine/axo_fb.h. The blocks take the axis's
// lock (and SetOverride its command buffer's lock first) while they read or
// change what the cycle touches. An axis released while a block holds it is
// seen when it was released from the thread that runs the blocks (1205).
// The records are an external binary interface; their layout is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "motion_engine/api.h"
#include "motion_engine/axo_result.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

#pragma pack(push, 4)
// Detach and Attach.
#define AXO_FB_ADMIN_STEP_RECORD(Name)     \
  struct Name {                            \
    std::uint32_t Axis;     /* 0 */        \
    std::uint8_t Execute;   /* 4 */        \
    std::uint8_t Done;      /* 5 */        \
    std::uint8_t Busy;      /* 6 */        \
    std::uint8_t Error;     /* 7 */        \
    AXO_Result ErrorID;     /* 8 */        \
    void (*Run)(Name* self); /* 12 */      \
  };
AXO_FB_ADMIN_STEP_RECORD(AXO_FbDetach)
AXO_FB_ADMIN_STEP_RECORD(AXO_FbAttach)
#undef AXO_FB_ADMIN_STEP_RECORD

struct AXO_FbSetPosition {
  std::uint32_t Axis;            // 0
  std::uint8_t Execute;          // 4
  std::uint8_t reserved0[3];
  double Position;               // 8: the new position, or the shift with Relative
  std::uint8_t Relative;         // 16
  std::uint8_t reserved1[3];
  std::uint32_t ExecutionMode;   // 20: 0
  std::uint8_t ShiftLimits;      // 24
  std::uint8_t Done;             // 25
  std::uint8_t Busy;             // 26
  std::uint8_t Error;            // 27
  AXO_Result ErrorID;            // 28
  void (*Run)(AXO_FbSetPosition* self);  // 32
};

struct AXO_FbSetOverride {
  std::uint32_t Axis;     // 0
  std::uint8_t Enable;    // 4
  std::uint8_t reserved0[3];
  double VelFactor;       // 8: 1.0 after Create
  double AccFactor;       // 16: 1.0 after Create
  double JerkFactor;      // 24: 1.0 after Create
  std::uint8_t Enabled;   // 32
  std::uint8_t Busy;      // 33
  std::uint8_t Error;     // 34
  std::uint8_t reserved1;
  AXO_Result ErrorID;     // 36
  void (*Run)(AXO_FbSetOverride* self);  // 40
};

struct AXO_FbTouchProbe {
  std::uint32_t Axis;            // 0
  std::uint32_t TriggerInput;    // 4: handed to the drive unchanged
  std::uint8_t Execute;          // 8
  std::uint8_t WindowOnly;       // 9
  std::uint8_t reserved0[2];
  double FirstPosition;          // 12
  double LastPosition;           // 20
  std::uint8_t Done;             // 28
  std::uint8_t Busy;             // 29
  std::uint8_t CommandAborted;   // 30: always 0
  std::uint8_t Error;            // 31
  AXO_Result ErrorID;            // 32
  double RecordedPosition;       // 36
  void (*Run)(AXO_FbTouchProbe* self);  // 44
};

struct AXO_FbWriteParameter {
  std::uint32_t Axis;             // 0
  std::uint8_t Execute;           // 4
  std::uint8_t reserved0[3];
  std::uint32_t ParameterNumber;  // 8
  double Value;                   // 12
  std::uint32_t ExecutionMode;    // 20: 0
  std::uint8_t Done;              // 24
  std::uint8_t Busy;              // 25
  std::uint8_t Error;             // 26
  std::uint8_t reserved1;
  AXO_Result ErrorID;             // 28
  void (*Run)(AXO_FbWriteParameter* self);  // 32
};

struct AXO_FbWriteBoolParameter {
  std::uint32_t Axis;             // 0
  std::uint8_t Execute;           // 4
  std::uint8_t reserved0[3];
  std::uint32_t ParameterNumber;  // 8
  std::uint8_t Value;             // 12
  std::uint8_t reserved1[3];
  std::uint32_t ExecutionMode;    // 16: 0
  std::uint8_t Done;              // 20
  std::uint8_t Busy;              // 21
  std::uint8_t Error;             // 22
  std::uint8_t reserved2;
  AXO_Result ErrorID;             // 24
  void (*Run)(AXO_FbWriteBoolParameter* self);  // 28
};
#pragma pack(pop)

static_assert(offsetof(AXO_FbDetach, Execute) == 4 && offsetof(AXO_FbDetach, Done) == 5 &&
                  offsetof(AXO_FbDetach, Busy) == 6 && offsetof(AXO_FbDetach, Error) == 7 &&
                  offsetof(AXO_FbDetach, ErrorID) == 8 && offsetof(AXO_FbDetach, Run) == 12 &&
                  offsetof(AXO_FbAttach, ErrorID) == 8 && offsetof(AXO_FbAttach, Run) == 12,
              "Detach and Attach records");
static_assert(offsetof(AXO_FbSetPosition, Position) == 8 && offsetof(AXO_FbSetPosition, Relative) == 16 &&
                  offsetof(AXO_FbSetPosition, ExecutionMode) == 20 && offsetof(AXO_FbSetPosition, ShiftLimits) == 24 &&
                  offsetof(AXO_FbSetPosition, Done) == 25 && offsetof(AXO_FbSetPosition, Busy) == 26 &&
                  offsetof(AXO_FbSetPosition, Error) == 27 && offsetof(AXO_FbSetPosition, ErrorID) == 28 &&
                  offsetof(AXO_FbSetPosition, Run) == 32,
              "SetPosition record");
static_assert(offsetof(AXO_FbSetOverride, VelFactor) == 8 && offsetof(AXO_FbSetOverride, AccFactor) == 16 &&
                  offsetof(AXO_FbSetOverride, JerkFactor) == 24 && offsetof(AXO_FbSetOverride, Enabled) == 32 &&
                  offsetof(AXO_FbSetOverride, Busy) == 33 && offsetof(AXO_FbSetOverride, Error) == 34 &&
                  offsetof(AXO_FbSetOverride, ErrorID) == 36 && offsetof(AXO_FbSetOverride, Run) == 40,
              "SetOverride record");
static_assert(offsetof(AXO_FbTouchProbe, TriggerInput) == 4 && offsetof(AXO_FbTouchProbe, Execute) == 8 &&
                  offsetof(AXO_FbTouchProbe, WindowOnly) == 9 && offsetof(AXO_FbTouchProbe, FirstPosition) == 12 &&
                  offsetof(AXO_FbTouchProbe, LastPosition) == 20 && offsetof(AXO_FbTouchProbe, Done) == 28 &&
                  offsetof(AXO_FbTouchProbe, Busy) == 29 && offsetof(AXO_FbTouchProbe, CommandAborted) == 30 &&
                  offsetof(AXO_FbTouchProbe, Error) == 31 && offsetof(AXO_FbTouchProbe, ErrorID) == 32 &&
                  offsetof(AXO_FbTouchProbe, RecordedPosition) == 36 && offsetof(AXO_FbTouchProbe, Run) == 44,
              "TouchProbe record");
static_assert(offsetof(AXO_FbWriteParameter, ParameterNumber) == 8 && offsetof(AXO_FbWriteParameter, Value) == 12 &&
                  offsetof(AXO_FbWriteParameter, ExecutionMode) == 20 && offsetof(AXO_FbWriteParameter, Done) == 24 &&
                  offsetof(AXO_FbWriteParameter, Busy) == 25 && offsetof(AXO_FbWriteParameter, Error) == 26 &&
                  offsetof(AXO_FbWriteParameter, ErrorID) == 28 && offsetof(AXO_FbWriteParameter, Run) == 32,
              "WriteParameter record");
static_assert(offsetof(AXO_FbWriteBoolParameter, ParameterNumber) == 8 &&
                  offsetof(AXO_FbWriteBoolParameter, Value) == 12 &&
                  offsetof(AXO_FbWriteBoolParameter, ExecutionMode) == 16 &&
                  offsetof(AXO_FbWriteBoolParameter, Done) == 20 && offsetof(AXO_FbWriteBoolParameter, Busy) == 21 &&
                  offsetof(AXO_FbWriteBoolParameter, Error) == 22 && offsetof(AXO_FbWriteBoolParameter, ErrorID) == 24 &&
                  offsetof(AXO_FbWriteBoolParameter, Run) == 28,
              "WriteBoolParameter record");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbDetach) == 16 && sizeof(AXO_FbAttach) == 16 && sizeof(AXO_FbSetPosition) == 36 &&
                  sizeof(AXO_FbSetOverride) == 44 && sizeof(AXO_FbTouchProbe) == 48 &&
                  sizeof(AXO_FbWriteParameter) == 36 && sizeof(AXO_FbWriteBoolParameter) == 32,
              "administration records on the target");
#endif

extern "C" {

// Each Create: 0 and *record the block's record; 257 a null entity or record
// pointer, 258 no memory. The entity is not tested here: a wrong one shows
// as 1205. Each Release frees the block (null does nothing); TouchProbe's
// also releases the probe it holds armed.
AXO_API AXO_Result AXO_FbDetachCreate(QelRefRegistryEntity* entity, AXO_FbDetach** record);
AXO_API void AXO_FbDetachRelease(AXO_FbDetach* record);
AXO_API AXO_Result AXO_FbAttachCreate(QelRefRegistryEntity* entity, AXO_FbAttach** record);
AXO_API void AXO_FbAttachRelease(AXO_FbAttach* record);
AXO_API AXO_Result AXO_FbSetPositionCreate(QelRefRegistryEntity* entity, AXO_FbSetPosition** record);
AXO_API void AXO_FbSetPositionRelease(AXO_FbSetPosition* record);
AXO_API AXO_Result AXO_FbSetOverrideCreate(QelRefRegistryEntity* entity, AXO_FbSetOverride** record);
AXO_API void AXO_FbSetOverrideRelease(AXO_FbSetOverride* record);
AXO_API AXO_Result AXO_FbTouchProbeCreate(QelRefRegistryEntity* entity, AXO_FbTouchProbe** record);
AXO_API void AXO_FbTouchProbeRelease(AXO_FbTouchProbe* record);
AXO_API AXO_Result AXO_FbWriteParameterCreate(QelRefRegistryEntity* entity, AXO_FbWriteParameter** record);
AXO_API void AXO_FbWriteParameterRelease(AXO_FbWriteParameter* record);
AXO_API AXO_Result AXO_FbWriteBoolParameterCreate(QelRefRegistryEntity* entity, AXO_FbWriteBoolParameter** record);
AXO_API void AXO_FbWriteBoolParameterRelease(AXO_FbWriteBoolParameter* record);

}  // extern "C"
