/*
 * Drives the SRB module through the slots of framework objects, the way a creator and its masters
 * would, and checks both the returned codes and the request lines that the broker prints. The
 * fixture attaches the module to a bare creator object; a test then starts a broker, fires OnInit,
 * passes a FakeMaster to OnMasterCreate and goes on with the parse, bind and destroy slots. In a
 * request line the first number is the kind of request and the second the instance id, which is 0
 * in a registration. The last test replaces the broker process with a hand-written peer.
 */
#include "modules/ecatmastersrb/src/ecatmastersrb/ecat_master_srb_module.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ecat_format.h"
#include "ecatmqel/ecat_ini.h"
#include "qel_test_support/broker_fixture.h"
#include "qel_test_support/within.h"

namespace {

using qel_test::BrokerProcess;
using Lines = std::vector<std::string>;

// What the master module would keep: its configuration name and handle.
struct FakeMasterRecord {
  // FakeMaster fills this with strcpy, so a test's name must stay below 256 characters.
  char name[256];
  void* handle;
};

// Receives the record that FakeMaster stored as module data, so the cast holds only for objects
// built by FakeMaster. The size must be at least 1, since size - 1 is used as a length and as an
// index.
uint32_t FakeAccessor(EcatObject*, void* masterRecord, char* name, uint32_t size, void** handle) {
  auto* record = static_cast<FakeMasterRecord*>(masterRecord);
  strncpy(name, record->name, size - 1);
  // strncpy writes no terminator when the name has size - 1 or more characters.
  name[size - 1] = '\0';
  *handle = record->handle;
  return 0;
}

// The INI provider's lookup service: stores the master's MasterLibraryName.
uint32_t FakeLookup(void* user, const char* section, const char* key, uint32_t kind, void* storage, uint32_t size) {
  // Answers only a string lookup of this one key in the master's own section, so a module that
  // asks in any other way gets an error and publishes no matching library name.
  if (section != nullptr || strcmp(key, "MasterLibraryName") != 0 || kind != ECAT_INI_KIND_STRING) {
    return ECAT_E_INVALIDARG;
  }
  strncpy(static_cast<char*>(storage), static_cast<const char*>(user), size - 1);
  return 0;
}

// A master-like framework object with the slots the module uses.
struct FakeMaster {
  EcatObject* object = nullptr;
  FakeMasterRecord record = {};
  std::string library;

  // Each switch leaves out one thing the module depends on, to force one failure path. The
  // addresses of record and library are handed to the framework object, so a FakeMaster must not
  // be copied or moved while in use.
  FakeMaster(EcatObject* creator, const char* name, const char* libraryName, bool withDestroySlot = true,
             bool withRecord = true, bool withProvider = true)
      : library(libraryName) {
    EXPECT_EQ(EcatObjectCreate(creator, nullptr, &object), 0u);
    strcpy(record.name, name);
    record.handle = &record;
    // A callback can be attached only to a registered slot. The bind and unbind slots are left out
    // on purpose: OnMasterCreate registers them on the master.
    std::vector<uint32_t> slots = {ECAT_INIPROVIDER_ONINIPARSESTART, ECAT_INIPROVIDER_ONINIPARSEDONE};
    if (withDestroySlot) slots.push_back(ECAT_MASTER_ONDESTROY);
    if (withProvider) slots.push_back(ECAT_INIPROVIDER_ONATTACHLOOKUPVARIABLE);
    for (uint32_t id : slots) EXPECT_EQ(EcatObjectRegCallback(object, id), 0u);
    if (withProvider) {
      EXPECT_EQ(EcatObjectAttach(object, ECAT_INIPROVIDER_ONATTACHLOOKUPVARIABLE, EcatObjectCallbackOf(FakeLookup),
                                 library.data(), 127),
                0u);
    }
    if (withRecord) {
      EXPECT_EQ(EcatObjectSetModuleData(object, ECAT_MODULE_MASTER, &record), 0u);
    }
  }
  ~FakeMaster() { EcatObjectDestroy(object); }
  // Fires the done hook even when the start hook failed; the start hook's error wins over that of
  // the done hook.
  uint32_t Parse() {
    const uint32_t rc = EcatObjectHookCall<EcatMasterSRBMasterHookFn>(object, ECAT_INIPROVIDER_ONINIPARSESTART);
    const uint32_t done = EcatObjectHookCall<EcatMasterSRBMasterHookFn>(object, ECAT_INIPROVIDER_ONINIPARSEDONE);
    return rc != 0 ? rc : done;
  }
  uint32_t Bind(const char* resource) {
    return EcatObjectServiceCall<EcatMasterSRBResourceFn>(object, ECAT_RESOURCEBROKER_ONBINDRESOURCE, resource);
  }
  uint32_t Unbind(const char* resource) {
    return EcatObjectServiceCall<EcatMasterSRBResourceFn>(object, ECAT_RESOURCEBROKER_ONUNBINDRESOURCE, resource);
  }
  // Fires the hook while the object itself stays alive, so a test can still inspect its slots
  // afterwards.
  uint32_t Destroy() { return EcatObjectHookCall<EcatMasterSRBMasterHookFn>(object, ECAT_MASTER_ONDESTROY); }
  bool SlotRegistered(uint32_t id) {
    uint8_t flag = 0;
    EcatObjectIsCallbackRegistered(object, id, &flag);
    return flag != 0;
  }
};

// A creator-like object with the module attached, and a broker.
struct SrbModuleTest : ::testing::Test {
  BrokerProcess broker;
  EcatObject* creator = nullptr;
  EcatMasterSRB* observer = nullptr;

