// Connect, disconnect and clear of one master from several threads at once:
// every adapter opened is closed once, every resource bound is released, and
// the locks are taken in their order (ThreadSanitizer watches the races and
// the lock order).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ecat_segment_sim/threaded_driver.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"
#include "tests/ecat_adapter_probe.h"

namespace {

constexpr int kRounds = 200;

TEST(MasterRecordThreads, ConnectDisconnectAndClearRace) {
  std::vector<ecatsim::SlaveDescription> line(2);
  std::unique_ptr<ecatsim::Segment> segment = ecatsim::Segment::Create(line);
  ASSERT_NE(segment, nullptr);
  ecatsim::ThreadedDriver driver(*segment, std::chrono::microseconds(10));
  ecat_test::DriverProbe probe(driver.Table());
  ecat_test::ResourceService service;
  EcatMaster* master = EcatMasterCreate(nullptr);
  ASSERT_NE(master, nullptr);
  master->object = service.Object();
  const EcatDrvChar first[] = {'q', 'e', 'l', '_', 'a', 0};
  const EcatDrvChar second[] = {'q', 'e', 'l', '_', 'b', 0};

  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  auto cycle = [&](uint16_t redundancy) {
    for (int i = 0; i < kRounds; ++i) {
      const uint32_t code = EcatMasterConnect(master, redundancy, first, second, &probe.Table());
      if (code == 0) ++connects;
      else EXPECT_EQ(code, ECAT_E_ALREADYCONNECTED);
      EcatMasterIsConnected(master);
      const uint32_t closed = EcatMasterDisconnect(master);
      if (closed == 0) ++disconnects;
      else EXPECT_EQ(closed, ECAT_E_NOTCONNECTED);
    }
  };
  std::thread one(cycle, 0);
  std::thread two(cycle, 1);
  std::thread clearing([&] {
    for (int i = 0; i < kRounds; ++i) EcatMasterClear(master);
  });
  one.join();
  two.join();
  clearing.join();

  EXPECT_GT(connects.load(), 0);
  EXPECT_EQ(connects.load(), disconnects.load());
  EXPECT_EQ(probe.Closes(), disconnects.load());  // no double close
  EXPECT_EQ(probe.Opens(0), connects.load());
  EXPECT_TRUE(service.Bound().empty());           // no leaked resource
  EXPECT_FALSE(EcatMasterIsConnected(master));
  master->object = nullptr;
  EcatMasterDestroy(master);
}

}  // namespace
