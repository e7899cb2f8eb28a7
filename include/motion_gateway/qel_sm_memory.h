/* Synchronised memory of the motion proxy server: memory blocks mirrored over
 * one TCP connection, each under a small id on both sides, sent whole or as
 * patches of the changed 32-bit words.
 *
 * A memory (QelSmMemory) is created with a kind that fixes its direction and
 * wire form, then attached under an id to a connection (QelSmConnection). The
 * side that sends calls QelSmMemorySet after changing the data; the side that
 * receives is woken on its new-data event by the connection's receiver thread
 * and takes the content with QelSmMemoryGet.
 *
 * Locking: the connection's slot guard covers attach, detach and the
 * receiver's look-ups; each memory's guard covers its shadow against the copy
 * in Get. The receiver keeps the memory of the frame in progress held, and a
 * detach waits for that frame. A memory is sent from one thread at a time
 * (Set takes no lock). Set, Get and the receiver's steady path allocate
 * nothing.
 *
 * Wire format, little-endian: frame = u32 id, u32 body length L, L bytes.
 * Whole kinds: the block's size bytes. Patched kinds: u32 op, then op 0
 * nothing (L = 4); op 1 B bitmap bytes (bit i set for each changed word i)
 * and the changed words in ascending order (L = 4 + B + 4 x count); op 2 all
 * W words (L = 4 + 4W). */
#ifndef QEL_MOTION_GATEWAY_QEL_SM_MEMORY_H
#define QEL_MOTION_GATEWAY_QEL_SM_MEMORY_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "host_os/qel_osal.h"
#include "motion_gateway/qel_ps_result.h"

#define QEL_PROXY_API __attribute__((visibility("default")))

/* Memory kinds. */
#define QEL_SM_SEND_WHOLE 0u
#define QEL_SM_RECEIVE_WHOLE 1u
#define QEL_SM_SEND_PATCH 2u
#define QEL_SM_RECEIVE_PATCH 3u

/* Patch ops. */
#define QEL_SM_PATCH_NONE 0u
#define QEL_SM_PATCH_DELTA 1u
#define QEL_SM_PATCH_FULL 2u

/* Pacing defaults of a connection, microseconds. */
#define QEL_SM_LOWER_BOUND_US 1000u
#define QEL_SM_UPPER_BOUND_US 100000u

/* Frame header bytes; body pieces the receiver drops at a time. */
#define QEL_SM_FRAME_HEADER 8u
#define QEL_SM_DRAIN_PIECE 128u

/* Room QelSmPatchToString needs, terminator included. */
#define QEL_SM_PATCH_TEXT_SIZE 160u

/* Patch work area for a block of W words (capacity C = 4W). */
typedef struct QelSmPatch {
  uint32_t capacity;       /* C, a nonzero multiple of 4 */
  uint32_t bitmap_bytes;   /* B: ceil(W / 8) rounded up to a multiple of 4 */
  uint32_t chunk_capacity; /* K = (C - B) / 4: at K changed words a full patch is shorter */
  uint8_t* buffer;         /* C + 4 bytes: the body as it goes on the wire */
  uint32_t length;         /* bytes of buffer in use */
  uint32_t chunk_size;     /* words the body carries (changed words, or W for a full patch) */
} QelSmPatch;

typedef struct QelSmMemory QelSmMemory;
typedef struct QelSmConnection QelSmConnection;

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Memory ---- */

/* Creates a zero-filled, unattached memory of size bytes. 1 for a null out or
 * a kind above 3, 17 for size 0, 2 when an allocation fails, 12 when the
 * guard cannot be created, 11 when the new-data event (receiving kinds, manual
 * reset) cannot. Nothing is left behind on failure. */
QEL_PROXY_API uint32_t QelSmMemoryCreate(uint32_t kind, uint32_t size, QelSmMemory** memory);
/* Detaches the memory if attached and frees it; null does nothing. */
QEL_PROXY_API void QelSmMemoryRelease(QelSmMemory* memory);
/* Bytes of the block (0 for null). */
QEL_PROXY_API uint32_t QelSmMemorySize(const QelSmMemory* memory);
/* The user's copy, ceil(size / 4) words (null for null). */
QEL_PROXY_API void* QelSmMemoryData(QelSmMemory* memory);
/* Nonzero when the memory has an id and a connection. */
QEL_PROXY_API uint32_t QelSmMemoryIsAttached(const QelSmMemory* memory);
/* Sends the data: whole (kind 0) or as a patch paced by the connection's
 * bounds (kind 2; may send nothing). 1 null, 16 receiving kind, 8 not
 * attached, 21 short send. */
QEL_PROXY_API uint32_t QelSmMemorySet(QelSmMemory* memory);
/* Waits up to timeout µs (0 polls, QEL_OSAL_WAIT_FOREVER without limit) for
 * new data, copies the last received content into the data, resets the event
 * and hands out the data pointer. 1 null memory or out, 16 sending kind, 8 not
 * attached, 15 nothing new in time, 19 the wait failed. */
