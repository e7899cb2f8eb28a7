/* Stand-in for the host framework's OS abstraction layer (libhost_os): only
 * the calls this system makes, with the behaviour it relies on.
 *
 * Memory, files and yields are thin wrappers of the C library. Critical
 * sections, events, threads and sockets live in fixed tables inside the
 * library; their handles are 32-bit values on every build (kind, generation
 * and table index, never a pointer), so a handle of the wrong kind, a
 * destroyed handle and 0 are told apart from live ones. Creation and
 * destruction take a table lock; enter, leave, set and wait on a live handle
 * take no lock of the layer's own and allocate nothing (socket calls take the
 * socket table's lock briefly before and after the system call, never
 * during it). */
#ifndef QEL_HOST_OS_QEL_OSAL_H
#define QEL_HOST_OS_QEL_OSAL_H

#include <stddef.h>
#include <stdint.h>

#define QEL_OSAL_API __attribute__((visibility("default")))

typedef uint32_t QelOsalResult;
typedef uint32_t QelOsalHandle;

/* Results of the layer. */
#define QEL_OSAL_OK 0u
/* A null pointer, a policy or priority out of range, unknown flags. */
#define QEL_OSAL_E_ARGUMENT 1u
/* 0, or a handle that names no live object of the function's kind. */
#define QEL_OSAL_E_HANDLE 2u
/* The object table is full, or a test hook refused the creation. */
#define QEL_OSAL_E_RESOURCE 3u
/* The system refused: a section left by a thread that does not hold it or
 * destroyed while held, a thread that cannot be started or joined. */
#define QEL_OSAL_E_SYSTEM 4u
/* QelOsalEventWait: the time ran out before the event was set. */
#define QEL_OSAL_E_TIMEOUT 772u
/* A socket call the system refused, or a receive that ended before its count
 * (the peer closed, or the socket was released). */
#define QEL_OSAL_E_SOCKET 5u

/* Wait time-out without limit; -1 converts to it. */
#define QEL_OSAL_WAIT_FOREVER 0xFFFFFFFFu

/* Scheduling policies of QelOsalThreadSetSchedParam, the host's numbering. */
#define QEL_OSAL_SCHED_OTHER 0u
#define QEL_OSAL_SCHED_FIFO 1u
#define QEL_OSAL_SCHED_RR 2u

/* Table sizes: the most sections, events and threads alive at once. */
#define QEL_OSAL_MAX_SECTIONS 4096u
#define QEL_OSAL_MAX_EVENTS 1024u
#define QEL_OSAL_MAX_THREADS 256u
#define QEL_OSAL_MAX_SOCKETS 256u

/* Flags of QelOsalEventInitialize. */
/* Auto-reset: a successful wait consumes the signal. */
#define QEL_OSAL_EVENT_AUTO_RESET 0u
/* Manual reset: a wait leaves the signal set, so it answers every waiter and
 * every poll until QelOsalEventReset clears it. */
#define QEL_OSAL_EVENT_MANUAL_RESET 1u

typedef void (*QelOsalThreadEntry)(void* argument);

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Memory ---- */

/* A block of at least size bytes, or null. */
QEL_OSAL_API void* QelOsalMemAlloc(size_t size);
/* Frees a block of QelOsalMemAlloc; null does nothing. */
QEL_OSAL_API void QelOsalMemFree(void* block);
/* Resizes a block of QelOsalMemAlloc (null: a new block) to at least size
 * bytes, keeping its content up to the smaller size; null when that fails,
 * and the old block stays valid. Counted and failed as QelOsalMemAlloc. */
QEL_OSAL_API void* QelOsalMemRealloc(void* block, size_t size);
/* Locks the process's pages, present and future, in memory (mlockall): 0, or
 * the system's error number. */
QEL_OSAL_API int32_t QelOsalMemLockAll(void);

/* ---- Files ---- */

/* An opaque handle, null when the file cannot be opened. */
QEL_OSAL_API void* QelOsalFileOpen(const char* path, const char* mode);
/* Bytes read, 0 at the end of the file, negative on a read error. */
QEL_OSAL_API int32_t QelOsalFileRead(void* file, void* buffer, uint32_t size);
QEL_OSAL_API int32_t QelOsalFileClose(void* file);
/* Size of an open file in bytes (the read position is kept), negative on
 * error. */
