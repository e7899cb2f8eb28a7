// The fieldbus service table of the plug-in: Qel::ServiceFieldbus holds the
// table with its default entries (every lookup, read and write refused as
// not supported, kind 0); Qel::FieldbusEM1 installs this plug-in's entries,
// which look variables up in the master and read and write them through the
// per-cycle exchange. The owning service surrounds the table; each entry
// finds its service again from the table pointer it is given.
#ifndef SERVICES_EM15_SERVICE_QEL_SERVICE_FIELDBUS_H
#define SERVICES_EM15_SERVICE_QEL_SERVICE_FIELDBUS_H

#include <cstdint>

#include "exchange/qel_exchange.h"
#include "service_ecatmqel15/qel_fieldbus_service.h"

namespace Qel {

// The variable header as the plug-in names it.
using QelPdoConfig = QelBusVarHeader;

// Message codes of the table (empty source name).
inline constexpr uint32_t kMsgHeaderKind = 0x30002006u;  // {32-byte "QelPdoConfig", u32 20, u32 size found}
inline constexpr uint32_t kMsgNotFound = 0x30002022u;    // {128-byte name}
inline constexpr uint32_t kMsgDataType = 0x30002023u;    // {8-byte "input"/"output", u32 type, u32 bit offset}
inline constexpr uint32_t kMsgRange = 0x30002025u;       // {i64 value, i64 minimum, i64 maximum}

// The table first: the service is found from the table's address.
struct ServiceFieldbus {
  ServiceFieldbus();
  static ServiceFieldbus* From(QelFieldbusService* table) { return reinterpret_cast<ServiceFieldbus*>(table); }

  QelFieldbusService table;
};

// This plug-in's entries over one exchange, whose interface names the
// master (kind 1).
struct FieldbusEM1 : ServiceFieldbus {
  explicit FieldbusEM1(ExchangeEM1* exchange);

  ExchangeEM1* exchange;
};

}  // namespace Qel

#endif
