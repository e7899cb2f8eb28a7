// The fieldbus service table of the plug-in: Qel::ServiceFieldbus (shared by
// both plug-ins) holds the table with its default entries; Qel::FieldbusEM1 installs this plug-in's entries,
// which look variables up in the master and read and write them through the
// per-cycle exchange. The owning service surrounds the table; each entry
// finds its service again from the table pointer it is given.
#ifndef SERVICES_EM15_SERVICE_QEL_SERVICE_FIELDBUS_H
#define SERVICES_EM15_SERVICE_QEL_SERVICE_FIELDBUS_H

#include <cstddef>
#include <cstdint>

#include "exchange/qel_exchange.h"
#include "qel_service_fieldbus_base.h"
#include "service_ecatmqel15/qel_fieldbus_service.h"

namespace Qel {

// The variable header as the plug-in names it.
using QelPdoConfig = QelBusVarHeader;

// Message codes of the table (empty source name).
inline constexpr uint32_t kMsgHeaderKind = 0x30002006u;  // {32-byte "QelPdoConfig", u32 20, u32 size found}
inline constexpr uint32_t kMsgNotFound = 0x30002022u;    // {128-byte name}
inline constexpr uint32_t kMsgDataType = 0x30002023u;    // {8-byte "input"/"output", u32 type, u32 bit offset}
inline constexpr uint32_t kMsgRange = 0x30002025u;       // {i64 value, i64 minimum, i64 maximum}
// Of the SDO records (44 bytes each): {32-byte function name, u16 index, u8
// subindex, u8 kind (1 download, 2 upload), u32 fixed address, u32 first
// four data bytes of a download or 0} and {32-byte function name, u32
// result, u16 index, u8 subindex, u8 kind, u32 fixed address}.
inline constexpr uint32_t kMsgSdoDebug = 0x70002028u;
inline constexpr uint32_t kMsgSdoFailed = 0x30002028u;
// {u32 result, u16 device position, 128-byte ident, 2 zero bytes}: the
// master knows no slave at the ident's position.
inline constexpr uint32_t kMsgSdoSlave = 0x30002031u;
inline constexpr uint32_t kMsgSdoIdent = 0x30002036u;  // {128-byte ident}: it does not parse
// SDO time-out of a service that was given none, ms.
inline constexpr uint32_t kSdoTimeoutMs = 1000;

// This plug-in's entries over one exchange, whose interface names the
// master (kind 1).
struct FieldbusEM1 : ServiceFieldbus {
  explicit FieldbusEM1(ExchangeEM1* exchange);

  // The interface's master, 0 without an interface.
  uint32_t Master() const { return exchange->pi != nullptr ? exchange->pi->master : 0; }

  ExchangeEM1* exchange;
  uint32_t sdoTimeoutMs = kSdoTimeoutMs;  // copied into every SDO record

 private:
  void InstallSdoEntries();  // qel_sdo.cpp
};

// Bytes of one SDO record of this plug-in (write or read).
std::size_t SdoRecordBytes(bool write);

}  // namespace Qel

#endif
