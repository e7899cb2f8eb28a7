// The master processor against the stand-in: its pool's markers and
// values, a bring-up to level 6 and down, and failures on the way down.
#include <cstring>
#include <functional>
#include <regex>

#include "em2_processor_fixture.h"
#include "em2_rpc_recorder.h"
#include "qel_test_support/test_paths.h"

namespace em2_proc {
namespace {

// A 0x3 pool of value items {id, value} in order (0 values for children).
QelCfgWord* MasterPool(std::initializer_list<std::pair<uint32_t, QelCfgWord>> items) {
  QelCfgWord* pool = MakePool(0x3, {});
  for (const auto& [id, value] : items) {
    QelCfgWord* item = (id & 0xFF) == 0 ? qel2::NewPool(id | QEL_CFG_POOL_FLAG | QEL_CFG_HEAP_FLAG)
                                        : qel2::NewValueItem(id, value);
    EXPECT_EQ(qel2::CfgAppend(&pool, item), ECAT_S_NOERROR);
  }
  return pool;
}

// The marker values of a pool, in order.
std::vector<QelCfgWord> Markers(const QelCfgWord* pool) {
  std::vector<QelCfgWord> values;
  for (uint32_t k = 0;; ++k) {
    auto* item = reinterpret_cast<const QelCfgValueItem*>(qel2::CfgFind(pool, 0x30C, k));
    if (item == nullptr) return values;
    values.push_back(item->value);
  }
}

TEST(Em2ProcessorMasterPool, MarkersAreValidated) {
  const char* kEarlyChild =
      "Can't validate Master Processor config. Marker-dependent item was found before the first Marker\r";
  const char* kBadOrder =
      "Can't validate Master Processor config. Markers specify bad Master Processor initialization sequence\r";
  struct Row {
    const char* name;
    std::initializer_list<std::pair<uint32_t, QelCfgWord>> items;
    bool valid;
    std::vector<QelCfgWord> markers;  // after a validation that passed
    const char* printed;
  };
  const Row rows[] = {
      {"none: one 0 appended", {{0x302, 500}}, true, {0}, ""},
      {"child before the first marker", {{0x800, 0}, {0x30C, 0}}, false, {}, kEarlyChild},
      {"adapter before the first marker is fine", {{0x301, 0}, {0x30C, 1}, {0x600, 0}}, true, {1}, ""},
      {"markers 0, 3, 3", {{0x30C, 0}, {0x30C, 3}, {0x30C, 3}}, false, {}, kBadOrder},
      {"markers 3, 1", {{0x30C, 3}, {0x30C, 1}}, false, {}, kBadOrder},
      {"markers 1, 3, 4 with children",
       {{0x30C, 1}, {0x600, 0}, {0x30C, 3}, {0x800, 0}, {0x30C, 4}, {0xB00, 0}}, true, {1, 3, 4}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QelCfgWord* pool = MasterPool(row.items);
    testing::internal::CaptureStdout();
    QelCfgWord* valid = qel2::Master_ValidateMarkers(pool);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), row.printed);
    EXPECT_EQ(valid != nullptr, row.valid);
    if (valid != nullptr) {
      EXPECT_EQ(Markers(valid), row.markers);
      pool = valid;
    }
    QELConfigurationItemDestroy(pool);
  }
}

TEST(Em2ProcessorMasterPool, StaticPoolWithoutMarkerIsCopiedAndLeftAlone) {
  QelCfgStaticPool fixed{};
  QelCfgValueItem cycle{0x302, 250};
  fixed.tag = 0x300 | QEL_CFG_POOL_FLAG;
  fixed.items[0] = &cycle.tag;
  QelCfgWord* valid = qel2::Master_ValidateMarkers(&fixed.tag);
  ASSERT_NE(valid, nullptr);
  EXPECT_NE(valid, &fixed.tag);
  EXPECT_EQ(Markers(valid), (std::vector<QelCfgWord>{0}));
  EXPECT_EQ(fixed.items[1], nullptr) << "the static pool is untouched";
  EXPECT_EQ(qel2::MasterProcessor_GetCycleTimeUs(valid), 250u);
  QELConfigurationItemDestroy(valid);
}

TEST(Em2ProcessorMasterPool, ValuesAndTheirDefaults) {
  EXPECT_EQ(qel2::MasterProcessor_GetCycleTimeUs(nullptr), 1000u);
  EXPECT_EQ(qel2::MasterProcessor_GetFlags(nullptr), 0u);
  EXPECT_EQ(qel2::MasterProcessorGetConfigName(nullptr), nullptr);
  // The name is inline text behind the tag.
  QelCfgWord* pool = MasterPool({{0x304, 1}});
  auto* named = static_cast<QelCfgWord*>(QelOsalMemAlloc(sizeof(QelCfgWord) + 8));
  named[0] = 0x311 | QEL_CFG_HEAP_FLAG;
  std::memcpy(named + 1, "bus-a", 6);
  ASSERT_EQ(qel2::CfgAppend(&pool, named), 0u);
  EXPECT_STREQ(qel2::MasterProcessorGetConfigName(pool), "bus-a");
  EXPECT_EQ(qel2::MasterProcessor_GetFlags(pool), 1u);
  QELConfigurationItemDestroy(pool);
}

uint32_t g_created = 0;
void TapCreated(QelEm2SyncLoop*, uint32_t master, uint32_t, void*) { g_created = master; }
void TapMaster(QelEm2SyncLoop*, uint32_t master, uint32_t result, void* context) {
  Record(context, Hex(result) + (master != 0 ? ":m" : ":0"));
}

struct Em2ProcessorMaster : Em2ProcessorBed {
  void SetUp() override {
    Em2ProcessorBed::SetUp();
    done = NewTap("done");
  }
  // Ticks until the log holds an entry starting with what (bounded).
  bool TickUntil(const std::string& what, uint32_t ticks = 200) {
    for (uint32_t k = 0; k < ticks; ++k) {
      for (const std::string& line : log) {
        if (line.starts_with(what)) return true;
      }
      Tick();
    }
    return false;
  }
  QelCfgWord* BringUp(uint32_t target) {
    g_created = 0;
    QelCfgWord* loader = MakePool(0x4, {qel2::NewValueItem(0x401, reinterpret_cast<QelCfgWord>(EM2_TWO_AXES_ENI))});
    return MakePool(0x3, {qel2::NewValueItem(0x301, 0), qel2::NewValueItem(0x30B, target),
                          qel2::NewValueItem(0x303, 500), loader, Callback(0x306, TapCreated, nullptr),
                          Callback(0x308, TapMaster, done)});
  }
  Tap* done = nullptr;
  void* processor = nullptr;
};

TEST_F(Em2ProcessorMaster, BringUpToTargetSixAndDownAgainPrintsItsLines) {
  testing::internal::CaptureStdout();
  const uint32_t started = qel2::MasterProcessorStart(loop, BringUp(6), &processor);
  const bool ended = TickUntil("done:");
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_EQ(started, 0u);
  ASSERT_TRUE(ended) << printed;
  EXPECT_EQ(Take(), (Log{"done:0:m"})) << printed;
  EXPECT_EQ(qel2::MasterProcessorGetCurrentState(processor), 6u);
  EXPECT_TRUE(qel2::MasterProcessorIsMasterStarted(processor));
  testing::internal::CaptureStdout();
  const uint32_t stopped = qel2::MasterProcessorStop(loop, processor);
  for (uint32_t k = 0; k < 50; ++k) Tick();
  printed += testing::internal::GetCapturedStdout();
  EXPECT_EQ(stopped, 0u);
  const char* lines[] = {"\r\n Create Master instance: ", "OK\r", "\r\n Get 0 network adapter name ...\r\n",
                         "\r\n Loading ENI '", "Configurator finished successfuly\r",
                         "\r\n Set autorecovery cycle ...\r", "\r\n Starting Master ...\r", "\t Master started.\r",
                         "\r\n Destroy Master ...\r", "\t Master destroyed.\r"};
  size_t at = 0;
  for (const char* line : lines) {
    const size_t found = printed.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << printed;
    if (found != std::string::npos) at = found;
  }
}

// A complete run to level 6 with item 0x312 and down again, against the
// recording server library (its own test process): every line in order,
// nothing else, and the server made with the master and gone before it.
TEST_F(Em2ProcessorMaster, Em2FullStandInBringUpToSixWithAServerPrintsItsLinesAndNothingElse) {
  void* library = dlopen("libecatmrpc.so", RTLD_NOW);
  if (library == nullptr) GTEST_SKIP() << "the recording server library runs in the stand_in test";
  auto* last = reinterpret_cast<const Em2ServerRecord* (*)()>(dlsym(library, "em2_recorder_last"));
  ASSERT_NE(last, nullptr);
  QelCfgWord* pool = BringUp(6);
  ASSERT_EQ(qel2::CfgAppend(&pool, qel2::NewValueItem(0x312, 6000)), 0u);
  testing::internal::CaptureStdout();
  const uint32_t started = qel2::MasterProcessorStart(loop, pool, &processor);
  const bool ended = TickUntil("done:");
  std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_EQ(started, 0u);
  ASSERT_TRUE(ended) << printed;
  EXPECT_EQ(Take(), (Log{"done:0:m"}));
  const Em2ServerRecord created = *last();
  testing::internal::CaptureStdout();
  const uint32_t stopped = qel2::MasterProcessorStop(loop, processor);
  for (uint32_t k = 0; k < 20; ++k) Tick();
  printed += testing::internal::GetCapturedStdout();
  EXPECT_EQ(stopped, 0u);
  EXPECT_STREQ(created.name, "MasterServerCreate");
  EXPECT_EQ(std::vector<uint32_t>(created.arguments, created.arguments + 5),
            (std::vector<uint32_t>{0, 1, 6000, 0, g_created}));
  EXPECT_EQ(created.pointers[1], nullptr);
  EXPECT_STREQ(last()->name, "MasterServerDelete");
  const std::string eniLine = std::string("\r\n Loading ENI '") + EM2_TWO_AXES_ENI + "' ...\r\n";
  const char* lines[] = {
      "\r\n Create Master instance: ", "RPC server created successfully\r", "OK\r",
      "\r\n Get 0 network adapter name ...\r\n",
      // The adapter list printed by the name look-up.
      "\t Network adapters count: 2\r\n", "\t* v2sim0\r\n", "\t  v2sim1\r\n",
      // The loader's lines.
      "\r\n Create Configurator instance to load configuration ...\r", eniLine.c_str(),
      "Configurator finished successfuly\r",
      "\r\n Set autorecovery cycle ...\r", "\r\n Starting Master ...\r", "\t Master started.\r",
      // The state requests' lines, up and down.
      "\r\n Requesting Operational Master state ...\r\n", "\r\n State transition complete\r",
      "\r\n Requesting Init Master state ...\r\n", "\r\n State transition complete\r",
      // The detach prints the adapter's name.
      "v2sim0", "\r\n Destroy Master ...\r", "RPC server destroyed successfully\r", "\t Master destroyed.\r"};
  std::string expected;
  for (const char* line : lines) expected += line;
  EXPECT_EQ(printed, expected);
}

TEST_F(Em2ProcessorMaster, RunsEndAtTheirTargetOrAtTheirFailure) {
  const std::string document = ReadFile(EM2_TWO_AXES_ENI);
  auto loader = [] {
    return MakePool(0x4, {qel2::NewValueItem(0x401, reinterpret_cast<QelCfgWord>(EM2_TWO_AXES_ENI))});
  };
  struct Row {
    const char* name;
    std::function<std::vector<QelCfgWord*>()> items;
    Log ends;
    uint32_t level;
    const char* printed;  // must be there ("" none)
    const char* absent;   // must not be there
  };
  Tap* second = NewTap("second");
  const Row rows[] = {
      {"default target 4", [&] { return std::vector<QelCfgWord*>{loader()}; }, {"done:0:m"}, 4,
       "\t Master started.\r", "Destroy Master"},
      {"target 3 loads and stops there", [&] { return std::vector{qel2::NewValueItem(0x30B, 3), loader()}; },
       {"done:0:m"}, 3, "Configurator finished successfuly\r", "Starting Master"},
      {"0x400 beats 0xE00",
       [&] { return std::vector{qel2::NewValueItem(0x30B, 3), MakePool(0xE, {}), loader()}; }, {"done:0:m"}, 3,
       "Loading ENI", "autoconfigurator"},
      {"only 0xE00: autoconfigurator and export", [&] { return std::vector{qel2::NewValueItem(0x30B, 3), MakePool(0xE, {})}; },
       {"done:0:m"}, 3, "\r\n No ENI passed, starting autoconfigurator ...", "Loading ENI"},
      {"no way to load", [&] { return std::vector{qel2::NewValueItem(0x30B, 3)}; }, {"done:802B:m"}, 2,
       "Nether ENI nor autoconfigurator exists in configuration, error: 0x802B", "Configurator"},
      {"two 0x308 in order", [&] { return std::vector{loader(), Callback(0x308, TapMaster, second)}; },
       {"done:0:m", "second:0:m"}, 4, "", "\t Master destroyed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(V2P(v2sim_set_bus)(document.data(), static_cast<uint32_t>(document.size()), 1), 0u);
    QelCfgWord* pool = MakePool(0x3, {qel2::NewValueItem(0x301, 0), Callback(0x308, TapMaster, done)});
    for (QelCfgWord* item : row.items()) ASSERT_EQ(qel2::CfgAppend(&pool, item), 0u);
    testing::internal::CaptureStdout();
    const uint32_t started = qel2::MasterProcessorStart(loop, pool, &processor);
    for (uint32_t k = 0; k < 40; ++k) Tick();
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(started, 0u);
    EXPECT_EQ(Take(), row.ends) << printed;
    EXPECT_EQ(qel2::MasterProcessorGetCurrentState(processor), row.level);
    EXPECT_NE(printed.find(row.printed), std::string::npos) << printed;
    EXPECT_EQ(printed.find(row.absent), std::string::npos) << printed;
    testing::internal::CaptureStdout();
    EXPECT_EQ(qel2::MasterProcessorStop(loop, processor), 0u);
    for (uint32_t k = 0; k < 20; ++k) Tick();
    const std::string down = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(down.ends_with("\t Master destroyed.\r")) << down;
    EXPECT_TRUE(Take().empty()) << "0x308 reports the first run only";
  }
}

TEST_F(Em2ProcessorMaster, RelaunchWithTargetZeroStopsAndHaltEndsAtLevelThree) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(qel2::MasterProcessorStart(loop, BringUp(4), &processor), 0u);
  for (uint32_t k = 0; k < 40; ++k) Tick();
  ASSERT_EQ(qel2::MasterProcessorGetCurrentState(processor), 4u);
  // Halt, attached by a caller under the master handle.
  ASSERT_EQ(QELSyncQueueLoopAttach(loop, g_created, reinterpret_cast<QELSyncLoopStep>(qel2::Master_Halt), processor),
            0u);
  V2P(v2sim_post)(QELSyncQueueLoopGetQueue(loop), g_created);
  for (uint32_t k = 0; k < 10; ++k) Tick();
  EXPECT_EQ(qel2::MasterProcessorGetCurrentState(processor), 3u);
  EXPECT_FALSE(qel2::MasterProcessorIsMasterStarted(processor));
  EXPECT_EQ(qel2::MasterProcessorRelaunch(loop, processor, MakePool(0x3, {qel2::NewValueItem(0x30B, 0)})), 0u);
  for (uint32_t k = 0; k < 20; ++k) Tick();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(printed.ends_with("\t Master destroyed.\r")) << printed;
}

// A loader that ends inside its start (a document in memory the master
// refuses) has reported its code: the run ends at level 3 with it, and it
// stays the last result that a 0x308 item given later hears.
TEST_F(Em2ProcessorMaster, ALoadThatEndsInsideItsStartKeepsItsCode) {
  static const char kNotEni[] = "<not-an-eni/>";
  QelCfgWord* loader = MakePool(0x4, {qel2::NewPairItem(0x403, reinterpret_cast<QelCfgWord>(kNotEni), 0)});
  QelCfgWord* pool = MakePool(0x3, {qel2::NewValueItem(0x301, 0), loader, Callback(0x308, TapMaster, done)});
  testing::internal::CaptureStdout();
  ASSERT_EQ(qel2::MasterProcessorStart(loop, pool, &processor), 0u);
  const Log first = Take();
  EXPECT_EQ(qel2::MasterProcessorGetCurrentState(processor), 3u);
  EXPECT_EQ(qel2::MasterProcessorRelaunch(
                loop, processor, MakePool(0x3, {qel2::NewValueItem(0x30B, 3), Callback(0x308, TapMaster, done)})),
            0u);
  const Log later = Take();
  EXPECT_EQ(qel2::MasterProcessorStop(loop, processor), 0u);
  for (uint32_t k = 0; k < 10; ++k) Tick();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(first, (Log{"done:8002:m"})) << printed;
  EXPECT_EQ(later, (Log{"done:8002:m"})) << printed;
  EXPECT_EQ(printed.find("Can't start Configurator processor"), std::string::npos) << printed;
  EXPECT_TRUE(printed.ends_with("\t Master destroyed.\r")) << printed;
}

// Children started through recording starts: "<id>@<level>", then their
// OnInitComplete with 0 inside the start, as the real processors do.
Log* g_childLog = nullptr;
uint32_t RecordChildStart(QelEm2SyncLoop* loop, uint32_t, QelCfgWord* pool, void** handle) {
  const uint32_t id = static_cast<uint32_t>(*pool & QEL_CFG_ID_MASK);
  const uint32_t initItem = id == 0x600 ? 0x603 : id == 0x800 ? 0x809 : 0xB07;
  // The parent's notification carries the child record, whose user data
  // is the level the parent started it at.
  auto* init = reinterpret_cast<const QelCfgCallbackItem*>(qel2::CfgFind(pool, initItem));
  const auto* child = init != nullptr ? static_cast<const qel2::ChildRecord*>(init->context) : nullptr;
  g_childLog->push_back(Hex(id) + "@" + (child != nullptr ? std::to_string(child->userData) : "?"));
  *handle = pool;
  qel2::NotifyAll(pool, initItem, loop, 0);
  return ECAT_S_NOERROR;
}
uint32_t RecordChildStop(QelEm2SyncLoop*, void* handle) {
  g_childLog->push_back("stop " + Hex(static_cast<uint32_t>(*static_cast<QelCfgWord*>(handle) & QEL_CFG_ID_MASK)));
  QELConfigurationItemDestroy(static_cast<QelCfgWord*>(handle));
  return ECAT_S_NOERROR;
}

TEST_F(Em2ProcessorMaster, MarkersStartChildrenAtTheirLevelsAndStopThemLastFirst) {
  const struct {
    uint32_t target;
    Log started;
  } rows[] = {
      {6, {"600@1", "800@3", "B00@4", "done:0:m"}},
      {4, {"600@1", "800@3", "done:0:m"}},
  };
  qel2::ChildKind kept[3];
  const uint32_t kinds[] = {0x600, 0x800, 0xB00};
  for (int k = 0; k < 3; ++k) ASSERT_EQ(qel2::ChildKindSet(kinds[k], RecordChildStart, RecordChildStop, &kept[k]), 0u);
  g_childLog = &log;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    QelCfgWord* pool = BringUp(row.target);
    for (QelCfgWord* item : {qel2::NewValueItem(0x30C, 1), qel2::NewPool(0x600 | QEL_CFG_POOL_FLAG | QEL_CFG_HEAP_FLAG),
                             qel2::NewValueItem(0x30C, 3), qel2::NewPool(0x800 | QEL_CFG_POOL_FLAG | QEL_CFG_HEAP_FLAG),
                             qel2::NewValueItem(0x30C, 4), qel2::NewPool(0xB00 | QEL_CFG_POOL_FLAG | QEL_CFG_HEAP_FLAG)}) {
      ASSERT_EQ(qel2::CfgAppend(&pool, item), 0u);
    }
    testing::internal::CaptureStdout();
    const uint32_t started = qel2::MasterProcessorStart(loop, pool, &processor);
    for (uint32_t k = 0; k < 40; ++k) Tick();
    EXPECT_EQ(Take(), row.started);
    EXPECT_EQ(qel2::MasterProcessorStop(loop, processor), 0u);
    for (uint32_t k = 0; k < 40; ++k) Tick();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(started, 0u);
    Log stops = row.target == 6 ? Log{"stop B00", "stop 800", "stop 600"} : Log{"stop 800", "stop 600"};
    EXPECT_EQ(Take(), stops) << printed;
    EXPECT_TRUE(printed.ends_with("\t Master destroyed.\r")) << printed;
  }
  for (int k = 0; k < 3; ++k) qel2::ChildKindSet(kinds[k], kept[k].start, kept[k].stop);
}