  // OnInit is attached here but not fired, because it connects at once and needs a running broker
  // and its INI first.
  void SetUp() override {
    ASSERT_EQ(EcatObjectCreate(nullptr, nullptr, &creator), 0u);
    for (uint32_t id : {ECAT_CREATOR_ONINIT, ECAT_CREATOR_ONMASTERCREATE, ECAT_CREATOR_ONFINALIZE}) {
      ASSERT_EQ(EcatObjectRegCallback(creator, id), 0u);
    }
    ASSERT_EQ(EcatMasterSRBModuleAttach(nullptr, creator), 0u);
    EcatMasterSRBSetMasterInfoAccessor(FakeAccessor);
  }
  // Finalize must run while the creator still exists; its result is ignored because a test may
  // have finalized already or never initialized. The accessor is global and would otherwise stay
  // set for later tests.
  void TearDown() override {
    EcatMasterSRBDestroy(observer);
    Finalize();
    EcatObjectDestroy(creator);
    EcatMasterSRBSetMasterInfoAccessor(nullptr);
  }
  void StartBroker(const std::vector<std::string>& switches = {}) {
    ASSERT_TRUE(broker.Start(switches));
    ASSERT_TRUE(broker.ApplyIni());
  }
  uint32_t Init() { return EcatObjectHookCall<EcatMasterSRBCreatorHookFn>(creator, ECAT_CREATOR_ONINIT); }
  uint32_t Finalize() { return EcatObjectHookCall<EcatMasterSRBCreatorHookFn>(creator, ECAT_CREATOR_ONFINALIZE); }
  uint32_t Create(FakeMaster& master) {
    return EcatObjectHookCall<EcatMasterSRBMasterCreateFn>(creator, ECAT_CREATOR_ONMASTERCREATE, master.object);
  }
  // The flags start at 0, so a query that fails to write one counts as not empty and fails the
  // expectation.
  bool CreatorEmpty() {
    uint8_t create = 0;
    uint8_t finalize = 0;
    EcatObjectIsCallbackEmpty(creator, ECAT_CREATOR_ONMASTERCREATE, &create);
    EcatObjectIsCallbackEmpty(creator, ECAT_CREATOR_ONFINALIZE, &finalize);
    return create != 0 && finalize != 0;
  }
  // Reads through a second client, so the result is what the broker holds and not something the
  // module's own client remembers. A missing property leaves the buffer alone and gives "unset".
  // Each read adds one request line, which the tests' totals include; connecting adds none.
  std::string Property(uint32_t id, const char* name) {
    if (observer == nullptr) {
      EXPECT_EQ(EcatMasterSRBCreate(&observer), 0u);
    }
    char value[ECAT_SRB_TEXT_SIZE] = "unset";
    EcatMasterSRBGetProperty(observer, id, name, value, sizeof value);
    return value;
  }
  // Waits for skip + minimum lines. If the wait runs out with fewer, the clamp keeps the start
  // iterator within the vector and the caller's comparison fails instead.
  Lines Requests(size_t skip, size_t minimum) {
    Lines all = broker.Requests(skip + minimum, 10000);
    return Lines(all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end());
  }
  // Whether every wanted line comes from the broker, within a bound only a
  // hang reaches: its output reaches the test through a reader thread, so a
  // request already answered may not be listed yet.
  bool Requested(std::initializer_list<const char*> wanted) {
    return qel_test::Within(
        [&] {
          const Lines all = broker.Requests();
          return std::all_of(wanted.begin(), wanted.end(),
                             [&](const char* w) { return std::find(all.begin(), all.end(), w) != all.end(); });
        },
        std::chrono::seconds(10));
  }
};

TEST_F(SrbModuleTest, MastersAreRegisteredPublishedBoundAndUnregistered) {
  ASSERT_NO_FATAL_FAILURE(StartBroker());
  ASSERT_EQ(Init(), 0u);
  FakeMaster first(creator, "Line1", "");
  ASSERT_EQ(Create(first), 0u);
  EXPECT_EQ(Requests(0, 4), (Lines{"request 1 0 1", "request 3 1 PerformanceMeasure", "request 2 1 MASTER_CONFIG",
                                   "request 2 1 MASTER_HANDLE"}));
  EXPECT_EQ(Property(1, "MASTER_CONFIG"), "Line1");
  char handle[128];
  EcatFormat(handle, sizeof handle, "%p", static_cast<void*>(&first.record));
  EXPECT_EQ(Property(1, "MASTER_HANDLE"), handle);

  // The parse hooks run once and publish the library name.
  EXPECT_EQ(first.Parse(), 0u);
  EXPECT_EQ(Property(1, "MASTER_LIBRARY"), "libecatmqel.so");
  // Four of the creation, two property reads, the library name, one read.
  const size_t seen = broker.Requests(8, 2000).size();
  ASSERT_EQ(seen, 8u);
  EXPECT_EQ(first.Parse(), 0u);
  // Waits 300 ms for a ninth line that must not come: the hooks have detached themselves after the
  // first parse.
  EXPECT_EQ(broker.Requests(seen + 1, 300).size(), seen);

  FakeMaster second(creator, "Line2", "libcustom.so");
  ASSERT_EQ(Create(second), 0u);
  EXPECT_EQ(second.Parse(), 0u);
  EXPECT_EQ(Property(2, "MASTER_LIBRARY"), "libcustom.so");

  EXPECT_EQ(first.Bind("NIC:qel_eth0"), 0u);
  EXPECT_EQ(second.Bind("NIC:qel_eth0"), ECAT_E_BUSY);
  // Only the master that bound a resource can release it, so the second master's unbind finds no
  // entry and the first one's binding survives.
  EXPECT_EQ(second.Unbind("NIC:qel_eth0"), ECAT_E_ENTRYEMPTY);
  EXPECT_EQ(first.Unbind("NIC:qel_eth0"), 0u);
  EXPECT_EQ(second.Bind("NIC:qel_eth0"), 0u);

  // Four more of the second creation, its library name and one read, five
  // bind and unbind requests.
  const size_t before = broker.Requests(19, 2000).size();
  ASSERT_EQ(before, 19u);
  EXPECT_EQ(first.Destroy(), 0u);
  // Instance 1 holds PerformanceMeasure and gives it back before it unregisters.
  EXPECT_EQ(Requests(before, 2), (Lines{"request 5 1 PerformanceMeasure", "request 7 1 "}));
  EXPECT_FALSE(first.SlotRegistered(ECAT_RESOURCEBROKER_ONBINDRESOURCE));
  EXPECT_FALSE(first.SlotRegistered(ECAT_RESOURCEBROKER_ONUNBINDRESOURCE));
  EXPECT_EQ(second.Destroy(), 0u);
  // Instance 2 was refused PerformanceMeasure, so it sends no unbind for it. Its NIC binding is
  // still open, and no separate request is sent for that either.
  EXPECT_EQ(Requests(before + 2, 1), (Lines{"request 7 2 "}));
  EXPECT_EQ(Property(2, "MASTER_CONFIG"), "unset");

  EXPECT_EQ(Finalize(), 0u);
  EXPECT_TRUE(CreatorEmpty());
}

TEST_F(SrbModuleTest, InitFailures) {
  // No broker at the configured place.
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(broker.ApplyIni());
  // The INI now names a port on which nothing listens.
  broker.Stop();
  EXPECT_EQ(Init(), ECAT_E_NOMEMORY);
  EXPECT_TRUE(CreatorEmpty());

  // A hook that cannot be attached.
  ASSERT_NO_FATAL_FAILURE(StartBroker());
  // Without this slot OnInit fails after the client has connected, and must also take back the
  // hooks it did attach.
  ASSERT_EQ(EcatObjectUnregCallback(creator, ECAT_CREATOR_ONFINALIZE), 0u);
  EXPECT_EQ(Init(), ECAT_E_MODULEINIT);
  EXPECT_TRUE(CreatorEmpty());
  ASSERT_EQ(EcatObjectRegCallback(creator, ECAT_CREATOR_ONFINALIZE), 0u);
}

TEST_F(SrbModuleTest, MasterCreateFailures) {
  ASSERT_NO_FATAL_FAILURE(StartBroker({"--fail", "3:0x8045"}));
  ASSERT_EQ(Init(), 0u);

  FakeMaster noRecord(creator, "A", "", true, false);
  void* data = nullptr;
  const uint32_t missing = EcatObjectGetModuleData(noRecord.object, ECAT_MODULE_MASTER, &data);
  ASSERT_NE(missing, 0u);
  EXPECT_EQ(Create(noRecord), missing);
  // The master record is looked up before the registration, so this failure never reaches the
  // broker.
  EXPECT_TRUE(broker.Requests(1, 300).empty());

  // A failure after the registration takes the registration back.
  FakeMaster noDestroySlot(creator, "B", "", false);
  EXPECT_EQ(Create(noDestroySlot), ECAT_E_BUSY);
  // Four lines of a normal creation plus the unregister. The refused PerformanceMeasure bind needs
  // no unbind, which would have been a sixth line.
  const Lines lines = Requests(0, 5);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines.front(), "request 1 0 1");
  EXPECT_EQ(lines.back(), "request 7 1 ");
  EXPECT_FALSE(noDestroySlot.SlotRegistered(ECAT_RESOURCEBROKER_ONBINDRESOURCE));

