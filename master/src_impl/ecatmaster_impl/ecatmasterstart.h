/* Cyclic operation of a master: start and stop with the three threads
 * (process data, mailbox, worker), one bus cycle (prepared frames, or frames
 * assembled per cycle with their cycle-time factors and shifts), the post-read
 * and post-write steps, default values and process-data events after lost or
 * wrong answers, the application watchdog, the cycle-start notifier, the
 * external control task and gateway functions, and the mailbox thread's
 * exchange through the mailbox engine's hooks.
 *
 * Users: the exported interface (start, stop, updates, watchdog, task),
 * the frame walk and the prepared frames (through the cyclic hook table this
 * file fills), the threads it creates.
 *
 * Threads and locks. Start runs under ECAT_MASTER_LOCK_EX of its caller. One
 * update runs under ECAT_MASTER_LOCK on the RT thread or the application's
 * thread; the post-read step (external control task, gateway functions,
 * slave-to-slave copy, forced outputs) runs on whichever thread completed the
 * cycle's read frames (the driver's receive thread, or the sender when the
 * driver answers inside its send), without a master lock. The mailbox thread
 * works under ECAT_MASTER_LOCK_EX, ECAT_MAILBOX_PROCESSING and, per slave,
 * ECAT_SLAVES_LOCK. Stop joins threads that take ECAT_MASTER_LOCK and _EX, so
 * its caller holds neither (checked in debug builds). The external control
 * task is installed and removed under ECAT_CYCLIC_QUEUE; a removal returns
 * only when no call of the old task is in progress, so its code may be
 * unloaded then.
 *
 * The per-cycle path (both kinds of cycle, events, post-read) allocates
 * nothing; lists are sized at start. */
#ifndef ECAT_SRC_IMPL_ECATMASTERSTART_H
#define ECAT_SRC_IMPL_ECATMASTERSTART_H

#include <stdint.h>

#include "src_impl/ecatmaster_impl/ecatmaster.h"

/* Master events of cyclic operation (three 32-bit arguments each). */
#define ECAT_EVENT_UPDATE_BEGIN 0x4003000Cu      /* 3 both, 1 inputs, 2 outputs */
#define ECAT_EVENT_UPDATE_END 0x4003000Du
#define ECAT_EVENT_OUTPUTS_NOT_SENT 0x20030004u
#define ECAT_EVENT_OUTPUTS_SENT 0x40030004u
#define ECAT_EVENT_WATCHDOG_EXPIRED 0x10030006u
#define ECAT_EVENT_WATCHDOG_CLEARED 0x40030006u
/* Process data of a command in error / working again: (cyclic section, frame
 * index, position in the frame). */
#define ECAT_EVENT_PD_ERROR 0x100B0001u
#define ECAT_EVENT_PD_RECOVERED 0x400B0001u

/* Master diagnostic bits of cyclic operation. */
#define ECAT_MASTER_DIAG_CYCLIC_ERROR 0x2u       /* a cyclic frame lost, failed or in error */
#define ECAT_MASTER_DIAG_OUTPUTS_NOT_SENT 0x20u
#define ECAT_MASTER_DIAG_DEFAULTS 0x40u          /* default values were applied */
#define ECAT_MASTER_DIAG_WATCHDOG 0x80u
#define ECAT_MASTER_DIAG_NO_DEFAULT_OUTPUTS 0x1000u

/* Period limits. */
#define ECAT_MASTER_MIN_CYCLE_US 10u
#define ECAT_MASTER_MAX_CYCLE_US 100000u
#define ECAT_MASTER_MIN_MAILBOX_US 100u
#define ECAT_MASTER_MAX_MAILBOX_US 200000u
#define ECAT_MASTER_MIN_EXTERNAL_NS 10000ull
#define ECAT_MASTER_MAX_EXTERNAL_NS 100000000ull
/* Auto-recovery period (and worker period) when none is set. */
#define ECAT_MASTER_DEFAULT_RECOVERY_MS 100u

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Start and stop ---- */

