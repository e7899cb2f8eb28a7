// The group administration blocks: they build axes groups (axo_group.h) and
// manage them. A group is named in every record by its registry handle
// (`AxesGroup`); AddAxisToGroup with `AxesGroup` 0 creates one (Disabled,
// named "Group_<n>") and writes its handle back, and the blocks that dissolve
// a group write 0. Eight blocks are edge-triggered (`Execute`) and complete
// in the Run that sees the edge, GroupReset on a group in ErrorStop excepted;
// GroupSetOverride is level-triggered (`Enable`).
//
// Results in `ErrorID` (codes of the kernel's group, axis and buffer
// operations are passed on unchanged):
// - every block: 1206 `AxesGroup` names no group (0 included where a group
//   is required);
// - AddAxisToGroup: 1205 `Axis` names no axis; 1208 `IdentInGroup` not below
//   the environment's axes capacity (64), or a slot outside the group (8
//   slots) or occupied; 265 the axis is not StandStill; 1207 a modulo axis;
//   271 the group is neither Disabled nor Standby; 1141 the axis is in the
//   group already; 259 no environment or the new group cannot be attached;
//   258 no memory. A failure drops a group left without axes (`AxesGroup`
//   0 then).
// - RemoveAxisFromGroup: 271 as above; 1208 a slot outside the group or
//   empty. A group left without axes is dissolved and `AxesGroup` set to 0.
// - UngroupAllAxes: 271 as above; every slot emptied, the group dissolved
//   and `AxesGroup` set to 0.
// - GroupEnable: 1142 a member axis was released; 1140 no axes; 265 a member
//   not StandStill, or the group not Disabled. GroupDisable: 265 the group
//   not Standby.
// - GroupReset: 1142 as above; the members' Reset codes. Busy from the
//   first Run until every member's Reset is done, then Standby.
// - SetKinTransform: 257 a null table or a table without forward or inverse
//   function; 309 `ExecutionMode` not 0; 265 the group neither Disabled nor
//   Standby. The group keeps the pointer: the table must outlive its use.
// - GroupSetPosition: 1230 `CoordSystem` above 2, 309 for 1 or 2 (nothing
//   changes); 1142; the codes of the axis's position redefinition. After a
//   member's failure the members before it are set back, the last changed
//   first; when setting back the first slot fails the group goes to
//   ErrorStop with that code, while failures to set back later slots are
//   not reported.
// - GroupSetOverride: the buffer's refusal (309 `VelFactor` 0, 1207 a factor
//   outside its range) while `Enable` is high; the factors stay in force
//   when it falls.
//
// Threads and faults: see motion_engine/axo_fb.h. The records are an
// external binary interface; their layouts are fixed (pointers are 4 bytes
// on the target).
#pragma once

#include <cstddef>
#include <cstdint>

#include "motion_engine/api.h"
#include "motion_engine/axo_group.h"
#include "motion_engine/axo_result.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

#pragma pack(push, 4)
struct AXO_FbAddAxisToGroup {
  std::uint32_t AxesGroup;     // 0, in/out: 0 asks for a new group
  std::uint32_t Axis;          // 4
  std::uint8_t Execute;        // 8
  std::uint32_t IdentInGroup;  // 12, the slot
  std::uint8_t Done;           // 16
  std::uint8_t Busy;           // 17
  std::uint8_t Error;          // 18
  AXO_Result ErrorID;          // 20
  void (*Run)(AXO_FbAddAxisToGroup* self);  // 24
};

struct AXO_FbRemoveAxisFromGroup {
  std::uint32_t AxesGroup;     // 0, in/out
  std::uint8_t Execute;        // 4
  std::uint32_t IdentInGroup;  // 8
  std::uint8_t Done;           // 12
  std::uint8_t Busy;           // 13
  std::uint8_t Error;          // 14
  AXO_Result ErrorID;          // 16
  void (*Run)(AXO_FbRemoveAxisFromGroup* self);  // 20
};

// UngroupAllAxes (`AxesGroup` in/out), GroupEnable, GroupDisable, GroupReset.
#define AXO_FB_GROUP_EXECUTE_RECORD_(Name) \
  struct Name {                            \
    std::uint32_t AxesGroup; /* 0 */       \
    std::uint8_t Execute;    /* 4 */       \
    std::uint8_t Done;       /* 5 */       \
    std::uint8_t Busy;       /* 6 */       \
    std::uint8_t Error;      /* 7 */       \
    AXO_Result ErrorID;      /* 8 */       \
    void (*Run)(Name* self); /* 12 */      \
  };
