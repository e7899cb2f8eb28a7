/* The records of transactions and of the transaction pool, as far as the
 * sync loop reads them: a pool's pending transaction, set by its event
 * processor, is dispatched by the loop under the transaction's identifier. */
#ifndef SERVICES_EM2_RUNTIME_QEL_TRANSACTION_H
#define SERVICES_EM2_RUNTIME_QEL_TRANSACTION_H

#include "service_ecatmqel2/qel_runtime.h"

struct QelEm2Transaction {
  void* handle;  // the open handle, null when closed
  uint32_t identifier;
  void** poolSlot;  // the slot that holds the pool pointer
  QELSyncLoopStep step;
  void* argument;
  uint32_t result;
  uint8_t processing;
  uint8_t set;
};

struct QelEm2TransactionPool {
  QelCfgWord* configuration;
  QelEm2Transaction** transactions;
  uint32_t capacity;
  uint32_t count;
  QelEm2Transaction* pending;
  uint32_t provider;
  uint32_t providerId;
  void* eventProcessor;
  uint32_t lastIdentifier;
};

#endif
