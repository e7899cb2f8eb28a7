/* The binding's table of master function entries, shared by the wrappers of
 * the plug-in's binding layer (qel_binding.cpp, qel_composite.cpp): one
 * entry per name of QEL_MASTER_FUNCTIONS, in its order, null until bound and
 * cleared only by QELMqelDestroy. An entry is one word stored with release
 * and read with acquire; concurrent first calls store the same address. */
#ifndef SERVICES_EM15_BINDING_QEL_ENTRIES_H
#define SERVICES_EM15_BINDING_QEL_ENTRIES_H

#include <stdint.h>

#include <atomic>
#include <initializer_list>
#include <type_traits>

#include "service_ecatmqel15/qel_binding.h"

namespace qel15 {

enum Bound : uint32_t {
#define QEL_ENTRY_FORWARD(name, count) kBound_##name,
#define QEL_ENTRY_APART(name) kBound_##name,
  QEL_MASTER_FUNCTIONS(QEL_ENTRY_FORWARD, QEL_ENTRY_APART)
#undef QEL_ENTRY_FORWARD
#undef QEL_ENTRY_APART
  kBoundCount
};
static_assert(kBoundCount == QEL_MASTER_FUNCTION_COUNT, "one entry per master function");

extern std::atomic<void*> g_entries[kBoundCount];
extern const char* const kBoundNames[kBoundCount];

/* The entry's address, bound now when it is still null (a failed binding is
 * tried again at every call); null while unbound. */
void* BindEntry(Bound id);

/* Binds the entries in the given order; false at the first that stays
 * unbound (the rest are not tried). */
bool BindEach(std::initializer_list<Bound> ids);

/* The master function behind a bound entry, typed as the master declares it. */
template <typename F>
F* Function(Bound id) {
  return reinterpret_cast<F*>(g_entries[id].load(std::memory_order_acquire));
}

}  // namespace qel15

/* The typed function of an entry: QEL15_CALL(WaitEvent)(event, 0). */
#define QEL15_CALL(name) (::qel15::Function<decltype(::Ecat##name)>(::qel15::kBound_##name))

#endif
