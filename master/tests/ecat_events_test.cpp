// Sync queues, event handlers and providers through the exported interface
// and the masters' services.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ecatmqel/ecatmqel.h"
#include "modules/ecatcreator/src/ecatcreator/ecatcreator.h"
#include "modules/ecateh/src/ecateh/ecateh.h"
#include "modules/ecatsyncqueue/src/ecatsyncqueue/ecatsyncqueue.h"
#include "tests/ecat_start_fixture.h"

namespace {

// Tests how events travel from a sender through filters and a bounded queue to a waiting client,
// and which code each refused call returns. The fixture creates one master and keeps both its
// handle, for the exported calls, and its object, for the service calls that stand in for the
// master's own side. A test makes a queue, attaches a handler to it, sends codes and drains the
// queue. Handlers are detached and destroyed before their queue, because a queue still in use
// refuses to go. Several tests repeat this with threads, tiny capacities or a second master.
class EventsTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    WriteIni("[QELMaster]\n");
    ASSERT_EQ(EcatCreateMaster(&master_), 0u);
    EcatMaster* record = nullptr;
    ASSERT_EQ(EcatMasterCreatorFindMaster(nullptr, master_, &record), 0u);
    object_ = record->object;
  }
  // A failed creation is reported but does not stop the test, which then goes on with handle 0.
  uint32_t Queue(uint32_t capacity) {
    uint32_t queue = 0;
    EXPECT_EQ(EcatSyncQueueCreate(master_, capacity, &queue), 0u);
    return queue;
  }
  // Capacity and filters are set before the attach, since the attach is what reserves the queue's
  // slots for the handler.
  uint32_t Handler(uint32_t queue, uint32_t capacity, std::initializer_list<std::pair<uint32_t, uint32_t>> filters) {
    uint32_t handler = 0;
    EXPECT_EQ(EcatMasterEventHandlerCreate(master_, queue, &handler), 0u);
    EXPECT_EQ(EcatMasterEventHandlerSetCapacity(handler, capacity), 0u);
    for (const auto& [code, mask] : filters) EXPECT_EQ(EcatMasterEventHandlerAddFilter(handler, code, mask), 0u);
    EXPECT_EQ(EcatMasterEventHandlerAttach(handler), 0u);
    return handler;
  }
  // The arguments are fixed at 1, 2 and 3, so a test can recognise them in the record it reads
  // back.
  void Send(uint32_t code) { ASSERT_EQ(EcatEventHandlerCallSend(object_, code, 1, 2, 3), 0u); }
  // Codes the client receives, waiting without delay until the queue is empty.
  std::vector<uint32_t> Drain(uint32_t queue) {
    std::vector<uint32_t> codes;
    uint32_t handler = 0;
    // The wait names the handler, not the event, so the event is fetched before the next wait
    // moves the handler on to a newer one.
    while (EcatSyncQueueWait(queue, 0, &handler) == 0) {
      EcatMasterEventRecord event{};
      EXPECT_EQ(EcatMasterEventHandlerGetLastEvent(handler, &event), 0u);
      codes.push_back(event.code);
    }
    return codes;
  }

  uint32_t master_ = 0;
  EcatObject* object_ = nullptr;
};

int g_calls = 0;
void Count(uintptr_t) { ++g_calls; }
// Runs while the client waits and sets the value that wait hands out. The argument is the address
// of a pair owned by the test, which must therefore live until the wait has returned.
void Designate(uintptr_t argument) {
  auto* target = reinterpret_cast<std::pair<EcatObject*, uint32_t>*>(argument);
  EcatSyncQueueCallDesignate(target->first, target->second, 0xBEEF);
}

