// Qel::ServiceFieldbus, the base of both plug-ins' service objects: the
// registry-visible table with its default entries (every lookup, read and
// write refused as not supported, kind 0). Each plug-in's service derives
// from it, installs its own entries and sets its kind; an entry finds its
// service again from the table pointer, which is the object's address.
#ifndef SERVICES_SHARED_QEL_SERVICE_FIELDBUS_BASE_H
#define SERVICES_SHARED_QEL_SERVICE_FIELDBUS_BASE_H

#include <cstdint>

#include "service_ecatmqel15/qel_fieldbus_service.h"

namespace Qel {

namespace fieldbus_defaults {

inline QelFieldbusServiceResult Unsupported(QelFieldbusService* table) {
  return table == nullptr ? QEL_FIELDBUS_E_NULL : QEL_FIELDBUS_E_UNSUPPORTED;
}
inline QelFieldbusServiceResult CreateByName(QelFieldbusService* table, const char*, QelBusVarHeader**) {
  return Unsupported(table);
}
inline QelFieldbusServiceResult CreateByIndex(QelFieldbusService* table, uint16_t, uint16_t, QelBusVarHeader**) {
  return Unsupported(table);
}
inline QelFieldbusServiceResult GetPdo(QelFieldbusService* table, uint8_t, QelBusVarHeader*, QelProfileActualData*) {
  return Unsupported(table);
}
inline QelFieldbusServiceResult SetPdo(QelFieldbusService* table, uint8_t, QelBusVarHeader*, QelProfileSetData*) {
  return Unsupported(table);
}
inline QelFieldbusServiceResult WriteSdoCreate(QelFieldbusService* table, const char*, QelBusFbWriteSdo**) {
  return Unsupported(table);
}
inline QelFieldbusServiceResult ReadSdoCreate(QelFieldbusService* table, const char*, QelBusFbReadSdo**) {
  return Unsupported(table);
}
inline void HeaderRelease(QelBusVarHeader*) {}
inline void WriteSdoRelease(QelBusFbWriteSdo*) {}
inline void ReadSdoRelease(QelBusFbReadSdo*) {}

}  // namespace fieldbus_defaults

// The table first: the service is found from the table's address.
struct ServiceFieldbus {
  ServiceFieldbus()
      : table{QEL_FIELDBUS_SERVICE_SIZE,
              &fieldbus_defaults::CreateByName,
              &fieldbus_defaults::CreateByIndex,
              &fieldbus_defaults::HeaderRelease,
              &fieldbus_defaults::GetPdo,
              &fieldbus_defaults::SetPdo,
              &fieldbus_defaults::WriteSdoCreate,
              &fieldbus_defaults::WriteSdoRelease,
              &fieldbus_defaults::ReadSdoCreate,
              &fieldbus_defaults::ReadSdoRelease,
              QEL_FIELDBUS_KIND_BASE} {}
  static ServiceFieldbus* From(QelFieldbusService* table) { return reinterpret_cast<ServiceFieldbus*>(table); }

  QelFieldbusService table;
};

}  // namespace Qel

#endif
