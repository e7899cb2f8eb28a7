// Rows of the exported mailbox families worth naming, against a master
// created through the interface: the master's checks of each protocol in
// their order, stored emergencies oldest first, caches the master never
// handed out (or already released), and the master's own dictionary behind
// fixed address 0 and driver slot 1.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>

#include "api/ecat_api_fixture.h"
#include "api/ecat_api_frame.h"
#include "ecatmqel/ecat_coeobject.h"
#include "ecatmqel/ecat_slaveod.h"
#include "ecatmqel/ecatmqel.h"
#include "mailbox/ecatmailbox/aoe/ecatmailboxaoe.h"
#include "mailbox/ecatmailbox/coe/ecatmailboxcoe.h"
#include "mailbox/ecatmailbox/ecatmailbox.h"
#include "mailbox/ecatmailbox/od/ecatunifiedod.h"
#include "mailbox/ecatmailbox/soe/ecatmailboxsoe.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

// DriveWith searches for this exact text, so it has to match the fixture's configuration character
// for character, with no space or line break inside the element.
const char kCoE[] = "<Protocol>CoE</Protocol>";

// The tests set the master's state by hand instead of running an exchange with slaves: MarkStarted
// and MailboxReady move it past one check at a time, so a call can be held at a chosen check. The
// members below need the loaded configuration, which is why each test calls Ready first.
class ApiMailboxRows : public ecat_api_test::ApiMasterTest {
 protected:
  // The drive (index 1, fixed address 1002) with the given protocols in
  // place of CoE alone.
  std::string DriveWith(const std::string& protocols) const {
    // The edit is made on a copy, so eni_ keeps the text with CoE alone.
    std::string eni = eni_;
    const size_t at = eni.find(kCoE);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_NE(at, std::string::npos);
    // Without a match the text goes back unedited, since replace at npos would throw. The length
    // is sizeof minus 1 because the array's size counts the terminating zero, which is not in the
    // string.
    return at == std::string::npos ? eni : eni.replace(at, sizeof kCoE - 1, protocols);
  }
  // Looked up afresh at each use, because loading a configuration again replaces the slaves and a
  // kept pointer would be stale.
  EcatMailBox* DriveMailbox() const { return master_->slaves[1]->mailbox; }
  void MailboxReady() { DriveMailbox()->state = ECAT_MBX_STATE_READY; }
  // Whether another thread can take the slaves' lock now.
  bool SlavesLockFree() const {
    bool free = false;
    // The attempt is made on another thread because a critical section lets its owner enter again:
    // tried from the test's own thread, a lock left held by the last call would still look free.
    // Joining at once makes the captured reference to free valid and its value settled before it
    // is read.
    std::thread([&] {
      free = EcatTryEnterCriticalSection(master_->slavesLock) != 0;
      // The lock is given back by the same thread that took it, or the probe itself would block
      // the next call.
      if (free) EcatLeaveCriticalSection(master_->slavesLock);
    }).join();
    return free;
  }

  void SetUp() override {
    ApiMasterTest::SetUp();
    queued_.type = 2;
    // The record refers to its length through a pointer, so the target is a member too and exists
    // as long as the record does.
    queued_.length = &queuedLength_;
  }

  // A record queued here outlives the test body: the teardown completes it.
  EcatCoEObject queued_{};
  uint32_t queuedLength_ = 0;
};

// An emergency as the slave sends it: mailbox header, CoE header (service
// 1), error code, error register, five data bytes.
void PostEmergency(EcatMailboxCoE* block, uint16_t code, uint8_t first) {
  // The header's first two bytes are the body length, low byte first: 10, the same 10 that the
  // array adds to the header size. Byte 5 holds type 3, CoE. The CoE header 0x00, 0x10 reads as
  // 0x1000, and its top four bits give service 1. The rest starts as zero.
  uint8_t message[ECAT_MBX_HEADER_SIZE + 10] = {10, 0, 0, 0, 0, 3, 0x00, 0x10};
  // The error code goes low byte first: 0x8130 is stored as 0x30, 0x81.
  message[ECAT_MBX_HEADER_SIZE + 2] = static_cast<uint8_t>(code);
  message[ECAT_MBX_HEADER_SIZE + 3] = static_cast<uint8_t>(code >> 8);
  message[ECAT_MBX_HEADER_SIZE + 4] = 0x01;
  // With first = 0x10 the data is 0x10 to 0x14; the last byte lands at offset 9 of the body,
  // exactly filling the 10 bytes announced.
  for (uint8_t i = 0; i < 5; ++i) message[ECAT_MBX_HEADER_SIZE + 5 + i] = static_cast<uint8_t>(first + i);
  // A failure here returns from this helper only; the calling test goes on and then fails on its
  // counts.
  ASSERT_EQ(EcatCoEMasterEmergencyMessageParse(block, message, sizeof message), 0u);
}

