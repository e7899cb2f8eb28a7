/* Object-dictionary drivers of a master: three slots (0 slave
 * dictionaries, 1 the master's own, 2 dictionaries over AoE), each a table
 * of eight functions; the unified layer checks arguments, keeps the open
 * handle and forwards every call to the driver of the handle's slot. The
 * master's own dictionary lives outside the library: an external interface
 * of 14 functions, registered per master with a user value passed first to
 * each, which the master-OD driver of slot 1 forwards to and which also
 * answers feature queries, bridge calls for station 0 and the slaves the
 * master adds.
 *
 * No lock of its own: the exported family calls the layer under the
 * master's locks; registration is expected before the master starts. */
#ifndef ECAT_MAILBOX_ECATUNIFIEDOD_H
#define ECAT_MAILBOX_ECATUNIFIEDOD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct EcatMaster;
struct EcatSlave;
struct EcatSyncEvent;

#define ECAT_OD_DRIVER_SLOTS 3u
#define ECAT_OD_SLOT_SLAVE 0u
#define ECAT_OD_SLOT_MASTER 1u
#define ECAT_OD_SLOT_AOE 2u

/* A driver: every function gets the master and the handle its open made.
 * Calls that answer later take an event to set and where to store the
 * result. */
typedef struct EcatUnifiedODDriver {
  uint32_t (*open)(struct EcatMaster* master, uint32_t a, uint32_t b, uint32_t c, void** handle);
  uint32_t (*getListSize)(struct EcatMaster* master, void* handle, uint16_t listType, uint32_t* size,
                          struct EcatSyncEvent* event, uint32_t* result);
  uint32_t (*getList)(struct EcatMaster* master, void* handle, uint16_t listType, uint16_t* list, uint32_t* count,
                      struct EcatSyncEvent* event, uint32_t* result);
  uint32_t (*getObjectDescription)(struct EcatMaster* master, void* handle, uint16_t index, uint16_t* dataType,
                                   uint8_t* maxSubIndex, uint8_t* objectCode, char* name, uint32_t* nameLength,
                                   struct EcatSyncEvent* event, uint32_t* result);
  uint32_t (*getEntryDescription)(struct EcatMaster* master, void* handle, uint16_t index, uint8_t subIndex,
                                  uint8_t valueInfo, uint16_t* dataType, uint16_t* bitLength, uint16_t* access,
                                  uint8_t* data, uint32_t* dataLength, struct EcatSyncEvent* event,
                                  uint32_t* result);
  uint32_t (*download)(struct EcatMaster* master, void* handle, uint16_t index, uint8_t subIndex, uint8_t flags,
                       const uint8_t* data, uint32_t* length, struct EcatSyncEvent* event, uint32_t* result);
  uint32_t (*upload)(struct EcatMaster* master, void* handle, uint16_t index, uint8_t subIndex, uint8_t flags,
                     uint8_t* data, uint32_t* length, struct EcatSyncEvent* event, uint32_t* result);
  uint32_t (*close)(struct EcatMaster* master, void* handle);
} EcatUnifiedODDriver;

/* An open dictionary: its slot, the driver, the driver's handle. */
typedef struct EcatUnifiedODHandle {
  uint32_t slot;
  const EcatUnifiedODDriver* driver;
  void* driverHandle;
} EcatUnifiedODHandle;

/* The external master dictionary: the same calls with the user value in
 * place of master and handle, and the master's own services. */