QEL_OSAL_API int32_t QelOsalFileGetSize(void* file);

/* ---- Critical sections ----
 * Re-entrant (a holder may enter again and leaves as often as it entered) and
 * with priority inheritance. */

/* Creates a section and writes its handle. ARGUMENT for a null handle pointer
 * or name (nothing is written), RESOURCE when the table is full. */
QEL_OSAL_API QelOsalResult QelOsalCSInitialize(QelOsalHandle* section, const char* name);
/* Blocks until the calling thread holds the section. Handle 0: returns 0 at
 * once without locking anything; another unknown handle: HANDLE. */
QEL_OSAL_API QelOsalResult QelOsalCSEnter(QelOsalHandle section);
/* Leaves once. Handle 0: returns 0 at once; unknown handle: HANDLE; a thread
 * that does not hold the section: SYSTEM. */
QEL_OSAL_API QelOsalResult QelOsalCSLeave(QelOsalHandle section);
/* Ends the section; its handle names nothing afterwards. 0 or unknown: HANDLE;
 * a section that is held: SYSTEM, and it stays. */
QEL_OSAL_API QelOsalResult QelOsalCSDestroy(QelOsalHandle section);

/* ---- Events ----
 * Flags 0 (QEL_OSAL_EVENT_AUTO_RESET): a successful wait consumes the signal,
 * so one set releases one wait. QEL_OSAL_EVENT_MANUAL_RESET: the signal stays
 * through waits until QelOsalEventReset. A set on a signalled event changes
 * nothing (signals do not count up). */

/* Creates an event, not signalled, and writes its handle. flags is
 * QEL_OSAL_EVENT_AUTO_RESET (0; the form without it passes 0) or
 * QEL_OSAL_EVENT_MANUAL_RESET. ARGUMENT for a null handle pointer or name or
 * other flags (nothing is written), RESOURCE when the table is full. */
#ifdef __cplusplus
QEL_OSAL_API QelOsalResult QelOsalEventInitialize(QelOsalHandle* event, const char* name, uint32_t flags = 0);
#else
QEL_OSAL_API QelOsalResult QelOsalEventInitialize(QelOsalHandle* event, const char* name, uint32_t flags);
#endif
/* Signals the event. 0 or unknown: HANDLE. */
QEL_OSAL_API QelOsalResult QelOsalEventSet(QelOsalHandle event);
/* Clears the signal (either kind). 0 or unknown: HANDLE. */
QEL_OSAL_API QelOsalResult QelOsalEventReset(QelOsalHandle event);
/* Waits up to timeout microseconds for the event: 0 when it was signalled (an
 * auto-reset event's signal is consumed), TIMEOUT (772) when the time ran out. A timeout of 0
 * only tests; QEL_OSAL_WAIT_FOREVER (-1) waits without limit. 0 or unknown
 * handle: HANDLE. */
QEL_OSAL_API QelOsalResult QelOsalEventWait(QelOsalHandle event, uint32_t timeout);
/* Ends the event. 0 or unknown: HANDLE. No thread may be waiting on it. */
QEL_OSAL_API QelOsalResult QelOsalEventDestroy(QelOsalHandle event);

/* ---- Periodic events ----
 * A timer that ticks every period microseconds from its creation, on the
 * monotonic clock. It shares the events' table. */

/* Creates a periodic event and writes its handle. option is the host timer's
 * own setting (callers pass 100); the stand-in keeps no use for it. ARGUMENT
 * for a null handle pointer or name or a period of 0, RESOURCE when the table
 * is full. */
QEL_OSAL_API QelOsalResult QelOsalEventPeriodicInitialize(QelOsalHandle* timer, const char* name, uint32_t option,
                                                          uint32_t period);
/* Sleeps until the next tick. Ticks already past are skipped, not caught up.
 * 0 or unknown (or a plain event): HANDLE. */
QEL_OSAL_API QelOsalResult QelOsalEventPeriodicWait(QelOsalHandle timer);
/* Ends the timer. 0 or unknown: HANDLE. No thread may be waiting on it. */
QEL_OSAL_API QelOsalResult QelOsalEventPeriodicDestroy(QelOsalHandle timer);

/* ---- Threads ---- */

/* Starts entry(argument) on a new thread named name (cut to 15 characters,
 * the system's limit) and writes its handle. ARGUMENT for a null entry, name
 * or handle pointer (nothing is written); RESOURCE when the table is full;
 * SYSTEM when the system cannot start it. */
