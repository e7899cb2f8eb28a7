// Bounded queue of fixed-size messages on counting semaphores.
#include <errno.h>
#include <semaphore.h>
#include <string.h>

#include "ecat_osal_internal.h"
#include "ecatmqel/ecat_result.h"

// Senders and receivers share a ring of slots and meet in two semaphores: filled counts messages
// to read, free counts slots to write. A send takes from free, copies and posts filled; a receive
// does the reverse. Each side has its own index and its own lock, so a sender and a receiver do
// not block each other, and a side flagged as having a single user skips its lock. Sending fails
// at once on a full queue, while receiving can wait.
struct EcatMessageQueue {
  uint32_t messageSize;
  uint32_t slotCount;
  uint32_t flags;
  sem_t filled;
  sem_t receiveLock;  // only without ECAT_MQ_SINGLE_READER
  uint32_t readIndex;
  sem_t free;
  sem_t sendLock;  // only without ECAT_MQ_SINGLE_WRITER
  // May equal slotCount between calls: with 4 slots it is 4 after slot 3 was written, and the next
  // send brings it back to 0 before use. readIndex works the same way.
  uint32_t writeIndex;
  uint8_t* slots;  // right behind the header
};

namespace {

bool Protects(const EcatMessageQueue* q, uint32_t singleFlag) { return (q->flags & singleFlag) == 0; }

bool Take(sem_t* sem) {
  // A signal can interrupt the wait without the semaphore having been taken, so EINTR means trying
  // again.
  while (sem_wait(sem) != 0)
    if (errno != EINTR) return false;
  return true;
}

// Waits for a filled slot: 0, 0x8018 or 0x8806.
uint32_t TakeFilled(EcatMessageQueue* q, uint32_t timeout) {
  if (timeout == 0) {
    if (sem_trywait(&q->filled) == 0) return ECAT_S_NOERROR;
    return errno == EAGAIN ? ECAT_E_CALLTIMEOUT : ECAT_E_SYSCALL;
  }
  if (timeout == ECAT_MQ_WAIT_INFINITE) return Take(&q->filled) ? ECAT_S_NOERROR : ECAT_E_SYSCALL;
  struct timespec deadline;
  // The deadline is an absolute time fixed once, so retries after a signal do not lengthen the
  // total wait.
  if (!ecat_osal::DeadlineAfter(static_cast<uint64_t>(timeout) * 1000000ull, &deadline)) return ECAT_E_SYSCALL;
  while (sem_timedwait(&q->filled, &deadline) != 0) {
    if (errno == ETIMEDOUT) return ECAT_E_CALLTIMEOUT;
    if (errno != EINTR) return ECAT_E_SYSCALL;
  }
  return ECAT_S_NOERROR;
}

}  // namespace