/* Starts cyclic operation (caller holds ECAT_MASTER_LOCK_EX). cycleUs 0: no
 * own cycle (the external cycle time must be set; the application drives
 * the updates and the RT thread record is only marked running); 0xFFFF: the
 * configuration's cycle time (so 65,535 us cannot be asked for explicitly);
 * else 10..100,000 us dividing the configuration's cycle time. mailboxUs
 * 100..200,000 and not shorter than the cycle. Steps: request table (see
 * EcatRequestHooks), cycle check, receive time-outs 4 (acyclic) and 2
 * (cyclic) cycles, auto-recovery period 0 -> 100 ms, flags, DC and EL6688
 * start hooks (their errors returned), topology reset, slaves cleaned,
 * external drivers initialised, then the worker, mailbox and RT threads with
 * priority, stack and affinity of the thread-parameter services, bus status
 * 1. Codes in order: 0x8015 null; 0x8008 not connected; 0x802F started;
 * 0x8007 not configured; 0x8001 no memory; 0x8040 bad periods; a start
 * hook's code; 0x8030 a thread parameter that cannot be read or a thread
 * that cannot be created (no thread is left running). */
uint32_t EcatMasterStart(EcatMaster* master, uint32_t cycleUs, uint32_t mailboxUs);
/* Checks the periods (see EcatMasterStart). externalNs 0xFFFF (or 0) and
 * configNs 0 mean none. *cycleNs: the cycle in ns (the external time for
 * cycleUs 0, the configuration's for 0xFFFF); *mailboxOut: mailboxUs. 0x8015
 * null outputs, 0x8040 any failure. */
uint32_t EcatMasterCheckCycleTime(uint32_t cycleUs, uint32_t mailboxUs, uint64_t externalNs, uint64_t configNs,
                                  uint64_t* cycleNs, uint32_t* mailboxOut);
/* The external cycle time in ns: 0xFFFF takes the configuration's (0x8040
 * without one); another value must equal the configuration's when it has
 * one; the result must lie within 10,000..100,000,000 ns. 0x8015 null. */
uint32_t EcatMasterSetExternalCycleTime(EcatMaster* master, uint32_t reserved, uint64_t cycleNs);
/* Stops cyclic operation on the caller's thread, which must hold neither
 * ECAT_MASTER_LOCK nor _EX (debug builds report it to the lock-order handler
 * and return 0x8041 without stopping). Ends the post-read steps (see
 * EcatMasterEndPostRead), then the external gateways, sets the
 * exit flag (synchronous sends get 0x8041), sleeps one cycle (1 ms without
 * one), ends the RT, mailbox and worker threads, then under ECAT_MB_REQUESTS
 * completes the client requests and frees their table; master and slaves
 * Init (locally), worker arrays, DC and EL6688 stop hooks, receive time-outs
 * 4 and 2, send period all ones, queued acyclic frames sent. Returns 0 (also
 * at once when nothing runs); 0x8008 when not connected (threads that still
 * run are stopped all the same); 0x8015 null. */
uint32_t EcatMasterStop(EcatMaster* master);
/* Frees what start allocated (lists); destroy calls it. */
void EcatMasterStartRelease(EcatMaster* master);

/* ---- The cycle ---- */

/* The RT body: under ECAT_MASTER_LOCK events 0x4003000C, one update (flags
 * 3), 0x4003000D. Returns the update's result: 1 go on, 0 no link. */
uint32_t EcatMasterUpdateProcessData(EcatMaster* master);
/* Application-driven cycle: 0x8008 not connected, 0x9065 no link, else 0. */
uint32_t EcatMasterUpdate(EcatMaster* master);
/* Inputs only (inputs set; events with argument 1) or outputs only (events
 * with argument 2; without own cycle the watchdog is re-armed first). 0x8008
 * not connected, 0x9066 no link, else 0. */
uint32_t EcatMasterUpdateSeparate(EcatMaster* master, uint8_t inputs);
/* One cycle with flags 1 inputs, 2 outputs, 3 both (caller holds
 * ECAT_MASTER_LOCK): 1 done or exiting, 0 not connected or link down (a
 * pending snapshot ends with 0x9067). */
uint32_t EcatMasterUpdateProcessDataEx(EcatMaster* master, uint8_t flags);
/* The post-read step (result 0x803D: the answer was lost) and the post-write
 * step of a cycle. */
void EcatMasterUpdateProcessDataPostReadCallback(EcatMaster* master, uint32_t result);
void EcatMasterUpdateProcessDataPostWriteCallback(EcatMaster* master, uint32_t result);
/* From a stop on no post-read step runs (answers arriving later included);
 * a step under way is waited for, at most 2 s (not from inside a step).
 * Resume: the next start runs them again. */