TEST_F(ApiMailboxRows, EmergenciesComeOldestFirstWithTheirTimeStamps) {
  Ready();
  auto* block = static_cast<EcatMailboxCoE*>(EcatMailboxGetBlock(DriveMailbox(), ECAT_MBX_TYPE_COE));
  ASSERT_NE(block, nullptr);
  // Starts away from 0, so the expected 0 below shows that the call wrote the count.
  uint16_t count = 7;
  uint16_t code = 0;
  uint8_t data[5] = {};
  uint32_t stamp[2] = {};
  EXPECT_EQ(EcatGetSlaveNextEmgMessage(handle_, 1, 1, &code, data, stamp), ECAT_S_NOMOREITEMS) << "none stored";
  ASSERT_EQ(EcatGetSlaveEmgMessagesCount(handle_, 1, &count), 0u);
  EXPECT_EQ(count, 0u);

  // Read from the same clock as the stamps; together with the reading after the posts it encloses
  // every stamp expected below.
  const uint64_t before = EcatMailboxNowNs(DriveMailbox());
  struct Posted {
    uint16_t code;
    uint8_t first;
  };
  // The data ranges do not overlap (0x10 to 0x14, 0x20 to 0x24, 0x30 to 0x34), so a mix-up between
  // entries shows. The last code is 0, which has to be stored and counted like the others.
  const Posted posted[] = {{0x8130, 0x10}, {0x2310, 0x20}, {0x0000, 0x30}};
  for (const Posted& p : posted) PostEmergency(block, p.code, p.first);
  const uint64_t after = EcatMailboxNowNs(DriveMailbox());
  ASSERT_EQ(EcatGetSlaveEmgMessagesCount(handle_, 1, &count), 0u);
  EXPECT_EQ(count, 3u);

  // Without the pop flag the oldest stays.
  ASSERT_EQ(EcatGetSlaveNextEmgMessage(handle_, 1, 0, &code, data, stamp), 0u);
  EXPECT_EQ(code, 0x8130u);
  ASSERT_EQ(EcatGetSlaveEmgMessagesCount(handle_, 1, &count), 0u);
  EXPECT_EQ(count, 3u);

  uint64_t previous = 0;
  // Each round takes one entry off with the pop flag, so the list has to give the posts back in
  // the order of the array.
  for (const Posted& p : posted) {
    SCOPED_TRACE(p.code);
    ASSERT_EQ(EcatGetSlaveNextEmgMessage(handle_, 1, 1, &code, data, stamp), 0u);
    EXPECT_EQ(code, p.code);
    // The sums are int, and a braced list does not accept a narrowing to uint8_t without the cast.
    const uint8_t expected[5] = {p.first, static_cast<uint8_t>(p.first + 1), static_cast<uint8_t>(p.first + 2),
                                 static_cast<uint8_t>(p.first + 3), static_cast<uint8_t>(p.first + 4)};
    EXPECT_EQ(memcmp(data, expected, sizeof expected), 0);
    // Low word first: the master time since 2000 needs the high word.
    const uint64_t time = static_cast<uint64_t>(stamp[1]) << 32 | stamp[0];
    // The low word alone wraps after 2^32 ns, about 4.3 s. A stamp of {5, 1} means 4294967296 + 5
    // = 4294967301.
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
    // Equal stamps are accepted, because two posts may fall within one step of the clock.
    EXPECT_GE(time, previous);
    previous = time;
  }
  EXPECT_EQ(EcatGetSlaveNextEmgMessage(handle_, 1, 1, &code, data, stamp), ECAT_S_NOMOREITEMS);

  // Slaves without CoE hold none; beyond the slaves is refused.
  ASSERT_EQ(EcatGetSlaveEmgMessagesCount(handle_, 0, &count), 0u);
  // The count still held 3 from the drive, so 0 has to come from this call.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(EcatGetSlaveNextEmgMessage(handle_, 0, 1, &code, data, stamp), ECAT_S_NOMOREITEMS);
  EXPECT_EQ(EcatGetSlaveEmgMessagesCount(handle_, 3, &count), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatGetSlaveNextEmgMessage(handle_, 3, 1, &code, data, stamp), ECAT_E_INVALIDARG);
}

