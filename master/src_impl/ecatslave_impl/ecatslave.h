/* The master's record of one configured EtherCAT slave: what the
 * configuration said about it (identity, addresses, process-data regions,
 * sync managers, PDOs, mailbox, init commands, hot-connect group), what the
 * master learnt at run time (AL state, online flag, cached DL status and DL
 * information, error counters, status word) and the objects that act on it
 * (transition unit, mailbox engine, object-dictionary caches, state-change
 * notifier).
 *
 * Users: the configuration loader creates slaves and fills them through the
 * setters; the master takes them into its table (EcatMasterAddSlave), which
 * sets the index, the command ids and the mailbox lock, and post-initialises
 * them after a load; the state machine, the worker, the mailbox thread,
 * distributed clocks, identification, topology and hot connect read and
 * update them at run time. The mailbox engine, the object dictionaries, the
 * clocks and the transition unit are reached only through the master's hook
 * tables (ecatmaster_hooks.h).
 *
 * Locking. The slave has no lock of its own. The DL caches are read and
 * written under the mailbox lock (the master's ECAT_SLAVES_LOCK, given by
 * EcatSlaveCritSecInit); the counters, AL state, online flag and status word
 * are stored atomically so that interface threads may read them while the
 * worker writes. Everything else runs under the master's locks held by the
 * callers: ECAT_SLAVES_LOCK for configuration changes, the master lock in the
 * cyclic path. The state-change notifier has its own lock; its callbacks run
 * in the thread that changes the state and must not add or remove entries. */
#ifndef ECAT_SRC_IMPL_ECATSLAVE_H
#define ECAT_SRC_IMPL_ECATSLAVE_H

#include <stdint.h>

#include "common/ecat_containers.h"
#include "ecatmqel/ecat_bus.h"
#include "mprs/include/ecatmprs/ecatdesc.h"
#include "src_impl/ecatcmdcyclic_impl/ecatcommandcontainer.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"
#include "src_impl/ecatprocessimage_impl/ecatpi.h"

/* Active position while the slave was not found on the bus. */
#define ECAT_SLAVE_NOT_PLACED 0xFFFFu
#define ECAT_SLAVE_SYNC_MANAGERS 4u
#define ECAT_SLAVE_PORTS 4u

/* Flags of the slave beyond the presence bits of DescSlave. */
#define ECAT_SLAVE_OUTPUT_REGION 0x300u /* both "Send" bits of the process data */
#define ECAT_SLAVE_INPUT_REGION 0xC00u  /* both "Recv" bits */

/* Status word: low nibble AL state, bits 4..15 status flags. */
#define ECAT_SLAVE_STATUS_STATE_MASK 0x000Fu
#define ECAT_SLAVE_STATUS_FLAG_MASK 0xFFF0u
#define ECAT_SLAVE_STATUS_INITCMD_FAILED 0x40u
#define ECAT_SLAVE_STATUS_NOT_PRESENT 0x100u

/* AL state bit of an AL error. */
#define ECAT_SLAVE_AL_ERROR 0x10u

/* Kinds of CheckPiVarHandle and the filter's kind mask. */
#define ECAT_SLAVE_VAR_PDO_ENTRY 4u
#define ECAT_SLAVE_VAR_NAMED 8u

/* Events of the slave (class, source 7, number). */
#define ECAT_EVENT_SLAVE_STATE 0x40070001u
#define ECAT_EVENT_SLAVE_ONLINE 0x40070002u
#define ECAT_EVENT_SLAVE_OFFLINE 0x10070002u
#define ECAT_EVENT_SLAVE_HOTPLUG_OFFLINE 0x20070002u
#define ECAT_EVENT_SLAVE_PDI_WATCHDOG_ON 0x40070006u
#define ECAT_EVENT_SLAVE_PDI_WATCHDOG_OFF 0x10070006u
#define ECAT_EVENT_SLAVE_PORT_CLEAR 0x40070008u /* + port */
#define ECAT_EVENT_SLAVE_PORT_ERRORS 0x20070008u
#define ECAT_EVENT_SLAVE_PU_CLEAR 0x4007000Cu
#define ECAT_EVENT_SLAVE_PU_ERRORS 0x2007000Cu
#define ECAT_EVENT_SLAVE_PDI_CLEAR 0x4007000Du
#define ECAT_EVENT_SLAVE_PDI_ERRORS 0x2007000Du