// Every master call the steps make, failing at the level where it is made:
// a failure on the way up ends the run there with the call's code (and its
// line), the processor stays and stops cleanly; a failure on the way down
// finishes the processor at once. Either way Master_Finish leaves no master
// object behind, except the master whose destroy was refused.
TEST_F(Em2ProcessorMaster, AFailingMasterCallEndsWhereItIsMadeAndLeavesNothingBehind) {
  struct Row {
    const char* call;
    uint32_t nth;      // of the call from the injection on
    uint32_t code;     // injected
    bool down;         // injected once the bring-up ended, before the stop
    bool provider;     // the pool has 0x310
    uint32_t level;    // reached (way up)
    const char* ends;  // the 0x308 report (way up)
    const char* line;  // printed
    uint32_t mastersLeft;
  };
  const Row rows[] = {
      // Level 0: status read and creation.
      {"EcatMasterGetStatus", 1, 0x8001, false, false, 0, "done:8001:0", "Can't create Master instance: 0x8001", 0},
      {"EcatMasterCreateMaster", 1, 0x8001, false, false, 0, "done:8001:0", "Can't create Master instance: 0x8001", 0},
      // Level 1: the event provider of 0x310, the adapter name, the attach.
      {"EcatMasterEventProviderCreate", 1, 0x8001, false, true, 1, "done:8001:m",
       "Can't create Event Provider for master processor: 0x8001", 0},
      {"EcatMasterGetAdapters", 1, 0x8001, false, false, 1, "done:8001:m", "Can't get network adapter name: 0x8001", 0},
      {"EcatMasterGetStatus", 2, 0x8001, false, false, 1, "done:8001:m", "", 0},
      {"EcatAttachMaster", 1, 0x8001, false, false, 1, "done:8001:m", "", 0},
      // Level 2: the status read before loading, the loader's own calls.
      {"EcatMasterGetStatus", 4, 0x8001, false, false, 2, "done:8001:m",
       "An error occurred while loading ENI configuration to Master: 0x8001", 0},
      {"EcatMasterConfiguratorCreate", 1, 0x8001, false, false, 2, "done:8001:m",
       "Can't start Configurator processor: 0x8001", 0},
      // Level 3: status, auto-recovery provider, PI processor, the variable,
      // the event (best effort), the start of cyclic operation.
      {"EcatMasterGetStatus", 5, 0x8001, false, false, 3, "done:8001:m", "Can't start Master: 0x8001", 0},
      {"EcatMasterEventProviderCreate", 1, 0x8001, false, false, 3, "done:8001:m", "", 0},
      {"EcatGetProcessImageSizeEx", 1, 0x8001, false, false, 3, "done:8001:m",
       "QELGetProcessImageSize failed: 0x8001", 0},
      {"EcatMasterPiVariableFind", 1, 0x8400, false, false, 3, "done:802B:m",
       "Master Process Image doesn't contain 'Master.msAutorecoveryTimeout' variable: 0x8400", 0},
      {"EcatMasterEventProviderGenerateEvent", 1, 0x8001, false, false, 6, "done:0:m", "\t Master started.\r", 0},
      {"EcatMasterGetStatus", 6, 0x8001, false, false, 3, "done:8001:m", "Can't start Master: 0x8001", 0},
      {"EcatStartCyclicOperationAsync", 1, 0x8001, false, false, 3, "done:8001:m",
       "Can't start Master cyclic operations: 0x8001", 0},
      // Level 4: the initial-state request.
      {"EcatPIRequestWriteCreate", 1, 0x8001, false, false, 5, "done:802B:m",
       "Can't set Master.Control.RequestedState variable : 0x8001", 0},
      // The way down: the final-state request is passed over; status, stop
      // and detach finish at once; a refused destroy is printed.
      {"EcatPIRequestWriteCreate", 1, 0x8001, true, false, 0, "", "\r\n Destroy Master ...\r", 0},
      {"EcatMasterGetStatus", 1, 0x8001, true, false, 0, "", "Can't get Master status : 0x8001", 0},
      {"EcatStopCyclicOperationAsync", 1, 0x8001, true, false, 0, "", "Can't stop Master: 0x8001", 0},
      {"EcatMasterGetStatus", 2, 0x8001, true, false, 0, "", "Can't get Master status : 0x8001", 0},
      {"EcatDetachMaster", 1, 0x8001, true, false, 0, "", "Can't detach Master: 0x8001", 0},
      {"EcatMasterDestroyMaster", 1, 0x8001, true, true, 0, "", "Can't destroy Master instance: 0x8001", 1},
  };
  const uint32_t families[] = {V2SIM_MASTER, V2SIM_PROVIDER, V2SIM_HANDLER, V2SIM_PI_CLIENT, V2SIM_PI_REQUEST,
                               V2SIM_CONFIGURATOR};
  std::vector<uint32_t> before;
  for (uint32_t family : families) before.push_back(V2P(v2sim_live)(family));
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.call) + " #" + std::to_string(row.nth) + (row.down ? " down" : " up"));
    log.clear();
    QelCfgWord* pool = BringUp(6);
    if (row.provider) {
      ASSERT_EQ(qel2::CfgAppend(&pool, qel2::NewValueItem(0x310, 1)), 0u);
    }
    testing::internal::CaptureStdout();
    if (!row.down) {
      ASSERT_EQ(V2P(v2sim_inject)(row.call, row.nth, row.code), 0u);
    }
    ASSERT_EQ(qel2::MasterProcessorStart(loop, pool, &processor), 0u);
    const bool ended = TickUntil("done:");
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended) << printed;
    if (row.down) {
      EXPECT_EQ(Take(), (Log{"done:0:m"})) << printed;
      EXPECT_EQ(qel2::MasterProcessorGetCurrentState(processor), 6u);
      ASSERT_EQ(V2P(v2sim_inject)(row.call, row.nth, row.code), 0u);
    } else {
      EXPECT_EQ(Take(), (Log{row.ends})) << printed;
      EXPECT_EQ(qel2::MasterProcessorGetCurrentState(processor), row.level);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(qel2::MasterProcessorStop(loop, processor), 0u);
    for (uint32_t k = 0; k < 30; ++k) Tick();
    printed += testing::internal::GetCapturedStdout();
    V2P(v2sim_reset)();
    EXPECT_NE(printed.find(row.line), std::string::npos) << printed;
    EXPECT_TRUE(printed.ends_with("\t Master destroyed.\r")) << printed;
    for (size_t k = 0; k < std::size(families); ++k) {
      EXPECT_EQ(V2P(v2sim_live)(families[k]), before[k] + (families[k] == V2SIM_MASTER ? row.mastersLeft : 0))
          << "family " << families[k];
    }
    if (row.mastersLeft != 0) {
      EXPECT_EQ(QELMasterDestroyMaster(g_created, 0), 0u);
    }
    if (HasFailure()) std::fprintf(stderr, "%s\n", printed.c_str());  // checks made while capturing
  }
}

}  // namespace
}  // namespace em2_proc