QEL_OSAL_API QelOsalResult QelOsalThreadCreate(QelOsalThreadEntry entry, void* argument, const char* name,
                                               QelOsalHandle* thread);
/* Sets the thread's scheduling. policy: QEL_OSAL_SCHED_OTHER (0, priority not
 * used), QEL_OSAL_SCHED_FIFO (1) or QEL_OSAL_SCHED_RR (2) with priority 0 to
 * 99. Priority 0, or a system that refuses real-time scheduling (no
 * permission), runs the thread as SCHED_OTHER and still gives 0;
 * QelOsalTestThreadFellBack reports it. ARGUMENT for another policy or
 * priority; HANDLE for 0 or an unknown handle; SYSTEM when the system refuses
 * otherwise (a thread that has ended). */
QEL_OSAL_API QelOsalResult QelOsalThreadSetSchedParam(QelOsalHandle thread, uint32_t policy, int32_t priority);
/* Waits for the thread's end; its handle names nothing afterwards. 0 or
 * unknown: HANDLE; joining itself: SYSTEM. */
QEL_OSAL_API QelOsalResult QelOsalThreadJoin(QelOsalHandle thread);
/* Gives up the processor once. */
QEL_OSAL_API void QelOsalThreadYield(void);
/* Sleeps microseconds; 0 gives up the processor once (as QelOsalThreadYield). */
QEL_OSAL_API void QelOsalSleep(uint32_t microseconds);

/* ---- Time ---- */

/* Monotonic time in microseconds; only differences between stamps mean
 * anything. */
QEL_OSAL_API double QelOsalTimeStampUs(void);
/* The same clock as QelOsalTimeStampUs (the fake clock drives both). */
QEL_OSAL_API double QelOsalTimeStampUsWA(void);

/* ---- Sockets ----
 * IPv4 TCP sockets in a table like the other objects. A socket stays usable
 * by the calls in progress on it until they return: QelOsalSocketRelease
 * shuts it down first (which wakes a thread blocked in receive or accept on
 * it) and closes the descriptor only once no call still uses it, so the
 * number is never reused under a blocked thread. */

/* Creates a stream socket and writes its handle. ARGUMENT for a null
 * pointer; RESOURCE when the table is full; SOCKET when the system refuses. */
QEL_OSAL_API QelOsalResult QelOsalSocketCreate(QelOsalHandle* socket);
/* Binds to port on every local address (port 0: one the system picks) and
 * listens. HANDLE for an unknown socket; ARGUMENT for a port above 65535;
 * SOCKET when the system refuses (the port is busy). */
QEL_OSAL_API QelOsalResult QelOsalSocketBind(QelOsalHandle socket, uint32_t port);
/* The local port of a bound socket, through port. HANDLE, ARGUMENT (null
 * port) or SOCKET. */
QEL_OSAL_API QelOsalResult QelOsalSocketLocalPort(QelOsalHandle socket, uint32_t* port);
/* Blocks until a peer connects and writes the new socket's handle. HANDLE;
 * ARGUMENT for a null pointer; SOCKET when the listening socket is released
 * or the system refuses; RESOURCE when the table is full (the connection is
 * closed). */
QEL_OSAL_API QelOsalResult QelOsalSocketAccept(QelOsalHandle socket, QelOsalHandle* accepted);
/* Sends size bytes, all of them unless the connection fails; *sent (may be
 * null) gets the count that went out, so a short send shows as *sent < size
 * with SOCKET. HANDLE; ARGUMENT for a null buffer with a nonzero size. */
QEL_OSAL_API QelOsalResult QelOsalSocketSend(QelOsalHandle socket, const void* buffer, uint32_t size,
                                             uint32_t* sent);
/* Blocks until exactly size bytes are read. SOCKET when the connection ends
 * first (peer closed, socket released, system error); *system_error (may be
 * null) then gets the errno, 0 for an orderly close by the peer. HANDLE;
 * ARGUMENT for a null buffer with a nonzero size. */
QEL_OSAL_API QelOsalResult QelOsalSocketReceive(QelOsalHandle socket, void* buffer, uint32_t size,
                                                int32_t* system_error);
/* Shuts the socket down and releases it; the descriptor is closed when the
 * last call in progress on it returns. 0 or unknown (released already):
 * HANDLE. */
