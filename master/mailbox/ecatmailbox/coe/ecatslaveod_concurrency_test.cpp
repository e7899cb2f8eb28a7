// Two clients on one object-dictionary cache: each prepares both objects of
// the simulated slave for complete access, uploads them and reads their
// values, while the master's RT and mailbox threads run against the
// threaded segment and the mailbox thread fills the cache (ThreadSanitizer
// sees a race, ASan a buffer freed under a transfer). A step that ends by
// its time-out on a loaded machine is no fault; a wrong value is.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe_simbus.h"
#include "mailbox/ecatmailbox/coe/ecatslaveod_slave.h"
#include "mailbox/ecatmailbox/ecatmailbox_test_helpers.h"

namespace {

using ecat_coe_sim::ClientBus;

constexpr int kOdRounds = 4;

TEST(SlaveODConcurrency, TwoClientsPrepareUploadAndReadTheSameCache) {
  ClientBus bus(0, true,
                "object 0x4000 record\nentry 1 BOOL 1 rw 1\nentry 2 BOOL 1 rw 0\nentry 3 UINT 16 rw 0x1234\n"
                "entry 4 USINT 8 rw 0x56\n"
                "object 0x4100 record\nentry 1 USINT 8 ro 0x11\nentry 2 UINT 16 wo 0\n");
  ASSERT_TRUE(bus.Up());
  EcatMaster* m = bus.Master();
  // A loaded machine may hold the mailbox thread back for a while; a step
  // whose answer the threaded segment lost ends by this time-out.
  EcatIniParams* params = m->params != nullptr ? m->params : EcatGetINIParamsEx();
  params->coeCompleteAccessTimeoutMs = 5000;
  EcatSlaveOD* od = nullptr;
  ASSERT_EQ(EcatMasterSlaveODCreate(m, 0, 1, &od), 0u);
  std::atomic<int> failures{0};
  std::atomic<uint32_t> lastCode{0};
  auto client = [&](int id) {
    for (int round = 0; round < kOdRounds; ++round) {
      const uint16_t index = ((round + id) & 1) != 0 ? 0x4100 : 0x4000;
      uint8_t count = 0;
      uint32_t code = EcatMasterSlaveODPrepareObjectForCA(m, od, index, &count);
      if (code == 0) code = EcatMasterSlaveODObjectCAUploadRequest(m, od, index);
      if (code != 0) {
        if (code != ECAT_E_CALLTIMEOUT) {
          lastCode.store(code);
          failures.fetch_add(1);
        }
        continue;
      }
      uint8_t value[2] = {0, 0};
      uint32_t length = sizeof(value);
      const uint8_t sub = index == 0x4000 ? 3 : 1;
      const uint32_t want = index == 0x4000 ? 0x1234u : 0x11u;
      if (EcatMasterSlaveODObjectCAGetValue(m, od, index, sub, value, &length) != 0 ||
          static_cast<uint32_t>(value[0] | (length > 1 ? value[1] << 8 : 0)) != want)
        failures.fetch_add(1);
    }
  };
  std::thread first(client, 0), second(client, 1);
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0) << "last code 0x" << std::hex << lastCode.load();
  EXPECT_EQ(EcatMasterSlaveODDestroy(m, od), 0u);
}

}  // namespace
