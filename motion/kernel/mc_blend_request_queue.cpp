// Blend requests (see mc_blend_request_queue.h).
#include "kernel/mc_blend_request_queue.h"

std::uint8_t AxoBlendRequestIsObsolete(const AxoBlendRequest* request) {
  if (request == nullptr || request->sequence == nullptr) return 1;
  const AxoSequenceLock lock(request->sequence, AxoSequenceLock::kLocked);
  return request->sequence->requestId.load(std::memory_order_relaxed) != request->id ? 1 : 0;
}
