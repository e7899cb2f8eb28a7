/* Exported interface of the EtherCAT master library: library start, master
 * lifecycle, sync queues, event handlers and providers, events and bit-field
 * helpers. Every function returns a master result code (ecat_result.h) unless
 * noted. Handles are 32-bit values handed out by the library; a stale or
 * foreign handle is refused with 0x8002. */
#ifndef ECATMQEL_ECATMQEL_H
#define ECATMQEL_ECATMQEL_H

#include <stdint.h>

#include "ecatmqel/ecat_ini.h"
#include "ecatmqel/ecat_result.h"

#define ECAT_MASTER_VERSION 0x00010006u
#define ECAT_MASTER_BUILD 0xDCBA0000u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EcatMasterEventRecord {
  uint32_t code; /* class bits 28..31, source 16..27, number 0..15 */
  uint32_t arguments[3];
} EcatMasterEventRecord;

/* Library start (path null: $ECAT_MASTER_INI_FILE, then the default file)
 * and stop. 0x8509 already started; 0x850C stop without start. */
ECAT_API uint32_t EcatMqelInit(const char* path);
ECAT_API uint32_t EcatMqelDestroy(void);

ECAT_API uint32_t EcatGetMasterVersion(uint32_t* version, uint32_t* build);
ECAT_API uint32_t EcatMasterGetInitString(const void* reserved, char* text, uint32_t* length);
ECAT_API uint32_t EcatMasterGetInitParameter(const void* reserved, const char* section, const char* key, uint32_t kind,
                                             void* value, uint32_t size);
ECAT_API uint32_t EcatMasterGetConfigurationsCount(uint32_t* count);
ECAT_API uint32_t EcatMasterGetConfigurationName(uint32_t index, char* name, uint32_t* length);
ECAT_API uint32_t ApiEcatGetMasterProcessTasksList(const void* reserved, char* text, uint32_t size);

ECAT_API void* EcatCreateEvent(void);
ECAT_API uint32_t EcatDestroyEvent(void* event);
/* timeout in ms, 0 without limit; 0x8018 on time-out. */
ECAT_API uint32_t EcatWaitEvent(void* event, uint32_t timeout);

/* Bit fields: bitSize 1..64 bits at bitOffset, least significant bit first. */
ECAT_API uint32_t EcatGetVariable(const void* source, void* destination, uint32_t bitSize, uint32_t bitOffset);
ECAT_API uint32_t EcatGetVariableEx(const void* source, void* destination, uint32_t bitSize, uint32_t bitOffset);
ECAT_API uint32_t EcatSetVariable(void* destination, const void* value, uint32_t bitSize, uint32_t bitOffset);
ECAT_API uint32_t EcatSetVariableEx(void* destination, const void* value, uint32_t bitSize, uint32_t bitOffset);
ECAT_API uint32_t EcatGetData(const void* source, void* destination, uint32_t bitSize, uint32_t bitOffset);
ECAT_API uint32_t EcatGetDataEx(const void* source, void* destination, uint32_t bitSize, uint32_t bitOffset);
ECAT_API uint32_t EcatSetData(void* destination, const void* source, uint32_t bitSize, uint32_t bitOffset);
ECAT_API uint32_t EcatSetDataEx(void* destination, const void* source, uint32_t bitSize, uint32_t bitOffset);

ECAT_API uint32_t EcatCreateMaster(uint32_t* master);
ECAT_API uint32_t EcatCreateMasterEx(const char* configurationName, uint32_t* master);
ECAT_API uint32_t EcatFreeMaster(uint32_t master);
ECAT_API uint32_t EcatMasterAbout(uint32_t master, char* text, uint32_t* length);

ECAT_API uint32_t EcatSyncQueueCreate(uint32_t master, uint32_t capacity, uint32_t* queue);
ECAT_API uint32_t EcatSyncQueueDestroy(uint32_t queue);
/* timeout in ms (0 polls, 0xFFFFFFFF without limit); result: the handler
 * that received an event, or 0. */
ECAT_API uint32_t EcatSyncQueueWait(uint32_t queue, uint32_t timeout, uint32_t* result);

ECAT_API uint32_t EcatMasterEventHandlerCreate(uint32_t master, uint32_t queue, uint32_t* handler);
ECAT_API uint32_t EcatMasterEventHandlerAddFilter(uint32_t handler, uint32_t code, uint32_t mask);
ECAT_API uint32_t EcatMasterEventHandlerSetCapacity(uint32_t handler, uint32_t capacity);
ECAT_API uint32_t EcatMasterEventHandlerAttach(uint32_t handler);
ECAT_API uint32_t EcatMasterEventHandlerGetStatus(uint32_t handler, uint32_t* flags, uint32_t* status);
ECAT_API uint32_t EcatMasterEventHandlerGetLastEvent(uint32_t handler, EcatMasterEventRecord* event);
ECAT_API uint32_t EcatMasterEventHandlerDetach(uint32_t handler);
ECAT_API uint32_t EcatMasterEventHandlerDestroy(uint32_t handler);
ECAT_API uint32_t EcatMasterEventProviderCreate(uint32_t master, uint32_t* provider, uint32_t* source);
ECAT_API uint32_t EcatMasterEventProviderDestroy(uint32_t provider);
ECAT_API uint32_t EcatMasterEventProviderGenerateEvent(uint32_t provider, uint32_t code, uint32_t a1, uint32_t a2,
                                                       uint32_t a3);

#ifdef __cplusplus
}
#endif

#endif
