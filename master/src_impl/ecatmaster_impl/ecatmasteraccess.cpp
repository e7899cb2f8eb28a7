/* Thin master operations behind the interface: clocks, gateways, forwards. */
#include "src_impl/ecatmaster_impl/ecatmasteraccess.h"

#include "ecatmqel/ecat_result.h"
#include "modules/ecaterror/src/ecaterror/ecaterror.h"
#include "modules/ecatextdriver/src/ecatextdriver/ecatextdriver.h"
#include "modules/ecatobject/src/ecatobject/ecatobject.h"
#include "src_impl/ecatloader_impl/ecatloader.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatmaster_impl/ecats2s.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

// The slave at a table index; null beyond the table.
EcatSlave* SlaveAt(EcatMaster* master, uint16_t index) {
  // The table pointer is tested before the entry is read, so a master without a table yields null
  // like an index past the end. An index equal to the count is already out: with two slaves, 0 and
  // 1 reach the table and 2 gives null. An entry can itself be null, so callers need just one test
  // for all these cases.
  return master->slaves != nullptr && index < master->slaveCount ? master->slaves[index] : nullptr;
}

// A service slot of the external-driver module; a master without its object
// has no module either.
template <class Fn, class... Args>
uint32_t GatewayCall(EcatMaster* master, uint32_t slot, Args... args) {
  // The master has to be tested before its object is read. The two failures keep different codes:
  // 0x8015 for a null master, 0x8004 for a master without its object.
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (master->object == nullptr) return ECAT_E_NOTIMPL;
  // Fn gives the slot's function type, so the arguments passed here must fit that signature. A
  // slot that was not registered also comes back as 0x8004, and otherwise the slot's own code is
  // returned unchanged.
  return EcatObjectServiceCall<Fn>(master->object, slot, args...);
}

}  // namespace

