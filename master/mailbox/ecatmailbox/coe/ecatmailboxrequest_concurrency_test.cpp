// Mailbox request handles under contention: four client threads create,
// write, wait on "any" and destroy what it hands them, as the master's RT
// and mailbox threads run against the threaded segment, which drops some
// answers; requests whose answer is lost end by their time-out. Every
// written request is handed out by "any" exactly once (ASan and
// LeakSanitizer see a double free or a leak, ThreadSanitizer a race).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe_simbus.h"
#include "mailbox/ecatmailbox/coe/ecatmailboxrequest.h"

namespace {

using ecat_coe_sim::ClientBus;
using ecat_coe_sim::kAddress;

constexpr int kClients = 4;
constexpr int kRounds = 12;

TEST(MailboxRequestConcurrency, FourClientsCreateWriteWaitAnyAndDestroyWhileAnswersGetLost) {
  ClientBus bus(0, true);
  ASSERT_TRUE(bus.Up());
  EcatMaster* m = bus.Master();
  ecatsim::FaultRule drop;
  drop.kind = ecatsim::FaultKind::Drop;
  drop.from = 0;
  drop.times = 1000000;
  drop.chancePpm = 50000;  // one frame in twenty
  drop.datagram = -1;
  ASSERT_EQ(bus.Bench().Threaded()->AddFault(drop), ecatsim::SimStatus::Ok);

  std::atomic<int> queued{0}, handedOut{0}, failures{0};
  auto client = [&](int id) {
    const uint8_t value[4] = {static_cast<uint8_t>(id), 1, 2, 3};
    for (int round = 0; round < kRounds; ++round) {
      EcatMailboxRequest* request = nullptr;
      const uint32_t flags = (round & 1) != 0 ? 1u : 2u;
      if (EcatMailboxRequestCoERequestCreate(m, kAddress, 0x2004, 0, flags, &request) != 0) {
        failures.fetch_add(1);
        continue;
      }
      EcatMailboxRequestSetTimeout(m, request, 100);
      uint32_t written = 0;
      const uint32_t code = flags == 1u ? EcatMailboxRequestWrite(m, request, value, 4, &written)
                                        : EcatMailboxRequestWrite(m, request, nullptr, 0, &written);
      if (code != ECAT_S_QUEUED) {
        // A full list: nothing was queued, the request is ours to free.
        EcatMailboxRequestDestroy(m, request);
        if (code != ECAT_E_ARRAYBOUNDS) failures.fetch_add(1);
        continue;
      }
      // Once written, a request belongs to whoever "any" hands it to: its
      // writer must not destroy it, another client may hold it already.
      queued.fetch_add(1);
      // Any finished request, maybe another client's: it is now ours.
      EcatMailboxRequest* any = nullptr;
      uint32_t result = 0;
      const uint32_t waited = EcatMailboxRequestWait(m, &any, 3000, &result);
      if (waited == ECAT_S_NOERROR) {
        if (result != 0 && result != ECAT_E_CALLTIMEOUT && result != ECAT_E_COEABORTED) failures.fetch_add(1);
        handedOut.fetch_add(1);
        EcatMailboxRequestDestroy(m, any);
      } else if (waited != ECAT_E_QUEUEEMPTY) {
        failures.fetch_add(1);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) threads.emplace_back(client, i);
  for (std::thread& t : threads) t.join();
  // What is left: handed out here until the list is empty.
  for (int i = 0; i < 200; ++i) {
    EcatMailboxRequest* any = nullptr;
    uint32_t result = 0;
    const uint32_t waited = EcatMailboxRequestWait(m, &any, 3000, &result);
    if (waited == ECAT_E_QUEUEEMPTY) break;
    ASSERT_EQ(waited, 0u);
    handedOut.fetch_add(1);
    EcatMailboxRequestDestroy(m, any);
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(handedOut.load(), queued.load()) << "every written request handed out once";
  EcatMasterLockScope lock(m->requestsLock, ECAT_LOCK_RANK_MB_REQUESTS);
  EXPECT_EQ(m->requestCount, 0u) << "destroyed ones reaped";
}

}  // namespace
