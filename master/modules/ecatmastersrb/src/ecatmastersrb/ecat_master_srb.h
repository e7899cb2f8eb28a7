/* Client of the resource broker: one channel connection per library, one
 * request at a time under "MasterSRBCritSec", each reply paired with its
 * request by the transaction number. */
#ifndef ECAT_MODULES_ECATMASTERSRB_ECAT_MASTER_SRB_H
#define ECAT_MODULES_ECATMASTERSRB_ECAT_MASTER_SRB_H

#include <stddef.h>
#include <stdint.h>

#include "modules/ecatchannel/src/ecatchannel/ecat_channel.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ECAT_SRB_REQUEST_REGISTER 1u
#define ECAT_SRB_REQUEST_SET_PROPERTY 2u
#define ECAT_SRB_REQUEST_BIND 3u
#define ECAT_SRB_REQUEST_UNBIND 5u
#define ECAT_SRB_REQUEST_DELETE_PROPERTY 6u
#define ECAT_SRB_REQUEST_UNREGISTER 7u
#define ECAT_SRB_REPLY_REGISTERED 8u
#define ECAT_SRB_REPLY_ERROR 9u
#define ECAT_SRB_REQUEST_GET_PROPERTY 12u
#define ECAT_SRB_REPLY_PROPERTY 13u

#define ECAT_SRB_TEXT_SIZE 256u
#define ECAT_SRB_TIMEOUT_NS 1000000000ull
#define ECAT_SRB_DEFAULT_LOCATION "127.0.0.1:5100"
#define ECAT_SRB_DEFAULT_LIBRARY "libecatmqel.so"
#define ECAT_SRB_PERFORMANCE_RESOURCE "PerformanceMeasure"

/* Wire record, little-endian: the integer fields are read and written with
 * EcatChannelGetLe32/EcatChannelPutLe32. In a register request bytes 0-3 of
 * name hold the requested instance number, in an error reply a result. */
typedef struct EcatMasterSRBRequest {
  uint32_t code;
  uint32_t instanceId;
  char name[ECAT_SRB_TEXT_SIZE];
  char value[ECAT_SRB_TEXT_SIZE];
} EcatMasterSRBRequest;

#ifdef __cplusplus
static_assert(sizeof(EcatMasterSRBRequest) == 520, "broker record size");
static_assert(offsetof(EcatMasterSRBRequest, instanceId) == 4, "broker record layout");
static_assert(offsetof(EcatMasterSRBRequest, name) == 8, "broker record layout");
static_assert(offsetof(EcatMasterSRBRequest, value) == 264, "broker record layout");
#endif

typedef struct EcatMasterSRB {
  EcatClientChannel* channel;
  EcatMasterSRBRequest request; /* reused for every exchange, overwritten by the reply */
  /* Transaction of a register request that timed out (0 = none): the broker
   * may still register the master, and its late reply names the instance id
   * to unregister again. */
  uint32_t lateRegister;
  EcatCriticalSection* lock; /* "MasterSRBCritSec" */
} EcatMasterSRB;

/* The instance id that holds "PerformanceMeasure" for this process (0 =
 * none): set by a register whose bind succeeds, cleared when that master is
 * unregistered. The broker location and DisablePerformanceMeasure come from
 * the library's INI parameters. */
uint32_t EcatMasterSRBGetPerformanceHolder(void);

uint32_t EcatMasterSRBCreate(EcatMasterSRB** client);
uint32_t EcatMasterSRBDestroy(EcatMasterSRB* client);
/* 0 with the instance id; 0x8002 for a reply other than "registered"; the
 * exchange's code otherwise. After a time-out the call waits once more for
 * the late reply and unregisters what it names, so that no master the caller
 * gave up on stays registered; a reply later still is caught by the next
 * exchange. */
uint32_t EcatMasterSRBRegister(EcatMasterSRB* client, void* master, uint32_t requestedInstance, uint32_t* instanceId);
uint32_t EcatMasterSRBUnregister(EcatMasterSRB* client, uint32_t instanceId);
uint32_t EcatMasterSRBBind(EcatMasterSRB* client, uint32_t instanceId, const char* resource);
uint32_t EcatMasterSRBUnBind(EcatMasterSRB* client, uint32_t instanceId, const char* resource);
uint32_t EcatMasterSRBSetProperty(EcatMasterSRB* client, uint32_t instanceId, const char* name, const char* value);
uint32_t EcatMasterSRBDeleteProperty(EcatMasterSRB* client, uint32_t instanceId, const char* name);
uint32_t EcatMasterSRBGetProperty(EcatMasterSRB* client, uint32_t instanceId, const char* name, char* buffer,
                                  uint32_t size);
/* One exchange of the request record; the caller holds the lock. 0, the
 * channel's code, or for an error reply its result when that has the error
 * bit, else 0x8003: an error reply is never success. */
uint32_t EcatMasterSRBSendRequest(EcatMasterSRB* client);

#ifdef __cplusplus
}
#endif

#endif
