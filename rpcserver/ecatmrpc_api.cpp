// The exported functions of libecatmrpc (include/ecatmrpc/ecatmrpc.h).
//
// A handle is the server object seen as its command queue. Every server
// made here is kept in a list, and a handle is used only when it is found
// there: a null, stale or foreign pointer answers 0x8002 instead of being
// taken for an object.
#include "ecatmrpc/ecatmrpc.h"

#include <mutex>
#include <new>
#include <set>

#include "ecatmqel/ecat_result.h"
#include "server/ecat_simple_master_server.h"

namespace {

// Turns opaque handles into server objects and runs the exported calls on them. Create builds a
// server, starts it if asked and only then enters it in the set; Find looks a handle up for each
// later call, and Remove takes it out for deletion. The set and its mutex are function-local
// statics, made on first use, and the set is touched only under that mutex.
std::mutex& ServersLock() {
  static std::mutex lock;
  return lock;
}
std::set<CRPCExecutor*>& Servers() {
  static std::set<CRPCExecutor*> servers;
  return servers;
}

// The pointer is only compared until it is found in the set, so a stale one is not dereferenced.
// The set holds CRPCExecutor pointers, and the cast leads back to the full server type.
CEcatSimpleMasterServer* Find(void* handle) {
  if (handle == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(ServersLock());
  const auto found = Servers().find(static_cast<CRPCExecutor*>(handle));
  return found == Servers().end() ? nullptr : dynamic_cast<CEcatSimpleMasterServer*>(*found);
}

// Taken out of the list, so that no second Delete finds it.
CEcatSimpleMasterServer* Remove(void* handle) {
  if (handle == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(ServersLock());
  const auto found = Servers().find(static_cast<CRPCExecutor*>(handle));
  if (found == Servers().end()) return nullptr;
  CRPCExecutor* executor = *found;
  Servers().erase(found);
  return dynamic_cast<CEcatSimpleMasterServer*>(executor);
}

uint32_t Create(void** out, uint32_t reserved, uint32_t start, uint32_t port, uint32_t gatewayPort, uint32_t master,
                tagEcatDriver* driver) {
  // Checked before anything is allocated; on every failure path *out keeps its old value.
  if (out == nullptr || reserved != 0) return ECAT_E_INVALIDARG;
  auto* server = new (std::nothrow) CEcatSimpleMasterServer(static_cast<uint16_t>(port), gatewayPort, master, driver);
  if (server == nullptr) return ECAT_E_NOMEMORY;
  // Only the value 1 starts the server; with any other it is created idle and waits for
  // EcatMasterServerStart.
  if (start == 1) {
    const uint32_t code = server->StartServer();
    if (code != ECAT_S_NOERROR) {
      delete server;
      return code;
    }
  }
  // Converted to the base type before it becomes a void*, because Find casts the void* back to
  // CRPCExecutor* and the addresses of base and full object may differ.
  CRPCExecutor* handle = server;
  {
    std::lock_guard<std::mutex> guard(ServersLock());
    // The insert allocates a node; its exception must not leave through the C interface, so it
    // becomes ECAT_E_NOMEMORY below.
    try {
      Servers().insert(handle);
    } catch (const std::bad_alloc&) {
      handle = nullptr;
    }
  }
  if (handle == nullptr) {
    // Deletes a server that may already be running, after the list's lock has been released.
    delete server;
    return ECAT_E_NOMEMORY;
  }
  *out = handle;
  return ECAT_S_NOERROR;
}

}  // namespace

extern "C" {

ECATMRPC_API uint32_t EcatMasterServerCreate(void** server, uint32_t reserved, uint32_t start, uint32_t port,
                                             uint8_t overUdp, uint32_t master, tagEcatDriver* driver) {
  // 0: the gateway's default port.
  return Create(server, reserved, start, port, overUdp != 0 ? kGatewayDefaultPort : 0, master, driver);
}

ECATMRPC_API uint32_t EcatMasterServerCreateEx(void** server, uint32_t reserved, uint32_t start, uint32_t port,
                                               uint32_t gatewayPort, uint32_t master, tagEcatDriver* driver) {
  return Create(server, reserved, start, port, gatewayPort, master, driver);
}

ECATMRPC_API uint32_t EcatMasterServerStart(void* server) {
  CEcatSimpleMasterServer* object = Find(server);
  return object == nullptr ? ECAT_E_INVALIDARG : object->StartServer();
}

// The server stays in the list and its handle stays valid, so EcatMasterServerDelete is still
// needed to free it.
ECATMRPC_API uint32_t EcatMasterServerStop(void* server) {
  CEcatSimpleMasterServer* object = Find(server);
  return object == nullptr ? ECAT_E_INVALIDARG : object->StopServer();
}

ECATMRPC_API uint32_t EcatMasterServerDelete(void* server) {
  CEcatSimpleMasterServer* object = Remove(server);
  if (object == nullptr) return ECAT_E_INVALIDARG;
  // Already out of the list here, so a repeated delete with this handle gets ECAT_E_INVALIDARG.
  delete object;
  return ECAT_S_NOERROR;
}

// Despite its name this deletes the server, unlike EcatMasterServerStop; the handle is gone
// afterwards.
ECATMRPC_API uint32_t EcatStopMasterServer(void* server) { return EcatMasterServerDelete(server); }

ECATMRPC_API uint32_t EcatMasterServerSetCmdCallback(void* server, EcatMasterServerCmdCallback callback) {
  CEcatSimpleMasterServer* object = Find(server);
  return object == nullptr ? ECAT_E_INVALIDARG : object->SetCommandCallback(callback);
}

ECATMRPC_API uint32_t EcatMasterServerStartTask(void* server, uint8_t flag, const char* name) {
  CEcatSimpleMasterServer* object = Find(server);
  if (object == nullptr) return ECAT_E_INVALIDARG;
  // The executor lock comes first and StartTask then takes the task library's lock; the reverse
  // order could deadlock.
  std::lock_guard<std::recursive_mutex> guard(object->Lock());
  // Calls StartTask and not StartClientTask, so the host's library name is not checked against the
  // master's configured list.
  return object->StartTask(object->Master(), flag, name);
}

}  // extern "C"

ECATMRPC_API uint32_t EcatStartMasterServer(void** server, uint16_t reserved, uint32_t port, uint8_t overUdp,
                                            uint32_t master) {
  // Start is fixed at 1 and there is no driver: the caller gets a server already started, or an
  // error and no server.
  return EcatMasterServerCreate(server, reserved, 1, port, overUdp, master, nullptr);
}
