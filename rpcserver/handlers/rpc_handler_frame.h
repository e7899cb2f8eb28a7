/* The frame every command handler of the remote-access server runs in: a
 * handler is one row of a family's table {code, name, handling, parameter
 * list, length rules}, so that its argument checks are data. The dispatcher
 * (CRPCExecutor::HandleCommand) finds the row of a code among the
 * registered families and runs it through RpcRunRow:
 *
 *  1. each custom parameter from the row's first on (3, or 2 for the codes
 *     without a master index) must exist with exactly the row's
 *     value type and direction (table order, the first failure ends it);
 *  2. an in or in/out scalar must fit the width the master takes (never a
 *     truncated argument);
 *  3. every array must hold what the row's length rules say, computed in 64
 *     bits (counts of 0xFFFFFFFF times 40 never wrap): counts, capacities
 *     and lengths that go to the master never exceed the array they
 *     describe;
 *  4. the master index (custom parameter 2) becomes a handle (kind master);
 *     0 when it is not stored, and the master answers that itself.
 *
 * A failing check answers 0x8002 before anything is allocated, the master
 * is not called and no output is written. The handling then calls the
 * master through the executor's slots and writes its outputs.
 *
 * Scalars out: the handling keeps a local of the master argument's width,
 * read from the item with Out<T> (the item's value for in/out, 0 for out)
 * and stored back widened with Set. Server-provided arrays (types 0x113 to
 * 0x115) are handed to the item with Provide (flag 0x1000: freed with the
 * request). Staging buffers (RpcBuffer) come from the C heap, sized from
 * the request's own arrays after the checks, and are freed with the call;
 * one that cannot be allocated answers 0x8001.
 *
 * Byte order: RpcSwapRecord reverses the listed fields of a record for a
 * requester whose byte-order marker differs from the server's (bytes
 * arrays travel unconverted; numbers and typed arrays are converted by the
 * parameter list itself).
 *
 * Threads: the job thread only, under the executor lock. */
#ifndef ECATMRPC_HANDLERS_RPC_HANDLER_FRAME_H
#define ECATMRPC_HANDLERS_RPC_HANDLER_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include <utility>

#include "executor/rpc_executor.h"

/* Custom parameters 3, 4, ... of one command; the longest list has
 * fourteen (code 119). */
constexpr uint32_t kRpcFirstArgument = 3;
constexpr uint32_t kRpcMaxArguments = 14;
constexpr uint32_t kRpcMaxLengthRules = 4;

/* One custom parameter: wire type and direction; for scalars the bits the
 * master's argument holds (8, 16, 32). */
struct RpcArg {
  uint16_t type;
  uint8_t direction;
  uint8_t width;
};

/* Unit of a length rule whose count is a number of bits. */
constexpr uint8_t kRpcUnitBits = 0;

/* The array (custom parameter) must hold at least unit bytes per count
 * (count: a scalar custom parameter, 0 for none; unit kRpcUnitBits:
 * (count + 7) / 8 bytes), times the scalar times when there is one, and at
 * least least bytes. */
struct RpcLength {
  uint8_t array;
  uint8_t count;
  uint8_t unit;
  uint8_t least;
  uint8_t times = 0;
};

struct RpcCall;
typedef uint32_t (*RpcHandling)(RpcCall& call);

/* One command. */
struct RpcRow {
  uint16_t code;
  const char* name;
  RpcHandling handling;
  uint8_t argc;
  RpcArg args[kRpcMaxArguments];
  RpcLength lengths[kRpcMaxLengthRules];
  /* The first checked custom parameter: 2 for the codes without a master
   * index (43, 44, 60), whose parameter 2 is an argument. */
  uint8_t first = kRpcFirstArgument;
};

/* A family's rows, registered once in the executor's list. */
struct RpcFamily {
  const RpcRow* rows;
  size_t count;
};

/* Families: master state and configuration, diagnosis, process image. */
extern const RpcFamily kRpcMasterFamily;
/* Mailbox transfers, object dictionaries, file transfer, raw datagrams and
 * mailbox batches. */
extern const RpcFamily kRpcMailboxFamily;
/* Frame data logger and task start (rpc_logger_handlers.cpp). */
extern const RpcFamily kRpcLoggerFamily;
/* Slaves, EEPROM, registers, trace, users, adapters and slave-to-slave
 * copies (rpc_bus_handlers.cpp). */
extern const RpcFamily kRpcBusFamily;

/* One request as its handling sees it, after the checks. */
struct RpcCall {
  CRPCExecutor& executor;
  CRPCCommand& command;
  _ECAT_VALUE& result;
  _ECAT_VALUE* masterValue; /* custom parameter 2 */
  uint32_t master;          /* its handle */
  bool swap;                /* the requester's byte order is the other one */
  _ECAT_VALUE* arg[kRpcFirstArgument + kRpcMaxArguments];

  uint32_t In(uint32_t n) const { return arg[n]->value; }
  /* The local's start value: the item's for in/out, 0 for out. */
  template <typename T>
  T Out(uint32_t n) const {
    return arg[n]->direction == kRpcDirInOut ? static_cast<T>(arg[n]->value) : T{0};
  }
  void Set(uint32_t n, uint32_t value) { arg[n]->value = value; }
  uint8_t* Data(uint32_t n) const { return static_cast<uint8_t*>(arg[n]->pointer); }
  uint32_t Length(uint32_t n) const { return arg[n]->length; }
  const char* Text(uint32_t n) const { return arg[n]->text; }
  /* Copies size bytes (at most the array's length) into array n. */
  void CopyOut(uint32_t n, const void* from, size_t size);
  /* Array n becomes the server's block of size bytes (freed with the
   * request); nothing changes without a block. */
  void Provide(uint32_t n, uint8_t* block, uint32_t size);