extern "C" {

uint32_t EcatMessageQueueCreate(uint32_t messageSize, uint32_t slotCount, uint32_t flags, EcatMessageQueue** queue) {
  if (queue == nullptr) return ECAT_E_INVALIDPOINTER;
  if (messageSize == 0 || slotCount == 0) return ECAT_E_INVALIDARG;
  // Multiplied in 64 bits because two large 32-bit factors would wrap; the next check then refuses
  // a size that size_t cannot hold together with the header.
  const uint64_t slotBytes = static_cast<uint64_t>(messageSize) * slotCount;
  if (slotBytes > SIZE_MAX - sizeof(EcatMessageQueue)) return ECAT_E_NOMEMORY;
  const size_t total = sizeof(EcatMessageQueue) + static_cast<size_t>(slotBytes);
  auto* q = static_cast<EcatMessageQueue*>(EcatMallocEx(total));
  if (q == nullptr) return ECAT_E_NOMEMORY;
  memset(q, 0, total);
  q->messageSize = messageSize;
  q->slotCount = slotCount;
  q->flags = flags;
  q->slots = reinterpret_cast<uint8_t*>(q + 1);

  int made = 0;  // semaphores made, to release them on failure
  // The semaphores are made in a fixed order and counted, so the failure path destroys just those
  // that exist. A slotCount above the system's semaphore limit fails here too.
  bool ok = sem_init(&q->filled, 0, 0) == 0 && ++made && sem_init(&q->free, 0, slotCount) == 0 && ++made;
  if (ok && Protects(q, ECAT_MQ_SINGLE_READER)) ok = sem_init(&q->receiveLock, 0, 1) == 0 && ++made;
  // Not counted, because nothing is made after it that could still fail.
  if (ok && Protects(q, ECAT_MQ_SINGLE_WRITER)) ok = sem_init(&q->sendLock, 0, 1) == 0;
  if (!ok) {
    if (made > 0) sem_destroy(&q->filled);
    if (made > 1) sem_destroy(&q->free);
    if (made > 2) sem_destroy(&q->receiveLock);
    EcatFreeEx(q);
    return ECAT_E_SYSCALL;
  }
  *queue = q;
  return ECAT_S_NOERROR;
}

uint32_t EcatMessageQueueDestroy(EcatMessageQueue* queue) {
  if (queue == nullptr) return ECAT_E_INVALIDPOINTER;
  // Holding both locks keeps every protected sender and receiver out.
  const bool receiveLocked = Protects(queue, ECAT_MQ_SINGLE_READER) && Take(&queue->receiveLock);
  const bool sendLocked = Protects(queue, ECAT_MQ_SINGLE_WRITER) && Take(&queue->sendLock);
  sem_destroy(&queue->filled);
  sem_destroy(&queue->free);
  if (Protects(queue, ECAT_MQ_SINGLE_READER)) {
    if (receiveLocked) sem_post(&queue->receiveLock);
    sem_destroy(&queue->receiveLock);
  }
  if (Protects(queue, ECAT_MQ_SINGLE_WRITER)) {
    if (sendLocked) sem_post(&queue->sendLock);
    sem_destroy(&queue->sendLock);
  }
  memset(queue, 0, sizeof *queue);
  EcatFreeEx(queue);
  return ECAT_S_NOERROR;
}

uint32_t EcatMessageQueueSend(EcatMessageQueue* queue, const void* data, uint32_t length) {
  if (queue == nullptr || data == nullptr) return ECAT_E_INVALIDPOINTER;
  if (length == 0 || length > queue->messageSize) return ECAT_E_INVALIDARG;
  // Reserves a slot without waiting; from here on each failure must post free again or the queue
  // would lose that slot for good.
  if (sem_trywait(&queue->free) != 0) return ECAT_E_SYSCALL;  // full
  const bool locked = Protects(queue, ECAT_MQ_SINGLE_WRITER);
  if (locked && !Take(&queue->sendLock)) {
    sem_post(&queue->free);
    return ECAT_E_SYSCALL;
  }
  if (queue->writeIndex >= queue->slotCount) queue->writeIndex -= queue->slotCount;
  uint8_t* slot = queue->slots + static_cast<size_t>(queue->writeIndex) * queue->messageSize;
  // Copy only what the caller gave; a short message is zero-padded.
  memcpy(slot, data, length);
  memset(slot + length, 0, queue->messageSize - length);
  ++queue->writeIndex;
  // Posted only after the copy and the padding, so a receiver cannot wake up to a half-written
  // slot.
  sem_post(&queue->filled);
  if (locked) sem_post(&queue->sendLock);
  return ECAT_S_NOERROR;
}

uint32_t EcatMessageQueueReceive(EcatMessageQueue* queue, void* buffer, uint32_t bufferSize, uint32_t* received,
                                 uint32_t timeout) {
  if (queue == nullptr || received == nullptr) return ECAT_E_INVALIDPOINTER;
  // The receive copies a whole slot however short the sent message was, so the buffer needs room
  // for messageSize bytes.
  if (buffer == nullptr || bufferSize < queue->messageSize) return ECAT_E_INVALIDARG;
  const uint32_t result = TakeFilled(queue, timeout);
  if (result != ECAT_S_NOERROR) return result;
  const bool locked = Protects(queue, ECAT_MQ_SINGLE_READER);
  if (locked && !Take(&queue->receiveLock)) {
    // The message was not read, so its count goes back for another receiver.
    sem_post(&queue->filled);
    return ECAT_E_SYSCALL;
  }
  if (queue->readIndex >= queue->slotCount) queue->readIndex -= queue->slotCount;
  memcpy(buffer, queue->slots + static_cast<size_t>(queue->readIndex) * queue->messageSize, queue->messageSize);
  ++queue->readIndex;
  *received = queue->messageSize;
  // Given back only after the copy, since a sender may overwrite the slot as soon as free is
  // posted.
  sem_post(&queue->free);
  if (locked) sem_post(&queue->receiveLock);
  return ECAT_S_NOERROR;
}

uint32_t EcatMessageQueueGetFlags(EcatMessageQueue* queue, uint32_t* flags) {
  if (queue == nullptr || flags == nullptr) return ECAT_E_INVALIDPOINTER;
  *flags = queue->flags;
  return ECAT_S_NOERROR;
}

uint32_t EcatMessageQueueGetMessageSize(EcatMessageQueue* queue, uint32_t* size) {
  if (queue == nullptr || size == nullptr) return ECAT_E_INVALIDPOINTER;
  *size = queue->messageSize;
  return ECAT_S_NOERROR;
}

}  // extern "C"