namespace em2_proc {
namespace {

// A heap text item: the tag, then the NUL-terminated text.
QelCfgWord* TextItem(uint32_t id, const char* text) {
  const size_t length = std::strlen(text) + 1;
  auto* item = static_cast<QelCfgWord*>(QelOsalMemAlloc(sizeof(QelCfgWord) + length));
  item[0] = id | QEL_CFG_HEAP_FLAG;
  std::memcpy(item + 1, text, length);
  return item;
}

// Creation under way: the create answers 7 and the master reports bit 0
// on the two messages it sends meanwhile, so Master_Create runs four times
// and asks once. Two adapters attach in pool order, the named one once the
// indexed one is attached, and detach in that order, one per call.
TEST_F(Em2ProcessorMaster, StepsUnderWayWaitForTheStatusAndAdaptersGoInOrder) {
  ASSERT_EQ(V2P(v2sim_set_underway)("EcatMasterCreateMaster", 3), 0u);
  ASSERT_EQ(V2P(v2sim_set_underway)("EcatAttachMaster", 1), 0u);
  ASSERT_EQ(V2P(v2sim_set_underway)("EcatDetachMaster", 1), 0u);
  ASSERT_EQ(V2P(v2sim_lie)(V2SIM_LIE_POST_UNDERWAY, 1), 0u);
  // Calls since the test began (the bed has made its own master).
  auto count = [](const char* call) {
    uint32_t made = 0;
    EXPECT_EQ(V2P(v2sim_calls)(call, &made), 0u);
    return made;
  };
  const uint32_t before[] = {count("EcatMasterGetStatus"), count("EcatMasterCreateMaster")};
  auto calls = [&](const char* call) {
    const uint32_t made = count(call);
    if (std::strcmp(call, "EcatMasterGetStatus") == 0) return made - before[0];
    return std::strcmp(call, "EcatMasterCreateMaster") == 0 ? made - before[1] : made;
  };
  QelCfgWord* pool = BringUp(4);
  ASSERT_EQ(qel2::CfgAppend(&pool, TextItem(0x30D, "v2sim1")), 0u);
  ASSERT_EQ(qel2::CfgAppend(&pool, Callback(0x306, TapMaster, NewTap("created"))), 0u);
  testing::internal::CaptureStdout();
  ASSERT_EQ(qel2::MasterProcessorStart(loop, pool, &processor), 0u);
  Tick();
  Tick();
  EXPECT_EQ(qel2::MasterProcessorGetCurrentState(processor), 0u);
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(calls("EcatMasterGetStatus"), 3u) << "one status read per run of Master_Create";
  Tick();  // created
  EXPECT_EQ(calls("EcatMasterGetStatus"), 5u) << "the fourth run of Master_Create, then Master_Attach's";
  EXPECT_EQ(calls("EcatMasterCreateMaster"), 1u);
  EXPECT_EQ(Take(), (Log{"created:0:m"}));
  EXPECT_EQ(calls("EcatAttachMaster"), 1u) << "the second waits for the first";
  Tick();
  EXPECT_EQ(calls("EcatAttachMaster"), 2u);
  EXPECT_EQ(qel2::MasterProcessorGetCurrentState(processor), 1u);
  EXPECT_TRUE(TickUntil("done:"));
  EXPECT_EQ(qel2::MasterProcessorGetCurrentState(processor), 4u);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Take(), (Log{"done:0:m"}));
  size_t asked = printed.find("\r\n Create Master instance: ");
  EXPECT_NE(asked, std::string::npos) << printed;
  EXPECT_EQ(printed.find("Create Master instance", asked + 5), std::string::npos) << printed;
  testing::internal::CaptureStdout();
  EXPECT_EQ(qel2::MasterProcessorStop(loop, processor), 0u);
  const uint32_t first = calls("EcatDetachMaster");
  Tick();
  const uint32_t second = calls("EcatDetachMaster");
  for (uint32_t k = 0; k < 10; ++k) Tick();
  printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u) << "the second once the first has ended";
  EXPECT_NE(printed.find("v2sim0v2sim1\r\n Destroy Master ...\r"), std::string::npos) << printed;
  EXPECT_TRUE(printed.ends_with("\t Master destroyed.\r")) << printed;
  if (HasFailure()) std::fprintf(stderr, "%s\n", printed.c_str());  // checks made while capturing
}

