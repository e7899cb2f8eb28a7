/* Distributed clocks of one master: the mode chosen after a configuration
 * load, the cyclic DC datagram (fill and parse), the 64-bit copy of the
 * reference time, host-clock steering, the transition gate and the resets
 * (ecatdcsync.cpp); propagation delays, offsets, the static drift
 * compensation and the worker's auto-recovery (ecatdcinit.cpp, arithmetic in
 * ecatdcdelay.h).
 *
 * Threads: fill and parse run in the cyclic path, the gate in the state
 * machine, delays, offsets and auto-recovery in the worker, the queries in
 * any thread. The time bases, the deviation and the
 * external correction change under "ECAT_DC_SYNC" (a leaf lock); the flags
 * read across threads are single bytes accessed atomically. */
#ifndef ECAT_SRC_IMPL_ECATDCSYNC_H
#define ECAT_SRC_IMPL_ECATDCSYNC_H

#include <stdint.h>

#include "osal/ecat_osal.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"

#ifdef __cplusplus
extern "C" {
#endif

struct EcatCommand;
struct EcatFrame;
struct EcatSlave;

#define ECAT_DC_MODE_OFF 0u
#define ECAT_DC_MODE_MASTER 1u
#define ECAT_DC_MODE_SLAVE 2u
#define ECAT_DC_MODE_EXTERNAL_UNIT 3u
#define ECAT_DC_MODE_EXTERNAL_MASTER 4u

/* DC status word bits (all set at creation). */
#define ECAT_DC_STATUS_SYNC 0x1u
#define ECAT_DC_STATUS_DELAY 0x2u
#define ECAT_DC_STATUS_EXTERNAL 0x4u
#define ECAT_DC_STATUS_ALL 0x7u

/* Reset flags. */
#define ECAT_DC_RESET_SYNC 1u
#define ECAT_DC_RESET_EXTERNAL 2u
#define ECAT_DC_RESET_DELAYS 4u

/* The ESC's system-time register and the datagram commands on it. */
#define ECAT_DC_SYSTEM_TIME_REGISTER 0x0910u
#define ECAT_DC_CMD_CORRECT 2u
#define ECAT_DC_CMD_BWR 8u
#define ECAT_DC_CMD_ARMW 13u

#define ECAT_DC_STEP_PRESET 0x2000000ll
#define ECAT_DC_SHIFT_CAP_NS 100000u
#define ECAT_DC_GATE_DEADLINE_NS 1000000000ull
#define ECAT_DC_EXT_GATE_DEADLINE_NS 100ull
#define ECAT_DC_PLAUSIBILITY_START 3000u
#define ECAT_DC_PLAUSIBILITY_GIVE_UP 1000u

/* Events. */
#define ECAT_EVENT_DC_STATUS_ERROR 0x100E0001u
#define ECAT_EVENT_DC_STATUS_EXT_LOST 0x200E0001u
#define ECAT_EVENT_DC_STATUS_CLEARED 0x400E0001u
#define ECAT_EVENT_DC_SLAVE_ERROR 0x100E0004u
#define ECAT_EVENT_DC_SLAVE_NOT_SYNC 0x200E0004u
#define ECAT_EVENT_DC_SLAVE_CLEARED 0x400E0004u

typedef struct EcatDCSyncSlaveDesc {
  uint16_t slaveIndex;
  uint8_t featuresRead;
  uint8_t initialised;      /* offsets set; atomic */
  uint8_t systemTime64;
  uint32_t status;          /* 0 or the slave's code (0x8043, 0x9011, 0x9015) */
  uint32_t loopDelay;
  uint64_t offset;
} EcatDCSyncSlaveDesc;

/* Indices of the three transition-gate deadlines. */
enum { ECAT_DC_GATE_DELAY = 0, ECAT_DC_GATE_SYNC = 1, ECAT_DC_GATE_EXTERNAL = 2 };

typedef struct EcatDCSync {
  EcatCriticalSection* lock;
  EcatMaster* master;
  struct EcatCommand* updateCmd; /* not owned: a command of a cyclic frame */
  struct EcatFrame* updateFrame;
  struct EcatCommand* correctCmd;
  uint8_t mode;                  /* atomic */
  EcatDCSyncSlaveDesc* slaves;   /* owned, slave-index order */
  uint16_t slaveCount;
  uint16_t reference;            /* among the descriptors; 0xFFFF none */
  uint8_t masterTimeAsRef;
  uint8_t dcConfigured;
  uint8_t synchronised;          /* atomic */
  uint8_t extSync;               /* atomic */
  uint8_t delaysMeasured;        /* atomic */
  uint64_t dcTime;
  uint32_t lastLow;
  uint64_t cycleStart;
  int64_t deviation;
  uint64_t timeout;              /* T in ns; 0 when there is no cycle */
  uint64_t quarter;
  uint64_t threeQuarter;
  uint64_t shift;
  int64_t step;
  int64_t extCorrection;
  uint32_t extSteps;
  uint8_t extNew;
  uint64_t baseDcTime;           /* time bases of EcatDCSyncGetDCTime */
  uint64_t baseClock;
  uint64_t lastReturned;
  uint8_t parsed;
  uint64_t deadline[3];          /* 0: not started */
  uint8_t elapsed[3];
  uint32_t receivedCycles;
  uint32_t ignoredInRow;
  uint32_t ignoredTotal;
  uint8_t plausibilityOn;
  uint32_t offsetCheckCounter;
  uint32_t status;               /* ECAT_DC_STATUS_*; atomic */
  uint32_t lastCode;             /* the last code behind the status word; atomic */
  uint8_t adjustmentBound;       /* "DCAdjustment" bound; atomic */
  uint32_t fillsWithoutAnswer;   /* atomic */
  uint32_t lastParsedCycle;
  uint8_t zeroCycleTraced;
  /* Frames of the static drift compensation: ECAT_DC_COMPENSATION_FRAMES
   * from post-init on (tests whose subject is not the convergence send
   * fewer). */
  uint32_t compensationFrames;
} EcatDCSync;

/* ---- Lifecycle (the master's DC hook table) ---- */
uint32_t EcatDCSyncCreate(EcatMaster* master, EcatDCSync** block);
void EcatDCSyncDestroy(EcatDCSync* block);
void EcatDCSyncHookClean(EcatDCSync* block);
uint32_t EcatDCSyncHookPostInit(EcatDCSync* block);
uint32_t EcatDCSyncHookMasterStart(EcatDCSync* block);
uint32_t EcatDCSyncHookMasterStop(EcatDCSync* block);
uint32_t EcatDCSyncHookSlaveStateChange(EcatDCSync* block, struct EcatSlave* slave, uint8_t state);
uint32_t EcatDCSyncAllowTransition(EcatDCSync* block, struct EcatSlave* slave, uint8_t target, uint8_t* allowed);

/* ---- Cyclic hooks ---- */
uint32_t EcatDCSyncHookIsOwnedCmd(EcatDCSync* block, struct EcatCommand* command);
uint32_t EcatDCSyncHookFillCmd(EcatDCSync* block, struct EcatCommand* command);
uint32_t EcatDCSyncHookParseCmd(EcatDCSync* block, struct EcatCommand* command, const uint8_t* data,
                                uint16_t length, uint16_t workingCounter);
void EcatDCSyncHookBeforeResendSafetyFrame(EcatDCSync* block);
void EcatDCSyncHookBeforeAfterSafetyFrame(EcatDCSync* block);

/* ---- Queries ---- */
uint32_t EcatDCSyncGetDCTime(EcatDCSync* block, uint64_t* time);
uint32_t EcatDCSyncGetError(EcatDCSync* block, int64_t* deviation);
uint64_t EcatDCSyncGetDCCycleTime(EcatDCSync* block);
uint64_t EcatDCSyncGetStartTimeCyclicOperation(EcatDCSync* block);
uint8_t EcatDCSyncGetPropDelayInitState(EcatDCSync* block);
uint8_t EcatDCSyncGetSyncState(EcatDCSync* block);
uint8_t EcatDCSyncGetExtSyncState(EcatDCSync* block);
void EcatDCSyncSetExtSyncState(EcatDCSync* block, uint8_t established);
uint8_t EcatDCSyncGetExtSyncStateTimeout(EcatDCSync* block);
void EcatDCSyncSetExtUnitCfg(EcatDCSync* block, int64_t correction, uint32_t steps);
uint32_t EcatDCSyncIsDcConfigured(EcatDCSync* block, struct EcatSlave* slave, uint8_t* configured);
/* 1 when the slave has a DC descriptor and its offsets are set. */
uint8_t EcatDCSyncIsSlaveInitialised(EcatDCSync* block, struct EcatSlave* slave);
/* The status word and the last code behind it. */
uint32_t EcatDCSyncGetStatus(EcatDCSync* block, uint32_t* lastCode);

/* ---- Resets ---- */
uint32_t EcatDCSyncReset(EcatDCSync* block, uint32_t flags);
uint32_t EcatDCSyncResetSlaveDC(EcatDCSync* block, struct EcatSlave* slave, uint32_t flags);

/* The tracking restarts at referenceTime: DC time and cycle start from it,
 * the block synchronised (what the offset initialisation does at the
 * reference slave). The prepared cyclic frames are rebuilt so that the DC
 * commands are filled and parsed from the next cycle on. */
void EcatDCSyncRestartTracking(EcatDCSync* block, uint64_t referenceTime);

/* ---- Offsets, propagation delays and auto-recovery (worker thread) ---- */

#define ECAT_DC_COMPENSATION_FRAMES 15000u
#define ECAT_DC_OFFSET_CHECK_PERIOD 11u
#define ECAT_DC_OFFSET_CHECK_LIMIT_NS 1000000000ull
#define ECAT_DC_REG_FEATURES 0x0008u
#define ECAT_DC_REG_RECEIVE_TIME 0x0900u
#define ECAT_DC_REG_OFFSET 0x0920u
#define ECAT_DC_REG_DELAY 0x0928u

/* Latches every slave's receive times: one acyclic BWR of 4 zero bytes to
 * 0x0900 ("Broadcast write to DcRecvTimeA", priority 127), waited for.
 * 0x8001 without memory, else the send's result. */
uint32_t EcatDCSyncInitDCReceiveTime(EcatDCSync* block);
/* Latches and reads receive times, DL status and delays of every slave on
 * the bus, computes the tree and the delays relative to the reference and
 * writes each DC slave's to 0x0928 in one batch; marks the delays measured.
 * 0x9019 for answers that give no tree (the fault line names the slave),
 * 0x8001, or the register access's code; each with its trace line. */
uint32_t EcatDCSyncMeasurePropDelays(EcatDCSync* block);
/* Offsets of the DC slaves on the bus that are not initialised and below
 * Safe-Operational (and the reference), tracking restart at the reference
 * and the static drift compensation (15,000 frames, priority 127; a send
 * error or master stop ends it). 0x900F, 0x9010, 0x8001 or the register
 * access's code, each with its trace line. */
uint32_t EcatDCSyncInitDC(EcatDCSync* block);
/* Resets every initialised DC slave whose system time lies more than 1 s
 * from the DC time (low 32 bits for 32-bit clocks). Register or time
 * failures give their code and line. */
uint32_t EcatDCCheckSlavesDCOffset(EcatDCSync* block);
/* The worker pass: the offset check every eleventh call, initialisation of
 * returning slaves (0x800A while the reference is not usable), the external
 * correction (EXTERNAL MASTER) or the terminal's step (EXTERNAL UNIT). */
uint32_t EcatDCSyncHookAutorecovery(EcatDCSync* block);

/* Where the parse steers the host clock: EcatAdjustSystemTimeClock unless
 * replaced (tests record the calls instead of moving the machine's clock).
 * Null restores it; returns the previous one. */
typedef void (*EcatDCSyncClockAdjustFn)(uint64_t reference);
EcatDCSyncClockAdjustFn EcatDCSyncSetClockAdjuster(EcatDCSyncClockAdjustFn adjuster);

/* ---- Arithmetic of the parse, integer only ---- */

/* Cycle start for a DC time: d = time mod T; within a quarter of a boundary
 * the nearer multiple (the lower when 2d < T), in the middle half the
 * previous deviation's sign decides (positive lower, negative upper, 0 the
 * nearer). T must not be 0. */
uint64_t EcatDCSyncCycleStart(uint64_t time, uint64_t timeout, int64_t previousDeviation);
/* T and shift of a master start. cycleNs 0: no cycle (T 0, shift 0 unless
 * the user's). factor: cycle-time factor of the update command's frame. */
uint64_t EcatDCSyncTimeout(uint64_t cycleNs, uint16_t factor);
uint64_t EcatDCSyncShift(uint64_t cycleNs, uint8_t userShiftSet, uint64_t userShiftNs);

#ifdef __cplusplus
}
#endif

#endif
