/* Broker-side bookkeeping of the masters registered with a resource broker:
 * instance ids, the channel each master speaks on, its published properties
 * and the exclusive resources it holds (one holder per resource, properties
 * set once, ids never 0). No lock: the broker serialises its requests. */
#ifndef ECAT_MODULES_ECATMASTERSRB_ECAT_SRB_INFO_H
#define ECAT_MODULES_ECATMASTERSRB_ECAT_SRB_INFO_H

#include <stdint.h>

#include "common/ecat_containers.h"
#include "ecatmqel/ecat_result.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SRBMasterInfo {
  EcatMap* properties; /* name (owned text) -> value (owned text) */
  EcatList* resources; /* owned texts */
  uint32_t channelId;
} SRBMasterInfo;

typedef struct SRBManagerInfo {
  uint32_t lastId;
  EcatMap* masters; /* instance id -> SRBMasterInfo* */
} SRBManagerInfo;

/* Text equality of two null-terminated texts: 0 when equal. */
uint32_t EcatSRBMasterInfoListComparisonRoutine(uintptr_t stored, uintptr_t searched);
uint32_t EcatSRBMasterInfoMapComparisonRoutine(uintptr_t stored, uintptr_t searched);

uint32_t SRBMasterInfoCreate(SRBMasterInfo** info, uint32_t channelId);
void SRBMasterInfoDestroy(SRBMasterInfo* info);
uint32_t SRBMasterInfoFindResource(SRBMasterInfo* info, const char* name, EcatListItem** item);
/* 1 when held (present), else 0. */
uint32_t SRBMasterInfoResourceExists(SRBMasterInfo* info, const char* name);
uint32_t SRBMasterInfoBindResource(SRBMasterInfo* info, const char* name);
uint32_t SRBMasterInfoUnbindResource(SRBMasterInfo* info, const char* name);
uint32_t SRBMasterInfoFindProperty(SRBMasterInfo* info, const char* name, EcatMapItem** item);
uint32_t SRBMasterInfoPropertyExists(SRBMasterInfo* info, const char* name);
uint32_t SRBMasterInfoSetProperty(SRBMasterInfo* info, const char* name, const char* value);
uint32_t SRBMasterInfoDeleteProperty(SRBMasterInfo* info, const char* name);
uint32_t SRBMasterInfoGetProperty(SRBMasterInfo* info, const char* name, char* buffer, uint32_t size);
uint32_t SRBMasterInfoGetChannelId(SRBMasterInfo* info, uint32_t* channelId);

uint32_t SRBManagerInfoCreate(SRBManagerInfo** manager);
void SRBManagerInfoDestroy(SRBManagerInfo* manager);
uint32_t SRBManagerInfoGenerateInstanceId(SRBManagerInfo* manager, uint32_t* id);
uint32_t SRBManagerInfoRegMaster(SRBManagerInfo* manager, uint32_t id, uint32_t channelId);
uint32_t SRBManagerInfoUnregMaster(SRBManagerInfo* manager, uint32_t id);
uint32_t SRBManagerInfoGetMastersCount(SRBManagerInfo* manager, uint32_t* count);
uint32_t SRBManagerInfoGetMastersList(SRBManagerInfo* manager, uint32_t* ids);
uint32_t SRBManagerInfoFindSRBMasterInfo(SRBManagerInfo* manager, uint32_t id, SRBMasterInfo** info);
/* 1 with the holder's id when any master holds the resource, else 0. */
uint32_t SRBManagerInfoResourceExists(SRBManagerInfo* manager, const char* name, uint32_t* holder);
uint32_t SRBManagerInfoBindResource(SRBManagerInfo* manager, uint32_t id, const char* name, uint32_t* holder);
uint32_t SRBManagerInfoUnbindResource(SRBManagerInfo* manager, uint32_t id, const char* name);
uint32_t SRBManagerInfoSetProperty(SRBManagerInfo* manager, uint32_t id, const char* name, const char* value);
uint32_t SRBManagerInfoDeleteProperty(SRBManagerInfo* manager, uint32_t id, const char* name);
uint32_t SRBManagerInfoGetProperty(SRBManagerInfo* manager, uint32_t id, const char* name, char* buffer,
                                   uint32_t size);
uint32_t SRBManagerInfoGetChannelId(SRBManagerInfo* manager, uint32_t id, uint32_t* channelId);

#ifdef __cplusplus
}
#endif

#endif
