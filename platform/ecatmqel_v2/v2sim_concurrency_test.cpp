// The version-2 master stand-in across threads: waits woken by posts and by
// the cycle thread, destroys under a waiter, and events generated on several
// threads while a loop thread consumes them.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "v2sim_test_api.h"

namespace {

class V2Threads : public ::testing::Test {
 protected:
  V2Api& api = V2Api::Get();
  uint32_t context = 0;
  uint32_t queue = 0;

  void SetUp() override {
    ASSERT_TRUE(api.complete) << "libecatmqel.so: " << dlerror();
    api.v2sim_reset();
    ASSERT_EQ(api.EcatMasterContextCreate(0, &context), 0u);
    ASSERT_EQ(api.EcatMasterContextInitialize(context), 0u);
    ASSERT_EQ(api.EcatSyncQueueCreate(16384, &queue), 0u);
  }

  void TearDown() override {
    if (!api.complete) return;
    api.v2sim_cycle_stop();
    api.v2sim_reset();
    EXPECT_EQ(api.EcatSyncQueueDestroy(queue), 0u);
    EXPECT_EQ(api.EcatMasterContextDestroy(context), 0u);
    for (uint32_t family = V2SIM_CONTEXT; family <= V2SIM_PROVIDER; ++family)
      EXPECT_EQ(api.v2sim_live(family), 0u) << "family " << family;
  }
};

TEST_F(V2Threads, AForeverWaitWakesOnAPostFromAnotherThread) {
  for (const uint32_t timeout : {static_cast<uint32_t>(-1), ECAT_V2_WAIT_FOREVER, 60000u}) {
    uint32_t key = 0, result = 0;
    std::thread waiter([&] { result = api.EcatSyncQueueWait(queue, timeout, &key); });
    ASSERT_EQ(api.v2sim_post(queue, 0x1234), 0u);
    waiter.join();
    EXPECT_EQ(result, ECAT_S_STATECHANGED);
    EXPECT_EQ(key, 0x1234u);
  }
}

TEST_F(V2Threads, DestroyingAQueueReleasesItsWaiter) {
  uint32_t q = 0, key = 0, result = 0;
  ASSERT_EQ(api.EcatSyncQueueCreate(4, &q), 0u);
  std::thread waiter([&] { result = api.EcatSyncQueueWait(q, ECAT_V2_WAIT_FOREVER, &key); });
  ASSERT_EQ(api.EcatSyncQueueDestroy(q), 0u);
  waiter.join();
  EXPECT_EQ(result, ECAT_E_INVALIDARG);
}

TEST_F(V2Threads, TheCycleThreadEndsOperationsAndWakesTheLoop) {
  for (const char* call : {"EcatMasterCreateMaster", "EcatAttachMaster", "EcatStartCyclicOperationAsync",
                           "EcatStopCyclicOperationAsync", "EcatDetachMaster", "EcatMasterDestroyMaster"})
    ASSERT_EQ(api.v2sim_set_underway(call, 3), 0u);
  ASSERT_EQ(api.v2sim_cycle_start(200), 0u);
  EXPECT_EQ(api.v2sim_cycle_start(200), ECAT_E_BUSY);
  // The plug-in's master thread: each step waits for the master's key.
  std::thread loop([&] {
    uint32_t master = 0, key = 0, status = 0, result = 0;
    auto await = [&](uint32_t code, uint32_t bit) {
      ASSERT_EQ(code, ECAT_S_QUEUED);
      ASSERT_EQ(api.EcatSyncQueueWait(queue, ECAT_V2_WAIT_FOREVER, &key), ECAT_S_STATECHANGED);
      EXPECT_EQ(key, master);
      if (bit != 0) {
        ASSERT_EQ(api.EcatMasterGetStatus(master, &status, &result), 0u);
        EXPECT_NE(status & bit, 0u);
      }
    };
    await(api.EcatMasterCreateMaster(context, nullptr, queue, &master), ECAT_V2_MASTER_CREATED);
    await(api.EcatAttachMaster(master, "v2sim0", queue), ECAT_V2_MASTER_ATTACHED);
    await(api.EcatStartCyclicOperationAsync(master, 200, 0, queue), ECAT_V2_MASTER_STARTED);
    for (int cycle = 0; cycle < 3; ++cycle) {
      ASSERT_EQ(api.EcatDriverWait(master, 0, ECAT_V2_WAIT_FOREVER, 0), 0u);
      ASSERT_EQ(api.EcatMasterProcessIncomingFrames(master), 0u);
    }
    await(api.EcatStopCyclicOperationAsync(master, queue), ECAT_V2_MASTER_STOPPED);
    await(api.EcatDetachMaster(master, "v2sim0", queue), ECAT_V2_MASTER_DETACHED);
    await(api.EcatMasterDestroyMaster(master, queue), 0);
  });
  // Host threads read at the same time.
  std::atomic<bool> done{false};
  std::thread host([&] {
    while (!done.load()) {
      uint32_t status = 0, result = 0;
      api.EcatMasterGetStatus(0, &status, &result);
      api.v2sim_live(V2SIM_MASTER);
    }
  });
  loop.join();
  done = true;
  host.join();
  EXPECT_EQ(api.v2sim_cycle_stop(), 0u);
}

TEST_F(V2Threads, EventsFromManyThreadsAllReachTheLoop) {
  constexpr uint32_t kProducers = 4;
  constexpr uint32_t kEach = 300;
  uint32_t master = 0, handler = 0;
  ASSERT_EQ(api.EcatMasterCreateMaster(context, nullptr, 0, &master), 0u);
  ASSERT_EQ(api.EcatMasterEventHandlerCreate(master, queue, &handler), 0u);
  ASSERT_EQ(api.EcatMasterEventHandlerAddFilter(handler, 0x40000000, 0), 0u);
  ASSERT_EQ(api.EcatMasterEventHandlerSetCapacity(handler, kProducers * kEach + 1), 0u);
  ASSERT_EQ(api.EcatMasterEventHandlerAttach(handler), 0u);
  uint32_t providers[kProducers], ids[kProducers];
  for (uint32_t p = 0; p < kProducers; ++p)
    ASSERT_EQ(api.EcatMasterEventProviderCreate(master, &providers[p], &ids[p]), 0u);

  std::set<uint32_t> seen;
  std::thread consumer([&] {
    uint32_t key = 0;
    while (seen.size() < kProducers * kEach) {
      ASSERT_EQ(api.EcatSyncQueueWait(queue, ECAT_V2_WAIT_FOREVER, &key), ECAT_S_STATECHANGED);
      ASSERT_EQ(key, handler);
      EcatV2Event event{};
      ASSERT_EQ(api.EcatMasterEventHandlerGetLastEvent(handler, &event), 0u);
      EXPECT_TRUE(seen.insert((event.code & 0xFFFF) << 16 | event.parameters[0]).second) << "each event once";
    }
  });
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      const uint32_t code = 0x40000000 + ((ids[p] & 0x7FF) << 16) + p;
      for (uint32_t n = 0; n < kEach; ++n)
        EXPECT_EQ(api.EcatMasterEventProviderGenerateEvent(providers[p], code, n, 0, 0), 0u);
    });
  }
  for (auto& t : producers) t.join();
  api.v2sim_tick(2);
  consumer.join();
  EXPECT_EQ(api.EcatMasterEventHandlerDetach(handler), 0u);
  EXPECT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
}

}  // namespace