typedef struct EcatMasterODInterface {
  uint32_t (*slaveAdd)(void* user, uint16_t autoIncAddress, uint16_t fixedAddress, const char* type,
                       const char* name, uint32_t reserved, uint32_t vendorId, uint32_t productCode,
                       uint32_t revisionNo, uint32_t serialNo, uint16_t smOutSize, uint16_t smInSize,
                       uint32_t present);
  uint32_t (*open)(void* user, uint32_t a, uint32_t b, uint32_t c);
  uint32_t (*getListSize)(void* user, uint16_t listType, uint32_t* size, struct EcatSyncEvent* event,
                          uint32_t* result);
  uint32_t (*getList)(void* user, uint16_t listType, uint16_t* list, uint32_t* count, struct EcatSyncEvent* event,
                      uint32_t* result);
  uint32_t (*getObjectDescription)(void* user, uint16_t index, uint16_t* dataType, uint8_t* maxSubIndex,
                                   uint8_t* objectCode, char* name, uint32_t* nameLength,
                                   struct EcatSyncEvent* event, uint32_t* result);
  uint32_t (*getEntryDescription)(void* user, uint16_t index, uint8_t subIndex, uint8_t valueInfo,
                                  uint16_t* dataType, uint16_t* bitLength, uint16_t* access, uint8_t* data,
                                  uint32_t* dataLength, struct EcatSyncEvent* event, uint32_t* result);
  uint32_t (*download)(void* user, uint16_t index, uint8_t subIndex, uint8_t flags, const uint8_t* data,
                       uint32_t* length, struct EcatSyncEvent* event, uint32_t* result);
  uint32_t (*upload)(void* user, uint16_t index, uint8_t subIndex, uint8_t flags, uint8_t* data, uint32_t* length,
                     struct EcatSyncEvent* event, uint32_t* result);
  uint32_t (*close)(void* user);
  uint32_t (*checkFeature)(void* user, uint32_t a, uint32_t b, uint32_t* data);
  uint32_t (*setBridgeState)(void* user, uint8_t state, uint32_t a);
  uint32_t (*getBridgeState)(void* user, uint32_t a, uint8_t* state);
  uint32_t (*initBridge)(void* user, uint32_t a, const uint8_t* telegram, uint16_t length, uint8_t flag);
  uint32_t (*getBridgeData)(void* user, uint32_t a, uint32_t b, uint8_t* buffer);
} EcatMasterODInterface;

/* ---- Unified layer ---- */

/* 0x8002 a slot above 2; a null driver empties the slot. 0x8015 null master. */
uint32_t EcatUnifiedODAddDriver(struct EcatMaster* master, uint32_t slot, const EcatUnifiedODDriver* driver);
/* 0x8002 a slot above 2 or a null output, 0x8004 an empty slot, 0x8001; the
 * driver's open error (the handle freed); else 0 and the handle. */
uint32_t EcatUnifiedODOpen(struct EcatMaster* master, uint32_t slot, uint32_t a, uint32_t b, uint32_t c,
                           EcatUnifiedODHandle** handle);
/* 0x8002 a null handle or output; else the driver's result. */
uint32_t EcatUnifiedODGetListSize(struct EcatMaster* master, EcatUnifiedODHandle* handle, uint16_t listType,
                                  uint32_t* size, struct EcatSyncEvent* event, uint32_t* result);
uint32_t EcatUnifiedODGetList(struct EcatMaster* master, EcatUnifiedODHandle* handle, uint16_t listType,
                              uint16_t* list, uint32_t* count, struct EcatSyncEvent* event, uint32_t* result);
/* 0x8015 a null handle, name or name length (descriptions), data or data
 * length (entries), data or result (download), data, length or result
 * (upload); else the driver's result. */
uint32_t EcatUnifiedODGetObjectDescription(struct EcatMaster* master, EcatUnifiedODHandle* handle, uint16_t index,
                                           uint16_t* dataType, uint8_t* maxSubIndex, uint8_t* objectCode,
                                           char* name, uint32_t* nameLength, struct EcatSyncEvent* event,
                                           uint32_t* result);
uint32_t EcatUnifiedODGetEntryDescription(struct EcatMaster* master, EcatUnifiedODHandle* handle, uint16_t index,
                                          uint8_t subIndex, uint8_t valueInfo, uint16_t* dataType,
                                          uint16_t* bitLength, uint16_t* access, uint8_t* data,
                                          uint32_t* dataLength, struct EcatSyncEvent* event, uint32_t* result);
uint32_t EcatUnifiedODDownload(struct EcatMaster* master, EcatUnifiedODHandle* handle, uint16_t index,
                               uint32_t subIndex, uint32_t flags, const uint8_t* data, uint32_t* length,
                               struct EcatSyncEvent* event, uint32_t* result);
uint32_t EcatUnifiedODUpload(struct EcatMaster* master, EcatUnifiedODHandle* handle, uint16_t index,
                             uint32_t subIndex, uint32_t flags, uint8_t* data, uint32_t* length,
                             struct EcatSyncEvent* event, uint32_t* result);
