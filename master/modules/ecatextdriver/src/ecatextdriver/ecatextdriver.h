/* External drivers of slaves (CAN interface, EtherCAT-to-CAN gateway,
 * virtual serial port). This platform's module loader loads nothing, so a
 * slave that needs a driver fails its initialisation with 0x8004 and one trace
 * line, and the master works on. Class 9 services on every master. */
#ifndef ECAT_MODULES_ECATEXTDRIVER_H
#define ECAT_MODULES_ECATEXTDRIVER_H

#include <stdint.h>

#include "modules/ecatcreator/src/ecatcreator/ecatmodules.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"

#define ECAT_EXTDRIVER_VALUE_SIZE 256u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EcatExtDriver {
  EcatObject* master;
  char canInterfaceDrv[ECAT_EXTDRIVER_VALUE_SIZE];
  char gatewayDriver[ECAT_EXTDRIVER_VALUE_SIZE];
  char vcom[ECAT_EXTDRIVER_VALUE_SIZE];
} EcatExtDriver;

/* Operations of a loaded driver module. */
typedef uint32_t (*EcatGatewayInitFileFn)(const char* path, EcatObject* master);
typedef uint32_t (*EcatGatewayInitDataFn)(uint32_t length, const void* data, EcatObject* master, uint32_t address);
typedef uint32_t (*EcatGatewayRunFn)(EcatObject* master, uint32_t slave, EcatExtSlave* slaves);
typedef uint32_t (*EcatGatewayFreeFn)(EcatObject* master);
/* Once per bus cycle on the receive thread, for a started gateway of a slave
 * above Pre-Operational: (master, slave count, slave index). Must not block. */
typedef uint32_t (*EcatGatewayCycleFn)(EcatObject* master, uint32_t slaveCount, uint32_t slave);

typedef struct EcatExternalGateway {
  void* module;
  EcatGatewayInitFileFn initFromFile;
  EcatGatewayInitDataFn initWithData;
  EcatGatewayRunFn start;
  EcatGatewayRunFn stop;
  EcatGatewayFreeFn free;
  uint32_t useCount;
  /* Optional; a module without one is not called per cycle. */
  EcatGatewayCycleFn cycle;
  /* The cycle counter of the last call and whether there was one: a gateway
   * shared by several slaves runs once per cycle. */
  uint32_t cycleStamp;
  uint8_t cycleCalled;
} EcatExternalGateway;

typedef uint32_t (*EcatExtSlaveFn)(void* user, uint32_t slave);
typedef uint32_t (*EcatExtFreeFn)(void* user);

/* The module loader of this platform: each returns 0x8004. */
uint32_t EcatExternalGatewayLoadModule(EcatExternalGateway* gateway, const char* path);
uint32_t EcatExternalGatewayLoadModuleEx(EcatExternalGateway* gateway, const char* name);
uint32_t EcatExternalGatewayLoadFunctions(void);
uint32_t EcatExternalGatewayFreeModule(EcatExternalGateway* gateway);

uint32_t EcatExternalGatewayInit(EcatMaster* master, uint32_t slave, const char* path);
uint32_t EcatExternalGatewayFree(EcatMaster* master);

#ifdef __cplusplus
}
#endif

#endif
