/* The fieldbus service plug-in for master interface 1.5
 * (libservice_ecatmqel15_core): its service configuration, the bring-up and
 * release of a master, the process-image interface through which the
 * service reaches one running master, and the cycle sync event that paces
 * the host's motion cycle on the bus cycle. Every master call goes through
 * the binding of qel_binding.h; results are master result codes.
 *
 * Threads: bring-up and release run on the set-up thread. The master's
 * cyclic thread sets the sync event (QELSyncExtCtrlTaskHandler); the host's
 * cycle thread waits in the interface's sync wait and then runs the lock and
 * unlock functions. Set and wait meet under the event's mutex. */
#ifndef SERVICE_ECATMQEL15_QEL_ECATMQEL15_H
#define SERVICE_ECATMQEL15_QEL_ECATMQEL15_H

#include <stdint.h>

#include "service_ecatmqel15/qel_binding.h"
#include "service_ecatmqel15/qel_service_config.h"

/* The cycle sync event: auto-reset, set by the master after each input
 * update, consumed by one wait. */
typedef struct QelSyncEvent QelSyncEvent;

/* Options of QELSyncCreate. */
typedef struct QelSyncOptions {
  char name[64];   /* kept, at most 63 characters */
  uint8_t install; /* non-zero: install the master's hook */
} QelSyncOptions;

typedef struct QelEcatmqel15ProcessImageInterface QelEcatmqel15ProcessImageInterface;

/* A lock or unlock function of the interface: its master result. */
typedef uint32_t (*QelEcatmqel15PiFunction)(QelEcatmqel15ProcessImageInterface* pi);
/* The sync wait, in the form the host's cycle processor installs
 * (argument: the interface): 0 lets the cycle run. */
typedef uint32_t (*QelEcatmqel15SyncWait)(void* pi);

/* The interface record (fields in this order). The buffers follow the
 * master's image sizes at every resize and belong to the interface. */
struct QelEcatmqel15ProcessImageInterface {
  uint32_t master;
  QelEcatmqel15PiFunction inputLock;   /* copies the input image into inputBuffer */
  QelEcatmqel15PiFunction inputUnlock; /* ends that read */
  uint8_t* inputBuffer;
  uint16_t inputSize;
  QelEcatmqel15PiFunction outputLock;   /* copies the output image into outputBuffer */
  QelEcatmqel15PiFunction outputUnlock; /* hands outputBuffer back as the new output image */
  uint8_t* outputBuffer;
  uint16_t outputSize;
  QelEcatmqel15SyncWait syncWait;
  QelSyncEvent* sync;
};

/* Longest wait of the default sync wait: far above any bus cycle, short
 * enough that a master that stopped cycling (remote stop, disconnect) frees
 * the host's cycle and the paths that take its cycle lock. */
#define QEL_ECATMQEL15_SYNC_WAIT_BOUND_NS 1000000000ull

/* Message codes of the interface, source "PI". */
#define QEL_ECATMQEL15_MSG_PI_SIZES 0x60002001u   /* {u32 input size, u32 output size} */
#define QEL_ECATMQEL15_MSG_PI_WARNING 0x40002002u /* {24-character function name} */
#define QEL_ECATMQEL15_MSG_PI_FAILURE 0x30002003u /* {24-character name, u32 result, u32 buffer size} */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Bring-up and release (progress lines on standard output) ---- */

/* Creates a master, connects it (the adapter named, else the one at the
 * adapter index of the built-in driver's list), loads the ENI file in pieces
 * of 512 bytes, starts the cycle, sets the auto-recovery time-out, requests
 * Operational and polls the state once a second up to the auto-recovery
 * value (at least once; not reaching Operational is no failure). 0 and
 * *master; 0x8002 null master, configuration or ENI path, or a file that
 * cannot be opened; 0x8003 an adapter index beyond the list; 0x8001 no
 * memory; else the failing call's result (the master made so far is taken
 * down again). */
QEL15_API uint32_t Ecatmqel15MasterCreate(uint32_t* master, const QelServiceEMConfig* config);
/* Requests Init (then waits 3 s), stops the cycle, disconnects and frees the
 * master, each step whatever the one before gave. 0 does nothing. */
QEL15_API void Ecatmqel15MasterRelease(uint32_t master);

/* ---- Process-image interface ---- */

/* A new interface for master with its sync event installed as the master's
 * hook and its buffers sized: 0; 0x8015 null out or master 0; 0x8001 no
 * memory; else the event's result (nothing is left). */
QEL15_API uint32_t QelEcatmqel15ProcessImageCreate(QelEcatmqel15ProcessImageInterface** pi, uint32_t master);
/* Resizes the buffers whose size the master's image changed and posts
 * QEL_ECATMQEL15_MSG_PI_SIZES: the size query's result; 0x8015 null; 0x8001
 * when a buffer cannot be resized (its size becomes 0). */
QEL15_API uint32_t QelEcatmqel15ProcessImageResize(QelEcatmqel15ProcessImageInterface* pi);
/* Removes the hook, frees the event, the buffers and the record; null does
 * nothing. */
QEL15_API void QelEcatmqel15ProcessImageRelease(QelEcatmqel15ProcessImageInterface* pi);
/* Does nothing: the event is installed at creation. */
QEL15_API void QelEcatmqel15ProcessImageSetEvent(QelEcatmqel15ProcessImageInterface* pi);

/* ---- Cycle sync event ---- */

/* A new event in *event, its hook installed on master unless the options
 * say otherwise: 0; 0x8015 master 0 or null out; 0x8001 no memory; 0x8041
 * the mutex or condition cannot be set up; the hook's refusal (nothing is
 * left). */
QEL15_API uint32_t QELSyncCreate(uint32_t master, const QelSyncOptions* options, QelSyncEvent** event);
/* The master's hook (EcatExtCtrlTaskHandler): sets event; 0. */
QEL15_API uint32_t QELSyncExtCtrlTaskHandler(void* event, uint8_t* inputs, uint8_t* outputs);
/* Sets the event and wakes every waiter; 0x8015 null. */
QEL15_API uint32_t QELSyncSet(QelSyncEvent* event);
/* Clears the event; 0x8015 null. */
QEL15_API uint32_t QELSyncReset(QelSyncEvent* event);
/* Waits until the event is set and consumes it: 0; 0x8018 when timeoutNs
 * (all ones: no limit) passed first; 0x8015 null. */
QEL15_API uint32_t QELSyncWait(QelSyncEvent* event, uint64_t timeoutNs);
/* Removes the master's hook (which returns once no call of it runs), then
 * frees the event; 0x8015 null. */
QEL15_API uint32_t QELSyncDestroy(uint32_t master, QelSyncEvent* event);

#ifdef __cplusplus
}

namespace Qel {
/* The master's text of code (at most 255 characters) in one static buffer
 * shared by all callers; "Unknown" when the master has none. */
QEL15_API const char* EcatMQEL15GetErrorDescription(uint32_t code);
}  // namespace Qel
#endif

#endif