// Slave 0 has no mailbox, slave 1 every protocol, index 3 is beyond the
// slaves; each call meets its checks in order as the master gets started and
// the drive's mailbox ready.
TEST_F(ApiMailboxRows, EveryProtocolMeetsItsChecksInOrder) {
  Ready(DriveWith("<Protocol>CoE</Protocol><Protocol>FoE</Protocol><Protocol>AoE</Protocol>"
                  "<Protocol>SoE</Protocol><Protocol>VoE</Protocol>"));
  // Large enough for the longest write tried, 117 bytes. Static storage also remains after the
  // test body has returned with a write still queued.
  static uint8_t bytes[128] = {};
  // Left zeroed, so its buffers are null. The earlier AoE rows are refused before that matters;
  // only the row with the mailbox ready gets as far as the pointer check.
  EcatAoECommand aoe{};
  EcatSoECommand soe{};
  uint16_t length = 4;
  const EcatVoECallback callback = [](const EcatVoEMessage*, uint32_t) -> uint32_t { return 0; };
  int user = 0;
  // All CoE rows share the one record and change only its slave index. The row that really queues
  // it comes last, so that no later row alters a record the master holds.
  auto addCoE = [&](uint16_t slave) {
    queued_.slaveIndex = slave;
    return EcatAddCoEObject(handle_, &queued_);
  };
  auto voe = [&](uint16_t address, uint16_t size) {
    return EcatMasterVoEAddWriteData(handle_, address, 0x539, 1, 0, size, bytes, 100);
  };
  // The length is passed by pointer and set again for each call, so one call cannot influence the
  // next.
  auto foeWrite = [&](uint16_t slave) {
    length = 4;
    return EcatFoEWrite(handle_, slave, bytes, &length);
  };
  // In ascending order: the loop only moves the master forward, so rows of an earlier stage cannot
  // follow those of a later one.
  enum Stage { kStopped, kStarted, kReady };
  struct Case {
    const char* text;
    Stage stage;
    std::function<uint32_t()> call;
    uint32_t code;
  };
  // The same call repeated at a later stage shows the order of the checks. addCoE(1) is refused
  // for the missing start, then for the mailbox, and is then queued. FoE, AoE and SoE answer about
  // slave and mailbox although nothing is started, so for them those checks do not wait for the
  // start. The codes differ by protocol: a slave index too high is ECAT_E_INVALIDARG for SoE but
  // ECAT_E_INVALIDSLAVEINDEX for AoE. The two VoE sizes sit on either side of the limit: 128 - 12
  // = 116 is queued, 117 is refused.
  const Case cases[] = {
      {"CoE before the start", kStopped, [&] { return addCoE(1); }, ECAT_E_TRANSITIONFORBIDDEN},
      {"FoE beyond the slaves", kStopped, [&] { return EcatFoEOpen(handle_, 3, "f", 0, ECAT_FOE_FLAG_READ); },
       ECAT_E_INVALIDSLAVEINDEX},
      {"FoE without mailbox", kStopped, [&] { return EcatFoEOpen(handle_, 0, "f", 0, ECAT_FOE_FLAG_READ); },
       ECAT_E_MBXNOTSUPPORTED},
      {"FoE open, mailbox not ready", kStopped, [&] { return EcatFoEOpen(handle_, 1, "f", 0, ECAT_FOE_FLAG_READ); },
       ECAT_E_INVALIDSLAVESTATE},
      {"FoE write, mailbox not ready", kStopped, [&] { return foeWrite(1); }, ECAT_E_INVALIDSLAVESTATE},
      {"AoE beyond the slaves", kStopped, [&] { return EcatAoECommandAdd(handle_, 3, &aoe); },
       ECAT_E_INVALIDSLAVEINDEX},
      {"AoE without mailbox", kStopped, [&] { return EcatAoECommandAdd(handle_, 0, &aoe); }, ECAT_E_MBXNOTSUPPORTED},
      {"AoE, mailbox not ready", kStopped, [&] { return EcatAoECommandAdd(handle_, 1, &aoe); },
       ECAT_E_INVALIDSLAVESTATE},
      {"SoE beyond the slaves", kStopped, [&] { return EcatSoECommandAdd(handle_, 3, &soe); }, ECAT_E_INVALIDARG},
      {"SoE without mailbox", kStopped, [&] { return EcatSoECommandAdd(handle_, 0, &soe); }, ECAT_E_MBXNOTSUPPORTED},
      {"SoE, mailbox not ready", kStopped, [&] { return EcatSoECommandAdd(handle_, 1, &soe); },
       ECAT_E_TRANSITIONFORBIDDEN},
      {"VoE handler, no such address", kStopped,
       [&] { return EcatMasterVoESetCallBackHandler(handle_, 1009, callback, &user); }, ECAT_E_INVALIDSLAVEINDEX},
      {"VoE handler without mailbox", kStopped,
       [&] { return EcatMasterVoESetCallBackHandler(handle_, 1001, callback, &user); }, ECAT_E_MBXNOTSUPPORTED},
      {"VoE handler", kStopped, [&] { return EcatMasterVoESetCallBackHandler(handle_, 1002, callback, &user); }, 0},
      {"VoE write before the start", kStopped, [&] { return voe(1002, 4); }, ECAT_E_TRANSITIONFORBIDDEN},
      {"CoE beyond the slaves", kStarted, [&] { return addCoE(3); }, ECAT_E_INVALIDSLAVEINDEX},
      {"CoE without mailbox", kStarted, [&] { return addCoE(0); }, ECAT_E_MBXNOTSUPPORTED},
      {"CoE, mailbox not ready", kStarted, [&] { return addCoE(1); }, ECAT_E_INVALIDSLAVESTATE},
      {"VoE write, no such address", kStarted, [&] { return voe(1009, 4); }, ECAT_E_INVALIDSLAVEINDEX},
      {"VoE write without mailbox", kStarted, [&] { return voe(1001, 4); }, ECAT_E_MBXNOTSUPPORTED},
      {"VoE write, mailbox not ready", kStarted, [&] { return voe(1002, 4); }, ECAT_E_INVALIDSLAVESTATE},
      {"AoE command without its buffers", kReady, [&] { return EcatAoECommandAdd(handle_, 1, &aoe); },
       ECAT_E_INVALIDPOINTER},
      {"VoE write beyond the mailbox (128 - 12 bytes fit)", kReady, [&] { return voe(1002, 117); },
       ECAT_E_INVALIDARG},
      {"VoE write that fits", kReady, [&] { return voe(1002, 116); }, ECAT_S_QUEUED},
      {"CoE queued", kReady, [&] { return addCoE(1); }, ECAT_S_QUEUED},
  };
  Stage stage = kStopped;
  for (const Case& c : cases) {
    // The state changes only when the stage does. Entering kReady marks the master started once
    // more and then makes the mailbox ready, which needs both conditions for the last rows.
    if (c.stage != stage) {
      stage = c.stage;
      MarkStarted(true);
      if (stage == kReady) MailboxReady();
    }
    EXPECT_EQ(c.call(), c.code) << c.text;
    // Checked after every row, refusals included, so that a return path which keeps the lock is
    // reported under its own text.
    EXPECT_TRUE(SlavesLockFree()) << c.text;
  }
}