extern "C" {

// Walks the table in index order and stops at the first match, so a duplicate address resolves to
// the lower index. The output is written on a match only; after an error code it still holds what
// the caller put there.
uint32_t EcatMasterGetSlaveByFixAddr(const EcatMaster* master, uint16_t fixedAddress, EcatSlave** slave) {
  if (master == nullptr || slave == nullptr) return ECAT_E_INVALIDPOINTER;
  // The null table test sits in the loop condition, so a master without a table skips the walk and
  // ends in the same not-found code as an unknown address.
  for (uint16_t i = 0; master->slaves != nullptr && i < master->slaveCount; ++i) {
    // Empty table entries are skipped instead of ending the search.
    if (master->slaves[i] != nullptr && master->slaves[i]->fixedAddress == fixedAddress) {
      *slave = master->slaves[i];
      return ECAT_S_NOERROR;
    }
  }
  return ECAT_E_INVALIDSLAVEINDEX;
}

// ---- Distributed clocks ----

uint32_t EcatMasterSetDCUserShiftTime(EcatMaster* master, uint32_t shift) {
  // Both steps below depend on their order: the value is stored before the flag is set, so a
  // reader that sees the flag with acquire ordering also sees the new shift.
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  // Read by the distributed clocks' start on another thread; 64 bits
  // would tear on a 32-bit machine.
  __atomic_store_n(&master->dcUserShiftTime, uint64_t{shift}, __ATOMIC_RELEASE);
  // Without the flag the start would derive the shift from the cycle and the
  // stored value would never count.
  __atomic_or_fetch(&master->configFlags, ECAT_MASTER_CFG_DC_USER_SHIFT, __ATOMIC_ACQ_REL);
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterGetDCMasterShiftTime(EcatMaster* master, int64_t* shift) {
  if (master == nullptr || shift == nullptr) return ECAT_E_INVALIDPOINTER;
  // The call goes through the hook table, so a build without clocks answers 0x8004 from its own
  // table and leaves the output untouched. The hooks must be set on the master before this is
  // called.
  return master->hooks->dc->deviation(master->dc, shift);
}

uint32_t EcatMasterInitDCReceiveTime(EcatMaster* master) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  // Uses the same hook table as the deviation query, so the answer without clocks is the same
  // 0x8004.
  return master->hooks->dc->initReceiveTime(master->dc);
}

// ---- External gateways ----

uint32_t EcatMasterInitExternalGateway(EcatMaster* master, uint32_t slaveIndex) {
  // The index is handed to the module as given and is not compared with the slave table, so the
  // slot is reached even on a master without slaves.
  return GatewayCall<EcatExtSlaveFn>(master, ECAT_EXTDRIVER_ONINIT, slaveIndex);
}

uint32_t EcatMasterFreeExternalGateway(EcatMaster* master, uint32_t) {
  // The free slot's function type has no slave parameter, so the second argument stays unnamed and
  // is dropped here.
  return GatewayCall<EcatExtFreeFn>(master, ECAT_EXTDRIVER_ONFREE);
}

uint32_t EcatMasterStartExternalGateway(EcatMaster* master, uint32_t slaveIndex) {
  return GatewayCall<EcatExtSlaveFn>(master, ECAT_EXTDRIVER_ONSTART, slaveIndex);
}

uint32_t EcatMasterStopExternalGateway(EcatMaster* master, uint32_t slaveIndex) {
  return GatewayCall<EcatExtSlaveFn>(master, ECAT_EXTDRIVER_ONSTOP, slaveIndex);
}

uint32_t EcatMasterAddTraceMessage(EcatMaster* master, const char* text) {
  if (master == nullptr || text == nullptr) return ECAT_E_INVALIDPOINTER;
  // The driver's text fills the %s and is not itself read as a format, so a text such as "%s%n"
  // appears literally in the trace line.
  EcatMasterSetError(master, ECAT_SEVERITY_TRACE, ECAT_LOCATION_MASTER, "External Gateway: %s", text);
  return ECAT_S_NOERROR;
}

// ---- Forwards ----

uint32_t EcatMasterSetConnection(EcatMaster* master, uint32_t inputOffset, uint32_t outputOffset, uint32_t bitSize) {
  // The connection forwards make no checks of their own; arguments and codes pass through
  // unchanged.
  return EcatS2SSetConnection(master, inputOffset, outputOffset, bitSize);
}

uint32_t EcatMasterDeleteConnection(EcatMaster* master, uint32_t inputOffset, uint32_t outputOffset,
                                    uint32_t bitSize) {
  return EcatS2SDeleteConnection(master, inputOffset, outputOffset, bitSize);
}

uint32_t EcatMasterGetS2SConnectedInputs(EcatMaster* master, uint32_t* offsets, uint32_t* count) {
  return EcatS2SGetS2SConnectedInputs(master, offsets, count);
}

uint32_t EcatMasterGetS2SConnectedOutputs(EcatMaster* master, uint32_t inputOffset, uint32_t* offsets,
                                          uint32_t* count) {
  return EcatS2SGetS2SConnectedOutputs(master, inputOffset, offsets, count);
}

uint32_t EcatMasterGetS2SConnections(EcatMaster* master, uint32_t start, uint32_t* inputs, uint32_t* outputs,
                                     uint32_t* sizes, uint32_t* count) {
  // The count goes both ways: the caller puts in the room of its arrays and reads back the number
  // of connections delivered.
  return EcatS2SGetS2SConnections(master, start, inputs, outputs, sizes, count);
}

uint32_t EcatMasterGetFailedSlaveInitCmd(EcatMaster* master, uint16_t slaveIndex, uint32_t mode, uint16_t* found,
                                         uint16_t* commandIndex, uint16_t* transition, uint16_t* result) {
  if (master == nullptr || found == nullptr || commandIndex == nullptr || transition == nullptr ||
      result == nullptr)
    return ECAT_E_INVALIDPOINTER;
  // The lookup reads the master's table, so it has to follow the null test above.
  EcatSlave* slave = SlaveAt(master, slaveIndex);
  if (slave == nullptr) return ECAT_E_INVALIDARG;
  // The mode is left to the slave's function to judge. It refuses a mode above 2 with 0x8002, the
  // same code as a bad index, so the code alone does not tell the two apart.
  return EcatSlaveGetFailInitCmdState(slave, mode, found, commandIndex, transition, result);
}

uint32_t EcatMasterStateChangeCallbackAdd(EcatMaster* master, uint16_t slaveIndex, EcatNotifierCallback callback,
                                          void* user, uint16_t priority) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatSlave* slave = SlaveAt(master, slaveIndex);
  if (slave == nullptr) return ECAT_E_INVALIDARG;
  // The registration belongs to this one slave; a state change of another slave does not call it.
  return EcatSlaveStateChangeNotifierAdd(slave, callback, user, priority);
}

uint32_t EcatMasterStateChangeCallbackRemove(EcatMaster* master, uint16_t slaveIndex, EcatNotifierCallback callback,
                                             void* user) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatSlave* slave = SlaveAt(master, slaveIndex);
  if (slave == nullptr) return ECAT_E_INVALIDARG;
  // The entry is found by callback and user pointer together, so both must be those given when
  // adding; the priority is not needed. A pair unknown to this slave gives 0x8047.
  return EcatSlaveStateChangeNotifierRemove(slave, callback, user);
}

uint32_t EcatMasterDownloadLogFileAsByteArray(EcatMaster* master, char* buffer, uint32_t* length, uint32_t offset,
                                              uint8_t* end) {
  if (master == nullptr || buffer == nullptr || length == nullptr || end == nullptr) return ECAT_E_INVALIDPOINTER;
  // The length goes by pointer because it is both the room offered and the number of bytes
  // returned.
  return EcatLoaderGetLogFileAsByteArray(master, buffer, length, offset, end);
}

}  // extern "C"
