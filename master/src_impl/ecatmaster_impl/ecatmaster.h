/* The master record: the run-time object of one EtherCAT master, its
 * creation, clearing and destruction, its nine named locks, the binding of
 * one or two network adapters and the small queries. The master module (also
 * here) allocates one per master object and keeps it as module data 3; every
 * interface call for that master ends in an operation on this record.
 *
 * This is the one runtime header the modules may include, so it holds only
 * what they share. Each part of the runtime (send scheduler, process image,
 * slaves, mailbox engine, clocks, topology) keeps its own record and header
 * under src_impl/<area>/ or its own layer and hangs off this record by a
 * pointer to an incomplete type; this header includes none of them (checked
 * by the include-direction test). Where the record's field order names an
 * embedded part (send scheduler, process image, variable table, state
 * machine, notifier, EoE tunnel), the pointer sits in that part's place.
 * What the later parts call through is in ecatmaster_hooks.h.
 *
 * Locks. Nine recursive locks are created with the record, in this order:
 * "ECAT_MASTER_LOCK", "ECAT_MASTER_LOCK_EX", "ECAT_SLAVES_LOCK",
 * "ECAT_EOE_LOCK", "ECAT_FOE_LOCK", "ECAT_MAILBOX_PROCESSING",
 * "ECAT_SEGMENT_SCANNER", "ECAT_DIAGNOSTICS", "ECAT_MB_REQUESTS", and deleted
 * in the order FOE, EOE, SLAVES, MAILBOX_PROCESSING, SEGMENT_SCANNER,
 * DIAGNOSTICS, MB_REQUESTS, MASTER_LOCK_EX, MASTER_LOCK. A thread that holds
 * several takes them in the order of EcatLockRank below (re-entering a lock
 * it holds is always allowed):
 *
 *   ECAT_MB_REQUESTS        a mailbox request's write queues its record under
 *                           MASTER_LOCK_EX while it holds the request table
 *   ECAT_MASTER_LOCK_EX     start, mailbox thread, bus scan, configuration and
 *                           slave access of the interface; connect, disconnect
 *   ECAT_MASTER_LOCK        one process-data update; it sends, so it comes
 *                           before the queue locks. The worker and the mailbox
 *                           thread never take it, so a scan never delays a
 *                           cycle.
 *   ECAT_MAILBOX_PROCESSING the mailbox thread's exchange, clearing
 *   ECAT_SEGMENT_SCANNER    register and EEPROM batches, clearing
 *   ECAT_DIAGNOSTICS        diagnostic bits and scan records: the scan stores
 *                           what its register batches read under it, and the
 *                           validation and topology update it guards send
 *                           frames and write slaves' DL caches
 *   ECAT_SLAVES_LOCK        every slave's mailbox and DL caches: taken inside
 *                           the mailbox exchange and the scan; a mailbox that
 *                           needs a register read sends directly (queue lock),
 *                           never through the segment scanner
 *   ECAT_EOE_LOCK, ECAT_FOE_LOCK  the protocol blocks a slave's mailbox
 *                           hands its messages to
 *   ECAT_CYCLIC_QUEUE, ECAT_ACYCLIC_QUEUE  the send scheduler's queues; the
 *                           cyclic one also guards the active-slave list
 *                           and the cyclic commands' error counts between
 *                           the cycle and the worker (which never takes
 *                           ECAT_MASTER_LOCK)
 *   ECAT_PROCESS_IMG_CRIT_SECTION  short copies only, nothing inside
 *
 * Other locks of the parts (trace ring, notifiers, "ECAT_DC_SYNC") are leaves:
 * nothing is taken while one is held. Stop (cyclic operation) never runs
 * while its caller holds ECAT_MASTER_LOCK (the RT thread needs it for its
 * last cycle) or ECAT_MASTER_LOCK_EX; Clear and Destroy stop first and so
 * must be called without either. Debug builds check the order at every
 * EcatMasterLockEnter (the rank of each lock is its place above);
 * ThreadSanitizer's lock-order detection covers the thread tests.
 *
 * Interface calls and configuration changes. The locks above do not cover
 * every read of the interface (many read slaves, variables or the image
 * without a lock, as their rows say), and clearing frees what they read. So
 * every exported per-master call counts itself into apiCalls for its whole
 * run, and the calls that replace or free the configuration or the adapter
 * (the configuration and project loads, connect and disconnect) run alone:
 * they raise apiChanging, wait until no other call is in flight and only
 * then take their locks. A call that starts while apiChanging is up does
 * nothing and answers 0x8007 (not configured); it never waits, so a call
 * made from a callback of the master's threads cannot hold a change up. A
 * change asked for from inside another interface call of the same thread
 * (a callback) would wait for itself: it answers 0x803F (busy).
 * None of this touches the master's own threads: a load needs them stopped
 * (0x802F otherwise) and clearing stops them first. */