  // A refused bind is "Busy" for the caller.
  FakeMaster master(creator, "C", "", true, true, false);
  ASSERT_EQ(Create(master), 0u);
  EXPECT_EQ(master.Bind("DCAdjustment"), ECAT_E_BUSY);
  // Without an INI provider the parse-start hook reports it and goes.
  EXPECT_EQ(EcatObjectHookCall<EcatMasterSRBMasterHookFn>(master.object, ECAT_INIPROVIDER_ONINIPARSESTART),
            ECAT_E_NOTIMPL);
  uint8_t empty = 0;
  EcatObjectIsCallbackEmpty(master.object, ECAT_INIPROVIDER_ONINIPARSESTART, &empty);
  EXPECT_EQ(empty, 1);
  EXPECT_EQ(master.Destroy(), 0u);
}

TEST_F(SrbModuleTest, RegistrationRefusedFailsTheMaster) {
  ASSERT_NO_FATAL_FAILURE(StartBroker({"--fail", "1:0x8001"}));
  ASSERT_EQ(Init(), 0u);
  FakeMaster master(creator, "A", "");
  // The client reports this refusal as ECAT_E_INVALIDARG; the hook turns it into ECAT_E_BUSY.
  EXPECT_EQ(Create(master), ECAT_E_BUSY);
  uint8_t empty = 0;
  EcatObjectIsCallbackEmpty(master.object, ECAT_MASTER_ONDESTROY, &empty);
  EXPECT_EQ(empty, 1);
}

