/* The master's record of one configured EtherCAT slave, as far as the master
 * record, its slave table and the identification of the active slaves use it:
 * identity, addresses, index, init commands, mailbox link, active position.
 * The fields keep the order of the full record; the ones between them come
 * with the slave object itself.
 *
 * Users: the configuration loader creates slaves and the master takes them
 * into its table (EcatMasterAddSlave), which sets the index and the command
 * ids; identification places them on the bus.
 *
 * No lock of its own: configuration changes run under the master's
 * ECAT_SLAVES_LOCK or with the master not yet started; the mailbox lock
 * pointer is that lock. */
#ifndef ECAT_SRC_IMPL_ECATSLAVE_H
#define ECAT_SRC_IMPL_ECATSLAVE_H

#include <stdint.h>

#include "src_impl/ecatcmdcyclic_impl/ecatcommandcontainer.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"

/* Active position while the slave was not found on the bus. */
#define ECAT_SLAVE_NOT_PLACED 0xFFFFu

#ifdef __cplusplus
extern "C" {
#endif

struct EcatMailBox;
struct EcatSlaveHotConnectGroup;

typedef struct EcatSlave {
  EcatMaster* master;
  char* name; /* owned, may be null */
  uint16_t fixedAddress;
  uint16_t autoIncAddress;
  uint16_t slaveIndex; /* place in the master's table */
  uint32_t vendorId;
  uint32_t productCode;
  uint32_t revisionNo;
  uint32_t serialNo;
  uint8_t alState;        /* 1 at creation */
  uint8_t requestedState; /* 0: follows the master */
  struct EcatMailBox* mailbox; /* null: no mailbox */
  uint8_t mailboxLinked;       /* the mailbox knows its master and slave */
  uint32_t flags;              /* presence bits of the ENI slave section */
  EcatCommandContainer* initCmds; /* owns the EtherCAT init commands */
  EcatErrorTrace* trace;          /* the master's trace ring */
  uint16_t hotPlugGroup;
  uint16_t alias;
  uint16_t activePosition; /* ECAT_SLAVE_NOT_PLACED while not found */
  struct EcatSlaveHotConnectGroup* hotConnectGroup;
  EcatCriticalSection* mailboxLock; /* the master's ECAT_SLAVES_LOCK */
} EcatSlave;

/* A zeroed slave of master (may be null) with an empty init-command
 * container: AL state Init, requested state 0, not placed, trace ring of the
 * master. Null when memory runs out. */
EcatSlave* EcatSlaveCreate(EcatMaster* master);
/* Releases name, init commands and mailbox (through the master's mailbox
 * table), then the record. Null is ignored. */
void EcatSlaveDestroy(EcatSlave* slave);
void EcatSlaveCritSecInit(EcatSlave* slave, EcatCriticalSection* lock);
/* Writes id into every init command as the index of the slave that parses
 * its answer; links the mailbox to (master, slave) on first use and gives it
 * id as owner id. 0x8015 null slave; the mailbox table's code. */
uint32_t EcatSlaveSetCmdIds(EcatSlave* slave, uint16_t id, EcatMaster* master);
/* Stores the active position; unless it is ECAT_SLAVE_NOT_PLACED, every
 * init command using APRD or APWR is readdressed to -position and its
 * transition results are cleared. 0x8002 null slave. */
uint32_t EcatSlaveSetActiveIndexPos(EcatSlave* slave, uint16_t position);

#ifdef __cplusplus
}
#endif

#endif
