// The version-2 master stand-in across threads: waits woken by posts and by
// the cycle thread, destroys under a waiter, and events generated on several
// threads while a loop thread consumes them.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "v2sim_test_api.h"
#include "qel_test_support/test_paths.h"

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
    // TearDown runs even when an assertion in SetUp has failed, so an incomplete table must be
    // caught here again before any call through it.
    if (!api.complete) return;
    // The result is ignored: some tests never start the cycle thread and others have already
    // stopped it.
    api.v2sim_cycle_stop();
    api.v2sim_reset();
    EXPECT_EQ(api.EcatSyncQueueDestroy(queue), 0u);
    EXPECT_EQ(api.EcatMasterContextDestroy(context), 0u);
    // Relies on the family values being consecutive; a family added after the last one needs a new
    // upper bound here.
    for (uint32_t family = V2SIM_CONTEXT; family <= V2SIM_AUTOCONFIGURATOR; ++family)
      EXPECT_EQ(api.v2sim_live(family), 0u) << "family " << family;
  }
};

TEST_F(V2Threads, AForeverWaitWakesOnAPostFromAnotherThread) {
  for (const uint32_t timeout : {static_cast<uint32_t>(-1), ECAT_V2_WAIT_FOREVER, 60000u}) {
    uint32_t key = 0, result = 0;
    std::thread waiter([&] { result = api.EcatSyncQueueWait(queue, timeout, &key); });
    // Nothing orders the post against the wait: it may land before the waiter blocks or after, and
    // the key must arrive either way.
    ASSERT_EQ(api.v2sim_post(queue, 0x1234), 0u);
    waiter.join();
    EXPECT_EQ(result, ECAT_S_STATECHANGED);
    EXPECT_EQ(key, 0x1234u);
  }
}

TEST_F(V2Threads, DestroyingAQueueReleasesItsWaiter) {
  uint32_t q = 0, key = 0, result = 0;
  // A queue of its own, because TearDown destroys the fixture's queue and expects that to succeed.
  ASSERT_EQ(api.EcatSyncQueueCreate(4, &q), 0u);
  std::thread waiter([&] { result = api.EcatSyncQueueWait(q, ECAT_V2_WAIT_FOREVER, &key); });
  // May run before the waiter has entered its wait; a wait on the handle already gone must give
  // the same result as one interrupted.
  ASSERT_EQ(api.EcatSyncQueueDestroy(q), 0u);
  waiter.join();
  EXPECT_EQ(result, ECAT_E_INVALIDARG);
}