// A refused bind is "Busy" for the caller whatever the word of the broker's
// error reply.
TEST_F(SrbModuleTest, RefusedBindIsBusyWhateverTheWord) {
  for (const char* word : {"0", "0x0002"}) {
    ASSERT_NO_FATAL_FAILURE(StartBroker({"--fail", std::string("3:") + word}));
    // OnInit stays attached after Finalize, so the second round can initialize again without a new
    // attach.
    ASSERT_EQ(Init(), 0u) << word;
    {
      FakeMaster master(creator, "A", "");
      ASSERT_EQ(Create(master), 0u) << word;
      EXPECT_EQ(master.Bind("DCAdjustment"), ECAT_E_BUSY) << word;
      EXPECT_EQ(master.Destroy(), 0u) << word;
    }
    EXPECT_EQ(Finalize(), 0u) << word;
    broker.Stop();
  }
}

// A registration that times out fails the master, and the broker keeps no
// master for it; the next master registers and gets "PerformanceMeasure".
TEST_F(SrbModuleTest, LateRegistrationFailsTheMasterAndLeavesNoGhost) {
  ASSERT_NO_FATAL_FAILURE(StartBroker({"--late", "1:1500"}));
  ASSERT_EQ(Init(), 0u);
  FakeMaster late(creator, "A", "");
  EXPECT_EQ(Create(late), ECAT_E_BUSY);
  uint8_t empty = 0;
  EcatObjectIsCallbackEmpty(late.object, ECAT_MASTER_ONDESTROY, &empty);
  EXPECT_EQ(empty, 1);
  EXPECT_EQ(Property(1, "CHANNEL_ID"), "unset");

  FakeMaster next(creator, "B", "");
  ASSERT_EQ(Create(next), 0u);
  // The broker had already used instance id 1 for the late registration, so this master gets 2.
  EXPECT_EQ(EcatMasterSRBGetPerformanceHolder(), 2u);
  EXPECT_TRUE(Requested({"request 7 1 ", "request 3 2 PerformanceMeasure"})) << ::testing::PrintToString(broker.Requests());
  EXPECT_EQ(next.Destroy(), 0u);
}

