// SoE request handles under contention: four client threads create, write,
// wait for, read and destroy SoE requests (fragmented reads of a 300-byte
// IDN, 16-bit writes of operation 3) on one slave while the master's RT and
// mailbox threads run against the threaded segment, which may lose or delay
// a frame under load: such a request ends by its time-out, and the answer
// that comes late must not be taken for the next read's (a read may fail
// for it, 0x8313; a write meeting another IDN's late answer, 0x8312). Every request completes; a read that succeeds holds the
// whole IDN, never another answer's tail (ThreadSanitizer sees a race, ASan
// a double free or a leak).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe_simbus.h"
#include "mailbox/ecatmailbox/coe/ecatmailboxrequest.h"
#include "mailbox/ecatmailbox/ecatmailbox_test_helpers.h"
#include "mailbox/ecatmailbox/soe/ecatmailboxsoe.h"

namespace {

using ecat_coe_sim::ClientBus;
using ecat_coe_sim::kAddress;
using ecat_coe_sim::Pattern;

constexpr int kSoEClients = 4;
constexpr int kSoERounds = 6;

TEST(SoERequestConcurrency, FourClientsReadAndWriteOneSlave) {
  ClientBus bus(0, true, ecat_coe_sim::kClientDictionary, ecat_coe_sim::AoESoEMailboxXml());
  ASSERT_TRUE(bus.Ready());
  ecatsim::SoeServer* server = bus.Bench().Server(0)->Soe();
  ASSERT_NE(server, nullptr);
  bus.Bench().Threaded()->WithSegment([&](ecatsim::Segment&) {
    server->AddIdn({0, 0x0020, 0x00060000, Pattern(300, 5), "Long list", "", {}, {}});
    for (uint16_t idn = 0x30; idn < 0x30 + kSoEClients; ++idn) server->AddIdn({0, idn, 0, {0, 0}, "Word", "", {}, {}});
  });
  ASSERT_TRUE(bus.Up());
  EcatMaster* m = bus.Master();
  std::atomic<int> failures{0}, answered{0};
  std::vector<int> lastWrite(kSoEClients, -1);  // round of each client's last answered write
  auto client = [&](int id) {
    const uint16_t own = static_cast<uint16_t>(0x30 + id);
    for (int round = 0; round < kSoERounds; ++round) {
      const bool read = (round & 1) == 0;
      EcatMailboxRequest* request = nullptr;
      const uint16_t value = static_cast<uint16_t>(id << 8 | round);
      const uint32_t created =
          read ? EcatMailboxRequestSoERequestCreate(m, kAddress, 0, ECAT_SOE_OP_READ, 0x40, 0x20, 0, 400, &request)
               : EcatMailboxRequestSoERequestCreate(m, kAddress, 0, ECAT_SOE_OP_CANCEL, 0x40, own, value, 0, &request);
      if (created != 0) {
        std::printf("client %d round %d: create 0x%x\n", id, round, created);
        failures.fetch_add(1);
        continue;
      }
      // Shorter than the wait below: a request whose frame got lost ends
      // by its time-out before the client gives up on it.
      EcatMailboxRequestSetTimeout(m, request, 300);
      uint32_t written = 0, result = 0;
      const uint32_t w = EcatMailboxRequestWrite(m, request, nullptr, 0, &written);
      const uint32_t v = w == ECAT_S_QUEUED ? EcatMailboxRequestWait(m, &request, 3000, &result) : 0u;
      if (w != ECAT_S_QUEUED || v != 0) {
        std::printf("client %d round %d: write 0x%x wait 0x%x\n", id, round, w, v);
        failures.fetch_add(1);
      } else if (result == 0) {
        answered.fetch_add(1);
        std::vector<uint8_t> back(400);
        uint32_t length = 0;
        if (read && (EcatMailboxRequestRead(m, request, back.data(), 400, &length) != 0 || length != 300 ||
                     std::vector<uint8_t>(back.begin(), back.begin() + 300) != Pattern(300, 5))) {
          std::printf("client %d round %d: read of %u\n", id, round, length);
          failures.fetch_add(1);
        }
        if (!read) lastWrite[id] = round;
      } else if (result != ECAT_E_CALLTIMEOUT && result != (read ? ECAT_E_SOEFRAGMENTLEFT : ECAT_E_SOEHEADER)) {
        // Besides time-outs, a read may fail for a lost fragment or a late
        // answer's, a write for another IDN's late answer; nothing else.
        std::printf("client %d round %d: result 0x%x\n", id, round, result);
        failures.fetch_add(1);
      }
      EcatMailboxRequestDestroy(m, request);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kSoEClients; ++i) threads.emplace_back(client, i);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Not demanded: on a loaded machine every request may time out. Shown so
  // a run that checked no read at all can be told apart.
  RecordProperty("answered", answered.load());
  // A client's last answered write left its value, unless a later write
  // whose answer was lost got there too.
  bus.Bench().Threaded()->WithSegment([&](ecatsim::Segment&) {
    for (int id = 0; id < kSoEClients; ++id) {
      if (lastWrite[id] < 0) continue;
      const uint8_t low = server->Find(0, static_cast<uint16_t>(0x30 + id))->value[0];
      EXPECT_GE(low, lastWrite[id]) << id;
      EXPECT_EQ(server->Find(0, static_cast<uint16_t>(0x30 + id))->value[1], id) << id;
    }
  });
  EcatMasterLockScope lock(m->requestsLock, ECAT_LOCK_RANK_MB_REQUESTS);
  EXPECT_EQ(m->requestCount, 0u);
}

}  // namespace