  template <EcatRpcBound id, typename... A>
  uint32_t Call(A... args) {
    return executor.CallMaster<id>(master, args...);
  }
};

/* A C-heap block freed with its holder. */
class RpcBuffer {
 public:
  RpcBuffer() = default;
  ~RpcBuffer();
  RpcBuffer(const RpcBuffer&) = delete;
  RpcBuffer& operator=(const RpcBuffer&) = delete;
  /* size zeroed bytes (at least one is allocated); false when that fails. */
  bool Allocate(size_t size);
  /* A copy of size bytes of from; false when the allocation fails. */
  bool CopyOf(const void* from, size_t size);
  /* size bytes left as they come (untouched pages stay unbacked). */
  bool Reserve(size_t size);
  /* The block, no longer freed by the holder. */
  void* Release() { return std::exchange(block_, nullptr); }
  template <typename T>
  T* As() const {
    return static_cast<T*>(block_);
  }

 private:
  void* block_ = nullptr;
};

/* The row of code among the registered families; null without one. */
const RpcRow* RpcFindRow(uint32_t code);

/* Checks the request against the row and runs its handling; the result
 * value holds the outcome. 0 (the dispatcher's return value). */
uint32_t RpcRunRow(CRPCExecutor& executor, const RpcRow& row, CRPCCommand& command, _ECAT_VALUE& result,
                   _ECAT_VALUE* master);

/* Reversed fields of a record: count fields of width bytes from offset on,
 * back to back. */
struct RpcSwapField {
  uint8_t offset;
  uint8_t width;
  uint8_t count;
};
struct RpcSwapTable {
  uint32_t size; /* bytes of one record */
  const RpcSwapField* fields;
  size_t count;
};
/* Records of the commands that convert: statistics (code 5), a snapshot
 * sample (72), the master and the slave diagnosis (73), a frame record
 * (76). */
extern const RpcSwapTable kRpcSwapStatistics, kRpcSwapSnapshotSample, kRpcSwapMasterDiagnosis,
    kRpcSwapSlaveDiagnosis, kRpcSwapFrameRecord;
/* Reverses the table's fields in records records of table.size bytes. */
void RpcSwapRecords(const RpcSwapTable& table, uint8_t* records, size_t records_count);

/* ---- Shared by the families' rows */

inline bool RpcFailed(uint32_t code) { return (code & 0x8000u) != 0; }

/* Custom parameters as the rows list them. Count16: an N the master counts
 * in 16 bits. */
namespace rpc_args {
constexpr RpcArg In8{kRpcTypeUInt32, kRpcDirIn, 8}, In16{kRpcTypeUInt32, kRpcDirIn, 16},
    In32{kRpcTypeUInt32, kRpcDirIn, 32}, Out8{kRpcTypeUInt32, kRpcDirOut, 8}, Out16{kRpcTypeUInt32, kRpcDirOut, 16},
    Out32{kRpcTypeUInt32, kRpcDirOut, 32}, InOut16{kRpcTypeUInt32, kRpcDirInOut, 16},
    InOut32{kRpcTypeUInt32, kRpcDirInOut, 32}, TextIn{kRpcTypeText, kRpcDirIn, 0},
    WideIn{kRpcTypeWideText, kRpcDirIn, 0}, BytesIn{kRpcTypeBytes, kRpcDirIn, 0},
    BytesOut{kRpcTypeBytes, kRpcDirOut, 0}, BytesInOut{kRpcTypeBytes, kRpcDirInOut, 0},
    A16In{kRpcTypeArray16, kRpcDirIn, 0}, A16Out{kRpcTypeArray16, kRpcDirOut, 0},
    A32Out{kRpcTypeArray32, kRpcDirOut, 0}, A32InOut{kRpcTypeArray32, kRpcDirInOut, 0},
    A64Out{kRpcTypeArray64, kRpcDirOut, 0}, BytesServerOut{kRpcTypeBytes | kRpcTypeServerArray, kRpcDirOut, 0},
    A16ServerOut{kRpcTypeArray16 | kRpcTypeServerArray, kRpcDirOut, 0},
    A32ServerOut{kRpcTypeArray32 | kRpcTypeServerArray, kRpcDirOut, 0}, Count16 = In16;
}  // namespace rpc_args

/* The positions of array n, count of them, copied aligned and private. */
inline bool RpcStagePositions(RpcCall& call, uint32_t n, uint32_t count, RpcBuffer& staged) {
  return staged.CopyOf(call.Data(n), static_cast<size_t>(count) * sizeof(uint16_t));
}

/* Codes without arguments. */
template <EcatRpcBound id>
uint32_t RpcPlain(RpcCall& call) {
  return call.Call<id>();
}

/* One 8- or 16-bit out scalar in parameter 3. */
template <EcatRpcBound id, typename T>
uint32_t RpcOneOut(RpcCall& call) {
  T value = call.Out<T>(3);
  const uint32_t code = call.Call<id>(&value);
  call.Set(3, value);
  return code;
}

#endif
