/* The calls of the master runtime into the mailbox, clocks and topology
 * parts: one table of operations per part, each with a null implementation
 * that behaves as if the part were absent. The runtime calls only through
 * these tables (master->hooks), so a part that arrives later replaces its
 * table and no caller changes.
 *
 * How a table gets into a build. Each table is chosen once, at link time, by
 * a function EcatMaster<Part>HooksOfBuild(). This file's definition of each is
 * weak and returns the null table (identification has no weak one: its core
 * folder src_impl/ecatexplicit always defines it). The part's own folder
 * defines the same function strongly and returns its table; the linker then
 * takes that one. A feature part lives in a folder listed under
 * ECAT_FEATURE_MODULES_<FEATURE> in master/CMakeLists.txt, so only the
 * feature sets with that feature link it:
 *
 *   table          filled by                                 feature   absent from
 *   dc             distributed clocks                        DC        reduced
 *   el6688         external synchronisation (EL6688)         EXTSYNC   reduced
 *   aoeOd          AoE object-dictionary driver (slot 2)     AOE       reduced
 *   eoe            EoE tunnel record                         EOE       reduced
 *   hotConnect     hot connect                               HOTCONNECT nohc, reduced
 *   topology       topology line                             (core)
 *   masterOd       master object dictionary (slave add)      (core)
 *   requests       mailbox client request table              (core)
 *   mailbox        mailbox engine (per slave)                (core)
 *   identification explicit device identification            (core)
 *   transition     slave state machine's transition unit     (core)
 *   cyclic         the cyclic update's default values and events (core)
 *   runtime        worker cycle                              (core)
 *
 * The mailbox bridge (MBXBRIDGE, absent from nohc and reduced) has no table
 * of its own: the runtime reaches it through the mailbox engine and the
 * master object dictionary, whose builds leave it out. Core parts replace
 * their default the same way, from their own folder.
 *
 * Every table's operations take the part's own record (null when the null
 * table created none) or the master; none may be null. The null tables keep
 * no state and take no lock; a real table documents its own. Tests may point
 * master->hooks at a table set of their own. */
#ifndef ECAT_SRC_IMPL_ECATMASTER_HOOKS_H
#define ECAT_SRC_IMPL_ECATMASTER_HOOKS_H

#include <stdint.h>

#include "mprs/include/ecatmprs/ecatdesc.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"