// A raw broker shows what the finalize sends: the disconnect of the client.
TEST_F(SrbModuleTest, FinalizeDisconnects) {
  EcatChannel* listening = nullptr;
  // Port 0 lets the system choose a free port, which is read back for the INI.
  ASSERT_EQ(EcatChannelCreate("127.0.0.1:0", nullptr, &listening), 0u);
  ASSERT_TRUE(BrokerProcess::ApplyIniFor("127.0.0.1:" + std::to_string(EcatChannelGetLocalPort(listening))));
  EcatChannel* peer = nullptr;
  // Runs in its own thread because Init blocks until the connect is answered. Its waits are
  // bounded, so the join returns even if no client comes.
  std::thread server([&] {
    uint8_t state = ECAT_CHANNEL_WAIT_READ;
    if (EcatChannelWaitStateChange(&listening, 1, &state, 2000000000ull) != 0) return;
    if (EcatChannelCheckIncomingConnections(listening, &peer) != 0) return;
    uint8_t request[8];
    uint32_t size = 0;
    if (EcatChannelReceiveFullMessage(peer, request, sizeof request, &size, 2000000000ull) != 0) return;
    const uint8_t reply[8] = {0x12, 5, 0, 0, 0, 0, 0, 0};
    EcatChannelSendFullMessage(peer, reply, sizeof reply, 1000000000ull);
  });
  const uint32_t rc = Init();
  // The join must come before peer is read, as the thread writes it.
  server.join();
  ASSERT_EQ(rc, 0u);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(Finalize(), 0u);
  uint8_t bye[8] = {};
  uint32_t size = 0;
  EXPECT_EQ(EcatChannelReceiveFullMessage(peer, bye, sizeof bye, &size, 2000000000ull), 0u);
  EXPECT_EQ(size, 4u);
  // The second byte, 5, is the one the peer sent in its connect reply; the client repeats it in
  // the disconnect.
  EXPECT_EQ(std::vector<uint8_t>(bye, bye + 4), (std::vector<uint8_t>{0x21, 5, 0, 0}));
  EXPECT_TRUE(CreatorEmpty());
  EcatChannelClose(peer);
  EcatChannelClose(listening);
}

}  // namespace
