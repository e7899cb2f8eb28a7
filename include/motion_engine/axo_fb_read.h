// The axis read blocks: while `Enable` is high, every Run reads a value of
// the axis and shows it with `Valid` 1; a failure shows `Error` 1 with
// `ErrorID` (1205 `Axis` names no axis, 1221 a ReadMotionState `Source`
// above 1, the parameter functions' codes for ReadParameter,
// ReadBoolParameter and ReadActualPosition) and `Valid` 0. When `Enable`
// falls the outputs are cleared, the value outputs too except in
// ReadParameter and ReadBoolParameter.
//
// - ReadActualPosition: parameter 14 (on a modulo axis wrapped into its range).
// - ReadActualTorque, ReadActualVelocity: the axis's actual values.
// - ReadAxisError: the code the axis was stopped with while in ErrorStop, else 0.
// - ReadBoolParameter, ReadParameter: a parameter by number (axo_axis.h).
// - ReadStatus: exactly one flag for the axis state.
// - ReadMotionState: from the actual (`Source` 1, the default) or commanded
//   (`Source` 0) velocity v and acceleration a: `ConstantVelocity` while
//   |a| <= 1e-8; otherwise `Accelerating` when the speed grows (v and a of
//   one sign, or a start from rest: |v| <= 1e-8), else `Decelerating`;
//   `PositiveDirection` v > 0, `NegativeDirection` v < 0.
// - ReadAxisInfo: `ReadyForPowerOn` (the drive's power-on readiness item is
//   0) and `PowerOn` (its actual power item is 1); while either item's last
//   transfer failed, `Busy` 1 and every other output 0.
// A handle that names no axis leaves the value outputs as they were, but
// clears the flags of ReadStatus and ReadMotionState.
//
// Threads and faults: see motion_engine/axo_fb.h. The records are an
// external binary interface; their layout is fixed (in ReadParameter `Busy`
// comes before `Valid`).
#pragma once

#include <cstddef>
#include <cstdint>

#include "motion_engine/api.h"
#include "motion_engine/axo_result.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

#pragma pack(push, 4)
// ReadActualPosition, ReadActualTorque and ReadActualVelocity.
#define AXO_FB_READ_VALUE_RECORD(Name, Field)  \
  struct Name {                                \
    std::uint32_t Axis;    /* 0 */             \
    std::uint8_t Enable;   /* 4 */             \
    std::uint8_t Valid;    /* 5 */             \
    std::uint8_t Busy;     /* 6 */             \
    std::uint8_t Error;    /* 7 */             \
    AXO_Result ErrorID;    /* 8 */             \
    double Field;          /* 12 */            \
    void (*Run)(Name* self); /* 20 */          \
  };
AXO_FB_READ_VALUE_RECORD(AXO_FbReadActualPosition, Position)
AXO_FB_READ_VALUE_RECORD(AXO_FbReadActualTorque, Torque)
AXO_FB_READ_VALUE_RECORD(AXO_FbReadActualVelocity, Velocity)
#undef AXO_FB_READ_VALUE_RECORD

struct AXO_FbReadAxisError {
  std::uint32_t Axis;      // 0
  std::uint8_t Enable;     // 4
  std::uint8_t Valid;      // 5
  std::uint8_t Busy;       // 6
  std::uint8_t Error;      // 7
  AXO_Result ErrorID;      // 8
  AXO_Result AxisErrorID;  // 12
  void (*Run)(AXO_FbReadAxisError* self);  // 16
};

struct AXO_FbReadBoolParameter {
  std::uint32_t Axis;             // 0
  std::uint8_t Enable;            // 4
  std::uint8_t reserved0[3];
  std::uint32_t ParameterNumber;  // 8
  std::uint8_t Valid;             // 12
  std::uint8_t Busy;              // 13
  std::uint8_t Error;             // 14
  std::uint8_t reserved1;
  AXO_Result ErrorID;             // 16
  std::uint8_t Value;             // 20
  std::uint8_t reserved2[3];
  void (*Run)(AXO_FbReadBoolParameter* self);  // 24
};

struct AXO_FbReadParameter {
  std::uint32_t Axis;             // 0
  std::uint8_t Enable;            // 4
  std::uint8_t reserved0[3];
  std::uint32_t ParameterNumber;  // 8
  std::uint8_t Busy;              // 12
  std::uint8_t Valid;             // 13
  std::uint8_t Error;             // 14
  std::uint8_t reserved1;
  AXO_Result ErrorID;             // 16
  double Value;                   // 20
  void (*Run)(AXO_FbReadParameter* self);  // 28
};

