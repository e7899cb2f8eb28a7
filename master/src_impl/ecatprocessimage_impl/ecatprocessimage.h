/* The process image of a master: the cyclic input and output bytes of all
 * slaves, laid out by the configuration, each direction kept twice. The bus
 * side (receive input image, send output image) is what the cycle stores
 * answers into and fills output datagrams from; the application side is what
 * clients read and write between start and done. Copies between the two
 * sides run under the image's lock, so a cycle never sends half an
 * application update and a reader never sees half a copy. Forced values with
 * their masks pin bits to fixed values in both directions; cycle stamps tell
 * the application whether it missed or repeated a cycle; the snapshot samples
 * a bit field over consecutive cycles.
 *
 * Users: the master record creates and destroys the record and frees the
 * buffers on clearing; the configuration load sizes the buffers
 * (EcatMasterCreateProcessImage); the cycle stores inputs, takes outputs,
 * applies the forced outputs and serves the snapshot; the interface reaches
 * everything else.
 *
 * Locking. "ECAT_PROCESS_IMG_CRIT_SECTION" (rank ECAT_LOCK_RANK_PROCESS_IMAGE,
 * the last of the master's ranks: nothing is taken inside it) guards the
 * application side, the copies between the sides, masks, forced values,
 * counts, the first-read flag and the snapshot request. The cycle stores
 * received inputs (SetInputs) and takes outputs (GetOutputs, send side)
 * without it. Stores into the receive image (answers, default inputs,
 * forced inputs) and the post-read step that hands it to the application's
 * task hold the bus claim, one at a time (EcatProcessImageClaimBus). A store
 * marks itself in a sequence count (odd while it runs) and the application's
 * copy of the inputs is taken again until no store ran during it: a reader
 * late by a bus cycle, or preempted in its copy, never gets a mix of two
 * answers or of an answer and defaults, and the cycle never waits for a
 * reader.
 * The master counts itself as a writer while it fills output frames, so no
 * publish runs during its take. The post-read step's writers of the send
 * image (the application's task, gateways, slave-to-slave copy, forced
 * outputs) run with the outputs lent (EcatProcessImageLendOutputs): a cycle
 * filling its frames meanwhile (between BeginTake and EndTake) reads the copy
 * the lend made, and publishes wait for the return, so a task that overruns
 * its cycle never puts half its writes on the wire, and the cycle never
 * waits for the task. The four stamps are atomics. The shadow pointers and
 * the direct variable writers bypass the lock; their users accept torn
 * values. Under ThreadSanitizer the lock-free
 * bus-side accesses are annotated as accepted. */
#ifndef ECAT_SRC_IMPL_ECATPROCESSIMAGE_H
#define ECAT_SRC_IMPL_ECATPROCESSIMAGE_H

#include <stdint.h>

#include "mprs/include/ecatmprs/ecatdesc.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"

/* Snapshot sources. */
#define ECAT_PI_SNAPSHOT_INPUTS 1u  /* the receive input image */
#define ECAT_PI_SNAPSHOT_OUTPUTS 0u /* any other value: the send output image */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EcatProcessImage {
  uint8_t* inputs;        /* application input image, inputSize bytes */
  uint8_t* outputs;       /* application output image, outputSize bytes */
  uint8_t* receiveInputs; /* written by the bus cycle */
  uint8_t* sendOutputs;   /* read by the bus cycle */
  uint8_t* takenOutputs;  /* the send image as the last lend found it, read by takes while lent */
  uint8_t* forcedInputs;
  uint8_t* forcedOutputs;
  uint8_t* inputMask;     /* a 1 bit marks a forced bit */
  uint8_t* outputMask;
  uint8_t inputsForced;   /* some input mask bit is set; atomic */
  uint8_t outputsForced;
  uint32_t inputSize;
  uint32_t outputSize;
  EcatMaster* master;     /* for the cycle counter */
  uint16_t writerCount;   /* application writers, and the master while it fills output frames */
  uint16_t readerCount;   /* nested application readers */
  uint32_t writeStamp;    /* last application output write with data */
  uint32_t readStamp;     /* last outermost application input read */
  uint32_t takeStamp;     /* last time the cycle took outputs for sending */
  uint32_t storeStamp;    /* last time the cycle stored inputs */
  uint8_t firstReadDone;  /* cleared by a new run of prepared frames, under the lock */
  EcatCriticalSection* lock; /* "ECAT_PROCESS_IMG_CRIT_SECTION" */
  uint32_t snapshotCycle; /* counts the cycles that served the snapshot */
  uint32_t storeSequence; /* odd while the cycle stores inputs; atomic */
  uint8_t busClaim;       /* 1 while one user holds the receive image (EcatProcessImageClaimBus); atomic */
  uint32_t outputGate;    /* the lend and the takes of the send image (EcatProcessImageLendOutputs); atomic */
  uint8_t publishHeld;    /* a publish met lent outputs and waits for their return; under the lock */
} EcatProcessImage;

