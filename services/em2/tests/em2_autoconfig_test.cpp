// The autoconfigurator and its export against the stand-in's
// autoconfigurator: reruns up to the limit, adopted instances, failures
// that reach the finish items, and the export reloaded through the ENI
// loader while the instance it reads stays alive.
#include <cstring>
#include <functional>

#include "em2_processor_fixture.h"
#include "qel_test_support/test_paths.h"

namespace em2_proc {
namespace {

// Finish: "<name>:<result>:<handle or 0>", with the handle remembered.
uint32_t g_lastHandle = 0;
// Handle values differ from run to run, so the log shows only whether there was one. The value
// itself is kept for tests that query the instance later; a zero does not overwrite it.
void TapFinish(QelEm2SyncLoop*, uint32_t result, uint32_t handle, void* context) {
  if (handle != 0) g_lastHandle = handle;
  Record(context, Hex(result) + ":" + (handle != 0 ? "h" : "0"));
}
void TapRun(QelEm2SyncLoop*, uint32_t runs, uint32_t, void* context) { Record(context, std::to_string(runs)); }

struct Em2ProcessorAutoconfig : Em2ProcessorBed {
  void SetUp() override {
    Em2ProcessorBed::SetUp();
    LoadEni(ReadFile(EM2_TWO_AXES_ENI));
    finish = NewTap("finish");
    runs = NewTap("run");
    exported = NewTap("export");
    // The global outlives a test, so a handle from the previous one has to be cleared.
    g_lastHandle = 0;
  }
  void TearDown() override {
    // The live counts are read after the base teardown, so anything released there does not count
    // as left over.
    Em2ProcessorBed::TearDown();
    EXPECT_EQ(V2P(v2sim_live)(V2SIM_AUTOCONFIGURATOR), 0u) << "autoconfigurators left";
    EXPECT_EQ(V2P(v2sim_live)(V2SIM_CONFIGURATOR), 0u) << "configurators left";
  }
  // Ticks until an item of name reported (at most ticks cycles).
  void TickUntil(const std::string& name, uint32_t ticks = 300) {
    auto reported = [&] {
      for (const std::string& line : log) {
        // The colon belongs to the prefix, so one name cannot match a longer one that begins with
        // it.
        if (line.starts_with(name + ":")) return true;
      }
      return false;
    };
    // The log is checked before each tick, so no tick is spent on an item that has already
    // reported.
    for (uint32_t k = 0; k < ticks && !reported(); ++k) Tick();
    EXPECT_TRUE(reported()) << name << " never reported";
  }
  // The log without the run callback's lines; their count into *counted.
  Log Finishes(uint32_t* counted) {
    // Take has to empty the log as well: tests with several rows expect exactly one finish per
    // row, and a leftover line would end the next TickUntil at once.
    Log rest;
    *counted = 0;
    for (const std::string& line : Take()) {
      if (line.starts_with("run:")) {
        ++*counted;
      } else {
        rest.push_back(line);
      }
    }
    return rest;
  }

