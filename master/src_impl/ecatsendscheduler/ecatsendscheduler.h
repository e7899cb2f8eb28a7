/* The send scheduler of a master: every frame of the master leaves through
 * it. It numbers frames so that answers find their commands again (index 1..64
 * the cyclic queue's slots, 128..255 the acyclic queue's; 65..127 the prepared
 * cyclic frames, 0 is never sent), keeps the two send queues, queues acyclic
 * frames by priority while the RT thread runs and sends them within the rest
 * of each bus cycle's wire-time budget, matches answers (driver callback, or
 * polling when the driver has none), times out lost frames, resends through
 * the second adapter in cable-redundancy mode, and lets senders wait for the
 * answer of what they sent. The cyclic exchange (prepared frames and
 * EcatSendSchedulerSendFrameEx) is declared in ecatcyclicframes.h.
 *
 * Cable redundancy (the master's redundancy mode 1), once per frame: a
 * cyclic-queue answer whose walk failed is sent again, as received but with
 * the master's source address, on the other adapter; so is an acyclic answer
 * with the default adapter request when its walk failed while the RT thread
 * runs, when it came back on the first adapter while slaves are counted
 * behind the second, on the second while slaves are counted on the first side
 * only, or (request -1) while the slave count saw a line break (network state
 * 3). A cyclic-queue frame that times out, and an acyclic one with the default
 * request that was sent at once (no delayed entry holds its bytes), is
 * repeated as a new frame of its queue on the other adapter with the same
 * callback; a delayed acyclic frame that times out is resent from its entry.
 *
 * Users: the master record (create, connect, disconnect, clear, destroy), the
 * cyclic update (send period, delayed frames, time-outs, the cyclic exchange)
 * and everything that sends frames (EcatMasterSendFrame).
 *
 * Threads and locks. The RT thread sends and runs the delayed frames; the
 * driver's receive thread delivers answers (and then sends delayed frames);
 * worker, mailbox and interface threads send and wait. "ECAT_CYCLIC_QUEUE"
 * guards the cyclic queue, "ECAT_ACYCLIC_QUEUE" the acyclic queue with the
 * delayed list and pool, taken in that order after every lock of the master
 * but the process image's. "ECAT_SEND_SCHEDULER_ACYCLIC_LOCK" guards the wait
 * records and is a leaf, as are the loggers' locks (taken after a queue lock).
 * Completion callbacks run without a queue lock, except where a driver answers
 * inside its own send (then inside the sender's lock, re-entered). Callbacks
 * must not wait for frames.
 *
 * Nothing on the send, receive, time-out and delayed paths allocates once
 * EcatSendSchedulerInitialize has run. */
#ifndef ECAT_SRC_IMPL_ECATSENDSCHEDULER_H
#define ECAT_SRC_IMPL_ECATSENDSCHEDULER_H

#include <stdint.h>

#include "src_impl/ecatcmdcyclic_impl/ecatcommand.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"
#include "src_impl/ecatsendscheduler/ecatsendlogger.h"

#define ECAT_SCHEDULER_MAX_FRAME_SIZE 1514u
#define ECAT_SCHEDULER_CYCLIC_SLOTS 64u
#define ECAT_SCHEDULER_ACYCLIC_SLOTS 128u
#define ECAT_SCHEDULER_WAIT_RECORDS 16u
#define ECAT_SCHEDULER_DELAYED_FRAMES 64u
/* Datagrams one frame can carry: (1514 - 16) / 12. */
#define ECAT_SCHEDULER_MAX_DATAGRAMS 124u

/* Frame index ranges (byte 1 of every datagram). */
#define ECAT_SCHEDULER_FIRST_CYCLIC_INDEX 1u
#define ECAT_SCHEDULER_FIRST_PREPARED_INDEX 65u
#define ECAT_SCHEDULER_FIRST_ACYCLIC_INDEX 128u

/* Send priorities; only the two cyclic ones use the cyclic queue. */
#define ECAT_PRIORITY_CYCLIC_READ 255u
#define ECAT_PRIORITY_CYCLIC_WRITE 254u
#define ECAT_PRIORITY_MAILBOX 253u
#define ECAT_PRIORITY_WORKER 128u
#define ECAT_PRIORITY_INIT 127u

/* Adapter requests: -1 or 0 the first adapter (the second on a send failure
 * in redundancy mode), 1 the first, 2 the second. */
#define ECAT_ADAPTER_DEFAULT (-1)
#define ECAT_ADAPTER_FIRST 1
#define ECAT_ADAPTER_SECOND 2

