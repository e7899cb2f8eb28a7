/*
 * Exercises the bookkeeping of masters through its C functions: id generation, registration,
 * resource ownership and properties. The fixture gives each test a fresh manager and destroys it
 * afterwards, so masters left registered are freed by the teardown. The tests check result codes
 * and then look the state up again, to show that a refused call changed nothing. One test also
 * writes lastId directly to reach the end of the id range.
 */
#include "modules/ecatmastersrb/src/ecatmastersrb/ecat_srb_info.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

struct SrbInfoTest : ::testing::Test {
  SRBManagerInfo* manager = nullptr;
  void SetUp() override { ASSERT_EQ(SRBManagerInfoCreate(&manager), 0u); }
  void TearDown() override { SRBManagerInfoDestroy(manager); }
  // A failed read marks the test as failed but lets it go on; the zeroed buffer then gives an
  // empty string.
  std::string Property(uint32_t id, const char* name) {
    char value[64] = {};
    EXPECT_EQ(SRBManagerInfoGetProperty(manager, id, name, value, sizeof value), 0u);
    return value;
  }
};

TEST_F(SrbInfoTest, IdsStartAtOneAndSkipRegisteredAfterWrap) {
  uint32_t id = 0;
  ASSERT_EQ(SRBManagerInfoGenerateInstanceId(manager, &id), 0u);
  EXPECT_EQ(id, 1u);
  ASSERT_EQ(SRBManagerInfoRegMaster(manager, id, 10), 0u);
  ASSERT_EQ(SRBManagerInfoGenerateInstanceId(manager, &id), 0u);
  EXPECT_EQ(id, 2u);
  // Jumps to the end of the range, which would otherwise take about four billion calls.
  manager->lastId = 0xFFFFFFFEu;
  ASSERT_EQ(SRBManagerInfoGenerateInstanceId(manager, &id), 0u);
  EXPECT_EQ(id, 0xFFFFFFFFu);
  // Wraps past 0 and the still registered 1.
  ASSERT_EQ(SRBManagerInfoGenerateInstanceId(manager, &id), 0u);
  EXPECT_EQ(id, 2u);
}

TEST_F(SrbInfoTest, RegistrationAndUnknownIds) {
  ASSERT_EQ(SRBManagerInfoRegMaster(manager, 3, 7), 0u);
  EXPECT_EQ(SRBManagerInfoRegMaster(manager, 3, 8), ECAT_E_ALREADYINITIALIZED);
  EXPECT_EQ(SRBManagerInfoRegMaster(manager, 0, 8), ECAT_E_INVALIDARG);
  ASSERT_EQ(SRBManagerInfoRegMaster(manager, 9, 8), 0u);
  uint32_t count = 0;
  ASSERT_EQ(SRBManagerInfoGetMastersCount(manager, &count), 0u);
  // The two refused registrations, the repeated 3 and the 0, must leave no entry behind.
  ASSERT_EQ(count, 2u);
  uint32_t ids[2] = {};
  ASSERT_EQ(SRBManagerInfoGetMastersList(manager, ids), 0u);
  EXPECT_EQ(ids[0], 3u);
  EXPECT_EQ(ids[1], 9u);

  char buffer[16];
  uint32_t out = 0;
  SRBMasterInfo* info = nullptr;
  // Id 4 is not registered, so each call must stop at the lookup of the master. The lambdas
  // capture by reference and run only in the loop below; the name beside each one tells which
  // failed.
  const std::vector<std::pair<const char*, std::function<uint32_t()>>> calls = {
      {"unreg", [&] { return SRBManagerInfoUnregMaster(manager, 4); }},
      {"find", [&] { return SRBManagerInfoFindSRBMasterInfo(manager, 4, &info); }},
      {"bind", [&] { return SRBManagerInfoBindResource(manager, 4, "R", &out); }},
      {"unbind", [&] { return SRBManagerInfoUnbindResource(manager, 4, "R"); }},
      {"set", [&] { return SRBManagerInfoSetProperty(manager, 4, "P", "V"); }},
      {"delete", [&] { return SRBManagerInfoDeleteProperty(manager, 4, "P"); }},
      {"get", [&] { return SRBManagerInfoGetProperty(manager, 4, "P", buffer, sizeof buffer); }},
      {"channel", [&] { return SRBManagerInfoGetChannelId(manager, 4, &out); }},
  };
  for (const auto& [what, call] : calls) EXPECT_EQ(call(), ECAT_E_ENTRYEMPTY) << what;

  ASSERT_EQ(SRBManagerInfoUnregMaster(manager, 3), 0u);
  EXPECT_EQ(SRBManagerInfoUnregMaster(manager, 3), ECAT_E_ENTRYEMPTY);
}