/* A snapshot request. It lives on the requester's stack; the master holds a
 * pointer to it (snapshotRequest, snapshotPending) only while it runs. */
typedef struct EcatPiSnapshot {
  uint8_t source;          /* ECAT_PI_SNAPSHOT_INPUTS, else outputs */
  uint16_t bitOffset;
  uint16_t bitCount;
  uint16_t interval;       /* a sample every interval + 1 cycles */
  uint32_t wanted;         /* samples to take */
  uint32_t* results32;     /* one of the two, wanted entries */
  uint64_t* results64;
  uint16_t intervalCounter;
  uint32_t taken;
  uint32_t lastCycle;
  uint32_t result;         /* 7 running, 0 done, 0x9067 cancelled */
} EcatPiSnapshot;

/* ---- Record and buffers ---- */

/* A zeroed record of master with its lock. 0x8015 null out, 0x8001 when the
 * record or the lock cannot be made (nothing kept). */
uint32_t EcatProcessImageCreate(EcatMaster* master, EcatProcessImage** image);
/* Deletes the lock, frees the buffers and the record. Null is ignored. */
void EcatProcessImageDestroy(EcatProcessImage* image);
/* Frees the old buffers, then allocates the zeroed buffers of each direction
 * (four for the inputs, five for the outputs; a size 0 allocates nothing for
 * it); clears the writer and reader counts and both forced flags. Under the
 * lock. 1 on success; 0 on a
 * null image or when memory runs out (then no buffer is left and both sizes
 * are 0). */
uint32_t EcatProcessImageCreateProcessImage(EcatProcessImage* image, uint32_t inputSize, uint32_t outputSize);
/* Largest image of one direction, in bytes: 16 MiB. Each direction is kept
 * four times (bus side, application side, forced values, mask; the outputs a
 * fifth time for the lend), and a segment of 65,535 slaves with the largest
 * process data a slave controller maps stays far below it; a configuration asking for more is refused
 * before anything is allocated. */
#define ECAT_PI_MAX_BYTES (16u * 1024u * 1024u)
/* Sizes the master's image: each direction's ENI "ByteSize" when desc gives
 * it (desc may be null), raised to cover (bit offset + bit size + 7) / 8 of
 * every variable of the master's list. 0x8015 null master, 0x8006 a
 * direction above ECAT_PI_MAX_BYTES (nothing allocated), 0x8001 no memory. */
uint32_t EcatMasterCreateProcessImage(EcatMaster* master, const DescProcessImage* desc);
/* Either output may be null, not both (0x8015); 0x8007 not configured. */
uint32_t EcatMasterGetProcessImageSize(EcatMaster* master, uint32_t* inputSize, uint32_t* outputSize);

/* ---- Bulk access. Each returns 1, or 0 when the range (computed without
 * wrapping) passes the image, an argument is null or the buffers are
 * missing. ---- */

/* From the receive image (receiveSide 1, no lock) or the application image
 * (under the lock). */
uint32_t EcatProcessImageGetInputs(EcatProcessImage* image, uint32_t offset, void* buffer, uint32_t length,
                                   uint8_t receiveSide);
/* The cycle's store: into the receive image without the lock, under the
 * bus claim; while inputs are forced each byte becomes (data AND NOT mask)
 * OR (mask AND forced). Stamps the store with the master's cycle counter.
 * 0 also when the claim failed (the answer is left out, never half
 * stored). */