struct AXO_FbReadStatus {
  std::uint32_t Axis;                  // 0
  std::uint8_t Enable;                 // 4
  std::uint8_t Valid;                  // 5
  std::uint8_t Busy;                   // 6
  std::uint8_t Error;                  // 7
  AXO_Result ErrorID;                  // 8
  std::uint8_t ErrorStop;              // 12
  std::uint8_t Disabled;               // 13
  std::uint8_t Stopping;               // 14
  std::uint8_t Homing;                 // 15
  std::uint8_t StandStill;             // 16
  std::uint8_t DiscreteMotion;         // 17
  std::uint8_t ContinuousMotion;       // 18
  std::uint8_t SynchronizedMotion;     // 19
  std::uint8_t Detached;               // 20
  std::uint8_t reserved0[3];
  void (*Run)(AXO_FbReadStatus* self);  // 24
};

struct AXO_FbReadMotionState {
  std::uint32_t Axis;               // 0
  std::uint8_t Enable;              // 4
  std::uint8_t reserved0[3];
  std::uint32_t Source;             // 8: 0 commanded, 1 actual (the default)
  std::uint8_t Valid;               // 12
  std::uint8_t Busy;                // 13
  std::uint8_t Error;               // 14
  std::uint8_t reserved1;
  AXO_Result ErrorID;               // 16
  std::uint8_t ConstantVelocity;    // 20
  std::uint8_t Accelerating;        // 21
  std::uint8_t Decelerating;        // 22
  std::uint8_t PositiveDirection;   // 23
  std::uint8_t NegativeDirection;   // 24
  std::uint8_t reserved2[3];
  void (*Run)(AXO_FbReadMotionState* self);  // 28
};

struct AXO_FbReadAxisInfo {
  std::uint32_t Axis;             // 0
  std::uint8_t Enable;            // 4
  std::uint8_t Valid;             // 5
  std::uint8_t Busy;              // 6
  std::uint8_t Error;             // 7
  AXO_Result ErrorID;             // 8
  std::uint8_t ReadyForPowerOn;   // 12
  std::uint8_t PowerOn;           // 13
  std::uint8_t reserved0[2];
  void (*Run)(AXO_FbReadAxisInfo* self);  // 16
};
#pragma pack(pop)

static_assert(offsetof(AXO_FbReadActualPosition, Valid) == 5 && offsetof(AXO_FbReadActualPosition, ErrorID) == 8 &&
                  offsetof(AXO_FbReadActualPosition, Position) == 12 && offsetof(AXO_FbReadActualPosition, Run) == 20 &&
                  offsetof(AXO_FbReadActualTorque, Torque) == 12 && offsetof(AXO_FbReadActualTorque, Run) == 20 &&
                  offsetof(AXO_FbReadActualVelocity, Velocity) == 12 && offsetof(AXO_FbReadActualVelocity, Run) == 20,
              "value read records");
static_assert(offsetof(AXO_FbReadAxisError, Error) == 7 && offsetof(AXO_FbReadAxisError, AxisErrorID) == 12 &&
                  offsetof(AXO_FbReadAxisError, Run) == 16,
              "ReadAxisError record");
static_assert(offsetof(AXO_FbReadBoolParameter, ParameterNumber) == 8 && offsetof(AXO_FbReadBoolParameter, Valid) == 12 &&
                  offsetof(AXO_FbReadBoolParameter, Busy) == 13 && offsetof(AXO_FbReadBoolParameter, Error) == 14 &&
                  offsetof(AXO_FbReadBoolParameter, ErrorID) == 16 && offsetof(AXO_FbReadBoolParameter, Value) == 20 &&
                  offsetof(AXO_FbReadBoolParameter, Run) == 24,
              "ReadBoolParameter record");
static_assert(offsetof(AXO_FbReadParameter, ParameterNumber) == 8 && offsetof(AXO_FbReadParameter, Busy) == 12 &&
                  offsetof(AXO_FbReadParameter, Valid) == 13 && offsetof(AXO_FbReadParameter, Error) == 14 &&
                  offsetof(AXO_FbReadParameter, ErrorID) == 16 && offsetof(AXO_FbReadParameter, Value) == 20 &&
                  offsetof(AXO_FbReadParameter, Run) == 28,
              "ReadParameter record");
