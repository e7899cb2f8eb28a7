/*
 * Adds a table of service callbacks to an object's slots and takes it off again.
 */
#include "modules/ecatcreator/src/ecatcreator/ecatmodules.h"

extern "C" {

// Stops at the first failure and leaves the earlier services in place; the caller then has to call
// EcatModuleDropServices with the same user.
int EcatModuleAddServices(EcatObject* object, const EcatModuleService* services, uint32_t count, void* user) {
  for (uint32_t i = 0; i < count; ++i) {
    if (EcatObjectRegCallback(object, services[i].id) != ECAT_S_NOERROR ||
        EcatObjectAttach(object, services[i].id, services[i].fn, user, ECAT_OBJECT_DEFAULT_PRIORITY) != ECAT_S_NOERROR) {
      return 0;
    }
  }
  return 1;
}

void EcatModuleDropServices(EcatObject* object, const EcatModuleService* services, uint32_t count, void* user) {
  for (uint32_t i = 0; i < count; ++i) {
    EcatObjectDetach(object, services[i].id, services[i].fn, user);
    EcatObjectUnregCallback(object, services[i].id);
  }
}

}  // extern "C"
