// Library start, master creator, the per-master modules, the interface frame
// and the library functions without a master.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/ecat_api_frame.h"
#include "common/ecat_handles.h"
#include "ecatmqel/ecatmqel.h"
#include "modules/ecatcreator/src/ecatcreator/ecatcreator.h"
#include "modules/ecatextdriver/src/ecatextdriver/ecatextdriver.h"
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniprovider.h"
#include "modules/ecatmasterthreads/src/ecatmasterthreads/ecatmasterthreads.h"
#include "modules/ecatobjectstorage/src/ecatobjectstorage/ecatobjectstorage.h"
#include "src_impl/ecatmaster_impl/ecatbitfield.h"
#include "tests/ecat_start_fixture.h"

namespace {

// Turns a handle into its record, or null when the creator does not know it, which is how the
// tests see that a master is gone.
EcatMaster* Find(uint32_t handle) {
  EcatMaster* master = nullptr;
  return EcatMasterCreatorFindMaster(nullptr, handle, &master) == 0 ? master : nullptr;
}

using StartTest = LibraryTest;

TEST_F(StartTest, SourceChoiceMissingFileAndRepeatedStartStop) {
  // The argument beats the variable (which names a missing file).
  ASSERT_EQ(EcatMqelInit(Embedded("Masters=a,b\n").c_str()), 0u);
  uint32_t count = 0;
  EXPECT_EQ(EcatMasterGetConfigurationsCount(&count), 0u);
  EXPECT_EQ(count, 2u);
  // A second start is refused while the library runs, and so is a second stop once it is down.
  EXPECT_EQ(EcatMqelInit(nullptr), 0x8509u);
  EXPECT_EQ(EcatMqelDestroy(), 0u);
  EXPECT_EQ(EcatMqelDestroy(), 0x850Cu);

  // Every creating call fails with 0x8050 until the file exists.
  uint32_t handle = 77;
  // The handle starts as 77, so the check for 0 below proves that a failed call clears it.
  EXPECT_EQ(EcatCreateMaster(&handle), 0x8050u);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(EcatMasterGetConfigurationsCount(&count), 0x8050u);
  char value[16];
  EXPECT_EQ(EcatMasterGetInitParameter(nullptr, nullptr, "Masters", 1, value, sizeof value), 0x8050u);
  EXPECT_EQ(EcatMasterCreatorGet(), nullptr);
  WriteIni("[QELMaster]\nMasters=x\n");
  // No explicit start is needed: the creating call starts the library itself, and the failed
  // attempts before it have left nothing in the way.
  EXPECT_EQ(EcatCreateMaster(&handle), 0u);
  EXPECT_NE(handle, 0u);
  char text[512];
  // Goes in as the buffer size and comes back as the text length without the terminator.
  uint32_t length = sizeof text;
  ASSERT_EQ(EcatMasterGetInitString(nullptr, text, &length), 0u);
  EXPECT_EQ(std::string(text, length), path_);
  // A null buffer with length 0 asks for the size alone.
  uint32_t only = 0;
  EXPECT_EQ(EcatMasterGetInitString(nullptr, nullptr, &only), 0u);
  EXPECT_EQ(only, path_.size());
  // The first argument has to be null; any other pointer is refused even with a good buffer.
  EXPECT_EQ(EcatMasterGetInitString(text, text, &length), 0x8015u);
  EXPECT_EQ(EcatMasterGetInitString(nullptr, nullptr, &length), 0x8002u);
}

TEST_F(StartTest, RacingFirstCallsMakeOneCreator) {
  WriteIni("[QELMaster]\n");
  std::atomic<int> started{0};
  std::atomic<int> already{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // One thread may get 0 and the other seven 0x8509. An unexpected code adds 100 to already,
      // so it cannot be mistaken for a valid count.
      const uint32_t code = EcatMqelInit(nullptr);
      (code == 0 ? started : already) += code == 0 || code == 0x8509u ? 1 : 100;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(already.load(), 7);
}

TEST_F(StartTest, ConfigurationNamesAndInitParameters) {
  // Blanks are dropped, even inside a name, and the empty entry between the two commas does not
  // count, which leaves alpha, beta and gamma.
  WriteIni("[QELMaster]\nMasters= alpha ,beta,,gam ma\nBaseTaskPriority=70\n[beta]\nKey=5\n");
  uint32_t count = 0;
  ASSERT_EQ(EcatMasterGetConfigurationsCount(&count), 0u);
  EXPECT_EQ(count, 3u);
  char name[16];
  uint32_t length = sizeof name;
  ASSERT_EQ(EcatMasterGetConfigurationName(2, name, &length), 0u);
  EXPECT_STREQ(name, "gamma");
  // On success the length includes the terminator: 5 + 1 for gamma.
  EXPECT_EQ(length, 6u);
  length = sizeof name;
  EXPECT_EQ(EcatMasterGetConfigurationName(3, name, &length), 0x8002u);
  // One byte too few for alpha and its terminator. The call fails and reports the 6 bytes needed.
  length = 5;
  EXPECT_EQ(EcatMasterGetConfigurationName(0, name, &length), 0x8027u);
  EXPECT_EQ(length, 6u);
  // The size query for beta, again with the terminator.
  length = 0;
  EXPECT_EQ(EcatMasterGetConfigurationName(1, nullptr, &length), 0u);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(EcatMasterGetConfigurationName(0, name, nullptr), 0x8015u);

  int32_t value = 0;
  // A null section and an empty one both lead to the main section.
  for (const char* section : {static_cast<const char*>(nullptr), ""}) {
    value = 0;
    // Kind 2 stores the value as an integer of the given 4 bytes, where kind 1 above was used with
    // a text buffer.
    EXPECT_EQ(EcatMasterGetInitParameter(nullptr, section, "BaseTaskPriority", 2, &value, 4), 0u);
    EXPECT_EQ(value, 70);
  }
  EXPECT_EQ(EcatMasterGetInitParameter(nullptr, "beta", "Key", 2, &value, 4), 0u);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(EcatMasterGetInitParameter(&value, "beta", "Key", 2, &value, 4), 0x8002u);
  EXPECT_EQ(EcatMasterGetInitParameter(nullptr, "beta", nullptr, 2, &value, 4), 0x8002u);
  EXPECT_EQ(EcatMasterGetInitParameter(nullptr, "beta", "Key", 2, &value, 0), 0x8002u);
}

TEST(MasterNames, SplitTable) {
  struct Case {
    const char* value;
    bool full;  // the buffer holds the value alone, without terminator
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"", false, {}},
      {" , ,\t", false, {}},
      {"a", false, {"a"}},
      {" alpha ,beta,,gam ma", false, {"alpha", "beta", "gamma"}},
      {"x\r\n,y,", false, {"x", "y"}},
      // The last byte of a full buffer becomes the terminator: the last name
      // is cut, or dropped when nothing of it is left.
      {"zzzzzzzz", true, {"zzzzzzz"}},
      {"abc,de,f", true, {"abc", "de"}},
      {"a b,cd", true, {"ab", "c"}},
  };
  for (const Case& c : cases) {
    // A full buffer has exactly as many bytes as the text, so there is no zero behind it. The
    // others are padded with zeros.
    std::vector<char> buffer(c.full ? std::strlen(c.value) : ECAT_MASTERS_VALUE_SIZE, '\0');
    std::memcpy(buffer.data(), c.value, std::strlen(c.value));
    // The split works in place: the names end up packed at the front of the buffer, each with its
    // own terminator.
    ASSERT_EQ(EcatSplitMasterNames(buffer.data(), static_cast<uint32_t>(buffer.size())), c.names.size()) << c.value;
    size_t at = 0;
    for (const std::string& expected : c.names) {
      // Bounded by the rest of the buffer, so a missing terminator shows as a failed check and not
      // as a read past the end.
      const size_t length = strnlen(&buffer[at], buffer.size() - at);
      ASSERT_LT(length, buffer.size() - at) << c.value << ": a name without terminator";
      EXPECT_EQ(std::string(&buffer[at], length), expected) << c.value;
      // Steps over the name and its terminator. For "a b,cd" the buffer holds ab, zero, c, zero,
      // so the second name starts at 3.
      at += length + 1;
    }
  }
}

using CreatorTest = LibraryTest;

TEST_F(CreatorTest, DefaultMasterIsSharedAndNamedMastersAreNew) {
  // One folder is given without a closing slash and one with it; both come out with exactly one.
  WriteIni("[QELMaster]\nDefaultFolder=/srv/qel\n[cell]\nDefaultFolder=/cell/\n");
  uint32_t first = 0, second = 0, third = 0;
  ASSERT_EQ(EcatCreateMaster(&first), 0u);
  ASSERT_EQ(EcatCreateMaster(&second), 0u);
  ASSERT_EQ(EcatCreateMasterEx(nullptr, &third), 0u);
  // Three calls gave one shared master, which therefore takes three frees before it goes.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first, third);
  EXPECT_STREQ(Find(first)->defaultFolder, "/srv/qel/");
  EXPECT_STREQ(Find(first)->configName, "QELMaster");

  uint32_t cellA = 0, cellB = 0;
  ASSERT_EQ(EcatCreateMasterEx("cell", &cellA), 0u);
  ASSERT_EQ(EcatCreateMasterEx("cell", &cellB), 0u);
  EXPECT_NE(cellA, cellB);
  EXPECT_STREQ(Find(cellA)->defaultFolder, "/cell/");
  uint32_t byIndex = 0;
  EXPECT_EQ(EcatMasterCreatorGetMasterByIndex(nullptr, 1, &byIndex), 0u);
  // Indexes follow the order of creation: the default master is 0, cellA 1 and cellB 2, so 3 is
  // past the end.
  EXPECT_EQ(byIndex, cellA);
  EXPECT_EQ(EcatMasterCreatorGetMasterByIndex(nullptr, 3, &byIndex), 0x8002u);

  EXPECT_EQ(EcatFreeMaster(first), 0u);
  EXPECT_EQ(EcatFreeMaster(first), 0u);
  // Two of the three uses are given back and the master is still there.
  EXPECT_NE(Find(first), nullptr);
  EXPECT_EQ(EcatFreeMaster(first), 0u);
  EXPECT_EQ(Find(first), nullptr);
  EXPECT_EQ(EcatFreeMaster(cellA), 0u);

  // A freed handle is refused everywhere; freeing it again is ignored.
  EcatMaster* master = nullptr;
  // Cleared handles must fail in the direct lookup, in the related lookup and in an interface call
  // alike.
  EXPECT_EQ(EcatMasterCreatorFindMaster(nullptr, cellA, &master), 0x8002u);
  uint32_t owner = 0;
  EXPECT_EQ(EcatMasterCreatorFindRelatedMaster(nullptr, cellA, ECAT_STORAGE_MASTERS, &owner, &master), 0x8002u);
  char about[1024];
  uint32_t length = sizeof about;
  EXPECT_EQ(EcatMasterAbout(cellA, about, &length), 0x8002u);
  EXPECT_EQ(EcatFreeMaster(cellA), 0u);
  // Handle 0 is an error, unlike a handle that was valid once.
  EXPECT_EQ(EcatFreeMaster(0), 0x8002u);
  // In the table of masters a master's own handle is its key, so the owner found is the handle
  // itself.
  EXPECT_EQ(EcatMasterCreatorFindRelatedMaster(nullptr, cellB, ECAT_STORAGE_MASTERS, &owner, &master), 0u);
  EXPECT_EQ(owner, cellB);
}

TEST_F(CreatorTest, ConfigurationNameLengthsAndBrokenSections) {
  // 255 characters is the longest name accepted; 256 is refused.
  const std::string name255(255, 'n');
  const std::string name256(256, 'n');
  // The broken lines in [bad] must not stop the parser, so the ShareName after them still has to
  // arrive.
  WriteIni("[QELMaster]\n[" + name255 + "]\nDefaultFolder=/long\n[bad]\n=\n[[[\nDefaultFolder\n==x\nShareName=s\n");
  uint32_t handle = 5;
  ASSERT_EQ(EcatCreateMasterEx(name255.c_str(), &handle), 0u);
  EXPECT_STREQ(Find(handle)->defaultFolder, "/long/");
  // Set again to a value other than 0, so that the check after the failing call means something.
  handle = 5;
  EXPECT_EQ(EcatCreateMasterEx(name256.c_str(), &handle), 0x8002u);
  EXPECT_EQ(handle, 0u);
  ASSERT_EQ(EcatCreateMasterEx("bad", &handle), 0u);
  EXPECT_STREQ(Find(handle)->shareName, "s");
  // The parse hooks ran once and are gone: a second parse finds none.
  EcatObject* object = Find(handle)->object;
  // Starts as 0, so the 1 expected below must come from the call.
  uint8_t empty = 0;
  ASSERT_EQ(EcatObjectIsCallbackEmpty(object, ECAT_INIPROVIDER_ONINIPARSESTART, &empty), 0u);
  EXPECT_EQ(empty, 1u);
  ASSERT_EQ(EcatObjectIsCallbackEmpty(object, ECAT_INIPROVIDER_ONINIPARSEDONE, &empty), 0u);
  EXPECT_EQ(empty, 1u);
}

// The keys written to the section and the priorities expected from them. The kinds are numbered
// the other way round: 2 is rt, 1 normal and 0 low.
struct ThreadCase {
  const char* keys;
  uint16_t rt, normal, low;
};

TEST_F(CreatorTest, ThreadParametersFromTheMastersSection) {
  // The priorities are offsets from a base: with 80, rt is 80 + 12 and the others 80 + 8. A
  // priority given directly, such as 70, replaces the sum, and a normalizer of 3 replaces the 8,
  // giving 83. The first row fits a base of 83.
  const ThreadCase cases[] = {
      {"", 95, 91, 91},
      {"BaseTaskPriority=80\n", 92, 88, 88},
      {"Threads.RT.Priority=70\nThreads.BasePriority=50\n", 70, 58, 58},
      {"Threads.Normal.Normalizer=3\nBaseTaskPriority=80\n", 92, 83, 88},
  };
  for (const ThreadCase& c : cases) {
    // Stack is set for the low kind and affinity for rt, so the checks below also show that a
    // setting does not spill over to other kinds.
    WriteIni(std::string("[QELMaster]\n[m]\n") + c.keys + "Threads.Low.Stack=65536\nThreads.RT.Affinity=2\n");
    // The library is started and stopped in every round, so that each case reads its own INI text.
    ASSERT_EQ(EcatMqelInit(nullptr), 0u);
    uint32_t handle = 0;
    ASSERT_EQ(EcatCreateMasterEx("m", &handle), 0u);
    EcatObject* object = Find(handle)->object;
    uint16_t priority[3] = {};
    uint32_t stack[4] = {}, affinity[4] = {};
    for (uint32_t kind = 0; kind < 4; ++kind) {
      uint16_t p = 0;
      ASSERT_EQ(EcatObjectServiceCall<EcatThreadPriorityFn>(object, ECAT_MASTERTHREADS_ONGETTHREADPRIORITY, kind, &p), 0u);
      // Kind 3 has to answer as well, but its priority is not compared.
      if (kind < 3) priority[kind] = p;
      EcatObjectServiceCall<EcatThreadValueFn>(object, ECAT_MASTERTHREADS_ONGETTHREADSTACKSIZE, kind, &stack[kind]);
      EcatObjectServiceCall<EcatThreadValueFn>(object, ECAT_MASTERTHREADS_ONGETTHREADAFFINITY, kind, &affinity[kind]);
    }
    EXPECT_EQ(priority[2], c.rt) << c.keys;
    EXPECT_EQ(priority[1], c.normal) << c.keys;
    EXPECT_EQ(priority[0], c.low) << c.keys;
    EXPECT_EQ(stack[0], 65536u);
    EXPECT_EQ(stack[1], 1063936u);
    EXPECT_EQ(stack[2], 1063936u);
    EXPECT_EQ(stack[3], 1063936u);
    EXPECT_EQ(affinity[2], 2u);
    EXPECT_EQ(affinity[0] + affinity[1] + affinity[3], 0u);
    ASSERT_EQ(EcatMqelDestroy(), 0u);
  }
}

TEST_F(CreatorTest, ObjectStorageTables) {
  WriteIni("[QELMaster]\n");
  ASSERT_EQ(EcatMqelInit(nullptr), 0u);
  EcatObject* creator = EcatMasterCreatorGet();
  // The same key may be stored twice. The older value is found first, and each removal takes away
  // one entry.
  EXPECT_EQ(EcatStorageCallAdd(creator, 9, 1, 100), 0u);
  EXPECT_EQ(EcatStorageCallAdd(creator, 9, 1, 200), 0u);
  uint32_t value = 0;
  EXPECT_EQ(EcatStorageCallFindRelated(creator, 9, 1, &value), 0u);
  EXPECT_EQ(value, 100u);
  EXPECT_EQ(EcatStorageCallRemove(creator, 9, 1), 0u);
  EXPECT_EQ(EcatStorageCallFindRelated(creator, 9, 1, &value), 0u);
  EXPECT_EQ(value, 200u);
  EXPECT_EQ(EcatStorageCallRemove(creator, 9, 1), 0u);
  // Both entries are gone, so a third removal finds nothing.
  EXPECT_EQ(EcatStorageCallRemove(creator, 9, 1), 0x8002u);

  // The six odd keys get the value 1 and the five even keys the value 0.
  for (uint32_t key = 1; key <= 11; ++key) ASSERT_EQ(EcatStorageCallAdd(creator, key, 4, key % 2), 0u);
  // The storage has no accessor for its tables, so the test takes its record from the user pointer
  // of the first callback on the add chain.
  const auto* storage = static_cast<const EcatObjectStorage*>(
      EcatObjectFindChain(creator, ECAT_OBJECTSTORAGE_ADD)->first->user);
  // Eleven entries with room for 20: the table makes room ahead of need.
  EXPECT_EQ(storage->tables[4].capacity, 20u);
  EXPECT_EQ(storage->tables[4].count, 11u);
  // Clearing goes by the stored value, not by the key: the six entries with value 1 go and five
  // stay. By key a single entry would have gone.
  EXPECT_EQ(EcatStorageCallClear(creator, 1, 4), 0u);
  EXPECT_EQ(storage->tables[4].count, 5u);

  struct Bad {
    uint32_t key, table, code;
  };
  // Key 0 and table number 5 are refused by all four operations, each with its own code. Table 4,
  // used above, is valid.
  for (const Bad& bad : {Bad{0, 1, 0x8015}, Bad{1, 5, 0x8002}}) {
    EXPECT_EQ(EcatStorageCallAdd(creator, bad.key, bad.table, 1), bad.code);
    EXPECT_EQ(EcatStorageCallRemove(creator, bad.key, bad.table), bad.code);
    EXPECT_EQ(EcatStorageCallFindRelated(creator, bad.key, bad.table, &value), bad.code);
    EXPECT_EQ(EcatStorageCallClear(creator, bad.key, bad.table), bad.code);
  }
  EXPECT_EQ(EcatStorageCallFindRelated(creator, 1, 0, nullptr), 0x8015u);
}

// A creation hook that holds the first default build until released, and
// may fail it.
struct Gate {
  // Counts the hook calls. It tells the test that the first build is under way, and later how many
  // builds there were.
  std::atomic<int> entered{0};
  std::atomic<bool> release{false};
  uint32_t firstResult = 0;
};

// Runs in the thread that builds the master. The increment returns the old count, so just the
// first build waits for release and gets firstResult; later ones pass at once with 0.
uint32_t GateHook(void* user, EcatObject*) {
  auto* gate = static_cast<Gate*>(user);
  if (gate->entered++ != 0) return 0;
  while (!gate->release.load()) std::this_thread::yield();
  return gate->firstResult;
}

class DefaultBuildTest : public LibraryTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(DefaultBuildTest, ConcurrentCallerWaitsForTheBuild) {
  WriteIni("[QELMaster]\n");
  ASSERT_EQ(EcatMqelInit(nullptr), 0u);
  Gate gate;
  gate.firstResult = GetParam();
  // The hook gets the address of the local gate, so both threads are joined before this function
  // returns.
  ASSERT_EQ(EcatObjectAttach(EcatMasterCreatorGet(), ECAT_CREATOR_ONMASTERCREATE, EcatObjectCallbackOf(&GateHook),
                             &gate, 200),
            0u);
  uint32_t firstHandle = 0, secondHandle = 0;
  // Both start as 1, so a result that was not written cannot pass for success.
  uint32_t firstCode = 1, secondCode = 1;
  std::thread first([&] { firstCode = EcatCreateMaster(&firstHandle); });
  while (gate.entered.load() == 0) std::this_thread::yield();
  // The second thread starts after the first is known to be inside the hook, which fixes who
  // builds and who waits.
  std::atomic<bool> secondDone{false};
  std::thread second([&] {
    secondCode = EcatCreateMaster(&secondHandle);
    secondDone = true;
  });
  // The second caller must not return with the half-built master.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A slow machine cannot make this check fail wrongly, since the gate is still closed. The pause
  // just gives a caller that returns too early time to show it.
  EXPECT_FALSE(secondDone.load());
  // Has to come before the joins, as the first thread spins in the hook until it is set.
  gate.release = true;
  first.join();
  second.join();
  EXPECT_EQ(secondCode, 0u);
  ASSERT_NE(Find(secondHandle), nullptr);
  if (GetParam() == 0) {
    EXPECT_EQ(firstCode, 0u);
    EXPECT_EQ(firstHandle, secondHandle);
    // Each caller holds one use of the shared master, so one free must not remove it.
    EXPECT_EQ(EcatFreeMaster(firstHandle), 0u);
    EXPECT_NE(Find(secondHandle), nullptr);  // still shared once
  } else {
    // The hook's code reaches the first caller unchanged, and its handle is cleared.
    EXPECT_EQ(firstCode, GetParam());
    EXPECT_EQ(firstHandle, 0u);
    EXPECT_EQ(gate.entered.load(), 2);  // the second caller built its own
  }
}

// 0 lets the first build succeed, and 0x8003 makes it fail.
INSTANTIATE_TEST_SUITE_P(Outcomes, DefaultBuildTest, testing::Values(0u, 0x8003u));

TEST_F(CreatorTest, ExternalDriversOnThisPlatform) {
  // The key is the name of the driver and the value its library. The first slave below carries the
  // same name, the second has no such key.
  WriteIni("[QELMaster]\nvcom=/opt/drivers/libvcom.so\n");
  uint32_t handle = 0;
  ASSERT_EQ(EcatCreateMaster(&handle), 0u);
  EcatMaster* master = Find(handle);
  // Recording is switched on so that the message of the failed load can be read back.
  ASSERT_EQ(EcatErrorSetTraceMode(&master->trace, 1, 1), 0u);
  EcatErrorSetTraceCategories(&master->trace, 0xFFFF, 0xFFFF);
  EcatExtSlave slaves[2] = {};
  slaves[0].name = "vcom";
  slaves[0].fixedAddress = 1001;
  slaves[1].name = "plain";
  // The array is local while the master lives until TearDown, so the pointer is taken out again at
  // the end of the test.
  master->extSlaves = slaves;
  master->extSlaveCount = 2;

  // The argument is the slave's index. The library file cannot be loaded, so the call fails.
  EXPECT_EQ(EcatObjectServiceCall<EcatExtSlaveFn>(master->object, ECAT_EXTDRIVER_ONINIT, 0u), 0x8004u);
  char line[256];
  uint32_t length = 0;
  ASSERT_EQ(EcatErrorGetErrorDesc(&master->trace, nullptr, nullptr, line, sizeof line, &length), 0u);
  EXPECT_NE(std::string(line, length).find("1001(Fix addr.) Can't load /opt/drivers/libvcom.so driver\n\r"),
            std::string::npos);
  // No second line is waiting: the failed load was reported once.
  EXPECT_EQ(EcatErrorGetErrorDesc(&master->trace, nullptr, nullptr, line, sizeof line, &length), 2u);
  EXPECT_EQ(slaves[0].gateway, nullptr);
  // With two slaves, 2 is the first index out of range.
  EXPECT_EQ(EcatObjectServiceCall<EcatExtSlaveFn>(master->object, ECAT_EXTDRIVER_ONINIT, 2u), 0x8002u);

  // Slave 1 has no loaded driver, so starting and stopping it fails in another way than a bad
  // index does.
  for (uint32_t id : {ECAT_EXTDRIVER_ONSTART, ECAT_EXTDRIVER_ONSTOP}) {
    EXPECT_EQ(EcatObjectServiceCall<EcatExtSlaveFn>(master->object, id, 1u), 0x850Cu);
    EXPECT_EQ(EcatObjectServiceCall<EcatExtSlaveFn>(master->object, id, 2u), 0x8002u);
  }
  // Set by hand, so that the reset to 0 by the free call can be seen.
  master->externalGateways = 1;
  EXPECT_EQ(EcatObjectServiceCall<EcatExtFreeFn>(master->object, ECAT_EXTDRIVER_ONFREE), 0u);
  EXPECT_EQ(master->externalGateways, 0u);
  master->extSlaves = nullptr;
  master->extSlaveCount = 0;
}

using FrameTest = LibraryTest;

TEST_F(FrameTest, CallsBeforeAnyCreatingCall) {
  uint32_t out = 0;
  char text[64];
  uint32_t length = sizeof text;
  // A handle that could be valid gives 0x9008 while no library runs. Handle 0 is refused as a bad
  // argument before that.
  EXPECT_EQ(EcatMasterAbout(1, text, &length), 0x9008u);
  EXPECT_EQ(EcatMasterAbout(0, text, &length), 0x8002u);
  EXPECT_EQ(EcatSyncQueueCreate(1, 4, &out), 0x9008u);
  EXPECT_EQ(EcatSyncQueueWait(1, 0, &out), 0x9008u);
  EXPECT_EQ(EcatSyncQueueDestroy(1), 0x9008u);
  EXPECT_EQ(EcatMasterEventHandlerCreate(1, 1, &out), 0x9008u);
  EXPECT_EQ(EcatMasterEventHandlerAttach(1), 0x9008u);
  EXPECT_EQ(EcatMasterEventProviderGenerateEvent(1, 0, 0, 0, 0), 0x9008u);
  EXPECT_EQ(EcatMasterGetInitString(nullptr, text, &length), 0x9008u);
  // Size 0 answers without starting the library.
  EXPECT_EQ(ApiEcatGetMasterProcessTasksList(nullptr, text, 0), 4u);
  // None of the calls above may have started the library on the way.
  EXPECT_EQ(EcatMasterCreatorGet(), nullptr);

  uint32_t version = 0, build = 0;
  EXPECT_EQ(EcatGetMasterVersion(&version, &build), 0u);
  EXPECT_EQ(version, 0x00010006u);
  EXPECT_EQ(build, 0xDCBA0000u);
  // The build number may be left out, the version may not.
  EXPECT_EQ(EcatGetMasterVersion(&version, nullptr), 0u);
  EXPECT_EQ(EcatGetMasterVersion(nullptr, &build), 0x8015u);
  EXPECT_EQ(EcatGetErrorMessage(0x8509, text, sizeof text, &length), 0u);
  EXPECT_STREQ(text, "Master library already initialized");
}

TEST_F(FrameTest, StateChecksComeInOrderAndTheLockIsHeld) {
  WriteIni("[QELMaster]\n[QELMasterRPC]\nProcessTaskList=taskA,taskB\n");
  uint32_t handle = 0;
  ASSERT_EQ(EcatCreateMaster(&handle), 0u);
  EcatMaster* master = Find(handle);
  const uint32_t all = ECAT_API_CONFIGURED | ECAT_API_CONNECTED | ECAT_API_STARTED;
  // Runs the frame with all three states required. 0x1234 means the body ran with the lock held,
  // 0x4321 that it ran without, and anything else is the frame's refusal.
  auto call = [&](EcatApiLock lock) {
    return EcatApiFrame(handle, all, lock, [&](EcatMaster* m) -> uint32_t {
      EcatCriticalSection* named = lock == EcatApiLock::Master ? m->lock : m->lockEx;
      // Held by this thread: taking it again from another thread fails.
      uint32_t held = 0;
      // Another thread has to try, because a lock that its owner may enter again would let this
      // one in and prove nothing.
      std::thread([&] {
        held = EcatTryEnterCriticalSection(named) ? 0u : 1u;
        if (held == 0) EcatLeaveCriticalSection(named);
      }).join();
      return held != 0 ? 0x1234u : 0x4321u;
    });
  };
  // Nothing is set yet, and the missing configuration is reported first. The steps below add one
  // state at a time and see the next code: 0x8008 for not connected, then 0x803A for not started.
  EXPECT_EQ(call(EcatApiLock::Master), 0x8007u);
  // The low four bits of 0x20 are 0, so the master still counts as not configured, while 0x02 is
  // enough.
  master->configFlags = 0x20;  // the nibble counts, not the word
  EXPECT_EQ(call(EcatApiLock::Master), 0x8007u);
  master->configFlags = 0x02;
  EXPECT_EQ(call(EcatApiLock::Master), 0x8008u);
  // Connected: a table whose adapter reports open.
  tagEcatDriver opened{};
  opened.IsOpened = [](void*, uint8_t* open) -> uint32_t {
    *open = 1;
    return 0;
  };
  opened.Close = [](void*) -> uint32_t { return 0; };
  master->driver = &opened;
  EXPECT_EQ(call(EcatApiLock::Master), 0x803Au);
  // No thread runs behind this flag, so it is cleared again before the disconnect.
  master->rtThread.started = 1;
  EXPECT_EQ(call(EcatApiLock::Master), 0x1234u);
  EXPECT_EQ(call(EcatApiLock::MasterEx), 0x1234u);
  master->rtThread.started = 0;
  // Done while the local table still exists, because the master outlives this function.
  EXPECT_EQ(EcatMasterDisconnect(master), 0u);

  char about[1024];
  uint32_t length = sizeof about;
  ASSERT_EQ(EcatMasterAbout(handle, about, &length), 0u);
  EXPECT_NE(std::string(about, length).find("QELMaster"), std::string::npos);

  char tasks[8];
  // The filler shows how far the call writes. With size 1 that is the terminator alone, and the
  // second byte stays x.
  std::memset(tasks, 'x', sizeof tasks);
  EXPECT_EQ(ApiEcatGetMasterProcessTasksList(nullptr, tasks, 1), 0u);
  EXPECT_EQ(tasks[0], '\0');
  EXPECT_EQ(tasks[1], 'x');
  EXPECT_EQ(ApiEcatGetMasterProcessTasksList(nullptr, tasks, sizeof tasks), 0u);
  // Eight bytes hold seven characters and the terminator, so taskA,taskB is cut after the first t.
  EXPECT_STREQ(tasks, "taskA,t");
}

TEST(HandleTable, FreedValuesAreNotReusedAtOnce) {
  int a = 0;
  uint32_t first = 0, second = 0;
  ASSERT_EQ(EcatHandleAlloc(ECAT_HANDLE_TEST, &a, &first), 0u);
  EXPECT_EQ(EcatHandleResolve(first, ECAT_HANDLE_TEST), &a);
  // A handle resolves for the type it was made with and gives null for another.
  EXPECT_EQ(EcatHandleResolve(first, ECAT_HANDLE_MASTER), nullptr);
  EcatHandleFree(first);
  EXPECT_EQ(EcatHandleResolve(first, ECAT_HANDLE_TEST), nullptr);
  ASSERT_EQ(EcatHandleAlloc(ECAT_HANDLE_TEST, &a, &second), 0u);
  // A stale handle therefore does not reach the next object at once, even though both calls
  // register the same pointer.
  EXPECT_NE(second, first);
  EXPECT_EQ(EcatHandleResolve(0, ECAT_HANDLE_TEST), nullptr);
  EXPECT_EQ(EcatHandleResolve(0xFFFFFFFFu, ECAT_HANDLE_TEST), nullptr);
  EcatHandleFree(second);
  EcatHandleFree(second);  // ignored
}

// Reference: one bit at a time.
bool Bit(const uint8_t* data, uint32_t index) { return (data[index / 8] >> (index % 8)) & 1u; }

TEST(BitFields, AgainstABitByBitReference) {
  struct Case {
    uint32_t bits, offset;
  };
  // Picked by hand: {3, 6} crosses one byte border, taking bits 6 to 8, while {13, 11} covers bits
  // 11 to 23 and ends exactly on a border.
  std::vector<Case> cases = {{3, 6}, {8, 0}, {8, 4}, {13, 11}, {32, 7}, {63, 1}};
  // Fields that end inside, at and past a byte border, from every bit of it.
  for (uint32_t bits : {1u, 7u, 9u, 64u})
    for (uint32_t offset = 0; offset < 8; ++offset) cases.push_back({bits, offset});
  uint8_t source[16];
  // Gives neighbouring bytes different patterns, so that reading the wrong byte shows. The cast
  // keeps the low byte: for i = 0 the product is 0x111 and 0x11 is stored.
  for (uint32_t i = 0; i < sizeof source; ++i) source[i] = static_cast<uint8_t>(0x5Bu * (i + 3));
  for (const Case& c : cases) {
    // The four functions share one signature and must agree for these widths.
    for (auto get : {&EcatGetVariable, &EcatGetVariableEx, &EcatGetData, &EcatGetDataEx}) {
      // One byte more than the widest field of 64 bits, to catch writes past it.
      uint8_t out[9];
      std::memset(out, 0xA5, sizeof out);
      ASSERT_EQ(get(source, out, c.bits, c.offset), 0u);
      // All 72 bits are compared: those inside the field with the source, the rest with the 0xA5
      // filler that must survive.
      for (uint32_t i = 0; i < 72; ++i) {
        const bool expected = i < c.bits ? Bit(source, c.offset + i) : Bit(std::array<uint8_t, 9>{0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5}.data(), i);
        ASSERT_EQ(Bit(out, i), expected) << c.bits << "@" << c.offset << " bit " << i;
      }
    }
    for (auto set : {&EcatSetVariable, &EcatSetVariableEx, &EcatSetData, &EcatSetDataEx}) {
      uint8_t image[16];
      std::memset(image, 0x3C, sizeof image);
      ASSERT_EQ(set(image, source, c.bits, c.offset), 0u);
      for (uint32_t i = 0; i < 128; ++i) {
        const bool inside = i >= c.offset && i < c.offset + c.bits;
        // Bits outside the field keep the filler. Each byte of it is 0x3C, so the position within
        // the byte is enough.
        const bool expected = inside ? Bit(source, i - c.offset) : ((0x3Cu >> (i % 8)) & 1u);
        ASSERT_EQ(Bit(image, i), expected) << c.bits << "@" << c.offset << " bit " << i;
      }
    }
  }
  // 64 bits at offset 5 read exactly 9 bytes (the sanitizer build checks it).
  std::vector<uint8_t> nine(source, source + 9);
  // Offset 5 plus 64 bits makes 69, which needs 9 bytes, exactly what the vector owns.
  uint64_t value = 0;
  EXPECT_EQ(EcatGetVariable(nine.data(), &value, 64, 5), 0u);
  // Bit 0 is clear and the other seven are set, so the check below shows that a read of one bit
  // replaces that bit and leaves its neighbours.
  uint8_t one = 0xFE;
  EXPECT_EQ(EcatGetVariable(source + 1, &one, 1, 0), 0u);
  EXPECT_EQ(one, 0xFEu | (source[1] & 1u));

  uint8_t buffer[9] = {};
  // The variable functions take 1 to 64 bits, so both values just outside are refused.
  for (uint32_t bits : {0u, 65u}) {
    EXPECT_EQ(EcatGetVariable(source, buffer, bits, 0), 0x8002u);
    EXPECT_EQ(EcatSetVariable(buffer, source, bits, 0), 0x8002u);
  }
  // Of the data functions just the width 0 is tested, as no upper limit is expected here.
  EXPECT_EQ(EcatGetData(source, buffer, 0, 0), 0x8002u);
  EXPECT_EQ(EcatSetData(buffer, source, 0, 0), 0x8002u);
  EXPECT_EQ(EcatGetVariable(nullptr, buffer, 8, 0), 0x8015u);
  EXPECT_EQ(EcatSetVariable(buffer, nullptr, 8, 0), 0x8015u);
  EXPECT_EQ(EcatGetData(source, nullptr, 8, 0), 0x8015u);
  EXPECT_EQ(EcatSetData(nullptr, source, 8, 0), 0x8015u);
}

TEST(Events, CreateWaitDestroy) {
  void* event = EcatCreateEvent();
  ASSERT_NE(event, nullptr);
  // Nothing has set the event, so the wait of 1 runs out with the timeout code.
  EXPECT_EQ(EcatWaitEvent(event, 1), 0x8018u);
  EXPECT_EQ(EcatSyncSetEvent(static_cast<EcatSyncEvent*>(event)), 0u);
  // The event was set before the wait began, and the signal must not be lost.
  EXPECT_EQ(EcatWaitEvent(event, 1000), 0u);
  EXPECT_EQ(EcatDestroyEvent(event), 0u);
  EXPECT_EQ(EcatDestroyEvent(nullptr), 0x8015u);
}

}  // namespace

