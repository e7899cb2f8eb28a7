// Handle resolution of the interface frame, an event sent to ten handlers,
// and a sync queue's post-to-wait round trip.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "api/ecat_api_frame.h"
#include "ecatmqel/ecatmqel.h"
#include "modules/ecateh/src/ecateh/ecateh.h"
#include "modules/ecatsyncqueue/src/ecatsyncqueue/ecatsyncqueue.h"
#include "qel_test_support/broker_fixture.h"

namespace {

// The setup the benchmarks share: a broker, a started library and one master, built outside the
// timed loops.
struct Library {
  Library() {
    // Started before the INI text is built, because the text contains the broker's location.
    broker.Start();
    const std::string ini = "embedded://bench/[QELMaster]\nResourceManager.Location=" + broker.Location() + "\n";
    EcatMqelInit(ini.c_str());
    EcatCreateMaster(&handle);
    EcatMasterCreatorFindMaster(nullptr, handle, &master);
  }
  // The body runs before the members are destroyed, so the broker is still there while the library
  // stops.
  ~Library() { EcatMqelDestroy(); }
  qel_test::BrokerProcess broker;
  uint32_t handle = 0;
  EcatMaster* master = nullptr;
};

void BM_FrameResolve(benchmark::State& state) {
  Library library;
  for (auto _ : state) {
    // The body does nothing and no lock is asked for, so what remains is resolving the handle and
    // checking the configured state.
    const uint32_t code =
        EcatApiFrame(library.handle, ECAT_API_CONFIGURED, EcatApiLock::None, [](EcatMaster*) { return 0u; });
    benchmark::DoNotOptimize(code);
  }
}
BENCHMARK(BM_FrameResolve);

void BM_EventSendTenHandlers(benchmark::State& state) {
  Library library;
  constexpr uint32_t kBatch = 500;
  uint32_t queue = 0;
  // Ten handlers with 500 events each need 5000 places; one spare per handler makes 5010.
  EcatSyncQueueCreate(library.handle, 10 * (kBatch + 1), &queue);
  for (int i = 0; i < 10; ++i) {
    uint32_t handler = 0;
    EcatMasterEventHandlerCreate(library.handle, queue, &handler);
    EcatMasterEventHandlerSetCapacity(handler, kBatch + 1);
    EcatMasterEventHandlerAddFilter(handler, 0x40000000u, 0);
    EcatMasterEventHandlerAttach(handler);
  }
  uint32_t sent = 0;
  for (auto _ : state) {
    EcatEventHandlerCallSend(library.master->object, 0x40010001u, 1, 2, 3);
    // Drained after 500 events, before the queue or a handler reaches its capacity, with the clock
    // stopped so that sending alone is measured.
    if (++sent == kBatch) {
      state.PauseTiming();
      uint32_t result = 0;
      // With a timeout of 0 the loop ends as soon as a wait returns no message.
      while (EcatSyncQueueWait(queue, 0, &result) == 0) {
      }
      sent = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_EventSendTenHandlers);

void Nothing(uintptr_t) {}

void BM_SyncQueuePostToWait(benchmark::State& state) {
  Library library;
  uint32_t queue = 0;
  // Four places are enough, as each round takes out the one message it posted.
  EcatSyncQueueCreate(library.handle, 4, &queue);
  EcatObject* object = library.master->object;
  for (auto _ : state) {
    uint32_t message = 0;
    uint32_t result = 0;
    EcatSyncQueueCallAlloc(object, queue, &Nothing, 0, &message);
    EcatSyncQueueCallSend(object, queue, message);
    EcatSyncQueueWait(queue, 0, &result);
  }
}
BENCHMARK(BM_SyncQueuePostToWait);

}  // namespace
