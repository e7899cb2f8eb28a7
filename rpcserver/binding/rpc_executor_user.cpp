// The master binding (rpc_executor_user.h).
#include "binding/rpc_executor_user.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "handlers/rpc_blocking_requests.h"
#include "serialize/ecat_serialize.h"

// Finds the master library's functions by name when they are first needed and serves the server's
// master slots with them. A slot asks for a function by its index; the address comes from an
// atomic cache, or on a miss from the dynamic loader under a lock. This name table is expanded
// from the same macro lists, in the same order, as the index enum, so an index picks the right
// name. The image slots hand out heap copies instead of pointers into the master's memory. Freeing
// a master and destroying the object both end in the same logger cleanup.
const char* const kEcatRpcBoundNames[kBoundCount] = {
#define ECAT_RPC_BOUND_NAME(name) #name,
    ECAT_RPC_GATEWAY_FUNCTIONS(ECAT_RPC_BOUND_NAME) ECAT_RPC_MASTER_FUNCTIONS(ECAT_RPC_BOUND_NAME)
        ECAT_RPC_OSAL_FUNCTIONS(ECAT_RPC_BOUND_NAME)
#undef ECAT_RPC_BOUND_NAME
};

namespace {

// Bit 0x8000 marks an error: 0x8004 fails, while 0 and small codes such as 1 count as success.
bool Failed(uint32_t code) { return (code & 0x8000u) != 0; }

}  // namespace

CRPCExecutorUserToUser::CRPCExecutorUserToUser() = default;

// The bindings are forgotten, the library stays open (see the header).
CRPCExecutorUserToUser::~CRPCExecutorUserToUser() { Cleanup(); }

// A handle already in *library is used as it is, and fileName then plays no part. After a missing
// name the library stays open in *library, so a later lookup skips the opening.
int32_t CRPCExecutorUserToUser::GetDynLibFunctionPtr(void** library, const char* fileName, void** address,
                                                     const char* name) {
  if (library == nullptr || fileName == nullptr || address == nullptr || name == nullptr) return kDynLibNoArgument;
  if (*library == nullptr) {
    dlerror();
    *library = dlopen(fileName, RTLD_LAZY);
    if (*library == nullptr) {
      *address = nullptr;
      // Taken once into a variable, because reading the loader's error text also clears it.
      const char* error = dlerror();
      fprintf(stderr, "Error loading library %s\n", fileName);
      fprintf(stderr, "%s\n", error != nullptr ? error : "");
      return kDynLibNotOpened;
    }
  }
  // Clears any older error, since the outcome of dlsym is judged by dlerror below: a symbol may
  // legitimately have a null address, so null alone proves nothing.
  dlerror();
  *address = dlsym(*library, name);
  const char* error = dlerror();
  if (error != nullptr) {
    *address = nullptr;
    fprintf(stderr, "%s\n", error);
    return kDynLibNameMissing;
  }
  return kDynLibFound;
}

void* CRPCExecutorUserToUser::BoundFunction(EcatRpcBound id) {
  // kBoundCount itself is refused too; the cache and the name table end at kBoundCount - 1.
  if (id >= kBoundCount) return nullptr;
  // Pairs with the release store below, so the usual call, with the address already known, takes
  // no lock.
  void* address = bound_[id].load(std::memory_order_acquire);
  if (address != nullptr) return address;
  std::lock_guard<std::mutex> guard(bindLock_);
  // Another thread may have bound the function while this one waited for the lock. Relaxed order
  // is enough here because the mutex already orders the two.
  address = bound_[id].load(std::memory_order_relaxed);
  if (address == nullptr &&
      GetDynLibFunctionPtr(&library_, libraryName_.c_str(), &address, kEcatRpcBoundNames[id]) == kDynLibFound) {
    bound_[id].store(address, std::memory_order_release);
  }
  return address;
}