uint32_t EcatProcessImageSetInputs(EcatProcessImage* image, uint32_t offset, const void* data, uint32_t length);
/* Around any other store of the cycle into the receive image (the inputs'
 * default values), inside a claim: the application's copy does not take a
 * half of it. */
void EcatProcessImageBeginStore(EcatProcessImage* image);
void EcatProcessImageEndStore(EcatProcessImage* image);

/* ---- One user of the receive input image at a time ----
 * Answers (SetInputs), the inputs' default values after lost answers and
 * forced inputs store into the receive image; the post-read step hands it to
 * the application's task, the gateways and the slave-to-slave copy. Each
 * holds the claim while it works, so a task never sees a mix of defaults and
 * an answer, nor an answer landing under it; the application's copies keep
 * to the store count. Taken before the image's lock, never inside it.
 * A thread that runs a bus cycle (between CycleThreadBegin and End) never
 * waits: its claim fails when another thread holds the image, and the caller
 * leaves its work for a later cycle. Any other thread waits in steps, at
 * most about a second (a holder preempted by a stalled machine), then fails.
 * Re-entrant on the thread that holds it. Result: 0 not claimed (nothing may
 * be touched), ECAT_PI_CLAIMED, or ECAT_PI_CLAIM_NESTED (already held by
 * this thread); hand it back to Release. */
#define ECAT_PI_CLAIMED 1
#define ECAT_PI_CLAIM_NESTED 2
int EcatProcessImageClaimBus(EcatProcessImage* image);
/* The same, never waiting on any thread: for work that a later cycle or pass
 * repeats anyway (the inputs' default values). */
int EcatProcessImageTryClaimBus(EcatProcessImage* image);
void EcatProcessImageReleaseBus(EcatProcessImage* image, int claim);
void EcatProcessImageCycleThreadBegin(void);
void EcatProcessImageCycleThreadEnd(void);
/* From the send image (sendSide 1, no lock; stamps the take) or the
 * application image (under the lock). The send side is read as a take:
 * inside this thread's take its source, else within a take of its own. */
uint32_t EcatProcessImageGetOutputs(EcatProcessImage* image, uint32_t offset, void* buffer, uint32_t length,
                                    uint8_t sendSide);
/* Between a start and a done write without data (no wait): each application
 * byte becomes (data AND mask) OR (byte AND NOT mask), or data without a
 * mask. */
uint32_t EcatProcessImageSetOutputs(EcatProcessImage* image, uint32_t offset, const void* data, const void* mask,
                                    uint32_t length);
/* 0x8015 null master or buffer, 0x8007 not configured, 0x8002 out of range.
 * While the RT thread does not run, or with receiveSide set, the receive
 * image is read; otherwise a read protocol (start, done) refreshes the
 * application image, which is then read. */
uint32_t EcatMasterGetProcessImageInputs(EcatMaster* master, uint32_t offset, void* buffer, uint32_t length,
                                         uint8_t receiveSide);
/* 0x8015 null master or data, 0x8007 not configured, 0x8002 out of range;
 * mask may be null. */
uint32_t EcatMasterSetProcessImageOutputs(EcatMaster* master, uint32_t offset, const void* data, const void* mask,
                                          uint32_t length);

/* ---- The send output image between the post-read step and the cycle ----
 * The post-read step's writers change the send image in place while a later
 * cycle's thread may fill frames from it. Lend before those writes and hand
 * back after them: the lend waits (outside any lock) until no take runs,
 * copies the send image into takenOutputs (under the image's lock, so no
 * publish lands half in it), marks the outputs lent and waits for the takes
 * that began before the mark. A take never waits: begun while the outputs are
 * lent it reads takenOutputs (the last whole image), else the send image.
 * One lend at a time; on the thread that holds it a take reads the send image
 * (the lender's own writes). A thread that runs a bus cycle
 * (EcatProcessImageCycleThreadBegin) only tries a bounded number of times;
 * any other waits in steps, at most about a second (a take preempted by a
 * stalled machine). Result: 0 not lent (the writers must leave the send image
 * alone: another lend holds it, this thread has a take open, or the takes did
 * not end in time), ECAT_PI_LENT, or ECAT_PI_LENT_ALREADY (this thread holds
 * the lend, or the image has no outputs); hand it back to Return, which
 * allocates nothing. A publish of the application image (DoneWriteOutputs)
 * while another thread has the outputs lent would land in the middle of
 * their writer's: the cycle's own at the end of its take is left out (the
 * next take's end publishes again), any other is held back and lands at the
 * return (under the lock; with writers counted, the last of them publishes
 * it). */