static_assert(offsetof(AXO_FbReadStatus, ErrorID) == 8 && offsetof(AXO_FbReadStatus, ErrorStop) == 12 &&
                  offsetof(AXO_FbReadStatus, StandStill) == 16 && offsetof(AXO_FbReadStatus, Detached) == 20 &&
                  offsetof(AXO_FbReadStatus, Run) == 24,
              "ReadStatus record");
static_assert(offsetof(AXO_FbReadMotionState, Source) == 8 && offsetof(AXO_FbReadMotionState, Valid) == 12 &&
                  offsetof(AXO_FbReadMotionState, Error) == 14 && offsetof(AXO_FbReadMotionState, ErrorID) == 16 &&
                  offsetof(AXO_FbReadMotionState, ConstantVelocity) == 20 &&
                  offsetof(AXO_FbReadMotionState, NegativeDirection) == 24 &&
                  offsetof(AXO_FbReadMotionState, Run) == 28,
              "ReadMotionState record");
static_assert(offsetof(AXO_FbReadAxisInfo, ReadyForPowerOn) == 12 && offsetof(AXO_FbReadAxisInfo, PowerOn) == 13 &&
                  offsetof(AXO_FbReadAxisInfo, Run) == 16,
              "ReadAxisInfo record");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbReadActualPosition) == 24 && sizeof(AXO_FbReadActualTorque) == 24 &&
                  sizeof(AXO_FbReadActualVelocity) == 24 && sizeof(AXO_FbReadAxisError) == 20 &&
                  sizeof(AXO_FbReadBoolParameter) == 28 && sizeof(AXO_FbReadParameter) == 32 &&
                  sizeof(AXO_FbReadStatus) == 28 && sizeof(AXO_FbReadMotionState) == 32 &&
                  sizeof(AXO_FbReadAxisInfo) == 20,
              "read records on the target");
#endif

extern "C" {

// Create: 0 and *record the block's record; 257 a null entity or record
// pointer, 258 no memory (the entity is not tested: a wrong one shows as
// 1205). Release frees the block; null does nothing.
AXO_API AXO_Result AXO_FbReadActualPositionCreate(QelRefRegistryEntity* entity, AXO_FbReadActualPosition** record);
AXO_API void AXO_FbReadActualPositionRelease(AXO_FbReadActualPosition* record);
AXO_API AXO_Result AXO_FbReadActualTorqueCreate(QelRefRegistryEntity* entity, AXO_FbReadActualTorque** record);
AXO_API void AXO_FbReadActualTorqueRelease(AXO_FbReadActualTorque* record);
AXO_API AXO_Result AXO_FbReadActualVelocityCreate(QelRefRegistryEntity* entity, AXO_FbReadActualVelocity** record);
AXO_API void AXO_FbReadActualVelocityRelease(AXO_FbReadActualVelocity* record);
AXO_API AXO_Result AXO_FbReadAxisErrorCreate(QelRefRegistryEntity* entity, AXO_FbReadAxisError** record);
AXO_API void AXO_FbReadAxisErrorRelease(AXO_FbReadAxisError* record);
AXO_API AXO_Result AXO_FbReadBoolParameterCreate(QelRefRegistryEntity* entity, AXO_FbReadBoolParameter** record);
AXO_API void AXO_FbReadBoolParameterRelease(AXO_FbReadBoolParameter* record);
AXO_API AXO_Result AXO_FbReadParameterCreate(QelRefRegistryEntity* entity, AXO_FbReadParameter** record);
AXO_API void AXO_FbReadParameterRelease(AXO_FbReadParameter* record);
AXO_API AXO_Result AXO_FbReadStatusCreate(QelRefRegistryEntity* entity, AXO_FbReadStatus** record);
AXO_API void AXO_FbReadStatusRelease(AXO_FbReadStatus* record);
AXO_API AXO_Result AXO_FbReadMotionStateCreate(QelRefRegistryEntity* entity, AXO_FbReadMotionState** record);
AXO_API void AXO_FbReadMotionStateRelease(AXO_FbReadMotionState* record);
AXO_API AXO_Result AXO_FbReadAxisInfoCreate(QelRefRegistryEntity* entity, AXO_FbReadAxisInfo** record);
AXO_API void AXO_FbReadAxisInfoRelease(AXO_FbReadAxisInfo* record);

}  // extern "C"