TEST_F(ApiMailboxRows, CoEProtocolMissing) {
  // The drive still has a mailbox, only not for CoE, so the answer must differ from the one for a
  // slave without any mailbox.
  Ready(DriveWith("<Protocol>FoE</Protocol>"));
  // Needed to get past the start check, which would otherwise answer first. The mailbox is left
  // not ready on purpose: the missing protocol has to be reported ahead of that.
  MarkStarted(true);
  queued_.slaveIndex = 1;
  EXPECT_EQ(EcatAddCoEObject(handle_, &queued_), ECAT_E_COENOTSUPPORTED);
  EcatSlaveOD* od = nullptr;
  EXPECT_EQ(EcatSlaveODCreateObject(handle_, 1, 0, &od), ECAT_E_COENOTSUPPORTED);
  // A refused creation must leave the caller's pointer as it was.
  EXPECT_EQ(od, nullptr);
}

// A cache handle is used only while one of the master's slaves lists it:
// after its last release, after a new configuration, or on a master without
// configuration it is refused without being read.
TEST_F(ApiMailboxRows, CachesAreOnlyThoseTheMasterHolds) {
  Ready();
  EcatSlaveOD* od = nullptr;
  EcatSlaveOD* shared = nullptr;
  EXPECT_EQ(EcatSlaveODCreateObject(handle_, 3, 0, &od), ECAT_E_INVALIDSLAVEINDEX);
  EXPECT_EQ(EcatSlaveODCreateObject(handle_, 0, 0, &od), ECAT_E_MBXNOTSUPPORTED);
  ASSERT_EQ(EcatSlaveODCreateObject(handle_, 1, 0, &od), 0u);
  // The second creation returns the same cache and adds a reference, so two releases are needed
  // further down before it is gone.
  ASSERT_EQ(EcatSlaveODCreateObject(handle_, 1, 0, &shared), 0u);
  EXPECT_EQ(shared, od) << "one cache per list type, shared";

  // Readable memory of the right type that no slave lists; it has to be refused for not being
  // listed, not for its contents.
  EcatSlaveOD stranger{};
  EcatCoEInfoObject info{};
  info.od = od;
  uint8_t count = 0;
  uint8_t value[4] = {};
  uint16_t length = sizeof value;
  struct Case {
    const char* text;
    // The cache is a parameter, so the same rows run with a held, a foreign, a released and a
    // reloaded one.
    std::function<uint32_t(EcatSlaveOD*)> call;
    uint32_t listed;  // the master operation's answer, not started
  };
  // The transfers refuse an object not prepared before they look at the
  // start; for them the released rows below show the guard (ASan sees a
  // read of the freed cache).
  const Case cases[] = {
      {"GetDescription", [&](EcatSlaveOD* c) { return EcatSlaveODGetDescription(handle_, 1, c, &info); },
       ECAT_E_TRANSITIONFORBIDDEN},
      {"GetEntryDescription", [&](EcatSlaveOD* c) { return EcatSlaveODGetEntryDescription(handle_, 1, c, &info); },
       ECAT_E_TRANSITIONFORBIDDEN},
      {"GetObjectsIndexes",
       [&](EcatSlaveOD* c) {
         // This function receives its cache through the info object rather than as an argument, so
         // the row has to put the tested one there.
         info.od = c;
         return EcatSlaveODGetObjectsIndexes(handle_, 1, &info);
       },
       ECAT_E_TRANSITIONFORBIDDEN},
      {"PrepareObjectForCA", [&](EcatSlaveOD* c) { return EcatMasterODPrepareObjectForCA(handle_, c, 0x1018, &count); },
       ECAT_E_TRANSITIONFORBIDDEN},
      {"CAUploadRequest", [&](EcatSlaveOD* c) { return EcatMasterODObjectCAUploadRequest(handle_, c, 0x1018); },
       ECAT_E_INVALIDARG},
      {"CADownloadRequest", [&](EcatSlaveOD* c) { return EcatMasterODObjectCADownloadRequest(handle_, c, 0x1018); },
       ECAT_E_INVALIDARG},
      {"CAGetValue",
       [&](EcatSlaveOD* c) { return EcatMasterODObjectCAGetValue(handle_, c, 0x1018, 1, value, &length); },
       ECAT_E_TRANSITIONFORBIDDEN},
      {"CASetValue", [&](EcatSlaveOD* c) { return EcatMasterODObjectCASetValue(handle_, c, 0x1018, 1, value); },
       ECAT_E_TRANSITIONFORBIDDEN},
  };
  // Where the listed answer is ECAT_E_TRANSITIONFORBIDDEN, it shows that the held cache was
  // accepted and the call went on to the start check; the foreign one stops earlier with
  // ECAT_E_INVALIDARG.
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(od), c.listed) << c.text;
    EXPECT_EQ(c.call(&stranger), ECAT_E_INVALIDARG) << c.text << ": a cache of nobody";
  }
  // A release that accepted this pointer would free an object on the test's stack.
  EXPECT_EQ(EcatSlaveODDestroyObject(handle_, &stranger), ECAT_E_INVALIDARG);
  // Drops the first of two references; the cache stays listed for the other holder.
  ASSERT_EQ(EcatSlaveODDestroyObject(handle_, od), 0u);
  ASSERT_EQ(EcatSlaveODDestroyObject(handle_, shared), 0u) << "the second reference";
  // Released: the pointer is stale and must not be read.
  for (const Case& c : cases) EXPECT_EQ(c.call(od), ECAT_E_INVALIDARG) << c.text << ": released";
  // One release more than there were creations is refused instead of freeing twice.
  EXPECT_EQ(EcatSlaveODDestroyObject(handle_, od), ECAT_E_INVALIDARG);

  // A new configuration drops the slaves and their caches.
  ASSERT_EQ(EcatSlaveODCreateObject(handle_, 1, 0, &od), 0u);
  // The cache is still referenced at this point: a reload does not wait for its holders, and their
  // handles become invalid.
  ASSERT_EQ(Load(), 0u);
  for (const Case& c : cases) EXPECT_EQ(c.call(od), ECAT_E_INVALIDARG) << c.text << ": reloaded";
  EXPECT_EQ(EcatSlaveODDestroyObject(handle_, od), ECAT_E_INVALIDARG);

  // Without configuration the first three answer 0x8015.
  uint32_t bare = 0;
  // A second master, created without loading anything, so it has no slaves in which to look for a
  // cache.
  ASSERT_EQ(EcatCreateMasterEx("bare", &bare), 0u);
  info.od = &stranger;
  EXPECT_EQ(EcatSlaveODDestroyObject(bare, &stranger), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatSlaveODGetObjectsIndexes(bare, 1, &info), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatSlaveODGetDescription(bare, 1, &stranger, &info), ECAT_E_INVALIDPOINTER);
  // Unlike the three calls above, this one reports the missing configuration as ECAT_E_INVALIDARG.
  EXPECT_EQ(EcatSlaveODGetEntryDescription(bare, 1, &stranger, &info), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatFreeMaster(bare), 0u);
}

