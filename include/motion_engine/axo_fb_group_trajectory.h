// The group trajectory length blocks. GroupTrajectoryTraveledLength: while
// `Enable` is high, `TraveledLength` is the path length the axes group has
// travelled (the group accumulates it every cycle) with `Valid` 1.
// GroupTrajectoryRemainingLength: `RemainingLength` is the path length still
// to go, the rest of the running command from the group's set-point plus the
// full lengths of the commands queued behind it (lines and arcs; an arc must
// lie in one of the planes x = 0, y = 0, z = 0, and the block is enabled
// before an arc starts). With no command it keeps its last value for one Run,
// then reads 0. `Error` with 1207 for an arc it cannot measure or another
// kind of move; the next Run tries again.
// Both: `Busy` is always 0; `Error` with `ErrorID` 1206 when `AxesGroup`
// names no axes group; when `Enable` falls every output is 0.
//
// The remaining length reads the group's command buffer and its commands'
// transitions under the group buffer's lock. A group of an environment made
// without buffer locks has none: its reads are then unguarded and the block
// must run in the thread of the motion cycle.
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

#pragma pack(push, 4)
struct AXO_FbGroupTrajectoryRemainingLength {
  std::uint32_t AxesGroup;  // 0
  std::uint8_t Enable;      // 4
  std::uint8_t reserved0[3];
  double RemainingLength;  // 8: path units of the group's coordinates
  std::uint8_t Valid;      // 16
  std::uint8_t Busy;       // 17: always 0
  std::uint8_t Error;      // 18
  std::uint8_t reserved1;
  AXO_Result ErrorID;                                       // 20
  void (*Run)(AXO_FbGroupTrajectoryRemainingLength* self);  // 24
};
#pragma pack(pop)

static_assert(offsetof(AXO_FbGroupTrajectoryRemainingLength, RemainingLength) == 8 &&
                  offsetof(AXO_FbGroupTrajectoryRemainingLength, Valid) == 16 &&
                  offsetof(AXO_FbGroupTrajectoryRemainingLength, Error) == 18 &&
                  offsetof(AXO_FbGroupTrajectoryRemainingLength, ErrorID) == 20 &&
                  offsetof(AXO_FbGroupTrajectoryRemainingLength, Run) == 24,
              "GroupTrajectoryRemainingLength record");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AXO_FbGroupTrajectoryRemainingLength) == 28,
              "GroupTrajectoryRemainingLength record on the target");
#endif

extern "C" {

// 0 and *record the block's record; 257 a null entity or record pointer, 258
// no memory. Release frees the block; null does nothing.
AXO_API AXO_Result AXO_FbGroupTrajectoryTraveledLengthCreate(QelRefRegistryEntity* entity,
                                                             AXO_FbGroupTrajectoryTraveledLength** record);
AXO_API void AXO_FbGroupTrajectoryTraveledLengthRelease(AXO_FbGroupTrajectoryTraveledLength* record);
// As above; Release also frees the block's length cache.
AXO_API AXO_Result AXO_FbGroupTrajectoryRemainingLengthCreate(QelRefRegistryEntity* entity,
                                                              AXO_FbGroupTrajectoryRemainingLength** record);
AXO_API void AXO_FbGroupTrajectoryRemainingLengthRelease(AXO_FbGroupTrajectoryRemainingLength* record);

}  // extern "C"
