// Loopback network-adapter driver for tests.
#include "tests/ecat_loopback_driver.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// Plays a network adapter in memory, with one worker thread in place of the wire. Sent frames wait
// in one ring; the thread passes each to the peer, or straight back as an answer when no peer is
// set. Answers wait in a ring per channel until the thread gives them to the receive callback or,
// without a callback, until the client polls for them. One mutex guards the rings, counters and
// pointers, and is released around peer and callback so that they can call back into the driver.
struct Slot {
  uint16_t length;
  uint16_t channel;
  uint8_t data[kEcatLoopbackFrameSize];
};

// Bounded FIFO without allocation after construction.
struct Ring {
  Slot slots[kEcatLoopbackQueueSlots];
  uint32_t head = 0;
  uint32_t count = 0;

  // A full ring refuses the frame instead of overwriting an old one. The length is not checked
  // here, so callers must have limited it to the slot size.
  bool Push(const uint8_t* frame, uint16_t length, uint16_t channel) {
    if (count == kEcatLoopbackQueueSlots) return false;
    // The free place follows the newest entry and wraps: with head on the last slot and one entry
    // queued, the next frame goes to slot 0.
    Slot& slot = slots[(head + count) % kEcatLoopbackQueueSlots];
    slot.length = length;
    slot.channel = channel;
    memcpy(slot.data, frame, length);
    ++count;
    return true;
  }
  // The pointer refers to the ring itself, so the contents must be copied before Pop and before
  // the lock is released.
  Slot* Front() { return count != 0 ? &slots[head] : nullptr; }
  void Pop() {
    head = (head + 1) % kEcatLoopbackQueueSlots;
    --count;
  }
};

constexpr auto kSpin = std::chrono::microseconds(50);  // before the thread sleeps

}  // namespace

struct EcatLoopbackDriver {
  tagEcatDriver table;
  std::mutex lock;
  std::condition_variable wake;
  std::atomic<uint32_t> pending{0};  // queued work, read while spinning
  bool stop = false;
  bool opened[2] = {false, false};
  EcatDrvRecvCallback callback = nullptr;
  void* callbackUser = nullptr;
  EcatLoopbackPeer peer = nullptr;
  void* peerUser = nullptr;
  Ring sent;
  Ring answers[2];
  tagEcatDriverStatistics counters{};
  // The counters as they stood at the last reset; the counters themselves are never set back.
  tagEcatDriverStatistics base{};
  Slot work;  // the frame the thread hands on, outside the lock
  std::thread thread;
};

