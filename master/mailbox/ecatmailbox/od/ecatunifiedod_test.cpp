// The unified object-dictionary layer and the master-OD driver with a
// recording interface: slot and argument checks, every call forwarded with
// the user value first, registration once, unregistration, the slave-add
// arguments, and the feature and bridge calls without an interface.
#include "mailbox/ecatmailbox/od/ecatunifiedod.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mailbox/ecatmailbox/ecatmailbox.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

// What the interface saw: function, user value, the numbers it was given.
struct Call {
  // Name of the interface function that ran, without the interface prefix; the forwarding test
  // also picks its extra checks from this text.
  std::string function;
  // Compared by address only and never dereferenced, so a test needs just the address of some
  // variable to tell registrations apart.
  void* user;
  std::vector<uint32_t> args;
  // Memberwise equality: one comparison covers function, user value, and the number and order of
  // the arguments, so swapped arguments fail it.
  bool operator==(const Call&) const = default;
};
// These recorders are globals because the interface takes plain function pointers, and a lambda
// converts to one only when it captures nothing.
std::vector<Call> gCalls;
// What each interface function returns. Tests set it to a nonzero value to see whether the layers
// pass an answer back unchanged.
uint32_t gAnswer = 0;
// Type and name from the latest slaveAdd, in that order. They are kept apart from Call, whose
// arguments are numbers only.
std::vector<std::string> gTexts;

// Appends rather than overwrites, so a test can also detect a call forwarded twice or not at all.
uint32_t Record(const char* function, void* user, std::vector<uint32_t> args) {
  gCalls.push_back({function, user, std::move(args)});
  return gAnswer;
}

// Designated initialisers have to follow the declaration order of the struct, so a function added
// to the interface belongs at the same position here.
const EcatMasterODInterface kInterface = {
    .slaveAdd = [](void* u, uint16_t autoInc, uint16_t fixed, const char* type, const char* name, uint32_t zero,
                   uint32_t vendor, uint32_t product, uint32_t revision, uint32_t serial, uint16_t out, uint16_t in,
                   uint32_t one) {
      // Copies both texts while the call runs, so nothing depends on how long the caller keeps
      // them. Neither pointer may be null, because std::string cannot be built from null; a slave
      // without a name must arrive here as an empty string.
      gTexts = {type, name};
      return Record("slaveAdd", u, {autoInc, fixed, zero, vendor, product, revision, serial, out, in, one});
    },
    .open = [](void* u, uint32_t a, uint32_t b, uint32_t c) { return Record("open", u, {a, b, c}); },
    .getListSize = [](void* u, uint16_t type, uint32_t*, EcatSyncEvent*, uint32_t*) {
      // Size, event and result pointers are ignored. A result stored or an event set during a test
      // therefore comes from the driver in between, not from this interface.
      return Record("getListSize", u, {type});
    },
    .getList = [](void* u, uint16_t type, uint16_t*, uint32_t*, EcatSyncEvent*, uint32_t*) {
      return Record("getList", u, {type});
    },
    .getObjectDescription = [](void* u, uint16_t index, uint16_t*, uint8_t*, uint8_t*, char*, uint32_t*,
                               EcatSyncEvent*, uint32_t*) { return Record("getObjectDescription", u, {index}); },
    .getEntryDescription = [](void* u, uint16_t index, uint8_t sub, uint8_t info, uint16_t*, uint16_t*, uint16_t*,
                              uint8_t*, uint32_t*, EcatSyncEvent*, uint32_t*) {
      return Record("getEntryDescription", u, {index, sub, info});
    },
    .download = [](void* u, uint16_t index, uint8_t sub, uint8_t flags, const uint8_t*, uint32_t*, EcatSyncEvent*,
                   uint32_t*) { return Record("download", u, {index, sub, flags}); },
    .upload = [](void* u, uint16_t index, uint8_t sub, uint8_t flags, uint8_t*, uint32_t*, EcatSyncEvent*,
                 uint32_t*) { return Record("upload", u, {index, sub, flags}); },
    .close = [](void* u) { return Record("close", u, {}); },
    .checkFeature = [](void* u, uint32_t a, uint32_t b, uint32_t*) { return Record("checkFeature", u, {a, b}); },
    .setBridgeState = [](void* u, uint8_t state, uint32_t a) { return Record("setBridgeState", u, {state, a}); },
    .getBridgeState = [](void* u, uint32_t a, uint8_t*) { return Record("getBridgeState", u, {a}); },
    .initBridge = [](void* u, uint32_t a, const uint8_t*, uint16_t length, uint8_t flag) {
      return Record("initBridge", u, {a, length, flag});
    },
    .getBridgeData = [](void* u, uint32_t a, uint32_t b, uint8_t*) { return Record("getBridgeData", u, {a, b}); },
};

