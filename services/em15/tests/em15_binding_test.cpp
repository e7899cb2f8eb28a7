// The plug-in's master binding: without the library, with an empty object
// under its name (each its own process: NoMasterLibrary.*,
// EmptyMasterLibrary.*), and against the built library over the simulated
// segment: every name bound to its export, the forwarding wrappers, the
// copies of the image, the blocking object-dictionary requests, the server
// binding and the bring-up's refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

#include "em15_fixture.h"
#include "qel_test_support/test_paths.h"

namespace {

using em15_test::Count;
using em15_test::Em15Master;

const char* const kNames[] = {
#define EM15_NAME(name, ...) "Ecat" #name,
    QEL_MASTER_FUNCTIONS(EM15_NAME, EM15_NAME)
#undef EM15_NAME
};
static_assert(sizeof kNames / sizeof kNames[0] == QEL_MASTER_FUNCTION_COUNT);

// An ENI file that the bring-up opens.
std::string ExistingEni() { return ECAT_E2E_ENI; }

QelServiceEMConfig Config(const char* eni, const char* adapter, uint32_t index) {
  QelServiceEMConfig config{};
  config.autoRecoveryTimeoutMs = 100;
  config.cycleTimeUs = 1000;
  config.subCycleTimeUs = 1000;
  config.adapterName = adapter;
  config.adapterIndex = index;
  config.eniPath = eni;
  return config;
}

// Bring-up refusals before any master call, and the first master call
// failing when no master is there.
struct BringUpRow {
  const char* text;
  bool nullMaster;
  const char* eni;
  uint32_t code;
  const char* printed;
};

void CheckBringUpRows(std::initializer_list<BringUpRow> rows) {
  for (const BringUpRow& row : rows) {
    const QelServiceEMConfig config = Config(row.eni, "qel_none", 0);
    uint32_t master = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Ecatmqel15MasterCreate(row.nullMaster ? nullptr : &master, &config), row.code) << row.text;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(row.printed), std::string::npos) << row.text << ": " << out;
    EXPECT_EQ(master, 0u) << row.text;
  }
}

TEST(NoMasterLibrary, EveryCallReportsTheLibraryAndTriesAgain) {
  em15_test::HostForTests();
  testing::internal::CaptureStdout();
  uint8_t state = 0;
  EXPECT_EQ(QELGetMasterState(1, &state), 0x8004u);
  EXPECT_EQ(QELGetMasterState(1, &state), 0x8004u);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Count(out, "Can't load library libecatmqel.so: "), 2u) << out;
  EXPECT_EQ(Count(out, "Can't load library libecatmqel.so\n"), 2u) << out;

  testing::internal::CaptureStdout();
  EXPECT_EQ(QELCreateEvent(), nullptr);
  EXPECT_EQ(QELStartDataLoggingEx(1, nullptr, 0, 0), 0x8004u);
  EcatIniParserEx* engine = nullptr;
  EXPECT_EQ(QELIniParserExCreate(nullptr), 0x8002u);
  EXPECT_EQ(QELIniParserExCreate(&engine), 0x8004u);
  EXPECT_EQ(QELIniParserExDestroy(nullptr), 0x8004u);
  EXPECT_EQ(QELGetOutputsShadow(1, nullptr, 0), 0x8004u) << "the binding comes before the pointer test";
  uint8_t buffer[4];
  EXPECT_EQ(QELStartReadInputs(1, buffer, sizeof buffer), 0x8004u);
  uint16_t count = 0;
  EXPECT_EQ(QELSlaveODGetObjectIndexesLen(1, nullptr, &count, 0), 0x8004u);
  EXPECT_EQ(QELAddAoEObject(1, 0, nullptr, 0, nullptr, 0, 2, 0, 0, nullptr, 0, nullptr, nullptr, nullptr, 0), 0x8004u);
  EXPECT_EQ(QELMasterLoadAPI(), 0x8004u);
  EXPECT_EQ(QELMqelDestroy(), 0x8004u);
  // The server library is not found either.
  EXPECT_EQ(QELMasterServerStop(nullptr), 0x8004u);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Can't load library libecatmrpc.so: "), std::string::npos) << out;

  // An interface needs its hook on the master: nothing is left behind.
  const int64_t live = QelOsalTestLiveAllocations();
  QelEcatmqel15ProcessImageInterface* pi = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(QelEcatmqel15ProcessImageCreate(&pi, 1), 0x8004u);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(pi, nullptr);
  EXPECT_EQ(QelOsalTestLiveAllocations(), live);

  const std::string eni = ExistingEni();
  CheckBringUpRows({
      {"null master", true, eni.c_str(), 0x8002u, "Error: p_master is NULL or ENI_name is NULL."},
      {"null ENI", false, nullptr, 0x8002u, "Error: p_master is NULL or ENI_name is NULL."},
      {"no such file", false, "/nonexistent/eni.xml", 0x8002u, "Failed to open /nonexistent/eni.xml file. \n"},
      {"no master library", false, eni.c_str(), 0x8004u, "Can't get master version: 0x8004 (Unknown)\n"},
  });
}

