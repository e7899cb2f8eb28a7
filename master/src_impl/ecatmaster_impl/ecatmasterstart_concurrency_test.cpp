// Cyclic operation with real threads against the threaded segment: clients
// waiting on their requests while the master stops, the external control
// task installed and removed against a running cycle, the process image
// between the task and the cycle.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ecat_segment_sim/segment.h"
#include "modules/ecatextdriver/src/ecatextdriver/ecatextdriver.h"
#include "src_impl/ecatmaster_impl/ecatmasterload.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart_fixture.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "src_impl/ecatsendscheduler/ecatcyclic_testbench.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"

namespace {

using ecat_start_test::BenchOptions;
using ecat_start_test::RunBench;
using ecat_start_test::StartDriven;

BenchOptions Threaded() {
  BenchOptions options;
  options.threaded = true;
  return options;
}

// Step mode whose answers wait for DeliverPending, called from a thread of
// the test's choice: the driver's receive thread.
BenchOptions Deferred() {
  BenchOptions options;
  options.delivery = ecatsim::Delivery::Deferred;
  return options;
}

// Waits (bounded) until done() holds.
template <class Done>
bool WaitUntil(Done done, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// An external control task that counts its calls; held, it waits (bounded)
// for its release.
struct StepProbe {
  std::atomic<int> calls{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
};

uint32_t ProbeTask(void* user, uint8_t*, uint8_t*) {
  auto* probe = static_cast<StepProbe*>(user);
  probe->finished = false;
  probe->calls.fetch_add(1);
  if (probe->hold.load()) WaitUntil([&] { return probe->release.load(); });
  probe->finished = true;
  return 0;
}

// The stop completes the client requests and frees their table only after
// its threads ended, under ECAT_MB_REQUESTS: clients that walk the table in
// their wait loop (leave the lock, sleep, take it again) see either their
// request completed with 0x8041 or no table, never freed memory.
TEST(MasterStopConcurrency, ClientsWaitingOnRequestsWhileStopRuns) {
  RunBench bench(Threaded());
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  ASSERT_EQ(EcatMasterStart(master, 1000, 1000), 0u);
  constexpr int kClients = 4;
  RunBench::Request requests[kClients];
  std::atomic<int> registered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      EcatMasterLockEnter(master->requestsLock, ECAT_LOCK_RANK_MB_REQUESTS);
      master->requests[master->requestCount++] = reinterpret_cast<EcatMailboxRequest*>(&requests[i]);
      EcatMasterLockLeave(master->requestsLock, ECAT_LOCK_RANK_MB_REQUESTS);
      registered.fetch_add(1);
      for (;;) {
        EcatMasterLockEnter(master->requestsLock, ECAT_LOCK_RANK_MB_REQUESTS);
        bool done = master->requests == nullptr;
        for (uint32_t j = 0; !done && j < master->requestCount; ++j)
          done = master->requests[j] == reinterpret_cast<EcatMailboxRequest*>(&requests[i]) &&
                 requests[i].result.load() != ECAT_SEND_PENDING;
        EcatMasterLockLeave(master->requestsLock, ECAT_LOCK_RANK_MB_REQUESTS);
        if (done) break;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  while (registered.load() < kClients) std::this_thread::yield();
  EXPECT_EQ(EcatMasterStop(master), 0u);
  for (std::thread& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(requests[i].result.load(), 0x8041u) << i;
  EXPECT_EQ(master->requests, nullptr);
}

// The driver's receive thread outlives a stop: a cyclic answer may arrive
// after it, while the host loads the configuration again. Its post-read step
// would read the slave lists (the gateway records) that the load frees. No
// step runs from the stop on; the next start runs them again.
TEST(MasterStopConcurrency, ALateAnswerRunsNoPostReadStepWhileTheConfigurationIsLoadedAgain) {
  RunBench bench(Deferred());
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  // One gateway record per slave, as a load leaves them (the master frees them).
  auto* ext = static_cast<EcatExtSlave*>(EcatMallocEx(sizeof(EcatExtSlave) * 3));
  ASSERT_NE(ext, nullptr);
  memset(ext, 0, sizeof(EcatExtSlave) * 3);
  master->extSlaves = ext;
  master->extSlaveCount = 3;
  StepProbe probe;
  ASSERT_EQ(EcatMasterSetExtCtrlTask(master, &ProbeTask, &probe), 0u);
  ecatsim::SimDriver* driver = bench.Sim();
  // Started, stopped and started again: the step runs.
  ASSERT_EQ(StartDriven(master), 0u);
  ASSERT_EQ(EcatMasterStop(master), 0u);
  ASSERT_EQ(StartDriven(master), 0u);
  bench.SetState(ECAT_STATE_OP);  // the stop left master and slaves in Init
  ASSERT_EQ(EcatMasterUpdate(master), 0u);
  ASSERT_GT(driver->DeliverPending(), 0u);
  ASSERT_EQ(probe.calls.load(), 1) << "no post-read step after a start";
  // The next cycle's answers come after the stop, on their own thread,
  // while the configuration is loaded again.
  ASSERT_EQ(EcatMasterUpdate(master), 0u);
  ASSERT_GT(driver->Pending(), 0u);
  ASSERT_EQ(EcatMasterStop(master), 0u);
  std::atomic<bool> delivered{false};
  std::thread receiver([&] {
    driver->DeliverPending();
    delivered = true;
  });
  // The load starts once the late step is under way (or the answers are in).
  EXPECT_TRUE(WaitUntil([&] { return probe.calls.load() > 1 || delivered.load(); }));
  const std::string eni = ecat_test::ThreeSlaveEni();
  uint32_t cookie = 0;
  EcatMasterLoadFromString(master, eni.data(), static_cast<uint32_t>(eni.size()), 1, &cookie);
  receiver.join();
  EXPECT_EQ(probe.calls.load(), 1) << "a post-read step ran after the stop";
  EXPECT_EQ(EcatMasterSetExtCtrlTask(master, nullptr, nullptr), 0u);
}

// A stop while a post-read step runs (its task holds the receive thread)
// returns only once the step has ended: what the stop and a load then free,
// the step no longer reads.
TEST(MasterStopConcurrency, StopWaitsForAPostReadStepUnderWay) {
  RunBench bench(Deferred());
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  StepProbe probe;
  probe.hold = true;
  ASSERT_EQ(EcatMasterSetExtCtrlTask(master, &ProbeTask, &probe), 0u);
  ASSERT_EQ(StartDriven(master), 0u);
  ASSERT_EQ(EcatMasterUpdate(master), 0u);
  std::thread receiver([&] { bench.Sim()->DeliverPending(); });
  ASSERT_TRUE(WaitUntil([&] { return probe.calls.load() == 1; }));
  std::atomic<bool> stopped{false};
  bool stepEndedFirst = false;
  std::thread stopper([&] {
    EXPECT_EQ(EcatMasterStop(master), 0u);
    stepEndedFirst = probe.finished.load();
    stopped = true;
  });
  // A stop that does not wait returns while the task is held.
  WaitUntil([&] { return stopped.load(); }, std::chrono::milliseconds(200));
  probe.release = true;
  stopper.join();
  receiver.join();
  EXPECT_TRUE(stepEndedFirst) << "the stop returned while a post-read step ran";
  EXPECT_EQ(EcatMasterSetExtCtrlTask(master, nullptr, nullptr), 0u);
}

struct TaskUser {
  std::atomic<int> calls{0};
  EcatMaster* master = nullptr;
  bool removeItself = false;
};

uint32_t CountingTask(void* user, uint8_t* inputs, uint8_t* outputs) {
  auto* u = static_cast<TaskUser*>(user);
  // Some work: a removal racing with the call finds it in progress.
  std::this_thread::sleep_for(std::chrono::microseconds(100));
  u->calls.fetch_add(1);
  if (inputs == nullptr || outputs == nullptr) return ECAT_E_INVALIDPOINTER;
  // A removal from inside the task must not wait for itself.
  if (u->removeItself) EcatMasterSetExtCtrlTask(u->master, nullptr, nullptr);
  return 0;
}

// The task's user value is freed right after each removal, as the remote
// server unloads the task's library: a call still running would use freed
// memory.
TEST(MasterExtTaskConcurrency, InstallAndRemoveAgainstARunningCycle) {
  RunBench bench(Threaded());
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  ASSERT_EQ(EcatMasterStart(master, 250, 1000), 0u);
  int called = 0;
  for (int round = 0; round < 60; ++round) {
    auto user = std::make_unique<TaskUser>();
    user->master = master;
    user->removeItself = round % 10 == 9;
    ASSERT_EQ(EcatMasterSetExtCtrlTask(master, &CountingTask, user.get()), 0u);
    std::this_thread::sleep_for(std::chrono::microseconds(700));
    ASSERT_EQ(EcatMasterSetExtCtrlTask(master, nullptr, nullptr), 0u);
    called += user->calls.load();
  }
  // A starved machine may give the cycle no turn in those short windows:
  // the task then stays installed until it has run (bounded; only a cycle
  // that never calls it takes that long).
  if (called == 0) {
    auto user = std::make_unique<TaskUser>();
    user->master = master;
    ASSERT_EQ(EcatMasterSetExtCtrlTask(master, &CountingTask, user.get()), 0u);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (user->calls.load() == 0 && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(EcatMasterSetExtCtrlTask(master, nullptr, nullptr), 0u);
    called += user->calls.load();
  }
  EXPECT_GT(called, 0);
  EXPECT_EQ(EcatMasterStop(master), 0u);
}

// The task runs where an answer arrives, so two calls can be inside it at
// once (receive and RT thread). Both removing it from inside must return:
// neither may wait for the other.
TEST(MasterExtTaskConcurrency, TwoCallsRemovingTheTaskAtOnceBothReturn) {
  RunBench bench(Threaded());
  ASSERT_TRUE(bench.Ready());
  struct Both {
    EcatMaster* master = nullptr;
    std::atomic<int> inside{0}, returned{0};
  } both;
  both.master = bench.Master();
  const auto task = [](void* user, uint8_t*, uint8_t*) -> uint32_t {
    auto* b = static_cast<Both*>(user);
    b->inside.fetch_add(1);
    for (int i = 0; i < 2000 && b->inside.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EcatMasterSetExtCtrlTask(b->master, nullptr, nullptr);
    b->returned.fetch_add(1);
    return 0;
  };
  ASSERT_EQ(EcatMasterSetExtCtrlTask(both.master, task, &both), 0u);
  std::thread first([&] { EcatMasterCallExtCtrlTaskFunc(both.master); });
  std::thread second([&] { EcatMasterCallExtCtrlTaskFunc(both.master); });
  for (int i = 0; i < 5000 && both.returned.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(both.returned.load(), 2) << "the calls wait for each other";
  first.join();
  second.join();
  EXPECT_EQ(EcatMasterSetExtCtrlTask(both.master, nullptr, nullptr), 0u);
}

// A cycle's post-read step completing on one thread while the previous
// cycle's still runs its task on another (the task overran its cycle): the
// later one returns without a second task call over the same images.
TEST(MasterExtTaskConcurrency, APostReadStepWhileOneRunsLeavesTheTaskOut) {
  RunBench bench;
  ASSERT_TRUE(bench.Ready());
  struct Held {
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};
  } held;
  const auto task = [](void* user, uint8_t*, uint8_t*) -> uint32_t {
    auto* h = static_cast<Held*>(user);
    if (h->calls.fetch_add(1) == 0)  // the first call overruns
      while (!h->release.load()) std::this_thread::yield();
    return 0;
  };
  EcatMaster* master = bench.Master();
  ASSERT_EQ(EcatMasterSetExtCtrlTask(master, task, &held), 0u);
  std::thread overrun([&] { EcatMasterUpdateProcessDataPostReadCallback(master, 0); });
  while (held.calls.load() == 0) std::this_thread::yield();
  EcatMasterUpdateProcessDataPostReadCallback(master, 0);
  EXPECT_EQ(held.calls.load(), 1) << "the task ran twice at once";
  held.release = true;
  overrun.join();
  EcatMasterUpdateProcessDataPostReadCallback(master, 0);
  EXPECT_EQ(held.calls.load(), 2) << "the next cycle's step runs again";
  EXPECT_EQ(EcatMasterSetExtCtrlTask(master, nullptr, nullptr), 0u);
}

// The receive image has one user at a time. The default inputs after lost
// answers meeting a task under way (a late answer's post-read step) are left
// for a later loss, without waiting: the cycle never waits for the task. An
// answer stored off the cycle's thread waits for the task's end. The task
// sees the same inputs from its start to its end.
TEST(MasterInputImageConcurrency, DefaultsAndAnswersNeverLandUnderARunningTask) {
  RunBench bench;
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  EcatProcessImage* image = master->processImage;
  EcatCommand* command = nullptr;
  for (uint16_t f = 0; f < master->frameCount && command == nullptr; ++f) {
    const EcatCommandContainer* container = master->frames[f]->container;
    for (uint16_t i = 0; i < container->count && command == nullptr; ++i) {
      EcatCommand* c = container->commands[i];
      if (c->kind == ECAT_CMD_KIND_CYCLIC && (c->cyclic.flags & DESC_CMD_INPUT_OFFS) != 0 && c->cyclic.dataLength > 0)
        command = c;
    }
  }
  ASSERT_NE(command, nullptr);
  EcatCommandCyclicPart& c = command->cyclic;
  const uint32_t offset = c.inputOffs;
  const uint32_t length = c.dataLength < image->inputSize - offset ? c.dataLength : image->inputSize - offset;
  ASSERT_GT(length, 0u);
  // The command's defaults at once: 0xEE over its inputs.
  std::vector<uint8_t> defaults(length, 0xEE);
  const EcatCommandCyclicPart kept = c;
  c.inputDefault = defaults.data();
  c.inputDefaultLength = length;
  c.inputDefaultMask = nullptr;
  c.inputDefaultMaskLength = 0;
  c.maxErrors = 0;
  const std::vector<uint8_t> before(length, 0x11), answer(length, 0x22);
  ASSERT_EQ(EcatProcessImageSetInputs(image, offset, before.data(), length), 1u);

  struct Probe {
    uint32_t offset = 0, length = 0;
    std::vector<uint8_t> first, last;
    std::atomic<bool> inside{false}, release{false};
  } probe;
  probe.offset = offset;
  probe.length = length;
  const auto task = [](void* user, uint8_t* inputs, uint8_t*) -> uint32_t {
    auto* p = static_cast<Probe*>(user);
    p->first.assign(inputs + p->offset, inputs + p->offset + p->length);
    p->inside = true;
    WaitUntil([&] { return p->release.load(); });
    p->last.assign(inputs + p->offset, inputs + p->offset + p->length);
    return 0;
  };
  ASSERT_EQ(EcatMasterSetExtCtrlTask(master, task, &probe), 0u);
  std::thread step([&] { EcatMasterUpdateProcessDataPostReadCallback(master, 0); });
  ASSERT_TRUE(WaitUntil([&] { return probe.inside.load(); }));
  // The loss's defaults return while the task still runs, and write nothing.
  EXPECT_EQ(EcatMasterUpdateCyclicCmdInputsByDefaultValues(master, command, 0), 1u);
  EXPECT_FALSE(probe.release.load());
  std::atomic<bool> stored{false};
  std::thread receiver([&] {
    EcatProcessImageSetInputs(image, offset, answer.data(), length);
    stored = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(stored.load()) << "an answer was stored under the task";
  probe.release = true;
  step.join();
  receiver.join();
  EXPECT_EQ(probe.first, before);
  EXPECT_EQ(probe.last, before) << "the task's inputs changed under it";
  const std::vector<uint8_t> afterAnswer(image->receiveInputs + offset, image->receiveInputs + offset + length);
  EXPECT_EQ(afterAnswer, answer);
  // With the image free the next loss's defaults land.
  EXPECT_EQ(EcatMasterUpdateCyclicCmdInputsByDefaultValues(master, command, 0), 1u);
  const std::vector<uint8_t> afterLoss(image->receiveInputs + offset, image->receiveInputs + offset + length);
  EXPECT_EQ(afterLoss, defaults);
  EXPECT_EQ(EcatMasterSetExtCtrlTask(master, nullptr, nullptr), 0u);
  c = kept;
}

}  // namespace

namespace {

// An external control task that writes its call number over every output
// byte, one byte at a time with a hold after each: one call spans several
// cycles.
struct SlowWriter {
  std::atomic<uint32_t> calls{0}, finished{0};
  uint32_t size = 0;
  std::chrono::milliseconds hold{4};
};

uint32_t SlowWriterTask(void* user, uint8_t*, uint8_t* outputs) {
  auto* w = static_cast<SlowWriter*>(user);
  const auto value = static_cast<uint8_t>(w->calls.fetch_add(1) + 1);
  for (uint32_t i = 0; i < w->size; ++i) {
    outputs[i] = value;
    std::this_thread::sleep_for(w->hold);
  }
  w->finished.fetch_add(1);
  return 0;
}

// What the slaves last received of each output frame: the LRW's output bytes
// (each slave's output memory) and the LWR's, read at one instant.
struct Received {
  std::vector<uint8_t> lrw, lwr;
};

Received ReadReceived(RunBench& bench) {
  Received r;
  bench.Threaded()->WithSegment([&](ecatsim::Segment& segment) {
    for (std::size_t k = 0; k < segment.SlaveCount(); ++k) {
      uint8_t lrw[2] = {}, lwr[2] = {};
      segment.Read(k, ecat_test::kOutputRam, lrw);
      segment.Read(k, ecat_test::kLwrRam, lwr);
      r.lrw.insert(r.lrw.end(), lrw, lrw + 2);
      r.lwr.insert(r.lwr.end(), lwr, lwr + 2);
    }
  });
  return r;
}

bool Whole(const std::vector<uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [&](uint8_t b) { return b == bytes.front(); });
}

}  // namespace

// The task writes straight into the send image on the receive thread while
// the RT thread fills the next cycles' frames from it. Every frame the
// slaves receive carries one whole task write (each byte of the same call),
// never the first half of a call's writes beside the previous call's rest;
// the outputs still follow the task from call to call. With forced
// consistency each take's end also publishes the application's image (here
// zeros) into the send image: no publish lands among the task's writes.
TEST(MasterOutputImageConcurrency, ATaskOverrunningItsCycleNeverPutsHalfItsWritesOnTheWire) {
  for (const uint8_t consistent : {0, 1}) {
    SCOPED_TRACE(consistent != 0 ? "forced consistency" : "no forced consistency");
    BenchOptions options = Threaded();
    options.threadedLatency = std::chrono::milliseconds(5);
    RunBench bench(options);
    ASSERT_TRUE(bench.Ready());
    EcatMaster* master = bench.Master();
    bench.Params().forcePiConsistency = consistent;
    SlowWriter writer;
    writer.size = master->processImage->outputSize;
    ASSERT_GE(writer.size, 18u);
    ASSERT_EQ(EcatMasterSetExtCtrlTask(master, &SlowWriterTask, &writer), 0u);
    ASSERT_EQ(EcatMasterStart(master, 20000, 20000), 0u);
    uint32_t samples = 0, torn = 0;
    std::vector<uint8_t> values;  // the whole LRW images seen, each change once
    std::string firstTorn;
    // Enough calls to meet many cycles in the middle of one; a call left out
    // (its step found the previous one still running) only delays this.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (writer.finished.load() < 8 && std::chrono::steady_clock::now() < bound) {
      const Received r = ReadReceived(bench);
      ++samples;
      if (!Whole(r.lrw) || !Whole(r.lwr)) {
        if (torn++ == 0)
          for (const auto* group : {&r.lrw, &r.lwr}) {
            for (uint8_t b : *group) firstTorn += std::to_string(b) + " ";
            firstTorn += "| ";
          }
      } else if (values.empty() || values.back() != r.lrw.front()) {
        values.push_back(r.lrw.front());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(EcatMasterStop(master), 0u);
    EXPECT_EQ(EcatMasterSetExtCtrlTask(master, nullptr, nullptr), 0u);
    ASSERT_GE(writer.finished.load(), 8u) << "the task was not called (a hang)";
    EXPECT_EQ(torn, 0u) << "of " << samples << " samples; the first: " << firstTorn;
    EXPECT_GE(values.size(), 3u) << "the outputs stopped following the task";
  }
}