TEST_F(EventsTest, SyncQueueSlotsWaitAndDestroy) {
  const uint32_t queue = Queue(2);
  uint32_t a = 0, b = 0, c = 0;
  ASSERT_EQ(EcatSyncQueueCallAlloc(object_, queue, &Count, 0, &a), 0u);
  ASSERT_EQ(EcatSyncQueueCallAlloc(object_, queue, &Count, 0, &b), 0u);
  // Both slots of the queue are taken, so a third allocation is refused even though nothing has
  // been sent yet.
  EXPECT_EQ(EcatSyncQueueCallAlloc(object_, queue, &Count, 0, &c), 0x8027u);
  EXPECT_EQ(EcatSyncQueueCallRelease(object_, queue, b), 0u);
  // Slot b was given back but a is still held, and one held slot is enough to refuse the
  // destruction.
  EXPECT_EQ(EcatSyncQueueDestroy(queue), 0x803Fu);

  uint32_t result = 99;
  EXPECT_EQ(EcatSyncQueueWait(queue, 0, &result), 0x8018u);
  // A wait that finds nothing leaves the output untouched, so the 99 survives.
  EXPECT_EQ(result, 99u);
  ASSERT_EQ(EcatSyncQueueCallSend(object_, queue, a), 0u);
  // Cleared after the send, so the count of 1 below proves that the callback ran during the wait
  // and not during the send.
  g_calls = 0;
  EXPECT_EQ(EcatSyncQueueWait(queue, 1000, &result), 0u);
  EXPECT_EQ(g_calls, 1);
  // Count designates nothing, and the wait then reports 0.
  EXPECT_EQ(result, 0u);

  std::pair<EcatObject*, uint32_t> target{object_, queue};
  // The allocation succeeds again because the wait returned the slot of the first message to the
  // queue.
  ASSERT_EQ(EcatSyncQueueCallAlloc(object_, queue, &Designate, reinterpret_cast<uintptr_t>(&target), &a), 0u);
  ASSERT_EQ(EcatSyncQueueCallSend(object_, queue, a), 0u);
  EXPECT_EQ(EcatSyncQueueWait(queue, 1000, &result), 0u);
  EXPECT_EQ(result, 0xBEEFu);

  EXPECT_EQ(EcatSyncQueueWait(queue, 0, nullptr), 0x8015u);
  EXPECT_EQ(EcatSyncQueueDestroy(queue), 0u);
  // The handle died with the first destruction, so it is now unknown, which is a different code
  // from the busy one above.
  EXPECT_EQ(EcatSyncQueueDestroy(queue), 0x8002u);
  EXPECT_EQ(EcatSyncQueueWait(queue, 0, &result), 0x8002u);
  EXPECT_EQ(EcatSyncQueueCreate(master_, 2, nullptr), 0x8015u);
}

std::atomic<int> g_runs{0};
void CountRun(uintptr_t) { ++g_runs; }

TEST_F(EventsTest, SyncQueueProducersAndAWaiterInOtherThreads) {
  const uint32_t queue = Queue(8);
  g_runs = 0;
  std::vector<std::thread> producers;
  std::atomic<int> posted{0};
  for (int i = 0; i < 3; ++i) {
    producers.emplace_back([&] {
      for (int n = 0; n < 300; ++n) {
        uint32_t message = 0;
        // Three producers share eight slots, so an allocation may fail. The attempt is then
        // skipped, not repeated, and posted can end below 900.
        if (EcatSyncQueueCallAlloc(object_, queue, &CountRun, 0, &message) != 0) {
          std::this_thread::yield();
          continue;
        }
        ASSERT_EQ(EcatSyncQueueCallSend(object_, queue, message), 0u);
        // Counted after the send, so the waiter may run a message before it is counted; the final
        // comparison is made only when all threads have ended.
        ++posted;
      }
    });
  }
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    uint32_t result = 0;
    while (!done.load() || g_runs.load() < posted.load()) EcatSyncQueueWait(queue, 1, &result);
  });
  for (auto& producer : producers) producer.join();
  // Set after the producers are joined, so posted no longer changes once the waiter sees the flag,
  // and the waiter leaves only when it has run that many messages.
  done = true;
  waiter.join();
  EXPECT_EQ(g_runs.load(), posted.load());
  EXPECT_EQ(EcatSyncQueueDestroy(queue), 0u);  // the in-use count came back to 0
}