// The auto-recovery write reaches the master's variable before cyclic
// operation starts, little-endian; a relaunch with a new 0x303 replaces the
// old item and writes again on the next way up through level 3.
TEST_F(Em2ProcessorMaster, AutorecoveryTimeoutIsWrittenAndARelaunchReplacesIt) {
  auto timeout = [this] {
    uint8_t bytes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(V2P(v2sim_get_variable)(g_created, "Master.msAutorecoveryTimeout", bytes, sizeof bytes), 0u);
    return std::vector<uint8_t>(bytes, bytes + 4);
  };
  testing::internal::CaptureStdout();
  ASSERT_EQ(qel2::MasterProcessorStart(loop, BringUp(4), &processor), 0u);
  EXPECT_TRUE(TickUntil("done:"));
  EXPECT_EQ(timeout(), (std::vector<uint8_t>{0xF4, 0x01, 0x00, 0x00}));
  // Down to level 2 and up again with the new item only.
  EXPECT_EQ(qel2::MasterProcessorRelaunch(loop, processor, MakePool(0x3, {qel2::NewValueItem(0x30B, 2)})), 0u);
  for (uint32_t k = 0; k < 10; ++k) Tick();
  EXPECT_EQ(qel2::MasterProcessorGetCurrentState(processor), 2u);
  EXPECT_EQ(qel2::MasterProcessorRelaunch(
                loop, processor, MakePool(0x3, {qel2::NewValueItem(0x303, 200), qel2::NewValueItem(0x30B, 4)})),
            0u);
  for (uint32_t k = 0; k < 10; ++k) Tick();
  EXPECT_EQ(qel2::MasterProcessorGetCurrentState(processor), 4u);
  EXPECT_EQ(timeout(), (std::vector<uint8_t>{0xC8, 0x00, 0x00, 0x00})) << "the relaunch's item replaced 500";
  EXPECT_EQ(qel2::MasterProcessorStop(loop, processor), 0u);
  for (uint32_t k = 0; k < 20; ++k) Tick();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(printed.ends_with("\t Master destroyed.\r")) << printed;
}

}  // namespace
}  // namespace em2_proc