#ifndef ECAT_SRC_IMPL_ECATMASTER_H
#define ECAT_SRC_IMPL_ECATMASTER_H

#include <stdarg.h>
#include <stdint.h>

#include "ecatmqel/ecat_driver.h"
#include "ecatmqel/ecat_ini.h"
#include "modules/ecaterror/src/ecaterror/ecaterror.h"
#include "modules/ecatobject/src/ecatobject/ecatobject.h"
#include "mprs/include/ecatmprs/ecatdesc.h"
#include "osal/ecat_osal.h"

#define ECAT_MASTER_NAME_SIZE 256u
/* Room for the reason of a failed configuration load. */
#define ECAT_MASTER_LOAD_FAILURE_SIZE 200u
#define ECAT_MASTER_DEFAULT_NAME "QELMaster"
/* Frame log file of the master, in its default folder. */
#define ECAT_MASTER_LOG_FILE_NAME "logmqel.emlog"
/* Resource names of the adapters: "NIC:" and the adapter name. */
#define ECAT_MASTER_RESOURCE_PREFIX "NIC:"
/* External cycle time "not set". */
#define ECAT_MASTER_CYCLE_NOT_SET 0xFFFFu

/* AL states. */
#define ECAT_STATE_INIT 1u
#define ECAT_STATE_PREOP 2u
#define ECAT_STATE_BOOT 3u
#define ECAT_STATE_SAFEOP 4u
#define ECAT_STATE_OP 8u

/* Configuration flags: which master fields the configuration supplied. A
 * non-zero low nibble (ENI "Master/Info") means "configured". */
#define ECAT_MASTER_CFG_NAME 0x1u
#define ECAT_MASTER_CFG_DESTINATION 0x2u
#define ECAT_MASTER_CFG_SOURCE 0x4u
#define ECAT_MASTER_CFG_ETHERTYPE 0x8u
#define ECAT_MASTER_CFG_MBXSTATES_START 0x10u
#define ECAT_MASTER_CFG_MBXSTATES_COUNT 0x20u
#define ECAT_MASTER_CFG_MBXSTATES_BY_PI 0x40u
#define ECAT_MASTER_CFG_DC_TIMEOUT 0x1000u
#define ECAT_MASTER_CFG_DC_TYPE 0x4000u
#define ECAT_MASTER_CFG_MAX_FRAME_SIZE 0x8000u
#define ECAT_MASTER_CFG_SEPARATE_IO 0x10000u
#define ECAT_MASTER_CFG_DC_REFCLOCK 0x20000u
#define ECAT_MASTER_CFG_DC_MASTER_TIME_AS_REF 0x40000u
#define ECAT_MASTER_CFG_DC_USER_SHIFT 0x80000u
#define ECAT_MASTER_CFG_CYCLE_TIME 0x100000u
#define ECAT_MASTER_CFG_CONFIGURED 0xFu

/* Dropped chunked loads whose cookies a master remembers. */
#define ECAT_MASTER_DROPPED_LOADS 8

