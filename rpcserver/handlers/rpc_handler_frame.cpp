// The handler frame (rpc_handler_frame.h).
#include "handlers/rpc_handler_frame.h"

#include <string.h>

#include <algorithm>
#include <array>

#include "ecatmqel/ecat_result.h"

namespace {

// Every registered family; one line per family.
const RpcFamily* const kFamilies[] = {&kRpcMasterFamily, &kRpcMailboxFamily, &kRpcLoggerFamily, &kRpcBusFamily};

// Row of each code, built once from the families.
const std::array<const RpcRow*, kRpcMaxCommandCode + 1>& Rows() {
  // The function-local static is filled on the first call and reused afterwards. Codes index the
  // array unchecked, so a row's code must not exceed kRpcMaxCommandCode; if two rows share a code,
  // the later one replaces the earlier.
  static const auto rows = [] {
    // The empty initializer leaves null for codes no family lists, which RpcFindRow passes on as
    // "no row".
    std::array<const RpcRow*, kRpcMaxCommandCode + 1> byCode{};
    for (const RpcFamily* family : kFamilies)
      for (size_t i = 0; i < family->count; ++i) byCode[family->rows[i].code] = &family->rows[i];
    return byCode;
  }();
  return rows;
}

bool IsArray(uint32_t type) {
  const uint32_t low = type & kRpcTypeMask;
  return low >= kRpcTypeBytes && low <= kRpcTypeArray64;
}

// Checks 1 to 3 of the header; fills call.arg.
bool ArgumentsFit(const RpcRow& row, RpcCall& call) {
  // Pointers are stored under the parameter number, not the row position: with first 3 and argc 2,
  // arg[3] and arg[4] are set and the other slots stay null.
  for (uint32_t i = 0; i < row.argc; ++i) {
    const RpcArg& want = row.args[i];
    const uint32_t n = row.first + i;
    _ECAT_VALUE* value = call.command.GetRcvCustomParam(n);
    if (value == nullptr || value->type != want.type || value->direction != want.direction) return false;
    // With width 8, 255 passes and 256 is refused, since 256 >> 8 is 1. Width 32 is excluded
    // because shifting a 32-bit value by 32 is undefined.
    if (want.type == kRpcTypeUInt32 && want.direction != kRpcDirOut && want.width < 32 &&
        (value->value >> want.width) != 0)
      return false;
    call.arg[n] = value;
  }
  // The first rule with array 0 ends the list, so unused zeroed entries need no count. A rule may
  // name only parameters the loop above has stored.
  for (const RpcLength& rule : row.lengths) {
    if (rule.array == 0) break;
    uint64_t need = 0;
    if (rule.count != 0) {
      const uint64_t count = call.arg[rule.count]->value;
      // Ten bits need (10 + 7) / 8 = 2 bytes.
      need = rule.unit == kRpcUnitBits ? (count + 7) / 8 : count * rule.unit;
      // Two 32-bit counts and an 8-bit unit can together exceed 64 bits, so this product needs its
      // own overflow check.
      if (rule.times != 0 && __builtin_mul_overflow(need, uint64_t{call.arg[rule.times]->value}, &need)) return false;
    }
    need = std::max<uint64_t>(need, rule.least);
    const _ECAT_VALUE* array = call.arg[rule.array];
    if (!IsArray(array->type) || array->length < need) return false;
  }
  return true;
}

}  // namespace

const RpcRow* RpcFindRow(uint32_t code) { return code <= kRpcMaxCommandCode ? Rows()[code] : nullptr; }

uint32_t RpcRunRow(CRPCExecutor& executor, const RpcRow& row, CRPCCommand& command, _ECAT_VALUE& result,
                   _ECAT_VALUE* master) {
  RpcCall call{executor, command, result, master, 0, command.RcvList().Swapped(), {}};
  if (!ArgumentsFit(row, call)) {
    result.value = ECAT_E_INVALIDARG;
    return 0;
  }
  // Any other direction, or no master item, leaves call.master at 0.
  if (master != nullptr && master->direction == kRpcDirIn)
    call.master = static_cast<uint32_t>(executor.Objects().Index2Handle(master->value, kEcatObjectMaster));
  result.value = row.handling(call);
  return 0;
}