TEST_F(V2Threads, TheCycleThreadEndsOperationsAndWakesTheLoop) {
  // Makes each of these calls return ECAT_S_QUEUED and end later through a key on the queue. This
  // test never ticks by hand, so the cycle thread has to end them.
  for (const char* call : {"EcatMasterCreateMaster", "EcatAttachMaster", "EcatStartCyclicOperationAsync",
                           "EcatStopCyclicOperationAsync", "EcatDetachMaster", "EcatMasterDestroyMaster"})
    ASSERT_EQ(api.v2sim_set_underway(call, 3), 0u);
  ASSERT_EQ(api.v2sim_cycle_start(200), 0u);
  EXPECT_EQ(api.v2sim_cycle_start(200), ECAT_E_BUSY);
  // The plug-in's master thread: each step waits for the master's key.
  std::thread loop([&] {
    uint32_t master = 0, key = 0, status = 0, result = 0;
    // master is captured by reference: the create call stores the handle while the argument is
    // evaluated, so it is in place when the key is compared. A failed ASSERT leaves only this
    // lambda, not the loop thread.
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
    // Bit 0 skips the status query, as the master is gone once its key arrives.
    await(api.EcatMasterDestroyMaster(master, queue), 0);
  });
  // Host threads read at the same time.
  std::atomic<bool> done{false};
  // Results are ignored; the calls only compete with the loop and the cycle thread for the
  // library.
  std::thread host([&] {
    while (!done.load()) {
      uint32_t status = 0, result = 0;
      api.EcatMasterGetStatus(0, &status, &result);
      api.v2sim_live(V2SIM_MASTER);
    }
  });
  // The loop is joined while the cycle thread still runs, since its waits have no timeout and
  // depend on it.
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
  // One more than the 4 * 300 = 1200 events, so none has to be dropped even if the consumer takes
  // nothing until all producers have finished.
  ASSERT_EQ(api.EcatMasterEventHandlerSetCapacity(handler, kProducers * kEach + 1), 0u);
  ASSERT_EQ(api.EcatMasterEventHandlerAttach(handler), 0u);
  uint32_t providers[kProducers], ids[kProducers];
  for (uint32_t p = 0; p < kProducers; ++p)
    ASSERT_EQ(api.EcatMasterEventProviderCreate(master, &providers[p], &ids[p]), 0u);

  std::set<uint32_t> seen;
  std::thread consumer([&] {
    uint32_t key = 0;
    // Counts distinct events, so a duplicate fails the insert check below without bringing the end
    // nearer.
    while (seen.size() < kProducers * kEach) {
      ASSERT_EQ(api.EcatSyncQueueWait(queue, ECAT_V2_WAIT_FOREVER, &key), ECAT_S_STATECHANGED);
      ASSERT_EQ(key, handler);
      EcatV2Event event{};
      ASSERT_EQ(api.EcatMasterEventHandlerGetLastEvent(handler, &event), 0u);
      // Producer number in the high half, counter in the low: producer 2 with n = 5 gives 0x20005.
      // This stays unique only while kEach fits in 16 bits.
      EXPECT_TRUE(seen.insert((event.code & 0xFFFF) << 16 | event.parameters[0]).second) << "each event once";
    }
  });
  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; ++p) {
    // p is copied because the loop variable changes while the thread runs.
    producers.emplace_back([&, p] {
      // The mask keeps the provider id within bits 16 to 26, so it can't disturb the leading
      // 0x40000000; id 3 with p = 2 gives 0x40030002. The low word carries p for the consumer.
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

// The plug-in's master thread takes each delivery of a read client and hands
// outputs back through a write client while the cycle thread runs, another
// thread writes through PI requests and reads variables, and the test thread
// sends SDO uploads.
TEST_F(V2Threads, ClientsRequestsAndSdoWhileTheCycleThreadRuns) {
  std::ifstream file(std::string(V2SIM_TEST_DATA) + "/two_axes.xml", std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  const std::string document = text.str();
  uint32_t master = 0, configurator = 0, reader = 0, writer = 0, size = 0;
  ASSERT_EQ(api.EcatMasterCreateMaster(context, nullptr, 0, &master), 0u);
  ASSERT_EQ(api.EcatMasterConfiguratorCreate(master, 0, &configurator), 0u);
  ASSERT_EQ(api.EcatMasterConfiguratorAttach(configurator), 0u);
  ASSERT_EQ(api.EcatMasterConfiguratorLoadENI(configurator, document.data(), static_cast<uint32_t>(document.size())),
            0u);
  ASSERT_EQ(api.EcatMasterConfiguratorDetach(configurator), 0u);
  ASSERT_EQ(api.EcatMasterConfiguratorDestroy(configurator), 0u);
  ASSERT_EQ(api.EcatAttachMaster(master, "v2sim0", 0), 0u);
  ASSERT_EQ(api.EcatStartCyclicOperationAsync(master, 200, 0, 0), 0u);
  ASSERT_EQ(api.EcatPIClientCreate(master, 0x12, queue, &reader), 0u);
  ASSERT_EQ(api.EcatPIClientMapCustom(reader, ECAT_V2_AREA_INPUTS, 0, 58 * 8, 0), 0u);
  ASSERT_EQ(api.EcatPIClientCreate(master, 0x51, queue, &writer), 0u);
  // Bit 208 is byte 26, and 16 bits match the two-byte buffer of the loop thread. The range stays
  // clear of byte 40, which the request thread writes.
  ASSERT_EQ(api.EcatPIClientMapCustom(writer, ECAT_V2_AREA_OUTPUTS, 208, 16, 0), 0u);
  ASSERT_EQ(api.EcatPIClientAttach(writer), 0u);
  ASSERT_EQ(api.EcatPIClientAttach(reader), 0u);
  ASSERT_EQ(api.EcatPIClientGetDeliveryBufferSize(reader, &size), 0u);
  ASSERT_EQ(api.v2sim_cycle_start(200), 0u);

  std::atomic<bool> stop{false};
  std::thread loop([&] {
    std::vector<uint8_t> inputs(size);
    uint8_t outputs[2] = {};
    uint32_t key = 0, status = 0, result = 0;
    for (int deliveries = 0; deliveries < 50;) {
      // Both clients post to this queue, so keys other than the reader's are passed over, as are
      // timeouts; only served deliveries count towards the 50.
      if (api.EcatSyncQueueWait(queue, 1000, &key) != ECAT_S_STATECHANGED || key != reader) continue;
      ASSERT_EQ(api.EcatPIClientGetStatus(reader, &status, &result), 0u);
      ASSERT_EQ(api.EcatPIClientGetDeliveryBuffer(reader, inputs.data(), size), 0u);
      // Fetches the current outputs first, so that the second byte is handed back unchanged.
      ASSERT_EQ(api.EcatPIClientGetDeliveryBuffer(writer, outputs, 2), 0u);
      ++outputs[0];
      ASSERT_EQ(api.EcatPIClientSetDeliveryBuffer(writer, outputs, 2), 0u);
      ASSERT_EQ(api.EcatPIClientUpdate(writer), 0u);
      ++deliveries;
    }
  });
  // Requests and uploads each get their own queue; on a shared one, a thread could take a key
  // another is waiting for.
  uint32_t requestQueue = 0;
  ASSERT_EQ(api.EcatSyncQueueCreate(4, &requestQueue), 0u);
  std::thread requests([&] {
    const uint8_t state = 2;  // "Master.Control.RequestedState" is output byte 40
    uint8_t bytes[8];
    uint32_t key = 0;
    while (!stop.load()) {
      uint32_t request = 0;
      // Offset 40 depends on the test document: unless the document names the variable itself,
      // AddMasterVariables places it right behind the document's outputs.
      ASSERT_EQ(api.EcatPIRequestWriteCreate(master, 8, 2, 40, &state, 0, requestQueue, &request), 0u);
      ASSERT_EQ(api.EcatSyncQueueWait(requestQueue, ECAT_V2_WAIT_FOREVER, &key), ECAT_S_STATECHANGED);
      ASSERT_EQ(api.EcatPIRequestDestroy(request), 0u);
      api.v2sim_get_variable(master, "Master.InfoData.CurrentState", bytes, sizeof bytes);
    }
  });
  uint32_t sdoQueue = 0;
  ASSERT_EQ(api.EcatSyncQueueCreate(64, &sdoQueue), 0u);
  for (int i = 0; i < 20; ++i) {
    uint32_t request = 0, key = 0, result = 0, flags = 0;
    ASSERT_EQ(api.EcatMailboxCoESDOUploadRequestCreate(master, 1001, 0x1018, 1, sdoQueue, &request), 0u);
    ASSERT_EQ(api.EcatSyncQueueWait(sdoQueue, ECAT_V2_WAIT_FOREVER, &key), ECAT_S_STATECHANGED);
    ASSERT_EQ(api.EcatMailboxRequestGetStatus(request, &result, &flags), 0u);
    // Compared for equality, so any further flag fails the test too.
    EXPECT_EQ(flags, ECAT_V2_MAILBOX_FINISHED | ECAT_V2_MAILBOX_RESPONSE);
    ASSERT_EQ(api.EcatMailboxRequestDestroy(request), 0u);
  }
  loop.join();
  stop = true;
  // The request thread finishes its current pass, including an endless wait, before it sees stop;
  // the cycle thread is therefore stopped only after this join.
  requests.join();
  ASSERT_EQ(api.v2sim_cycle_stop(), 0u);
  uint8_t state[2] = {};
  ASSERT_EQ(api.v2sim_get_variable(master, "Master.InfoData.CurrentState", state, 2), 0u);
  // The variable is 16 bits wide and stored lowest byte first, so the state is in the first byte.
  // With the cycle thread stopped, it can no longer change during the read.
  EXPECT_EQ(state[0], 2u) << "the requested state was reached";
  ASSERT_EQ(api.EcatSyncQueueDestroy(sdoQueue), 0u);
  ASSERT_EQ(api.EcatSyncQueueDestroy(requestQueue), 0u);
  ASSERT_EQ(api.EcatStopCyclicOperationAsync(master, 0), 0u);
  ASSERT_EQ(api.EcatMasterDestroyMaster(master, 0), 0u);
}

}  // namespace
