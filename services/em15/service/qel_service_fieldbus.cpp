// The table's default entries and this plug-in's entries (see
// qel_service_fieldbus.h).
#include "service/qel_service_fieldbus.h"

#include <cstdio>
#include <cstring>

#include "message_ring/message_ring.h"

namespace Qel {

namespace {

// ---- Messages ----

template <std::size_t N>
void CopyPadded(char (&to)[N], const char* text) {
  // The whole field is posted as part of a message, so the fill leaves no stale stack bytes behind
  // a short text. At most N - 1 characters are copied, which keeps the last byte zero as the
  // terminator.
  std::memset(to, 0, N);
  std::memcpy(to, text, strnlen(text, N - 1));
}

void PostHeaderKind(uint32_t found) {
  struct {
    char name[32];
    uint32_t expected;
    uint32_t found;
  } payload{};
  CopyPadded(payload.name, "QelPdoConfig");
  payload.expected = QEL_BUS_VAR_HEADER_SIZE;
  payload.found = found;
  // The payload is posted as raw bytes, so its layout is the message format: 32 + 4 + 4 = 40, with
  // no padding.
  static_assert(sizeof payload == 40);
  QelMessageBufferPost(nullptr, kMsgHeaderKind, &payload, sizeof payload, 0);
}

void PostNotFound(const char* name) {
  char payload[128];
  CopyPadded(payload, name);  // cut at 127 characters
  QelMessageBufferPost(nullptr, kMsgNotFound, payload, sizeof payload, 0);
}

void PostDataType(const char* direction, const QelBusVarHeader& header) {
  struct {
    char direction[8];
    uint32_t dataType;
    uint32_t bitOffset;
  } payload{};
  CopyPadded(payload.direction, direction);
  payload.dataType = header.dataType;
  payload.bitOffset = header.bitOffset;
  static_assert(sizeof payload == 16);
  QelMessageBufferPost(nullptr, kMsgDataType, &payload, sizeof payload, 0);
}

// 64-bit values, so that an unsigned 32-bit reading above INT32_MAX is reported as the positive
// number it is.
void PostRange(int64_t value, int64_t minimum, int64_t maximum) {
  const int64_t payload[3] = {value, minimum, maximum};
  QelMessageBufferPost(nullptr, kMsgRange, payload, sizeof payload, 0);
}

// ---- Data types ----

struct TypeRange {
  int64_t minimum;
  int64_t maximum;
};
// The range of a set-point of the type; false for types the table refuses.
bool RangeOf(uint32_t dataType, TypeRange* range) {
  switch (dataType) {
    case QEL_BUS_TYPE_SINT: *range = {-128, 127}; return true;
    case QEL_BUS_TYPE_USINT: *range = {0, 255}; return true;
    case QEL_BUS_TYPE_INT: *range = {-32768, 32767}; return true;
    case QEL_BUS_TYPE_UINT: *range = {0, 65535}; return true;
    // The set-point itself is an int32_t, so these bounds cannot refuse a value of either 32-bit
    // type.
    case QEL_BUS_TYPE_DINT:
    case QEL_BUS_TYPE_UDINT: *range = {INT32_MIN, INT32_MAX}; return true;
    default: return false;
  }
}

// ---- This plug-in's entries ----

FieldbusEM1* ServiceOf(QelFieldbusService* table) { return static_cast<FieldbusEM1*>(ServiceFieldbus::From(table)); }

QelEcatmqel15ProcessImageInterface* InterfaceOf(QelFieldbusService* table) { return ServiceOf(table)->exchange->pi; }

uint32_t MasterOf(QelFieldbusService* table) { return ServiceOf(table)->Master(); }

// Builds the header both lookups hand out. The caller owns it and gives it back through
// PdoConfigRelease; on a failed allocation *out is left untouched.
QelFieldbusServiceResult NewHeader(const EcatPiVariableRecord& record, QelBusVarHeader** out) {
  auto* header = static_cast<QelBusVarHeader*>(QelOsalMemAlloc(sizeof(QelBusVarHeader)));
  if (header == nullptr) return QEL_FIELDBUS_E_NO_MEMORY;
  *header = {};
  header->size = QEL_BUS_VAR_HEADER_SIZE;
  header->bitOffset = record.bitOffset;
  header->bitSize = record.bitSize;
  header->dataType = record.dataType;
  // Copied without conversion: ReadVariable accepts only 1 here and WriteVariable only 0.
  header->isInput = record.direction;
  *out = header;
  return QEL_FIELDBUS_OK;
}

// The 32-bit record: variables from byte 8192 on do not fit the short one.
QelFieldbusServiceResult CreateByName(QelFieldbusService* table, const char* name, QelBusVarHeader** out) {
  if (table == nullptr || name == nullptr || out == nullptr) return QEL_FIELDBUS_E_NULL;
  EcatPiVariableRecord record{};
  // Any failure of the lookup counts as not found, including one caused by the master value 0 of a
  // service without an interface.
  if (ECAT_FAILED(QELMasterPiGetVariableEx(MasterOf(table), name, &record))) {
    PostNotFound(name);
    return QEL_FIELDBUS_E_NOT_FOUND;
  }
  return NewHeader(record, out);
}

QelFieldbusServiceResult CreateByIndex(QelFieldbusService* table, uint16_t slaveAddress, uint16_t objectIndex,
                                       QelBusVarHeader** out) {
  if (table == nullptr || out == nullptr) return QEL_FIELDBUS_E_NULL;
  const uint32_t master = MasterOf(table);
  uint32_t count = 0;
  uint32_t code = QELMasterPiGetVariablesCount(master, &count);
  if (ECAT_FAILED(code)) {
    std::printf("QELMasterPiGetVariablesCount failed, error: 0x%04X. Cannot get process image varibles count.",
                code);
    return QEL_FIELDBUS_E_NOT_FOUND;
  }
  // A linear scan in the master's order. The first variable whose owner and object index both
  // match is taken; the subindex plays no part in the match.
  for (uint32_t i = 0; i < count; ++i) {
    EcatPiVariableHandle variable = nullptr;
    uint16_t owner = 0, index = 0;
    uint8_t subIndex = 0;
    // The order matters: the handle must be fetched before it is queried, and owner and index are
    // compared only once every query has succeeded. A variable that fails a query is skipped and
    // does not end the search.
    if (ECAT_FAILED(QELMasterPiVariableGet(master, i, &variable)) ||
        ECAT_FAILED(QELMasterPiVariableGetOwner(variable, &owner)) ||
        ECAT_FAILED(QELMasterPiVariableGetEntryInfo(variable, &index, &subIndex)) || owner != slaveAddress ||
        index != objectIndex) {
      continue;
    }
    EcatPiVariableRecord record{};
    code = QELMasterPiVariableGetInfoEx(variable, &record);
    // Unlike the queries above, a failure here ends the search, because the matching variable has
    // already been found.
    if (ECAT_FAILED(code)) {
      std::printf(
          "QELMasterPiVariableGetInfoEx failed, error: 0x%04X. Cannot get process image varibles info (slave physical "
          "address: %d, object index: %d).",
          code, slaveAddress, objectIndex);
      return QEL_FIELDBUS_E_NOT_FOUND;
    }
    return NewHeader(record, out);
  }
  return QEL_FIELDBUS_E_NOT_FOUND;
}

void HeaderRelease(QelBusVarHeader* header) {
  // The size field doubles as the mark of this header kind. Null or a header with another size is
  // ignored, so memory of a different layout is not handed to the allocator.
  if (header != nullptr && header->size == QEL_BUS_VAR_HEADER_SIZE) QelOsalMemFree(header);
}

// The checks every read and write starts with.
QelFieldbusServiceResult CheckHeader(QelFieldbusService* table, const QelBusVarHeader* header, const void* data) {
  if (table == nullptr || header == nullptr || data == nullptr) return QEL_FIELDBUS_E_NULL;
  if (header->size != QEL_BUS_VAR_HEADER_SIZE) {
    PostHeaderKind(header->size);
    return QEL_FIELDBUS_E_HEADER_KIND;
  }
  return QEL_FIELDBUS_OK;
}

QelFieldbusServiceResult ReadVariable(QelFieldbusService* table, bool concurrent, const QelBusVarHeader& header,
                                      int32_t* value) {
  if (header.isInput != 1) return QEL_FIELDBUS_E_DIRECTION;
  QelEcatmqel15ProcessImageInterface* pi = InterfaceOf(table);
  if (pi == nullptr) return QEL_FIELDBUS_E_INTERFACE;
  // The bytes that hold the field, then the field from them: at most 64 bits.
  if (header.bitSize == 0 || header.bitSize > 64) return QEL_FIELDBUS_E_READ;
  const uint32_t first = header.bitOffset / 8;
  // The sum is 64 bits wide so that an offset near the 32-bit limit cannot wrap. Offset 1003 with
  // 16 bits gives first = 125 and (1003 + 16 + 7) / 8 = 128, so 3 bytes. The most is 9, for 64
  // bits that start at bit 7 of a byte, which is the length of the buffer below.
  const uint32_t count = static_cast<uint32_t>((uint64_t{header.bitOffset} + header.bitSize + 7) / 8 - first);
  uint8_t bytes[9] = {};
  // One untorn read of the size, without any ordering towards the image bytes.
  const uint32_t size = std::atomic_ref<uint16_t>(pi->inputSize).load(std::memory_order_relaxed);
  const uint32_t code = ServiceOf(table)->exchange->reader.ReadBytes(concurrent, size, first, count, bytes);
  if (code != QEL_FIELDBUS_OK) return code;
  uint64_t raw = 0;
  // The copied bytes start at byte first, so only the offset within that byte remains: 1003 % 8 =
  // 3.
  const uint32_t got = QELGetVariable(bytes, &raw, header.bitSize, header.bitOffset % 8);
  if (ECAT_FAILED(got)) {
    PostAccessFailure("QELGetVariable", got, bytes, header.bitSize, header.bitOffset);
    return QEL_FIELDBUS_E_READ;
  }
  // The cast picks the low bits of the type and their sign: a raw 0xFFFE becomes -2 as INT and
  // 65534 as UINT.
  switch (header.dataType) {
    case QEL_BUS_TYPE_SINT: *value = static_cast<int8_t>(raw); break;
    case QEL_BUS_TYPE_USINT: *value = static_cast<uint8_t>(raw); break;
    case QEL_BUS_TYPE_INT: *value = static_cast<int16_t>(raw); break;
    case QEL_BUS_TYPE_UINT: *value = static_cast<uint16_t>(raw); break;
    case QEL_BUS_TYPE_DINT: *value = static_cast<int32_t>(static_cast<uint32_t>(raw)); break;
    case QEL_BUS_TYPE_UDINT: {
      const uint32_t unsignedValue = static_cast<uint32_t>(raw);
      // The result is an int32_t, so 3000000000 is refused here instead of turning up as a
      // negative number; *value stays unwritten.
      if (unsignedValue > uint32_t{INT32_MAX}) {
        PostRange(unsignedValue, INT32_MIN, INT32_MAX);
        return QEL_FIELDBUS_E_RANGE;
      }
      *value = static_cast<int32_t>(unsignedValue);
      break;
    }
    default: PostDataType("input", header); return QEL_FIELDBUS_E_READ;
  }
  return QEL_FIELDBUS_OK;
}

QelFieldbusServiceResult GetPdo(QelFieldbusService* table, uint8_t flag, QelBusVarHeader* header,
                                QelProfileActualData* data) {
  QelFieldbusServiceResult code = CheckHeader(table, header, data);
  int32_t value = 0;
  if (code == QEL_FIELDBUS_OK) code = ReadVariable(table, flag != 0, *header, &value);
  // Without data there is nowhere to put a status; CheckHeader has already set the null code by
  // then.
  if (data == nullptr) return code;
  // On failure the previous value stays in the record, so a caller has to look at the status or
  // the result before using it.
  if (code == QEL_FIELDBUS_OK) data->value = value;
  data->status = code == QEL_FIELDBUS_OK ? QEL_PROFILE_STATUS_OK : QEL_PROFILE_STATUS_FAILED;
  return code;
}

QelFieldbusServiceResult WriteVariable(QelFieldbusService* table, bool concurrent, const QelBusVarHeader& header,
                                       int32_t value) {
  if (header.isInput != 0) return QEL_FIELDBUS_E_DIRECTION;
  TypeRange range{};
  // Refuses unknown types before anything is queued or written, and supplies the limits for the
  // check below.
  if (!RangeOf(header.dataType, &range)) {
    PostDataType("output", header);
    return QEL_FIELDBUS_E_WRITE_TYPE;
  }
  // A value outside the type is refused, not truncated: 300 for a USINT would otherwise lose its
  // upper bits. The writer sees only values that passed.
  if (value < range.minimum || value > range.maximum) {
    PostRange(value, range.minimum, range.maximum);
    return QEL_FIELDBUS_E_RANGE;
  }
  return ServiceOf(table)->exchange->writer.SetVariable(concurrent, {header.bitOffset, header.bitSize, value});
}

QelFieldbusServiceResult SetPdo(QelFieldbusService* table, uint8_t flag, QelBusVarHeader* header,
                                QelProfileSetData* data) {
  QelFieldbusServiceResult code = CheckHeader(table, header, data);
  // data is dereferenced only after CheckHeader has accepted it, so this condition must stay in
  // front of the call.
  if (code == QEL_FIELDBUS_OK) code = WriteVariable(table, flag != 0, *header, data->value);
  if (data != nullptr) data->status = code == QEL_FIELDBUS_OK ? QEL_PROFILE_STATUS_OK : QEL_PROFILE_STATUS_FAILED;
  return code;
}

}  // namespace

// The base sets up the table first, and the assignments then replace entries in it. The exchange
// is only pointed to, so it must outlive this object. In a ServiceEM1 the member own_ is
// constructed after this base, so the constructor must not use an exchange passed from there.
FieldbusEM1::FieldbusEM1(ExchangeEM1* owner) : exchange(owner) {
  table.PdoConfigCreateByName = &CreateByName;
  table.PdoConfigCreateByIndex = &CreateByIndex;
  table.PdoConfigRelease = &HeaderRelease;
  table.GetPdo = &GetPdo;
  table.SetPdo = &SetPdo;
  InstallSdoEntries();
  // Marks the table as this plug-in's. The entries cast the table pointer back to FieldbusEM1
  // without checking this mark, so they must be called with the table they were taken from.
  table.kind = QEL_FIELDBUS_KIND_EM15;
}

}  // namespace Qel
