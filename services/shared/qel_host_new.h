// Objects of both plug-ins on the host's allocator (QelOsalMemAlloc), whatever
// allocation operators the host process resolves: the host's counters and
// failure hooks see every object the entry points and blocks make.
#ifndef SERVICES_SHARED_QEL_HOST_NEW_H
#define SERVICES_SHARED_QEL_HOST_NEW_H

#include <new>
#include <utility>

#include "host_os/qel_osal.h"

namespace Qel {

// A new T, or null when the host has no memory.
template <class T, class... Args>
T* HostNew(Args&&... args) {
  void* place = QelOsalMemAlloc(sizeof(T));
  return place != nullptr ? new (place) T(std::forward<Args>(args)...) : nullptr;
}

// Destroys (through a virtual destructor where T has one) and frees; null
// does nothing.
template <class T>
void HostDelete(T* object) {
  if (object == nullptr) return;
  object->~T();
  QelOsalMemFree(object);
}

}  // namespace Qel

#endif