/* Mailbox parameter flag: polled through the mailbox-state bits. */
#define ECAT_SLAVE_MBX_STATUS_BIT 0x20u
/* Mailbox states. */
#define ECAT_SLAVE_MBX_OFF 0u
#define ECAT_SLAVE_MBX_INITCMDS 1u
#define ECAT_SLAVE_MBX_READY 3u
/* Mailbox protocol type numbers. */
#define ECAT_SLAVE_MBX_COE 3u
#define ECAT_SLAVE_MBX_VOE 15u

/* Largest frame and what a datagram adds to its data in a frame of its own
 * (Ethernet and EtherCAT headers, datagram header and working counter). */
#define ECAT_SLAVE_FRAME_LIMIT 1514u
#define ECAT_SLAVE_FRAME_OVERHEAD 28u

#ifdef __cplusplus
extern "C" {
#endif

struct EcatMailBox;
struct EcatSlaveHotConnectGroup;
struct EcatSlaveExplicit;
struct EcatSlaveOD;
struct EcatSlaveTransitionUnit;
struct EcatCoEObject;
struct EcatVoEMessage;

/* Last values of ESC registers 0x0300..0x030F of one port. */
typedef struct EcatSlavePortCounters {
  uint8_t rxError;
  uint8_t invalidFrame;
  uint8_t lostLink;
  uint8_t forwardedRxError;
} EcatSlavePortCounters;

/* Identity from the configuration (16 bytes). */
typedef struct EcatSlaveSIIContent {
  uint32_t vendorId;
  uint32_t productCode;
  uint32_t revisionNo;
  uint32_t serialNo;
} EcatSlaveSIIContent;

#ifdef __cplusplus
static_assert(sizeof(EcatSlavePortCounters) == 4, "four 8-bit counters per port");
static_assert(sizeof(EcatSlaveSIIContent) == 16, "the identity copy is 16 bytes");
#else
_Static_assert(sizeof(EcatSlavePortCounters) == 4, "four 8-bit counters per port");
_Static_assert(sizeof(EcatSlaveSIIContent) == 16, "the identity copy is 16 bytes");
#endif

/* A state-change callback: 0 (or any code without bit 0x8000) accepts, an
 * error code refuses the change. */
typedef EcatNotifierCallback EcatSlaveStateCallback;
/* The VoE block's callback (its record belongs to the VoE protocol). */
typedef uint32_t (*EcatSlaveVoEHandler)(const struct EcatVoEMessage* message, uint32_t result);

typedef struct EcatSlave {
  EcatMaster* master;
  char* name;            /* owned, from the ENI "Info/Name" */
  char* nameBuffer;      /* owned scratch for variable names */
  uint32_t nameBufferSize;
  uint16_t fixedAddress;
  uint16_t autoIncAddress;
  uint16_t slaveIndex;   /* place in the master's table */
  uint32_t vendorId;
  uint32_t productCode;
  uint32_t revisionNo;
  uint32_t serialNo;
  uint8_t processingUnitErrors; /* atomic */
  uint8_t pdiErrors;            /* atomic */
  EcatSlavePortCounters ports[ECAT_SLAVE_PORTS]; /* atomic per byte */
  uint8_t alState;        /* atomic; 1 at creation */
  uint8_t errorAckRequest;
  uint8_t requestedState; /* 0: follows the master */
  uint8_t stateMachineFlag;
  uint32_t outputBitStart;
  uint32_t outputBitLength;
  uint32_t inputBitStart;
  uint32_t inputBitLength;
  DescSyncMgrSettings* syncManagers; /* 4 entries, owned with their PDO lists */
  DescRxTxPdo* rxPdos;               /* outputs of the master, owned */
  uint16_t rxPdoCount;
  DescRxTxPdo* txPdos;               /* inputs of the master, owned */
  uint16_t txPdoCount;
  struct EcatMailBox* mailbox;       /* null: no mailbox */
  uint8_t mailboxLinked;             /* the mailbox knows its master and slave */
  uint32_t flags;                    /* DESC_SLAVE_* presence bits, regions */
  EcatCommandContainer* initCmds;    /* owns the EtherCAT init commands */
  EcatErrorTrace* trace;             /* the master's trace ring */
  uint16_t failedInitCmdCursor;
  uint8_t diagnosticChanged;
  uint32_t diagnosticState;
  uint16_t odCount;
  struct EcatSlaveOD** ods;          /* reference-counted caches */
  uint16_t hotPlugGroup;
  uint16_t segment;
  uint16_t segmentSubIndex;
  uint16_t alias;
  uint16_t activePosition;           /* ECAT_SLAVE_NOT_PLACED while not found */
  struct EcatSlaveHotConnectGroup* hotConnectGroup;
  uint16_t identificationValue;
  uint16_t identificationAdo;
  struct EcatSlaveExplicit* explicitBlock;
  uint16_t addressMismatches;
  uint8_t portPhysics[ECAT_SLAVE_PORTS]; /* 2 "K", 1 "Y", 0 other */
  uint8_t dcReferenceClock;
  uint8_t dcFlag;                    /* cleared below Bootstrap */
  uint64_t dcShiftTime;
  char* driverName;                  /* owned, may be null */
  char* driverConfigFile;            /* owned, may be null */
  uint32_t externalDataLength;
  uint8_t* externalData;             /* owned, may be null */
  EcatNotifier* stateNotifier;
  struct EcatSlaveTransitionUnit* transitionUnit; /* null while that part is absent */
  uint8_t online;                    /* atomic */
  uint8_t dlStatusValid;
  uint8_t dlInfoValid;
  uint16_t dlStatus;
  EcatDLInfo dlInfo;
  uint8_t stateVariablePresent;
  uint32_t stateVariableOffset;      /* bit offset in the input image */
  uint16_t statusWord;               /* atomic */
  EcatCriticalSection* mailboxLock;  /* the master's ECAT_SLAVES_LOCK */
} EcatSlave;

/* ---- Lifecycle ---- */

/* A zeroed slave of master (may be null: no events, traces or variables)
 * with its notifier, an empty init-command container and a transition unit
 * (from the master's hook table, else the build's): AL state Init, requested
 * state 0, not placed. Null when memory runs out (nothing kept). */
EcatSlave* EcatSlaveCreate(EcatMaster* master);
/* Removes every notifier entry, then releases everything the slave owns.
 * Null is ignored. */
void EcatSlaveDestroy(EcatSlave* slave);
void EcatSlaveCritSecInit(EcatSlave* slave, EcatCriticalSection* lock);
/* Before a start: requested state Init, cached DL status 0x0003. */
void EcatSlaveClean(EcatSlave* slave);
/* After a load (master's maximum frame size set): the online flag, the
 * "<name>.InfoData.State" variable (an input of type 8 and 16 bits inside
 * the input image) zeroed with the status word, the frame-size check of every
 * init command, then one process-image variable per mapped PDO entry (an
 * existing one at the same place is reused) whose handle the entry keeps.
 * Codes: 0x8015 null slave or master; 0x802B no name, a missing region or
 * wrong direction, or a PDO index no PDO carries; 0x8610 an init command too
 * large for the frame limit (traced); 0x8006 an entry without index, of bit
 * length 0 or not inside its region (no variable); the variable calls' codes
 * (0x8001, 0x8004 without storage service). */
uint32_t EcatSlavePostInit(EcatSlave* slave);

/* ---- Configuration setters: never fail loudly ---- */

/* Takes the descriptor's fields by presence bit (see DESC_SLAVE_*). The name
 * is copied (dropped when memory runs out); physics is read and released;
 * driver name, configuration file and external data pass to the slave when
 * the configuration-file or external-data bit is present, else they are
 * released. The descriptor's pointers are cleared either way. */
void EcatSlaveSetParams(EcatSlave* slave, DescSlave* desc);
/* Output region when both "Send" bits are present (flag 0x300), input region
 * when both "Recv" bits are (0xC00); an incomplete pair is ignored. */
void EcatSlaveSetProcessData(EcatSlave* slave, const DescProcessData* desc);
/* Four zeroed sync-manager entries unless present; 0 or 0x8001. */
uint32_t EcatSlaveAllocSyncManagers(EcatSlave* slave);
/* Entry index (0..3) takes the descriptor and its PDO index list (the
 * descriptor's pointer is cleared); other indexes, or no entries, leave the
 * descriptor as it was. */
void EcatSlaveSetSyncManagerSettings(EcatSlave* slave, uint32_t index, DescSyncMgrSettings* desc);
/* Appends the PDO with its name, excludes and entries (the descriptor's
 * pointers are cleared). When the list cannot grow the PDO is dropped and
 * the descriptor keeps what it owns, for its owner to free. */
void EcatSlaveAddRxPdo(EcatSlave* slave, DescRxTxPdo* desc);
void EcatSlaveAddTxPdo(EcatSlave* slave, DescRxTxPdo* desc);

/* ---- State and run-time status ---- */

/* The AL state reported by the bus (low nibble the state, 0x10 error).
 * Returns the previous state code, or 0 when a notifier callback refused the
 * change (nothing else changed). Allocates nothing. */
uint8_t EcatSlaveSetState(EcatSlave* slave, uint8_t state);
/* The slave's requested state, else the configured master's (0 gives 1),
 * else 1. */
uint8_t EcatSlaveGetReqStateEx(const EcatSlave* slave);
/* The transition in progress of the transition unit. 0x8015 null. */
uint32_t EcatSlaveGetTransition(const EcatSlave* slave, uint32_t* transition);
/* Stores the flag; a change raises the online or offline event. */
void EcatSlaveUpdateOnlineState(EcatSlave* slave, uint8_t online);
/* Status flags (bits 4..15 of mask) and state (low nibble); the word goes to
 * the state variable when it changed and the variable is present. */
void EcatSlaveSetStatusFlags(EcatSlave* slave, uint16_t mask);
void EcatSlaveUnsetStatusFlags(EcatSlave* slave, uint16_t mask);
void EcatSlaveSetStatusState(EcatSlave* slave, uint8_t state);
/* DL caches, under the mailbox lock. Get: 1 and the value when the cache is
 * valid, else 0 (out untouched). Set marks it valid, Reset zeroes it and
 * marks it invalid. A change of the PDI-watchdog bit (0x2) raises an event. */
uint32_t EcatSlaveGetDLStatus(EcatSlave* slave, uint16_t* status);
void EcatSlaveSetDLStatus(EcatSlave* slave, uint16_t status);
void EcatSlaveResetDLStatus(EcatSlave* slave);
uint32_t EcatSlaveGetDLInfo(EcatSlave* slave, EcatDLInfo* info);
void EcatSlaveSetDLInfo(EcatSlave* slave, const EcatDLInfo* info);
void EcatSlaveResetDLInfo(EcatSlave* slave);
/* Error counters of ESC registers 0x0300..0x0313; a change raises an event.
 * Port: 1, or 0 for a port above 3 or a null slave. */
uint32_t EcatSlaveSetPortDiagnostics(EcatSlave* slave, uint8_t port, uint8_t rxError, uint8_t invalidFrame,
                                     uint8_t lostLink, uint8_t forwardedRxError);
void EcatSlaveSetProcessingUnitErrorCounter(EcatSlave* slave, uint8_t value);
void EcatSlaveSetPDIErrorCounter(EcatSlave* slave, uint8_t value);
/* The state-change notifier: higher priority first; 0x8002 null callback,
 * 0x8001, 0x8047 removing an absent entry, 0x8015 null slave. */
uint32_t EcatSlaveStateChangeNotifierAdd(EcatSlave* slave, EcatSlaveStateCallback callback, void* user,
                                         uint16_t priority);
uint32_t EcatSlaveStateChangeNotifierRemove(EcatSlave* slave, EcatSlaveStateCallback callback, void* user);
uint32_t EcatSlaveStateChangeNotifierNotify(EcatSlave* slave);
/* Failed init commands: mode 0 first, 1 next, 2 clear (others 0x8002). The
 * mailbox's failed commands come first (their row as index, the state word
 * as result), then the EtherCAT init commands from the cursor on. *found 0
 * when none is left. Clear: 0x905C / 0x905D when the commands' / mailbox's
 * lists cannot be cleared; first: 0x905E when an iteration cannot restart. */
uint32_t EcatSlaveGetFailInitCmdState(EcatSlave* slave, uint32_t mode, uint16_t* found, uint16_t* commandIndex,
                                      uint16_t* transition, uint16_t* result);
/* A trace line of location "Slave" (0x40) in the master's ring; nothing
 * without one. index is the caller's and does not reach the line. */
uint32_t EcatSlaveSetError(EcatSlave* slave, uint32_t severity, uint32_t index, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

/* ---- Identity and names ---- */

/* The name: *length becomes strlen + 1; 0x8805 without a name, 0x8027 when
 * buffer holds less; a null buffer only reports the length. 0x8015 null
 * slave or length. */
uint32_t EcatSlaveGetName(const EcatSlave* slave, char* buffer, uint32_t* length);
/* Vendor id, product code, revision and serial number. GetSIIContent: 0 or
 * 0x8015; GetConfiguredSIIContent: 1 when copied, 0 for a null pointer. */
uint32_t EcatSlaveGetSIIContent(const EcatSlave* slave, EcatSlaveSIIContent* content);
uint32_t EcatSlaveGetConfiguredSIIContent(const EcatSlave* slave, EcatSlaveSIIContent* content);
/* What the external-driver module reads of the slave: its name, fixed
 * address, driver configuration file and external data. */
void EcatSlaveGetExtSlave(const EcatSlave* slave, EcatExtSlave* record);

/* ---- Process-image variables ---- */

/* Whose variable handle is: a PDO entry of this slave (kind 4, index and
 * subindex of the entry; 0x840D when the subindex is asked for and the entry
 * has none) or a variable named "<slave name>.<more>" (kind 8). 0x8400 when
 * neither; 0x8015 null slave or handle. Outputs may be null. */
uint32_t EcatSlaveCheckPiVarHandle(EcatSlave* slave, const EcatPiVariableInfo* handle, uint16_t* index, uint16_t* subIndex,
                                   uint32_t* kind);
/* EcatSlaveFilterPiVarHandle, the slave-side test of the variable listing,
 * is declared in ecatpi.h: the handle's master through the library's object
 * storage (0x8002 none), then the first slave of its table that claims the
 * handle, against the filters; a variable no slave claims passes only
 * without index filter, without fixed-address filter (or 0) and with kind 8
 * in the mask. */

/* ---- Commands and the mailbox ---- */

/* Writes id into every init command as the index of the slave that parses
 * its answer; links the mailbox to (master, slave) on first use and gives it
 * id as owner id. 0x8015 null slave; the mailbox table's code. */
uint32_t EcatSlaveSetCmdIds(EcatSlave* slave, uint16_t id, EcatMaster* master);
/* Stores the active position; unless it is ECAT_SLAVE_NOT_PLACED, every
 * init command using APRD or APWR is readdressed to -position and its
 * transition results are cleared. 0x8002 null slave. */
uint32_t EcatSlaveSetActiveIndexPos(EcatSlave* slave, uint16_t position);
/* The answer of one of the slave's commands: init commands go to the
 * transition unit; an acyclic command of a slave with mailbox keeps the
 * working counter (0x801A unless 1) and, for an FPRD that fits its buffer,
 * the data (zeros without data). 0x9059 for an acyclic command of a slave
 * without mailbox or no command, 0x8016 for other kinds (both traced).
 * Allocates nothing. */
uint32_t EcatSlaveParseTelegram(EcatSlave* slave, EcatCommand* command, const uint8_t* datagram, const uint8_t* data,
                                uint16_t length, uint16_t workingCounter);
/* The frame walk's entry (EcatFrameHooks.parseSlave): the master's slave at
 * index parses the answer; 0 when there is no such slave. */
uint32_t EcatSlaveParseMasterTelegram(EcatMaster* master, uint16_t slave, EcatCommand* command,
                                      const uint8_t* datagram, const uint8_t* data, uint16_t length,
                                      uint16_t workingCounter);
/* Mailbox forwarders; 0x8032 without mailbox unless said otherwise. */
uint32_t EcatSlaveGetMailboxStatusBitAddr(EcatSlave* slave, uint16_t* address); /* 0x905A none */
uint32_t EcatSlaveSetMailboxReadEvent(EcatSlave* slave);                        /* 0x905B no polling */
/* 1 when the slave's mailbox is bound to its master and polled through the
 * mailbox-state bits. */
uint8_t EcatSlaveMailboxPolledByStateBits(const EcatSlave* slave);
/* The master's count of slaves polled through the mailbox-state bits, which
 * the mailbox-state read command takes as its working counter (0: no answer
 * expected). */
void EcatMasterSetMailboxPolledSlaves(EcatMaster* master, uint16_t count);
/* 2 when there is no mailbox or the AL state is below Pre-Operational. */
uint32_t EcatSlaveGetNextMailboxCommand(EcatSlave* slave, EcatCommand** commands, uint16_t capacity,
                                        uint16_t* count);
uint32_t EcatSlaveAddCoEObject(EcatSlave* slave, struct EcatCoEObject* request);
/* VoE: 0x8150 in the builds without VoE. */
uint32_t EcatSlaveMailboxVoESetCallBackHandler(EcatSlave* slave, EcatSlaveVoEHandler handler);
uint32_t EcatSlaveMailboxVoEAddWriteData(EcatSlave* slave, uint32_t vendorId, uint16_t vendorType, uint32_t user,
                                         uint16_t length, const uint8_t* data, uint32_t timeoutMs);
/* The mailbox bridge, only in the builds with it (mbxbridge/). */
uint32_t EcatSlaveInitMailBoxBridge(EcatSlave* slave, const uint8_t* telegram, uint16_t length, uint8_t priority);
uint32_t EcatSlaveGetMailBoxBridgeData(EcatSlave* slave, uint16_t size, uint8_t* buffer, uint16_t* length);
uint32_t EcatSlaveSetMailboxBridgeState(EcatSlave* slave, uint8_t state);
uint32_t EcatSlaveGetMailboxBridgeState(EcatSlave* slave, uint8_t* state);

/* Object-dictionary caches, one per list type, shared by reference count.
 * Create: 0x8032 without mailbox, 0x8033 without CoE; an existing cache of
 * the key gains a reference, else a new one is appended (0x8001 when the
 * list cannot grow; the new cache is released). Destroy: a cache with no
 * reference is ignored; 0x8002 for a cache not in the list; the last
 * reference releases it and removes it (order kept). */
uint32_t EcatSlaveCreateSlaveOD(EcatSlave* slave, uint16_t slaveIndex, uint16_t listType, struct EcatSlaveOD** od);
uint32_t EcatSlaveDestroySlaveOD(EcatSlave* slave, struct EcatSlaveOD* od);

#ifdef __cplusplus
}
#endif

#endif