#ifdef __cplusplus
extern "C" {
#endif

/* Lock order, lowest first (see the top of this header). */
typedef enum EcatLockRank {
  ECAT_LOCK_RANK_MB_REQUESTS = 1,
  ECAT_LOCK_RANK_MASTER_EX,
  ECAT_LOCK_RANK_MASTER,
  ECAT_LOCK_RANK_MAILBOX_PROCESSING,
  ECAT_LOCK_RANK_SEGMENT_SCANNER,
  ECAT_LOCK_RANK_DIAGNOSTICS,
  ECAT_LOCK_RANK_SLAVES,
  /* The AoE and SoE blocks' queue locks: leaves below the slaves' lock. */
  ECAT_LOCK_RANK_AOE_QUEUE,
  ECAT_LOCK_RANK_SOE_QUEUE,
  ECAT_LOCK_RANK_EOE,
  ECAT_LOCK_RANK_FOE,
  ECAT_LOCK_RANK_CYCLIC_QUEUE,
  ECAT_LOCK_RANK_ACYCLIC_QUEUE,
  ECAT_LOCK_RANK_PROCESS_IMAGE
} EcatLockRank;

/* What the external drivers read and keep of a slave until slave records
 * carry it; filled by whoever owns the slaves. */
typedef struct EcatExtSlave {
  const char* name;         /* may be null */
  uint16_t fixedAddress;
  const char* driverFile;   /* may be null */
  const void* driverData;   /* may be null */
  uint32_t driverDataLength;
  uint32_t driverAddress;   /* passed to the data-initialise operation */
  void* gateway;            /* kept by the external-driver module */
  uint8_t running;
} EcatExtSlave;

/* One process-image variable of the variable lists: its place in bits. */
typedef struct EcatMasterVarEntry {
  uint32_t bitSize;
  uint32_t bitOffset;
} EcatMasterVarEntry;

/* The application's external control task: (user value, bus-side receive
 * input image, send output image). */
typedef uint32_t (*EcatMasterExtCtrlTaskFn)(void* user, uint8_t* inputs, uint8_t* outputs);

/* Parts of the runtime kept elsewhere. */
struct EcatCommand;
struct EcatSlave;
struct EcatFrame;
struct EcatUser;
struct EcatScanRecord;
struct EcatSendScheduler;
struct EcatProcessImage;
struct EcatPi;
struct EcatStateMachine;
struct EcatNotifier;
struct EcatEoETunnel;
struct EcatDCSync;
struct EcatEL6688ExtSync;
struct EcatTopologyLine;
struct EcatMailboxRequest;
struct EcatSlaveCopy;
struct EcatLoaderParseData;
struct EcatWorkerData;
/* What the frame walk and the datagram builders reach of parts of the master
 * that live elsewhere (ecatframe.h). */
struct EcatFrameHooks;
/* The tables of the later modules (ecatmaster_hooks.h). */
struct EcatMasterHooks;

typedef struct EcatMaster {
  /* ---- Ownership and timing ---- */
  EcatObject* object;            /* the master object whose module data this is */
  uint32_t handle;               /* its handle in the creator's table */
  uint8_t allocatedHere;         /* EcatMasterCreate allocated it: destroy frees it */
  uint32_t cycleTimeUs;          /* of the last start: 0 none, 0xFFFF the configuration's */
  uint64_t cycleTimeNs;
  uint64_t externalCycleTimeNs;  /* 0xFFFF: not set */
  uint32_t externalCycleTimeUs;
  uint64_t lastUpdateNs;
  uint32_t mailboxPeriodUs;
  uint32_t configCycleTimeUs;    /* ENI "CycleTime" of the cyclic section */

  /* ---- Frame configuration (ENI master section, EcatMasterSetParams) ---- */
  uint16_t maxFrameSize;
  uint16_t maxDatagramData;      /* frame size less 28 */
  uint8_t separateIoUpdate;
  char* masterName;              /* owned */
  char configName[ECAT_MASTER_NAME_SIZE];
  /* Addresses and EtherType as they go on the wire (EtherType high byte
   * first). */
  uint8_t destination[6];
  uint8_t source[6];
  uint16_t etherType;
  uint32_t configFlags;          /* ECAT_MASTER_CFG_*; read without a lock */
  uint8_t state;                 /* current master state */
  uint8_t requestedState;
  uint8_t preparedState;         /* 0 forces a re-preparation */

  /* ---- Configuration lists ---- */
  struct EcatCommand** initCmds; /* master init commands, owned */
  uint16_t initCmdCount;
  struct EcatSlave** slaves;     /* owned, sorted by fixed address */
  uint16_t slaveCount;
  struct EcatFrame** frames;     /* cyclic frames in ENI order, owned */
  uint16_t frameCount;
  struct EcatFrame* acyclicFrame; /* the master acyclic frame, owned */
  uint16_t cyclesSinceAnswer;
  uint8_t outputsSent;
  uint8_t postReadRunning;       /* a post-read step runs (atomic) */
  uint8_t postReadStopped;       /* no post-read step runs: set by stop, cleared by start (atomic) */
  struct EcatProcessImage* processImage; /* the process image (its own record) */
  tagEcatDriver* driver;         /* null while not connected; atomic */

  /* ---- Threads and statistics ---- */
  EcatMasterThread rtThread;     /* its started flag: "the RT thread runs" */
  EcatMasterThread mailboxThread;
  EcatMasterThread workerThread;
  uint32_t cpuLoad;
  uint32_t bytesPerSecond;
  uint64_t answerDelayNs;
  uint32_t statisticsTimeMs;     /* start of the statistics interval */
  tagEcatDriverStatistics driverStatistics;
  EcatErrorTrace trace;

  /* ---- Mailbox states (ENI "MailboxStates") ---- */
  uint32_t mailboxStateCount;
  uint32_t mailboxStateStart;
  uint32_t mailboxStateInputOffset;
  uint16_t* mailboxStateSlaves;  /* slave index per bit, 0xFFFF none */
  struct EcatCommand** mailboxStateCommands;
  uint16_t mailboxStateCommandCount;
  uint8_t* mailboxStateBits;
  /* Slaves above Init whose mailbox is polled through the mailbox-state
   * bits (kept by the slaves' state changes), and the cyclic command that
   * reads the bits (not owned here; its working counter follows the count). */
  uint16_t mailboxPolledSlaves;
  struct EcatCommand* mailboxStateCommand;

  /* ---- Distributed clocks ---- */
  uint32_t configMasterCycleTime; /* ENI master "CycleTime" */
  struct EcatDCSync* dc;          /* null without distributed clocks */
  uint64_t dcUserShiftTime;
  uint8_t dcReferenceClock;
  uint8_t dcMasterTimeAsRef;
  uint64_t dcTimeoutNs;
  uint16_t dcType;
  struct EcatEL6688ExtSync* el6688; /* null without external synchronisation */

  /* ---- Adapters and gateways ---- */
  uint8_t externalGateways;      /* the gateways are started */
  uint8_t slaveGateways;         /* some slave has an external gateway */
  EcatExtSlave* extSlaves;
  uint32_t extSlaveCount;
  uint16_t redundancyMode;       /* 0 one adapter, 1 cable redundancy */
  char firstResource[ECAT_MASTER_NAME_SIZE];  /* "NIC:" + adapter; empty: none bound */
  char secondResource[ECAT_MASTER_NAME_SIZE];

  /* ---- Scan, diagnostics and recovery ---- */
  uint16_t scanFailures;
  uint16_t previousMainCount;
  uint16_t previousRedundantCount;
  EcatMasterExtCtrlTaskFn extCtrlTask; /* changed under ECAT_CYCLIC_QUEUE */
  void* extCtrlTaskUser;
  uint32_t loadsInProgress;
  uint8_t chunkLoadOpen;
  uint8_t projectLoadOpen;
  uint32_t loadCookie;
  /* Cookies of the last chunked loads dropped before their final chunk
   * (abandoned, too large, or cleared by another load): a chunk under one
   * is refused instead of opening a new load. 0: free. */
  uint32_t droppedLoadCookies[ECAT_MASTER_DROPPED_LOADS];
  uint8_t nextDroppedLoad;
  /* The open chunked load's held text (ecatmasterload.h), null when none. */
  struct EcatMasterChunkStage* chunkStage;
  uint32_t diagnosticBits;       /* changed atomically */
  uint32_t latchedDiagnosticBits;
  uint32_t nextErrorRegisterReadMs;
  struct EcatCommand** errorRegisterReads; /* the worker's, one per slave */
  struct EcatCommand** alStatusReads;
  struct EcatCommand** alControlWrites;
  struct EcatCommand** stationAddressReads; /* the fast re-check's, one per active slave */
  struct EcatCommand** sendList;
  uint32_t autoRecoveryPeriodMs; /* set by clients, read by the worker: atomic */
  EcatMasterVarEntry* inputVariables;
  uint16_t inputVariableCount;
  EcatMasterVarEntry* outputVariables;
  uint16_t outputVariableCount;
  uint8_t outputsNotSentWarning;
  struct EcatSlaveCopy* slaveCopies;
  uint16_t slaveCopyCount;
  uint8_t exitFlag;
  uint8_t postInitFlag;
  uint8_t busOnline;
  uint8_t snapshotPending;
  void* snapshotRequest;
  uint8_t watchdogEnabled;
  uint8_t watchdogExpired;       /* read by the frame builders atomically */
  uint32_t watchdogTimeoutMs;
  uint32_t watchdogDeadlineMs;
  uint32_t rescanPeriodMs;
  uint32_t nextRescanMs;
  uint16_t activeSlaveCount;
  struct EcatSlave** activeSlaves; /* in bus order; not owned */
  uint16_t activeSlaveCapacity;
  struct EcatScanRecord* scanRecords; /* one per bus position (ecatscan.h) */
  uint16_t scanCount;
  uint16_t scanCapacity;
  uint8_t scanValid;
  struct EcatCommand* slaveCountCommand;
  uint16_t mainSideCount;
  uint16_t redundantSideCount;
  /* Network state of the last slave count: 0 without redundancy; 1 the
   * redundant side counts nobody, 2 only it counts slaves, 3 both do (the
   * line is broken); + 0x100 for an answer on the unexpected adapter. Kept
   * apart from redundancyMode, which the resend decisions read. */
  uint16_t networkState;
  struct EcatTopologyLine* topology;
  struct EcatSendScheduler* scheduler; /* the send scheduler (its own record) */

  /* ---- Tail ---- */
  struct EcatEoETunnel* eoeTunnel; /* null without EoE */
  char defaultFolder[ECAT_MASTER_NAME_SIZE];
  char shareName[ECAT_MASTER_NAME_SIZE];
  struct EcatUser** users;
  uint16_t userCount;
  uint32_t busStatus;
  EcatCriticalSection* lock;         /* "ECAT_MASTER_LOCK" */
  EcatCriticalSection* lockEx;       /* "ECAT_MASTER_LOCK_EX" */
  EcatCriticalSection* slavesLock;   /* "ECAT_SLAVES_LOCK" */
  EcatCriticalSection* eoeLock;      /* "ECAT_EOE_LOCK" */
  EcatCriticalSection* foeLock;      /* "ECAT_FOE_LOCK" */
  EcatCriticalSection* mailboxLock;  /* "ECAT_MAILBOX_PROCESSING" */
  EcatCriticalSection* scannerLock;  /* "ECAT_SEGMENT_SCANNER" */
  EcatCriticalSection* diagnosticsLock; /* "ECAT_DIAGNOSTICS" */
  EcatCriticalSection* requestsLock; /* "ECAT_MB_REQUESTS" */
  /* Interface calls in flight on this master and the flag of a call that
   * replaces or frees the configuration or the adapter (see "Interface
   * calls and configuration changes" above); atomic, never locked. */
  uint32_t apiCalls;
  uint8_t apiChanging;
  EcatIniParams* params;         /* null: the library-wide parameters */
  struct EcatPi* pi;             /* process-image variable table */
  uint32_t cycleCounter;
  uint64_t cycleStartNs;
  struct EcatNotifier* cycleStartNotifier;
  struct EcatStateMachine* stateMachine;
  uint8_t portsResetDone;
  uint8_t busPresent;
  uint32_t offlinePasses;
  struct EcatMailboxRequest** requests; /* client request table */
  uint32_t requestCount;
  char* loaderBuffer;            /* the loader's cached configuration */
  uint32_t loaderBufferLength;
  /* The configuration load in progress (parser and parse data), null when
   * none (ecatloader.h). */
  struct EcatLoaderParseData* loaderLoad;
  /* Why the last load failed, as the loader saw it (empty when it did not
   * say): reported when the master gives the load up. */
  char loadFailure[ECAT_MASTER_LOAD_FAILURE_SIZE];
  /* ENI "CRC" of the configuration: owned copy, length with terminator. */
  char* configCrc;
  uint32_t configCrcLength;

  /* ---- Register and EEPROM access (ecatsegmentscanner.h) ---- */
  /* EEPROM ownership registers 0x0500/0x0501 of each slave as read before an
   * EEPROM access, in wire byte order, and the values written while the
   * master holds the EEPROM; eepromOwnershipCount slaves of the last take,
   * room for eepromOwnershipCapacity. Under ECAT_SEGMENT_SCANNER; freed at
   * destroy. */
  uint16_t* eepromOwnership;
  uint16_t* eepromOwnershipWritten;
  uint16_t eepromOwnershipCount;
  uint16_t eepromOwnershipCapacity;
  /* Set (atomically) after an EEPROM write: the worker's next scan runs a
   * full identification and clears it. */
  uint8_t rescanRequested;

  /* ---- Of the parts that use them ---- */
  /* The cyclic exchange's (ecatcyclicframes.h) from create on; may be null. */
  const struct EcatFrameHooks* frameHooks;
  const struct EcatMasterHooks* hooks;     /* never null after create */
  /* The driver item of the last connected table, released at destroy
   * (EcatDrvDelete ignores items the built-in driver did not make). */
  void* driverItem;

  /* ---- Cyclic operation (ecatmasterstart.h) ---- */
  /* The per-cycle read and write lists of an assembled cycle, sized at start
   * to the configuration's cyclic commands; RT thread only. */
  struct EcatCommand** cycleReads;
  struct EcatCommand** cycleWrites;
  uint16_t cycleListCapacity;
  /* The mailbox thread's command array (one entry per command slot of every
   * slave mailbox), grown at most once per configuration. */
  struct EcatCommand** mailboxCommands;
  uint32_t mailboxCommandCapacity;
  /* Calls of the external control task in progress; atomic. */
  uint32_t extCtrlTaskCalls;

  /* ---- Slave-to-slave copy and users (ecats2s.h, ecatuser.h) ---- */
  /* The copy items of the ENI, applied at post-initialisation; owned. */
  DescCopyInfo* copyInfos;
  uint16_t copyInfoCount;
  /* The copy's bits of one source (bytes); changed with the connection list
   * under ECAT_PROCESS_IMG_CRIT_SECTION, which the copy holds. */
  uint8_t* s2sScratch;
  uint32_t s2sScratchSize;
  /* The user holding the access lock; null: not locked. Under the
   * interface's master lock. */
  struct EcatUser* lockHolder;
  /* Counts every change of the user list, so that a password check made
   * outside the locks commits only onto the list it read. Under
   * ECAT_MASTER_LOCK_EX. */
  uint32_t userGeneration;

  /* ---- Worker cycle (ecatmasterworker.h) ---- */
  /* The worker's scan and AL-status arrays, created by its first pass and
   * freed when the worker stops; worker thread only. */
  struct EcatWorkerData* worker;
  /* The configured fallback state holds while the bus does not match: the
   * client's request it replaced (a request made meanwhile replaces it), to
   * be restored when the bus matches again. Atomic. */
  uint8_t fallbackActive;
  uint8_t fallbackRequest;

  /* ---- Object-dictionary drivers (mailbox/ecatmailbox/od/ecatunifiedod.h) ---- */
  /* Driver slots (0 slaves, 1 the master's own, 2 AoE) and the registered
   * external master dictionary with its user value; set before start. */
  const struct EcatUnifiedODDriver* odDrivers[3];
  const struct EcatMasterODInterface* odInterface;
  void* odUser;

  /* ---- Explicit identification (src_impl/ecatexplicit/ecatexplicit.h) ---- */
  /* Set by the cycle-start notifier while a validation waits for cycles;
   * null outside a validation. Worker thread only. */
  struct EcatSyncEvent* identifyCycleEvent;

  /* ---- Raw datagrams (ecatrawcommand.h) ---- */
  /* The datagrams clients created for this master and have not destroyed;
   * the rest are freed at destroy. Under ECAT_MASTER_LOCK. */
  struct EcatMasterCommand** rawCommands;
  uint32_t rawCommandCount;
  uint32_t rawCommandCapacity;
} EcatMaster;

/* ---- Lifecycle ---- */

/* Zeroes record (or allocates a zeroed one when null), creates the nine locks,
 * the trace ring, the process image (no buffers yet) and the send scheduler,
 * sets the initial values (external cycle time 0xFFFF, state and requested
 * state Init, destination FF x 6, source 0 x 6, EtherType 0x88A4,
 * configuration name "QELMaster"), creates the parts through the build's hook
 * tables (EoE tunnel, AoE object-dictionary driver, DC and EL6688 modules,
 * topology line) and last the variable table. Returns the record, or null
 * when any step fails (nothing is left allocated; a supplied record is then
 * zeroed). */
EcatMaster* EcatMasterCreate(EcatMaster* record);
/* Null is ignored. Releases the EoE tunnel, disconnects, clears, destroys the
 * send scheduler, the trace ring, the process image, the DC and EL6688
 * modules and the topology line, asks the object storage to drop the
 * master's variable handles, destroys the variable table, deletes the locks
 * (order at the top), releases the driver item it used, and frees the record
 * when Create allocated it. */
void EcatMasterDestroy(EcatMaster* master);
/* Forgets the configuration: state Init; the users under
 * ECAT_MASTER_LOCK_EX (password checks read them there); under
 * ECAT_MAILBOX_PROCESSING,
 * ECAT_SEGMENT_SCANNER, ECAT_CYCLIC_QUEUE and ECAT_ACYCLIC_QUEUE (taken in
 * this order) releases the external gateways, the master init commands, the
 * slaves with the worker's and the active-slave arrays, the frames, the
 * process-image buffers, the master name, the trace lines, the
 * mailbox-state, variable and slave-to-slave lists and the scan data; then
 * cleans the send scheduler, the watchdog, the DC and EL6688 modules;
 * configuration flags 0; drops the variable handles from the object storage
 * and empties the variable table. Clearing twice is harmless. Must not be
 * called with ECAT_MASTER_LOCK or _EX held. */
void EcatMasterClear(EcatMaster* master);
/* Copies the fields the descriptor marks present and sets the same bits in
 * the configuration flags (see ECAT_MASTER_CFG_*): name, destination and
 * source MAC, EtherType (byte-swapped: a configured V goes out as V & 0xFF,
 * V >> 8), mailbox-state start and count, DC time-out (times 1000), DC type,
 * reference clock, master time as reference, DC user shift, master cycle
 * time, maximum frame size, separate I/O update. The EoE limits are not
 * applied. 0x8015 null; 0x8001 when the name cannot be copied (its bit stays
 * clear, the rest is applied). */
uint32_t EcatMasterSetParams(EcatMaster* master, const DescMaster* desc);

/* ---- Configuration lists. Each returns 1, or 0 when refused. ---- */

/* Most slaves a segment addresses (auto-increment and fixed addresses are
 * 16-bit): a configuration with more is refused. */
#define ECAT_MASTER_MAX_SLAVES 65535u
/* Takes a slave (fixed address non-zero): gives it ECAT_SLAVES_LOCK as its
 * mailbox lock, appends it and restores the order by fixed address, the moved
 * slaves getting their new index and command ids; then registers it with the
 * master object dictionary. When that fails ("Can't add slave %d to master
 * OD. 0x%x." with the slave's index) the slave leaves the table again, the
 * others keep their order, and the caller still owns it. */
uint32_t EcatMasterAddSlave(EcatMaster* master, struct EcatSlave* slave);
/* A master init command; the DC clearing broadcast (BWR of 32 bytes to
 * 0x0000:0x0910) is refused with "Clear DC command was rejected(%s)."
 * (warning; its comment or "No comment"). The table takes the reference. */
uint32_t EcatMasterAddCmd(EcatMaster* master, struct EcatCommand* command);
uint32_t EcatMasterAddFrame(EcatMaster* master, struct EcatFrame* frame);
uint32_t EcatMasterAddUser(EcatMaster* master, struct EcatUser* user);
/* Destroy the items in reverse order and free the arrays. DelSlaves also
 * releases the worker's per-slave command arrays and the active slaves. */
void EcatMasterDelCmds(EcatMaster* master);
void EcatMasterDelFrames(EcatMaster* master);
void EcatMasterDelUsers(EcatMaster* master);
void EcatMasterDelSlaves(EcatMaster* master);

/* A trace line of the master (severity 1 trace, 2 warning, 4 error). Returns
 * what the trace ring returns; 0 for a null master. */
uint32_t EcatMasterSetError(EcatMaster* master, uint32_t severity, uint32_t location, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

/* ---- Adapters ---- */

/* 1 when a driver table is set and its is-opened operation succeeds and
 * reports open. Any thread, no lock. */
int EcatMasterIsConnected(const EcatMaster* master);
/* Binds one adapter (redundancy 0) or two (1) under ECAT_MASTER_LOCK_EX:
 * resource "NIC:<name>" through the master object's resource-broker service,
 * driver open on channel 0 (and 1), then the send scheduler is attached,
 * which installs the receive callback. Codes: 0x8015 null master, table or
 * name; 0x8009 a table is set already; 0x8002 redundancy above 1, or a name
 * with a UTF-16 unit above 0x7F or longer than 251 units (nothing bound);
 * the broker's code (0x8004 without the service); the open or attach result.
 * Every failure leaves the master as before the call: adapters closed,
 * resources released, table forgotten. */
uint32_t EcatMasterConnect(EcatMaster* master, uint16_t redundancy, const EcatDrvChar* firstName,
                           const EcatDrvChar* secondName, tagEcatDriver* table);
/* 0x802F while the RT thread runs, 0x8008 without a table. Detaches the send
 * scheduler, closes the driver, forgets the table, clears the external
 * control task under ECAT_CYCLIC_QUEUE, releases both resources and empties
 * their names. Returns the close result. Under ECAT_MASTER_LOCK_EX. */
uint32_t EcatMasterDisconnect(EcatMaster* master);

/* ---- Queries ---- */

/* Default folder and share name: 0x8015 null master or length; a null
 * buffer gets the length with terminator (result 0); a zero length 0x8015;
 * otherwise the copy is cut to *length bytes and terminated, *length is the
 * copied size with terminator, and the result is 1 when cut, else 0. */
uint32_t EcatMasterGetFolderName(EcatMaster* master, char* buffer, uint16_t* length);
uint32_t EcatMasterGetFolderShareName(EcatMaster* master, char* buffer, uint16_t* length);
/* "logmqel.emlog": a null buffer gets 14; otherwise at most *length bytes are
 * copied (no terminator added below 14) and *length becomes the copied size.
 * 0x8015 null master or length. */
uint32_t EcatMasterGetLoggedFileName(EcatMaster* master, char* buffer, uint16_t* length);
/* 8 bytes of master time in ns since 2000: the DC system time when the DC
 * module has one, else the host's. 0x8015 null argument, 0x8001 a length
 * below 8; *length becomes 8. */
uint32_t EcatMasterGetTime(EcatMaster* master, void* buffer, uint16_t* length);
/* The 6-byte source MAC. 0x8015 null, 0x8007 not configured. */
uint32_t EcatMasterGetMacAddress(EcatMaster* master, uint8_t* buffer);

static inline int EcatMasterIsConfigured(const EcatMaster* m) {
  return (__atomic_load_n(&m->configFlags, __ATOMIC_ACQUIRE) & ECAT_MASTER_CFG_CONFIGURED) != 0;
}
/* Started: the RT thread runs, or is marked running for an application-
 * driven cycle. */
static inline int EcatMasterIsStarted(const EcatMaster* m) {
  return __atomic_load_n(&m->rtThread.started, __ATOMIC_ACQUIRE) != 0;
}

/* ---- Locks ---- */

/* Enter and leave one of the master's locks (or a part's lock) with its rank.
 * Debug builds check, per thread, that no lock of a higher rank is held
 * (re-entry excepted) and report a violation to the handler below; release
 * builds only enter and leave. A null lock is no lock. */
void EcatMasterLockEnter(EcatCriticalSection* lock, EcatLockRank rank);
void EcatMasterLockLeave(EcatCriticalSection* lock, EcatLockRank rank);
/* Called on an order violation: the rank taken and the highest rank held.
 * The default handler traps. Returns the previous handler; null restores the
 * default. */
typedef void (*EcatLockOrderHandler)(EcatLockRank taken, EcatLockRank held);
EcatLockOrderHandler EcatMasterSetLockOrderHandler(EcatLockOrderHandler handler);
/* Debug builds: 1 when the calling thread holds lock (entered through
 * EcatMasterLockEnter), else 0. Release builds keep no record: always 0. */
int EcatMasterLockHeld(const EcatCriticalSection* lock);

/* ---- Master objects (master module). The object's handle is its master's
 * handle. ---- */
uint32_t EcatMasterObjectCreate(EcatObject* creator, const char* name, EcatIniParams* params, const char* folder,
                                const char* shareName, EcatObject** master);
uint32_t EcatMasterObjectDestroy(EcatObject* master);
/* 0x8027 when size cannot hold the name and its terminator. */
uint32_t EcatMasterObjectGetConfigName(EcatObject* master, char* buffer, uint32_t size);
/* The broker client's view of a master: its configuration name and its
 * handle (as the pointer-sized value it publishes). */
uint32_t EcatMasterInfoForBroker(EcatObject* master, void* record, char* name, uint32_t size, void** handle);
/* The master record of a master object, or null. */
EcatMaster* EcatMasterOf(EcatObject* master);

#ifdef __cplusplus
}

/* One of the master's locks held for a scope, entered and left with its
 * rank. */
class EcatMasterLockScope {
 public:
  EcatMasterLockScope(EcatCriticalSection* lock, EcatLockRank rank) : lock_(lock), rank_(rank) {
    EcatMasterLockEnter(lock_, rank_);
  }
  ~EcatMasterLockScope() { EcatMasterLockLeave(lock_, rank_); }
  EcatMasterLockScope(const EcatMasterLockScope&) = delete;
  EcatMasterLockScope& operator=(const EcatMasterLockScope&) = delete;

 private:
  EcatCriticalSection* lock_;
  EcatLockRank rank_;
};
#endif

#endif