namespace em2_proc {
namespace {

void* Idle(QelEm2SyncLoop*, uint32_t, void*) { return reinterpret_cast<void*>(Idle); }

// The timer model (single-threaded master, no timed send): the processor
// asks for process-image updates (0x304 bit 0) and installs its update
// routine, which alone runs the loop's tasks, one pass per timer period;
// Master_Finish removes it. An idle entry stands for the service's
// process-image work, which keeps the loop busy once the run rests.
TEST_F(Em2ProcessorMaster, TheUpdateRoutineRunsTheTimerModel) {
  ASSERT_EQ(V2P(v2sim_set_init_parameter)("threads.count", 0), 0u);
  QelEm2SyncLoop* timer = nullptr;
  ASSERT_EQ(QELSyncLoopCreate(0, 0, &timer), 0u);
  ASSERT_EQ(QELSyncQueueLoopGetThreadingModel(timer), 3u);
  ASSERT_EQ(QELSyncQueueLoopAttach(timer, 0x7777, Idle, nullptr), 0u);
  testing::internal::CaptureStdout();
  ASSERT_EQ(qel2::MasterProcessorStart(timer, BringUp(4), &processor), 0u);
  EXPECT_EQ(qel2::MasterProcessorManualUpdateRequired(processor), 0u) << "only with timed send";
  // One timer period: a bus cycle, then the routine.
  auto period = [&] {
    EXPECT_EQ(V2P(v2sim_tick)(1), 0u);
    return DoSingleThreadNoTimedsendJob(timer);
  };
  uint32_t periods = 0;
  while (log.empty() && periods++ < 100) EXPECT_EQ(period(), 1u);
  EXPECT_EQ(Take(), (Log{"done:0:m"}));
  EXPECT_EQ(qel2::MasterProcessorGetCurrentState(processor), 4u);
  // Started with updates on request: one exchange per routine call.
  uint64_t before = 0, after = 0;
  ASSERT_EQ(V2P(v2sim_exchanges)(g_created, &before), 0u);
  for (int k = 0; k < 5; ++k) period();
  ASSERT_EQ(V2P(v2sim_exchanges)(g_created, &after), 0u);
  EXPECT_EQ(after - before, 5u);
  ASSERT_EQ(V2P(v2sim_tick)(3), 0u);
  ASSERT_EQ(V2P(v2sim_exchanges)(g_created, &before), 0u);
  EXPECT_EQ(before, after + 1) << "cycles without the routine exchange only what it asked for";
  EXPECT_EQ(qel2::MasterProcessorStop(timer, processor), 0u);
  uint32_t left = 1;
  for (periods = 0; left != 0 && periods < 100; ++periods) left = period();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(left, 0u) << "the routine is gone with the processor";
  EXPECT_TRUE(printed.ends_with("\t Master destroyed.\r")) << printed;
  QELSyncQueueLoopDetach(timer, 0x7777);
  EXPECT_EQ(QELSyncLoopDestroy(timer), 0u);
  if (HasFailure()) std::fprintf(stderr, "%s\n", printed.c_str());  // checks made while capturing
}

}  // namespace
}  // namespace em2_proc