#define ECAT_PI_LENT 1
#define ECAT_PI_LENT_ALREADY 2
int EcatProcessImageLendOutputs(EcatProcessImage* image);
void EcatProcessImageReturnOutputs(EcatProcessImage* image, int lent);
/* Around the cycle's fill of output datagrams (all frames of one send): the
 * take picks its source once, and every send-side GetOutputs of this thread
 * inside it reads that source. Nested takes of the same image share the
 * outermost one's; a take of a second image inside one leaves each read of
 * it to a take of its own. Never waits, allocates nothing; null is ignored. */
void EcatProcessImageBeginTake(EcatProcessImage* image);
void EcatProcessImageEndTake(EcatProcessImage* image);

/* ---- Shadow pointers: the bus-side images themselves, no lock ---- */

/* The receive input image, the send output image; 0x8002 null argument. */
uint32_t EcatMasterGetPIShadowInputData(EcatMaster* master, uint8_t** data);
uint32_t EcatMasterGetPIShadowOutputData(EcatMaster* master, uint8_t** data);
/* Image and size; 0x8015 (inputs) and 0x8002 (outputs) on a null argument. */
uint32_t EcatProcessImageReadInputsShadow(EcatProcessImage* image, uint8_t** data, uint32_t* size);
uint32_t EcatProcessImageReadOutputsShadow(EcatProcessImage* image, uint8_t** data, uint32_t* size);

/* ---- Read and write protocol ---- */

/* Reader count up. The outermost reader copies the receive image into the
 * application image and moves the read stamp to the store stamp. Hands out
 * the application image and its size (either out may be null) and returns 0
 * for the first read of a run and when exactly one cycle was stored since the
 * previous read, 0x210 when more were (inputs lost), 0x220 when none was and
 * for every nested reader (no copy). 0x8015 null image. */
uint32_t EcatProcessImageStartReadInputs(EcatProcessImage* image, uint8_t** data, uint32_t* size);
/* Reader count down, not below 0. */
uint32_t EcatProcessImageDoneReadInputs(EcatProcessImage* image);
/* Writer count up; with data wanted and outputs forced, the forced bits of
 * the application image take their forced values first. Hands out the
 * application image and its size (either may be null). 0x8015 null image. */
uint32_t EcatProcessImageStartWriteOutputs(EcatProcessImage* image, uint8_t** data, uint32_t* size);
/* Writer count down (not below 0). While other writers are active: with wait
 * set, release the lock in steps of 10 us until none is; without, copy data
 * and return 0 (the last writer publishes). Then copy data (the smaller of
 * length and the output size; null copies nothing), stamp the write, and
 * publish the send image (forced bits from the forced values). Result for a
 * call with data: 0 in the same cycle as the previous write or one later,
 * 0x210 more than one later, 0x220 when the stamp lies before the previous
 * write's (32-bit differences taken as signed); 0 without data. */
uint32_t EcatProcessImageDoneWriteOutputs(EcatProcessImage* image, const void* data, uint32_t length, uint8_t wait);
/* The same without reader and writer counts and without waiting: every
 * start read copies, a done read does nothing, every done write publishes. */
uint32_t EcatProcessImageStartReadInputsEx(EcatProcessImage* image, uint8_t** data, uint32_t* size);
uint32_t EcatProcessImageDoneReadInputsEx(EcatProcessImage* image);
uint32_t EcatProcessImageStartWriteOutputsEx(EcatProcessImage* image, uint8_t** data, uint32_t* size);
uint32_t EcatProcessImageDoneWriteOutputsEx(EcatProcessImage* image, const void* data, uint32_t length);
/* The post-read step of every cycle: while outputs are forced, every byte
 * with mask bits takes the forced bits in the application image, and the
 * send image takes the application's unforced bits with the forced ones.
 * Allocates nothing. 0x8015 null master or image. */
uint32_t EcatProcessImageUpdateWithForcedOutputs(EcatMaster* master);

/* ---- Forcing: bit counts 1..64, starting anywhere in a byte ---- */

