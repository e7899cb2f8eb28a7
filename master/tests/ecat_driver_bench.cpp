// Frame driver speed: the send path over a do-nothing device layer, the
// loopback table's round trip, and a send-to-callback round trip over veth
// with the stand-in layer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "ecat_osal_driver.h"
#include "qel_frame_driver.h"
#include "qel_test_support/ecat_failing_memory.h"
#include "qel_test_support/ecat_netns.h"
#include "tests/ecat_loopback_driver.h"

namespace {

// Measures three frame paths: sending into a device layer that does nothing, a loopback table, and
// a veth pair whose far end reflects each frame. The null layer isolates the driver's own send
// cost and lets the benchmark fail if sending allocates. The two round trips count arrivals in a
// callback and spin until the count catches up with the frames sent. The device layer is set
// globally, so a benchmark that installs one puts null back when it ends.
const EcatDrvChar kEth0[] = {'q', 'e', 'l', '_', 'e', 't', 'h', '0', 0};

int NoList(void (*)(const char*, void*), void*) { return 0; }
// Any non-negative descriptor passes for a successful open; no real one is behind it, so closing
// has nothing to do.
int NoOpen(const char*, int) { return 3; }
int NoIoctl(int, unsigned long, unsigned long) { return 0; }
ssize_t Taken(int, const void* descriptor, size_t) {
  // Keeps the compiler from dropping the work that prepared the descriptor.
  benchmark::DoNotOptimize(descriptor);
  return 1;
}
ssize_t Nothing(int, void*, size_t, int) { return 0; }
int NoClose(int) { return 0; }
const EcatDrvDeviceLayer kNullLayer = {NoList, NoOpen, NoIoctl, Taken, Nothing, NoClose};

void BM_SendFrameOverNullDevice(benchmark::State& state) {
  // Installed before the lookup and open, so that opening already goes to the null layer.
  EcatDrvSetDeviceLayer(&kNullLayer);
  tagEcatDriver* table = nullptr;
  EcatDrvLookup(501, &table);
  table->Open(table->UserData, kEth0, 0);
  uint8_t frame[60] = {};
  // Read after the open, so allocations made during setup are left out and the difference covers
  // just the timed loop.
  const uint64_t before = EcatTestAllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(table->SendFrame(table->UserData, frame, sizeof frame, 0));
  const uint64_t allocations = EcatTestAllocationCount() - before;
  state.counters["allocations"] = static_cast<double>(allocations);
  if (allocations != 0) state.SkipWithError("the send path allocated");
  EcatDrvDelete(table->UserData);
  EcatDrvSetDeviceLayer(nullptr);
}
BENCHMARK(BM_SendFrameOverNullDevice);

struct Arrivals {
  std::atomic<uint32_t> count{0};
  static void On(void* user, uint8_t*, uint16_t, uint16_t) {
    // Pairs with the acquire load in the waiting loops.
    static_cast<Arrivals*>(user)->count.fetch_add(1, std::memory_order_release);
  }
};

void BM_LoopbackRoundTrip(benchmark::State& state) {
  EcatLoopbackDriver* driver = EcatLoopbackDriverCreate();
  tagEcatDriver* table = EcatLoopbackDriverTable(driver);
  table->Open(table->UserData, kEth0, 0);
  Arrivals arrivals;
  table->SetCallback(table->UserData, Arrivals::On, &arrivals);
  uint8_t frame[60] = {};
  uint32_t expected = 0;
  for (auto _ : state) {
    table->SendFrame(table->UserData, frame, sizeof frame, 0);
    ++expected;
    // Spinning keeps sleep and wake-up time out of the result. The test is for equality, so it
    // relies on exactly one callback per frame sent.
    while (arrivals.count.load(std::memory_order_acquire) != expected) {
    }
  }
  EcatLoopbackDriverDestroy(driver);
}
BENCHMARK(BM_LoopbackRoundTrip);

// The far item sends every frame back from its receive callback.
struct Reflector {
  tagEcatDriver* table;
  static void On(void* user, uint8_t* frame, uint16_t length, uint16_t) {
    auto* self = static_cast<Reflector*>(user);
    // The reply leaves on channel 0, whichever channel the frame came in on.
    self->table->SendFrame(self->table->UserData, frame, length, 0);
  }
};

void BM_VethRoundTripWithStandIn(benchmark::State& state) {
  // Made once: the benchmark runs this function several times.
  static const std::string why = [] {
    // An empty reason means success. The pair is made only once the private namespace has been
    // entered, so the host's own interfaces stay untouched.
    std::string reason = EcatTestEnterPrivateNetns();
    std::string output;
    if (reason.empty() &&
        EcatTestRun("ip link add ec0 type veth peer name ec1 && ip link set ec0 up && ip link set ec1 up",
                    &output) != 0)
      reason = "cannot make a veth pair: " + output;
    return reason;
  }();
  if (!why.empty()) {
    state.SkipWithError(("no private veth pair: " + why).c_str());
    for (auto _ : state) {
    }
    return;
  }
  EcatDrvSetDeviceLayer(QelFrameDriverStandInLayer());
  // The driver's names carry a "qel_" prefix; the interfaces made above are plain ec0 and ec1.
  const EcatDrvChar ec0[] = {'q', 'e', 'l', '_', 'e', 'c', '0', 0};
  const EcatDrvChar ec1[] = {'q', 'e', 'l', '_', 'e', 'c', '1', 0};
  tagEcatDriver* near = nullptr;
  tagEcatDriver* far = nullptr;
  EcatDrvLookup(601, &near);
  EcatDrvLookup(602, &far);
  near->Open(near->UserData, ec0, 0);
  far->Open(far->UserData, ec1, 0);
  Arrivals arrivals;
  Reflector reflector{far};
  // In place before the first send, since a frame arriving earlier would not be reflected.
  far->SetCallback(far->UserData, Reflector::On, &reflector);
  near->SetCallback(near->UserData, Arrivals::On, &arrivals);
  uint8_t frame[60] = {};
  // Bytes 12 and 13 hold the EtherType in network order, 0x88A4 for EtherCAT.
  frame[12] = 0x88;
  frame[13] = 0xA4;
  uint32_t expected = 0;
  for (auto _ : state) {
    near->SendFrame(near->UserData, frame, sizeof frame, 0);
    ++expected;
    // A lost frame is resent after about a millisecond rather than waited for.
    for (int spins = 0; arrivals.count.load(std::memory_order_acquire) < expected; ++spins)
      if (spins % 200000 == 199999) near->SendFrame(near->UserData, frame, sizeof frame, 0);
    // A resend can bring two answers for one wait, so the target is reset to what really arrived:
    // waiting for 5 and finding 6 makes the next round wait for 7.
    expected = arrivals.count.load(std::memory_order_acquire);
  }
  // Both drivers go while arrivals and reflector are still in scope, because their callbacks point
  // at them.
  EcatDrvDelete(near->UserData);
  EcatDrvDelete(far->UserData);
  EcatDrvSetDeviceLayer(nullptr);
}
// The round trip depends on work outside the benchmark's own thread, so elapsed time is the
// measure rather than that thread's CPU time.
BENCHMARK(BM_VethRoundTripWithStandIn)->UseRealTime();

}  // namespace
