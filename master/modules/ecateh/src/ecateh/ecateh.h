/* Event handler and event providers: master events (class bits 28..31,
 * source 16..27, number 0..15, three arguments) delivered through filters into
 * a client's sync queue, from a pool of records fixed at attach. Class 6
 * services on every master. */
#ifndef ECAT_MODULES_ECATEH_H
#define ECAT_MODULES_ECATEH_H

#include <stdint.h>

#include "ecatmqel/ecat_result.h"
#include "modules/ecatcreator/src/ecatcreator/ecatmodules.h"
#include "modules/ecatsyncqueue/src/ecatsyncqueue/ecatsyncqueue.h"
#include "osal/ecat_osal.h"

#define ECAT_EVENT_LOST 0x10060001u
#define ECAT_EH_DEFAULT_CAPACITY 10u
/* Largest handler capacity; more is refused with 0x8002. Each record holds a
 * slot of the sync queue, so a larger one could never attach; it also keeps
 * the record pool far from wrapping a 32-bit size. */
#define ECAT_EH_MAX_CAPACITY ECAT_SYNCQUEUE_MAX_CAPACITY
#define ECAT_EH_FLAG_ATTACHED 0x2u
#define ECAT_EH_FLAG_DETACHING 0x4u
#define ECAT_EH_FLAG_DETACHED 0x8u
#define ECAT_EH_FLAG_EVENT 0x10u
#define ECAT_EH_FIRST_PROVIDER 4095u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EcatMasterEvent {
  uint32_t code;
  uint32_t arguments[3];
} EcatMasterEvent;

typedef uint32_t (*EcatEhCreateFn)(void* user, uint32_t queue, uint32_t* handler);
typedef uint32_t (*EcatEhHandlerFn)(void* user, uint32_t handler);
typedef uint32_t (*EcatEhHandlerValueFn)(void* user, uint32_t handler, uint32_t value);
typedef uint32_t (*EcatEhAddFilterFn)(void* user, uint32_t handler, uint32_t code, uint32_t mask);
typedef uint32_t (*EcatEhGetStatusFn)(void* user, uint32_t handler, uint32_t* flags, uint32_t* status);
typedef uint32_t (*EcatEhGetLastEventFn)(void* user, uint32_t handler, EcatMasterEvent* event);
typedef uint32_t (*EcatEhSendFn)(void* user, uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3);
typedef uint32_t (*EcatEhProviderCreateFn)(void* user, uint32_t* provider, uint32_t* number);
typedef uint32_t (*EcatEhGenerateFn)(void* user, uint32_t provider, uint32_t code, uint32_t a1, uint32_t a2,
                                     uint32_t a3);

/* Sends an event of the library to the master's handlers; 0x8004 without the
 * module. Never allocates. */
uint32_t EcatEventHandlerCallSend(EcatObject* master, uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3);

#ifdef __cplusplus
}
#endif

#endif
