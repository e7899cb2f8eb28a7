/* What the state machine's sources share: the master's time in ms and the
 * growing command array of one send. Not for other parts. */
#ifndef ECAT_SRC_IMPL_ECATSTATEMACHINE_INTERNAL_H
#define ECAT_SRC_IMPL_ECATSTATEMACHINE_INTERNAL_H

#include "src_impl/ecatcmdcyclic_impl/ecatcommand.h"
#include "src_impl/ecatstatemachine/ecatstatemachine.h"

/* Milliseconds of the send scheduler's clock (a test's virtual clock in step
 * mode), else of the monotonic clock; compared wrap-safe. */
uint32_t EcatStateMachineNowMs(const EcatMaster* master);

/* Appends command to *commands, doubling the array when it is full; 0x8001
 * when it cannot grow (nothing changed), 0x8002 past 65,535 entries. */
uint32_t EcatStateMachineAppend(EcatCommand*** commands, uint16_t* capacity, uint16_t* count, EcatCommand* command);

/* The state with its same-state bit and low nibble only: the AL error and
 * identification bits play no part in the table. */
inline uint8_t EcatStateMachineTableState(uint8_t alState) {
  return static_cast<uint8_t>(alState & (ECAT_STATE_SAME_DONE | 0x0Fu));
}

#endif
