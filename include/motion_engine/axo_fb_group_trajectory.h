// The group trajectory length block GroupTrajectoryTraveledLength: while
// `Enable` is high, `TraveledLength` is the path length the axes group has
// travelled (the group accumulates it every cycle) with `Valid` 1; `Busy` is
// always 0. `Error` with `ErrorID` 1206 when `AxesGroup` names no axes
// group. When `Enable` falls every output is 0.
//
// Threads and faults: see motion_engine/axo_fb.h. The record is an external
// binary interface; its layout is fixed (pointers are 4 bytes on the target).
#pragma once

#include <cstddef>
#include <cstdint>

#include "motion_engine/api.h"
#include "motion_engine/axo_result.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

#pragma pack(push, 4)
struct AXO_FbGroupTrajectoryTraveledLength {
  std::uint32_t AxesGroup;  // 0
  std::uint8_t Enable;      // 4
  std::uint8_t reserved0[3];
  double TraveledLength;  // 8: path units of the group's coordinates
  std::uint8_t Valid;     // 16
  std::uint8_t Busy;      // 17: always 0
  std::uint8_t Error;     // 18
  std::uint8_t reserved1;
  AXO_Result ErrorID;                                      // 20
  void (*Run)(AXO_FbGroupTrajectoryTraveledLength* self);  // 24
};
#pragma pack(pop)

static_assert(offsetof(AXO_FbGroupTrajectoryTraveledLength, TraveledLength) == 8 &&
                  offsetof(AXO_FbGroupTrajectoryTraveledLength, Valid) == 16 &&
                  offsetof(AXO_FbGroupTrajectoryTraveledLength, Error) == 18 &&
                  offsetof(AXO_FbGroupTrajectoryTraveledLength, ErrorID) == 20 &&
                  offsetof(AXO_FbGroupTrajectoryTraveledLength, Run) == 24,
              "GroupTrajectoryTraveledLength record");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbGroupTrajectoryTraveledLength) == 28, "GroupTrajectoryTraveledLength record on the target");
#endif

extern "C" {

// 0 and *record the block's record; 257 a null entity or record pointer, 258
// no memory. Release frees the block; null does nothing.
AXO_API AXO_Result AXO_FbGroupTrajectoryTraveledLengthCreate(QelRefRegistryEntity* entity,
                                                             AXO_FbGroupTrajectoryTraveledLength** record);
AXO_API void AXO_FbGroupTrajectoryTraveledLengthRelease(AXO_FbGroupTrajectoryTraveledLength* record);

}  // extern "C"