AXO_FB_GROUP_EXECUTE_RECORD_(AXO_FbUngroupAllAxes)
AXO_FB_GROUP_EXECUTE_RECORD_(AXO_FbGroupEnable)
AXO_FB_GROUP_EXECUTE_RECORD_(AXO_FbGroupDisable)
AXO_FB_GROUP_EXECUTE_RECORD_(AXO_FbGroupReset)
#undef AXO_FB_GROUP_EXECUTE_RECORD_

struct AXO_FbSetKinTransform {
  std::uint32_t AxesGroup;       // 0
  std::uint8_t Execute;          // 4
  AxoKinTransform* KinTransform;  // 8, the caller's
  std::uint32_t ExecutionMode;   // 12 (8 + pointer)
  std::uint8_t Done;
  std::uint8_t Busy;
  std::uint8_t Active;          // stays 0
  std::uint8_t CommandAborted;  // stays 0
  std::uint8_t Error;
  AXO_Result ErrorID;
  void (*Run)(AXO_FbSetKinTransform* self);
};

struct AXO_FbGroupSetPosition {
  std::uint32_t AxesGroup;  // 0
  std::uint8_t Execute;     // 4
  double* Position;         // 8, one per group slot, the block's
  std::uint8_t Relative;    // 12 (8 + pointer)
  std::uint32_t CoordSystem;
  std::uint8_t ShiftLimits;
  std::uint8_t Done;
  std::uint8_t Busy;
  std::uint8_t Error;
  AXO_Result ErrorID;
  void (*Run)(AXO_FbGroupSetPosition* self);
};

struct AXO_FbGroupSetOverride {
  std::uint32_t AxesGroup;  // 0
  std::uint8_t Enable;      // 4
  double VelFactor;         // 8, default 1.0
  double AccFactor;         // 16, default 1.0
  double JerkFactor;        // 24, default 1.0
  std::uint8_t Enabled;     // 32
  std::uint8_t Busy;        // 33, stays 0
  std::uint8_t Error;       // 34
  AXO_Result ErrorID;       // 36
  void (*Run)(AXO_FbGroupSetOverride* self);  // 40
};
#pragma pack(pop)

static_assert(offsetof(AXO_FbAddAxisToGroup, IdentInGroup) == 12 && offsetof(AXO_FbAddAxisToGroup, Done) == 16 &&
                  offsetof(AXO_FbAddAxisToGroup, ErrorID) == 20 && offsetof(AXO_FbAddAxisToGroup, Run) == 24,
              "AddAxisToGroup record");
static_assert(offsetof(AXO_FbRemoveAxisFromGroup, IdentInGroup) == 8 &&
                  offsetof(AXO_FbRemoveAxisFromGroup, Done) == 12 && offsetof(AXO_FbRemoveAxisFromGroup, ErrorID) == 16 &&
                  offsetof(AXO_FbRemoveAxisFromGroup, Run) == 20,
              "RemoveAxisFromGroup record");
static_assert(offsetof(AXO_FbGroupReset, Done) == 5 && offsetof(AXO_FbGroupReset, Error) == 7 &&
                  offsetof(AXO_FbGroupReset, ErrorID) == 8 && offsetof(AXO_FbGroupReset, Run) == 12,
              "the 16-byte group records");
static_assert(offsetof(AXO_FbSetKinTransform, KinTransform) == 8 && offsetof(AXO_FbGroupSetPosition, Position) == 8,
              "records with a pointer");
static_assert(offsetof(AXO_FbGroupSetOverride, VelFactor) == 8 && offsetof(AXO_FbGroupSetOverride, JerkFactor) == 24 &&
                  offsetof(AXO_FbGroupSetOverride, Enabled) == 32 && offsetof(AXO_FbGroupSetOverride, ErrorID) == 36 &&
                  offsetof(AXO_FbGroupSetOverride, Run) == 40,
              "GroupSetOverride record");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbAddAxisToGroup) == 28 && sizeof(AXO_FbRemoveAxisFromGroup) == 24 &&
                  sizeof(AXO_FbUngroupAllAxes) == 16 && sizeof(AXO_FbGroupEnable) == 16 &&
                  sizeof(AXO_FbGroupDisable) == 16 && sizeof(AXO_FbGroupReset) == 16 &&
                  sizeof(AXO_FbSetKinTransform) == 32 && sizeof(AXO_FbGroupSetPosition) == 32 &&
                  sizeof(AXO_FbGroupSetOverride) == 44,
              "group administration records on the target");