void RpcCall::CopyOut(uint32_t n, const void* from, size_t size) {
  // Forty bytes for a 16-byte array are cut to 16, without an error.
  size = std::min<size_t>(size, Length(n));
  if (size != 0) memcpy(Data(n), from, size);
}

void RpcCall::Provide(uint32_t n, uint8_t* block, uint32_t size) {
  if (block == nullptr) return;
  _ECAT_VALUE& value = *arg[n];
  value.pointer = block;
  value.type |= kRpcTypeOwned;
  value.value = size;
  value.length = size;
}

RpcBuffer::~RpcBuffer() { EcatRPCFree(block_); }

bool RpcBuffer::Reserve(size_t size) {
  // The old block goes first, so pointers from As() end here, even when the new allocation fails.
  EcatRPCFree(block_);
  // Asking for at least one byte lets null mean only failure.
  block_ = EcatRPCMalloc(size != 0 ? size : 1);
  return block_ != nullptr;
}

bool RpcBuffer::Allocate(size_t size) {
  if (!Reserve(size)) return false;
  memset(block_, 0, size != 0 ? size : 1);
  return true;
}

// The source must not lie in this buffer's own block, which Allocate frees before the copy.
bool RpcBuffer::CopyOf(const void* from, size_t size) {
  if (!Allocate(size)) return false;
  if (size != 0) memcpy(block_, from, size);
  return true;
}

// ---- byte order

namespace {

// The second entry covers 25 four-byte fields, from offset 4 to 104, the record's end.
constexpr RpcSwapField kStatistics[] = {{0, 2, 1}, {4, 4, 25}};
constexpr RpcSwapField kSnapshotSample[] = {{0, 8, 1}};
constexpr RpcSwapField kMasterDiagnosis[] = {{0, 4, 1}, {4, 2, 4}, {44, 4, 1}, {112, 4, 1}};
constexpr RpcSwapField kSlaveDiagnosis[] = {{0, 4, 5}};
constexpr RpcSwapField kFrameRecord[] = {{0, 4, 1},  {4, 2, 1},  {6, 8, 3}, {30, 2, 2}, {34, 4, 1}, {38, 8, 1},
                                         {46, 2, 2}, {50, 4, 1}, {54, 8, 1}, {62, 4, 1}, {66, 8, 1}};

template <size_t N>
constexpr RpcSwapTable Table(uint32_t size, const RpcSwapField (&fields)[N]) {
  // Only the pointer is kept, so the field array must outlive the table.
  return {size, fields, N};
}

}  // namespace

const RpcSwapTable kRpcSwapStatistics = Table(104, kStatistics);
const RpcSwapTable kRpcSwapSnapshotSample = Table(8, kSnapshotSample);
const RpcSwapTable kRpcSwapMasterDiagnosis = Table(118, kMasterDiagnosis);
const RpcSwapTable kRpcSwapSlaveDiagnosis = Table(40, kSlaveDiagnosis);
const RpcSwapTable kRpcSwapFrameRecord = Table(74, kFrameRecord);

void RpcSwapRecords(const RpcSwapTable& table, uint8_t* records, size_t records_count) {
  for (size_t r = 0; r < records_count; ++r) {
    uint8_t* record = records + r * table.size;
    for (size_t f = 0; f < table.count; ++f) {
      const RpcSwapField& field = table.fields[f];
      for (uint32_t i = 0; i < field.count; ++i) {
        uint8_t* at = record + field.offset + i * field.width;
        // Reversing bytewise needs no alignment, which matters for fields such as the 8-byte ones
        // at offset 6; a second pass restores the original order.
        std::reverse(at, at + field.width);
      }
    }
  }
}