CEcatOverTCPUDPHandler* CRPCExecutorUserToUser::GetOverUDPHandler() {
  // In table order; the first missing one ends the search.
  MasterApiUdpMailbox api{};
  if ((api.CheckSlaveFeatureByFixAddr = Bound<kBound_ApiEcatCheckSlaveFeatureByFixAddr>()) == nullptr ||
      (api.GetSlaveMailboxBridgeStateByFixAddr = Bound<kBound_ApiEcatGetSlaveMailboxBridgeStateByFixAddr>()) ==
          nullptr ||
      (api.SetSlaveMailboxBridgeStateByFixAddr = Bound<kBound_ApiEcatSetSlaveMailboxBridgeStateByFixAddr>()) ==
          nullptr ||
      (api.InitSlaveMailBoxBridgeByFixAddr = Bound<kBound_ApiEcatInitSlaveMailBoxBridgeByFixAddr>()) == nullptr ||
      (api.GetSlaveMailBoxBridgeDataByFixAddr = Bound<kBound_ApiEcatGetSlaveMailBoxBridgeDataByFixAddr>()) ==
          nullptr)
    return nullptr;
  // Reached only with all five pointers set, so a failed search leaves the gateway's present table
  // untouched.
  gateway_.SetApi(&api);
  return &gateway_;
}

uint32_t CRPCExecutorUserToUser::GetDriver(tagEcatDriver** driver) {
  if (driver != nullptr) *driver = nullptr;
  return 1;
}

uint32_t CRPCExecutorUserToUser::CreateMaster(uint32_t* master) { return CallMaster<kBound_EcatCreateMaster>(master); }

// A failed free returns before any bookkeeping is dropped, so the master's handles and open loads
// remain usable; its logging, however, has already been stopped.
uint32_t CRPCExecutorUserToUser::FreeMaster(uint32_t master) {
  // The logger stops the master's feed before the master goes.
  StopLoggin();
  const uint32_t code = CallMaster<kBound_EcatFreeMaster>(master);
  if (Failed(code)) return code;
  // Their indexes would name freed memory.
  Objects().ReleaseHandle(master, kEcatObjectMaster);
  Objects().ReleaseOwnedBy(master);
  // Its open loads went with it.
  ForgetChunkLoads(master);
  // Requests whose wait ran out: the freed master never signals them.
  RpcReleaseBlockingRequestsOf(*this, master);
  Cleanup();
  return code;
}

uint32_t CRPCExecutorUserToUser::ConnectMaster(uint32_t master, uint16_t redundancy, const EcatDrvChar* mainAdapter,
                                               const EcatDrvChar* redundantAdapter, tagEcatDriver* driver) {
  // The master takes the address of a table pointer; a null table is its
  // built-in driver.
  tagEcatDriver* table = driver;
  return CallMaster<kBound_EcatConnectMaster>(master, redundancy, mainAdapter, redundantAdapter, &table);
}

// The two unnamed bytes are dropped: the master's function has no parameters for them.
uint32_t CRPCExecutorUserToUser::LoadConfigFromString(uint32_t master, const char* text, uint32_t length, uint8_t final,
                                                      uint8_t, uint8_t, uint32_t* cookie) {
  return CallMaster<kBound_EcatLoadConfigFromString>(master, text, length, final, cookie);
}

uint32_t CRPCExecutorUserToUser::GetMasterVersion(uint32_t* version, uint32_t* build) {
  return CallMaster<kBound_EcatGetMasterVersion>(version, build);
}

uint32_t CRPCExecutorUserToUser::EcatStartReadInputs(uint32_t master, uint8_t** image, uint16_t* size) {
  // The partner is checked before the start is made, so no read is begun that could not be ended.
  if (Bound<kBound_EcatDoneReadInputs>() == nullptr) return ECAT_E_NOTIMPL;
  return CallMaster<kBound_EcatStartReadInputs>(master, image, size);
}

uint32_t CRPCExecutorUserToUser::EcatDoneReadInputs(uint32_t master) {
  if (Bound<kBound_EcatStartReadInputs>() == nullptr) return ECAT_E_NOTIMPL;
  return CallMaster<kBound_EcatDoneReadInputs>(master);
}

uint32_t CRPCExecutorUserToUser::EcatStartWriteOutputs(uint32_t master, uint8_t** image, uint16_t* size) {
  if (Bound<kBound_EcatDoneWriteOutputs>() == nullptr) return ECAT_E_NOTIMPL;
  return CallMaster<kBound_EcatStartWriteOutputs>(master, image, size);
}

