/* External synchronisation through EL6688 (IEEE 1588) terminals: in the
 * EXTERNAL UNIT mode of the distributed clocks the network's DC time follows
 * an external clock. The block finds the terminals after each configuration
 * (the DC block's post-init asks it), and a small step machine, advanced once
 * per DC auto-recovery call, reads a terminal's status object 0x10F4 over
 * CoE, sets its system-time offset 0x10F5:0x12 once in whole DC cycles, and
 * from then on computes a correction from the drift and offset of the two
 * clocks that the DC block applies through its correct command.
 *
 * This build's EL6688 hook table (EcatMasterEl6688HooksOfBuild); not in the
 * reduced set. Threads: the steps, the slave-state hook and the post-init run
 * in the worker (or with the threads stopped: start, stop, clean); the CoE
 * requests complete in the mailbox thread and are seen only through their
 * event. The correction reaches the DC block under its lock. No lock of its
 * own: the configured flag, read by the diagnostics from any thread, is a
 * byte accessed atomically.
 *
 * One event lives as long as the block and is reset per request: a request
 * still queued when a start, stop or clean drops the step keeps its record
 * and event valid, and the status check waits for its confirmation before
 * the record is queued again. */
#ifndef ECAT_SRC_IMPL_ECATEL6688_H
#define ECAT_SRC_IMPL_ECATEL6688_H

#include <stdint.h>

#include "ecatmqel/ecat_coeobject.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"

#define ECAT_EL6688_VENDOR 2u
#define ECAT_EL6688_PRODUCT 0x1A273052u
#define ECAT_EL6688_PRODUCT_FAMILY 0x1A203052u /* with bit 0x40000 cleared */
#define ECAT_EL6688_PRODUCT_VARIANT_BIT 0x40000u
#define ECAT_EL6688_STATUS_INDEX 0x10F4u
#define ECAT_EL6688_STATUS_LENGTH 24u
#define ECAT_EL6688_OFFSET_INDEX 0x10F5u
#define ECAT_EL6688_OFFSET_SUBINDEX 0x12u
#define ECAT_EL6688_OFFSET_LENGTH 8u
#define ECAT_EL6688_TIMEOUT_MS 1000u
/* o = e / 5,000 within +-100, c = 2 (o - d) within +-3,000. */
#define ECAT_EL6688_OFFSET_DIVISOR 5000
#define ECAT_EL6688_OFFSET_TERM_LIMIT 100
#define ECAT_EL6688_CORRECTION_LIMIT 3000
#define ECAT_EL6688_PPM 1000000

