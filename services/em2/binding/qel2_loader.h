/* The binding's first-time path shared by the master and server tables:
 * an entry and its library handle are words read with acquire and stored
 * with release; opening and binding are serialised by one lock, so that
 * threads making the first call at once bind once and never see a torn
 * entry. */
#ifndef SERVICES_EM2_BINDING_QEL2_LOADER_H
#define SERVICES_EM2_BINDING_QEL2_LOADER_H

#include <atomic>
#include <mutex>

namespace qel2 {

std::mutex& BindLock();

/* The entry's address, bound under the lock when still null (a failed
 * binding is tried again at the next call); null while unbound. */
void* Bind(std::atomic<void*>& library, std::atomic<void*>& entry, const char* file, const char* symbol);

/* Bind on the master library ("libecatmqel.so"), for both master tables. */
void* BindMasterName(std::atomic<void*>& entry, const char* name);

/* QELSharedLibraryLoad*Function on one of the plug-in's library handles. */
int32_t LoadInto(std::atomic<void*>& library, void** entry, const char* file, const char* symbol);

}  // namespace qel2

#endif
