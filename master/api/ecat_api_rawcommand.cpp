// The raw-datagram family of the exported interface (ecatmqel/ecat_bus.h):
// datagrams a client builds (any command, address and data), their parts,
// and the synchronous send of a list through a started master.
//
// A datagram belongs to the master it was created for: the master lists it
// until it is destroyed (and frees what is left when it is freed itself), so
// a destroyed datagram, one of another master or any other pointer is refused
// without being touched. The list is read and changed under
// "ECAT_MASTER_LOCK", held for the look-up only; the send runs without it
// (it waits for the bus), using the datagrams only on the calling thread.
#include "api/ecat_api_frame.h"
#include "ecatmqel/ecat_bus.h"
#include "src_impl/ecatmaster_impl/ecatrawcommand.h"
#include "src_impl/ecatsegmentscanner_impl/ecatsegmentscanner.h"

namespace {

// The largest datagram data of one frame of the master: its configured frame
// size less the headers, 1486 bytes (1514 - 28) when it names none.
uint32_t FrameRoom(const EcatMaster* master) {
  return master->maxDatagramData != 0 ? master->maxDatagramData : ECAT_REGISTER_DEFAULT_CHUNK;
}

// A call on one datagram the master lists, under its lock.
template <class Call>
uint32_t OnListed(uint32_t handle, EcatMasterCommand* datagram, Call call) {
  return EcatApiFrame(handle, ECAT_API_NO_CHECKS, EcatApiLock::Master, [&](EcatMaster* master) -> uint32_t {
    return EcatMasterCommandIsListed(master, datagram) ? call(master) : ECAT_E_INVALIDARG;
  });
}

}  // namespace

extern "C" {

ECAT_API uint32_t EcatMasterCommandCreate(uint32_t handle, uint32_t address, uint8_t command, uint16_t length,
                                          uint32_t flags, EcatMasterCommand** datagram) {
  if (datagram == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiFrame(handle, ECAT_API_NO_CHECKS, EcatApiLock::Master, [&](EcatMaster* master) -> uint32_t {
    if (length > FrameRoom(master)) return ECAT_E_INVALIDARG;
    EcatMasterCommand* made = nullptr;
    uint32_t code = EcatMasterCommandCreateCommand(address, command, length, flags, &made);
    if (ECAT_FAILED(code)) return code;
    code = EcatMasterCommandAdopt(master, made);
    if (ECAT_FAILED(code)) {
      EcatMasterCommandDestroyCommand(made);
      return code;
    }
    *datagram = made;
    return ECAT_S_NOERROR;
  });
}

ECAT_API uint32_t EcatMasterCommandDestroy(uint32_t handle, EcatMasterCommand* datagram) {
  if (datagram == nullptr) return ECAT_E_INVALIDARG;
  return EcatApiRelease(handle, EcatApiLock::Master,
                        [&](EcatMaster* master) { return EcatMasterCommandRelease(master, datagram); });
}

ECAT_API uint32_t EcatMasterCommandGetData(uint32_t handle, EcatMasterCommand* datagram, void* buffer,
                                           uint32_t* length, uint32_t which) {
  if (datagram == nullptr) return ECAT_E_INVALIDARG;
  if (buffer == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  return OnListed(handle, datagram,
                  [&](EcatMaster*) { return EcatMasterCommandGetCommandData(datagram, buffer, length, which); });
}

ECAT_API uint32_t EcatMasterCommandSetData(uint32_t handle, EcatMasterCommand* datagram, const void* data,
                                           uint32_t length, uint32_t which) {
  if (datagram == nullptr) return ECAT_E_INVALIDARG;
  if (data == nullptr) return ECAT_E_INVALIDPOINTER;
  return OnListed(handle, datagram,
                  [&](EcatMaster*) { return EcatMasterCommandSetCommandData(datagram, data, length, which); });
}

ECAT_API uint32_t EcatMasterCommandsSend(uint32_t handle, EcatMasterCommand* const* datagrams, uint32_t count) {
  if (datagrams == nullptr) return ECAT_E_INVALIDPOINTER;
  if (count == 0) return ECAT_E_INVALIDARG;
  return EcatApiFrame(handle, ECAT_API_CONFIGURED | ECAT_API_STARTED, EcatApiLock::None,
                      [&](EcatMaster* master) -> uint32_t {
                        {
                          // Every datagram up to the end of the list (or its first null
                          // entry, where the send stops) must be the master's.
                          EcatMasterLockScope held(master->lock, ECAT_LOCK_RANK_MASTER);
                          for (uint32_t i = 0; i < count && datagrams[i] != nullptr; ++i)
                            if (!EcatMasterCommandIsListed(master, datagrams[i])) return ECAT_E_INVALIDARG;
                        }
                        return EcatMasterCommandSendCommands(master, datagrams, count);
                      });
}

}  // extern "C"