namespace {

using BrokerTest = LibraryTest;

TEST_F(BrokerTest, UnreachableBrokerLeavesTheLibraryUnstarted) {
  broker_.Stop();
  WriteIni("Masters=a\n");
  uint32_t handle = 9;
  // The failed start is reported by the creating call itself, which also clears the handle.
  EXPECT_EQ(EcatCreateMaster(&handle), 0x8001u);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(EcatMasterCreatorGet(), nullptr);
  uint32_t count = 0;
  // The failure is not remembered as a started library: the same code comes back on a second try.
  EXPECT_EQ(EcatMasterGetConfigurationsCount(&count), 0x8001u);
  // The next call starts from the beginning.
  ASSERT_TRUE(broker_.Start());
  // Written again because the INI contains the broker's location, which may differ after the
  // restart.
  WriteIni("Masters=a\n");
  EXPECT_EQ(EcatCreateMaster(&handle), 0u);
  EXPECT_NE(EcatMasterCreatorGet(), nullptr);
}

TEST_F(BrokerTest, MastersAreRegisteredPublishedAndUnregistered) {
  WriteIni("[line]\n");
  uint32_t first = 0, second = 0;
  ASSERT_EQ(EcatCreateMaster(&first), 0u);
  // Asks for at least five lines within the time given. The list is cumulative, which is why later
  // steps index from a remembered size.
  std::vector<std::string> lines = broker_.Requests(5, 2000);
  ASSERT_GE(lines.size(), 5u);
  const std::vector<std::string> created(lines.begin(), lines.begin() + 5);
  // The second number tells the masters apart once they are registered: 1 in these lines and 2 in
  // those of the second master below.
  EXPECT_EQ(created, (std::vector<std::string>{"request 1 0 1", "request 3 1 PerformanceMeasure",
                                               "request 2 1 MASTER_CONFIG", "request 2 1 MASTER_HANDLE",
                                               "request 2 1 MASTER_LIBRARY"}));
  // A second master asks for the measurement too; the broker keeps it with the first.
  const size_t before = lines.size();
  ASSERT_EQ(EcatCreateMasterEx("line", &second), 0u);
  lines = broker_.Requests(before + 4, 2000);
  ASSERT_GE(lines.size(), before + 4);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before),
                                     lines.begin() + static_cast<std::ptrdiff_t>(before + 4)),
            (std::vector<std::string>{"request 1 0 1", "request 3 2 PerformanceMeasure", "request 2 2 MASTER_CONFIG",
                                      "request 2 2 MASTER_HANDLE"}));
  // Gives one further line of the second master time to arrive, so that it is counted in created2
  // and not taken for the first line of the free.
  lines = broker_.Requests(before + 5, 2000);

  const size_t created2 = lines.size();
  EXPECT_EQ(EcatFreeMaster(first), 0u);
  lines = broker_.Requests(created2 + 2, 2000);
  ASSERT_GE(lines.size(), created2 + 2);
  // The measurement is given up before the master itself is unregistered.
  EXPECT_EQ(lines[created2], "request 5 1 PerformanceMeasure");
  EXPECT_EQ(lines[created2 + 1], "request 7 1 ");
  // Stopping the library unregisters the masters that are left.
  EXPECT_EQ(EcatMqelDestroy(), 0u);
  lines = broker_.Requests(created2 + 3, 2000);
  ASSERT_GE(lines.size(), created2 + 3);
  // The second master's unregistration follows directly, with no line that gives up a measurement
  // before it.
  EXPECT_EQ(lines[created2 + 2], "request 7 2 ");
}

}  // namespace
