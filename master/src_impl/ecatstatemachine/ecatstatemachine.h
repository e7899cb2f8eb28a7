/* The slaves' EtherCAT state machine: the state order and the next-state
 * table, one transition unit per slave (the slave's init commands of one
 * transition in flight, their retries, validation time-outs and results), and
 * one state machine per master whose hook the worker calls once per pass
 * after it read every slave's AL status. The hook works out each active
 * slave's next step towards its requested state, lets distributed clocks veto
 * it, runs the master's init commands before and after the slaves', the
 * slaves' own (through their units, and their mailbox init commands through
 * the mailbox engine), and derives the master state from the slave states.
 * The requested master and slave states are set here too.
 *
 * Users: the master record (creates and destroys the state machine), the
 * slave object (creates its unit through the transition hook table, hands
 * it the answers of its init commands, asks it for the transition in
 * progress), the worker (the hook) and the interface (requests).
 *
 * Threads and locks. The hook runs on the worker thread only, one pass at a
 * time; it sends its frames synchronously at priority 127 and waits for cycle
 * starts through the state machine's event, which the cycle-start notifier
 * sets on the RT thread (or on the application's thread that drives the
 * cycles). Answers reach a unit on the thread that receives them while the
 * worker waits for that very send, so a unit is never touched by two threads
 * at once. Requested states, AL states, the master state and its prepared-for
 * state are read and written atomically: interface threads may request and
 * read while the worker runs. The hook takes none of the master's named
 * locks itself; its sends take the send scheduler's queue locks. */
#ifndef ECAT_SRC_IMPL_ECATSTATEMACHINE_H
#define ECAT_SRC_IMPL_ECATSTATEMACHINE_H

#include <stdint.h>

#include "src_impl/ecatmaster_impl/ecatmaster.h"

/* Transition codes: from-state << 8 | to-state. */
#define ECAT_TRANSITION_II 0x0101u
#define ECAT_TRANSITION_IP 0x0102u
#define ECAT_TRANSITION_IB 0x0103u
#define ECAT_TRANSITION_PI 0x0201u
#define ECAT_TRANSITION_PP 0x0202u
#define ECAT_TRANSITION_PS 0x0204u
#define ECAT_TRANSITION_BI 0x0301u
#define ECAT_TRANSITION_SI 0x0401u
#define ECAT_TRANSITION_SP 0x0402u
#define ECAT_TRANSITION_SS 0x0404u
#define ECAT_TRANSITION_SO 0x0408u
#define ECAT_TRANSITION_OI 0x0801u
#define ECAT_TRANSITION_OP 0x0802u
#define ECAT_TRANSITION_OS 0x0804u

/* A state after its same-state transition (II, PP, SS) ran: the state with
 * this bit. */
#define ECAT_STATE_SAME_DONE 0x80u

/* Unit states. */
#define ECAT_UNIT_RUNNING 0u
#define ECAT_UNIT_DONE 1u
#define ECAT_UNIT_FAILED 2u

/* Results of EcatSlaveTransitionUnitGetNextCmd besides 0 (commands added)
 * and 0x8014 (failed). */
#define ECAT_UNIT_NEXT_DONE 2u
#define ECAT_UNIT_NEXT_MAILBOX_BUSY 4u
#define ECAT_UNIT_NEXT_WAIT_CYCLE 9u

/* Results stored per init command and transition. */
#define ECAT_INITCMD_RESULT_OK 0u
#define ECAT_INITCMD_RESULT_TIMEOUT 2u
#define ECAT_INITCMD_RESULT_RETRIES 4u

/* Slave diagnostic bit: an init command of the slave failed. */
#define ECAT_SLAVE_DIAG_INITCMD_FAILED 0x10u

/* Events. */
#define ECAT_EVENT_SLAVE_MISSED_TARGET 0x10070001u /* (fixed address, from | AL state << 8, target) */
#define ECAT_EVENT_INITCMD_FAILED 0x10070003u      /* (fixed address, command index, result) */
#define ECAT_EVENT_MASTER_STATE 0x40030009u        /* (old, new, requested) */
#define ECAT_EVENT_MASTER_MISSED 0x10030009u       /* (state, state, requested) */

