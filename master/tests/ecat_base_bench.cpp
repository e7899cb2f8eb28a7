// Costs of the master's base services (reported, not asserted).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/ecat_containers.h"
#include "common/ecat_format.h"
#include "osal/ecat_osal.h"

namespace {

// Times a critical section, a message queue, the formatter, a memory pool, event wake-up and a
// periodic real-time thread. Setup and release stay outside the timed loops, so the loops measure
// just the paired calls; the thread benchmark differs, running a thread's whole life in its one
// iteration and reporting the jitter the thread's record holds. Enter and leave run on a single
// thread here, so the figure is for an uncontended lock.
void BM_CriticalSectionEnterLeave(benchmark::State& state) {
  EcatCriticalSection* cs = nullptr;
  EcatInitializeCriticalSection(&cs, "ECAT_BENCH");
  for (auto _ : state) {
    EcatEnterCriticalSection(cs);
    EcatLeaveCriticalSection(cs);
  }
  EcatDeleteCriticalSection(cs);
}
BENCHMARK(BM_CriticalSectionEnterLeave);

void BM_QueueSendReceive(benchmark::State& state) {
  EcatMessageQueue* q = nullptr;
  EcatMessageQueueCreate(sizeof(void*), 16, 0, &q);
  void* message = q;
  void* out = nullptr;
  uint32_t got = 0;
  for (auto _ : state) {
    // Send and receive alternate on one thread, so at most one message is queued and its payload
    // is a single pointer.
    EcatMessageQueueSend(q, &message, sizeof message);
    EcatMessageQueueReceive(q, &out, sizeof out, &got, 0);
    benchmark::DoNotOptimize(out);
  }
  EcatMessageQueueDestroy(q);
}
BENCHMARK(BM_QueueSendReceive);

void BM_FormatTraceLine(benchmark::State& state) {
  char line[256];
  const char* text = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  for (auto _ : state) {
    // The line comes to 112 characters, 48 ahead of the text and 64 of text, so it fits the
    // 256-byte buffer without being cut.
    benchmark::DoNotOptimize(EcatFormat(line, sizeof line, "[%08X][%s][%08X%08X]%s: %s", 0x1234u, "T", 0x1u,
                                        0x89ABCDEFu, "EcatMasterCycle", text));
  }
}
BENCHMARK(BM_FormatTraceLine);

void BM_PoolGetFree(benchmark::State& state) {
  EcatMemoryPool* pool = nullptr;
  EcatMemoryPoolCreate(&pool);
  void* keep[8];
  for (auto& k : keep) EcatMemoryPoolGetUnit(pool, &k);  // a few units in use ahead of the measured one
  void* unit = nullptr;
  for (auto _ : state) {
    EcatMemoryPoolGetUnit(pool, &unit);
    // Giving the unit back each time keeps the pool at eight units in use, so every iteration
    // starts from the same state.
    EcatMemoryPoolFreeUnit(pool, unit);
  }
  EcatMemoryPoolDestroy(pool);
}
BENCHMARK(BM_PoolGetFree);

// Time from a set in one thread to the return of the waiter's wait.
void BM_EventSetToWake(benchmark::State& state) {
  EcatSyncEvent* go = EcatSyncCreateEvent();
  EcatSyncEvent* back = EcatSyncCreateEvent();
  std::atomic<bool> done{false};
  std::thread echo([&] {
    while (!done.load()) {
      // The timeout lets the loop look at done again even when no set arrives; the echo is sent
      // only when the wait returned 0.
      if (EcatSyncWaitEvent(go, 10000000) == 0) EcatSyncSetEvent(back);
    }
  });
  for (auto _ : state) {
    EcatSyncSetEvent(go);
    EcatSyncWaitEvent(back, 0);
  }
  state.SetLabel("round trip = two set-to-wake latencies");
  // Set before the join, or the echo thread would never leave its loop. The events go after the
  // join because that thread still uses them.
  done = true;
  echo.join();
  EcatSyncDestroyEvent(go);
  EcatSyncDestroyEvent(back);
}
BENCHMARK(BM_EventSetToWake)->UseRealTime();

// A 1-ms real-time thread for a while; its record's jitter fields reported.
void BM_RtThreadJitter(benchmark::State& state) {
  for (auto _ : state) {
    EcatMasterThread record{};
    std::atomic<int> cycles{0};
    EcatMasterThreadSetParams(&record, 0, ECAT_THREAD_KIND_RT, 1000);
    // The first callback counts cycles and the second turns nonzero once 100 have run, about 100
    // ms at this period.
    EcatMasterThreadCreate([](void* c) { ++*static_cast<std::atomic<int>*>(c); },
                           [](void* c) -> int32_t { return static_cast<std::atomic<int>*>(c)->load() >= 100; },
                           &cycles, &record, 10, 1 << 20, 0);
    EcatMasterThreadDestroy(&record);
    // The record is a local, so its fields can still be read after the thread is destroyed. A
    // stored 2500 is reported as 2.5.
    state.counters["avg_us"] = static_cast<double>(record.jitterAverage) / 1000.0;
    state.counters["min_us"] = static_cast<double>(record.jitterShortest) / 1000.0;
    state.counters["max_us"] = static_cast<double>(record.jitterLongest) / 1000.0;
  }
}
// The counters are assigned, not summed, so further iterations would just overwrite them.
BENCHMARK(BM_RtThreadJitter)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