// The master's own dictionary: a recording stand-in for the external
// interface, reached through fixed address 0 and driver slot 1.
struct MasterDictionary {
  // Counts opens alone; the other callbacks leave it unchanged.
  uint32_t calls = 0;
  uint32_t featureA = 0;
  uint32_t featureB = 0;
  uint8_t bridgeState = 0;
  // The address is recorded, not the bytes, so the test can tell that the caller's own buffer was
  // handed through.
  const uint8_t* telegram = nullptr;
  uint16_t telegramLength = 0;
  uint8_t flag = 0;
  uint32_t room = 0;
  uint16_t index = 0;
  uint8_t subIndex = 0;
  uint8_t flags = 0;
  const uint8_t* data = nullptr;
  bool closed = false;

  // Turns the user pointer given at registration back into the recorder. The callbacks capture
  // nothing, so this is their only way to the state.
  static MasterDictionary& Of(void* user) { return *static_cast<MasterDictionary*>(user); }
  void Saw(uint16_t i, uint8_t s, uint8_t f, const uint8_t* d) {
    index = i;
    subIndex = s;
    flags = f;
    data = d;
  }
  static EcatMasterODInterface Table() {
    // Value-initialised, so any entry not assigned below is null.
    EcatMasterODInterface table{};
    table.open = [](void* user, uint32_t, uint32_t, uint32_t) -> uint32_t {
      ++Of(user).calls;
      return 0;
    };
    // The unnamed parameters, the answer code among them, are ignored: whatever the caller finds
    // there was not written here.
    table.download = [](void* user, uint16_t index, uint8_t subIndex, uint8_t flags, const uint8_t* data, uint32_t*,
                        EcatSyncEvent*, uint32_t*) -> uint32_t {
      Of(user).Saw(index, subIndex, flags, data);
      return 0;
    };
    table.upload = [](void* user, uint16_t index, uint8_t subIndex, uint8_t flags, uint8_t* data, uint32_t* length,
                      EcatSyncEvent*, uint32_t*) -> uint32_t {
      Of(user).Saw(index, subIndex, flags, data);
      *length = 1;
      // One byte is returned whatever room was offered, so the length has to come back changed.
      data[0] = 0x5A;
      return 0;
    };
    table.close = [](void* user) -> uint32_t {
      Of(user).closed = true;
      return 0;
    };
    table.checkFeature = [](void* user, uint32_t a, uint32_t b, uint32_t* data) -> uint32_t {
      Of(user).featureA = a;
      Of(user).featureB = b;
      *data = 1;
      return 0;
    };
    table.setBridgeState = [](void* user, uint8_t state, uint32_t) -> uint32_t {
      Of(user).bridgeState = state;
      return 0;
    };
    // Returns what setBridgeState stored, which lets a test check both directions with one value.
    table.getBridgeState = [](void* user, uint32_t, uint8_t* state) -> uint32_t {
      *state = Of(user).bridgeState;
      return 0;
    };
    table.initBridge = [](void* user, uint32_t, const uint8_t* telegram, uint16_t length, uint8_t flag) -> uint32_t {
      Of(user).telegram = telegram;
      Of(user).telegramLength = length;
      Of(user).flag = flag;
      return 0;
    };
    // An answer whose header claims 20 bytes of body; only the room is
    // written.
    table.getBridgeData = [](void* user, uint32_t, uint32_t room, uint8_t* buffer) -> uint32_t {
      Of(user).room = room;
      // Fills exactly the room given with a value other than 0, so that bytes copied from here
      // stand out in a zeroed buffer.
      memset(buffer, 0xA5, room);
      // The length field takes two bytes and is written only if they fit. 20 is stored low byte
      // first as 20, 0.
      if (room >= 2) {
        buffer[0] = 20;
        buffer[1] = 0;
      }
      return 0;
    };
    return table;
  }
};

