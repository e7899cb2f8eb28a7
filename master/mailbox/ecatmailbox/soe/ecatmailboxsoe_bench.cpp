// One SoE read queued, its request built and its answer parsed; a 300-byte
// write through a 128-byte mailbox (three fragments) against the
// simulator's IDN store, counted in mailbox periods.
#include <benchmark/benchmark.h>

#include <vector>

#include "mailbox/ecatmailbox/ecatmailbox_simbus.h"
#include "mailbox/ecatmailbox/soe/ecatmailboxsoe.h"

namespace {

// Held by a result until its request completes; being non-zero, it also makes a write that never
// finished count as failed.
constexpr uint32_t kPending = 0xEEEEEEEEu;

struct Request {
  EcatSoECommand c{};
  std::vector<uint8_t> data;
  uint8_t flags = 0x40;
  uint32_t length = 0;
  uint32_t result = kPending;
  // c points at this object's own flags, length, result and data, so a Request has to stay where
  // it was built: a copy's c would still aim at the original. A read passes the address of length,
  // buffer size in and received size out; a write passes the number itself.
  Request(uint8_t operation, std::size_t size) : data(size, 0x5A) {
    length = static_cast<uint32_t>(size);
    c.operation = operation;
    c.u.request.elementFlags = &flags;
    c.u.request.idn = 0x0020;
    c.u.request.data = data.data();
    if (operation == ECAT_SOE_OP_READ) {
      c.u.request.size.length = &length;
    } else {
      c.u.request.size.dataLength = length;
    }
    c.result = &result;
  }
};

void BM_SoEReadBuildAndParse(benchmark::State& state) {
  EcatMailBox mailbox{};
  EcatMailboxSoE* block = EcatMailboxSoECreate(0, 0, 0, 0);
  if (block == nullptr) {
    state.SkipWithError("no block");
    return;
  }
  EcatMailboxSoESetOwner(block, &mailbox);
  Request read(ECAT_SOE_OP_READ, 8);
  // What a 128-byte mailbox leaves behind its 6-byte header.
  uint8_t body[122];
  const uint8_t answer[ECAT_SOE_HEADER_SIZE + 4] = {ECAT_SOE_READ_RESPONSE, 0x40, 0x20, 0, 1, 2, 3, 4};
  uint16_t length = 0;
  uint8_t flags = 0;
  for (auto _ : state) {
    // The answer carries 4 data bytes and parsing stores that count here, so the 8-byte capacity
    // is restored before each read is queued.
    read.length = 8;
    EcatMailboxSoECommandAdd(block, &read.c);
    EcatMailboxSoEGetNextCommand(block, body, sizeof body, &length, &flags);
    benchmark::DoNotOptimize(EcatMailBoxSoEParseTelegram(block, answer, sizeof answer, 1));
  }
  EcatMailboxSoEDestroy(block);
}
BENCHMARK(BM_SoEReadBuildAndParse);

void BM_SoEFragmentedWrite(benchmark::State& state) {
  EcatMailboxBlockSet set{};
  set.blocks[ECAT_MBX_BLOCK_SOE] = EcatMailboxSoEBlockOfBuild();
  ecat_mailbox_test::SimBus bus(1, set, ECAT_MBX_TYPE_SOE);
  if (!bus.Ready()) {
    state.SkipWithError("no bus");
    return;
  }
  // EcatMasterSoECommandAdd refuses with 0x8017 unless the mailbox is ready.
  EcatMailboxSetState(bus.Mailbox(0), ECAT_MBX_STATE_READY);
  bus.Servers().Slave(0)->Soe()->AddIdn({0, 0x0020, 0x00060000, std::vector<uint8_t>(300, 1), "List", "", {}, {}});
  Request write(ECAT_SOE_OP_WRITE, 300);
  double periods = 0;
  for (auto _ : state) {
    // Without this the second round would find the first write's 0 and skip the loop below before
    // its own write ran.
    write.result = kPending;
    EcatMasterSoECommandAdd(bus.Master(), 0, &write.c);
    int n = 0;
    // The cyclic inputs' view of SM-in: a full read mailbox is fetched.
    for (; n < 1000 && write.result == kPending; ++n) bus.RunPolledPeriod();
    if (write.result != 0) state.SkipWithError("write failed");
    periods += n;
  }
  // Divided by the iteration count on output: the mean number of periods per write.
  state.counters["periods"] = benchmark::Counter(periods, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SoEFragmentedWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
