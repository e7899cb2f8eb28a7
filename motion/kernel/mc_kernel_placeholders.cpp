// Stand-in for the command buffer (see mc_kernel_placeholders.h).
#include "kernel/mc_kernel_placeholders.h"

// Allocates and frees a command buffer's order table and optional lock, with Initialize storing
// them only once everything has succeeded, so a failed call leaves the caller's struct untouched.
AXO_Result AxoCommandBufferInitialize(AxoCommandBuffer* buffer, double, std::int16_t commandSlots, std::uint32_t,
                                      std::int16_t, const char* name, std::uint8_t withLock) {
  if (buffer == nullptr || name == nullptr) return AXO_E_NULL_ARGUMENT;
  if (commandSlots <= 0) return AXO_E_INVALID_VALUE;
  // The sum is formed as int, so 32767 command slots give 32768 without 16-bit overflow.
  const std::int32_t slots = commandSlots + 1;
  auto* order = static_cast<std::int32_t*>(QelOsalMemAlloc(sizeof(std::int32_t) * static_cast<std::uint32_t>(slots)));
  if (order == nullptr) return AXO_E_NO_MEMORY;
  QelOsalHandle* lock = nullptr;
  if (withLock != 0) {
    lock = static_cast<QelOsalHandle*>(QelOsalMemAlloc(sizeof(QelOsalHandle)));
    if (lock == nullptr || QelOsalCSInitialize(lock, name) != QEL_OSAL_OK) {
      // The buffer does not hold these blocks yet, so they must be freed here.
      QelOsalMemFree(lock);
      QelOsalMemFree(order);
      return AXO_E_NO_MEMORY;
    }
  }
  for (std::int32_t i = 0; i < slots; ++i) order[i] = static_cast<std::int32_t>(AXO_COMMAND_ID_NONE);
  // Overwrites the old pointers, so a built buffer must be uninitialized first; owner, callbacks
  // and override keep their values.
  buffer->slotCount = slots;
  buffer->order = order;
  buffer->lock = lock;
  return AXO_OK;
}

void AxoCommandBufferUninitialize(AxoCommandBuffer* buffer) {
  if (buffer == nullptr) return;
  if (buffer->lock != nullptr) {
    // The section lives inside the allocated block, so it is destroyed before that block is freed.
    QelOsalCSDestroy(*buffer->lock);
    QelOsalMemFree(buffer->lock);
    buffer->lock = nullptr;
  }
  QelOsalMemFree(buffer->order);
  buffer->order = nullptr;
  buffer->slotCount = 0;
}

void AxoCommandBufferReset(AxoCommandBuffer*) {}

void AxoCommandBufferReleaseCommandId(AxoCommandBuffer* buffer, AxoFbBufferable* bufferable) {
  if (buffer == nullptr || bufferable == nullptr) return;
  // Only the bufferable changes; the order table is left alone.
  bufferable->commandId = AXO_COMMAND_ID_NONE;
}
