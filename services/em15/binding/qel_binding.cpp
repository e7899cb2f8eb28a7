// The plug-in's binding of the master library: loading "libecatmqel.so" by
// name, binding entries by export name, the wrappers that forward unchanged
// (generated from QEL_MASTER_FUNCTIONS) and the few that differ in form
// (events, INI engines, library shutdown).
#include <dlfcn.h>

#include <cstdio>

#include "binding/qel_entries.h"
#include "qel_forward.h"

namespace qel15 {

std::atomic<void*> g_entries[kBoundCount];

const char* const kBoundNames[kBoundCount] = {
#define QEL_NAME_FORWARD(name, count) "Ecat" #name,
#define QEL_NAME_APART(name) "Ecat" #name,
    QEL_MASTER_FUNCTIONS(QEL_NAME_FORWARD, QEL_NAME_APART)
#undef QEL_NAME_FORWARD
#undef QEL_NAME_APART
};

namespace {

constexpr char kMasterLibrary[] = "libecatmqel.so";

std::atomic<void*> g_library{nullptr};
// Kept for callers that read or rewrite it; the loader never reads it.
char g_moduleName[256] = "libecatmqel.so";

}  // namespace

void* BindEntry(Bound id) {
  void* address = g_entries[id].load(std::memory_order_acquire);
  if (address != nullptr) return address;
  QELGetFunctionPtr(&address, kBoundNames[id]);
  if (address != nullptr) g_entries[id].store(address, std::memory_order_release);
  return address;
}

bool BindEach(std::initializer_list<Bound> ids) {
  for (Bound id : ids) {
    if (BindEntry(id) == nullptr) return false;
  }
  return true;
}

}  // namespace qel15

using namespace qel15;

extern "C" {

// 1 when file is loaded (or null: nothing to load), 0 with the loader's
// reason on standard output. Private to the layer.
int32_t QELLoadMasterLib(const char* file) {
  void* held = g_library.exchange(nullptr, std::memory_order_acq_rel);
  if (held != nullptr) dlclose(held);
  if (file == nullptr) return 1;
  void* library = dlopen(file, RTLD_NOW);
  if (library == nullptr) {
    std::printf("Can't load library %s: %s\n", file, dlerror());
    return 0;
  }
  g_library.store(library, std::memory_order_release);
  return 1;
}

char* QELGetMasterModuleNamePtr(void) { return g_moduleName; }

int32_t QELGetFunctionPtr(void** entry, const char* name) {
  if (entry == nullptr || name == nullptr) return 0;
  if (g_library.load(std::memory_order_acquire) == nullptr && QELLoadMasterLib(kMasterLibrary) == 0) {
    std::printf("Can't load library %s\n", kMasterLibrary);
    return 0;
  }
  *entry = dlsym(g_library.load(std::memory_order_acquire), name);
  dlerror();
  if (*entry == nullptr) {
    std::printf("Can't get procedure %s address\n", name);
    return 0;
  }
  return 1;
}

uint32_t QELMasterLoadAPI(void) {
  for (uint32_t id = 0; id < kBoundCount; ++id) {
    if (BindEntry(static_cast<Bound>(id)) == nullptr) return ECAT_E_NOTIMPL;
  }
  return ECAT_S_NOERROR;
}

uint32_t QELMqelDestroy(void) {
  if (BindEntry(kBound_MqelDestroy) == nullptr) return ECAT_E_NOTIMPL;
  const uint32_t code = QEL15_CALL(MqelDestroy)();
  void* held = g_library.exchange(nullptr, std::memory_order_acq_rel);
  if (held != nullptr) {
    for (auto& entry : g_entries) entry.store(nullptr, std::memory_order_release);
    dlclose(held);
  }
  return code;
}

// ---- Wrappers that forward unchanged, one per X row of the list: the
// parameters are the master declaration's, position by position. ----

#define QEL_DEFINE_FORWARD(name, count) \
  QEL_FORWARD_WRAPPER(QEL##name, decltype(::Ecat##name), count, BindEntry(kBound_##name))
#define QEL_DEFINE_NOTHING(name)
QEL_MASTER_FUNCTIONS(QEL_DEFINE_FORWARD, QEL_DEFINE_NOTHING)

// ---- Wrappers of another form ----

uint32_t QELStartDataLoggingEx(uint32_t, uint8_t*, uint32_t, uint32_t) { return ECAT_E_NOTIMPL; }

uint32_t QELIniParserExCreate(EcatIniParserEx** engine) {
  if (engine == nullptr) return ECAT_E_INVALIDARG;
  if (BindEntry(kBound_IniParserExCreate) == nullptr) return ECAT_E_NOTIMPL;
  *engine = QEL15_CALL(IniParserExCreate)();
  return *engine != nullptr ? ECAT_S_NOERROR : ECAT_E_INVALIDPOINTER;
}

uint32_t QELIniParserExDestroy(EcatIniParserEx* engine) {
  if (BindEntry(kBound_IniParserExDestroy) == nullptr) return ECAT_E_NOTIMPL;
  QEL15_CALL(IniParserExDestroy)(engine);
  return ECAT_S_NOERROR;
}

}  // extern "C"