// Each test gets a fresh zeroed master with empty driver slots and no interface, while the
// recorders are global and outlive it; hence the reset in SetUp.
struct OdMaster : ::testing::Test {
  EcatMaster master{};
  int user = 0;
  void SetUp() override {
    gCalls.clear();
    // Zero means success, so open and slaveAdd go through until a test chooses another answer.
    gAnswer = 0;
  }
};

TEST_F(OdMaster, SlotsAndArgumentsAreCheckedBeforeAnyDriver) {
  EcatUnifiedODHandle* handle = nullptr;
  // Two different refusals: slot 0 exists but holds no driver (0x8004), while slot 3 is beyond the
  // last slot, 2 (0x8002).
  EXPECT_EQ(EcatUnifiedODOpen(&master, 0, 0, 0, 0, &handle), static_cast<uint32_t>(ECAT_E_NOTIMPL));
  EXPECT_EQ(EcatUnifiedODOpen(&master, 3, 0, 0, 0, &handle), static_cast<uint32_t>(ECAT_E_INVALIDARG));
  // Slot 1 is still empty here. The same open succeeds further down, because registering the
  // interface also installs the driver in that slot.
  EXPECT_EQ(EcatUnifiedODOpen(&master, 1, 0, 0, 0, &handle), static_cast<uint32_t>(ECAT_E_NOTIMPL));
  EXPECT_EQ(EcatUnifiedODAddDriver(&master, 3, EcatMasterODDriver()), static_cast<uint32_t>(ECAT_E_INVALIDARG));
  ASSERT_EQ(EcatMasterODInterfaceRegister(&master, &kInterface, &user), 0u);
  EXPECT_EQ(EcatUnifiedODOpen(&master, 1, 0, 0, 0, nullptr), static_cast<uint32_t>(ECAT_E_INVALIDARG));
  // The cases below need a live handle, so that each one fails for the argument it leaves out and
  // not for a missing handle.
  ASSERT_EQ(EcatUnifiedODOpen(&master, 1, 0, 0, 0, &handle), 0u);
  uint32_t n = 0;
  uint8_t data[4] = {};
  struct Case {
    const char* text;
    // The lambdas capture by reference and run later in the loop, so the variables they use must
    // outlive the table.
    std::function<uint32_t()> call;
    uint32_t code;
  };
  const Case cases[] = {
      {"list size without a handle", [&] { return EcatUnifiedODGetListSize(&master, nullptr, 1, &n, nullptr, &n); },
       ECAT_E_INVALIDARG},
      {"list size without an output", [&] { return EcatUnifiedODGetListSize(&master, handle, 1, nullptr, nullptr, &n); },
       ECAT_E_INVALIDARG},
      {"list without a count",
       [&] { return EcatUnifiedODGetList(&master, handle, 1, reinterpret_cast<uint16_t*>(data), nullptr, nullptr, &n); },
       ECAT_E_INVALIDARG},
      {"description without a name",
       [&] {
         // The three null outputs before the name are not what is refused: the forwarding test
         // passes them as null too and gets through. Only the missing name gives 0x8015.
         return EcatUnifiedODGetObjectDescription(&master, handle, 1, nullptr, nullptr, nullptr, nullptr, &n, nullptr,
                                                  &n);
       },
       ECAT_E_INVALIDPOINTER},
      {"entry without data",
       [&] {
         return EcatUnifiedODGetEntryDescription(&master, handle, 1, 1, 0, nullptr, nullptr, nullptr, nullptr, &n,
                                                 nullptr, &n);
       },
       ECAT_E_INVALIDPOINTER},
      {"download without a result",
       [&] { return EcatUnifiedODDownload(&master, handle, 1, 1, 0, data, &n, nullptr, nullptr); },
       ECAT_E_INVALIDPOINTER},
      {"upload without a length",
       [&] { return EcatUnifiedODUpload(&master, handle, 1, 1, 0, data, nullptr, nullptr, &n); },
       ECAT_E_INVALIDPOINTER},
      {"close without a handle", [&] { return EcatUnifiedODClose(&master, nullptr); }, ECAT_E_INVALIDPOINTER},
  };
  // Drops the record of the successful open above; otherwise the check for an empty list after the
  // loop would fail.
  gCalls.clear();
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.code) << c.text;
  EXPECT_TRUE(gCalls.empty()) << "nothing reached the interface";
  EXPECT_EQ(EcatUnifiedODClose(&master, handle), 0u);
}