/* 0x8015 a null handle; the driver's close, the handle freed whatever it
 * answers; its result. */
uint32_t EcatUnifiedODClose(struct EcatMaster* master, EcatUnifiedODHandle* handle);

/* ---- Master-OD driver (slot 1) ---- */

/* The driver table forwarding to the registered interface. Open: 0x8002 a
 * null output, 0x8004 no interface or no open function; the handle is the
 * interface. The others: 0x8002 a null handle, 0x8004 a missing function;
 * a result output receives the answer and the event is set. */
const EcatUnifiedODDriver* EcatMasterODDriver(void);
uint32_t EcatMasterODDriverOpen(struct EcatMaster* master, uint32_t a, uint32_t b, uint32_t c, void** handle);
uint32_t EcatMasterODDriverGetListSize(struct EcatMaster* master, void* handle, uint16_t listType, uint32_t* size,
                                       struct EcatSyncEvent* event, uint32_t* result);
uint32_t EcatMasterODDriverGetList(struct EcatMaster* master, void* handle, uint16_t listType, uint16_t* list,
                                   uint32_t* count, struct EcatSyncEvent* event, uint32_t* result);
uint32_t EcatMasterODDriverGetObjectDescription(struct EcatMaster* master, void* handle, uint16_t index,
                                                uint16_t* dataType, uint8_t* maxSubIndex, uint8_t* objectCode,
                                                char* name, uint32_t* nameLength, struct EcatSyncEvent* event,
                                                uint32_t* result);
uint32_t EcatMasterODDriverGetEntryDescription(struct EcatMaster* master, void* handle, uint16_t index,
                                               uint8_t subIndex, uint8_t valueInfo, uint16_t* dataType,
                                               uint16_t* bitLength, uint16_t* access, uint8_t* data,
                                               uint32_t* dataLength, struct EcatSyncEvent* event, uint32_t* result);
uint32_t EcatMasterODDriverDownload(struct EcatMaster* master, void* handle, uint16_t index, uint8_t subIndex,
                                    uint8_t flags, const uint8_t* data, uint32_t* length,
                                    struct EcatSyncEvent* event, uint32_t* result);
uint32_t EcatMasterODDriverUpload(struct EcatMaster* master, void* handle, uint16_t index, uint8_t subIndex,
                                  uint8_t flags, uint8_t* data, uint32_t* length, struct EcatSyncEvent* event,
                                  uint32_t* result);
uint32_t EcatMasterODDriverClose(struct EcatMaster* master, void* handle);

/* ---- External interface ---- */

/* 0x803F when one is registered (the first stays); else stored with the
 * user value and the master-OD driver installed in slot 1. 0x8015 null. */
uint32_t EcatMasterODInterfaceRegister(struct EcatMaster* master, const EcatMasterODInterface* interface,
                                       void* user);
/* Clears interface and user value; slot 1 keeps its driver (then 0x8004). */
uint32_t EcatMasterODInterfaceUnRegister(struct EcatMaster* master);
/* An added slave to the interface (see EcatMasterODInterface.slaveAdd): 0
 * without an interface or function, 0x8002 a null slave, 0x8001 no copy of
 * its name; else the interface's result. */
uint32_t EcatMasterODInterfaceSlaveAdd(struct EcatMaster* master, const struct EcatSlave* slave);
/* Forwards with the user value; 0x8004 without interface or function. */
uint32_t EcatMasterODInterfaceCheckFeature(struct EcatMaster* master, uint32_t a, uint32_t b, uint32_t* data);
uint32_t EcatMasterODInterfaceSetBridgeState(struct EcatMaster* master, uint8_t state, uint32_t a);
uint32_t EcatMasterODInterfaceGetBridgeState(struct EcatMaster* master, uint32_t a, uint8_t* state);
uint32_t EcatMasterODInterfaceInitBridge(struct EcatMaster* master, uint32_t a, const uint8_t* telegram,
                                         uint16_t length, uint8_t flag);
uint32_t EcatMasterODInterfaceGetBridgeData(struct EcatMaster* master, uint32_t a, uint32_t b, uint8_t* buffer);

#ifdef __cplusplus
}
#endif

#endif
