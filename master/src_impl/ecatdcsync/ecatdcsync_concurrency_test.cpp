// The DC block's threads: the parse on a receive thread, the time query from
// two client threads, resets from a worker and the master stop, together.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "src_impl/ecatdcsync/ecatdcsync_testmaster.h"

namespace {

using ecat_dc_test::DcMaster;
using ecat_dc_test::kMs;

// Passes when no client saw the DC time step back and the master stop returned 0 in the middle of
// the traffic. The deviation and start-time calls go unchecked; they only add readers of the
// shared fields.
TEST(DcThreads, ParseQueriesResetsAndStopShareTheTimeBases) {
  DcMaster m;
  m.Slave(1001, true, true);
  ASSERT_NE(m.Frame({{13, 0x0910}}), nullptr);
  ASSERT_EQ(EcatDCSyncHookPostInit(m.dc()), 0u);
  m.master()->cycleTimeNs = kMs;
  m.dc()->mode = ECAT_DC_MODE_EXTERNAL_MASTER;  // binds nothing: this record has no broker client
  ASSERT_EQ(EcatDCSyncHookMasterStart(m.dc()), 0u);
  EcatDCSyncRestartTracking(m.dc(), 4000 * kMs);
  EcatDCSync* dc = m.dc();
  EcatCommand* update = dc->updateCmd;
  std::atomic<bool> stop{false};
  std::atomic<int> backwards{0};

  std::thread receive([&] {
    uint64_t time = 4000 * kMs;
    for (uint32_t cycle = 1; cycle <= 20000 && !stop.load(); ++cycle) {
      time += kMs;
      uint8_t data[8];
      // Low byte first, the order in which EtherCAT carries register values.
      for (int i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(time >> (8 * i));
      __atomic_add_fetch(&m.master()->cycleCounter, 1u, __ATOMIC_ACQ_REL);
      EcatDCSyncHookParseCmd(dc, update, data, 8, 1);
      // Restarts at the time just parsed, 40 times in 20000 cycles, so the restart itself gives
      // the queries no earlier base.
      if (cycle % 500 == 0) EcatDCSyncRestartTracking(dc, time);
    }
  });
  std::vector<std::thread> clients;
  for (int c = 0; c < 2; ++c)
    clients.emplace_back([&] {
      // Kept per thread, because answers given to two clients have no defined order between them.
      uint64_t last = 0;
      for (int i = 0; i < 20000 && !stop.load(); ++i) {
        uint64_t time = 0;
        if (EcatDCSyncGetDCTime(dc, &time) == 0) {
          if (time < last) backwards.fetch_add(1);
          last = time;
        }
        int64_t deviation = 0;
        EcatDCSyncGetError(dc, &deviation);
        EcatDCSyncGetStartTimeCyclicOperation(dc);
      }
    });
  std::thread worker([&] {
    for (int i = 0; i < 2000 && !stop.load(); ++i) {
      EcatDCSyncReset(dc, (i % 2) != 0 ? ECAT_DC_RESET_SYNC : ECAT_DC_RESET_EXTERNAL);
      EcatDCSyncSetExtUnitCfg(dc, i, 3);
      std::this_thread::yield();
    }
  });
  worker.join();
  // Called before the stop flag is set, so that the receive and client threads can still be inside
  // the block; setting the flag first would lose that overlap.
  EXPECT_EQ(EcatDCSyncHookMasterStop(dc), 0u);
  stop.store(true);
  receive.join();
  for (auto& client : clients) client.join();
  EXPECT_EQ(backwards.load(), 0);
}

}  // namespace