void EcatMasterEndPostRead(EcatMaster* master);
void EcatMasterResumePostRead(EcatMaster* master);

/* ---- Default values and events ---- */

/* For a cyclic command whose answer was lost or wrong: counts the loss while
 * it is within the error limit; past it writes the input defaults (masked)
 * into the receive image, and with applyOutputs and
 * "DefaultOutputsAfterBusErrors" the output defaults into the send image and
 * the command's frame data (diagnostic 0x40; 0x1000 when output defaults
 * are not allowed). Returns 1 past the limit, 0 while counting (also for
 * other commands). */
uint32_t EcatMasterUpdateCyclicCmdInputsByDefaultValues(EcatMaster* master, struct EcatCommand* command,
                                                        uint8_t applyOutputs);
/* flag set: the above for every cyclic command; clear: each command's lost
 * count back to 0. */
void EcatMasterSetDefaultInputProcessData(EcatMaster* master, struct EcatCommand* const* commands, uint16_t count,
                                          uint8_t flag);
/* flag 1: every cyclic command not yet flagged raises 0x100B0001; 0: every
 * flagged one raises 0x400B0001. */
void EcatMasterSendPiStatusEventOnSendRecvError(EcatMaster* master, struct EcatCommand* const* commands,
                                                uint16_t count, uint8_t flag);

/* ---- Watchdog ---- */

/* Stores both values and clears expired; enabled: deadline now + time-out. */
uint32_t EcatMasterEnableWatchdog(EcatMaster* master, uint8_t enable, uint32_t timeoutMs);
/* Every application output write: re-arms an enabled watchdog; an expired
 * one is cleared (0x40030006), unless "watchdog.resetrequired" keeps it
 * expired until disabled and enabled again. */
uint32_t EcatMasterResetWatchdogTimeout(EcatMaster* master);
/* A passed deadline expires the watchdog: 0x10030006 and diagnostic 0x80;
 * the frames then carry the output defaults. */
uint32_t EcatMasterCheckWatchdogTimeout(EcatMaster* master);

/* ---- Cycle-start notifier: called at the start of every input update ---- */

uint32_t EcatMasterCycleStartNotifierAdd(EcatMaster* master, uint32_t (*callback)(void* user), void* user,
                                         uint16_t priority);
uint32_t EcatMasterCycleStartNotifierRemove(EcatMaster* master, uint32_t (*callback)(void* user), void* user);
uint32_t EcatMasterCycleStartNotifierNotify(EcatMaster* master);

/* ---- External control task and gateways ---- */

/* Installs task (null removes it) with its user value under
 * ECAT_CYCLIC_QUEUE. A removal or replacement waits until no call of the old
 * task is in progress, except when made from inside the task. 0x8015 null
 * master. */
uint32_t EcatMasterSetExtCtrlTask(EcatMaster* master, EcatMasterExtCtrlTaskFn task, void* user);
/* Calls the installed task with (user, receive input image, send output
 * image); 0x8015 when none is installed, else the task's result. */
uint32_t EcatMasterCallExtCtrlTaskFunc(EcatMaster* master);
/* Each started gateway's cycle function once per cycle; the last result, 2
 * when none ran. */
uint32_t EcatMasterCallExtGatewayFunc(EcatMaster* master);

/* ---- Mailbox thread ---- */

/* Once per mailbox period: 0 skipped (link down), 1 done. */
uint32_t EcatMasterProcessMailboxTasks(EcatMaster* master);
/* Mailbox-state bits to read events, next commands of every active slave out
 * at priority 253, answers back to each mailbox under ECAT_SLAVES_LOCK. */
uint32_t EcatMasterSendMailboxFrame(EcatMaster* master);
/* Time-outs of every slave's mailbox (final: fail everything pending). */
uint32_t EcatMasterProcessMailboxTimeouts(EcatMaster* master, uint8_t final);
/* The mailbox thread's stop test: with the exit flag set, the final time-outs
 * run and 1 is returned. */
int32_t EcatMasterIsExitMailboxThread(EcatMaster* master);

#ifdef __cplusplus
}
#endif

#endif
