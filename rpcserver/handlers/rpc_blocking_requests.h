/* Blocking mailbox requests of the remote-access server: the master runs
 * CoE, SoE and AoE transfers and the reading of a slave's object dictionary
 * asynchronously (a request record that names an event); these calls fill
 * the master's record, create the event, submit, wait and read the answer
 * back, for the command handlers of codes 31, 34 to 36, 112 and 119.
 *
 * Waits are bounded: the request's own time-out inside the master (the
 * client's value for CoE and SoE, at most kRpcMaxRequestMs; 500 ms for the
 * object dictionary; kRpcMaxRequestMs for AoE) plus kRpcWaitMarginMs. A
 * master that keeps its time-outs answers first (0x8018 itself), so the
 * bound only shows with one that does not; then the call answers 0x8018
 * and the request's C-heap block (record, event, buffers the master writes
 * into) stays until the master has signalled its event: later calls free
 * such blocks, never one the master may still write, and the free of
 * their master frees the rest (RpcReleaseBlockingRequestsOf).
 *
 * Every call: 0x8004 when one of the event functions or the request
 * function is not bound, 0x8001 when the block or the event cannot be
 * made (nothing submitted), otherwise the master's final result.
 *
 * Threads: the job thread, under the executor lock, which the wait gives up
 * (CRPCExecutor::WaitServing): after it, a call reads only its block, and
 * the objects it names (a dictionary cache, the master) stay, since the
 * commands that free them stay queued meanwhile. The list of blocks left
 * to the master has a lock of its own. */
#ifndef ECATMRPC_HANDLERS_RPC_BLOCKING_REQUESTS_H
#define ECATMRPC_HANDLERS_RPC_BLOCKING_REQUESTS_H

#include <stdint.h>

#include "ecatmqel/ecat_slaveod.h"
#include "executor/rpc_executor.h"

/* Time-out of the object-dictionary requests inside the master. */
constexpr uint32_t kRpcODRequestMs = 500;
/* The longest time-out a request is given; the AoE requests' own. */
constexpr uint32_t kRpcMaxRequestMs = 60000;
/* What a wait allows beyond the request's time-out. */
constexpr uint32_t kRpcWaitMarginMs = 2000;

/* CoE transfer of the slave (configuration index): type 1 download, 2
 * upload, 5 and 6 the same with complete access; capacity bytes of data
 * (0: 0x8002 before anything is made); *length in: bytes to write or room
 * to read, out: bytes transferred. */
uint32_t RpcAddCoEObject(CRPCExecutor& executor, uint32_t master, uint16_t slave, uint16_t index, uint8_t subIndex,
                         uint8_t type, uint32_t timeoutMs, uint32_t* length, uint8_t* data, uint32_t capacity);

/* SoE command of the slave; type 0 to 5 (above: 0x8002 before anything is
 * made). *size in: the data bytes (read room, write length, 5: room); out:
 * what the master reports, its data within them. type 3 sends *error as its
 * value; 4 receives its first two data bytes into *error. A result still 7
 * after the wait: 0x8018. */
uint32_t RpcAddSoEObject(CRPCExecutor& executor, uint32_t master, uint16_t slave, uint8_t* drive, uint8_t type,
                         uint8_t* flags, uint16_t* idn, uint8_t* data, uint32_t* size, uint16_t* error,
                         uint32_t timeoutMs);

/* AoE command of the slave: 8-byte net ids (copied), the ADS command and
 * its values, *readLength in/out (at most capacity), writeLength (at most
 * capacity), capacity bytes of data. A submit with an error code returns at
 * once. */
struct RpcAoERequest {
  const uint8_t* targetNetId;
  uint16_t targetPort;
  const uint8_t* sourceNetId;
  uint16_t sourcePort;
  uint32_t command, indexGroup, indexOffset;
  uint32_t* readLength;
  uint32_t writeLength;
  uint8_t* data;
  uint32_t capacity;
  uint32_t* amsError;
  uint32_t* adsResult;
  uint32_t timeoutMs;
};
uint32_t RpcAddAoEObject(CRPCExecutor& executor, uint32_t master, uint16_t slave, const RpcAoERequest& request);

/* Description of an object of the cache od: maximum subindex, object code
 * and at most capacity bytes of its name, the last of them NUL. */
uint32_t RpcODGetDescription(CRPCExecutor& executor, uint32_t master, EcatSlaveOD* od, uint16_t index,
                             uint8_t* maxSubIndex, uint8_t* objectCode, uint32_t capacity, char* name);

/* The cache's object indexes: *count and, when it is not 0, an EcatRPCMalloc
 * array of 2 × count bytes in *indexes (the caller frees it). */
uint32_t RpcODGetObjectIndexes(CRPCExecutor& executor, uint32_t master, EcatSlaveOD* od, uint8_t** indexes,
                               uint32_t* count);

/* Description of an entry: the numbers, the name as for the object, and the
 * default, maximum and minimum the master holds as EcatRPCMalloc arrays of
 * (bit length + 7) / 8 bytes each (null when absent or bit length 0; the
 * caller frees them). No answer: 0x840D. A copy that cannot be made: the
 * arrays freed and null, bit length 0, 0x8001. */
struct RpcODEntry {
  uint8_t valueInfo; /* in: asked for; out: held */
  uint16_t dataType, bitLength, access;
  uint32_t unitType;
  uint8_t* defaultValue;
  uint8_t* maximum;
  uint8_t* minimum;
};
uint32_t RpcODGetEntryDescription(CRPCExecutor& executor, uint32_t master, EcatSlaveOD* od, uint16_t index,
                                  uint8_t subIndex, RpcODEntry* entry, uint32_t capacity, char* name);

/* Frees the blocks left to master and destroys their events: called once
 * the master is freed, since it will never signal them. */
void RpcReleaseBlockingRequestsOf(CRPCExecutor& executor, uint32_t master);

/* Blocks left to the master that it has not signalled yet (tests). */
uint32_t RpcBlockingRequestsLeft();

#endif