#ifdef __cplusplus
extern "C" {
#endif

struct EcatMailBox;
struct EcatMailboxInitCmd;
struct EcatSlaveHotConnectGroup;
struct EcatSlaveExplicit;
struct EcatSlaveTransitionUnit;
struct EcatSlaveOD;
struct EcatCoEObject;
struct EcatVoEMessage;

/* Distributed clocks (one EcatDCSync per master). Null: no block; the master
 * behaves as with DC disabled. */
typedef struct EcatDcHooks {
  /* With the master; 0 or 0x8001. Null table: *block = null, 0. */
  uint32_t (*create)(EcatMaster* master, struct EcatDCSync** block);
  void (*destroy)(struct EcatDCSync* block);
  /* Configuration cleared (EcatDCSyncHookClean). */
  void (*clean)(struct EcatDCSync* block);
  /* After a configuration load; its error fails the post-initialisation. */
  uint32_t (*postInit)(struct EcatDCSync* block);
  /* Master start and stop; start errors fail the start. */
  uint32_t (*masterStart)(struct EcatDCSync* block);
  uint32_t (*masterStop)(struct EcatDCSync* block);
  /* Cyclic path: 1 when DC owns the command (null: 0); fill before sending,
   * parse the answer (null: 0). */
  uint32_t (*isOwnedCmd)(struct EcatDCSync* block, struct EcatCommand* command);
  uint32_t (*fillCmd)(struct EcatDCSync* block, struct EcatCommand* command);
  uint32_t (*parseCmd)(struct EcatDCSync* block, struct EcatCommand* command, const uint8_t* data, uint16_t length,
                       uint16_t workingCounter);
  /* Transition veto of the state machine: *allowed 0 refuses (null: 1). */
  uint32_t (*allowTransition)(struct EcatDCSync* block, struct EcatSlave* slave, uint8_t target, uint8_t* allowed);
  /* The worker's auto-recovery step. */
  uint32_t (*autoRecovery)(struct EcatDCSync* block);
  /* EcatDCSyncReset(mask): 1 sync, 2 external sync, 4 delays, 255 all. */
  uint32_t (*reset)(struct EcatDCSync* block, uint32_t mask);
  /* A slave's AL state changed to state. */
  uint32_t (*slaveStateChange)(struct EcatDCSync* block, struct EcatSlave* slave, uint8_t state);
  /* DC system time in ns since 2000; 0x8004 when there is none (null), and
   * the master then uses the host time. */
  uint32_t (*getDcTime)(struct EcatDCSync* block, uint64_t* time);
  /* Start time of cyclic operation for SYNC0 start registers; 0 none. */
  uint64_t (*startTimeCyclicOperation)(struct EcatDCSync* block);
  /* Around a redundancy resend of a prepared cyclic frame (its commands,
   * DC-owned ones among them, cross the other adapter's side). */
  void (*resendBegin)(struct EcatDCSync* block);
  void (*resendEnd)(struct EcatDCSync* block);
  /* ---- Added by the diagnostics ---- */
  /* The master diagnostic bits DC answers for: 0x200 in sync, 0x800
   * propagation delays initialised (null table: 0). */
  uint32_t (*diagnosticBits)(struct EcatDCSync* block);
  /* ---- Added by the access services ---- */
  /* The current deviation of the clocks (EcatDCSyncGetError: 0x8043 while
   * not synchronised). Null table: 0x8004. */
  uint32_t (*deviation)(struct EcatDCSync* block, int64_t* deviation);
  /* Latches the receive times of every port (EcatDCSyncInitDCReceiveTime).
   * Null table: 0x8004. */
  uint32_t (*initReceiveTime)(struct EcatDCSync* block);
} EcatDcHooks;

/* External synchronisation through EL6688 terminals. Null: no block. */
typedef struct EcatEl6688Hooks {
  uint32_t (*create)(EcatMaster* master, struct EcatEL6688ExtSync** block);
  void (*destroy)(struct EcatEL6688ExtSync* block);
  uint32_t (*masterStart)(struct EcatEL6688ExtSync* block);
  /* Returns the value the master hands to EcatSetDefaultSystemTimeClockData
   * (null: 0). */
  uint32_t (*masterStop)(struct EcatEL6688ExtSync* block);
  void (*clean)(struct EcatEL6688ExtSync* block);
  /* ---- Added by the diagnostics ---- */
  /* 0x400 while the external synchronisation is in sync (null table: 0). */
  uint32_t (*diagnosticBits)(struct EcatEL6688ExtSync* block);
  /* ---- Added by the distributed clocks ---- */
  /* 1 when a terminal can synchronise the reference clock, so that DC runs
   * in EXTERNAL UNIT mode (null table: 0, EXTERNAL MASTER is chosen). */
  uint32_t (*externalUnitUsable)(struct EcatEL6688ExtSync* block);
  /* ---- Added by the distributed clocks' auto-recovery ---- */
  /* The terminal's step, once per worker pass in EXTERNAL UNIT mode (null
   * table: 0). */
  uint32_t (*externalUnitStep)(struct EcatEL6688ExtSync* block);
  /* ---- Added by the external synchronisation ---- */
  /* A slave's new AL state, from the DC block's slave-state hook in
   * EXTERNAL UNIT mode (null table: 0). */
  uint32_t (*slaveStateChange)(struct EcatEL6688ExtSync* block, struct EcatSlave* slave, uint8_t state);
} EcatEl6688Hooks;

/* Topology line. Null: no line, updates report nothing. */
typedef struct EcatTopologyHooks {
  uint32_t (*create)(EcatMaster* master, struct EcatTopologyLine** line);
  void (*destroy)(struct EcatTopologyLine* line);
  /* Forget the stored line (master start). */
  void (*reset)(struct EcatTopologyLine* line);
  /* After a bus scan; 0 or 0x8001. */
  uint32_t (*update)(EcatMaster* master, struct EcatTopologyLine* line);
} EcatTopologyHooks;

/* The AoE object-dictionary driver, installed in the master's driver slot 2
 * at create and removed at destroy. Null: nothing installed. */
typedef struct EcatAoeOdHooks {
  uint32_t (*install)(EcatMaster* master);
  void (*remove)(EcatMaster* master);
} EcatAoeOdHooks;

/* The master object dictionary. Null: no external interface registered, so
 * adding a slave does nothing (0). */
typedef struct EcatMasterOdHooks {
  /* EcatMasterODInterfaceSlaveAdd, for every slave the master adds; an
   * error makes EcatMasterAddSlave refuse the slave. */
  uint32_t (*slaveAdd)(EcatMaster* master, struct EcatSlave* slave);
} EcatMasterOdHooks;

/* The EoE tunnel of the master. Null: no tunnel. down: every user at once,
 * called by the master's clear before it destroys the slaves (without any
 * of the master's locks), so that the tunnel's reader thread has ended and
 * never walks slaves being destroyed. */
typedef struct EcatEoeHooks {
  uint32_t (*init)(EcatMaster* master, struct EcatEoETunnel** tunnel);
  void (*uninit)(struct EcatEoETunnel* tunnel);
  void (*down)(struct EcatEoETunnel* tunnel);
} EcatEoeHooks;

/* The client request table (master->requests, mailbox.maxactiverequests
 * zeroed entries): the master start allocates it when missing and then calls
 * create (an error fails the start); the stop, after its threads ended, calls
 * release under ECAT_MB_REQUESTS and then frees the table and nulls the
 * pointer. release completes every active request with 0x8041 (clients
 * waiting in their request loop see it after they retake the lock). Null:
 * nothing kept, nothing completed. */
typedef struct EcatRequestHooks {
  uint32_t (*create)(EcatMaster* master, uint32_t capacity);
  void (*release)(EcatMaster* master);
} EcatRequestHooks;

/* The mailbox engine of one slave. The null engine creates no mailbox, so
 * every slave is a slave without mailbox (the callers' "no mailbox" paths);
 * its other operations give 0x8032. */
typedef struct EcatMailboxHooks {
  /* EcatMailBoxCreate: a new mailbox, or null (none: "no mailbox"). */
  struct EcatMailBox* (*create)(void);
  void (*destroy)(struct EcatMailBox* mailbox);
  /* EactMailBoxSetParams, from the slave's ENI mailbox section. */
  uint32_t (*setParams)(struct EcatMailBox* mailbox, const DescMailbox* desc);
  /* When the slave gets its command ids: link master and slave, then the
   * owner id of every fragment datagram. */
  uint32_t (*init)(struct EcatMailBox* mailbox, EcatMaster* master, struct EcatSlave* slave, uint16_t frameSize);
  uint32_t (*setParentId)(struct EcatMailBox* mailbox, uint16_t id);
  /* Init commands of a transition: prepare at its start, queue the next
   * ones while it runs (2: nothing queued). */
  uint32_t (*prepareTransition)(struct EcatMailBox* mailbox, uint32_t transition);
  uint32_t (*addNextTransitionCmd)(struct EcatMailBox* mailbox, uint32_t transition);
  /* Mailbox state 0 off, 1 init commands, 2 failed, 3 ready. */
  uint32_t (*setState)(struct EcatMailBox* mailbox, uint8_t state);
  /* Bootstrap switch: on 1 the bootstrap sync managers, 0 the configured. */
  uint32_t (*setBootstrap)(struct EcatSlave* slave, uint8_t on);
  /* Time-outs of every protocol block; force fails every pending request. */
  uint32_t (*processTimeouts)(struct EcatMailBox* mailbox, uint8_t force);
  /* Next datagrams into commands (capacity, *count in/out): 0 handed out,
   * 2 nothing to do. */
  uint32_t (*getNextCommand)(struct EcatMailBox* mailbox, struct EcatCommand** commands, uint16_t capacity,
                             uint16_t* count);
  /* A returned datagram with its send result. */
  uint32_t (*parseTelegram)(struct EcatMailBox* mailbox, struct EcatCommand* command, uint32_t result);
  /* Status bit in the cyclic inputs: its bit address (0x905A none), and the
   * read request when it is set (0x905B without polling). */
  uint32_t (*getStatusBitAddr)(struct EcatMailBox* mailbox, uint16_t* address);
  uint32_t (*setReadEvent)(struct EcatMailBox* mailbox);
  /* Plain reads: the mailbox state, the parameter flags of its
   * configuration (0x20 polled through the mailbox-state bits), the master
   * it is bound to (null before init), and 1 when it runs the protocol of
   * that mailbox type number (3 CoE, 15 VoE). */
  uint8_t (*getState)(struct EcatMailBox* mailbox);
  uint32_t (*getFlags)(struct EcatMailBox* mailbox);
  EcatMaster* (*getMaster)(struct EcatMailBox* mailbox);
  uint32_t (*hasProtocol)(struct EcatMailBox* mailbox, uint32_t type);
  /* Failed mailbox init commands: mode 0 first, 1 next, 2 clear; 0x8805
   * when no further entry exists. */
  uint32_t (*getFailInitCmdState)(struct EcatMailBox* mailbox, uint32_t mode, uint8_t* kind, uint16_t* row,
                                  uint16_t* state, uint32_t* transition);
  /* A client SDO request into the CoE block (7 queued). */
  uint32_t (*addCoEObject)(struct EcatMailBox* mailbox, struct EcatCoEObject* request);
  /* Object-dictionary caches (one record per list type): create one with
   * reference count 1 (0x8001), release it, read its list type, and change
   * its reference count by delta (0 only reads), returning the new count. */
  uint32_t (*odCreate)(uint16_t slaveIndex, uint16_t listType, struct EcatSlaveOD** od);
  void (*odRelease)(struct EcatSlaveOD* od);
  uint16_t (*odListType)(const struct EcatSlaveOD* od);
  uint8_t (*odReference)(struct EcatSlaveOD* od, int8_t delta);
  /* The VoE block: 0x8150 without one. */
  uint32_t (*voeSetCallBackHandler)(struct EcatMailBox* mailbox,
                                    uint32_t (*handler)(const struct EcatVoEMessage* message, uint32_t result));
  uint32_t (*voeAddWriteData)(struct EcatMailBox* mailbox, uint32_t vendorId, uint16_t vendorType, uint32_t user,
                              uint16_t length, const uint8_t* data, uint32_t timeoutMs);
  /* The mailbox bridge slot (builds with the bridge only). */
  uint32_t (*bridgeInit)(struct EcatMailBox* mailbox, const uint8_t* telegram, uint16_t length, uint8_t priority);
  uint32_t (*bridgeGetData)(struct EcatMailBox* mailbox, uint16_t size, uint8_t* buffer, uint16_t* length);
  uint32_t (*bridgeSetState)(struct EcatMailBox* mailbox, uint8_t state);
  uint8_t (*bridgeGetState)(struct EcatMailBox* mailbox);
  /* Mailbox init commands of the ENI (loader), by protocol type number (1
   * AoE, 2 EoE, 3 CoE, 5 SoE): a new command (0, or 0x8001; *command null
   * when the engine has no such protocol: the section is dropped); its
   * parameters from the section's descriptor (DescAoEInitCmd,
   * DescEoEInitCmd, DescCanInitCmd or DescSoEInitCmd by type; what it keeps
   * it copies); appended to the mailbox's list, which then owns it (0x8001
   * when the list cannot grow: the caller keeps it); destroyed. */
  uint32_t (*initCmdCreate)(uint32_t type, struct EcatMailboxInitCmd** command);
  uint32_t (*initCmdSetParams)(struct EcatMailboxInitCmd* command, const void* desc);
  uint32_t (*initCmdAdd)(struct EcatMailBox* mailbox, struct EcatMailboxInitCmd* command);
  void (*initCmdDestroy)(struct EcatMailboxInitCmd* command);
  /* EcatMailBoxSetMaxFrameSize after a load: the fragments rebuilt for the
   * master's mailbox frame size (when forced or when it changed), owner the
   * slave's index. */
  uint32_t (*setMaxFrameSize)(struct EcatMailBox* mailbox, uint16_t owner, uint16_t frameSize, uint8_t force);

  /* ---- Added for the mailbox thread of cyclic operation ---- */
  /* Command slots of the mailbox (its write and read fragment datagrams):
   * the room it may fill in one call of getNextCommand (null engine: 0). */
  uint16_t (*commandSlots)(struct EcatMailBox* mailbox);
} EcatMailboxHooks;

/* The transition unit of one slave (state machine). Null: no unit; no
 * transition runs (code 0) and init-command answers are accepted as they
 * are. */
typedef struct EcatTransitionHooks {
  /* With the slave; 0 or 0x8001. Null table: *unit = null, 0. */
  uint32_t (*create)(struct EcatSlave* slave, struct EcatSlaveTransitionUnit** unit);
  void (*destroy)(struct EcatSlaveTransitionUnit* unit);
  /* The transition in progress (from-state << 8 | to-state). */
  uint32_t (*getTransition)(struct EcatSlaveTransitionUnit* unit, uint32_t* transition);
  /* The answer of one of the slave's init commands. */
  uint32_t (*parseCmd)(struct EcatSlaveTransitionUnit* unit, struct EcatCommand* command, const uint8_t* datagram,
                       const uint8_t* data, uint16_t length, uint16_t workingCounter);
} EcatTransitionHooks;

/* Hot connect. Null: no groups; the identification places nobody and
 * succeeds, so every configured slave is matched in order. */
typedef struct EcatHotConnectHooks {
  /* Groups of the ENI "HotConnect" sections (loader). Null: *group = null,
   * 0: the section is dropped. */
  uint32_t (*groupCreate)(struct EcatSlaveHotConnectGroup** group);
  void (*groupDestroy)(struct EcatSlaveHotConnectGroup* group);
  uint32_t (*groupSetMembersCnt)(struct EcatSlaveHotConnectGroup* group, uint16_t count);
  uint16_t (*groupGetMembersCnt)(const struct EcatSlaveHotConnectGroup* group);
  /* An ENI "IdentifyCmd" of the group (loader): the group keeps the command
   * (its reference) on 0; on an error the caller keeps it. */
  uint32_t (*groupAddIdentifyCmd)(struct EcatSlaveHotConnectGroup* group, struct EcatCommand* command);
  /* After a configuration load: 0 done, 2 nothing to do (null). */
  uint32_t (*initialize)(EcatMaster* master);
  /* During validation: 1, and the number of slaves the groups placed. */
  uint32_t (*runIdentification)(EcatMaster* master, uint16_t* found);
} EcatHotConnectHooks;

/* Explicit device identification and the active slaves (ecatexplicit.h);
 * there is no null table. */
typedef struct EcatIdentificationHooks {
  /* EcatExplicitInitialize: after a configuration load; 0 or 0x8001. */
  uint32_t (*initialize)(EcatMaster* master);
  /* EcatMasterValidateActiveSlaves: 1 when every configured slave was found
   * in order, else 0; *count = slaves placed (also on failure). */
  uint32_t (*validateActiveSlaves)(EcatMaster* master, uint16_t* count);
  /* EcatMasterStoreActiveSlaves: the active list from the placed slaves. */
  uint32_t (*storeActiveSlaves)(EcatMaster* master, uint8_t valid);
  /* ---- Added by explicit identification ---- */
  /* A slave's identification block (slave->explicitBlock), with the slave;
   * null is ignored. */
  void (*destroyBlock)(struct EcatSlaveExplicit* block);
} EcatIdentificationHooks;

/* What the cyclic update does with cyclic commands whose answers stay away
 * or come back wrong: default inputs and process-data error events (0x100B0001
 * and 0x400B0001). Called from the frame walk and the sending of prepared
 * frames, under ECAT_CYCLIC_QUEUE. Null: nothing is applied or raised. */
typedef struct EcatCyclicHooks {
  /* The frame of these commands got no usable answer, or did not go out
   * (result 0x8010): each command's default inputs as its error limit allows
   * (EcatMasterSetDefaultInputProcessData) and its error event. */
  void (*framesLost)(EcatMaster* master, struct EcatCommand* const* commands, uint16_t count, uint32_t result);
  /* A master cyclic command answered with a wrong working counter (code
   * 0x801A): its default values and its error event. */
  void (*commandError)(EcatMaster* master, struct EcatCommand* command, uint32_t code);
  /* A master cyclic command in error (its process-data error flag set)
   * answered well: its recovery event. */
  void (*commandRecovered)(EcatMaster* master, struct EcatCommand* command);
} EcatCyclicHooks;

/* Parts of cyclic operation that later parts bring: the worker thread's
 * cycle (statistics, bus monitoring, auto-recovery). Null: the worker does
 * nothing. */
typedef struct EcatRuntimeHooks {
  /* Body of the worker thread, once per auto-recovery period (no lock held). */
  uint32_t (*workerTasks)(EcatMaster* master);
  /* After a stop ended the threads: the worker's AL status code and position
   * arrays are freed. */
  void (*workerStopped)(EcatMaster* master);
  /* ---- Added by the worker cycle ---- */
  /* The bus status check and its event, run by the state machine's hook
   * after the master state was computed. */
  uint32_t (*checkBusStatus)(EcatMaster* master);
} EcatRuntimeHooks;

typedef struct EcatMasterHooks {
  const EcatDcHooks* dc;
  const EcatEl6688Hooks* el6688;
  const EcatTopologyHooks* topology;
  const EcatAoeOdHooks* aoeOd;
  const EcatMasterOdHooks* masterOd;
  const EcatEoeHooks* eoe;
  const EcatRequestHooks* requests;
  const EcatMailboxHooks* mailbox;
  const EcatHotConnectHooks* hotConnect;
  const EcatIdentificationHooks* identification;
  const EcatTransitionHooks* transition;
  const EcatCyclicHooks* cyclic;
  const EcatRuntimeHooks* runtime;
} EcatMasterHooks;

/* The tables of this build (see the top); weak here. */
const EcatDcHooks* EcatMasterDcHooksOfBuild(void);
const EcatEl6688Hooks* EcatMasterEl6688HooksOfBuild(void);
const EcatTopologyHooks* EcatMasterTopologyHooksOfBuild(void);
const EcatAoeOdHooks* EcatMasterAoeOdHooksOfBuild(void);
const EcatMasterOdHooks* EcatMasterMasterOdHooksOfBuild(void);
const EcatEoeHooks* EcatMasterEoeHooksOfBuild(void);
const EcatRequestHooks* EcatMasterRequestHooksOfBuild(void);
const EcatMailboxHooks* EcatMasterMailboxHooksOfBuild(void);
const EcatHotConnectHooks* EcatMasterHotConnectHooksOfBuild(void);
const EcatIdentificationHooks* EcatMasterIdentificationHooksOfBuild(void);
const EcatTransitionHooks* EcatMasterTransitionHooksOfBuild(void);
const EcatCyclicHooks* EcatMasterCyclicHooksOfBuild(void);
const EcatRuntimeHooks* EcatMasterRuntimeHooksOfBuild(void);

/* All tables of this build in one set; every new master points at it. */
const EcatMasterHooks* EcatMasterHooksOfBuild(void);

/* The null tables, for tests and for tables that take over only some
 * operations. */
extern const EcatDcHooks kEcatDcNullHooks;
extern const EcatEl6688Hooks kEcatEl6688NullHooks;
extern const EcatTopologyHooks kEcatTopologyNullHooks;
extern const EcatAoeOdHooks kEcatAoeOdNullHooks;
extern const EcatMasterOdHooks kEcatMasterOdNullHooks;
extern const EcatEoeHooks kEcatEoeNullHooks;
extern const EcatRequestHooks kEcatRequestNullHooks;
extern const EcatMailboxHooks kEcatMailboxNullHooks;
extern const EcatHotConnectHooks kEcatHotConnectNullHooks;
extern const EcatTransitionHooks kEcatTransitionNullHooks;
extern const EcatCyclicHooks kEcatCyclicNullHooks;
extern const EcatRuntimeHooks kEcatRuntimeNullHooks;


#ifdef __cplusplus
}
#endif

#endif