TEST_F(OdMaster, EveryCallReachesTheInterfaceWithItsUserValueFirst) {
  // A second address, different from user. The refused registration carries it, so every later
  // record showing &user proves that the first registration stayed.
  int other = 0;
  ASSERT_EQ(EcatMasterODInterfaceRegister(&master, &kInterface, &user), 0u);
  EXPECT_EQ(EcatMasterODInterfaceRegister(&master, &kInterface, &other), static_cast<uint32_t>(ECAT_E_BUSY));
  EcatUnifiedODHandle* handle = nullptr;
  // Three different numbers, so that a swapped or repeated argument shows in the record checked
  // below.
  ASSERT_EQ(EcatUnifiedODOpen(&master, 1, 7, 8, 9, &handle), 0u);
  uint32_t n = 0, result = 0;
  uint16_t list[4] = {};
  uint8_t data[4] = {};
  char name[8] = {};
  uint8_t state = 0;
  EcatSyncEvent* event = EcatSyncCreateEvent();
  struct Case {
    const char* text;
    std::function<uint32_t()> call;
    Call seen;
  };
  // Numbers differ within a call to expose swaps. The unified layer takes subindex and flags as 32
  // bits but the driver takes 8, so only the low byte arrives: 0x105 becomes 5, 0x201 becomes 1
  // and 0x302 becomes 2.
  const Case cases[] = {
      {"list size", [&] { return EcatUnifiedODGetListSize(&master, handle, 2, &n, event, &result); },
       {"getListSize", &user, {2}}},
      {"list", [&] { return EcatUnifiedODGetList(&master, handle, 3, list, &n, event, &result); },
       {"getList", &user, {3}}},
      {"description",
       [&] {
         return EcatUnifiedODGetObjectDescription(&master, handle, 0x1018, nullptr, nullptr, nullptr, name, &n, event,
                                                  &result);
       },
       {"getObjectDescription", &user, {0x1018}}},
      {"entry",
       [&] {
         return EcatUnifiedODGetEntryDescription(&master, handle, 0x1018, 2, 0x78, nullptr, nullptr, nullptr, data,
                                                 &n, event, &result);
       },
       {"getEntryDescription", &user, {0x1018, 2, 0x78}}},
      {"download: subindex and flags cut to a byte",
       [&] { return EcatUnifiedODDownload(&master, handle, 0x2000, 0x105, 0x201, data, &n, event, &result); },
       {"download", &user, {0x2000, 5, 1}}},
      {"upload", [&] { return EcatUnifiedODUpload(&master, handle, 0x2000, 3, 0x302, data, &n, event, &result); },
       {"upload", &user, {0x2000, 3, 2}}},
      {"feature", [&] { return EcatMasterODInterfaceCheckFeature(&master, 1, 2, &n); }, {"checkFeature", &user, {1, 2}}},
      {"set bridge state", [&] { return EcatMasterODInterfaceSetBridgeState(&master, 4, 5); },
       {"setBridgeState", &user, {4, 5}}},
      {"get bridge state", [&] { return EcatMasterODInterfaceGetBridgeState(&master, 6, &state); },
       {"getBridgeState", &user, {6}}},
      {"init bridge", [&] { return EcatMasterODInterfaceInitBridge(&master, 7, data, 4, 1); },
       {"initBridge", &user, {7, 4, 1}}},
      {"bridge data", [&] { return EcatMasterODInterfaceGetBridgeData(&master, 8, 9, data); },
       {"getBridgeData", &user, {8, 9}}},
  };
  // Has to come before the loop, which clears the records.
  EXPECT_EQ(gCalls.back(), (Call{"open", &user, {7, 8, 9}}));
  // Set only after the open: a nonzero answer there counts as an open error, and no handle would
  // be returned.
  gAnswer = 0x1234;
  for (const Case& c : cases) {
    gCalls.clear();
    // Result and event are shared by all cases, so both are reset each time; otherwise a value
    // left by an earlier case could satisfy the checks below.
    result = 0;
    EcatSyncResetEvent(event);
    EXPECT_EQ(c.call(), 0x1234u) << c.text;
    // Stops the test here if nothing was recorded, since the next line reads the first element.
    ASSERT_EQ(gCalls.size(), 1u) << c.text;
    EXPECT_EQ(gCalls[0], c.seen) << c.text;
    // rfind with position 0 tests for a prefix. getListSize passes the filter; getBridgeState
    // starts the same way but is excluded, because bridge calls have neither a result nor an event
    // parameter.
    if (std::string(c.seen.function).rfind("get", 0) == 0 && c.seen.function.find("Bridge") == std::string::npos) {
      EXPECT_EQ(result, 0x1234u) << c.text << ": the result stored";
      EXPECT_EQ(EcatSyncWaitEvent(event, ECAT_WAIT_TEST), 0u) << c.text << ": the event set";
    }
  }
  // Close frees the handle whatever the interface answers (LeakSanitizer).
  gAnswer = ECAT_E_NOTIMPL;
  // The handle goes in by value, so the variable still holds the freed address afterwards; the
  // open below only passes its address to be filled.
  EXPECT_EQ(EcatUnifiedODClose(&master, handle), static_cast<uint32_t>(ECAT_E_NOTIMPL));
  EcatSyncDestroyEvent(event);

  // Unregistered: slot 1 keeps its driver, which answers 0x8004.
  ASSERT_EQ(EcatMasterODInterfaceUnRegister(&master), 0u);
  EXPECT_EQ(EcatUnifiedODOpen(&master, 1, 0, 0, 0, &handle), static_cast<uint32_t>(ECAT_E_NOTIMPL));
  // Feature and bridge calls do not go through a slot or handle; they look up the registered
  // interface directly and so need their own checks.
  EXPECT_EQ(EcatMasterODInterfaceCheckFeature(&master, 1, 0, &n), static_cast<uint32_t>(ECAT_E_NOTIMPL));
  EXPECT_EQ(EcatMasterODInterfaceSetBridgeState(&master, 1, 0), static_cast<uint32_t>(ECAT_E_NOTIMPL));
  EXPECT_EQ(EcatMasterODInterfaceGetBridgeState(&master, 0, &state), static_cast<uint32_t>(ECAT_E_NOTIMPL));
  EXPECT_EQ(EcatMasterODInterfaceInitBridge(&master, 0, data, 4, 0), static_cast<uint32_t>(ECAT_E_NOTIMPL));
  EXPECT_EQ(EcatMasterODInterfaceGetBridgeData(&master, 0, 0, data), static_cast<uint32_t>(ECAT_E_NOTIMPL));
  // A new registration is taken.
  EXPECT_EQ(EcatMasterODInterfaceRegister(&master, &kInterface, &other), 0u);
}

