// The plug-in's legacy table: one entry per legacy name (the marked rows of
// the interface-1.5 list, then the names of its own), bound at first use on
// the master library the version-2 table uses; the forwarding wrappers
// generated from the rows, the composites shared with the plug-in for
// interface 1.5, and the few wrappers of another form.
#include <atomic>
#include <initializer_list>

#include "binding/qel2_loader.h"
#include "qel_forward.h"
#include "service_ecatmqel2/qel_legacy.h"

// The copies of the image ask the sizes through the version-2 wrappers,
// whose parameters are those of this system's master.
extern "C" {
decltype(::EcatGetProcessImageSize) QELGetProcessImageSize;
decltype(::EcatGetProcessImageSizeEx) QELGetProcessImageSizeEx;
}

namespace qel2::legacy {
namespace {

#define QEL2_ENTRY(name, ...) kBound_##name,
#define QEL2_ENTRY_API(name, ...) kBound_ApiEcat##name,
#define QEL2_SKIP(...)
enum Bound : uint32_t {
  QEL_MASTER_FUNCTIONS_MARKED(QEL2_SKIP, QEL2_SKIP, QEL2_ENTRY, QEL2_ENTRY)
  QEL2_LEGACY_ONLY(QEL2_ENTRY, QEL2_ENTRY_API, QEL2_SKIP)
  kBoundCount
};
#undef QEL2_ENTRY
#undef QEL2_ENTRY_API
// With the four names of unknown parameters, forwarded by the trampolines
// of qel2_forward.cpp from a table of their own.
#define QEL2_ONE(...) +1
static_assert(kBoundCount QEL2_LEGACY_ONLY(QEL2_SKIP, QEL2_SKIP, QEL2_ONE) == 183, "one entry per legacy name");
#undef QEL2_ONE

#define QEL2_NAME(name, ...) "Ecat" #name,
#define QEL2_NAME_API(name, ...) "ApiEcat" #name,
const char* const kBoundNames[kBoundCount] = {
    QEL_MASTER_FUNCTIONS_MARKED(QEL2_SKIP, QEL2_SKIP, QEL2_NAME, QEL2_NAME)
    QEL2_LEGACY_ONLY(QEL2_NAME, QEL2_NAME_API, QEL2_SKIP)};
#undef QEL2_NAME
#undef QEL2_NAME_API

std::atomic<void*> g_entries[kBoundCount];

// What the shared composites expect of a plug-in's table.
void* BindEntry(Bound id) { return BindMasterName(g_entries[id], kBoundNames[id]); }

bool BindEach(std::initializer_list<Bound> ids) {
  for (Bound id : ids) {
    if (BindEntry(id) == nullptr) return false;
  }
  return true;
}

template <typename F>
F* Function(Bound id) {
  return reinterpret_cast<F*>(g_entries[id].load(std::memory_order_acquire));
}

}  // namespace
}  // namespace qel2::legacy

using namespace qel2::legacy;

#include "qel_composites.inc"

extern "C" {

#define QEL2_FORWARD(name, count) \
  QEL_FORWARD_WRAPPER(QEL##name, decltype(::Ecat##name), count, BindEntry(kBound_##name))
#define QEL2_FORWARD_API(name, count) \
  QEL_FORWARD_WRAPPER(QELApiEcat##name, decltype(::ApiEcat##name), count, BindEntry(kBound_ApiEcat##name))
QEL_MASTER_FUNCTIONS_MARKED(QEL2_SKIP, QEL2_SKIP, QEL2_FORWARD, QEL2_SKIP)
QEL2_LEGACY_ONLY(QEL2_FORWARD, QEL2_FORWARD_API, QEL2_SKIP)
// Marked apart in the shared list (the other plug-in copies the shadow),
// plain forwards here.
QEL2_FORWARD(GetInputsShadow, 3)
QEL2_FORWARD(GetOutputsShadow, 3)
QEL2_FORWARD(GetInputsShadowDw, 3)
QEL2_FORWARD(GetOutputsShadowDw, 3)
#undef QEL2_FORWARD
#undef QEL2_FORWARD_API
#undef QEL2_SKIP

EcatIniParserEx* QELIniParserExCreate(void) {
  return qel::Through<decltype(::EcatIniParserExCreate)>{BindEntry(kBound_IniParserExCreate)}();
}

uint32_t QELIniParserExDestroy(EcatIniParserEx* engine) {
  void* destroy = BindEntry(kBound_IniParserExDestroy);
  if (destroy == nullptr) return ECAT_S_NOERROR;
  return reinterpret_cast<decltype(&::EcatIniParserExDestroy)>(destroy)(engine);
}

}  // extern "C"