/* Events of a completion callback. */
#define ECAT_SEND_EVENT_COMPLETED 1u
#define ECAT_SEND_EVENT_QUEUED 3u

/* Frame result while a frame waits for its answer. */
#define ECAT_SEND_PENDING 7u

/* Prepared cyclic frames: one entry each, index 65 + entry; the cycle-time
 * factor (group) of a frame goes up to 62. */
#define ECAT_SCHEDULER_PREPARED_FRAMES 63u
#define ECAT_SCHEDULER_MAX_GROUP 62u
/* Send flags of prepared frames and of the calls that send them: inputs,
 * inputs and outputs, outputs, outputs sent from the receive path. */
#define ECAT_SEND_FLAGS_INPUTS 1u
#define ECAT_SEND_FLAGS_OUTPUTS 2u
#define ECAT_SEND_FLAGS_BOTH 3u
#define ECAT_SEND_FLAGS_OUTPUTS_RX 16u

/* Master event of an answer whose walk found a wrong command, length or
 * data (argument: the walk's result). */
#define ECAT_EVENT_FRAME_PARSE_ERROR 0x20030008u

#ifdef __cplusplus
extern "C" {
#endif

/* What a completion callback is told about one frame. With event 3 (queued)
 * only tag is meaningful: the frame may already be complete. */
typedef struct EcatSendCompletion {
  uint32_t event;
  uint32_t result;   /* 0, the walk's first error, 0x8010 send failed, 0x803D lost */
  uint16_t adapter;  /* the answer's adapter */
  uint16_t length;   /* the answer's length; 0 without one */
  uint32_t tag;      /* as given to the send */
  EcatCommand* const* commands; /* released after the callback returns */
  uint16_t commandCount;
} EcatSendCompletion;

typedef void (*EcatSendCallback)(void* user, const EcatSendCompletion* completion);

/* A step of the cyclic exchange (post-read, post-write): the user value and
 * the first error of the request's frames, 0 when all were answered well. */
typedef void (*EcatSendPostCallback)(void* user, uint32_t result);

struct EcatDelayedFrame;

/* One sent frame. A slot carrying commands holds one reference to each. */
typedef struct EcatSendQueueSlot {
  EcatSendCallback callback;
  void* user;
  uint32_t tag;
  struct EcatDelayedFrame* delayed; /* the frame's buffer; null: the queue's own */
  int16_t adapterRequest;
  uint8_t resent;
  uint32_t sendResult;
  uint16_t adapter;
  uint16_t length;
  uint8_t received;
  uint32_t result;
  uint16_t recvAdapter;
  uint16_t recvLength;
  EcatCommand** commands; /* ECAT_SCHEDULER_MAX_DATAGRAMS entries */
  uint16_t commandCount;
  /* Cycle counter value after which the answer counts as lost; 0: not sent
   * (or complete). */
  uint32_t deadline;
  uint32_t logSequence;
  uint64_t sendTimeNs;
  uint16_t priority;  /* a repeat of a lost frame goes out with it */
  /* Command code, address offset and data length of every datagram sent: an
   * answer that differs belongs to an earlier frame of the same index. */
  uint32_t signature;
  /* Cyclic frames: the number of the newest send (counted per scheduler,
   * never 0), which its answer must carry to be taken. */
  uint32_t stamp;
  /* Send time of a frame given up while its answer was still away; its
   * index is not used again until that answer came or ECAT_SCHEDULER_INDEX_HOLD_NS
   * passed (0: none away). */
  uint64_t awayNs;
} EcatSendQueueSlot;

typedef struct EcatSendQueue {
  uint8_t kind;         /* 1 cyclic, 0 acyclic */
  uint16_t slotCount;   /* 0 until the queue is set up */
  uint16_t oldest;      /* oldest slot still to be examined for a time-out */
  uint16_t next;        /* next slot to use */
  EcatSendQueueSlot* slots;
  uint32_t recvTimeout; /* in cycles */
  EcatCriticalSection* lock;
  uint8_t buffer[ECAT_SCHEDULER_MAX_FRAME_SIZE]; /* frames sent at once */
} EcatSendQueue;

/* A frame waiting in the delayed list for its share of a cycle. */
typedef struct EcatDelayedFrame {
  EcatSendQueue* queue;
  EcatSendQueueSlot* slot;
  uint8_t frame[ECAT_SCHEDULER_MAX_FRAME_SIZE];
  uint8_t sent;
  uint16_t priority;
  uint8_t inUse;
  struct EcatDelayedFrame* next;
} EcatDelayedFrame;

/* One sender waiting for the answer of its request (one or more frames).
 * Guarded by the scheduler's wait lock. */
typedef struct EcatSendWaitRecord {
  struct EcatSendScheduler* scheduler;
  EcatSyncEvent* event;
  uint8_t callbackMode; /* 0: the driver was polled while sending */
  EcatSendQueue* queue;
  uint64_t timeoutNs;
  uint16_t priority;
  uint32_t result;      /* the first error of the request's frames */
  uint16_t adapter;
  uint8_t inUse;
  /* Each use gets its own ticket; completions of an earlier use (a request
   * taken back, or ended early) carry the old one and are ignored. */
  uint32_t ticket;
  uint16_t framesQueued;
  uint16_t framesCompleted;
  uint8_t sealed;       /* every frame of the request is queued */
  uint8_t done;         /* reported: sealed and every queued frame complete */
  /* Set: the request's end calls post (without a lock held) instead of
   * setting the event; the cyclic exchange's record. */
  EcatSendPostCallback post;
  void* postUser;
} EcatSendWaitRecord;

/* One prepared cyclic frame, built once per master state. Its slot record
 * refers to its commands (one reference each, held from the preparation until
 * the next one) and is pending from a send until the answer or the loss. */
typedef struct EcatPreparedFrame {
  uint8_t sendFlags;     /* ECAT_SEND_FLAGS_* */
  uint16_t group;        /* cycle-time factor: sent every group + 1 calls */
  uint16_t groupCounter;
  uint8_t hasOutputs;    /* some command fills data from the output image */
  uint8_t hasDc;         /* some command is owned by distributed clocks */
  EcatSendQueueSlot slot;
  uint16_t length;
  uint8_t frame[ECAT_SCHEDULER_MAX_FRAME_SIZE];
  EcatCommand* commands[ECAT_SCHEDULER_MAX_DATAGRAMS];
} EcatPreparedFrame;

/* One index of the prepared frames' range: the entry whose newest send went
 * out with it, that send's stamp, and whether its answer is still away (the
 * index is then not used again for a while, see ecatcyclicframes.h). */
typedef struct EcatPreparedIndex {
  uint16_t entry; /* 0xFFFF: none */
  uint8_t outstanding;
  uint32_t stamp;
  uint64_t sentNs; /* scheduler clock */
} EcatPreparedIndex;

/* How long an index whose answer stayed away is not used again: longer than
 * any delay a segment, switch or relay adds to an answer that still comes
 * (seen: 600 ms), so that a late answer can never pass for the answer of a
 * newer send on the same index. Frames find another index meanwhile, or wait. */
#define ECAT_SCHEDULER_INDEX_HOLD_NS 1000000000ull

typedef uint64_t (*EcatSchedulerClockFn)(void* user);

typedef struct EcatSendScheduler {
  EcatMaster* master;
  uint64_t clockResolutionNs;
  uint64_t periodStartNs;        /* send period; atomic */
  uint64_t periodEndNs;
  EcatSendWaitRecord cyclicWait; /* priorities 254 and 255 */
  EcatSendQueue cyclicQueue;     /* "ECAT_CYCLIC_QUEUE" */
  EcatSendWaitRecord waits[ECAT_SCHEDULER_WAIT_RECORDS];
  EcatCriticalSection* waitLock; /* "ECAT_SEND_SCHEDULER_ACYCLIC_LOCK" */
  EcatSendQueue acyclicQueue;    /* "ECAT_ACYCLIC_QUEUE" */
  uint16_t cyclicCommandCount;
  uint16_t maxFrameSize;
  EcatSendQueueSlot slots[ECAT_SCHEDULER_CYCLIC_SLOTS + ECAT_SCHEDULER_ACYCLIC_SLOTS];
  EcatCommand** commandStore;    /* every slot's command array, one block */
  EcatDelayedFrame* delayedHead; /* highest priority first */
  EcatDelayedFrame* delayedPool; /* ECAT_SCHEDULER_DELAYED_FRAMES entries */
  uint8_t sendingDelayed;        /* the delayed list is being walked */
  uint8_t callbackInstalled;     /* the driver calls EcatSendSchedulerDrvRecvCallback */
  EcatFrameLogger frameLogger;
  EcatDataLogger dataLogger;
  uint32_t bytesSent;            /* on the first adapter; atomic */
  uint64_t cyclicReceiveNs;      /* when the last cyclic answer came */
  /* Time source of the budget and the answer delay: monotonic ns. Tests may
   * point it at a virtual clock. */
  EcatSchedulerClockFn clock;
  void* clockUser;

  /* ---- Cyclic exchange (ecatcyclicframes.h) ---- */
  /* The wait record of the exchange's requests, apart from cyclicWait so
   * that a synchronous 254/255 sender and the cycle never share one. A new
   * request abandons one still open (its late answers count for nothing). */
  EcatSendWaitRecord exchange;
  /* SendFrameEx's write list (capacity: the configuration's cyclic
   * commands) and steps; under ECAT_CYCLIC_QUEUE. */
  EcatCommand** writeList;
  uint16_t writeCount;
  uint16_t writeCapacity;
  EcatSendPostCallback postRead;
  void* postReadUser;
  EcatSendPostCallback postWrite;
  void* postWriteUser;
  int16_t exchangeAdapter;
  /* Prepared frames (ECAT_SCHEDULER_PREPARED_FRAMES entries, allocated at
   * initialisation) and their steps; under ECAT_CYCLIC_QUEUE. */
  EcatPreparedFrame* prepared;
  uint16_t preparedCount;
  uint16_t previousPreparedCount; /* at the preparation before */
  uint8_t preparedReady;
  uint8_t preparing;
  EcatSendPostCallback preparedRead;
  void* preparedReadUser;
  EcatSendPostCallback preparedWrite;
  void* preparedWriteUser;
  EcatPreparedIndex preparedIndexes[ECAT_SCHEDULER_PREPARED_FRAMES];

  /* ---- Late cyclic answers ---- */
  /* Stamp of the last cyclic send; under ECAT_CYCLIC_QUEUE. */
  uint32_t cyclicStamp;
  /* Cyclic answers dropped because they came after their time-out or after
   * an answer of a newer send (also counted in the trace ring's class of
   * lost frames); atomic. */
  uint32_t staleAnswers;
} EcatSendScheduler;

/* ---- Lifecycle ---- */

/* A scheduler of master: both queues with receive time-outs 2 (cyclic) and 4
 * (acyclic) cycles, the five locks, the 17 wait events, maximum frame size
 * 1514. 0x8015 null out, 0x8001 when memory runs out (nothing kept). */
uint32_t EcatSendSchedulerCreate(EcatMaster* master, EcatSendScheduler** scheduler);
/* Empties the queues, frees everything. Null is ignored. */
void EcatSendSchedulerDestroy(EcatSendScheduler* scheduler);
/* Clock resolution; both queues' slots with their command arrays (0x8001);
 * then installs the receive callback through the driver's slot 10 and, when
 * that gives 0, notes it (otherwise answers are polled while sending).
 * Returns the driver's result; 0x8015 null, 0x8008 without a driver. */
uint32_t EcatSendSchedulerAttach(EcatSendScheduler* scheduler, EcatMaster* master);
/* Removes the callback from the driver, completes every queued frame with
 * 0x803D through its callback (commands released) and takes the queues down:
 * sends give 0x803F until the next attach or initialisation. */
void EcatSendSchedulerDetach(EcatSendScheduler* scheduler);
/* After a configuration load: maximum frame size the smaller of 1514 and
 * maxFrameSize (0: 1514), the queues set up, the delayed-frame pool and the
 * prepared frames allocated once, the exchange's write list sized to
 * cyclicCommands. 0x8015 null, 0x8001 when memory runs out. */
uint32_t EcatSendSchedulerInitialize(EcatSendScheduler* scheduler, uint16_t maxFrameSize, uint16_t cyclicCommands);
/* Forgets the configuration's data: the prepared frames (their references
 * released), completes every queued frame with 0x803D (commands released),
 * frees the delayed-frame pool and the prepared frames, empties the write
 * list, maximum frame size back to 1514. Takes the queue locks, cyclic
 * first. */
void EcatSendSchedulerCleanData(EcatSendScheduler* scheduler);

/* ---- Sending ---- */

/* Sends commands (count of them, each keeping its own reference; the queue
 * takes one more per frame) as one request of as many frames as needed.
 * Priority 254 and 255 use the cyclic queue, all others the acyclic one.
 * timeoutNs 0: no waiting. Otherwise a wait record is taken (the cyclic one
 * for 254/255, else one of 16) and handed out in *wait, to be passed to
 * EcatSendSchedulerGetSendFrameResult exactly once. While the RT thread runs,
 * acyclic frames wait in the delayed list for the cycle's budget. Codes:
 * 0x8015 null scheduler, master, commands or wait; 0x8002 count 0; 0x803F
 * queue not set up, no wait record free, no delayed entry free, or no index
 * free (the ring's next ones wait for answers still away, see
 * ECAT_SCHEDULER_INDEX_HOLD_NS; a frame that still waits for its answer is
 * not given up for that) (frames of the request already queued still go
 * out); a frame-build error (0x8028 a
 * command larger than a frame); 0x8010 send failed. On any error no wait
 * record is handed out. */
uint32_t EcatSendSchedulerSendFrame(EcatSendScheduler* scheduler, EcatCommand* const* commands, uint16_t count,
                                    int16_t adapterRequest, uint64_t timeoutNs, uint16_t priority,
                                    EcatSendWaitRecord** wait);
/* Waits for the answer of the request behind wait (callback mode: in steps of
 * one cycle time for 254/255, else one mailbox period, processing the queue's
 * time-outs between steps; polling mode: not at all, the answers came while
 * sending). Returns the request's first frame error, 0 when all were
 * answered well, or 0x803D when an answer is missing at the time-out (its
 * frames are taken back: callbacks removed, commands released). *adapter
 * (may be null) gets the adapter of the last answer. Frees the record.
 * 0x8015 null scheduler or record. */
uint32_t EcatSendSchedulerGetSendFrameResult(EcatSendScheduler* scheduler, EcatSendWaitRecord* wait,
                                             uint16_t* adapter);
/* Sends delayed frames by priority while the cycle's budget lasts (see the
 * .cpp); with atLeastOne, one frame goes even when the budget is spent. */
void EcatSendSchedulerSendDelayedFrames(EcatSendScheduler* scheduler, uint8_t atLeastOne);
/* Send period: start := now, end := now + periodNs. */
void EcatSendSchedulerStartSendPeriod(EcatSendScheduler* scheduler, uint32_t reserved, uint64_t periodNs);
/* Receive time-out of queue in cycles, under its lock. */
void EcatSendSchedulerSendQueueSetRecvTimeout(EcatSendQueue* queue, uint32_t cycles);
/* Completes, with 0x803D, every sent frame of queue whose deadline lies before
 * the master's cycle counter (wrap-safe) and that was sent at least the
 * queue's receive time-out times the master's cycle time ago (catch-up cycles
 * count faster than the clock); in redundancy mode a frame not yet
 * repeated is repeated on the other adapter instead (see the top). */
void EcatSendQueueProcessReceiveTimeouts(EcatSendScheduler* scheduler, EcatSendQueue* queue);

/* ---- Receiving ---- */

/* The driver's receive callback (user: the scheduler). */
void EcatSendSchedulerDrvRecvCallback(void* scheduler, uint8_t* frame, uint16_t length, uint16_t channel);
/* 1 while the calling thread runs the driver's receive callback (any
 * scheduler's), else 0: code that waits for answers must not run there. */
int EcatSendSchedulerInReceiveCallback(void);
/* What the callback does, with its result: 0 matched and completed, or
 * resent on the other adapter; 0x904E ignored (no such frame pending, shorter
 * than sent, another frame's answer, or outside 16..1514 bytes); 0x8035 not
 * an EtherCAT frame; 0x8002 index 0. The frame is changed in place by the
 * walk (and by a resend: the master's source address). */
uint32_t EcatSendSchedulerReceive(EcatSendScheduler* scheduler, uint8_t* frame, uint16_t length, uint16_t adapter);

/* The completion callback of waiting senders and of the cyclic exchange
 * (user: the wait record): counts the request's frames, keeps its first
 * error and the last answer's adapter, and at the request's end sets the
 * record's event or calls its post callback. */
void EcatRecvCallback(void* record, const EcatSendCompletion* completion);

/* ---- Master ---- */

/* Sends commands and, with wait set, waits for the answer: 9 cycle times for
 * priority 254/255, else 65 mailbox periods; 20 ms when that is 0. 0x8008
 * not connected, 0x8041 while the master stops (exit flag), else the send
 * error or the frame result. *adapter (may be null) as above. */
uint32_t EcatMasterSendFrame(EcatMaster* master, EcatCommand* const* commands, uint16_t count, uint16_t priority,
                             uint8_t wait, int16_t adapterRequest, uint16_t* adapter);

#ifdef __cplusplus
}
#endif

#endif
