/* Stand-in for the host framework's OS abstraction layer (libhost_os): only
 * the calls this system makes, with the behaviour it relies on. */
#ifndef QEL_HOST_OS_QEL_OSAL_H
#define QEL_HOST_OS_QEL_OSAL_H

#include <stddef.h>
#include <stdint.h>

#define QEL_OSAL_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* A block of at least size bytes, or null. */
QEL_OSAL_API void* QelOsalMemAlloc(size_t size);
QEL_OSAL_API void QelOsalMemFree(void* block);

/* Files: an opaque handle, null when the file cannot be opened. */
QEL_OSAL_API void* QelOsalFileOpen(const char* path, const char* mode);
/* Bytes read, 0 at the end of the file, negative on a read error. */
QEL_OSAL_API int32_t QelOsalFileRead(void* file, void* buffer, uint32_t size);
QEL_OSAL_API int32_t QelOsalFileClose(void* file);

/* Gives up the processor once. */
QEL_OSAL_API void QelOsalThreadYield(void);

/* Test hook: the next count calls of QelOsalMemAlloc return null; also
 * disarms QelOsalTestFailAllocationAfter. */
QEL_OSAL_API void QelOsalTestFailNextAllocations(uint32_t count);
/* Test hook: the next skip calls of QelOsalMemAlloc succeed, the one after
 * them returns null. */
QEL_OSAL_API void QelOsalTestFailAllocationAfter(uint32_t skip);
/* Test hook: blocks handed out by QelOsalMemAlloc and not yet freed. */
QEL_OSAL_API int64_t QelOsalTestLiveAllocations(void);
/* Test hook: the next count calls of QelOsalFileRead return -1. */
QEL_OSAL_API void QelOsalTestFailNextReads(uint32_t count);
/* Test hook: calls of QelOsalThreadYield so far. */
QEL_OSAL_API uint64_t QelOsalTestYieldCount(void);

#ifdef __cplusplus
}
#endif

#endif