TEST_F(EventsTest, FiltersTakeTheirClassesAndCodes) {
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> filters;
    std::vector<uint32_t> taken;
  };
  // The top digit holds the class bits. The codes cover classes 4, 1, 2 and 5, where 5 shares a
  // bit with both 4 and 1.
  const std::vector<uint32_t> sent = {0x40010001u, 0x10010002u, 0x20010003u, 0x4003000Au, 0x4003000Bu, 0x5003000Au};
  // With mask 0 one shared class bit is enough: filter 0x50000000 takes classes 4, 1 and 5 but not
  // 2. With a mask the masked bits must match too: 0x4003000A under 0x0FFFFFFF takes 0x5003000A
  // but not 0x4003000B. The last case adds the same filter twice and still expects a single
  // delivery.
  const Case cases[] = {
      {{{0x40000000u, 0}}, {0x40010001u, 0x4003000Au, 0x4003000Bu, 0x5003000Au}},
      {{{0x50000000u, 0}}, {0x40010001u, 0x10010002u, 0x4003000Au, 0x4003000Bu, 0x5003000Au}},
      {{{0x4003000Au, 0x0FFFFFFFu}}, {0x4003000Au, 0x5003000Au}},
      {{{0x2FFF0003u, 0x0000FFFFu}, {0x2FFF0003u, 0x0000FFFFu}}, {0x20010003u}},
  };
  for (const Case& c : cases) {
    const uint32_t queue = Queue(16);
    uint32_t handler = 0;
    ASSERT_EQ(EcatMasterEventHandlerCreate(master_, queue, &handler), 0u);
    for (const auto& [code, mask] : c.filters) ASSERT_EQ(EcatMasterEventHandlerAddFilter(handler, code, mask), 0u);
    ASSERT_EQ(EcatMasterEventHandlerAttach(handler), 0u);
    for (uint32_t code : sent) Send(code);
    EXPECT_EQ(Drain(queue), c.taken);
    // Returns 0 at once because the drain has already collected every message of this handler.
    EXPECT_EQ(EcatMasterEventHandlerDetach(handler), 0u);
    EXPECT_EQ(EcatMasterEventHandlerDestroy(handler), 0u);
    EXPECT_EQ(EcatSyncQueueDestroy(queue), 0u);
  }
}

TEST_F(EventsTest, FullPoolDeliversOneMarkerThenLoses) {
  const uint32_t queue = Queue(8);
  const uint32_t handler = Handler(queue, 3, {{0x40000000u, 0}});
  // With capacity 3 the first two events are delivered as sent, the third slot carries the lost
  // marker, and events 4 and 5 vanish without a further marker.
  for (uint32_t n = 1; n <= 5; ++n) Send(0x40010000u | n);
  EXPECT_EQ(Drain(queue), (std::vector<uint32_t>{0x40010001u, 0x40010002u, ECAT_EVENT_LOST}));
  // The drain gave the slots back, so the handler delivers normally again.
  Send(0x40010009u);
  EXPECT_EQ(Drain(queue), (std::vector<uint32_t>{0x40010009u}));
  EcatMasterEventRecord event{};
  // The drain has already read this event; reading it does not use it up, and it stays available
  // until a newer one is received.
  ASSERT_EQ(EcatMasterEventHandlerGetLastEvent(handler, &event), 0u);
  EXPECT_EQ(event.arguments[2], 3u);
  EXPECT_EQ(EcatMasterEventHandlerGetLastEvent(handler, nullptr), 0x8015u);
}

TEST_F(EventsTest, DetachWaitsForTravellingMessages) {
  const uint32_t queue = Queue(16);
  const uint32_t handler = Handler(queue, 10, {{0x40000000u, 0}});
  Send(0x40010001u);
  Send(0x40010002u);
  // Two messages are still in the queue, so the detach is only begun and answers 7; the status
  // below repeats that code.
  EXPECT_EQ(EcatMasterEventHandlerDetach(handler), 7u);
  uint32_t flags = 0, status = 0;
  ASSERT_EQ(EcatMasterEventHandlerGetStatus(handler, &flags, &status), 0u);
  // An attached handler shows 2; the extra 4 stands while the detach waits for its messages.
  EXPECT_EQ(flags, 6u);
  EXPECT_EQ(status, 7u);
  // Until the last message is collected, the handler can be neither destroyed nor changed, and its
  // queue has to stay as well.
  EXPECT_EQ(EcatMasterEventHandlerDestroy(handler), 0x803Fu);
  EXPECT_EQ(EcatMasterEventHandlerAddFilter(handler, 1, 1), 0x803Fu);
  EXPECT_EQ(EcatSyncQueueDestroy(queue), 0x803Fu);
  Send(0x40010003u);  // not delivered while detaching
  EXPECT_EQ(Drain(queue).size(), 2u);
  ASSERT_EQ(EcatMasterEventHandlerGetStatus(handler, &flags, &status), 0u);
  // Receiving the second message completed the detach without another call, and 8 is also what a
  // handler shows after a failed attach.
  EXPECT_EQ(flags, 8u);
  EXPECT_EQ(EcatMasterEventHandlerDestroy(handler), 0u);
  EXPECT_EQ(EcatSyncQueueDestroy(queue), 0u);
}

