// The plug-in's binding of the remote-access server library: six entries in
// the server table's order, bound at first use through the shared loader,
// forgotten with the library by QELSharedLibraryFreeServerLibrary.
#include <dlfcn.h>

#include <ecatmrpc/ecatmrpc.h>

#include "binding/qel2_loader.h"
#include "qel_forward.h"
#include "service_ecatmqel2/qel_server.h"

namespace {

// The one list behind the ids, names and entry slots, so a function added here gets all three in
// matching order.
#define QEL2_SERVER_FUNCTIONS(X) \
  X(StopMasterServer)            \
  X(MasterServerCreate)          \
  X(MasterServerStart)           \
  X(MasterServerStop)            \
  X(MasterServerDelete)          \
  X(MasterServerSetCmdCallback)

enum ServerBound : uint32_t {
#define QEL2_SERVER_ENUM(name) kServer_##name,
  QEL2_SERVER_FUNCTIONS(QEL2_SERVER_ENUM)
#undef QEL2_SERVER_ENUM
  kServerCount
};

const char* const kServerNames[kServerCount] = {
#define QEL2_SERVER_NAME(name) "Ecat" #name,
    QEL2_SERVER_FUNCTIONS(QEL2_SERVER_NAME)
#undef QEL2_SERVER_NAME
};

constexpr char kServerLibrary[] = "libecatmrpc.so";

std::atomic<void*> g_serverLibrary{nullptr};
std::atomic<void*> g_serverEntries[kServerCount];

// The server function of the entry, typed as the server declares it.
#define QEL2_SERVER_CALL(name, ...)                                                                 \
  qel::CallBound<decltype(::Ecat##name)>(                                                           \
      qel2::Bind(g_serverLibrary, g_serverEntries[kServer_##name], kServerLibrary, kServerNames[kServer_##name]), \
      __VA_ARGS__)

}  // namespace

extern "C" {

// The address goes to the caller only and is not recorded in g_serverEntries, so freeing the
// library does not reset it; it must not be used once the library is closed.
int32_t QELSharedLibraryLoadRPCServerFunction(void** entry, const char* name) {
  return qel2::LoadInto(g_serverLibrary, entry, kServerLibrary, name);
}

int32_t QELSharedLibraryFreeServerLibrary(void) {
  // Keeps a binding from opening the library or filling an entry while both are being reset. Calls
  // already inside the server do not hold this lock and must have returned before.
  std::lock_guard<std::mutex> hold(qel2::BindLock());
  void* library = g_serverLibrary.exchange(nullptr, std::memory_order_acq_rel);
  // No library is open, either because none was loaded or because it was freed already, so a
  // repeated free gives 0.
  if (library == nullptr) return 0;
  // Cleared before the close, since Bind returns a non-null entry without looking at the library.
  // With null entries the next server call opens it again.
  for (auto& entry : g_serverEntries) entry.store(nullptr, std::memory_order_release);
  return dlclose(library);
}

// Goes through the same server function as QELMasterServerCreate, with start fixed at 1 and a null
// driver.
uint32_t QELStartMasterServer(void** server, uint16_t reserved, uint32_t port, uint8_t flag, uint32_t master) {
  return QEL2_SERVER_CALL(MasterServerCreate, server, reserved, 1u, port, flag, master, nullptr);
}
uint32_t QELStopMasterServer(void* server) { return QEL2_SERVER_CALL(StopMasterServer, server); }
uint32_t QELMasterServerCreate(void** server, uint32_t reserved, uint32_t start, uint32_t port, uint8_t flag,
                               uint32_t master, tagEcatDriver* driver) {
  return QEL2_SERVER_CALL(MasterServerCreate, server, reserved, start, port, flag, master, driver);
}
uint32_t QELMasterServerStart(void* server) { return QEL2_SERVER_CALL(MasterServerStart, server); }
uint32_t QELMasterServerStop(void* server) { return QEL2_SERVER_CALL(MasterServerStop, server); }
uint32_t QELMasterServerDelete(void* server) { return QEL2_SERVER_CALL(MasterServerDelete, server); }
uint32_t QELMasterServerSetCmdCallback(void* server, QelMasterServerCmdCallback callback) {
  return QEL2_SERVER_CALL(MasterServerSetCmdCallback, server, callback);
}

}  // extern "C"