// A shared object under the master's name that exports nothing.
TEST(EmptyMasterLibrary, EveryNameIsReportedMissing) {
  em15_test::HostForTests();
  const char* folder = getenv("EM15_EMPTY_LIBRARY_DIR");
  ASSERT_NE(folder, nullptr);
  ASSERT_NE(dlopen((std::string(folder) + "/libecatmqel.so").c_str(), RTLD_NOW | RTLD_GLOBAL), nullptr) << dlerror();
  testing::internal::CaptureStdout();
  uint8_t state = 0;
  EXPECT_EQ(QELGetMasterState(1, &state), 0x8004u);
  EXPECT_EQ(QELCreateEvent(), nullptr);
  EXPECT_EQ(QELMasterLoadAPI(), 0x8004u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Count(out, "Can't load library"), 0u) << out;
  EXPECT_NE(out.find("Can't get procedure EcatGetMasterState address\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Can't get procedure EcatCreateEvent address\n"), std::string::npos) << out;
  // The walk stops at the list's first name.
  EXPECT_EQ(Count(out, "Can't get procedure EcatAddTraceMessage address\n"), 1u) << out;
  EXPECT_EQ(Count(out, "Can't get procedure EcatAoECommandAdd address\n"), 0u) << out;
}

// The record behind an entry handle read without the master: which values
// each flag copies, and how many bytes a bit length makes.
TEST(EntryDescriptionVol, CopiesWhatTheFlagsHoldInWholeBytes) {
  uint8_t held[3][4] = {{0xD1, 0xD2, 0xD3, 0xD4}, {0xA1, 0xA2, 0xA3, 0xA4}, {0xB1, 0xB2, 0xB3, 0xB4}};
  char name[] = "Position";
  EcatSlaveODEntryDesc entry{};
  entry.name = name;
  entry.dataType = 7;
  entry.access = 0x3F;
  entry.unitType = 0x00FD0000u;
  entry.defaultValue = held[0];
  entry.maximum = held[1];
  entry.minimum = held[2];
  struct Row {
    const char* text;
    uint8_t flags;
    uint16_t bitLength;
    uint32_t bytes;  // copied of each flagged value
  };
  const Row rows[] = {
      {"default only, 12 bits", ECAT_OD_VALUEINFO_DEFAULT, 12, 2},
      {"maximum and minimum, 32 bits", ECAT_OD_VALUEINFO_MAXIMUM | ECAT_OD_VALUEINFO_MINIMUM, 32, 4},
      {"all, one bit", 0x78, 1, 1},
      {"all, no bits", 0x78, 0, 0},
  };
  for (const Row& row : rows) {
    entry.valueInfo = row.flags;
    uint8_t out[3][4];
    std::memset(out, 0xEE, sizeof out);
    uint8_t info = 0;
    uint16_t type = 0, access = 0;
    uint32_t unit = 0;
    char text[5];
    ASSERT_EQ(QELSlaveODGetEntryDescriptionVol(0, &entry, row.bitLength, &info, &type, &access, &unit, out[0], out[1],
                                               out[2], sizeof text, text),
              0u)
        << row.text;
    EXPECT_EQ(info, row.flags) << row.text;
    EXPECT_EQ(type, 7u);
    EXPECT_EQ(access, 0x3Fu);
    EXPECT_EQ(unit, (row.flags & ECAT_OD_VALUEINFO_UNIT) != 0 ? 0x00FD0000u : 0u) << row.text;
    EXPECT_STREQ(text, "Posi") << "ended at length - 1";
    const uint8_t flagOf[3] = {ECAT_OD_VALUEINFO_DEFAULT, ECAT_OD_VALUEINFO_MAXIMUM, ECAT_OD_VALUEINFO_MINIMUM};
    for (int v = 0; v < 3; ++v) {
      const uint32_t copied = (row.flags & flagOf[v]) != 0 ? row.bytes : 0;
      for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(out[v][i], i < copied ? held[v][i] : 0xEE) << row.text << " value " << v << " byte " << i;
      }
    }
  }
  EXPECT_EQ(QELSlaveODGetEntryDescriptionRelease(0, nullptr), 0x8002u);
  EXPECT_EQ(QELSlaveODGetEntryDescriptionRelease(0, &entry), 0u);
}

