/* Explicit device identification and the active slaves: which configured
 * slave sits at which bus position. After a bus scan the worker validates
 * the configured slaves, in table order, against the scan records
 * (ecatscan.h): identities where the SII was read, station addresses where
 * a slave is above Init; slaves whose configuration asks for it must also
 * identify themselves by commands sent to the position (the AL-status-code
 * method, a configured register, or the station alias in the SII EEPROM).
 * The placed slaves then form the active list, sorted by bus position, and
 * a fast re-check compares every active slave's station address.
 *
 * This build's identification hook table (EcatMasterIdentificationHooksOfBuild)
 * comes from here, in every feature set; hot connect, where the set has it,
 * places its groups first through its own table.
 *
 * Threads and locks. Validation and the identification commands run in the
 * worker's scan under ECAT_DIAGNOSTICS and send synchronously, so never from
 * the RT thread; the only thing shared with another thread is the
 * cycle-start event (master->identifyCycleEvent), set by the cyclic path
 * through the cycle-start notifier while an identification waits on it. The
 * fast re-check takes ECAT_MASTER_LOCK_EX. */
#ifndef ECAT_SRC_IMPL_ECATEXPLICIT_H
#define ECAT_SRC_IMPL_ECATEXPLICIT_H

#include <stdint.h>

#include "src_impl/ecatcmdcyclic_impl/ecatcommandcontainer.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

/* Registers and EEPROM words the identification uses. */
#define ECAT_EXPLICIT_REG_AL_CONTROL 0x0120u
#define ECAT_EXPLICIT_REG_AL_STATUS 0x0130u
#define ECAT_EXPLICIT_REG_AL_STATUS_CODE 0x0134u
#define ECAT_EXPLICIT_REG_EEPROM_CONTROL 0x0502u
#define ECAT_EXPLICIT_REG_STATION_ADDRESS 0x0010u
/* Retries and the ready-bit time-out of the AL-status-code method. */
#define ECAT_EXPLICIT_DEFAULT_RETRIES 3u
#define ECAT_EXPLICIT_READY_TIMEOUT_MS 3000u
/* Station-address mismatches an active slave survives. */
#define ECAT_EXPLICIT_MAX_MISMATCHES 3u
/* The wait for one cycle start. */
#define ECAT_EXPLICIT_CYCLE_WAIT_NS 1000000000ull

