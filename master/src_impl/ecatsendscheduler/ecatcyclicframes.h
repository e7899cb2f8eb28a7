/* The cyclic exchange of the send scheduler: the frames of one bus cycle,
 * either pre-built once per master state (the prepared frames, index 65 +
 * entry, see Late answers) or assembled by the cycle and handed over as read and write lists
 * (EcatSendSchedulerSendFrameEx); the post-read and post-write steps that
 * follow their answers; and what the frame walk does with a master cyclic
 * answer (kEcatCyclicFrameHooks, every master's frame hooks).
 *
 * Prepared frames. The configuration's frames are grouped by cycle-time
 * factor k (0..62; group k goes out every k + 1 calls). In each group the
 * commands that go out in the master state form a read list and a write list
 * (output-only commands APWR, FPWR, BWR and LWR not owned by distributed
 * clocks, when the configuration asks for separate I/O update or when
 * "scheduler.autoseparateio" is set and the master has no own cycle time),
 * packed in order into frames: read frames of send flags 1 (separate I/O) or
 * 3, then write frames of flags 16 (own cycle time) or 2. Later sends rebuild
 * only output data, index and more-follows bits (the headers are cached).
 *
 * One call sends one request on the scheduler's exchange record: when its
 * last frame is answered (or lost) the post step runs once, on the thread
 * that completed it and without a lock held: for inputs the post-read
 * callback and, after a combined call (flags 3) with separate I/O, the output
 * frames (16 with own cycle time, else 2) as a request of their own whose end
 * runs the post-write callback. A new request abandons one still open.
 *
 * Late answers. Every cyclic send (prepared or of the cyclic queue) takes a
 * stamp; an answer is dropped, never walked, when it comes after its frame's
 * deadline, when a newer send of the same frame replaced it, or when one of
 * its commands already took the answer of a newer send: inputs never go back
 * in time. Each drop counts in the scheduler's staleAnswers and in the trace
 * ring's class of lost frames (the statistics' trace counters). A prepared
 * frame goes out on its own index 65 + entry while no answer of an earlier
 * send on that index is away; otherwise on the first free index above the
 * entries (free: its answer came, or ECAT_SCHEDULER_INDEX_HOLD_NS, a
 * second, passed since its send), so that a late answer can never pass for
 * the answer of a newer send; when every index waits the frame is not sent
 * and counts as lost. The cyclic queue's slots (index 1..64) are held the
 * same way once their frame was given up without its answer.
 *
 * A prepared frame whose previous send is still pending past its deadline is
 * lost: the cyclic update's framesLost hook runs for its commands (0x8010);
 * in redundancy mode it goes out once on the other adapter than before,
 * between the DC module's resendBegin and resendEnd; a failing send does the
 * same but for the resend. An answer whose walk failed is resent once as
 * the scheduler's queues do (ecatsendscheduler.h).
 *
 * Locks: "ECAT_CYCLIC_QUEUE" guards the prepared frames and the write list;
 * preparation, sends and answers all take it, so a preparation never meets a
 * send. Each send (prepared frames, SendFrameEx's read list, its write list)
 * fills its output datagrams inside one take of the process image's outputs
 * (EcatProcessImageBeginTake): while the post-read step's writers have them
 * lent, the frames carry the whole image from before those writes, and the
 * send never waits for them. With "master.runtime.forcepiconsistency" the
 * master also counts itself as a writer of the process image while it fills
 * prepared output frames, so the send side changes only between two takes
 * (the last writer done publishes it). Nothing here allocates after
 * EcatSendSchedulerInitialize. */
#ifndef ECAT_SRC_IMPL_ECATCYCLICFRAMES_H
#define ECAT_SRC_IMPL_ECATCYCLICFRAMES_H

#include <stdint.h>

#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The exchange of one cycle from lists: the write list (and its step) is kept
 * in the scheduler; the read commands go out at priority 255; when all are
 * answered or lost EcatPostSendFrameCallback runs the post-read step and
 * sends the write list at priority 254, whose end runs the post-write step.
 * Without read commands the post-read step runs at once, then the writes; an
 * empty write list runs the post-write step at once. The commands stay the
 * caller's (the queues take references while frames are out). Codes: 0x8015
 * null scheduler, master or list (or entry); 0x8002 a priority other than
 * 255; 0x8001 more write commands than the configuration has cyclic
 * commands; else the read send's code. */
uint32_t EcatSendSchedulerSendFrameEx(EcatSendScheduler* scheduler, EcatCommand* const* readCommands,
                                      uint16_t readCount, EcatSendPostCallback postRead, void* readUser,
                                      EcatCommand* const* writeCommands, uint16_t writeCount,
                                      EcatSendPostCallback postWrite, void* writeUser, int16_t adapterRequest,
                                      uint16_t priority);
/* The end of SendFrameEx's read request (user: the scheduler). */
void EcatPostSendFrameCallback(void* scheduler, uint32_t result);

/* Builds the prepared frames for the master's state under
 * "ECAT_CYCLIC_QUEUE" and keeps the two steps for their requests. Codes:
 * 0x8015 null; 0x9050 a frame with a shift factor, 0x9051 a non-zero factor
 * without "ForcePreparedFrames" (both at once, nothing traced); 0x904F a
 * factor above 62 or a frame without commands, 0x8029 more than 63 frames,
 * 0x803F not initialised, or a build error (these traced "Unable prebuild
 * the ethernet frames."). Every failure leaves no prepared frame; so does a
 * configuration without frames (0). */
uint32_t EcatSendSchedulerPrepareCyclicFramesForSending(EcatSendScheduler* scheduler, EcatSendPostCallback postRead,
                                                        void* readUser, EcatSendPostCallback postWrite,
                                                        void* writeUser);
/* Sends the prepared frames whose send flags share a bit with flags and whose
 * group is due (see the top). Returns 0; 0x8010 when a frame was lost or
 * could not be sent; 0x8015 null; 0x803F without prepared frames (nothing
 * runs). */
uint32_t EcatSendSchedulerSendPreparedFrames(EcatSendScheduler* scheduler, uint8_t flags);
/* The end of a prepared-frame request sent with flags: the post-read step
 * (and, for flags 3 with separate I/O, the output frames) for inputs, the
 * post-write step for outputs. */
void EcatPostSendPreparedFrameCallback(EcatSendScheduler* scheduler, uint8_t flags, uint32_t result);

/* The choice of cyclic commands for a cycle, shared by prepared frames and
 * the frames a cycle assembles: writes only (APWR, FPWR, BWR, LWR) go to the
 * write list of a separate I/O update; a command in the master's list of
 * mailbox-state commands; some active slave with an owner address and an AL
 * state the command is sent in (always, without an owner list). 1 or 0. */
int EcatCyclicCommandIsOutputOnly(const EcatCommand* command);
int EcatMasterIsMailboxStateCommand(const EcatMaster* master, const EcatCommand* command);
int EcatCyclicCommandOwnerOnline(const EcatMaster* master, const EcatCommand* command);

/* Every master's frame hooks: outputs from the send side of the process
 * image; a valid master cyclic answer is parsed by the DC module when it owns
 * the command, stored into the receive side at its input offset, and a
 * command in error gets its recovery event; a wrong working counter goes to
 * the cyclic update's commandError hook. */
extern const EcatFrameHooks kEcatCyclicFrameHooks;

#ifdef __cplusplus
}
#endif

#endif