namespace em2_proc {
namespace {

// Bring-up and way down while the stand-in's cycle thread runs the bus:
// the steps run in the test's thread (the master thread's part), every
// operation ends in the other.
TEST_F(Em2ProcessorMaster, BringUpToSixAndDownWhileTheCycleThreadRuns) {
  const uint32_t masters = V2P(v2sim_live)(V2SIM_MASTER);
  // Drains until ready() or the deadline, giving the cycle thread time.
  auto drainUntil = [this](auto ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready() && std::chrono::steady_clock::now() < deadline) {
      Drain();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return ready();
  };
  testing::internal::CaptureStdout();
  ASSERT_EQ(V2P(v2sim_cycle_start)(250), 0u);
  const uint32_t started = qel2::MasterProcessorStart(loop, BringUp(6), &processor);
  const bool up = drainUntil([this] { return !log.empty(); });
  const uint32_t level = qel2::MasterProcessorGetCurrentState(processor);
  const uint32_t stopped = qel2::MasterProcessorStop(loop, processor);
  const bool down = drainUntil([&] { return V2P(v2sim_live)(V2SIM_MASTER) == masters; });
  V2P(v2sim_cycle_stop)();
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(started, 0u);
  EXPECT_TRUE(up) << printed;
  EXPECT_EQ(Take(), (Log{"done:0:m"}));
  EXPECT_EQ(level, 6u);
  EXPECT_EQ(stopped, 0u);
  EXPECT_TRUE(down) << printed;
  EXPECT_TRUE(printed.ends_with("\t Master destroyed.\r")) << printed;
}

}  // namespace
}  // namespace em2_proc