QEL_OSAL_API QelOsalResult QelOsalSocketRelease(QelOsalHandle socket);

/* ---- Test hooks ---- */

/* The next count calls of QelOsalMemAlloc return null; also disarms
 * QelOsalTestFailAllocationAfter. */
QEL_OSAL_API void QelOsalTestFailNextAllocations(uint32_t count);
/* The next skip calls of QelOsalMemAlloc succeed, the one after them returns
 * null. */
QEL_OSAL_API void QelOsalTestFailAllocationAfter(uint32_t skip);
/* Blocks handed out by QelOsalMemAlloc and not yet freed. */
QEL_OSAL_API int64_t QelOsalTestLiveAllocations(void);
/* Sets the mark from which QelOsalTestAllocationsSinceMark counts. */
QEL_OSAL_API void QelOsalTestMarkAllocations(void);
/* Calls of QelOsalMemAlloc (failed ones included) since the mark, from any
 * thread. */
QEL_OSAL_API uint64_t QelOsalTestAllocationsSinceMark(void);
/* Calls of QelOsalMemAlloc by the calling thread so far. */
QEL_OSAL_API uint64_t QelOsalTestThreadAllocations(void);
/* The next count calls of QelOsalFileRead return -1. */
QEL_OSAL_API void QelOsalTestFailNextReads(uint32_t count);
/* Calls of QelOsalThreadYield and of QelOsalSleep(0) so far. */
QEL_OSAL_API uint64_t QelOsalTestYieldCount(void);

/* Kinds of QelOsalTestFailCreationAfter. */
#define QEL_OSAL_TEST_SECTION 1u
#define QEL_OSAL_TEST_EVENT 2u
#define QEL_OSAL_TEST_THREAD 3u
#define QEL_OSAL_TEST_DISARM 0xFFFFFFFFu
/* The next skip creations of that kind (QelOsalCSInitialize,
 * QelOsalEventInitialize, QelOsalThreadCreate) succeed and the one after them
 * gives RESOURCE without writing the handle; once. skip QEL_OSAL_TEST_DISARM
 * disarms. Unknown kinds are ignored. */
QEL_OSAL_API void QelOsalTestFailCreationAfter(uint32_t kind, uint32_t skip);
/* Non-zero: QelOsalThreadSetSchedParam acts as on a system that refuses
 * real-time scheduling. */
QEL_OSAL_API void QelOsalTestDenyRealtime(uint32_t deny);
/* 1 when the thread's last QelOsalThreadSetSchedParam fell back to
 * SCHED_OTHER, 0 when it got what it asked for or was never set, -1 for an
 * unknown handle. */
QEL_OSAL_API int32_t QelOsalTestThreadFellBack(QelOsalHandle thread);
/* Takes a connected descriptor (e.g. one end of a socketpair) into the
 * socket table; it is closed by QelOsalSocketRelease. ARGUMENT for a
 * negative descriptor or a null pointer, RESOURCE when the table is full. */
QEL_OSAL_API QelOsalResult QelOsalTestSocketAdopt(int descriptor, QelOsalHandle* socket);
/* Non-zero: QelOsalMemLockAll only counts its calls and gives 0 (sanitizer
 * and emulator runs must not lock their shadow memory). */
QEL_OSAL_API void QelOsalTestSkipMemLock(uint32_t skip);
/* Calls of QelOsalMemLockAll so far. */
QEL_OSAL_API uint64_t QelOsalTestMemLockCount(void);
/* Non-zero: QelOsalSleep (with a non-zero time) records what it was asked and
 * returns at once; the record is emptied each time this is called. */
QEL_OSAL_API void QelOsalTestRecordSleeps(uint32_t record);
/* Sleeps recorded since QelOsalTestRecordSleeps, from any thread. */
QEL_OSAL_API uint32_t QelOsalTestSleepCount(void);
/* The microseconds of recorded sleep i (the first 64 are kept), 0 beyond. */
QEL_OSAL_API uint32_t QelOsalTestSleepAt(uint32_t i);
/* Fake clock: QelOsalTimeStampUs (and QelOsalTimeStampUsWA) returns stamps[0], stamps[1], ... in order
 * and then stamps[count - 1] again. The array stays the caller's and must
 * live until the clock is changed. Null or count 0 restores the real clock. */
QEL_OSAL_API void QelOsalTestSetClock(const double* stamps, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
