// The service table's variable operations: headers by name or by PDO
// index, their release, and the typed reads and writes of the exchange
// (see qel_service_em2.h). The table entries find their service from the
// table's address.
#include <cstdio>
#include <cstring>

#include "message_ring/message_ring.h"
#include "service/qel_service_em2.h"
#include "service/qel_service_sdo.h"
#include "service_ecatmqel2/qel_binding.h"

namespace Qel {

namespace {

// Message code posted with the record below when a caller's header carries a foreign size word.
constexpr uint32_t kHeaderSizeWrong = 0x30003001u;
constexpr uint32_t kHeaderBitsMax = 0xFFFFFFFFu;

// The downcast is unchecked, so the table must be the one inside a ServiceEM2. The entries below
// test the table for null before they come here.
ServiceEM2* ServiceOf(QelFieldbusService* table) { return static_cast<ServiceEM2*>(ServiceFieldbus::From(table)); }

// {"QelPdoConfig", size expected, size found}.
void PostHeaderSize(uint32_t found) {
  // The record goes out as raw bytes, so its layout counts: 32 + 4 + 4 = 40 bytes without padding.
  struct {
    char name[32];
    uint32_t expected;
    uint32_t found;
  } record{};
  static_assert(sizeof record == 40);
  // Copies at most 31 characters. The record starts zeroed, so the name stays terminated.
  std::strncpy(record.name, "QelPdoConfig", sizeof record.name - 1);
  record.expected = QEL_BUS_VAR_HEADER_SIZE;
  record.found = found;
  QelMessageBufferPost(nullptr, kHeaderSizeWrong, &record, sizeof record, 0);
}

// Allocates and fills one header; *out is written only on success. The first word holds the
// header's own size, which later calls check to recognise it. The caller owns the result and gives
// it back through PdoConfigRelease.
uint32_t NewHeader(uint32_t bitOffset, uint32_t bitSize, uint32_t dataType, bool input, QelBusVarHeader** out) {
  auto* header = static_cast<QelBusVarHeader*>(QelOsalMemAlloc(sizeof(QelBusVarHeader)));
  if (header == nullptr) return QEL_FIELDBUS_E_NO_MEMORY;
  *header = QelBusVarHeader{QEL_BUS_VAR_HEADER_SIZE, bitOffset, bitSize, dataType, static_cast<uint8_t>(input ? 1 : 0),
                            {0, 0, 0}};
  *out = header;
  return QEL_FIELDBUS_OK;
}

// The table's entries.
QelFieldbusServiceResult EntryCreateByName(QelFieldbusService* table, const char* name, QelBusVarHeader** out) {
  // The null test has to come first, because the service's address is worked out from the table's.
  // The other entries keep the same order.
  return table == nullptr ? QEL_FIELDBUS_E_NULL : ServiceOf(table)->PdoConfigCreateByName(name, out);
}
QelFieldbusServiceResult EntryCreateByIndex(QelFieldbusService* table, uint16_t slave, uint16_t index,
                                            QelBusVarHeader** out) {
  return table == nullptr ? QEL_FIELDBUS_E_NULL : ServiceOf(table)->PdoConfigCreateByIndex(slave, index, out);
}
QelFieldbusServiceResult EntryGetPdo(QelFieldbusService* table, uint8_t flag, QelBusVarHeader* header,
                                     QelProfileActualData* data) {
  return table == nullptr ? QEL_FIELDBUS_E_NULL : ServiceOf(table)->GetPdo(flag, header, data);
}
QelFieldbusServiceResult EntrySetPdo(QelFieldbusService* table, uint8_t flag, QelBusVarHeader* header,
                                     QelProfileSetData* data) {
  return table == nullptr ? QEL_FIELDBUS_E_NULL : ServiceOf(table)->SetPdo(flag, header, data);
}
QelFieldbusServiceResult EntryWriteSdoCreate(QelFieldbusService* table, const char* ident, QelBusFbWriteSdo** out) {
  return table == nullptr ? QEL_FIELDBUS_E_NULL : ServiceOf(table)->FbWriteSdoCreate(ident, out);
}
QelFieldbusServiceResult EntryReadSdoCreate(QelFieldbusService* table, const char* ident, QelBusFbReadSdo** out) {
  return table == nullptr ? QEL_FIELDBUS_E_NULL : ServiceOf(table)->FbReadSdoCreate(ident, out);
}

}  // namespace

void ServiceEM2::InstallTable() {
  table.PdoConfigCreateByName = &EntryCreateByName;
  table.PdoConfigCreateByIndex = &EntryCreateByIndex;
  // A release needs nothing but the header, so the member goes in directly, without an entry that
  // looks up the service.
  table.PdoConfigRelease = &ServiceEM2::PdoConfigRelease;
  table.GetPdo = &EntryGetPdo;
  table.SetPdo = &EntrySetPdo;
  table.FbWriteSdoCreate = &EntryWriteSdoCreate;
  table.FbWriteSdoRelease = &ServiceEM2::FbWriteSdoRelease;
  table.FbReadSdoCreate = &EntryReadSdoCreate;
  table.FbReadSdoRelease = &ServiceEM2::FbReadSdoRelease;
}

// Looks the name up in the master, reads the variable's place and size, checks that it lies inside
// the process image and only then allocates. Failed lookups and variables outside the image both
// come back as not found; the printed line tells them apart. *out stays as it was on each failure.
uint32_t ServiceEM2::PdoConfigCreateByName(const char* name, QelBusVarHeader** out) {
  if (name == nullptr || out == nullptr) return QEL_FIELDBUS_E_NULL;
  EcatV2PiVariableHandle handle = nullptr;
  uint32_t code = QELMasterPiVariableFind(master, name, &handle);
  // Bit 15 marks a failed call, as in 0x8001; a code without it lets the lookup go on.
  if ((code & 0x8000u) != 0) {
    std::printf("Can't find PDO variable (%s): 0x%04X (%s)\r\n", name, code, QELAUXGetErrorDescription(code));
    return QEL_FIELDBUS_E_NOT_FOUND;
  }
  EcatV2PiVariableRecord info{};
  code = QELMasterPiVariableGetInfoEx(handle, &info);
  if ((code & 0x8000u) != 0) {
    std::printf("Can't get information of PDO variable (%s): 0x%04X (%s)\r\n", name, code,
                QELAUXGetErrorDescription(code));
    return QEL_FIELDBUS_E_NOT_FOUND;
  }
  const bool input = info.direction != 0;
  // Summed in 64 bits: offset 0xFFFFFFF8 plus size 16 would wrap to 8 in 32 bits and pass the
  // range checks below.
  const uint64_t end = uint64_t{info.bitOffset} + info.bitSize;
  // The end is exclusive, so a variable may finish on the last bit. With 4 input bytes the limit
  // is 32: offset 24 with size 8 passes, size 9 is refused.
  if (input && end > uint64_t{inputSize} * 8) {
    std::printf("Requested read PDO variable (%s) is outside PI buffer: \nInput buffer bit size: %d, var bit offset: "
                "%d, var bit size: %d\r\n",
                name, static_cast<int>(inputSize * 8), static_cast<int>(info.bitOffset),
                static_cast<int>(info.bitSize));
    return QEL_FIELDBUS_E_NOT_FOUND;
  }
  // Outputs have a buffer size of their own, so the direction decides which limit applies.
  if (!input && end > uint64_t{outputSize} * 8) {
    std::printf("Requested write PDO variable (%s) is outside PI buffer: \nOutput buffer bit size: %d, var bit "
                "offset: %d, var bit size: %d\r\n",
                name, static_cast<int>(outputSize * 8), static_cast<int>(info.bitOffset),
                static_cast<int>(info.bitSize));
    return QEL_FIELDBUS_E_NOT_FOUND;
  }
  return NewHeader(info.bitOffset, info.bitSize, info.dataType, input, out);
}

// Searches pdoList for slave and index together. The first match wins, so where several entries
// share both, the caller gets the header of the earliest one.
uint32_t ServiceEM2::PdoConfigCreateByIndex(uint16_t slaveAddress, uint16_t pdoIndex, QelBusVarHeader** out) {
  if (out == nullptr) return QEL_FIELDBUS_E_NULL;
  for (const MappedPdoVariable& v : pdoList) {
    if (v.slaveAddress == slaveAddress && v.pdoIndex == pdoIndex) {
      return NewHeader(v.bitOffset, v.bitSize, v.dataType, v.isInput != 0, out);
    }
  }
  std::printf("Slave(physical address: %d) don't has PDO (index: 0x%04X).\n", slaveAddress, pdoIndex);
  return QEL_FIELDBUS_E_NOT_FOUND;
}

// Null is ignored. The size word is read before the memory is freed, so a header may be released
// only once.
void ServiceEM2::PdoConfigRelease(QelBusVarHeader* header) {
  // A header whose size word is not ours is no header of this service.
  if (header != nullptr && header->size == QEL_BUS_VAR_HEADER_SIZE) QelOsalMemFree(header);
}

// The checks shared by GetPdo and SetPdo. *outside is written only when they pass. A wrong size
// word is also posted as a message, with the size found.
uint32_t ServiceEM2::CheckPdoCall(uint8_t flag, const QelBusVarHeader* header, const void* data, uint8_t* outside) {
  if (header == nullptr || data == nullptr) return QEL_FIELDBUS_E_NULL;
  if (header->size != QEL_BUS_VAR_HEADER_SIZE) {
    PostHeaderSize(header->size);
    return QEL_FIELDBUS_E_HEADER_KIND;
  }
  // Inside the host cycle only while the host holds the state word: the
  // pending vector and the front buffer are its own then. Any other call
  // reads and writes as from outside (the queue for writes).
  *outside = flag != 0 || cycleState.load() != kCycleBusy ? 1 : 0;
  return 0;
}

// Reads one variable through the reader. The result is both returned and turned into data->status.
uint32_t ServiceEM2::GetPdo(uint8_t flag, QelBusVarHeader* header, QelProfileActualData* data) {
  uint8_t outside = 1;
  uint32_t code = CheckPdoCall(flag, header, data, &outside);
  // A refused call leaves data untouched, status included, since data itself may be the null
  // pointer.
  if (code != 0) return code;
  int32_t value = 0;
  code = reader.GetPiVar(outside, header, &value);
  // On a failed read the old value stays, and the status alone tells that it is stale.
  if (code == 0) data->value = value;
  data->status = code != 0 ? QEL_PROFILE_STATUS_FAILED : QEL_PROFILE_STATUS_OK;
  return code;
}

// The counterpart of GetPdo: the same checks, then the writer takes the value by address and its
// code sets the status.
uint32_t ServiceEM2::SetPdo(uint8_t flag, QelBusVarHeader* header, QelProfileSetData* data) {
  uint8_t outside = 1;
  uint32_t code = CheckPdoCall(flag, header, data, &outside);
  if (code != 0) return code;
  code = writer.SetPiVar(outside, header, &data->value);
  data->status = code != 0 ? QEL_PROFILE_STATUS_FAILED : QEL_PROFILE_STATUS_OK;
  return code;
}

// False means that the block was not queued. The validity test comes first, so nothing is pushed
// into a queue that was not set up.
bool ServiceEM2::QueueSdoStart(SdoBlock* sdo) { return sdoStarts_.valid() && sdoStarts_.TryPush(sdo); }

// Empties the queue of waiting blocks, either starting each one or, with abandon set, giving it
// up.
void ServiceEM2::StartQueuedSdos(bool abandon) {
  SdoBlock* sdo = nullptr;
  // Bounded by the capacity: with room for 8, one call takes at most 8 blocks. Blocks pushed
  // meanwhile cannot keep the loop running; what is left waits for the next call.
  for (uint32_t n = sdoStarts_.capacity(); n > 0 && sdoStarts_.TryPop(&sdo); --n) {
    if (abandon) {
      AbandonQueuedSdo(sdo);
    } else {
      StartQueuedSdo(sdo);
    }
  }
}

}  // namespace Qel
