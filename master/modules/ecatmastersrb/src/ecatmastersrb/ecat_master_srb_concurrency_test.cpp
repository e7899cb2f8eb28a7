/*
 * Stress test for one broker client shared by several threads against a real broker process, where
 * a reply handed to the wrong thread shows up as a wrong value or a wrong code.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "modules/ecatmastersrb/src/ecatmastersrb/ecat_master_srb.h"
#include "qel_test_support/broker_fixture.h"

namespace {

// Exchanges of several threads over the one connection stay paired: every
// thread reads back its own property value and gets its own bind results.
TEST(EcatMasterSrbConcurrencyTest, ExchangesStayPaired) {
  qel_test::BrokerProcess broker;
  ASSERT_TRUE(broker.Start());
  // With this set, EcatMasterSRBRegister skips its own bind of the performance resource.
  ASSERT_TRUE(broker.ApplyIni("DisablePerformanceMeasure=1\n"));
  EcatMasterSRB* client = nullptr;
  ASSERT_EQ(EcatMasterSRBCreate(&client), 0u);

  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  uint32_t ids[kThreads] = {};
  for (uint32_t& id : ids) ASSERT_EQ(EcatMasterSRBRegister(client, nullptr, 1, &id), 0u);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot and the slots are read after the joins, so no lock is
  // needed.
  int failures[kThreads] = {};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string resource = "NIC:qel_eth" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        const std::string name = "P" + std::to_string(round);
        // Threads share property names but not values: in round 7 thread 2 stores "2:7" under P7
        // and thread 3 stores "3:7".
        const std::string value = std::to_string(t) + ":" + std::to_string(round);
        EcatMasterSRBSetProperty(client, ids[t], name.c_str(), value.c_str());
        char read[ECAT_SRB_TEXT_SIZE] = {};
        EcatMasterSRBGetProperty(client, ids[t], name.c_str(), read, sizeof read);
        if (value != read) ++failures[t];
        if (EcatMasterSRBBind(client, ids[t], resource.c_str()) != 0) ++failures[t];
        // The resource is already bound, so a second bind must be refused.
        if (EcatMasterSRBBind(client, ids[t], resource.c_str()) != ECAT_E_BUSY) ++failures[t];
        if (EcatMasterSRBUnBind(client, ids[t], resource.c_str()) != 0) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  EcatMasterSRBDestroy(client);
}

}  // namespace