#ifdef __cplusplus
extern "C" {
#endif

/* The identification of one slave: what its commands write and what a valid
 * answer is, and the commands (init kind, run in order, addressed to the
 * position at run time). Owned by the slave (slave->explicitBlock). */
typedef struct EcatSlaveExplicit {
  uint8_t request[8];
  uint8_t expected[8];
  uint8_t mask[8];
  EcatCommandContainer* commands;
} EcatSlaveExplicit;

/* One identification command: position-addressed (the position is set when
 * it runs), run at Init; its data, validation and mask are copied into it. */
typedef struct EcatExplicitCommandSpec {
  uint8_t cmd;
  uint16_t reg;
  const uint8_t* data;      /* null: a read of length bytes (at most 8) */
  uint32_t length;
  const uint8_t* validate;  /* null: none */
  const uint8_t* mask;      /* null: none */
  uint16_t validateLength;
  uint32_t validateTimeout; /* ms, 0: none */
  int32_t cnt;              /* expected working counter, -1: none */
  int32_t retries;          /* -1: none */
  uint8_t cycle;            /* 1: "Requires" a cycle start */
  const char* comment;      /* null: none */
} EcatExplicitCommandSpec;

/* The build's table: initialize, validate, store, destroyBlock below. */
extern const EcatIdentificationHooks kEcatIdentificationExplicitHooks;

/* The blocks of every configured slave (any old ones replaced): the
 * AL-status-code method (identification register 0x0134: request, ready bit
 * with a 3,000 ms validate time-out, identity), the register method (any
 * other register: one validated read), the EEPROM method (no identification,
 * hot-plug group 0, non-zero alias: EEPROM read request of word 4 and the
 * validated answer); other slaves get none. 0, 0x8015 null master, 0x8001
 * (the failing slave's half-built block destroyed, the others kept). */
uint32_t EcatExplicitInitialize(EcatMaster* master);
/* Creates the count commands of specs and appends them to commands, in
 * order. 0, 0x8001 (the commands before the failing one stay). */
uint32_t EcatExplicitAddCommands(EcatCommandContainer* commands, const EcatExplicitCommandSpec* specs, uint32_t count);
/* The EEPROM read of the SII's station alias (word 4): the 6-byte request
 * (control 0x0100 = read, 32-bit word address), and the 8 bytes a finished
 * read shows (done, no error, not busy; the word address; the alias) with
 * their mask. Each buffer holds 8 bytes. */
void EcatExplicitEepromAliasData(uint16_t alias, uint8_t* request, uint8_t* expected, uint8_t* mask);
/* Appends a command (its reference passes to the block). 0x8015, 0x8001. */
uint32_t EcatSlaveExplicitAddIdentifyCmd(EcatSlaveExplicit* block, EcatCommand* command);
/* The slave's first init command with that command code and register whose
 * transitions include transition; null when none. */
EcatCommand* EcatSlaveExplicit_FindSlaveTransitionCommand(const EcatSlave* slave, uint8_t command, uint16_t reg,
                                                          uint32_t transition);
/* Destroys the commands and the block. Null is ignored. */
void EcatSlaveExplicitDestroy(EcatSlaveExplicit* block);

/* Runs commands (a container of init commands, may be null: nothing to
 * run) for slave at position: above Init only the scanned station address
 * counts; otherwise each command is sent to the position (synchronously,
 * priority 127), a "Requires" cycle command after the next cycle start
 * (once more before its first attempt), a validation mismatch inside the
 * command's validate time-out retried without counting, any other failure
 * counting one of its retries. 1 identified, 0 not. */
uint32_t EcatExplicitDoSlaveIndentification(EcatMaster* master, EcatSlave* slave, EcatCommandContainer* commands,
                                            uint16_t position);
/* How many configured slaves from index on match the scanned positions from
 * position on (at most count): SII vendor and product where read, else the
 * station address of a position above Init; a taken position ends the walk.
 * With report a mismatch is traced "Wrong slave at position #%d. ...". */
uint16_t EcatExplicitDoIndentification(EcatMaster* master, EcatSlave* const* slaves, uint16_t index,
                                       uint16_t position, uint16_t count, uint8_t report);
/* Places configured slave index at position. */
void EcatExplicitMarkTheSlave(EcatMaster* master, uint16_t index, uint16_t position);
/* 1 when every configured slave was found (hot-connect groups by hot
 * connect, the others in table order), else 0; *count = slaves placed
 * (also on failure). Registers the cycle-start event for the time of the
 * call. */
uint32_t EcatMasterValidateActiveSlaves(EcatMaster* master, uint16_t* count);
/* The active list: with valid the placed slaves sorted by position, else
 * empty. The mailbox-state read command expects an answer from each active
 * slave above Init whose mailbox is polled through the mailbox-state bits
 * (none without valid). 0, 0x8001 (then empty, none expected). */
uint32_t EcatMasterStoreActiveSlaves(EcatMaster* master, uint8_t valid);
/* Re-reads the station address of every active slave at its position: 0x9006
 * without active slaves, 0 in Init or when all match; a slave mismatching
 * more than 3 times in a row is set to Init and gives 0x9007; 0x8008 when
 * not connected, a read failure gives its code. One synchronous send of the
 * reads the store built (0x8001 without them): nothing is allocated. */
uint32_t EcatMasterFastValidateActiveSlaves(EcatMaster* master);
/* Cycle-start notifier callback: sets the event (user). */
uint32_t EcatExplicitCycleStartCall(void* event);

#ifdef __cplusplus
}
#endif

#endif