namespace {

EcatLoopbackDriver* Self(void* user) { return static_cast<EcatLoopbackDriver*>(user); }

// Marks new work; called under the lock, so the thread cannot miss it between
// its last look at the queues and its sleep.
void MarkPending(EcatLoopbackDriver* driver) { driver->pending.fetch_add(1, std::memory_order_release); }
void Notify(EcatLoopbackDriver* driver) { driver->wake.notify_one(); }

// Sent frames go before answers, and after each frame the loop starts again from the top, so a
// stop request or a new sent frame is seen between any two deliveries.
void Run(EcatLoopbackDriver* driver) {
  std::unique_lock<std::mutex> guard(driver->lock);
  for (;;) {
    if (driver->stop) return;
    Slot* next = driver->sent.Front();
    if (next != nullptr) {
      // Copied out first, because after Pop and the unlock a sender may reuse the slot.
      driver->work = *next;
      driver->sent.Pop();
      EcatLoopbackPeer peer = driver->peer;
      void* peerUser = driver->peerUser;
      guard.unlock();
      Slot& work = driver->work;
      if (peer != nullptr)
        peer(peerUser, driver, work.data, work.length, work.channel);
      else
        EcatLoopbackDriverAnswer(driver, work.data, work.length, work.channel);
      guard.lock();
      continue;
    }
    bool delivered = false;
    // Without a callback the answers are left where they are, for RecvFrame to fetch.
    if (driver->callback != nullptr) {
      // Channel 0 is looked at first, and one answer is delivered per pass.
      for (Ring& ring : driver->answers) {
        Slot* answer = ring.Front();
        if (answer == nullptr) continue;
        driver->work = *answer;
        ring.Pop();
        driver->counters.framesReceived++;
        driver->counters.bytesReceived += driver->work.length;
        EcatDrvRecvCallback callback = driver->callback;
        void* callbackUser = driver->callbackUser;
        // The mutex is not recursive, so a callback that sends a frame would block for good if the
        // lock were still held.
        guard.unlock();
        callback(callbackUser, driver->work.data, driver->work.length, driver->work.channel);
        guard.lock();
        delivered = true;
        break;
      }
    }
    if (delivered) continue;
    // Idle: spin briefly for the next frame, then sleep.
    const uint32_t seen = driver->pending.load(std::memory_order_acquire);
    // The count was read while the lock was held and the queues were known to hold no work.
    // Anything added from now on changes it, which ends the spin and also makes the wait below
    // return at once.
    guard.unlock();
    const auto end = std::chrono::steady_clock::now() + kSpin;
    while (driver->pending.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < end) {
    }
    guard.lock();
    driver->wake.wait(guard, [&] { return driver->stop || driver->pending.load() != seen; });
  }
}

uint32_t Open(void* user, const EcatDrvChar* name, uint16_t channel) {
  if (user == nullptr || name == nullptr) return ECAT_E_INVALIDPOINTER;
  if (channel > 1) return ECAT_E_INVALIDARG;
  std::lock_guard<std::mutex> guard(Self(user)->lock);
  Self(user)->opened[channel] = true;
  return ECAT_S_NOERROR;
}

uint32_t Close(void* user) {
  if (user == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatLoopbackDriver* driver = Self(user);
  std::lock_guard<std::mutex> guard(driver->lock);
  driver->opened[0] = driver->opened[1] = false;
  driver->callback = nullptr;
  driver->callbackUser = nullptr;
  // Emptying a ring needs only the count, since new entries are placed relative to head wherever
  // it stands.
  driver->sent.count = 0;
  for (Ring& ring : driver->answers) ring.count = 0;
  return ECAT_S_NOERROR;
}

uint32_t IsOpened(void* user, uint8_t* opened) {
  if (user == nullptr || opened == nullptr) return ECAT_E_INVALIDPOINTER;
  std::lock_guard<std::mutex> guard(Self(user)->lock);
  *opened = Self(user)->opened[0] ? 1 : 0;
  return ECAT_S_NOERROR;
}

uint32_t SendFrame(void* user, uint8_t* frame, uint16_t length, uint16_t channel) {
  if (user == nullptr || frame == nullptr) return ECAT_E_INVALIDPOINTER;
  if (channel > 1 || length > kEcatLoopbackFrameSize) return ECAT_E_INVALIDARG;
  EcatLoopbackDriver* driver = Self(user);
  {
    std::lock_guard<std::mutex> guard(driver->lock);
    // A closed channel and a full ring look the same to the sender and both count as a send error;
    // bad arguments above are not counted.
    if (!driver->opened[channel] || !driver->sent.Push(frame, length, channel)) {
      driver->counters.sendErrors++;
      return ECAT_E_CANTSENDFRAME;
    }
    driver->counters.framesSent++;
    driver->counters.bytesSent += length;
    MarkPending(driver);
  }
  // Notified after the lock is released, so the woken thread does not run straight into it.
  Notify(driver);
  return ECAT_S_NOERROR;
}

uint32_t RecvFrame(void* user, uint8_t* buffer, uint16_t size, uint16_t* length, uint16_t* channel) {
  if (user == nullptr || buffer == nullptr || length == nullptr || channel == nullptr) return ECAT_E_INVALIDPOINTER;
  // The channel is an input that selects the ring to poll; it is not written.
  if (*channel > 1) return ECAT_E_INVALIDARG;
  EcatLoopbackDriver* driver = Self(user);
  std::lock_guard<std::mutex> guard(driver->lock);
  Ring& ring = driver->answers[*channel];
  Slot* answer = ring.Front();
  if (answer == nullptr) return ECAT_E_CANTRECVFRAME;
  if (answer->length > size) {  // dropped, never cut or overrun
    ring.Pop();
    driver->counters.receiveErrors++;
    return ECAT_E_CANTRECVFRAME;
  }
  memcpy(buffer, answer->data, answer->length);
  *length = answer->length;
  driver->counters.framesReceived++;
  driver->counters.bytesReceived += answer->length;
  ring.Pop();
  return ECAT_S_NOERROR;
}

// Views the statistics as an array of 32-bit words, which holds only while the structure consists
// of nothing but such counters.
uint32_t* Words(tagEcatDriverStatistics* statistics) { return reinterpret_cast<uint32_t*>(statistics); }

uint32_t GetStatistics(void* user, tagEcatDriverStatistics* statistics) {
  if (user == nullptr || statistics == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatLoopbackDriver* driver = Self(user);
  std::lock_guard<std::mutex> guard(driver->lock);
  // Unsigned subtraction stays right when a counter wraps: a base of 0xFFFFFFFE and a counter of 5
  // give 7.
  for (size_t i = 0; i < sizeof *statistics / sizeof(uint32_t); ++i)
    Words(statistics)[i] = Words(&driver->counters)[i] - Words(&driver->base)[i];
  return ECAT_S_NOERROR;
}

uint32_t ResetStatistics(void* user) {
  if (user == nullptr) return ECAT_E_INVALIDPOINTER;
  std::lock_guard<std::mutex> guard(Self(user)->lock);
  Self(user)->base = Self(user)->counters;
  return ECAT_S_NOERROR;
}

uint32_t GetLinkState(void* user, uint8_t* up) {
  if (user == nullptr || up == nullptr) return ECAT_E_INVALIDPOINTER;
  *up = 1;
  return ECAT_S_NOERROR;
}

EcatDrvChar g_name[] = {'q', 'e', 'l', '_', 'l', 'o', 'o', 'p', 0};
// The list and its name are static, so callers receive pointers they must not free.
EcatDrvChar* g_names[] = {g_name};

uint32_t GetAdaptersList(tagEcatDriver* table, EcatDrvChar*** names, uint16_t* count) {
  if (table == nullptr || names == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  *names = g_names;
  *count = 1;
  return ECAT_S_NOERROR;
}

uint32_t IsAvailable(tagEcatDriver* table, uint8_t* available) {
  if (table == nullptr || available == nullptr) return ECAT_E_INVALIDPOINTER;
  *available = 1;
  return ECAT_S_NOERROR;
}

uint32_t SetCallback(void* user, EcatDrvRecvCallback callback, void* callbackUser) {
  // A null callback is refused, so closing is the way to return to polling.
  if (user == nullptr || callback == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatLoopbackDriver* driver = Self(user);
  {
    std::lock_guard<std::mutex> guard(driver->lock);
    driver->callback = callback;
    driver->callbackUser = callbackUser;
    // No frame is added here, but the count must change or the sleeping thread would not look at
    // the waiting answers.
    MarkPending(driver);
  }
  Notify(driver);  // answers that waited for polling go out now
  return ECAT_S_NOERROR;
}

}  // namespace

EcatLoopbackDriver* EcatLoopbackDriverCreate() {
  auto* driver = new EcatLoopbackDriver;
  driver->table = {Open,         Close,           IsOpened,    SendFrame,  RecvFrame, GetStatistics, ResetStatistics,
                   GetLinkState, GetAdaptersList, IsAvailable, SetCallback, driver};
  // Started last, because the thread uses the driver's fields at once.
  driver->thread = std::thread(Run, driver);
  return driver;
}

void EcatLoopbackDriverDestroy(EcatLoopbackDriver* driver) {
  if (driver == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(driver->lock);
    // The thread checks this before taking more work, so frames still queued are dropped. The join
    // must finish before the delete, and it rules out calling this from the peer or the callback,
    // which run on that very thread.
    driver->stop = true;
    MarkPending(driver);
  }
  Notify(driver);
  driver->thread.join();
  delete driver;
}

tagEcatDriver* EcatLoopbackDriverTable(EcatLoopbackDriver* driver) { return &driver->table; }

void EcatLoopbackDriverSetPeer(EcatLoopbackDriver* driver, EcatLoopbackPeer peer, void* peerUser) {
  // The thread reads both values under the same lock, so it never pairs a new peer with the old
  // user pointer.
  std::lock_guard<std::mutex> guard(driver->lock);
  driver->peer = peer;
  driver->peerUser = peerUser;
}

uint32_t EcatLoopbackDriverAnswer(EcatLoopbackDriver* driver, const uint8_t* frame, uint16_t length,
                                  uint16_t channel) {
  if (driver == nullptr || frame == nullptr) return ECAT_E_INVALIDPOINTER;
  if (channel > 1 || length > kEcatLoopbackFrameSize) return ECAT_E_INVALIDARG;
  {
    std::lock_guard<std::mutex> guard(driver->lock);
    // Reached from the worker thread or from a peer, in both cases without the lock held. An
    // answer that finds its ring full is lost and counted as a receive error.
    if (!driver->answers[channel].Push(frame, length, channel)) {
      driver->counters.receiveErrors++;
      return ECAT_E_CANTRECVFRAME;
    }
    MarkPending(driver);
  }
  Notify(driver);
  return ECAT_S_NOERROR;
}
