// What the plug-in's blocks share: their create and release entries, and
// the failed-call message (source empty).
#ifndef SERVICES_EM15_FB_QEL_FB_COMMON_H
#define SERVICES_EM15_FB_QEL_FB_COMMON_H

#include <cstdint>
#include <cstring>

#include "message_ring/message_ring.h"
#include "motion_engine/axo_fb.h"
#include "qel_host_new.h"
#include "service_ecatmqel15/qel_service_em1.h"

namespace Qel {

inline constexpr uint32_t kMsgCallFailed = 0x30002026u;

// 0x30002026 {32-byte name of the failing call, u32 result}.
inline void PostCallFailure(const char* function, uint32_t result) {
  struct {
    char name[32];
    uint32_t result;
  } payload{};
  std::memcpy(payload.name, function, strnlen(function, sizeof payload.name - 1));
  payload.result = result;
  static_assert(sizeof payload == 36, "a failed call carries 36 bytes");
  QelMessageBufferPost(nullptr, kMsgCallFailed, &payload, sizeof payload, 0);
}

// A new block in *out: 0; 1 a null argument; 2 no memory (also when the
// block could not make what it holds: Made() false).
template <class Block, class T>
uint32_t CreateBlock(QelRefRegistryEntity* registry, T** out) {
  if (registry == nullptr || out == nullptr) return QEL_ECATMQEL15_E_NULL;
  auto* block = HostNew<Block>(registry);
  if constexpr (requires { block->Made(); }) {
    if (block != nullptr && !block->Made()) {
      HostDelete(block);
      block = nullptr;
    }
  }
  if (block == nullptr) return QEL_ECATMQEL15_E_NO_MEMORY;
  *out = &block->record;
  return QEL_ECATMQEL15_OK;
}

// Deletes the block of a record; null does nothing.
template <class T>
void ReleaseBlock(T* r) {
  if (r != nullptr) HostDelete(FunctionBlock<T>::FromRecord(r));
}

}  // namespace Qel

#endif
