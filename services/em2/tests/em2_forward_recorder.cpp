// A recording stand-in for the master library, "libecatmqel.so" in a folder
// of its own (test builds only): it exports every version-2 and legacy
// name. The names of the forwarding rows (em2_forward_rows.h), defined
// here, keep the bytes of their arguments and give the row's result; every
// name is also defined weak in em2_forward_recorder_names.cpp, noting that
// it was called and giving the hash of its name, so a row's definition wins.
#include <cstddef>

#include "em2_forward_rows.h"

namespace {

const char* g_last = "";
unsigned char g_bytes[em2fwd::kCapacity];
std::size_t g_size = 0;

template <typename... A>
void Record(const char* name, A... arguments) {
  g_last = name;
  g_size = em2fwd::Append(g_bytes, 0, arguments...);
}

}  // namespace

#define EM2_EXPORT extern "C" __attribute__((visibility("default")))
EM2_EXPORT void Em2ForwardLastCall(const char** name, const unsigned char** bytes, std::size_t* size) {
  *name = g_last;
  *bytes = g_bytes;
  *size = g_size;
}

// The other names' calls (em2_forward_recorder_names.cpp).
void Em2ForwardNote(const char* name) { Record(name); }

// The rows.
EM2_EXPORT uint32_t EcatMqelInit() {
  Record("EcatMqelInit");
  return em2fwd::kResult0;
}
EM2_EXPORT uint64_t EcatMqelDestroy(uint64_t a0) {
  Record("EcatMqelDestroy", a0);
  return em2fwd::kResult1;
}
EM2_EXPORT uint32_t EcatSetAutoRecoveryTimeout(uint32_t a0, uint32_t a1) {
  Record("EcatSetAutoRecoveryTimeout", a0, a1);
  return em2fwd::kResult2;
}
EM2_EXPORT uint32_t EcatGetMasterVersion(uint32_t* a0, uint32_t* a1) {
  Record("EcatGetMasterVersion", a0, a1);
  return em2fwd::kResult2Typed;
}
EM2_EXPORT int64_t EcatGetDataEx(uint32_t a0, uint64_t a1, void* a2, float a3) {
  Record("EcatGetDataEx", a0, a1, a2, a3);
  return em2fwd::kResult4;
}
EM2_EXPORT double EcatSetDataEx(uint32_t a0, const em2fwd::Block* a1, double a2, int64_t a3, float a4, double a5) {
  Record("EcatSetDataEx", a0, a1, a2, a3, a4, a5);
  return em2fwd::kResult6;
}
EM2_EXPORT void* EcatMailboxAoEWriteRequestCreate(uint32_t a0, uint64_t a1, double a2, void* a3, int32_t a4, float a5,
                                                  uint64_t a6, const em2fwd::Block* a7) {
  Record("EcatMailboxAoEWriteRequestCreate", a0, a1, a2, a3, a4, a5, a6, a7);
  return reinterpret_cast<void*>(em2fwd::kResult8);
}
EM2_EXPORT uint64_t EcatSlaveEEPROMRequestWriteByPositionCreate(uint32_t a0, double a1, uint64_t a2, float a3,
                                                                double a4, void* a5, double a6, int32_t a7,
                                                                double a8, const em2fwd::Block* a9) {
  Record("EcatSlaveEEPROMRequestWriteByPositionCreate", a0, a1, a2, a3, a4, a5, a6, a7, a8, a9);
  return em2fwd::kResult10;
}
EM2_EXPORT float EcatSyncWait(double a0, double a1, double a2, double a3, double a4, double a5, double a6, double a7,
                              double a8, uint32_t a9) {
  Record("EcatSyncWait", a0, a1, a2, a3, a4, a5, a6, a7, a8, a9);
  return em2fwd::kResult10Doubles;
}

static_assert(std::is_same_v<decltype(EcatMqelInit), em2fwd::Call0>);
static_assert(std::is_same_v<decltype(EcatMqelDestroy), em2fwd::Call1>);
static_assert(std::is_same_v<decltype(EcatSetAutoRecoveryTimeout), em2fwd::Call2>);
static_assert(std::is_same_v<decltype(EcatGetMasterVersion), em2fwd::Call2Typed>);
static_assert(std::is_same_v<decltype(EcatGetDataEx), em2fwd::Call4>);
static_assert(std::is_same_v<decltype(EcatSetDataEx), em2fwd::Call6>);
static_assert(std::is_same_v<decltype(EcatMailboxAoEWriteRequestCreate), em2fwd::Call8>);
static_assert(std::is_same_v<decltype(EcatSlaveEEPROMRequestWriteByPositionCreate), em2fwd::Call10>);
static_assert(std::is_same_v<decltype(EcatSyncWait), em2fwd::Call10Doubles>);