TEST_F(SrbInfoTest, OneHolderPerResource) {
  ASSERT_EQ(SRBManagerInfoRegMaster(manager, 1, 1), 0u);
  ASSERT_EQ(SRBManagerInfoRegMaster(manager, 2, 2), 0u);
  uint32_t holder = 0;
  ASSERT_EQ(SRBManagerInfoBindResource(manager, 1, "NIC:qel_eth0", &holder), 0u);
  EXPECT_EQ(SRBManagerInfoBindResource(manager, 2, "NIC:qel_eth0", &holder), ECAT_E_BUSY);
  EXPECT_EQ(holder, 1u);
  // Cleared so that the 1 expected below must come from this call, in which master 1 is refused a
  // resource it holds itself.
  holder = 0;
  EXPECT_EQ(SRBManagerInfoBindResource(manager, 1, "NIC:qel_eth0", &holder), ECAT_E_BUSY);
  EXPECT_EQ(holder, 1u);
  // Master 2 is not the holder, so its unbind fails and master 1 can still release the resource
  // afterwards.
  EXPECT_EQ(SRBManagerInfoUnbindResource(manager, 2, "NIC:qel_eth0"), ECAT_E_ENTRYEMPTY);
  ASSERT_EQ(SRBManagerInfoUnbindResource(manager, 1, "NIC:qel_eth0"), 0u);
  EXPECT_EQ(SRBManagerInfoResourceExists(manager, "NIC:qel_eth0", &holder), 0u);
  EXPECT_EQ(SRBManagerInfoBindResource(manager, 2, "NIC:qel_eth0", &holder), 0u);
  EXPECT_EQ(SRBManagerInfoResourceExists(manager, "NIC:qel_eth0", &holder), 1u);
  EXPECT_EQ(holder, 2u);
  // Unregistering frees what the master held.
  ASSERT_EQ(SRBManagerInfoUnregMaster(manager, 2), 0u);
  EXPECT_EQ(SRBManagerInfoBindResource(manager, 1, "NIC:qel_eth0", &holder), 0u);
}

TEST_F(SrbInfoTest, PropertiesAreSetOnce) {
  ASSERT_EQ(SRBManagerInfoRegMaster(manager, 5, 42), 0u);
  // Registration stores the channel as text by itself, beside the numeric field read next.
  EXPECT_EQ(Property(5, "CHANNEL_ID"), "42");
  uint32_t channel = 0;
  EXPECT_EQ(SRBManagerInfoGetChannelId(manager, 5, &channel), 0u);
  EXPECT_EQ(channel, 42u);
  ASSERT_EQ(SRBManagerInfoSetProperty(manager, 5, "MASTER_CONFIG", "first"), 0u);
  EXPECT_EQ(SRBManagerInfoSetProperty(manager, 5, "MASTER_CONFIG", "second"), ECAT_E_BUSY);
  EXPECT_EQ(Property(5, "MASTER_CONFIG"), "first");
  // "first" has 5 characters and a terminator, so 5 bytes are one too few and 6 are just enough.
  char small[5];
  EXPECT_EQ(SRBManagerInfoGetProperty(manager, 5, "MASTER_CONFIG", small, sizeof small), ECAT_E_INVALIDARG);
  char exact[6];
  EXPECT_EQ(SRBManagerInfoGetProperty(manager, 5, "MASTER_CONFIG", exact, sizeof exact), 0u);
  // Only the delete makes room for the second value, which was refused above.
  ASSERT_EQ(SRBManagerInfoDeleteProperty(manager, 5, "MASTER_CONFIG"), 0u);
  EXPECT_EQ(SRBManagerInfoDeleteProperty(manager, 5, "MASTER_CONFIG"), ECAT_E_ENTRYEMPTY);
  EXPECT_EQ(SRBManagerInfoSetProperty(manager, 5, "MASTER_CONFIG", "second"), 0u);
  EXPECT_EQ(Property(5, "MASTER_CONFIG"), "second");
}

}  // namespace
