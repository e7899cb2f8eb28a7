/* Locks the process's memory (current and future pages) for the server's
 * threads, which must not wait on page faults. Called at the start of the
 * reactor and job threads; a refusal prints warning and the thread goes on.
 *
 * The library's own definition always locks. The test objects' definition
 * (tests/rpc_memory_lock_switch.cpp) skips the lock when the environment
 * variable ECATMRPC_TEST_NO_MLOCKALL is set: sanitizer and emulator runs map
 * huge shadow regions that must not be locked. */
#ifndef ECATMRPC_RPC_MEMORY_LOCK_H
#define ECATMRPC_RPC_MEMORY_LOCK_H

void EcatRpcLockMemory(const char* warning);

/* The lock itself: mlockall(MCL_CURRENT | MCL_FUTURE), warning printed (and
 * flushed) when it is refused. */
void EcatRpcLockMemoryNow(const char* warning);

#endif
