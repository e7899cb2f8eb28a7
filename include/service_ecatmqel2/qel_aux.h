/* The fieldbus service plug-in for master interface 2
 * (libservice_ecatmqel2_core): its auxiliary texts and bit helpers, its
 * sync event and its file wrappers, all with C linkage. Console lines of
 * the plug-in's threads print these texts; its runtime hand-shakes between
 * threads on the sync event; its ENI loader reads files through the
 * wrappers.
 *
 * Threads: every function may run on any thread. A text that a function
 * returns from its own buffer (QELAUXGetODObjectAccessString) stays valid
 * until that thread calls the same function again: the buffer is one per
 * thread, so texts of other threads never garble it. The sync event locks
 * its own mutex. */
#ifndef SERVICE_ECATMQEL2_QEL_AUX_H
#define SERVICE_ECATMQEL2_QEL_AUX_H

#include <stdint.h>
#include <stdio.h>

#include <ecatmqel/ecat_result.h>

#define QEL2_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Texts. Each returns a constant text, never null. ---- */

/* "TRUE" for a non-zero value, else "FALSE". */
QEL2_API const char* QELAUXGetBoolString(uint32_t value);
/* EtherCAT state 0, 1, 2, 3, 4 or 8; others "Invalid state". */
QEL2_API const char* QELAUXGetStateString(uint32_t state);
/* Process-image data type 0 to 45; others "Invalid data type". */
QEL2_API const char* QELAUXGetDataTypeString(uint32_t type);
/* Object-dictionary object code; unknown codes "UNKNOWN". */
QEL2_API const char* QELAUXGetODObjectCodeString(uint32_t code);
/* Object-dictionary data type: 64-95 "VENDOR SPECIFIC", above 95
 * "DEVICE PROFILE SPECIFIC", unknown codes below 64 "UNKNOWN". */
QEL2_API const char* QELAUXGetODDataTypeString(uint32_t type);
/* The access bits as text: "R:" and "W:" groups (P, S, O for bits 0-2 and
 * 3-5), "PDO:" (RX bit 6, TX bit 7), "BCKP " (bit 8), "STNG " (bit 9), each
 * group ending in a space; access 0 gives "". In the calling thread's
 * 40-byte buffer, valid until its next call of this function. */
QEL2_API const char* QELAUXGetODObjectAccessString(uint32_t access);
/* Does nothing; kept for callers that link it. */
QEL2_API void QELAUXDumpData(void* data);

/* ---- Bit helpers. Bit n is bit n % 8 of byte n / 8 (bit 0 least
 * significant); values of several bytes are stored lowest byte first. ---- */

/* Loads bitSize bits at bitOffset of buffer (bufferSize bytes) into
 * (bitSize + 7) / 8 bytes of destination, the unused high bits of its last
 * byte cleared. Byte-aligned variables of any size are copied; others hold
 * at most 64 bits. 0, or 0x8002 for a null pointer, a size of 0, a variable
 * not wholly inside the buffer or an unaligned one above 64 bits; a failure
 * writes nothing. */
QEL2_API uint32_t QELAUXLoadVarFromBuff(const uint8_t* buffer, uint32_t bufferSize, void* destination,
                                        uint32_t bitSize, uint32_t bitOffset);
/* Stores the low bitSize bits of source (little-endian) at bitOffset of
 * buffer, every other bit of the buffer unchanged. Results and limits as
 * the load; a failure writes nothing. */
QEL2_API uint32_t QELAUXSaveVarToBuff(uint8_t* buffer, uint32_t bufferSize, const void* source, uint32_t bitSize,
                                      uint32_t bitOffset);

/* ---- Sync event: auto-reset, set by one thread, consumed by one
 * successful wait. A null event gives 0x8002. ---- */

typedef struct QelEm2SyncEvent QelEm2SyncEvent;

#define QEL_SYNC_EVENT_INFINITE 0xFFFFFFFFu

/* A new, clear event, or null when out of memory. */
QEL2_API QelEm2SyncEvent* QELSyncEventCreate(void);
/* 0 when released; 0x8806 (the event kept) while a thread still waits on it
 * or holds its lock. */
QEL2_API uint32_t QELSyncEventDestroy(QelEm2SyncEvent* event);
/* Waits up to timeoutUs microseconds (QEL_SYNC_EVENT_INFINITE: no limit)
 * for the event and clears it: 0 signalled, 0x8018 time-out (at once for 0
 * on a clear event), 0x8806 a failed system call. */
QEL2_API uint32_t QELSyncEventWait(QelEm2SyncEvent* event, uint32_t timeoutUs);
/* Sets the event and wakes its waiters: 0, or 0x8806 when it was already
 * set (it stays set). */
QEL2_API uint32_t QELSyncEventSet(QelEm2SyncEvent* event);
/* Clears the event: 0. */
QEL2_API uint32_t QELSyncEventReset(QelEm2SyncEvent* event);

/* ---- File wrappers over C standard I/O (the stream comes first). ---- */

QEL2_API FILE* QELFileOpen(const char* path, const char* mode);
QEL2_API size_t QELFileRead(FILE* stream, void* buffer, size_t size, size_t count);
QEL2_API size_t QELFileWrite(FILE* stream, const void* buffer, size_t size, size_t count);
/* 1 at end of file, else 0. */
QEL2_API int32_t QELFileEof(FILE* stream);
QEL2_API int32_t QELFileClose(FILE* stream);
/* 1 when fseek succeeds, else 0 (unlike fseek). */
QEL2_API int32_t QELFileSeek(FILE* stream, int32_t offset, int32_t origin);
QEL2_API long QELFileTell(FILE* stream);
/* 1 when remove succeeds, else 0 (unlike remove). */
QEL2_API int32_t QELFileRemove(const char* path);

#ifdef __cplusplus
}
#endif

#endif
