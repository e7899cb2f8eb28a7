/* Network-adapter driver table of the EtherCAT master.
 *
 * A master sends and receives frames through a table of eleven operations and
 * its user data. Clients may pass their own table; without one the master uses
 * its built-in frame driver. Slots 8 and 9 take the table itself as first
 * argument, the others take the table's user data. Every operation returns a
 * master result code. */
#ifndef ECATMQEL_ECAT_DRIVER_H
#define ECATMQEL_ECAT_DRIVER_H

#include <stdint.h>

#include "ecatmqel/ecat_result.h"

/* Adapter names are null-terminated UTF-16. */
typedef uint16_t EcatDrvChar;

/* Counters since the last reset; the built-in driver sums both channels. */
typedef struct tagEcatDriverStatistics {
  uint32_t reserved0;
  uint32_t framesReceived;
  uint32_t framesSent;
  uint32_t bytesReceived;
  uint32_t bytesSent;
  uint32_t receiveErrors;
  uint32_t sendErrors;
  uint32_t reserved[4];
} tagEcatDriverStatistics;

#ifdef __cplusplus
static_assert(sizeof(tagEcatDriverStatistics) == 44, "driver statistics record is 44 bytes");
#else
_Static_assert(sizeof(tagEcatDriverStatistics) == 44, "driver statistics record is 44 bytes");
#endif

/* Receive callback: (callback user data, frame, length, channel). */
typedef void (*EcatDrvRecvCallback)(void* user, uint8_t* frame, uint16_t length, uint16_t channel);

typedef struct tagEcatDriver tagEcatDriver;
struct tagEcatDriver {
  /* 0: opens channel 0 (main) or 1 (redundant) on the adapter. */
  uint32_t (*Open)(void* user, const EcatDrvChar* name, uint16_t channel);
  /* 1: closes both channels and stops receiving. */
  uint32_t (*Close)(void* user);
  /* 2: 1 when channel 0 is open. */
  uint32_t (*IsOpened)(void* user, uint8_t* opened);
  /* 3: sends one frame. */
  uint32_t (*SendFrame)(void* user, uint8_t* frame, uint16_t length, uint16_t channel);
  /* 4: polls one frame of *channel into buffer. */
  uint32_t (*RecvFrame)(void* user, uint8_t* buffer, uint16_t size, uint16_t* length, uint16_t* channel);
  /* 5, 6: counters since the last reset; reset. */
  uint32_t (*GetStatistics)(void* user, tagEcatDriverStatistics* statistics);
  uint32_t (*ResetStatistics)(void* user);
  /* 7: 1 = link up. */
  uint32_t (*GetLinkState)(void* user, uint8_t* up);
  /* 8: array of adapter names and their count; the array stays the driver's. */
  uint32_t (*GetAdaptersList)(tagEcatDriver* table, EcatDrvChar*** names, uint16_t* count);
  /* 9: 1 = the driver can be used. */
  uint32_t (*IsAvailable)(tagEcatDriver* table, uint8_t* available);
  /* 10: installs the receive callback and starts receiving. */
  uint32_t (*SetCallback)(void* user, EcatDrvRecvCallback callback, void* callbackUser);
  void* UserData;
};

/* 1 when all eleven operations are set: the only tables the master accepts. */
static inline int EcatDrvTableIsComplete(const tagEcatDriver* table) {
  return table != 0 && table->Open != 0 && table->Close != 0 && table->IsOpened != 0 && table->SendFrame != 0 &&
         table->RecvFrame != 0 && table->GetStatistics != 0 && table->ResetStatistics != 0 &&
         table->GetLinkState != 0 && table->GetAdaptersList != 0 && table->IsAvailable != 0 &&
         table->SetCallback != 0;
}

#ifdef __cplusplus
extern "C" {
#endif

/* Both start the library. A null driver means the built-in frame driver. A
 * given table needs all eleven operations (else 0x8002); null outputs give
 * 0x8015. The names stay the driver's until its next listing. */
ECAT_API uint32_t EcatGetAdapterList(tagEcatDriver* driver, EcatDrvChar*** names, uint16_t* count);
ECAT_API uint32_t EcatDriverIsAvailable(tagEcatDriver* driver, uint8_t* available);

#ifdef __cplusplus
}
#endif

#endif
