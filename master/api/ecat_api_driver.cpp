// Adapter listing and driver availability of the exported interface.
#include "api/ecat_api_frame.h"
#include "ecatmqel/ecat_driver.h"
#include "modules/ecatcreator/src/ecatcreator/ecatcreator.h"

namespace {

// The table to ask: the caller's, which must be complete, or the built-in
// driver's process-wide item (key 0).
uint32_t DriverTable(tagEcatDriver* given, tagEcatDriver** table) {
  // The library is started before the table is looked at, so even a caller with its own table gets
  // the start's error code.
  const uint32_t code = EcatApiStartLibrary();
  if (code != ECAT_S_NOERROR) return code;
  if (given != nullptr) {
    if (!EcatDrvTableIsComplete(given)) return ECAT_E_INVALIDARG;
    *table = given;
    return ECAT_S_NOERROR;
  }
  const EcatDriverLookupFn lookup = EcatMqelGetDriverLookup();
  tagEcatDriver* builtIn = nullptr;
  // The null test must come first, since the lookup is called through that pointer. Whatever code
  // a failed lookup returns is replaced by ECAT_E_NOTFOUND_DRVOP.
  if (lookup == nullptr || lookup(0, &builtIn) != ECAT_S_NOERROR || builtIn == nullptr) return ECAT_E_NOTFOUND_DRVOP;
  *table = builtIn;
  return ECAT_S_NOERROR;
}

}  // namespace

extern "C" {

ECAT_API uint32_t EcatGetAdapterList(tagEcatDriver* driver, EcatDrvChar*** names, uint16_t* count) {
  // Checked before DriverTable, so a call with a null output never starts the library.
  if (names == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatDriver* table = nullptr;
  const uint32_t code = DriverTable(driver, &table);
  if (code != ECAT_S_NOERROR) return code;
  // Only a caller's table has passed the completeness check; the built-in one can still get here
  // with this operation null.
  if (table->GetAdaptersList == nullptr) return ECAT_E_NOTFOUND_DRVOP;
  return table->GetAdaptersList(table, names, count);
}

ECAT_API uint32_t EcatDriverIsAvailable(tagEcatDriver* driver, uint8_t* available) {
  if (available == nullptr) return ECAT_E_INVALIDPOINTER;
  tagEcatDriver* table = nullptr;
  const uint32_t code = DriverTable(driver, &table);
  if (code != ECAT_S_NOERROR) return code;
  if (table->IsAvailable == nullptr) return ECAT_E_NOTFOUND_DRVOP;
  return table->IsAvailable(table, available);
}

}  // extern "C"