  Tap* finish = nullptr;
  Tap* runs = nullptr;
  Tap* exported = nullptr;
};

// A callback belongs to each rerun, not to the first run: a bus done after 2 runs gives 1. A bus
// that keeps asking gives one more than the limit, so item 0xE03 set to 3 gives 4, and the default
// gives 101.
TEST_F(Em2ProcessorAutoconfig, RerunsWhileAskedUpToTheLimitPlusOne) {
  struct Row {
    const char* name;
    QelCfgWord* limit;  // item 0xE03, or null for the default
    // 1000 runs lie far beyond both limits, so in those rows the limit ends the series and not the
    // bus.
    uint32_t busRuns;
    uint32_t runCallbacks;
  };
  const Row rows[] = {
      {"default limit, always asking", nullptr, 1000, 101},
      {"limit 3, always asking", qel2::NewValueItem(0xE03, 3), 1000, 4},
      {"bus done after 2 runs", nullptr, 2, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(V2P(v2sim_set_bus)(nullptr, 0, row.busRuns), 0u);
    QelCfgWord* pool = MakePool(0xE, {Callback(0xE02, TapFinish, finish), Callback(0xE05, TapRun, runs)});
    if (row.limit != nullptr) {
      ASSERT_EQ(qel2::CfgAppend(&pool, row.limit), 0u);
    }
    // The capture spans the start and the ticks, since the texts checked below are looked for in
    // both together.
    testing::internal::CaptureStdout();
    ASSERT_EQ(qel2::AutoconfiguratorProcessorStart(loop, master, pool), 0u);
    TickUntil("finish");
    const std::string printed = testing::internal::GetCapturedStdout();
    uint32_t counted = 0;
    // Running into the limit is no failure: the finish still reports 0 and a handle.
    EXPECT_EQ(Finishes(&counted), (Log{"finish:0:h"}));
    EXPECT_EQ(counted, row.runCallbacks);
    EXPECT_NE(printed.find("\r\n Create Autoconfigurator instance ...\r"), std::string::npos) << printed;
    EXPECT_NE(printed.find("\t Autoconfigurator finished with result code: 0x0000"), std::string::npos) << printed;
    EXPECT_EQ(V2P(v2sim_live)(V2SIM_AUTOCONFIGURATOR), 0u) << "its own instance is destroyed";
  }
}

// A start that succeeded reports later failures through the finish items, with the injected code
// as the result and the matching line on stdout.
TEST_F(Em2ProcessorAutoconfig, EveryFailureReachesTheFinishItems) {
  struct Row {
    const char* name;
    const char* call;
    // Which call of the named function fails, counted from the injection.
    uint32_t nth;
    bool adopt;
    const char* line;
  };
  const Row rows[] = {
      {"first run", "EcatAutoconfiguratorRun", 1, false, "Autoconfigurator: run failed: 0x8001"},
      {"second run", "EcatAutoconfiguratorRun", 2, false, "Autoconfigurator: run failed: 0x8001"},
      {"status after a run", "EcatAutoconfiguratorGetStatus", 1, false, "Autoconfigurator: can't get status: 0x8001"},
      {"final status", "EcatAutoconfiguratorGetStatus", 3, false, "\t Can't get autoconfigurator status: 0x8001"},
      {"adopted, first run", "EcatAutoconfiguratorRun", 1, true, "Autoconfigurator: run failed: 0x8001"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // With two runs the status is read after run 1, after run 2 and once more at the end, so the
    // third EcatAutoconfiguratorGetStatus is the final one.
    ASSERT_EQ(V2P(v2sim_set_bus)(nullptr, 0, 2), 0u);
    uint32_t adopted = 0;
    if (row.adopt) {
      // The test's own instance, handed to the processor in item 0xE04 below.
      ASSERT_EQ(QELAutoconfiguratorCreate(master, QELSyncQueueLoopGetQueue(loop), &adopted), 0u);
    }
    V2P(v2sim_inject)(row.call, row.nth, ECAT_E_NOMEMORY);
    QelCfgWord* pool = MakePool(0xE, {Callback(0xE02, TapFinish, finish)});
    if (row.adopt) {
      ASSERT_EQ(qel2::CfgAppend(&pool, qel2::NewValueItem(0xE04, adopted)), 0u);
    }
    testing::internal::CaptureStdout();
    ASSERT_EQ(qel2::AutoconfiguratorProcessorStart(loop, master, pool), 0u);
    TickUntil("finish", 10);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Ends the injection before the next row. The adopted instance is still expected in the live
    // count below, so the reset must leave instances alone.
    V2P(v2sim_reset)();
    // The last status read fails after a finished run: the instance is
    // still valid, and its handle goes with the failure.
    const bool stays = std::strcmp(row.call, "EcatAutoconfiguratorGetStatus") == 0 && row.nth == 3;
    EXPECT_EQ(Take(), (Log{stays ? "finish:8001:h" : "finish:8001:0"}));
    EXPECT_NE(printed.find(row.line), std::string::npos) << printed;
    // The processor destroys only what it created. An adopted instance is still there after the
    // failure, and the test has to destroy it or TearDown reports it as left.
    EXPECT_EQ(V2P(v2sim_live)(V2SIM_AUTOCONFIGURATOR), row.adopt ? 1u : 0u);
    if (row.adopt) {
      EXPECT_EQ(QELAutoconfiguratorDestroy(adopted), 0u);
    }
  }
}

TEST_F(Em2ProcessorAutoconfig, AdoptedInstanceIsNeitherToggledNorDestroyed) {
  ASSERT_EQ(V2P(v2sim_set_bus)(nullptr, 0, 1), 0u);
  uint32_t adopted = 0;
  ASSERT_EQ(QELAutoconfiguratorCreate(master, QELSyncQueueLoopGetQueue(loop), &adopted), 0u);
  // Armed for the next toggle: the processor must not be the one to meet it.
  V2P(v2sim_inject)("EcatAutoconfiguratorSetDword", 1, ECAT_E_BUSY);
  testing::internal::CaptureStdout();
  ASSERT_EQ(qel2::AutoconfiguratorProcessorStart(
                loop, master, MakePool(0xE, {qel2::NewValueItem(0xE04, adopted), Callback(0xE02, TapFinish, finish)})),
            0u);
  TickUntil("finish", 10);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Take(), (Log{"finish:0:h"}));
  EXPECT_NE(printed.find("\r\n Use external Autoconfigurator instance ...\r"), std::string::npos) << printed;
  // The armed error is still waiting and meets this call, the first one since the injection. Had
  // the processor toggled the adopted instance, it would have used the error up.
  EXPECT_EQ(QELAutoconfiguratorSetDword(adopted, 0, "cfg/ScanBusToggle", 0, 1, 0), ECAT_E_BUSY);
  EXPECT_EQ(QELAutoconfiguratorDestroy(adopted), 0u);
}

// Failures before the processor is under way come back from the start call itself, and the finish
// item stays silent.
TEST_F(Em2ProcessorAutoconfig, CreateAndTriggerFailuresAreReturned) {
  for (const char* call : {"EcatAutoconfiguratorCreate", "EcatAutoconfiguratorSetDword"}) {
    SCOPED_TRACE(call);
    V2P(v2sim_inject)(call, 1, ECAT_E_NOMEMORY);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qel2::AutoconfiguratorProcessorStart(loop, master, MakePool(0xE, {Callback(0xE02, TapFinish, finish)})),
              ECAT_E_NOMEMORY);
    // The text is not needed, but the capture must end before the next round, as GoogleTest allows
    // only one at a time.
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Take().empty());
    // When the trigger fails the instance already exists, so the start has to destroy it again.
    EXPECT_EQ(V2P(v2sim_live)(V2SIM_AUTOCONFIGURATOR), 0u);
  }
}

// The master processor's way: the finish item starts the export on the
// instance, with an empty ENI loader pool.
struct Chain {
  Em2ProcessorAutoconfig* bed;
  QelCfgWord* loaderPool;  // null: the export's pool has no 0x400
};
// Called as the autoconfigurator's finish item, with a Chain as context. It builds the export's
// pool around the handle it was given and starts the export from inside the callback.
void StartExport(QelEm2SyncLoop* loop, uint32_t result, uint32_t handle, void* context) {
  auto* chain = static_cast<Chain*>(context);
  // Written straight to the log, because the context is no Tap that Record could use.
  chain->bed->log.push_back("finish:" + Hex(result));
  QelCfgWord* pool = MakePool(0xF, {Callback(0xF01, TapFinish, chain->bed->exported),
                                    qel2::NewValueItem(0xF02, handle)});
  // Without a loader pool the item is left out altogether, which is the case the failure test
  // expects to end in 802B.
  if (chain->loaderPool != nullptr) {
    EXPECT_EQ(qel2::CfgAppend(&pool, chain->loaderPool), 0u);
  }
  // The start is expected to succeed even in the failing rows; their errors arrive through item
  // 0xF01.
  EXPECT_EQ(qel2::AcExportProcessorStart(loop, chain->bed->master, 0, pool), 0u);
}

// Runs the whole chain: autoconfiguration, export, reload through the ENI loader. The document
// hash taken before and after must be equal, as the scanned bus is the master's own document.
TEST_F(Em2ProcessorAutoconfig, ExportReloadsThroughTheLoaderWhileTheInstanceLives) {
  const std::string document = ReadFile(EM2_TWO_AXES_ENI);
  uint64_t before = 0;
  ASSERT_EQ(V2P(v2sim_document_hash)(master, &before), 0u);
  ASSERT_EQ(V2P(v2sim_set_bus)(nullptr, 0, 1), 0u);
  V2P(v2sim_set_underway)("EcatMasterConfiguratorLoadENI", 3);
  // Lives on the stack and is reached from the callback, so it must stay in scope until the export
  // has reported.
  Chain chain{this, MakePool(0x4, {})};
  testing::internal::CaptureStdout();
  // The Chain travels as a Tap pointer and StartExport casts it back. TapFinish in its place would
  // read a Chain as a Tap.
  ASSERT_EQ(qel2::AutoconfiguratorProcessorStart(
                loop, master, MakePool(0xE, {Callback(0xE02, StartExport, reinterpret_cast<Tap*>(&chain))})),
            0u);
  TickUntil("export");
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Take(), (Log{"finish:0", "export:0:h"}));
  EXPECT_NE(printed.find("Configurator finished successfuly\r"), std::string::npos) << printed;
  uint64_t after = 0;
  ASSERT_EQ(V2P(v2sim_document_hash)(master, &after), 0u);
  EXPECT_EQ(after, before) << "the variable table is built from the same document";
  // The export has ended and destroyed the instance it was handed.
  EXPECT_EQ(V2P(v2sim_live)(V2SIM_AUTOCONFIGURATOR), 0u);
  uint32_t status = 0, result = 0;
  // TapFinish stored this handle when the export reported. The instance is gone by now, so the
  // handle is refused.
  EXPECT_EQ(QELAutoconfiguratorGetStatus(g_lastHandle, &status, &result), ECAT_E_INVALIDARG);
}