#ifdef __cplusplus
extern "C" {
#endif

struct EcatSlave;
struct EcatSyncEvent;

/* The steps (each call runs one and names the next). */
typedef enum EcatEL6688Step {
  ECAT_EL6688_STEP_NONE = 0,
  ECAT_EL6688_STEP_CHECK_CONFIG,          /* FnEL6688CheckConfig */
  ECAT_EL6688_STEP_CHECK_CONFIG_WAIT,     /* FnEL6688CheckConfigWaitResponce */
  ECAT_EL6688_STEP_CHECK_CONFIG_PARSE,    /* FnEL6688CheckConfigParse */
  ECAT_EL6688_STEP_RESET_DC_TIME_OFFSET,  /* FnEL6688ResetDCTimeOffset */
  ECAT_EL6688_STEP_SET_OFFSET,            /* FnEL6688SetSystemTimeOffset */
  ECAT_EL6688_STEP_SET_OFFSET_WAIT,       /* FnEL6688SetSystemTimeOffsetWaitResponce */
  ECAT_EL6688_STEP_SET_OFFSET_PARSE       /* FnEL6688SetSystemTimeOffsetParse */
} EcatEL6688Step;

/* One answer of 0x10F4 (complete access from subindex 0). */
typedef struct EcatEL6688Status {
  uint8_t syncMode;   /* byte 2 bits 0-1 */
  uint8_t toggle;     /* byte 3 bit 5: time stamps updated */
  uint8_t bit6;       /* byte 3 bit 6, only recorded */
  uint8_t invalid;    /* byte 3 bit 7: time stamps not valid */
  uint64_t internal;  /* bytes 4-11, ns */
  uint64_t external;  /* bytes 12-19, ns */
  uint32_t control;   /* bytes 20-23 */
} EcatEL6688Status;

typedef struct EcatEL6688ExtSync {
  EcatMaster* master;
  uint16_t* terminals;      /* slave indexes, owned */
  uint16_t terminalCount;
  uint16_t current;         /* index into terminals */
  uint8_t configured;       /* terminals were found; atomic */
  uint8_t step;             /* EcatEL6688Step */
  uint8_t pending;          /* the record is queued and not confirmed yet */
  struct EcatSyncEvent* event;
  EcatCoEObject request;
  uint32_t length;          /* the request's length word */
  uint8_t data[ECAT_EL6688_STATUS_LENGTH];
  EcatEL6688Status last;
  int64_t offset;           /* applied to 0x10F5:0x12 */
  int32_t correction;
  uint16_t settle;
} EcatEL6688ExtSync;

/* ---- The arithmetic, on its own ---- */

/* 1 for vendor 2 with product 0x1A273052, or a product that is 0x1A203052
 * with bit 0x40000 cleared. */
uint8_t EcatEL6688IsTerminal(uint32_t vendorId, uint32_t productCode);
/* The fields of a 24-byte answer (little endian). */
void EcatEL6688ParseStatus(const uint8_t data[ECAT_EL6688_STATUS_LENGTH], EcatEL6688Status* status);
/* Drift d = di x 1,000,000 / de - 1,000,000 (rounded down), offset term
 * o = e / 5,000 within +-100, correction c = 2 (o - d) within +-3,000. 0 and
 * nothing written when di <= 0 or de <= 0 (a stamp that did not move gives
 * no ratio), else 1. Any 64-bit input is safe. */
uint8_t EcatEL6688Correction(int64_t di, int64_t de, int64_t e, int32_t* offsetTerm, int32_t* correction);
/* The offset in whole DC cycles: (external / T - internal / T) x T, modulo
 * 2^64 as DC time is. 0 and nothing written when T is 0 (no DC cycle), else
 * 1. */
uint8_t EcatEL6688SystemTimeOffset(uint64_t external, uint64_t internal, uint64_t cycleNs, int64_t* offset);

/* ---- The block ---- */

/* A zeroed block with its event: 0x8001 (nothing left allocated). */
uint32_t EcatEL6688ExtSyncCreate(EcatMaster* master, EcatEL6688ExtSync** block);
/* Null is ignored. */
void EcatEL6688ExtSyncDestroy(EcatEL6688ExtSync* block);
/* Frees the terminal list. */
void EcatEL6688ExtSyncClean(EcatEL6688ExtSync* block);

/* Rebuilds the terminal list from the configured slaves: 0x8805 (and not
 * configured) without a slave or a terminal, 0x8001 when the list cannot be
 * allocated, else 0 and configured. */
uint32_t EcatEL6688ExtSyncHookDCSyncPostInit(EcatEL6688ExtSync* block);
/* Runs the current step and keeps the one it names; without a step and
 * configured, starts with the status check. 0. */
uint32_t EcatEL6688ExtSyncHookDCSyncAutorecovery(EcatEL6688ExtSync* block);
/* When configured: the step is dropped and the machine restarts at the first
 * terminal; start also clears the settle counter. 0. */
uint32_t EcatEL6688ExtSyncHookMasterStart(EcatEL6688ExtSync* block);
uint32_t EcatEL6688ExtSyncHookMasterStop(EcatEL6688ExtSync* block);
/* The same as stop, and not configured any more. */
void EcatEL6688ExtSyncHookMasterClean(EcatEL6688ExtSync* block);
/* The current terminal falling to Init: the DC block's external sync is
 * reset (EcatDCSyncReset with 2) and the settle counter cleared. 0. */
uint32_t EcatEL6688ExtSyncHookDCSyncSlaveStateChange(EcatEL6688ExtSync* block, struct EcatSlave* slave,
                                                     uint8_t state);

#ifdef __cplusplus
}
#endif

#endif
