// Timing of the motion cycle: the environment's Begin, Commit and Compute
// callbacks stamp the start and end of their phases, and one process-wide
// timing object keeps the record of the running and of the last completed
// cycle and running statistics of eight intervals. The host reads them from
// any thread; the movable command asks whether a trajectory computation still
// fits into the cycle.
//
// Threads: the six stamp functions and the trajectory mark are called only by
// the motion cycle's thread, in the order Begin start, Begin end, Commit
// start, Commit end, Compute start, Compute end. They never wait: every write
// is framed by a sequence counter, and the readers (statistics, cycle and
// service records) copy under it and retry a bounded number of times, so a
// reader never sees a half-updated record. A reset asked from any thread
// takes effect at once for the readers and is carried out by the cycle's next
// stamp, so the cycle remains the only writer.
//
// Every function is constant-time and allocation-free; each stamp reads the
// host clock (QelOsalTimeStampUs, microseconds) once. The records below are
// read by the host and have a fixed layout (little-endian).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "motion_engine/api.h"
#include "motion_engine/axo_result.h"

// One motion cycle, 88 bytes. Times in microseconds.
struct AXO_TimingCycleInfo {
  uint32_t cycle;             // completed cycles when this cycle began
  uint8_t trajectory;         // 1 when a trajectory was computed in the cycle
  uint8_t reserved[3];
  double beginStart;          // stamp of Begin start (written at Commit start)
  double beginDuration;       // Begin end - Begin start
  double beginToCommit;       // Commit start - Begin end
  double commitStart;         // stamp of Commit start
  double commitDuration;      // summed over every Commit of the cycle
  double commitToCompute;     // Compute start - Commit end
  double computeStamp;        // Compute start while the cycle runs; Compute end once closed
  double computeDuration;     // set when the cycle is closed
  double computeToNextBegin;  // set when the cycle is closed
  double period;              // Begin start to the next Begin start, set when closed
};

// The figures of one interval; all 0 while nothing has been measured.
struct AXO_TimingStatEntry {
  double maximum;
  double minimum;
  double mean;
  double standardDeviation;
};

// Statistics blocks, in the order of AXO_TimingStat::blocks.
enum AXO_TimingBlock : uint32_t {
  AXO_TIMING_BEGIN = 0,                // Begin duration
  AXO_TIMING_BEGIN_TO_COMMIT = 1,      // gap Begin end to Commit start
  AXO_TIMING_COMMIT_TRAJECTORY = 2,    // Commit duration in cycles marked as computing a trajectory
  AXO_TIMING_COMMIT = 3,               // Commit duration in the other cycles
  AXO_TIMING_COMMIT_TO_COMPUTE = 4,    // gap Commit end to Compute start
  AXO_TIMING_COMPUTE = 5,              // Compute duration
  AXO_TIMING_COMPUTE_TO_NEXT_BEGIN = 6,
  AXO_TIMING_PERIOD = 7,               // Begin start to the next Begin start
  AXO_TIMING_BLOCKS = 8,
};

// 256 bytes: the eight intervals.
struct AXO_TimingStat {
  AXO_TimingStatEntry blocks[AXO_TIMING_BLOCKS];
};

// 80 bytes: what the movable command's host side wants at a glance.
struct tagAxoTimingServiceInfo {
  uint8_t trajectory;            // trajectory flag of the running cycle
  uint8_t reserved[7];
  double commitAfterBegin;       // Commit start - Begin start of the running cycle
  AXO_TimingStatEntry period;    // block 7
  AXO_TimingStatEntry commitTrajectory;  // block 2
};

static_assert(sizeof(AXO_TimingCycleInfo) == 88 && offsetof(AXO_TimingCycleInfo, trajectory) == 4 &&
              offsetof(AXO_TimingCycleInfo, beginStart) == 8 && offsetof(AXO_TimingCycleInfo, beginDuration) == 16 &&
              offsetof(AXO_TimingCycleInfo, beginToCommit) == 24 && offsetof(AXO_TimingCycleInfo, commitStart) == 32 &&
              offsetof(AXO_TimingCycleInfo, commitDuration) == 40 &&
              offsetof(AXO_TimingCycleInfo, commitToCompute) == 48 &&
              offsetof(AXO_TimingCycleInfo, computeStamp) == 56 &&
              offsetof(AXO_TimingCycleInfo, computeDuration) == 64 &&
              offsetof(AXO_TimingCycleInfo, computeToNextBegin) == 72 && offsetof(AXO_TimingCycleInfo, period) == 80,
              "cycle record read by the host");
static_assert(sizeof(AXO_TimingStat) == 256 && sizeof(AXO_TimingStatEntry) == 32, "statistics record");
static_assert(sizeof(tagAxoTimingServiceInfo) == 80 && offsetof(tagAxoTimingServiceInfo, commitAfterBegin) == 8 &&
                  offsetof(tagAxoTimingServiceInfo, period) == 16 &&
                  offsetof(tagAxoTimingServiceInfo, commitTrajectory) == 48,
              "service record");

#ifdef __cplusplus
extern "C" {
#endif

// Phase stamps, called by the environment's callbacks only.
//
// Begin start opens a cycle. The first one only stamps. Each later one that
// follows a Commit closes the running cycle: its Compute duration, the gap to
// this Begin and its period go into the record and the statistics, the
// elapsed-cycle count goes up, the record becomes the previous one and a
// cleared record starts. A Begin start that follows a Begin start with no
// Commit between them does nothing (the clock is not read).
AXO_API void AXO_TimingSyncObjectBeginStart(void);
AXO_API void AXO_TimingSyncObjectBeginEnd(void);
// The first Commit start of a cycle records the Begin duration and the gap
// from Begin end (blocks 0 and 1); every one stamps.
AXO_API void AXO_TimingSyncObjectCommitStart(void);
// Adds the Commit duration to the record and to block 2 when the cycle is
// marked, else to block 3.
AXO_API void AXO_TimingSyncObjectCommitEnd(void);
// The first Compute start after a Commit records the gap from Commit end
// (block 4); every one stamps.
AXO_API void AXO_TimingSyncObjectComputeStart(void);
AXO_API void AXO_TimingSyncObjectComputeEnd(void);

// Marks the running cycle as one that computes a trajectory.
AXO_API void AXO_TimingSyncObjectMarkProcessingTrajectory(void);

// Whether a trajectory computation is expected to fit into budgetUs: always
// in an unmarked cycle; in a marked one when the mean Commit duration of
// marked cycles is below budgetUs - (Commit start - Begin start) of this
// cycle.
AXO_API bool AXO_TimingEnoughTimeToProcess(double budgetUs);

// Fill the record; a null pointer is ignored.
AXO_API void AXO_TimingGetServiceInfo(tagAxoTimingServiceInfo* info);
AXO_API void AXO_TimingGetStatistics(AXO_TimingStat* statistics);

// Puts the eight statistics back to nothing measured (minimum back to its
// start value of 1000000.0). The elapsed-cycle count, the cycle records and
// the stamps stay. Returns 0 (AXO_OK).
AXO_API AXO_Result AXO_TimingResetStatistics(void);

// Completed cycles since the library was loaded.
AXO_API uint32_t AXO_TimingGetElapsedCycles(void);

// Copies the last completed cycle into previous and the running one into
// current; a null pointer skips its copy.
AXO_API void AXO_TimingGetCycleInfo(AXO_TimingCycleInfo* previous, AXO_TimingCycleInfo* current);

#ifdef __cplusplus
}
#endif