/* Pins bitCount bits from bitOffset to the little-endian value of the
 * caller's (bitCount + 7) / 8 bytes, then applies them at once (inputs into
 * the receive image, outputs through SetOutputs). 0x8015 null, 0x8002 a count
 * outside 1..64 or a failed apply, 0x8042 a range beyond the image. */
uint32_t EcatProcessImageForceInput(EcatProcessImage* image, uint32_t bitOffset, const void* value, uint32_t bitCount);
uint32_t EcatProcessImageForceOutput(EcatProcessImage* image, uint32_t bitOffset, const void* value,
                                     uint32_t bitCount);
/* Releases those bits; the forced flag clears with the last one. 0x8002 a
 * count outside 1..64; a range beyond the image returns 0 unchanged. */
uint32_t EcatProcessImageUnforceInput(EcatProcessImage* image, uint32_t bitOffset, uint32_t bitCount);
uint32_t EcatProcessImageUnforceOutput(EcatProcessImage* image, uint32_t bitOffset, uint32_t bitCount);
/* Up to *length bytes of the mask; *length becomes the number copied.
 * 0x8015 null argument. */
uint32_t EcatProcessImageGetInputsMask(EcatProcessImage* image, void* buffer, uint32_t* length);
uint32_t EcatProcessImageGetOutputsMask(EcatProcessImage* image, void* buffer, uint32_t* length);

/* ---- Variables of the image (bit fields: ecatbitfield.h) ---- */

/* A field of 1..32 bits of the application input image, read under a read
 * protocol. 0x8002 a count outside 1..32, a null destination, or a field
 * beyond the image (or no image); 0x803A while the RT thread does not run. */
uint32_t EcatMasterGetProcessImageInputVariable(EcatMaster* master, uint32_t bitCount, uint32_t bitOffset,
                                                uint32_t* destination);
/* The low bitCount bits of value (1..32) straight into the receive image,
 * respectively the send image, without the lock. 0x8002 a count outside
 * 1..32 or a field beyond the image (or no image). */
uint32_t EcatMasterSetProcessImageInputVariable(EcatMaster* master, uint32_t bitCount, uint32_t bitOffset,
                                                uint32_t value);
uint32_t EcatMasterSetProcessImageOutputVariable(EcatMaster* master, uint32_t bitCount, uint32_t bitOffset,
                                                 uint32_t value);

/* ---- Snapshots ---- */

/* Samples bitCount bits (1..32, respectively 1..64) at bitOffset of the
 * receive input image (source 1) or the send output image (as a take reads
 * it: the lend's copy while the outputs are lent) in sampleCount
 * cycles, one every interval + 1 cycles, into results; blocks until done,
 * waking once a cycle time (1 ms without one). The master forgets the request
 * before the call returns. Codes: 0x8015 null master or results, 0x8017 while
 * the RT thread does not run, 0x8002 a bad count, no samples wanted or a
 * field beyond the image ((offset + count + 7) / 8 above its size), 0x803F
 * while another snapshot runs, 0x9067 when a stop or a cycle without link
 * ended it, else 0. */
uint32_t EcatMasterGetPIInputsSnapshot(EcatMaster* master, uint8_t source, uint16_t bitOffset, uint16_t bitCount,
                                       uint16_t interval, uint32_t sampleCount, uint32_t* results);
uint32_t EcatMasterGetProcessImageSnapshot(EcatMaster* master, uint8_t source, uint16_t bitOffset, uint16_t bitCount,
                                           uint16_t interval, uint32_t sampleCount, uint64_t* results);
/* The cycle's sampling: serves the pending request for snapshot cycle number
 * cycle (a count that rises by one every cycle; a second call with the same
 * number samples nothing) and releases it when it is done. Under the lock;
 * allocates nothing. */
void EcatMasterSnapshotSample(EcatMaster* master, uint32_t cycle);
/* Once per cycle after its frames went out: the image's snapshot cycle
 * number + 1, then EcatMasterSnapshotSample. */
void EcatMasterSnapshotServe(EcatMaster* master);
/* A stop, or a cycle that finds no link: a pending request ends with 0x9067
 * and is released. */
void EcatMasterSnapshotCancel(EcatMaster* master);

#ifdef __cplusplus
}
#endif

#endif