static_assert(offsetof(AXO_FbSetKinTransform, ExecutionMode) == 12 && offsetof(AXO_FbSetKinTransform, Done) == 16 &&
                  offsetof(AXO_FbSetKinTransform, CommandAborted) == 19 &&
                  offsetof(AXO_FbSetKinTransform, Error) == 20 && offsetof(AXO_FbSetKinTransform, ErrorID) == 24 &&
                  offsetof(AXO_FbSetKinTransform, Run) == 28,
              "SetKinTransform record on the target");
static_assert(offsetof(AXO_FbGroupSetPosition, Relative) == 12 && offsetof(AXO_FbGroupSetPosition, CoordSystem) == 16 &&
                  offsetof(AXO_FbGroupSetPosition, ShiftLimits) == 20 && offsetof(AXO_FbGroupSetPosition, Done) == 21 &&
                  offsetof(AXO_FbGroupSetPosition, Error) == 23 && offsetof(AXO_FbGroupSetPosition, ErrorID) == 24 &&
                  offsetof(AXO_FbGroupSetPosition, Run) == 28,
              "GroupSetPosition record on the target");
#endif

extern "C" {

// Create: 0 and *record the block's record; 257 a null entity or record
// pointer, 258 no memory. GroupReset also 258 when its members' Reset
// blocks cannot be made; GroupSetPosition 259 when the entity is no motion
// environment and 258 when its arrays cannot be allocated (`Position` all
// 0). Release frees the block and what it allocated; null does nothing. A
// group a block made stays in the registry.
AXO_API AXO_Result AXO_FbAddAxisToGroupCreate(QelRefRegistryEntity* entity, AXO_FbAddAxisToGroup** record);
AXO_API void AXO_FbAddAxisToGroupRelease(AXO_FbAddAxisToGroup* record);
AXO_API AXO_Result AXO_FbRemoveAxisFromGroupCreate(QelRefRegistryEntity* entity, AXO_FbRemoveAxisFromGroup** record);
AXO_API void AXO_FbRemoveAxisFromGroupRelease(AXO_FbRemoveAxisFromGroup* record);
AXO_API AXO_Result AXO_FbUngroupAllAxesCreate(QelRefRegistryEntity* entity, AXO_FbUngroupAllAxes** record);
AXO_API void AXO_FbUngroupAllAxesRelease(AXO_FbUngroupAllAxes* record);
AXO_API AXO_Result AXO_FbGroupEnableCreate(QelRefRegistryEntity* entity, AXO_FbGroupEnable** record);
AXO_API void AXO_FbGroupEnableRelease(AXO_FbGroupEnable* record);
AXO_API AXO_Result AXO_FbGroupDisableCreate(QelRefRegistryEntity* entity, AXO_FbGroupDisable** record);
AXO_API void AXO_FbGroupDisableRelease(AXO_FbGroupDisable* record);
AXO_API AXO_Result AXO_FbGroupResetCreate(QelRefRegistryEntity* entity, AXO_FbGroupReset** record);
AXO_API void AXO_FbGroupResetRelease(AXO_FbGroupReset* record);
AXO_API AXO_Result AXO_FbSetKinTransformCreate(QelRefRegistryEntity* entity, AXO_FbSetKinTransform** record);
AXO_API void AXO_FbSetKinTransformRelease(AXO_FbSetKinTransform* record);
AXO_API AXO_Result AXO_FbGroupSetPositionCreate(QelRefRegistryEntity* entity, AXO_FbGroupSetPosition** record);
AXO_API void AXO_FbGroupSetPositionRelease(AXO_FbGroupSetPosition* record);
AXO_API AXO_Result AXO_FbGroupSetOverrideCreate(QelRefRegistryEntity* entity, AXO_FbGroupSetOverride** record);
AXO_API void AXO_FbGroupSetOverrideRelease(AXO_FbGroupSetOverride* record);

}  // extern "C"