QEL_PROXY_API uint32_t QelSmMemoryGet(QelSmMemory* memory, uint32_t timeout, void** data);
/* Changes the size, keeping the common prefix of data and shadow; the size
 * afterwards (0 for null). 0 or the same size change nothing; when an
 * allocation fails the memory stays as it was. */
QEL_PROXY_API uint32_t QelSmMemoryResize(QelSmMemory* memory, uint32_t size);
/* XOR of the length / 4 whole words at words (0 below 4 bytes). */
QEL_PROXY_API uint32_t QelSmMemoryHash(const void* words, uint32_t length);

/* ---- Connection ---- */

/* Opens a connection on socket (taken over: Close releases it). user is kept
 * and never read. 1 null out, 2 allocation, 12 guard. */
QEL_PROXY_API uint32_t QelSmConnectionOpen(QelSmConnection** connection, QelOsalHandle socket, uint32_t user);
/* Starts the receiver thread "SmConnection processor" at FIFO priority + 2.
 * 1 null, 10 the thread cannot start, 22 its scheduling is refused (the
 * thread runs; Close ends it). The connection stays open on failure. */
QEL_PROXY_API uint32_t QelSmConnectionStart(QelSmConnection* connection, int32_t priority);
/* Releases the old socket, joins the receiver and starts a new one on
 * socket; 1, 10 or 22 as Start. */
QEL_PROXY_API uint32_t QelSmConnectionReconnect(QelSmConnection* connection, QelOsalHandle socket);
/* 1 null, 14 id 0 or above 255, 7 slot taken or memory attached elsewhere. */
QEL_PROXY_API uint32_t QelSmConnectionAttachMemory(QelSmConnection* connection, QelSmMemory* memory, uint32_t id);
/* 1 null, 8 not attached here. Waits for a frame in progress on the memory. */
QEL_PROXY_API uint32_t QelSmConnectionDetachMemory(QelSmConnection* connection, QelSmMemory* memory);
QEL_PROXY_API uint32_t QelSmConnectionSetCommunicationLowerBound(QelSmConnection* connection, uint32_t us);
QEL_PROXY_API uint32_t QelSmConnectionSetCommunicationUpperBound(QelSmConnection* connection, uint32_t us);
/* The send of QelSmMemorySet without its checks. */
QEL_PROXY_API uint32_t QelSmConnectionSend(QelSmConnection* connection, QelSmMemory* memory);
/* Releases the socket (ends the receiver's reads; a socket already released
 * by its owner is not released twice), joins the receiver, detaches every
 * memory and frees the connection. Null does nothing. */
QEL_PROXY_API void QelSmConnectionClose(QelSmConnection* connection);

/* ---- Bitmaps and patches ---- */

QEL_PROXY_API void BitmapBitSet(uint8_t* bitmap, uint32_t bit);
QEL_PROXY_API void BitmapBitClear(uint8_t* bitmap, uint32_t bit);
QEL_PROXY_API uint32_t BitmapBitGet(const uint8_t* bitmap, uint32_t bit);
/* Prints lines of ten "%2d:%d " pairs (bit, value) for bits 0..bits-1. */
QEL_PROXY_API void PrintBitmap(const uint8_t* bitmap, uint32_t bits);

/* Sets up a work area for capacity bytes. 1 null, 23 capacity 0 or not a
 * multiple of 4, 2 allocation. */
QEL_PROXY_API uint32_t QelSmPatchCreate(QelSmPatch* patch, uint32_t capacity);
/* Frees the buffer and clears the area; null does nothing. */
QEL_PROXY_API void QelSmPatchRelease(QelSmPatch* patch);
/* Builds the patch from old to new (each capacity bytes): op 0 when equal,
 * op 1 with the changed words, op 2 once K words changed. Deterministic. */
QEL_PROXY_API uint32_t QelSmPatchGet(QelSmPatch* patch, const void* old_words, const void* new_words);
/* Checks a received body of length bytes and takes it into the area. 23 for
 * a length below 4 or above C + 4, an op 1 shorter than its bitmap and the
 * values of its set bits below W, or an op 2 of another length than C + 4
 * ("Received patch size [%d] mismatch.\n"); 24 for an op above 2. */
QEL_PROXY_API uint32_t QelSmPatchParse(QelSmPatch* patch, const void* body, uint32_t length);
/* Applies the parsed patch to words (C bytes). 23 for a body that does not
 * fit (logged), 24 for an unknown op. */
QEL_PROXY_API uint32_t QelSmPatchApply(const QelSmPatch* patch, void* words);
/* Writes "op code: %d, data size: %d, data cap: %d, chunk size: %d, chunk
 * cap: %d, hash: %d.\n" into text (QEL_SM_PATCH_TEXT_SIZE bytes). */
QEL_PROXY_API void QelSmPatchToString(const QelSmPatch* patch, char* text);

/* ---- Log sink ---- */

typedef int (*QelProxyLogCallback)(const char* format, va_list arguments);
/* Replaces the sink (initially vprintf); null drops every line. */
QEL_PROXY_API void QelProxySetLogCallback(QelProxyLogCallback callback);
QEL_PROXY_API void QelProxyLogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