uint32_t CRPCExecutorUserToUser::EcatDoneWriteOutputs(uint32_t master, const void* data, uint32_t length) {
  if (Bound<kBound_EcatStartWriteOutputs>() == nullptr) return ECAT_E_NOTIMPL;
  return CallMaster<kBound_EcatDoneWriteOutputs>(master, data, length);
}

// Start, copy and release all happen within this call, so the master's image is not held while the
// answer travels to the client. The caller receives a buffer from EcatRPCMalloc.
uint32_t CRPCExecutorUserToUser::StartReadInputs(uint32_t master, uint8_t** array, uint32_t* size) {
  if (array == nullptr || size == nullptr) return ECAT_E_INVALIDPOINTER;
  *array = nullptr;
  *size = 0;
  uint8_t* image = nullptr;
  uint16_t length = 0;
  uint32_t code = EcatStartReadInputs(master, &image, &length);
  if (Failed(code)) return code;
  // An empty image keeps the success code, with a null array and size 0.
  if (length != 0 && image != nullptr) {
    auto* copy = static_cast<uint8_t*>(EcatRPCMalloc(length));
    if (copy == nullptr) {
      // Only the code changes; control still falls through to the release below.
      code = ECAT_E_NOMEMORY;
    } else {
      memcpy(copy, image, length);
      *array = copy;
      *size = length;
    }
  }
  // Every successful start is released, a failed copy too.
  EcatDoneReadInputs(master);
  return code;
}

uint32_t CRPCExecutorUserToUser::DoneReadInputs(uint32_t master) { return EcatDoneReadInputs(master); }

// Asks for the size, allocates that much, then fills it. The results are set only after the read
// succeeds, so on every failure the caller sees null and 0. With no outputs the size call's
// success code is returned, also with null and 0.
uint32_t CRPCExecutorUserToUser::CopyOutputs(uint32_t master, uint8_t** array, uint32_t* size) {
  if (array == nullptr || size == nullptr) return ECAT_E_INVALIDPOINTER;
  *array = nullptr;
  *size = 0;
  uint32_t inputs = 0, outputs = 0;
  uint32_t code = CallMaster<kBound_EcatGetProcessImageSizeEx>(master, &inputs, &outputs);
  if (Failed(code) || outputs == 0) return code;
  auto* copy = static_cast<uint8_t*>(EcatRPCMalloc(outputs));
  if (copy == nullptr) return ECAT_E_NOMEMORY;
  code = CallMaster<kBound_EcatGetOutputs>(master, 0u, static_cast<void*>(copy), outputs);
  if (Failed(code)) {
    EcatRPCFree(copy);
    return code;
  }
  *array = copy;
  *size = outputs;
  return code;
}

// Only a copy is taken and no write is opened on the master, so a client that never sends the
// matching done leaves nothing pending.
uint32_t CRPCExecutorUserToUser::StartWriteOutputs(uint32_t master, uint8_t** array, uint32_t* size) {
  return CopyOutputs(master, array, size);
}

uint32_t CRPCExecutorUserToUser::GetOutputsShadow(uint32_t master, uint8_t** array, uint32_t* size) {
  return CopyOutputs(master, array, size);
}

uint32_t CRPCExecutorUserToUser::DoneWriteOutputs(uint32_t master, const void* data, uint32_t length) {
  EcatStartWriteOutputs(master, nullptr, nullptr);
  return EcatDoneWriteOutputs(master, data, length);
}

// The logger thread is joined before its confirmation event is destroyed, since it could otherwise
// still signal freed memory. Clearing the pointer makes a repeated call harmless, as when the
// destructor follows FreeMaster.
void CRPCExecutorUserToUser::Cleanup() {
  StopLoggin();
  JoinLoggerThread();
  if (loggerConfirmation_ == nullptr) return;
  const auto destroy = Bound<kBound_EcatSyncDestroyEvent>();
  if (destroy == nullptr) return;
  destroy(loggerConfirmation_);
  loggerConfirmation_ = nullptr;
}