// In each row the autoconfiguration itself succeeds and the export fails later. The finish still
// carries the handle, yet no instance may be left afterwards.
TEST_F(Em2ProcessorAutoconfig, ExportFailuresReachItsFinishItems) {
  struct Row {
    const char* name;
    // A function, so that a pool is built only when its row runs and each export gets a fresh one.
    std::function<QelCfgWord*()> loaderPool;
    const char* bus;  // the scanned document, null: the master's
    const char* inject;
    std::string expected;
  };
  const Row rows[] = {
      {"no ENI loader pool", [] { return nullptr; }, nullptr, nullptr, "export:802B:h"},
      {"export start fails", [] { return MakePool(0x4, {}); }, nullptr, "EcatAutoconfiguratorExportStart",
       "export:8001:h"},
      {"loader cannot be created", [] { return MakePool(0x4, {}); }, nullptr, "EcatMasterConfiguratorCreate",
       "export:8001:h"},
      // Last: it leaves the master unconfigured.
      {"the loader refuses the document", [] { return MakePool(0x4, {}); }, "<EtherCATConfig>", nullptr,
       "export:8002:h"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint32_t length = row.bus != nullptr ? static_cast<uint32_t>(std::strlen(row.bus)) : 0;
    ASSERT_EQ(V2P(v2sim_set_bus)(row.bus, length, 1), 0u);
    if (row.inject != nullptr) {
      V2P(v2sim_inject)(row.inject, 1, ECAT_E_NOMEMORY);
    }
    Chain chain{this, row.loaderPool()};
    testing::internal::CaptureStdout();
    ASSERT_EQ(qel2::AutoconfiguratorProcessorStart(
                  loop, master, MakePool(0xE, {Callback(0xE02, StartExport, reinterpret_cast<Tap*>(&chain))})),
              0u);
    TickUntil("export", 20);
    testing::internal::GetCapturedStdout();
    V2P(v2sim_reset)();
    EXPECT_EQ(Take(), (Log{"finish:0", row.expected}));
    EXPECT_EQ(V2P(v2sim_live)(V2SIM_AUTOCONFIGURATOR), 0u);
  }
}

// A pool without item 0xF02 and no pool at all are both refused by the start call, and the 0xF01
// item is not called.
TEST_F(Em2ProcessorAutoconfig, ExportWithoutAHandleIsRefusedAtItsStart) {
  EXPECT_EQ(qel2::AcExportProcessorStart(loop, master, 0, MakePool(0xF, {Callback(0xF01, TapFinish, exported)})),
            ECAT_E_LOADCONFIGVERIFY);
  EXPECT_EQ(qel2::AcExportProcessorStart(loop, master, 0, nullptr), ECAT_E_LOADCONFIGVERIFY);
  EXPECT_TRUE(Take().empty());
}

}  // namespace
}  // namespace em2_proc