TEST_F(EventsTest, AttachFailureLeavesTheHandlerDetached) {
  const uint32_t queue = Queue(5);
  uint32_t handler = 0;
  ASSERT_EQ(EcatMasterEventHandlerCreate(master_, queue, &handler), 0u);
  EXPECT_EQ(EcatMasterEventHandlerSetCapacity(handler, 1), 0x8002u);
  // The refused capacity of 1 left the default in place. That default fits the queues of 16 used
  // in other tests but not these 5 slots.
  EXPECT_EQ(EcatMasterEventHandlerAttach(handler), 0x8027u);
  uint32_t flags = 0, status = 0;
  ASSERT_EQ(EcatMasterEventHandlerGetStatus(handler, &flags, &status), 0u);
  EXPECT_EQ(flags, 8u);
  EXPECT_EQ(status, 0x8027u);
  ASSERT_EQ(EcatMasterEventHandlerGetStatus(handler, &flags, &status), 0u);
  EXPECT_EQ(status, 0u);  // read once
  EXPECT_EQ(EcatMasterEventHandlerGetStatus(handler, nullptr, &status), 0x8015u);
  // Every slot went back to the queue.
  EXPECT_EQ(EcatSyncQueueDestroy(queue), 0u);
  EXPECT_EQ(EcatMasterEventHandlerCreate(master_, 0, &handler), 0x8002u);
}

// On 32 bits the slot and record sizes of a capacity like 214748365 wrap
// around; such capacities must be refused, and the bound itself must work.
TEST_F(EventsTest, CapacitiesUpToTheBound) {
  struct Case {
    uint32_t capacity;
    uint32_t queueCode;
    uint32_t handlerCode;
    const char* text;
  };
  // Capacity 1 is enough for a queue but not for a handler, which needs room for the lost marker
  // beside an event. At 20 bytes each, 214748365 records take 4294967300 bytes, 4 more than 2^32.
  const Case cases[] = {
      {0, 0x8002u, 0x8002u, "zero"},
      {1, 0, 0x8002u, "one"},
      {ECAT_SYNCQUEUE_MAX_CAPACITY, 0, 0, "the bound"},
      {ECAT_SYNCQUEUE_MAX_CAPACITY + 1u, 0x8002u, 0x8002u, "above the bound"},
      {214748365u, 0x8002u, 0x8002u, "record size wraps to 4 bytes"},
      {UINT32_MAX, 0x8002u, 0x8002u, "largest"},
  };
  // One row tests the bound for both the queue and the handler, which only works while the two
  // limits are equal.
  static_assert(ECAT_EH_MAX_CAPACITY == ECAT_SYNCQUEUE_MAX_CAPACITY);
  // Gives the handler a valid queue in the rows where the queue itself is refused, so that its
  // capacity check is still reached.
  const uint32_t spare = Queue(2);
  for (const Case& c : cases) {
    uint32_t queue = 0;
    ASSERT_EQ(EcatSyncQueueCreate(master_, c.capacity, &queue), c.queueCode) << c.text;
    uint32_t handler = 0;
    ASSERT_EQ(EcatMasterEventHandlerCreate(master_, queue != 0 ? queue : spare, &handler), 0u) << c.text;
    ASSERT_EQ(EcatMasterEventHandlerSetCapacity(handler, c.capacity), c.handlerCode) << c.text;
    if (c.handlerCode == 0) {
      // The handler takes every slot of the queue and still delivers.
      ASSERT_EQ(EcatMasterEventHandlerAddFilter(handler, 0x40000000u, 0), 0u) << c.text;
      ASSERT_EQ(EcatMasterEventHandlerAttach(handler), 0u) << c.text;
      uint32_t message = 0;
      EXPECT_EQ(EcatSyncQueueCallAlloc(object_, queue, &Count, 0, &message), 0x8027u) << c.text;
      Send(0x40010001u);
      EXPECT_EQ(Drain(queue), (std::vector<uint32_t>{0x40010001u})) << c.text;
      EXPECT_EQ(EcatMasterEventHandlerDetach(handler), 0u) << c.text;
    }
    EXPECT_EQ(EcatMasterEventHandlerDestroy(handler), 0u) << c.text;
    if (queue != 0) {
      EXPECT_EQ(EcatSyncQueueDestroy(queue), 0u) << c.text;
    }
  }
  EXPECT_EQ(EcatSyncQueueDestroy(spare), 0u);
}