TEST_F(ApiMailboxRows, MasterDictionaryBehindAddressZeroAndSlotOne) {
  Ready();
  uint8_t result = 0;
  EcatUnifiedODHandle* od = nullptr;
  EXPECT_EQ(ApiEcatCheckSlaveFeatureByFixAddr(handle_, 0, 1, &result), ECAT_E_NOTIMPL) << "nothing registered";
  // Slot 1 leads to the master's dictionary and has nothing behind it yet; slot 0 gives the same
  // code below, but goes on doing so for another reason.
  EXPECT_EQ(EcatODOpen(handle_, 1, 0, 0, 0, &od), ECAT_E_NOTIMPL);
  EXPECT_EQ(EcatODOpen(handle_, 0, 0, 0, 0, &od), ECAT_E_NOTIMPL) << "no slave dictionaries in this library";
  EXPECT_EQ(EcatODOpen(handle_, 3, 0, 0, 0, &od), ECAT_E_INVALIDARG);

  // Registered by address, so it has to exist until the unregistration at the end of the test.
  MasterDictionary dictionary;
  const EcatMasterODInterface table = MasterDictionary::Table();
  EXPECT_EQ(EcatRegisterMasterODInterface(handle_, nullptr, &dictionary), ECAT_E_INVALIDPOINTER);
  ASSERT_EQ(EcatRegisterMasterODInterface(handle_, &table, &dictionary), 0u);
  EXPECT_EQ(EcatRegisterMasterODInterface(handle_, &table, &dictionary), ECAT_E_BUSY) << "the first stays";

  // Feature 7 is passed on to the dictionary unjudged, with 0 as the first value. For a real slave
  // the query accepts feature 1 only.
  ASSERT_EQ(ApiEcatCheckSlaveFeatureByFixAddr(handle_, 0, 7, &result), 0u);
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(dictionary.featureA, 0u);
  EXPECT_EQ(dictionary.featureB, 7u);
  ASSERT_EQ(ApiEcatSetSlaveMailboxBridgeStateByFixAddr(handle_, 0, 2), 0u);
  uint16_t state = 0;
  ASSERT_EQ(ApiEcatGetSlaveMailboxBridgeStateByFixAddr(handle_, 0, &state), 0u);
  EXPECT_EQ(state, 2u);
  // Length 2, type 3 and two bytes of body: 6 + 2 = 8 bytes.
  const uint8_t telegram[8] = {2, 0, 0, 0, 0, 3, 1, 2};
  ASSERT_EQ(ApiEcatInitSlaveMailBoxBridgeByFixAddr(handle_, 0, telegram, sizeof telegram, 1), 0u);
  // Compares addresses, not contents: the telegram must arrive without an intermediate copy.
  EXPECT_EQ(dictionary.telegram, telegram);
  EXPECT_EQ(dictionary.telegramLength, sizeof telegram);
  EXPECT_EQ(dictionary.flag, 1u);
  // The answer claims 26 bytes; the copy keeps to the room.
  uint8_t answer[12];
  // The buffer is two bytes longer than the room of 10 passed below; these stay 0 unless the copy
  // runs too far.
  memset(answer, 0, sizeof answer);
  uint16_t length = 0;
  ASSERT_EQ(ApiEcatGetSlaveMailBoxBridgeDataByFixAddr(handle_, 0, 10, answer, &length), 0u);
  EXPECT_EQ(dictionary.room, 10u);
  // The header claims 6 + 20 = 26 bytes, more than the room, so the length reported is the smaller
  // value, 10.
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(answer[10], 0u) << "beyond the room";

  ASSERT_EQ(EcatODOpen(handle_, 1, 0, 0, 0, &od), 0u);
  // Exactly one: the opens refused before the registration did not reach the dictionary.
  EXPECT_EQ(dictionary.calls, 1u);
  // Subindex and flags reach the dictionary as bytes.
  const uint8_t bytes[2] = {1, 2};
  uint32_t size = sizeof bytes;
  // A start value other than 0, because the download callback leaves the answer code alone; the 0
  // expected below has to be set on the way to it.
  uint32_t answered = 0xFFFF;
  // Subindex 0x1234 is cut to 0x34 and flags 0x5678 to 0x78, while the index keeps its 16 bits.
  ASSERT_EQ(EcatODDownload(handle_, od, 0x2000, 0x1234, 0x5678, bytes, &size, nullptr, &answered), 0u);
  EXPECT_EQ(dictionary.index, 0x2000u);
  EXPECT_EQ(dictionary.subIndex, 0x34u);
  EXPECT_EQ(dictionary.flags, 0x78u);
  EXPECT_EQ(dictionary.data, bytes);
  EXPECT_EQ(answered, 0u);
  uint8_t read[4] = {};
  // In and out: the room of 4 goes in, and the number of bytes read, 1, comes back.
  size = sizeof read;
  // The upload cuts the same way: 0x101 becomes 0x01 and 0x1FF becomes 0xFF.
  ASSERT_EQ(EcatODUpload(handle_, od, 0x2001, 0x101, 0x1FF, read, &size, nullptr, &answered), 0u);
  EXPECT_EQ(dictionary.subIndex, 0x01u);
  EXPECT_EQ(dictionary.flags, 0xFFu);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(read[0], 0x5Au);
  ASSERT_EQ(EcatODClose(handle_, od), 0u);
  EXPECT_TRUE(dictionary.closed);

  // Done before dictionary goes out of scope, since the master holds its address until then.
  // Afterwards address 0 answers as it did before any registration.
  ASSERT_EQ(EcatUnRegisterMasterODInterface(handle_), 0u);
  EXPECT_EQ(ApiEcatCheckSlaveFeatureByFixAddr(handle_, 0, 1, &result), ECAT_E_NOTIMPL);
}

