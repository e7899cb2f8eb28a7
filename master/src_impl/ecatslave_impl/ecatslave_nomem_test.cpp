// Slave object when memory runs out: creation, the setters and the
// post-initialisation give the outcomes of their contracts (null, a dropped
// element, 0x8001) and leak nothing (LeakSanitizer); and the run-time status
// paths the worker and the cyclic path call allocate nothing.
#include <gtest/gtest.h>

#include <string>

#include "qel_test_support/ecat_failing_memory.h"
#include "src_impl/ecatslave_impl/ecatslave_fixture.h"
#include "tests/ecat_command_builder.h"

namespace {

using ecat_slave_test::Entry;
using ecat_slave_test::LoadedBus;
using ecat_slave_test::MappedSlave;
using ecat_slave_test::Regions;
using ecat_slave_test::SlaveBench;

// Fails the allocation after skip others for the scope.
class FailingAfter {
 public:
  explicit FailingAfter(uint32_t skip) { EcatTestFailAllocations(skip, 1); }
  ~FailingAfter() { EcatTestFailAllocations(0, 0); }
};

// Bounds the sweeps below, so a call that keeps failing ends its loop and trips the final check
// instead of running forever.
constexpr uint32_t kEnough = 64;  // more allocations than any call below makes

// Each round fails a later allocation: skip 0 fails the first, skip 1 the second, until a round
// returns a slave. In the rounds before it the result is null, and the slave that finally comes
// back must have its notifier, command container and transition unit.
TEST(SlaveNoMemory, CreateGivesNullUntilEveryPartIsThere) {
  SlaveBench bench;
  bool created = false;
  for (uint32_t skip = 0; skip < kEnough && !created; ++skip) {
    EcatSlave* slave = nullptr;
    {
      // The inner scope turns the failure off before the checks and the destroy run, so creation
      // alone meets it.
      FailingAfter failing(skip);
      slave = EcatSlaveCreate(bench.Master());
    }
    created = slave != nullptr;
    if (created) {
      EXPECT_NE(slave->stateNotifier, nullptr) << skip;
      EXPECT_NE(slave->initCmds, nullptr) << skip;
      EXPECT_NE(slave->transitionUnit, nullptr) << skip;
    }
    EcatSlaveDestroy(slave);
  }
  EXPECT_TRUE(created);
}

TEST(SlaveNoMemory, SettersDropWhatCannotBeKept) {
  SlaveBench bench;
  EcatSlave* slave = bench.NewSlave(1);
  char name[] = "Drive";
  DescSlave desc{};
  desc.name = name;
  // One marked field needs memory and the other does not, so the test can tell a dropped name from
  // a setter that gave up early.
  desc.flags = DESC_SLAVE_NAME | DESC_SLAVE_PHYS_ADDR;
  desc.physAddr = 7;
  {
    FailingAfter failing(0);
    EcatSlaveSetParams(slave, &desc);
  }
  EXPECT_EQ(slave->name, nullptr);
  EXPECT_EQ(slave->flags & DESC_SLAVE_NAME, 0u);
  EXPECT_EQ(slave->fixedAddress, 7) << "the rest is applied";

  {
    FailingAfter failing(0);
    EXPECT_EQ(EcatSlaveAllocSyncManagers(slave), 0x8001u);
  }
  EXPECT_EQ(slave->syncManagers, nullptr);

  DescRxTxPdo pdo{};
  pdo.index = 0x1600;
  // The entries come from EcatMalloc because a successful add takes them over from the descriptor.
  pdo.entries = static_cast<DescPdoEntry*>(EcatMalloc(sizeof(DescPdoEntry)));
  ASSERT_NE(pdo.entries, nullptr);
  pdo.entries[0] = DescPdoEntry{};
  pdo.entryCount = 1;
  {
    FailingAfter failing(0);
    EcatSlaveAddRxPdo(slave, &pdo);
  }
  EXPECT_EQ(slave->rxPdoCount, 0);
  EXPECT_NE(pdo.entries, nullptr) << "the descriptor keeps what it owns";
  // The same descriptor is added again with memory available. Ownership of the entries now moves
  // to the slave and the pointer becomes null, so the final EcatDescRxTxPdoFreeOwned does not free
  // them twice.
  EcatSlaveAddTxPdo(slave, &pdo);
  EXPECT_EQ(slave->txPdoCount, 1);
  EXPECT_EQ(pdo.entries, nullptr);
  EcatDescRxTxPdoFreeOwned(&pdo);
}

TEST(SlaveNoMemory, PostInitGivesTheCodeAndKeepsNothingHalfMade) {
  const std::string slaves = MappedSlave(Regions(8, 24, 32, 16),
                                         Entry("Control", 0x7000, 16) + Entry("Mode", 0x7001, 8), Entry("Status", 0x6000, 16));
  bool done = false;
  for (uint32_t skip = 0; skip < kEnough && !done; ++skip) {
    // A new bus for each round, because a failed post-initialisation may already have registered
    // some of the variables.
    LoadedBus bus(slaves, "");
    ASSERT_EQ(bus.bench.Master()->slaveCount, 1) << skip;
    uint32_t code = 0;
    {
      FailingAfter failing(skip);
      code = EcatSlavePostInit(bus.Slave(0));
    }
    done = code == 0;
    if (!done) {
      EXPECT_EQ(code, 0x8001u) << skip;
    }
    uint32_t count = 0;
    EcatPiGetVariablesCount(bus.bench.Master()->pi, &count);
    // The process image's own count must agree with the master's two counters even after a failure
    // part way through.
    EXPECT_EQ(count, bus.bench.Master()->inputVariableCount + bus.bench.Master()->outputVariableCount) << skip;
    if (done) {
      EXPECT_EQ(count, 3u);
    }
  }
  EXPECT_TRUE(done);
}

TEST(SlaveNoMemory, ACacheTheListCannotTakeIsReleased) {
  SlaveBench bench;
  EcatSlave* slave = bench.NewSlave(1, nullptr, true);
  EcatSlaveOD* od = nullptr;
  {
    FailingAfter failing(0);
    EXPECT_EQ(EcatSlaveCreateSlaveOD(slave, 0, 1, &od), 0x8001u);
  }
  EXPECT_EQ(slave->odCount, 0);
  EXPECT_EQ(od, nullptr);
}

TEST(SlaveNoMemory, RunTimeStatusAllocatesNothing) {
  SlaveBench bench;
  EcatSlave* slave = bench.NewSlave(1001, "S", true);
  slave->mailbox->flags = ECAT_SLAVE_MBX_STATUS_BIT;
  uint32_t calls = 0;
  // Returning 0 leaves bit 0x8000 clear, so EcatSlaveSetState goes on to store each change.
  auto count = [](void* user) -> uint32_t {
    ++*static_cast<uint32_t*>(user);
    return 0;
  };
  ASSERT_EQ(EcatSlaveStateChangeNotifierAdd(slave, count, &calls, 1), 0u);
  ecat_test::CommandPtr command =
      ecat_test::InitCmd().Cmd(ECAT_CMD_FPRD).Adp(1001).Ado(0x130).LengthOnly(2).Build(ECAT_CMD_KIND_ACYCLIC);
  const uint8_t datagram[ECAT_DATAGRAM_HEADER_SIZE] = {ECAT_CMD_FPRD};
  const uint8_t data[2] = {2, 0};
  // Covers repeated values, the way into and out of Bootstrap (3), and an error bit on Safe-Op
  // (0x14). It ends in Init, where the next round begins.
  const uint8_t states[] = {1, 1, 2, 3, 2, 4, 8, 8, 0x14, 1};
  // Taken after the setup, since building the command and adding the callback may allocate.
  const uint64_t before = EcatTestAllocationCount();
  for (int round = 0; round < 100; ++round) {
    for (uint8_t state : states) EcatSlaveSetState(slave, state);
    EcatSlaveSetPortDiagnostics(slave, static_cast<uint8_t>(round % 4), static_cast<uint8_t>(round), 0, 0, 0);
    EcatSlaveSetProcessingUnitErrorCounter(slave, static_cast<uint8_t>(round));
    EcatSlaveSetPDIErrorCounter(slave, static_cast<uint8_t>(round));
    // Bit 1 of the round number flips every second round (0, 1 clear, 2, 3 set), so both watchdog
    // events are raised.
    EcatSlaveSetDLStatus(slave, static_cast<uint16_t>(round));
    EcatSlaveUpdateOnlineState(slave, static_cast<uint8_t>(round & 1));
    EcatSlaveParseTelegram(slave, command.get(), datagram, data, 2, 1);
  }
  EXPECT_EQ(EcatTestAllocationCount(), before);
  // Proves that the loop really reached the notifier, so the unchanged allocation count means
  // something.
  EXPECT_GT(calls, 0u);
}

}  // namespace
