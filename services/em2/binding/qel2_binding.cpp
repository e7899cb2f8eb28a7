// The plug-in's binding of the version-2 master: the loader, the table of
// 261 entries in the list's order, the eager binder and the wrappers, all
// generated from ecatmqel_v2_names.inc.
#include <dlfcn.h>

#include <cstdio>

#include "binding/qel2_loader.h"
#include "qel_forward.h"
#include "service_ecatmqel2/qel_binding.h"

namespace qel2 {
namespace {

// Ids follow the list's order, as do kBoundNames and qel2_v2_entries, so one id indexes both.
enum Bound : uint32_t {
#define V2_CALL(name, wrapper, ...) kBound_##wrapper,
#define V2_STUB(name, wrapper) kBound_##wrapper,
#include "ecatmqel_v2_names.inc"
#undef V2_CALL
#undef V2_STUB
  kBoundCount
};
static_assert(kBoundCount == kVersion2Count, "one entry per version-2 name");
// The list's first 250 names are bound by QELMasterLoadAPI, the rest only
// by their own wrapper.
constexpr uint32_t kEagerCount = 250;

const char* const kBoundNames[kBoundCount] = {
#define V2_CALL(name, ...) #name,
#define V2_STUB(name, ...) #name,
#include "ecatmqel_v2_names.inc"
#undef V2_CALL
#undef V2_STUB
};

constexpr char kMasterLibrary[] = "libecatmqel.so";

// One handle serves the version-2 and legacy tables, since both bind through BindMasterName.
std::atomic<void*> g_masterLibrary{nullptr};
void* BindMaster(Bound id) { return BindMasterName(qel2_v2_entries[id], kBoundNames[id]); }

}  // namespace

void* BindVersion2(uint32_t id) { return id < kBoundCount ? BindMaster(static_cast<Bound>(id)) : nullptr; }

void* BindMasterName(std::atomic<void*>& entry, const char* name) {
  return Bind(g_masterLibrary, entry, kMasterLibrary, name);
}

// A function-local static is constructed at first use, so the lock is ready even for a call made
// during static initialisation.
std::mutex& BindLock() {
  static std::mutex lock;
  return lock;
}

void* Bind(std::atomic<void*>& library, std::atomic<void*>& entry, const char* file, const char* symbol) {
  void* address = entry.load(std::memory_order_acquire);
  if (address != nullptr) return address;
  std::lock_guard<std::mutex> hold(BindLock());
  // Checked again because another thread may have bound the entry while this one waited for the
  // lock.
  address = entry.load(std::memory_order_acquire);
  if (address != nullptr) return address;
  void* handle = library.load(std::memory_order_acquire);
  GetFunctionPtr(&handle, &address, file, symbol);
  // Kept even when the symbol is missing, so that a retry does not open the library again.
  library.store(handle, std::memory_order_release);
  if (address != nullptr) entry.store(address, std::memory_order_release);
  return address;
}

// Looks the symbol up on each call and writes the address to the caller's entry, not to a table;
// only the library handle is shared with Bind.
int32_t LoadInto(std::atomic<void*>& library, void** entry, const char* file, const char* symbol) {
  std::lock_guard<std::mutex> hold(BindLock());
  void* handle = library.load(std::memory_order_acquire);
  const int32_t bound = GetFunctionPtr(&handle, entry, file, symbol);
  library.store(handle, std::memory_order_release);
  return bound;
}

}  // namespace qel2

using namespace qel2;

extern "C" {

// Takes no lock itself; Bind and LoadInto hold BindLock around it. Returns 1 on success, otherwise
// 0. A library that cannot be opened leaves *entry as it was, while a missing symbol sets it to
// null.
int32_t GetFunctionPtr(void** library, void** entry, const char* file, const char* symbol) {
  if (library == nullptr || entry == nullptr || file == nullptr || symbol == nullptr) return 0;
  if (*library == nullptr) {
    *library = dlopen(file, RTLD_NOW);
    if (*library == nullptr) {
      std::printf("Can't load rt library %s (error %s) \n", file, dlerror());
      return 0;
    }
  }
  *entry = dlsym(*library, symbol);
  if (*entry == nullptr) {
    std::printf("Can't get procedure %s address\n", symbol);
    return 0;
  }
  return 1;
}

int32_t QELSharedLibraryLoadMasterFunction(void** entry, const char* name) {
  return LoadInto(g_masterLibrary, entry, kMasterLibrary, name);
}

uint32_t QELMasterLoadAPI(void) {
  // Stops at the first name that cannot be bound. Those before it stay bound, so a later call
  // passes over them without the lock and tries the missing one again.
  for (uint32_t id = 0; id < kEagerCount; ++id) {
    if (BindMaster(static_cast<Bound>(id)) == nullptr) return ECAT_E_NOTIMPL;
  }
  return ECAT_S_NOERROR;
}

// The names whose parameter lists the plug-in fixes; the others are the
// trampolines of qel2_forward.cpp.
#define V2_CALL(name, wrapper, count) \
  QEL_FORWARD_WRAPPER(QEL##wrapper, decltype(::name), count, BindMaster(kBound_##wrapper))
#define V2_STUB(name, wrapper)
#include "ecatmqel_v2_names.inc"
#undef V2_CALL
#undef V2_STUB

}  // extern "C"
