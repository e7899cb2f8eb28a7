// Clients on every mailbox family at once, against one master whose drive
// speaks every protocol: each thread keeps calling its family while the
// others do. The locks the entries take ("ECAT_MB_REQUESTS", then
// "ECAT_MASTER_LOCK_EX", then "ECAT_SLAVES_LOCK", then "ECAT_DC_SYNC") must
// follow that order in every thread: the master's order check traps on a
// lock taken against it, ThreadSanitizer reports an inversion, and every
// call still answers what it answers alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/ecat_api_fixture.h"
#include "ecatmqel/ecat_coeobject.h"
#include "ecatmqel/ecat_slaveod.h"
#include "ecatmqel/ecatmqel.h"
#include "mailbox/ecatmailbox/aoe/ecatmailboxaoe.h"
#include "mailbox/ecatmailbox/ecatmailbox.h"
#include "mailbox/ecatmailbox/soe/ecatmailboxsoe.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

constexpr int kRounds = 100;

using ApiMailboxConcurrency = ecat_api_test::ApiMasterTest;

TEST_F(ApiMailboxConcurrency, EveryFamilyAtOnceKeepsTheLockOrder) {
  const std::string all = "<Protocol>CoE</Protocol><Protocol>FoE</Protocol><Protocol>AoE</Protocol>"
                          "<Protocol>SoE</Protocol><Protocol>VoE</Protocol>";
  Ready(EniWith("<Protocol>CoE</Protocol>", all));
  MarkStarted(true);
  master_->slaves[1]->mailbox->state = ECAT_MBX_STATE_READY;
  EcatSlaveOD* od = nullptr;
  ASSERT_EQ(EcatSlaveODCreateObject(handle_, 1, 0, &od), 0u);

  static uint8_t bytes[16] = {};
  // One family each; a round is one call or a short sequence of calls.
  struct Client {
    const char* text;
    std::function<void()> round;
  };
  const std::vector<Client> clients = {
      {"emergencies",
       [&] {
         uint16_t count = 0;
         uint16_t code = 0;
         uint8_t data[5];
         uint32_t stamp[2];
         EXPECT_EQ(EcatGetSlaveEmgMessagesCount(handle_, 1, &count), 0u);
         EXPECT_EQ(EcatGetSlaveNextEmgMessage(handle_, 1, 1, &code, data, stamp), ECAT_S_NOMOREITEMS);
       }},
      {"CoE and caches",
       [&] {
         EcatCoEObject record{};
         EXPECT_EQ(EcatAddCoEObject(handle_, &record), ECAT_E_MBXNOTSUPPORTED) << "slave 0";
         uint16_t length = sizeof bytes;
         EXPECT_EQ(EcatMasterODObjectCAGetValue(handle_, od, 0x1018, 1, bytes, &length), ECAT_E_INVALIDARG);
         EcatSlaveOD* shared = nullptr;
         EXPECT_EQ(EcatSlaveODCreateObject(handle_, 1, 0, &shared), 0u);
         EXPECT_EQ(EcatSlaveODDestroyObject(handle_, shared), 0u);
       }},
      {"request handles",
       [&] {
         EcatMailboxRequest* request = nullptr;
         ASSERT_EQ(EcatMailboxCoERequestCreate(handle_, 1002, 0x1018, 1, 2, 0, &request), 0u);
         EXPECT_EQ(EcatMailboxSetTimeout(handle_, request, 50), 0u);
         EcatMailboxRequest* any = nullptr;
         uint32_t result = 0;
         // The list of active requests comes with a real start only.
         EXPECT_EQ(EcatMailboxWait(handle_, &any, 0, &result), ECAT_E_NOTSTARTED);
         EXPECT_EQ(EcatMailboxDestroy(handle_, request), 0u);
       }},
      {"dictionaries",
       [&] {
         EcatUnifiedODHandle* handle = nullptr;
         EXPECT_EQ(EcatODOpen(handle_, 0, 0, 0, 0, &handle), ECAT_E_NOTIMPL);
       }},
      {"FoE, VoE, AoE, SoE",
       [&] {
         EXPECT_EQ(EcatFoEOpen(handle_, 0, "f", 0, ECAT_FOE_FLAG_READ), ECAT_E_MBXNOTSUPPORTED);
         const uint32_t voe = EcatMasterVoEAddWriteData(handle_, 1002, 0x539, 1, 0, sizeof bytes, bytes, 1000);
         EXPECT_TRUE(voe == 0 || voe == ECAT_E_NOMEMORY) << std::hex << voe;
         EcatAoECommand aoe{};
         EXPECT_EQ(EcatAoECommandAdd(handle_, 1, &aoe), ECAT_E_INVALIDPOINTER);
         EcatSoECommand soe{};
         EXPECT_EQ(EcatSoECommandAdd(handle_, 0, &soe), ECAT_E_MBXNOTSUPPORTED);
       }},
      {"bridge",
       [&] {
         uint8_t result = 0;
         EXPECT_EQ(ApiEcatCheckSlaveFeatureByFixAddr(handle_, 1002, 1, &result), 0u);
         uint16_t state = 0;
         EXPECT_EQ(ApiEcatGetSlaveMailboxBridgeStateByFixAddr(handle_, 1002, &state), 0u);
       }},
      {"distributed clocks",
       [&] {
         EXPECT_EQ(EcatSetDCUserShiftTime(handle_, 1000), 0u);
         int64_t shift = 0;
         EXPECT_EQ(EcatGetDCMasterShiftTime(handle_, &shift), ECAT_E_DCSYNC);
       }},
  };
  std::vector<std::thread> threads;
  for (const Client& client : clients) {
    threads.emplace_back([&client] {
      for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(client.text);
        client.round();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(EcatSlaveODDestroyObject(handle_, od), 0u);
}

// The calls that release what a client owns free it during a configuration
// change too: they wait for the change to end (held here by hand) instead of
// answering 0x8007; and CoE requests, raw datagrams and dictionary caches
// made and released beside repeated loads are all freed (LeakSanitizer
// checks the run's end in the asan build).
TEST_F(ApiMailboxConcurrency, ReleasesFreeDuringConfigurationChanges) {
  Ready();
  EcatMailboxRequest* request = nullptr;
  ASSERT_EQ(EcatMailboxCoERequestCreate(handle_, 1002, 0x1018, 1, 2, 0, &request), 0u);
  __atomic_store_n(&master_->apiChanging, uint8_t{1}, __ATOMIC_SEQ_CST);
  std::atomic<uint32_t> destroyed{0xFFFFFFFFu};
  std::thread waiting([&] { destroyed = EcatMailboxDestroy(handle_, request); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(destroyed.load(), 0xFFFFFFFFu) << "answered during the change";
  __atomic_store_n(&master_->apiChanging, uint8_t{0}, __ATOMIC_SEQ_CST);
  waiting.join();
  EXPECT_EQ(destroyed.load(), 0u);

  std::atomic<bool> loading{true};
  std::atomic<int> made{0};
  std::thread loads([&] {
    // On a starved machine the creating thread may find every window taken
    // by a load: loads go on (bounded) until it has made a request, and
    // leave it a short gap each time.
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(2);
    const auto last = start + std::chrono::seconds(30);
    for (int i = 0;; ++i) {
      const auto now = std::chrono::steady_clock::now();
      if ((i >= 500 || now >= end) && (made.load() > 0 || now >= last)) break;
      EXPECT_EQ(Load(), 0u) << i;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    loading = false;
  });
  while (loading.load()) {
    EcatMailboxRequest* coe = nullptr;
    if (EcatMailboxCoERequestCreate(handle_, 1002, 0x1018, 1, 2, 0, &coe) == 0) {
      ++made;
      std::this_thread::yield();  // a load may begin in between
      EXPECT_EQ(EcatMailboxDestroy(handle_, coe), 0u);
    }
    EcatMasterCommand* raw = nullptr;
    if (EcatMasterCommandCreate(handle_, 0x01300000, 4, 2, 0, &raw) == 0) {
      std::this_thread::yield();
      EXPECT_EQ(EcatMasterCommandDestroy(handle_, raw), 0u);
    }
    EcatSlaveOD* od = nullptr;
    if (EcatSlaveODCreateObject(handle_, 1, 0, &od) == 0) {
      std::this_thread::yield();
      // A load in between cleared the cache with its configuration.
      const uint32_t code = EcatSlaveODDestroyObject(handle_, od);
      EXPECT_TRUE(code == 0 || code == ECAT_E_INVALIDARG) << std::hex << code;
    }
  }
  loads.join();
  EXPECT_GT(made.load(), 0);
}

}  // namespace