TEST_F(EventsTest, StatusFlagAndHandlersOfAnotherMaster) {
  const uint32_t queue = Queue(16);
  const uint32_t handler = Handler(queue, 4, {{0x40000000u, 0}});
  Send(0x40010001u);
  uint32_t received = 0;
  ASSERT_EQ(EcatSyncQueueWait(queue, 1000, &received), 0u);
  EXPECT_EQ(received, handler);
  uint32_t flags = 0, status = 0;
  ASSERT_EQ(EcatMasterEventHandlerGetStatus(handler, &flags, &status), 0u);
  // Bit 0x10 appears once a message has been received and is cleared by reading it, so the second
  // read shows only the attached 2.
  EXPECT_EQ(flags, 0x12u);
  ASSERT_EQ(EcatMasterEventHandlerGetStatus(handler, &flags, &status), 0u);
  EXPECT_EQ(flags, 0x2u);

  uint32_t other = 0;
  ASSERT_EQ(EcatCreateMasterEx("other", &other), 0u);
  EcatMaster* record = nullptr;
  ASSERT_EQ(EcatMasterCreatorFindMaster(nullptr, other, &record), 0u);
  // The handler exists but belongs to the first master, so the other master's service calls it a
  // bad argument; a handle that does not exist gives 0x8002 below.
  EXPECT_EQ(EcatObjectServiceCall<EcatEhGetStatusFn>(record->object, ECAT_EVENTHANDLER_GETSTATUS, handler, &flags,
                                                     &status),
            0x8015u);
  EXPECT_EQ(EcatMasterEventHandlerGetStatus(0x7FFF0001u, &flags, &status), 0x8002u);
  // Freeing the master frees its handlers and queues.
  EXPECT_EQ(EcatFreeMaster(master_), 0u);
  EXPECT_EQ(EcatMasterEventHandlerGetStatus(handler, &flags, &status), 0x8002u);
  EXPECT_EQ(EcatSyncQueueWait(queue, 0, &received), 0x8002u);
}

TEST_F(EventsTest, ProviderNumbers) {
  uint32_t first = 0, second = 0, third = 0, number = 0;
  ASSERT_EQ(EcatMasterEventProviderCreate(master_, &first, &number), 0u);
  // Numbers are handed out from 4095 downwards.
  EXPECT_EQ(number, 4095u);
  ASSERT_EQ(EcatMasterEventProviderCreate(master_, &second, &number), 0u);
  EXPECT_EQ(number, 4094u);
  EXPECT_EQ(EcatMasterEventProviderDestroy(first), 0u);
  ASSERT_EQ(EcatMasterEventProviderCreate(master_, &third, &number), 0u);
  // The number freed by the first provider is the highest free one and is given out again, but the
  // old handle stays invalid, as the next check shows.
  EXPECT_EQ(number, 4095u);
  EXPECT_EQ(EcatMasterEventProviderDestroy(first), 0x8002u);
  EXPECT_EQ(EcatMasterEventProviderCreate(master_, nullptr, &number), 0x8015u);

  const uint32_t queue = Queue(4);
  Handler(queue, 3, {{0x40000000u, 0}});
  // Bits 16 to 27 of the code must hold the provider's own number. Here they are 0x0FF, or 255,
  // while second is 4094, or 0xFFE, as in the accepted code 0x4FFE0001.
  EXPECT_EQ(EcatMasterEventProviderGenerateEvent(second, 0x40FFF001u, 0, 0, 0), 0x8002u);
  EXPECT_EQ(EcatMasterEventProviderGenerateEvent(second, 0x4FFE0001u, 7, 8, 9), 0u);
  EXPECT_EQ(Drain(queue), (std::vector<uint32_t>{0x4FFE0001u}));
}

TEST_F(EventsTest, ProducersInOtherThreads) {
  const uint32_t queue = Queue(64);
  Handler(queue, 32, {{0x40000000u, 0}});
  uint32_t providers[4] = {};
  uint32_t numbers[4] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      ASSERT_EQ(EcatMasterEventProviderCreate(master_, &providers[i], &numbers[i]), 0u);
      for (uint32_t n = 0; n < 200; ++n) {
        // The result is ignored, because 800 events may overrun the 32 places of the handler. The
        // number shifted into bits 16 to 27 makes the code acceptable for its provider: 4095 gives
        // 0x4FFF0000 plus n.
        EcatMasterEventProviderGenerateEvent(providers[i], 0x40000000u | (numbers[i] << 16) | n, n, 0, 0);
      }
    });
  }
  std::atomic<bool> done{false};
  uint32_t taken = 0;
  std::thread client([&] {
    uint32_t handler = 0;
    while (!done.load() || EcatSyncQueueWait(queue, 0, &handler) == 0) {
      if (EcatSyncQueueWait(queue, 1, &handler) == 0) ++taken;
    }
  });
  for (auto& thread : threads) thread.join();
  done = true;
  client.join();
  EXPECT_GT(taken, 0u);
  for (uint32_t provider : providers) EXPECT_EQ(EcatMasterEventProviderDestroy(provider), 0u);
}

}  // namespace