TEST_F(OdMaster, SlaveAddPassesTheSlavesIdentityInOrder) {
  EcatSlave slave{};
  // Unlike the feature and bridge calls, a missing interface counts as success here, so slaves can
  // be added on a master without an external dictionary.
  EXPECT_EQ(EcatMasterODInterfaceSlaveAdd(&master, &slave), 0u) << "no interface: nothing happens";
  ASSERT_EQ(EcatMasterODInterfaceRegister(&master, &kInterface, &user), 0u);
  // Checked after registering, so the answer cannot come from the missing interface.
  EXPECT_EQ(EcatMasterODInterfaceSlaveAdd(&master, nullptr), static_cast<uint32_t>(ECAT_E_INVALIDARG));
  EcatMailBox mailbox{};
  // The two sizes differ so that exchanging output and input would be noticed.
  mailbox.cfgOutSize = 128;
  mailbox.cfgInSize = 256;
  char name[] = "Drive 1";
  struct Case {
    const char* text;
    bool withName, withMailbox;
    Call seen;
    const char* name;
  };
  // Expected order: auto-increment address, fixed address, the reserved 0, vendor, product,
  // revision, serial, output size, input size, and 1 for present. Without a mailbox both sizes
  // become 0, and a null name becomes an empty text.
  const Case cases[] = {
      {"named slave with mailbox", true, true,
       {"slaveAdd", &user, {0xFFFF, 0x1001, 0, 2, 0x1234, 3, 4, 128, 256, 1}}, "Drive 1"},
      {"no name, no mailbox", false, false, {"slaveAdd", &user, {0xFFFF, 0x1001, 0, 2, 0x1234, 3, 4, 0, 0, 1}}, ""},
  };
  for (const Case& c : cases) {
    slave.autoIncAddress = 0xFFFF;
    slave.fixedAddress = 0x1001;
    slave.vendorId = 2;
    slave.productCode = 0x1234;
    slave.revisionNo = 3;
    slave.serialNo = 4;
    slave.name = c.withName ? name : nullptr;
    slave.mailbox = c.withMailbox ? &mailbox : nullptr;
    gCalls.clear();
    EXPECT_EQ(EcatMasterODInterfaceSlaveAdd(&master, &slave), 0u) << c.text;
    // The return value alone proves little, since 0 is also the answer without an interface; the
    // record shows that the call arrived.
    ASSERT_EQ(gCalls.size(), 1u) << c.text;
    EXPECT_EQ(gCalls[0], c.seen) << c.text;
    EXPECT_EQ(gTexts[1], c.name) << c.text;
    EXPECT_FALSE(gTexts[0].empty()) << c.text << ": a placeholder type name";
  }
  // The build's table hands every slave the master adds to the interface.
  gCalls.clear();
  // Goes through the hook table instead of calling the function directly. The slave still has the
  // last case's state, with neither name nor mailbox, and the interface is still registered.
  EXPECT_EQ(EcatMasterMasterOdHooksOfBuild()->slaveAdd(&master, &slave), 0u);
  EXPECT_EQ(gCalls.size(), 1u);
}

}  // namespace