// Slaves by fixed address: one without mailbox, one with; the feature query
// knows feature 1 only.
TEST_F(ApiMailboxRows, SlaveFeaturesByFixedAddress) {
  Ready();
  struct Case {
    const char* text;
    uint16_t address;
    uint32_t feature;
    uint32_t code;
    uint8_t result;
  };
  // A slave without mailbox is a valid question with the answer 0, not an error. The refused rows
  // expect 0xEE, the start value.
  const Case cases[] = {
      {"with mailbox", 1002, 1, 0, 1},
      {"without mailbox", 1001, 1, 0, 0},
      {"no such address", 1009, 1, ECAT_E_INVALIDSLAVEINDEX, 0xEE},
      {"another feature", 1002, 2, ECAT_E_INVALIDARG, 0xEE},
  };
  for (const Case& c : cases) {
    // Neither 0 nor 1, so a result written in spite of a refusal is noticed.
    uint8_t result = 0xEE;
    EXPECT_EQ(ApiEcatCheckSlaveFeatureByFixAddr(handle_, c.address, c.feature, &result), c.code) << c.text;
    EXPECT_EQ(result, c.result) << c.text;
  }
  uint16_t state = 0;
  // Here the same slave without mailbox is an error, because there is no bridge state to report.
  EXPECT_EQ(ApiEcatGetSlaveMailboxBridgeStateByFixAddr(handle_, 1001, &state), ECAT_E_MBXNOTSUPPORTED);
  EXPECT_EQ(ApiEcatSetSlaveMailboxBridgeStateByFixAddr(handle_, 1009, 1), ECAT_E_INVALIDSLAVEINDEX);
}

// The user's shift is kept as 64 bits with the upper half 0; the deviation
// needs synchronised clocks.
TEST_F(ApiMailboxRows, DistributedClockSettings) {
  Ready();
  // All 32 bits set is the value that would show a sign extension: it would be kept as
  // 0xFFFFFFFFFFFFFFFF instead of 0x00000000FFFFFFFF.
  ASSERT_EQ(EcatSetDCUserShiftTime(handle_, 0xFFFFFFFFu), 0u);
  EXPECT_EQ(master_->dcUserShiftTime, 0xFFFFFFFFull);
  int64_t shift = 7;
  // No clocks have been synchronised in this test, so only the refusal is checked and not the
  // value of shift.
  EXPECT_EQ(EcatGetDCMasterShiftTime(handle_, &shift), ECAT_E_DCSYNC);
}

}  // namespace
