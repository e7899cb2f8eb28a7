/* The binding's first-time path shared by the master and server tables:
 * an entry and its library handle are words read with acquire and stored
 * with release; opening and binding are serialised by one lock, so that
 * threads making the first call at once bind once and never see a torn
 * entry. */
#ifndef SERVICES_EM2_BINDING_QEL2_LOADER_H
#define SERVICES_EM2_BINDING_QEL2_LOADER_H

#include <atomic>
#include <cstdint>
#include <mutex>

#define QEL2_HIDDEN __attribute__((visibility("hidden")))

/* The version-2 table, one entry per name in the list's order (defined
 * beside the forwarding wrappers, which load it directly). */
constexpr unsigned kVersion2Count = 261;
static_assert(sizeof(std::atomic<void*>) == sizeof(void*) && std::atomic<void*>::is_always_lock_free,
              "an entry is one pointer the trampolines load");
extern "C" QEL2_HIDDEN std::atomic<void*> qel2_v2_entries[kVersion2Count];

namespace qel2 {

std::mutex& BindLock();

/* Binds the version-2 table's entry id (list order): its address or null. */
void* BindVersion2(uint32_t id);

/* The entry's address, bound under the lock when still null (a failed
 * binding is tried again at the next call); null while unbound. */
void* Bind(std::atomic<void*>& library, std::atomic<void*>& entry, const char* file, const char* symbol);

/* Bind on the master library ("libecatmqel.so"), for both master tables. */
void* BindMasterName(std::atomic<void*>& entry, const char* name);

/* QELSharedLibraryLoad*Function on one of the plug-in's library handles. */
int32_t LoadInto(std::atomic<void*>& library, void** entry, const char* file, const char* symbol);

}  // namespace qel2

#endif