/* Auto-recovery time-out limits in ms. */
#define ECAT_MASTER_MIN_RECOVERY_MS 10u
#define ECAT_MASTER_MAX_RECOVERY_MS 2000u

#ifdef __cplusplus
extern "C" {
#endif

struct EcatSlave;
struct EcatCommand;

/* One init command in flight. */
typedef struct EcatSlaveTransitionItem {
  struct EcatCommand* command; /* the slave's; not an own reference */
  uint8_t hasTimeout;
  uint32_t deadlineMs;
  uint32_t notBeforeMs;        /* 0: at once */
  uint16_t retryLimit;
  uint16_t tries;
  uint16_t commandIndex;       /* in the slave's init command list */
} EcatSlaveTransitionItem;

typedef struct EcatSlaveTransitionUnit {
  struct EcatSlave* slave;
  uint32_t cycleStamp;         /* master cycle of the last send that needed a cycle of its own */
  uint32_t state;              /* ECAT_UNIT_* */
  uint16_t nextIndex;          /* next init command of the slave to consider */
  uint8_t nextState;           /* with ECAT_STATE_SAME_DONE for II, PP, SS */
  uint16_t transition;
  uint16_t pendingCount;       /* pending items are items[0 .. pendingCount) */
  uint16_t poolSize;
  EcatSlaveTransitionItem* items;
  /* Some item of this transition ended by its retry limit: the slave keeps
   * status flag 0x40 although the transition went on. */
  uint8_t retriesExhausted;
  /* AL state nibbles already reported as outside the state order (bit per
   * value), so that each is traced once. */
  uint16_t unknownReported;
} EcatSlaveTransitionUnit;

typedef struct EcatStateMachine {
  EcatMaster* master;
  EcatSyncEvent* cycleStart;   /* set at every cycle start while the hook runs */
  struct EcatCommand** commands; /* one send's commands */
  uint16_t capacity;
  uint8_t reported;            /* the miss of the requested state was reported */
} EcatStateMachine;

/* ---- States ---- */

/* Order of the low nibbles Bootstrap, Init, Pre-Op, Safe-Op, Op: 0 equal, -1
 * when a comes first, 1 when b does. A nibble outside the order (0, 5, 6, 7,
 * 9..15) takes no place in it and compares equal to anything. */
int32_t EcatMasterCompareStates(uint8_t a, uint8_t b);
/* The next state from current towards target (both may carry the same-state
 * bit); 0 when nothing is to do or either lies outside the table. */
uint8_t EcatMasterGetNextTransitionState(uint8_t current, uint8_t target);
/* "Init", "Pre-Operational", "Bootstrap", "Safe-Operational", "Operational"
 * for 1, 2, 3, 4, 8; "Unknown" for anything else. */
const char* EcatMasterGetStateString(uint8_t state);
/* 1 for the nibbles of the state order. */
int32_t EcatMasterIsKnownState(uint8_t state);

/* ---- Requests ---- */

/* The master's requested state and every slave's. 0x8015 null master, 0x8002
 * a state other than 1, 2, 3, 4, 8 (traced). While the worker holds the
 * configured fallback state (fallbackActive) the state is only remembered,
 * and applies when the bus matches again. */
uint32_t EcatMasterSetRequestState(EcatMaster* master, uint8_t state);
/* Stores state as the master's and every slave's requested state, unchecked
 * (the worker's fallback and its restore). */
void EcatMasterApplyRequestState(EcatMaster* master, uint8_t state);
/* One slave's requested state (overrides the master's until the next master
 * request). 0x8015 null master or missing slave; 0x8002 a bad state or an
 * index not below the slave count (both traced). */
uint32_t EcatMasterSetRequestSlaveState(EcatMaster* master, uint8_t state, uint16_t slaveIndex);
/* The worker period in ms, 10..2000 (else 0x8040); 0x8015 null master. */
uint32_t EcatMasterSetAutoRecoveryTimeout(EcatMaster* master, uint32_t timeoutMs);
/* The stored period (0 for a null master). */
uint32_t EcatMasterGetAutoRecoveryTimeoutEx(const EcatMaster* master);

/* ---- Transition unit ---- */

/* A unit of slave in state done; 0x8015 null out, 0x8001 no memory. */
uint32_t EcatSlaveTransitionUnitCreate(struct EcatSlave* slave, EcatSlaveTransitionUnit** unit);
void EcatSlaveTransitionUnitDestroy(EcatSlaveTransitionUnit* unit);
/* Starts the step towards the slave's requested state (else the master's,
 * else Init): unit done when there is none, else running with the mailbox's
 * init commands of the transition prepared. 0x8015 null. */
uint32_t EcatSlaveTransitionUnitInitTransition(EcatSlaveTransitionUnit* unit);
/* The code in progress while running, else a fresh computation (0: none);
 * *nextState (may be null) the next state. 0x8015 null unit or code. */
uint32_t EcatSlaveTransitionUnitGetTransition(EcatSlaveTransitionUnit* unit, uint32_t* code, uint8_t* nextState);
/* Appends the unit's next commands to *commands (grown as needed: capacity
 * in/out, count in/out). 0 added, 2 done, 4 mailbox busy, 9 wait for the
 * next cycle, 0x8014 failed, 0x8001 the array cannot grow, 0x8015 null. */
uint32_t EcatSlaveTransitionUnitGetNextCmd(EcatSlaveTransitionUnit* unit, struct EcatCommand*** commands,
                                           uint16_t* capacity, uint16_t* count);
/* The answer of one of the slave's init commands: validated; a good one
 * records result 0 and ends its item, a bad one leaves it pending. The
 * validation's code; 0 for a command with no item in flight. */
uint32_t EcatSlaveTransitionUnitParseCmd(EcatSlaveTransitionUnit* unit, struct EcatCommand* command,
                                         const uint8_t* datagram, const uint8_t* data, uint16_t length,
                                         uint16_t workingCounter);
/* Ends items past their deadline (the unit fails) or past their retry limit
 * (the transition goes on); see the .cpp for which rule an item follows. */
uint32_t EcatSlaveTransitionUnitCheckStatus(EcatSlaveTransitionUnit* unit);
/* A unit still running fails; failed units set status flag 0x40, done ones
 * clear it (unless an item ran out of retries); items released. */
uint32_t EcatSlaveTransitionUnitCompleteTransition(EcatSlaveTransitionUnit* unit);
/* A free item behind the pending ones, now pending (0x8001 when the pool
 * cannot grow); release moves a pending item behind the pending ones. */
uint32_t EcatSlaveTransitionUnitItemRequest(EcatSlaveTransitionUnit* unit, EcatSlaveTransitionItem** item);
void EcatSlaveTransitionUnitItemRelease(EcatSlaveTransitionUnit* unit, EcatSlaveTransitionItem* item);

/* ---- State machine ---- */

/* 0x8015 null, 0x8001 no memory. */
uint32_t EcatStateMachineCreate(EcatMaster* master, EcatStateMachine** machine);
void EcatStateMachineDestroy(EcatStateMachine* machine);
/* One pass of the worker (see the .cpp). 0, 0x8001 when the slave list
 * cannot be built, or the first failure of the steps. */
uint32_t EcatStateMachineHookAutorecovery(EcatStateMachine* machine);
/* The master's init commands of transition with the before-slave flag
 * before, in batches. 0 or the first send error other than 0x801A and
 * 0x8038. */
uint32_t EcatStateMachineDoTransitMasterCommands(EcatStateMachine* machine, uint32_t transition, uint8_t before);
/* The master's broadcast init commands (flag before) as one auto-increment
 * copy per listed slave whose transition they serve, in one send. */
uint32_t EcatStateMachineDoTransitMasterCommandsSeparately(EcatStateMachine* machine, struct EcatSlave* const* slaves,
                                                           uint16_t count, uint8_t before);
/* The listed slaves' init commands until every unit is done or failed. 0,
 * the last unit failure, 0x8010 a failed send, 0x8018 no cycle start within
 * 1 s, 0x8041 the master stops. */
uint32_t EcatStateMachineDoTransitSlavesCommands(EcatStateMachine* machine, struct EcatSlave* const* slaves,
                                                 uint16_t count);
/* The master state from the active slaves' AL states and the requested
 * state (see the .cpp). */
uint8_t EcatStateMachineCalculateMasterState(EcatStateMachine* machine);
/* The cycle-start notifier's callback (user: the state machine). */
uint32_t EcatStateMachineCycleStartCall(void* machine);

#ifdef __cplusplus
}
#endif

#endif