// The wrapper and the master's export called with the same value-initialised
// arguments (handle 0, null pointers): the same answer.
template <typename R, typename... A>
void CompareOnZeros(const char* name, R (*wrapper)(A...), R (*direct)(A...)) {
  ASSERT_NE(direct, nullptr) << name << " is not exported";
  std::tuple<A...> arguments{};
  if constexpr (std::is_pointer_v<R>) {
    R a = std::apply(wrapper, arguments);
    R b = std::apply(direct, arguments);
    EXPECT_EQ(a != nullptr, b != nullptr) << name;
    for (R event : {a, b}) {
      if (event != nullptr) {
        EXPECT_EQ(QELDestroyEvent(event), 0u) << name;
      }
    }
  } else {
    EXPECT_EQ(std::apply(wrapper, arguments), std::apply(direct, arguments)) << name;
  }
}

class BuiltLibrary : public Em15Master {};

// Every name binds to the library's own export, and each forwarding wrapper
// answers as the export does for the same arguments.
TEST_F(BuiltLibrary, EveryNameBindsToItsExportAndForwards) {
  EXPECT_EQ(QELMasterLoadAPI(), 0u);
  for (const char* name : kNames) {
    void* entry = nullptr;
    EXPECT_EQ(QELGetFunctionPtr(&entry, name), 1) << name;
    EXPECT_EQ(entry, dlsym(library_, name)) << name;
  }
  EXPECT_STREQ(QELGetMasterModuleNamePtr(), "libecatmqel.so");
  testing::internal::CaptureStdout();
  void* missing = &missing;
  EXPECT_EQ(QELGetFunctionPtr(&missing, "EcatNoSuchName"), 0);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can't get procedure EcatNoSuchName address\n");

  // Before the library is started (its start is left out): handle 0, null
  // pointers.
#define EM15_SAME(name, count)                                                              \
  if (std::strcmp("Ecat" #name, "EcatMqelInit") != 0) {                                     \
    CompareOnZeros("Ecat" #name, &::QEL##name,                                              \
                   reinterpret_cast<decltype(&::Ecat##name)>(dlsym(library_, "Ecat" #name))); \
  } else {                                                                                  \
  }
#define EM15_SKIP(name)
  QEL_MASTER_FUNCTIONS(EM15_SAME, EM15_SKIP)
#undef EM15_SAME
#undef EM15_SKIP

  // The shutdown gives the library's answer (not started: 0x850C), closes
  // it and clears every entry; the next call opens and binds it again.
  EXPECT_EQ(QELMqelDestroy(), 0x850Cu);
  testing::internal::CaptureStdout();
  EXPECT_EQ(QELMasterLoadAPI(), 0u);
  uint32_t version = 0, build = 0;
  EXPECT_EQ(QELGetMasterVersion(&version, &build), 0u);
  EXPECT_EQ(version, ECAT_MASTER_VERSION);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The copies of the image against a master exchanging with the segment: a
// size one byte short is refused before the master is asked, the right size
// copies what the segment produced (inputs) and what was handed back last
// (outputs); the shadow copies likewise.
TEST_F(BuiltLibrary, CopiesOfTheImageTakeOnlyItsOwnSize) {
  // The application's image is the only writer of the outputs here: a task
  // writing the bus side as well would be a second writer, unsynchronised
  // with the copies by design.
  exchanging_ = false;
  ASSERT_NO_FATAL_FAILURE(UpToOperational());
  uint16_t inputs = 0, outputs = 0;
  ASSERT_EQ(QELGetProcessImageSize(master_, &inputs, &outputs), 0u);
  std::vector<uint8_t> in(inputs + 1u, 0xEE), out(outputs + 1u, 0xEE);
  auto inputsOnly = [&] { return ecat_e2e::Load32(in.data() + ecat_e2e::kInputsOnlyInputs + 4); };
  // The application's output image holds what was handed back last.
  constexpr uint32_t kMark = 0x6C6B6A69u;
  ASSERT_EQ(QELStartWriteOutputs(master_, out.data(), outputs), 0u);
  ecat_e2e::Store32(out.data() + ecat_e2e::kInOutOutputs, kMark);
  ASSERT_FALSE(ECAT_FAILED(QELDoneWriteOutputs(master_, out.data(), outputs)));
  auto marked = [&] { return ecat_e2e::Load32(out.data() + ecat_e2e::kInOutOutputs) == kMark; };
  // The shadow follows the bus side, which holds what was handed back last.
  auto busSide = marked;

  struct Row {
    const char* text;
    std::function<uint32_t(uint32_t size)> copy;
    std::function<uint32_t()> done;  // null: nothing to end
    uint32_t size;
    std::function<bool()> copied;
  };
  const Row rows[] = {
      {"StartReadInputs", [&](uint32_t n) { return QELStartReadInputs(master_, in.data(), uint16_t(n)); },
       [&] { return QELDoneReadInputs(master_); }, inputs, [&] { return inputsOnly() == ecatsim::kProcessDataChecksumSeed; }},
      {"StartReadInputsExDw", [&](uint32_t n) { return QELStartReadInputsExDw(master_, in.data(), n); },
       [&] { return QELDoneReadInputsEx(master_); }, inputs, [&] { return inputsOnly() == ecatsim::kProcessDataChecksumSeed; }},
      {"StartWriteOutputs", [&](uint32_t n) { return QELStartWriteOutputs(master_, out.data(), uint16_t(n)); },
       [&] { return QELDoneWriteOutputs(master_, nullptr, 0); }, outputs, marked},
      {"StartWriteOutputsDw", [&](uint32_t n) { return QELStartWriteOutputsDw(master_, out.data(), n); },
       [&] { return QELDoneWriteOutputsDw(master_, nullptr, 0); }, outputs, marked},
      {"GetInputsShadow", [&](uint32_t n) { return QELGetInputsShadow(master_, in.data(), uint16_t(n)); }, nullptr,
       inputs, [&] { return inputsOnly() == ecatsim::kProcessDataChecksumSeed; }},
      {"GetOutputsShadowDw", [&](uint32_t n) { return QELGetOutputsShadowDw(master_, out.data(), n); }, nullptr,
       outputs, busSide},
  };
  for (const Row& row : rows) {
    std::fill(in.begin(), in.end(), 0xEE);
    std::fill(out.begin(), out.end(), 0xEE);
    EXPECT_EQ(row.copy(row.size - 1), 0x8002u) << row.text;
    EXPECT_EQ(in[0] & out[0], 0xEE) << row.text << ": nothing copied";
    EXPECT_EQ(row.copy(row.size + 1), 0x8002u) << row.text;
    ASSERT_EQ(row.copy(row.size), 0u) << row.text;
    if (row.done) {
      EXPECT_FALSE(ECAT_FAILED(row.done())) << row.text;
    }
    EXPECT_TRUE(row.copied()) << row.text;
    EXPECT_EQ(in[inputs] & out[outputs], 0xEE) << row.text << ": nothing past the size";
  }
  EXPECT_EQ(QELGetInputsShadow(master_, nullptr, inputs), 0x8015u);
}

// The server binding against the real server library: the start flag 1 is
// inserted (a bind address the server refuses fails the start, so no server
// is made), where the plain create makes one that is not started.
TEST_F(BuiltLibrary, StartMasterServerCreatesAndStartsThroughTheServerLibrary) {
  api_.destroy();
  ASSERT_EQ(api_.init((Ini() + "[QELMasterRPC]\nRpcBindAddress=no-address\n").c_str()), 0u);
  uint32_t master = 0;
  ASSERT_EQ(QELCreateMaster(&master), 0u);
  void* server = nullptr;
  EXPECT_EQ(QELStartMasterServer(&server, 1, 0, 0, master), 0x8002u) << "the reserved value reaches the server";
  EXPECT_EQ(QELStartMasterServer(&server, 0, 0, 0, master), 0x8002u) << "started, and refused its address";
  EXPECT_EQ(server, nullptr);
  ASSERT_EQ(QELMasterServerCreate(&server, 0, 0, 0, 0, master, nullptr), 0u);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(QELMasterServerSetCmdCallback(server, nullptr), 0u);
  EXPECT_EQ(QELMasterServerStop(server), 0u);
  EXPECT_EQ(QELMasterServerDelete(server), 0u);
  EXPECT_EQ(QELStopMasterServer(nullptr), 0x8002u);
  EXPECT_EQ(QELFreeMaster(master), 0u);
}

// Bring-up refusals with the library running: an adapter index equal to
// the count, an adapter the driver does not have.
TEST_F(BuiltLibrary, BringUpRefusesAnAdapterBeyondTheList) {
  ASSERT_EQ(api_.init(Ini().c_str()), 0u);
  EcatDrvChar** names = nullptr;
  uint16_t count = 0;
  ASSERT_EQ(QELGetAdapterList(nullptr, &names, &count), 0u);
  QelOsalTestRecordSleeps(1);
  const std::string eni = ExistingEni();
  QelServiceEMConfig config = Config(eni.c_str(), nullptr, count);
  uint32_t master = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(Ecatmqel15MasterCreate(&master, &config), 0x8003u);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Can't find the Adapter " + std::to_string(count) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Can't get adapters name: 0x8003 (General error)\n"), std::string::npos) << out;
  EXPECT_EQ(master, 0u);

  config = Config(eni.c_str(), "qel_none", 0);
  testing::internal::CaptureStdout();
  const uint32_t code = Ecatmqel15MasterCreate(&master, &config);
  out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ECAT_FAILED(code)) << code;
  EXPECT_NE(out.find("Connect master using: qel_none NIC\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Can't connect master instance: "), std::string::npos) << out;
  EXPECT_EQ(QelOsalTestSleepCount(), 0u);
  QelOsalTestRecordSleeps(0);
}

// The blocking object-dictionary requests against the simulated drive's
// dictionary, the AoE request refused before anything is queued, and a
// slave that never answers.
constexpr char kDictionaryOverlay[] =
    "slave @0\n"
    "object 0x2000 var Block\n"
    "entry 0 OCTETS 8000 rw\n"
    "slave @1\n"
    "object 0x2000 var Block\n"
    "entry 0 OCTETS 8000 rw\n"
    "object 0x3000 record Settings\n"
    "entry 0 USINT 8 ro 2\n"
    "entry 1 UINT 16 rw 0 Speed\n"
    "entry 2 UDINT 32 rw 0 Position\n";

class Dictionary : public Em15Master {
 protected:
  void SetUp() override {
    eniPath_ = ECAT_E2E_MAILBOX_ENI;
    overlay_ = kDictionaryOverlay;
    slaves_ = 4;
    exchanging_ = false;
    ASSERT_NO_FATAL_FAILURE(Em15Master::SetUp());
    ASSERT_NO_FATAL_FAILURE(UpToOperational());
  }
  static constexpr uint16_t kGateway = 0, kDrive = 1;
  static constexpr uint32_t kHangMs = 30000;  // only a hang takes longer
};

// A mailbox that takes requests and never answers.
class Silent : public ecatsim::MailboxResponder {
 public:
  void OnMessage(std::size_t, std::span<const uint8_t>, ecatsim::MailboxReplies&) override {}
};

TEST_F(Dictionary, BlockingRequestsDeliverTheDriveDictionary) {
  EcatSlaveOD* od = nullptr;
  ASSERT_EQ(QELSlaveODCreateObject(master_, kDrive, 1, &od), 0u);
  ASSERT_NE(od, nullptr);
  uint16_t count = 0xBEEF;
  EXPECT_EQ(QELSlaveODGetObjectIndexesLen(master_, nullptr, &count, kHangMs), 0x8015u);
  EXPECT_EQ(QELSlaveODGetObjectIndexesLen(master_, od, nullptr, kHangMs), 0x8015u);
  ASSERT_EQ(QELSlaveODGetObjectIndexesLen(master_, od, &count, kHangMs), 0u);
  ASSERT_GE(count, 2u);
  std::vector<uint16_t> indexes(count + 1u, 0xFFFF);
  EXPECT_EQ(QELSlaveODGetObjectsIndexes(master_, od, 1, indexes.data(), kHangMs), 0u);
  EXPECT_EQ(indexes[1], 0xFFFFu) << "capacity 1 copies one";
  EXPECT_EQ(QELSlaveODGetObjectsIndexes(master_, od, count, indexes.data(), kHangMs), 0u);
  EXPECT_NE(std::find(indexes.begin(), indexes.end(), 0x3000), indexes.end());
  EXPECT_EQ(indexes[count], 0xFFFFu);
  EXPECT_EQ(QELSlaveODGetObjectsIndexes(master_, od, count, nullptr, kHangMs), 0x8015u);

  // The description twice (the second from the master's cache), the name
  // cut at name length - 1.
  for (int round = 0; round < 2; ++round) {
    uint8_t maxSub = 0, code = 0;
    char name[16];
    ASSERT_EQ(QELSlaveODGetDescription(master_, od, 0x3000, &maxSub, &code, sizeof name, name, kHangMs), 0u);
    EXPECT_EQ(maxSub, 2u);
    EXPECT_STREQ(name, "Settings");
    char cut[4];
    ASSERT_EQ(QELSlaveODGetDescription(master_, od, 0x3000, &maxSub, &code, sizeof cut, cut, kHangMs), 0u);
    EXPECT_STREQ(cut, "Set");
  }
  uint8_t maxSub = 0, code = 0;
  char name[8];
  EXPECT_EQ(QELSlaveODGetDescription(master_, od, 0x3000, nullptr, &code, sizeof name, name, kHangMs), 0x8015u);
  EXPECT_EQ(QELSlaveODGetDescription(master_, od, 0x3000, &maxSub, &code, sizeof name, nullptr, kHangMs), 0x8015u);

  uint16_t bits = 0;
  EcatSlaveODEntryDesc* entry = nullptr;
  ASSERT_EQ(QELSlaveODGetEntryDescriptionHandle(master_, od, 0x3000, 2, 0x78, kHangMs, &bits, &entry), 0u);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(bits, 32u);
  uint8_t info = 0;
  uint16_t type = 0, access = 0;
  char text[16];
  EXPECT_EQ(QELSlaveODGetEntryDescriptionVol(master_, entry, bits, &info, &type, &access, nullptr, nullptr, nullptr,
                                             nullptr, sizeof text, text),
            0u);
  EXPECT_STREQ(text, "Position");
  EXPECT_EQ(type, 7u) << "UDINT";
  EXPECT_EQ(QELSlaveODGetEntryDescriptionRelease(master_, entry), 0u);
  EXPECT_EQ(QELSlaveODGetEntryDescriptionHandle(master_, od, 0x3000, 2, 0, kHangMs, &bits, nullptr), 0x8015u);
  EXPECT_EQ(QELSlaveODDestroyObject(master_, od), 0u);

  // AoE: a record without its addresses is refused before it is queued.
  EXPECT_EQ(QELAddAoEObject(master_, kDrive, nullptr, 851, nullptr, 800, 2, 0, 0, nullptr, 0, nullptr, nullptr, nullptr,
                            0),
            0x8015u);
}

TEST_F(Dictionary, ASlaveThatNeverAnswersEndsWithTheTimeOutAndLeavesTheCount) {
  Silent silent;
  driver_->WithSegment([&](ecatsim::Segment& s) { s.SetMailboxResponder(kGateway, &silent); });
  EcatSlaveOD* od = nullptr;
  ASSERT_EQ(QELSlaveODCreateObject(master_, kGateway, 1, &od), 0u);
  uint16_t count = 0xBEEF;
  EXPECT_EQ(QELSlaveODGetObjectIndexesLen(master_, od, &count, 300), 0x8018u);
  EXPECT_EQ(count, 0xBEEFu);
  EXPECT_EQ(QELSlaveODDestroyObject(master_, od), 0u);
  driver_->WithSegment([&](ecatsim::Segment& s) { s.SetMailboxResponder(kGateway, servers_->Slave(kGateway)); });
}

}  // namespace
