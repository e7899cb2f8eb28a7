// The plug-in's binding of the remote-access server library "libecatmrpc.so":
// six entries bound by name on first use, never cleared, with a loader and a
// binder of their own (the master side's are not shared: QELMqelDestroy must
// leave these as they are).
#include <dlfcn.h>

#include <atomic>
#include <cstdio>

#include "service_ecatmqel15/qel_binding.h"

namespace {

constexpr char kServerLibrary[] = "libecatmrpc.so";

// The one list behind the enum, the name table and the entry slots, which keeps their indexes in
// step. A name added here also needs an Ecat declaration, because its wrapper takes the function's
// type from it.
#define QEL_SERVER_FUNCTIONS(X) \
  X(StopMasterServer)           \
  X(MasterServerCreate)         \
  X(MasterServerStart)          \
  X(MasterServerStop)           \
  X(MasterServerDelete)         \
  X(MasterServerSetCmdCallback)

enum ServerBound : uint32_t {
#define QEL_SERVER_ENUM(name) kServer_##name,
  QEL_SERVER_FUNCTIONS(QEL_SERVER_ENUM)
#undef QEL_SERVER_ENUM
  kServerCount
};

const char* const kServerNames[kServerCount] = {
#define QEL_SERVER_NAME(name) "Ecat" #name,
    QEL_SERVER_FUNCTIONS(QEL_SERVER_NAME)
#undef QEL_SERVER_NAME
};

std::atomic<void*> g_serverLibrary{nullptr};
// Each slot stays null until its first successful lookup, and is then reused without asking the
// loader again.
std::atomic<void*> g_serverEntries[kServerCount];

// The handle is emptied before the load, so a failure leaves it null and the next call through an
// unbound entry tries again.
bool LoadServerLibrary() {
  void* held = g_serverLibrary.exchange(nullptr, std::memory_order_acq_rel);
  if (held != nullptr) dlclose(held);
  // RTLD_NOW resolves the library's undefined functions at once, so a missing one fails here with
  // a reason and not later in the middle of a call.
  void* library = dlopen(kServerLibrary, RTLD_NOW);
  if (library == nullptr) {
    std::printf("Can't load library %s: %s\n", kServerLibrary, dlerror());
    return false;
  }
  g_serverLibrary.store(library, std::memory_order_release);
  return true;
}

// The entry's function, bound now when still null; null while unbound.
template <typename F>
F* Server(ServerBound id) {
  void* address = g_serverEntries[id].load(std::memory_order_acquire);
  if (address != nullptr) return reinterpret_cast<F*>(address);
  if (g_serverLibrary.load(std::memory_order_acquire) == nullptr && !LoadServerLibrary()) return nullptr;
  address = dlsym(g_serverLibrary.load(std::memory_order_acquire), kServerNames[id]);
  // Clears the loader's pending error text, so that a later dlerror does not report this lookup.
  dlerror();
  // A missing name is not stored, so it is looked up, and reported, again at the next call.
  if (address == nullptr) {
    std::printf("Can't get procedure %s address\n", kServerNames[id]);
    return nullptr;
  }
  g_serverEntries[id].store(address, std::memory_order_release);
  return reinterpret_cast<F*>(address);
}

// Returns from the enclosing wrapper on both paths: the server's own code, or ECAT_E_NOTIMPL when
// the library or the name cannot be had.
#define QEL_SERVER_CALL(name, ...)                                                   \
  do {                                                                               \
    auto* function = Server<decltype(::Ecat##name)>(kServer_##name);                \
    return function != nullptr ? function(__VA_ARGS__) : ECAT_E_NOTIMPL;             \
  } while (0)

}  // namespace

extern "C" {

// Shares the entry of QELMasterServerCreate, with start fixed at 1 and no driver.
uint32_t QELStartMasterServer(void** server, uint16_t reserved, uint32_t port, uint8_t flag, uint32_t master) {
  QEL_SERVER_CALL(MasterServerCreate, server, reserved, 1, port, flag, master, nullptr);
}
uint32_t QELMasterServerCreate(void** server, uint32_t reserved, uint32_t start, uint32_t port, uint8_t flag,
                               uint32_t master, tagEcatDriver* driver) {
  QEL_SERVER_CALL(MasterServerCreate, server, reserved, start, port, flag, master, driver);
}
uint32_t QELMasterServerStart(void* server) { QEL_SERVER_CALL(MasterServerStart, server); }
uint32_t QELMasterServerStop(void* server) { QEL_SERVER_CALL(MasterServerStop, server); }
uint32_t QELMasterServerDelete(void* server) { QEL_SERVER_CALL(MasterServerDelete, server); }
uint32_t QELMasterServerSetCmdCallback(void* server, EcatMasterServerCmdCallback callback) {
  QEL_SERVER_CALL(MasterServerSetCmdCallback, server, callback);
}
// Goes through an entry of its own, separate from those for MasterServerStop and
// MasterServerDelete.
uint32_t QELStopMasterServer(void* server) { QEL_SERVER_CALL(StopMasterServer, server); }

}  // extern "C"