namespace em2_proc {
namespace {

// The adapters detached, from what the steps printed: the detach prints
// each adapter's name before its call (the tests name their adapters with
// 0x30D, so no adapter list is printed on the way up).
std::string DetachedNames(const std::string& printed) {
  static const std::regex kName("v2sim[0-9]");
  std::string names;
  for (std::sregex_iterator it(printed.begin(), printed.end(), kName), end; it != end; ++it) names += it->str();
  return names;
}

// A way up and down again attaches anew: each way down detaches the
// adapters of the attach sequence before it, each once and in attach order,
// never one of an earlier sequence, whether the second way up came from a
// restart (down to the destruction, the master kept) or from relaunches
// (down to level 1, then up with new adapter items).
TEST_F(Em2ProcessorMaster, EachWayDownDetachesTheAdaptersOfTheLastAttachOnce) {
  using Adapters = std::vector<const char*>;
  struct Row {
    const char* name;
    bool restart;  // else two relaunches
    Adapters first;
    Adapters second;
  };
  const Row rows[] = {
      {"restart, the same two", true, {"v2sim0", "v2sim1"}, {"v2sim0", "v2sim1"}},
      {"restart, the two reversed", true, {"v2sim0", "v2sim1"}, {"v2sim1", "v2sim0"}},
      {"restart, one of the two", true, {"v2sim0", "v2sim1"}, {"v2sim1"}},
      {"restart, one then two", true, {"v2sim0"}, {"v2sim0", "v2sim1"}},
      {"relaunch, the same two", false, {"v2sim0", "v2sim1"}, {"v2sim0", "v2sim1"}},
      {"relaunch, the two reversed", false, {"v2sim0", "v2sim1"}, {"v2sim1", "v2sim0"}},
      {"relaunch, one then two", false, {"v2sim0"}, {"v2sim0", "v2sim1"}},
  };
  auto pool = [](const Adapters& adapters, uint32_t target) {
    QelCfgWord* made = MakePool(0x3, {qel2::NewValueItem(0x30B, target),
                                      MakePool(0x4, {qel2::NewValueItem(0x401, reinterpret_cast<QelCfgWord>(
                                                                                    EM2_TWO_AXES_ENI))})});
    for (const char* adapter : adapters) EXPECT_EQ(qel2::CfgAppend(&made, TextItem(0x30D, adapter)), 0u);
    return made;
  };
  auto calls = [](const char* call) {
    uint32_t made = 0;
    EXPECT_EQ(V2P(v2sim_calls)(call, &made), 0u);
    return made;
  };
  auto joined = [](const Adapters& adapters) {
    std::string names;
    for (const char* adapter : adapters) names += adapter;
    return names;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::internal::CaptureStdout();
    ASSERT_EQ(qel2::MasterProcessorStart(loop, pool(row.first, 4), &processor), 0u);
    for (uint32_t k = 0; k < 40; ++k) Tick();
    std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(qel2::MasterProcessorGetCurrentState(processor), 4u) << printed;

    // The first way down, then up again with the second adapters.
    uint32_t detaches = calls("EcatDetachMaster");
    const uint32_t attaches = calls("EcatAttachMaster");
    testing::internal::CaptureStdout();
    if (row.restart) {
      ASSERT_EQ(qel2::MasterProcessorRestart(loop, processor, pool(row.second, 4)), 0u);
      for (uint32_t k = 0; k < 40; ++k) Tick();
    } else {
      ASSERT_EQ(qel2::MasterProcessorRelaunch(loop, processor, MakePool(0x3, {qel2::NewValueItem(0x30B, 1)})), 0u);
      for (uint32_t k = 0; k < 20; ++k) Tick();
      EXPECT_EQ(qel2::MasterProcessorGetCurrentState(processor), 1u);
      EXPECT_EQ(calls("EcatDetachMaster") - detaches, row.first.size());
      ASSERT_EQ(qel2::MasterProcessorRelaunch(loop, processor, pool(row.second, 4)), 0u);
      for (uint32_t k = 0; k < 40; ++k) Tick();
    }
    printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(DetachedNames(printed), joined(row.first)) << printed;
    EXPECT_EQ(calls("EcatDetachMaster") - detaches, row.first.size());
    EXPECT_EQ(calls("EcatAttachMaster") - attaches, row.second.size());
    EXPECT_EQ(qel2::MasterProcessorGetCurrentState(processor), 4u) << printed;

    // The second way down: the second adapters only, each once.
    detaches = calls("EcatDetachMaster");
    testing::internal::CaptureStdout();
    EXPECT_EQ(qel2::MasterProcessorStop(loop, processor), 0u);
    for (uint32_t k = 0; k < 20; ++k) Tick();
    printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(DetachedNames(printed), joined(row.second)) << printed;
    EXPECT_EQ(calls("EcatDetachMaster") - detaches, row.second.size());
    EXPECT_EQ(printed.find("Can't detach Master"), std::string::npos) << printed;
    EXPECT_TRUE(printed.ends_with("\t Master destroyed.\r")) << printed;
  }
}

}  // namespace
}  // namespace em2_proc
