// Mailbox request handles end to end: requests created for the simulated
// slave, written, waited for (one or "any"), read and destroyed while the
// master's mailbox thread runs them against the simulator's CoE server.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe_simbus.h"
#include "mailbox/ecatmailbox/coe/ecatmailboxrequest.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart.h"

namespace {

using ecat_coe_sim::Bytes;
using ecat_coe_sim::ClientBus;
using ecat_coe_sim::CycleUntil;
using ecat_coe_sim::kAddress;
using ecat_coe_sim::Pattern;

constexpr uint32_t kDownload = 1, kUpload = 2;

// The client ring empty: every written request answered.
bool RingEmpty(ClientBus& bus) {
  // Both indexes are read under one hold of slavesLock, so the comparison sees a matching pair
  // while the mailbox thread is running.
  EcatMasterLockScope lock(bus.Master()->slavesLock, ECAT_LOCK_RANK_SLAVES);
  return bus.Block()->clientHead == bus.Block()->clientTail;
}

// Subindex 0 of the given object on the simulated slave. A failed create is reported but does not
// stop the test: the caller then gets null. The handle belongs to the caller until it destroys it.
EcatMailboxRequest* Create(ClientBus& bus, uint16_t index, uint32_t flags) {
  EcatMailboxRequest* request = nullptr;
  EXPECT_EQ(EcatMailboxRequestCoERequestCreate(bus.Master(), kAddress, index, 0, flags, &request), 0u);
  return request;
}

// Follows three requests through their whole life: write puts each on the active list, bus cycles
// let the mailbox thread answer them, "any" takes them off that list in writing order, and the
// handles stay readable until they are destroyed.
TEST(MailboxRequestsOnTheBus, WriteWaitAnyInWritingOrderReadInPiecesDestroy) {
  ClientBus bus;
  ASSERT_TRUE(bus.Up());
  EcatMaster* m = bus.Master();
  EcatMailboxRequest* none = nullptr;
  uint32_t result = 0;
  EXPECT_EQ(EcatMailboxRequestWait(m, &none, 1000, &result), ECAT_E_QUEUEEMPTY) << "nothing active: at once";

  // Ten bytes are more than the four an expedited SDO transfer can carry, and more than the 4-byte
  // read buffer below, so both the transfer and the reading take several steps.
  const Bytes ten = Pattern(10, 5);
  EcatMailboxRequest* down = Create(bus, 0x2300, kDownload);
  EcatMailboxRequest* up = Create(bus, 0x2300, kUpload);
  EcatMailboxRequest* up4 = Create(bus, 0x2004, kUpload);
  // Created but not written: it must stay out of the active count, and it serves for the error
  // checks at the end.
  EcatMailboxRequest* unwritten = Create(bus, 0x2004, kUpload);
  ASSERT_NE(up4, nullptr);
  // The time-out can be changed only before the write; the same call on the written request below
  // is refused as busy.
  EXPECT_EQ(EcatMailboxRequestSetTimeout(m, up, 2000), 0u);
  uint32_t written = 0;
  EXPECT_EQ(EcatMailboxRequestWrite(m, down, ten.data(), 10, &written), ECAT_S_QUEUED);
  EXPECT_EQ(written, 10u);
  EXPECT_EQ(EcatMailboxRequestWrite(m, up, nullptr, 0, &written), ECAT_S_QUEUED);
  EXPECT_EQ(EcatMailboxRequestWrite(m, up4, nullptr, 0, &written), ECAT_S_QUEUED);
  // Four handles exist but three count: a request joins the active list with its write, not with
  // its creation.
  EXPECT_EQ(m->requestCount, 3u);
  EXPECT_EQ(EcatMailboxRequestSetTimeout(m, up, 100), ECAT_E_BUSY) << "written";
  uint8_t piece[4] = {};
  uint32_t length = 0;
  EXPECT_EQ(EcatMailboxRequestRead(m, up, piece, sizeof piece, &length), ECAT_E_BUSY) << "not finished";

  // No cycles run, so nothing finishes: "any" gives up after its time-out.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(EcatMailboxRequestWait(m, &none, 50, &result), ECAT_E_CALLTIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(none, nullptr);

  // The upload of 0x2300 was written after the download to it, so it must bring back the ten new
  // bytes.
  ASSERT_TRUE(CycleUntil(bus, [&] { return RingEmpty(bus); }));
  EcatMailboxRequest* const order[] = {down, up, up4};
  for (EcatMailboxRequest* expected : order) {
    EcatMailboxRequest* any = nullptr;
    // A null handle on entry means "any". The time-out can be 0 because an empty ring means that
    // all three are finished.
    ASSERT_EQ(EcatMailboxRequestWait(m, &any, 0, &result), 0u);
    EXPECT_EQ(any, expected) << "finished requests come in writing order";
    EXPECT_EQ(result, 0u);
  }
  // Each successful "any" took one request off the list, 3 down to 0. The handles themselves live
  // on and are read next.
  EXPECT_EQ(m->requestCount, 0u);
  EXPECT_EQ(bus.Value(0x2300, 0), ten);

  // 10 bytes through a 4-byte buffer: 9, 9, 0 with 4, 4, 2.
  struct Step {
    // What one read must return: its code, and how many bytes of the piece it filled.
    uint32_t code;
    uint32_t length;
  };
  const Step steps[] = {{ECAT_S_TRYAGAIN, 4}, {ECAT_S_TRYAGAIN, 4}, {0, 2}};
  Bytes back;
  for (const Step& s : steps) {
    EXPECT_EQ(EcatMailboxRequestRead(m, up, piece, sizeof piece, &length), s.code);
    EXPECT_EQ(length, s.length);
    back.insert(back.end(), piece, piece + length);
    if (s.code == ECAT_S_TRYAGAIN) {
      // Waiting again for the same request keeps the rest.
      EcatMailboxRequest* same = up;
      // Set to a value no success leaves behind, so that the 0 checked below must have been
      // written by the wait.
      result = 0xFFFF;
      // A handle that is not null asks for that very request. This works although the request has
      // already left the active list.
      EXPECT_EQ(EcatMailboxRequestWait(m, &same, 0, &result), 0u);
      EXPECT_EQ(result, 0u);
    }
  }
  EXPECT_EQ(back, ten);
  EXPECT_EQ(EcatMailboxRequestRead(m, down, piece, sizeof piece, &length), 0u) << "a download reads back nothing";
  EXPECT_EQ(length, 0u);
  // The finished upload still holds unread data, so it is the size alone that gets the read
  // refused.
  EXPECT_EQ(EcatMailboxRequestRead(m, up4, piece, 0, &length), ECAT_E_INVALIDARG) << "size 0";
  EXPECT_EQ(EcatMailboxRequestRead(m, unwritten, piece, sizeof piece, &length), ECAT_E_INVALIDARG);
  // Waiting for one named request that was not written must fail at once, as no answer would ever
  // end the wait.
  EcatMailboxRequest* again = unwritten;
  EXPECT_EQ(EcatMailboxRequestWait(m, &again, 0, &result), ECAT_E_INVALIDPOINTER) << "never written";
  for (EcatMailboxRequest* r : {down, up, up4, unwritten}) EXPECT_EQ(EcatMailboxRequestDestroy(m, r), 0u);
}

// Destroying a request that is still queued returns immediately, but its memory must outlive the
// queue entry that the mailbox thread has yet to answer.
TEST(MailboxRequestsOnTheBus, DestroyOfAQueuedRequestDefersItsFreeing) {
  ClientBus bus;
  ASSERT_TRUE(bus.Up());
  EcatMaster* m = bus.Master();
  EcatMailboxRequest* first = Create(bus, 0x2004, kUpload);
  EcatMailboxRequest* second = Create(bus, 0x2004, kUpload);
  uint32_t written = 0, result = 0;
  ASSERT_EQ(EcatMailboxRequestWrite(m, first, nullptr, 0, &written), ECAT_S_QUEUED);
  ASSERT_EQ(EcatMailboxRequestWrite(m, second, nullptr, 0, &written), ECAT_S_QUEUED);
  EXPECT_EQ(EcatMailboxRequestDestroy(m, first), 0u) << "returns at once";
  EXPECT_EQ(m->requestCount, 2u) << "kept until answered";
  ASSERT_TRUE(CycleUntil(bus, [&] { return RingEmpty(bus); }));
  // "Any" never hands out a destroyed request; its reaping frees it (LSan
  // sees a leak otherwise).
  EcatMailboxRequest* any = nullptr;
  // One wait does two things here: it passes over the destroyed first request and reaps it, then
  // hands out the second. The active count falls from 2 to 0.
  ASSERT_EQ(EcatMailboxRequestWait(m, &any, 0, &result), 0u);
  EXPECT_EQ(any, second);
  EXPECT_EQ(m->requestCount, 0u);
  // Being handed out took the second request off the list but did not free it; that is still up to
  // the test.
  EXPECT_EQ(EcatMailboxRequestDestroy(m, second), 0u);
}

// Runs a table of calls, each on its own fresh download and upload handle, and checks after each
// that the shared bus is left with an empty ring and an empty active list.
TEST(MailboxRequestsOnTheBus, RequestErrors) {
  ClientBus bus;
  ASSERT_TRUE(bus.Up());
  EcatMaster* m = bus.Master();
  // Two bare masters separate two checks: one has no flags at all, the other is marked configured
  // but was not started, so each fails at a different step.
  EcatMaster unconfigured{};
  EcatMaster notStarted{};
  notStarted.configFlags = ECAT_MASTER_CFG_CONFIGURED;
  const Bytes four = Pattern(4);
  uint32_t written = 0;
  struct Case {
    const char* text;
    // Makes the call under test and returns its code. It may leave either handle queued; the loop
    // below cleans up.
    std::function<uint32_t(EcatMailboxRequest* download, EcatMailboxRequest* upload)> call;
    uint32_t expected;
  };
  const Case cases[] = {
      {"write of a null request", [&](auto*, auto*) { return EcatMailboxRequestWrite(m, nullptr, nullptr, 0, &written); },
       ECAT_E_INVALIDARG},
      {"create without an out pointer",
       [&](auto*, auto*) { return EcatMailboxRequestCoERequestCreate(m, kAddress, 0x2004, 0, 2, nullptr); },
       ECAT_E_INVALIDARG},
      {"null data with a length", [&](auto* d, auto*) { return EcatMailboxRequestWrite(m, d, nullptr, 4, &written); },
       ECAT_E_INVALIDPOINTER},
      {"master not configured", [&](auto* d, auto*) { return EcatMailboxRequestWrite(&unconfigured, d, four.data(), 4, &written); },
       ECAT_E_NOTCONFIGURED},
      {"threads not started", [&](auto* d, auto*) { return EcatMailboxRequestWrite(&notStarted, d, four.data(), 4, &written); },
       ECAT_E_NOTSTARTED},
      {"wait on a master not started",
       [&](auto*, auto*) {
         EcatMailboxRequest* any = nullptr;
         uint32_t result = 0;
         return EcatMailboxRequestWait(&notStarted, &any, 0, &result);
       },
       ECAT_E_NOTSTARTED},
      {"upload with data", [&](auto*, auto* u) { return EcatMailboxRequestWrite(m, u, four.data(), 4, &written); },
       ECAT_E_INVALIDPOINTER},
      {"upload with only a length", [&](auto*, auto* u) { return EcatMailboxRequestWrite(m, u, nullptr, 4, &written); },
       ECAT_E_INVALIDARG},
      {"upload without data or length", [&](auto*, auto* u) { return EcatMailboxRequestWrite(m, u, nullptr, 0, &written); },
       ECAT_S_QUEUED},
      {"second write",
       [&](auto* d, auto*) {
         // The first write is checked here because only the code of the second one is returned to
         // the table.
         EXPECT_EQ(EcatMailboxRequestWrite(m, d, four.data(), 4, &written), ECAT_S_QUEUED);
         return EcatMailboxRequestWrite(m, d, four.data(), 4, &written);
       },
       ECAT_E_BUSY},
      {"a buffer of another length",
       [&](auto* d, auto*) {
         // The request is given a six-byte buffer beforehand, so a write of four bytes does not
         // match its dataLength.
         d->data = static_cast<uint8_t*>(EcatMallocEx(6));
         d->dataLength = 6;
         return EcatMailboxRequestWrite(m, d, four.data(), 4, &written);
       },
       ECAT_E_INVALIDARG},
      {"unknown fixed address",
       [&](auto*, auto*) {
         EcatMailboxRequest* r = nullptr;
         return EcatMailboxRequestCoERequestCreate(m, 0x7777, 0x2004, 0, 2, &r);
       },
       ECAT_E_INVALIDARG},
      {"a type that is no SDO transfer",
       [&](auto*, auto*) {
         EcatMailboxRequest* r = nullptr;
         return EcatMailboxRequestCoERequestCreate(m, kAddress, 0x2004, 0, 16, &r);
       },
       ECAT_E_INVALIDARG},
      {"create on a master without slaves",
       [&](auto*, auto*) {
         EcatMailboxRequest* r = nullptr;
         return EcatMailboxRequestCoERequestCreate(&unconfigured, kAddress, 0x2004, 0, 2, &r);
       },
       ECAT_E_INVALIDARG},
      {"the mailbox not ready: the queuing error",
       [&](auto* d, auto*) {
         {
           // The inner block lets go of slavesLock before the write is called; only the change of
           // state is made under it.
           EcatMasterLockScope lock(m->slavesLock, ECAT_LOCK_RANK_SLAVES);
           bus.Mailbox()->state = ECAT_MBX_STATE_INITCMDS;
         }
         const uint32_t code = EcatMailboxRequestWrite(m, d, four.data(), 4, &written);
         // The state goes back to ready before the case returns, since the loop goes on to use the
         // same bus.
         EcatMasterLockScope lock(m->slavesLock, ECAT_LOCK_RANK_SLAVES);
         bus.Mailbox()->state = ECAT_MBX_STATE_READY;
         return code;
       },
       ECAT_E_INVALIDSLAVESTATE},
  };
  for (const Case& c : cases) {
    EcatMailboxRequest* download = Create(bus, 0x2004, kDownload);
    EcatMailboxRequest* upload = Create(bus, 0x2004, kUpload);
    EXPECT_EQ(c.call(download, upload), c.expected) << c.text;
    // Some cases leave a request in the ring. Cycling until it is empty lets the following wait
    // reap that request.
    ASSERT_TRUE(CycleUntil(bus, [&] { return RingEmpty(bus); })) << c.text;
    EXPECT_EQ(EcatMailboxRequestDestroy(m, download), 0u) << c.text;
    EXPECT_EQ(EcatMailboxRequestDestroy(m, upload), 0u) << c.text;
    EcatMailboxRequest* any = nullptr;
    uint32_t result = 0;
    // The return code is left unchecked because it depends on whether the case queued something.
    EcatMailboxRequestWait(m, &any, 0, &result);  // reaps what was destroyed in flight
    EXPECT_EQ(m->requestCount, 0u) << c.text;
  }
}

// Writes one request more than the active list may hold and checks that the extra one is refused
// without disturbing the others.
TEST(MailboxRequestsOnTheBus, AFullActiveListCreatesNothing) {
  ClientBus bus;
  ASSERT_TRUE(bus.Up());
  EcatMaster* m = bus.Master();
  // A short list (within the table allocated at start) keeps the test
  // quick; the client ring must not be the limit.
  ASSERT_EQ(m->params, &bus.Bench().Params());
  // The limit may only be lowered: the table was allocated for the value in force at the start.
  ASSERT_GE(bus.Bench().Params().maxActiveRequests, 3u);
  const uint32_t capacity = 3;
  bus.Bench().Params().maxActiveRequests = capacity;
  std::vector<EcatMailboxRequest*> requests;
  uint32_t written = 0;
  // Runs four times for a capacity of three: i = 0, 1 and 2 are queued, and i = 3 finds the list
  // full.
  for (uint32_t i = 0; i <= capacity; ++i) {
    requests.push_back(Create(bus, 0x2004, kUpload));
    EXPECT_EQ(EcatMailboxRequestWrite(m, requests.back(), nullptr, 0, &written), i < capacity ? 7u : ECAT_E_ARRAYBOUNDS)
        << i;
  }
  EXPECT_EQ(requests.back()->event, nullptr) << "nothing created for the refused one";
  EXPECT_EQ(m->requestCount, capacity);
  ASSERT_TRUE(CycleUntil(bus, [&] { return RingEmpty(bus); }));
  for (EcatMailboxRequest* r : requests) {
    EcatMailboxRequest* same = r;
    uint32_t result = 0;
    // The refused request was never written, so waiting for it would be an error; it is only
    // destroyed.
    if (r != requests.back()) {
      // Waiting without limit cannot hang here, as the ring is already empty.
      EXPECT_EQ(EcatMailboxRequestWait(m, &same, ECAT_MB_REQUEST_FOREVER, &result), 0u);
    }
    EXPECT_EQ(EcatMailboxRequestDestroy(m, r), 0u);
  }
}

// Stopping the master answers what is still queued: its mailbox thread's
// last, forced pass confirms every client entry with 0x8018, so no client
// waits for ever, and the requests leave the active list.
TEST(MailboxRequestsOnTheBus, StopAnswersEveryQueuedRequest) {
  ClientBus bus;
  ASSERT_TRUE(bus.Up());
  EcatMaster* m = bus.Master();
  // The server holds its answers far beyond any time-out.
  ASSERT_TRUE(bus.Bench().Server(0)->Dictionary().ScriptDelay(0x2004, 60000ull * 1000000u));
  std::vector<EcatMailboxRequest*> requests;
  uint32_t written = 0;
  for (int i = 0; i < 3; ++i) {
    requests.push_back(Create(bus, 0x2004, kUpload));
    ASSERT_EQ(EcatMailboxRequestWrite(m, requests.back(), nullptr, 0, &written), ECAT_S_QUEUED);
  }
  // Waits until the entry at the head has been sent, so that the stop meets one request in flight
  // and others still queued behind it.
  ASSERT_TRUE(CycleUntil(bus, [&] {
    EcatMasterLockScope lock(m->slavesLock, ECAT_LOCK_RANK_SLAVES);
    return bus.Block()->client[bus.Block()->clientHead].state == ECAT_COE_ENTRY_SENT;
  }));
  // Called with no lock held: the scope in the condition above ended with each check.
  EcatMasterStop(m);
  EXPECT_TRUE(RingEmpty(bus));
  EXPECT_EQ(m->requests, nullptr) << "the list goes with the stop";
  for (EcatMailboxRequest* r : requests) {
    EcatMailboxRequest* same = r;
    uint32_t result = 0;
    // A stopped master answers no waits; the request itself holds its end.
    EXPECT_EQ(EcatMailboxRequestWait(m, &same, 0, &result), ECAT_E_NOTSTARTED);
    // The outcome is read from the handle itself, because the active list no longer exists.
    EXPECT_EQ(r->done, 1u);
    EXPECT_EQ(r->result, ECAT_E_CALLTIMEOUT);
    uint8_t piece[4];
    uint32_t length = 0;
    // Reading a failed request returns the request's own result as the code.
    EXPECT_EQ(EcatMailboxRequestRead(m, r, piece, sizeof piece, &length), ECAT_E_CALLTIMEOUT);
    // Handles remain the test's to free after the stop, and destroying them works on a stopped
    // master too.
    EXPECT_EQ(EcatMailboxRequestDestroy(m, r), 0u);
  }
}

}  // namespace
