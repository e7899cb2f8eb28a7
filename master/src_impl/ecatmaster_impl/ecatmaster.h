/* The master record (module data 3 of a master object) as far as the library
 * start, the interface frame and the modules use it, and the master module
 * that creates and destroys master objects.
 *
 * This is the one runtime header the modules may include, so it holds only
 * what they share: fields, locks and state words. Each part of the runtime
 * (send scheduler, process image, slaves, mailbox engine, clocks) keeps its
 * own record and header under src_impl/<area>/ and hangs off this record by a
 * pointer to an incomplete type; this header includes none of them (checked
 * by the include-direction test). */
#ifndef ECAT_SRC_IMPL_ECATMASTER_H
#define ECAT_SRC_IMPL_ECATMASTER_H

#include <stdint.h>

#include "ecatmqel/ecat_ini.h"
#include "modules/ecaterror/src/ecaterror/ecaterror.h"
#include "modules/ecatobject/src/ecatobject/ecatobject.h"
#include "osal/ecat_osal.h"

#define ECAT_MASTER_NAME_SIZE 256u
#define ECAT_MASTER_DEFAULT_NAME "QELMaster"

#ifdef __cplusplus
extern "C" {
#endif

/* What the external drivers read and keep of a slave until slave records
 * exist; filled by whoever owns the slaves. */
typedef struct EcatExtSlave {
  const char* name;         /* may be null */
  uint16_t fixedAddress;
  const char* driverFile;   /* may be null */
  const void* driverData;   /* may be null */
  uint32_t driverDataLength;
  uint32_t driverAddress;   /* passed to the data-initialise operation */
  void* gateway;            /* kept by the external-driver module */
  uint8_t running;
} EcatExtSlave;

/* What the frame walk and the datagram builders reach of parts of the master
 * that live elsewhere (ecatframe.h). */
struct EcatFrameHooks;

typedef struct EcatMaster {
  uint32_t handle;
  EcatObject* object;
  EcatIniParams* params;
  char defaultFolder[ECAT_MASTER_NAME_SIZE];
  char shareName[ECAT_MASTER_NAME_SIZE];
  char configName[ECAT_MASTER_NAME_SIZE];
  EcatErrorTrace trace;
  EcatCriticalSection* lock;   /* "ECAT_MASTER_LOCK" */
  EcatCriticalSection* lockEx; /* "ECAT_MASTER_LOCK_EX" */
  /* State words, read by client threads without a lock. */
  uint8_t configuredState; /* low nibble non-zero: a configuration is loaded */
  uint8_t connected;
  uint8_t started;         /* the process-data thread runs */
  uint8_t externalGateways;
  EcatExtSlave* extSlaves;
  uint32_t extSlaveCount;
  /* Frames: addresses and EtherType as they go on the wire (EtherType high
   * byte first), the configured slaves whose answers the walk hands on, the
   * master diagnostic bits (changed atomically) and the application
   * watchdog's expired flag. */
  uint8_t destination[6];
  uint8_t source[6];
  uint16_t etherType;
  uint16_t slaveCount;
  uint32_t diagnosticBits;
  uint8_t watchdogExpired;
  const struct EcatFrameHooks* frameHooks; /* may be null */
} EcatMaster;

uint32_t EcatMasterCreate(EcatMaster** master);
void EcatMasterDestroy(EcatMaster* master);

static inline int EcatMasterIsConfigured(const EcatMaster* m) {
  return (__atomic_load_n(&m->configuredState, __ATOMIC_ACQUIRE) & 0x0Fu) != 0;
}
static inline int EcatMasterIsConnected(const EcatMaster* m) {
  return __atomic_load_n(&m->connected, __ATOMIC_ACQUIRE) != 0;
}
static inline int EcatMasterIsStarted(const EcatMaster* m) {
  return __atomic_load_n(&m->started, __ATOMIC_ACQUIRE) != 0;
}

/* Master objects (master module). The object's handle is its master's handle. */
uint32_t EcatMasterObjectCreate(EcatObject* creator, const char* name, EcatIniParams* params, const char* folder,
                                const char* shareName, EcatObject** master);
uint32_t EcatMasterObjectDestroy(EcatObject* master);
/* 0x8027 when size cannot hold the name and its terminator. */
uint32_t EcatMasterObjectGetConfigName(EcatObject* master, char* buffer, uint32_t size);
/* The broker client's view of a master: its configuration name and its
 * handle (as the pointer-sized value it publishes). */
uint32_t EcatMasterInfoForBroker(EcatObject* master, void* record, char* name, uint32_t size, void** handle);
/* The master record of a master object, or null. */
EcatMaster* EcatMasterOf(EcatObject* master);

#ifdef __cplusplus
}
#endif

#endif
