// The PI client processor against the stand-in's PI clients on a two-axis
// image: regions found by name, explicitly and by composed name, start-up
// failures, caller buffers, and the write client's event-driven outputs.
#include <host_os/qel_osal.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "em2_heap_count.h"
#include "em2_processor_fixture.h"
#include "qel_test_support/test_paths.h"

namespace em2_proc {
namespace {

// An item of the tag and the given words (heap, owned by its pool).
QelCfgWord* Words(uint32_t id, std::initializer_list<QelCfgWord> words) {
  auto* item = static_cast<QelCfgWord*>(QelOsalMemAlloc(sizeof(QelCfgWord) * (1 + words.size())));
  item[0] = id | QEL_CFG_HEAP_FLAG;
  std::copy(words.begin(), words.end(), item + 1);
  return item;
}
QelCfgWord Text(const char* text) { return reinterpret_cast<QelCfgWord>(text); }

// A composed-name region 0x710 of the given items.
QelCfgWord* Composed(std::initializer_list<QelCfgWord*> items) {
  QelCfgWord* pool = qel2::NewPool(0x710 | QEL_CFG_POOL_FLAG | QEL_CFG_HEAP_FLAG);
  for (QelCfgWord* item : items) EXPECT_EQ(qel2::CfgAppend(&pool, item), ECAT_S_NOERROR);
  return pool;
}

// Data callback: "<name>:<bytes 2 and 3 of the buffer>"; a write client's
// also puts 0xBEEF there (local bit offset 16).
uint32_t TapData(QelEm2SyncLoop*, void* buffer, void* context) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  Record(context, Hex(bytes[2] | bytes[3] << 8));
  return ECAT_S_NOERROR;
}
uint32_t WriteBeef(QelEm2SyncLoop*, void* buffer, void* context) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  bytes[2] = 0xEF;
  bytes[3] = 0xBE;
  Record(context, "wrote");
  return ECAT_S_NOERROR;
}

struct Em2ProcessorPI : Em2ProcessorBed {
  void SetUp() override {
    Em2ProcessorBed::SetUp();
    Run(ReadFile(EM2_TWO_AXES_ENI));
  }
  // Configures the master from document and runs its cycle (by ticks).
  void Run(const std::string& document) {
    uint32_t status = 0, result = 0;
    ASSERT_EQ(QELMasterGetStatus(master, &status, &result), 0u);
    if ((status & ECAT_V2_MASTER_STARTED) != 0) {
      ASSERT_EQ(QELStopCyclicOperationAsync(master, 0), 0u);
    } else {
      ASSERT_EQ(QELAttachMaster(master, "v2sim0", 0), 0u);
    }
    LoadEni(document);
    ASSERT_EQ(QELStartCyclicOperationAsync(master, 1000, 0, 0), 0u);
  }
  // A client of direction (1 write, 2 read) with the given regions and
  // extra items, its notifications recorded as "init", "data", "end".
  using Data = uint32_t (*)(QelEm2SyncLoop*, void*, void*);
  uint32_t Start(uint32_t direction, const std::vector<QelCfgWord*>& items, Data data = TapData) {
    QelCfgWord* pool = MakePool(0x7, {qel2::NewValueItem(0x701, direction), Callback(0x708, TapNotify, NewTap("init")),
                                      Callback(0x709, TapNotify, NewTap("end")),
                                      Callback(0x70A, data, NewTap("data"))});
    for (QelCfgWord* item : items) EXPECT_EQ(qel2::CfgAppend(&pool, item), ECAT_S_NOERROR);
    return qel2::PIClientProcessorStart(loop, master, pool, &handle);
  }
  // Stops the client and runs cycles until its OnDestroy.
  void Stop() {
    ASSERT_NE(handle, nullptr);
    const uint32_t stopped = qel2::PIClientProcessorStop(loop, handle);
    EXPECT_TRUE(stopped == 0 || stopped == qel2::kUnderWay) << Hex(stopped);
    handle = nullptr;
    for (int cycle = 0; cycle < 8 && (log.empty() || log.back().rfind("end:", 0) != 0); ++cycle) Tick();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "end:0");
    log.clear();
  }
  void SetStatusWord(uint16_t value) {
    ASSERT_EQ(V2P(v2sim_set_variable)(master, "Axis2.Inputs.Status word", &value, sizeof value), 0u);
  }
  void* handle = nullptr;
};

struct RegionRow {
  const char* what;
  std::vector<QelCfgWord*> (*items)();
  uint32_t init;          // OnInitComplete's result
  const char* printed[2];  // lines that must show, in this order
};

TEST_F(Em2ProcessorPI, RegionsByNameExplicitAndComposedMapTheirImageBitsOrFailClearly) {
  // Every mapping row reads "Axis2.Inputs.Status word" (image bits 264..279)
  // into local bits 16..31.
  const RegionRow rows[] = {
      {"by name", [] { return std::vector{Words(0x702, {Text("Axis2.Inputs.Status word"), 16, 16})}; }, 0, {}},
      {"explicit", [] { return std::vector{Words(0x703, {4, 264, 16, 16, 16})}; }, 0, {}},
      {"composed from a slave address",
       [] {
         return std::vector{
             Composed({qel2::NewValueItem(0x712, 1002), qel2::NewValueItem(0x711, Text(".Inputs.Status word")),
                       qel2::NewPairItem(0x714, 16, 0)})};
       },
       0,
       {}},
      {"composed from a configuration index",
       [] {
         return std::vector{Composed({qel2::NewValueItem(0x713, 1), qel2::NewValueItem(0x711, Text(".Inputs.")),
                                      qel2::NewValueItem(0x711, Text("Status word")), qel2::NewValueItem(0x714, 16)})};
       },
       0,
       {}},
      {"local size differs",
       [] { return std::vector{Words(0x702, {Text("Axis2.Inputs.Status word"), 16, 8})}; },
       0x802B,
       {"Local buffer bit size doesn't match bit size that is specified for mapping region 1 {0x00000108, "
        "0x00000010} 'Axis2.Inputs.Status word'.\r\n",
        "An error occured while mapping for PI Client.\r"}},
      {"no such variable",
       [] { return std::vector{Words(0x702, {Text("Axis3.Inputs.Status word"), 16, 16})}; },
       0x802B,
       {"Master Process Image doesn't contain 'Axis3.Inputs.Status word' variable: 0x8400",
        "An error occured while mapping for PI Client.\r"}},
      {"composed without a local offset",
       [] { return std::vector{Composed({qel2::NewValueItem(0x711, Text("Axis2.Inputs.Status word"))})}; },
       0x802B,
       {"Local buffer offset is not specified for variable 'Axis2.Inputs.Status word'", nullptr}},
      {"unknown slave address",
       [] { return std::vector{Composed({qel2::NewValueItem(0x712, 7), qel2::NewValueItem(0x714, 0)})}; },
       0x800A,
       {"Fail to get slave name at physical addr 7 : 0x", "There is no active mappings for PI Client.\r"}},
      {"no region", [] { return std::vector<QelCfgWord*>{}; }, ECAT_E_ARRAYBOUNDS,
       {"There is no active mappings for PI Client.\r", nullptr}},
  };
  for (const RegionRow& row : rows) {
    SCOPED_TRACE(row.what);
    SetStatusWord(0x1234);
    testing::internal::CaptureStdout();
    const uint32_t started = Start(2, row.items());
    Tick(2);
    const std::string printed = testing::internal::GetCapturedStdout();
    // A start-up that ends inside the start answers 0x802B, whatever it reported.
    EXPECT_TRUE(started == qel2::kUnderWay || (row.init != 0 && started == 0x802B)) << Hex(started);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "init:" + Hex(row.init));
    if (row.init == 0) {
      EXPECT_EQ(log.back(), "data:1234") << "the image bits at local bits 16..31";
    } else {
      EXPECT_EQ(log.size(), 1u) << "no data after a failed start-up";
    }
    size_t at = 0;
    for (const char* line : row.printed) {
      if (line == nullptr) continue;
      at = printed.find(line, at);
      EXPECT_NE(at, std::string::npos) << line << "\n in: " << printed;
    }
    log.clear();
    Stop();
  }
}

TEST_F(Em2ProcessorPI, ACallerBufferIsDeliveredIntoAndOutlivesTheClientUnlessItIsTooSmall) {
  uint8_t buffer[8] = {};
  SetStatusWord(0x5A5A);
  ASSERT_EQ(Start(2, {Words(0x702, {Text("Axis2.Inputs.Status word"), 16, 16}),
                      qel2::NewValueItem(0x707, reinterpret_cast<QelCfgWord>(buffer)),
                      qel2::NewValueItem(0x70B, sizeof buffer)}) &
                0x8000u,
            0u);
  Tick(2);
  EXPECT_EQ(Take(), (Log{"init:0", "data:5A5A"}));
  Tick();
  EXPECT_EQ(Take(), (Log{"data:5A5A"})) << "one delivery per cycle";
  Stop();
  // The client is gone (the fixture checks its memory); the buffer is ours.
  EXPECT_EQ(buffer[2] | buffer[3] << 8, 0x5A5A);

  // Two bytes cannot take a four-byte delivery: refused before any copy.
  uint8_t shortBuffer[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  testing::internal::CaptureStdout();
  Start(2, {Words(0x702, {Text("Axis2.Inputs.Status word"), 16, 16}),
            qel2::NewValueItem(0x707, reinterpret_cast<QelCfgWord>(shortBuffer)), qel2::NewValueItem(0x70B, 2)});
  Tick(2);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Caller's buffer of 2 bytes is smaller than the mapped PI data of 4 bytes: 0x802B"),
            std::string::npos)
      << printed;
  EXPECT_EQ(Take(), (Log{"init:802B"}));
  EXPECT_EQ(shortBuffer[2], 0xAA);
  Stop();
}

TEST_F(Em2ProcessorPI, AWriteClientReportsAtOnceWithoutEventsAndWritesOnFilteredEventsWithThem) {
  auto output = [&] {
    uint16_t value = 0;
    EXPECT_EQ(V2P(v2sim_get_variable)(master, "Axis1.Outputs.Control word", &value, sizeof value), 0u);
    return value;
  };
  // Without 0x706: the start-up ends at the attach, nothing writes.
  Start(1, {Words(0x702, {Text("Axis1.Outputs.Control word"), 16, 16})}, WriteBeef);
  Tick(2);
  EXPECT_EQ(Take(), (Log{"init:0"}));
  Stop();
  EXPECT_EQ(output(), 0u);

  // With 0x706: an event processor of its own hands the outputs over on
  // each event that passes its filter.
  constexpr uint32_t kEvent = 0x41230001u;
  Start(1, {Words(0x702, {Text("Axis1.Outputs.Control word"), 16, 16}), qel2::NewPairItem(0x706, kEvent, 0x0FFFFFFF)},
        WriteBeef);
  Tick(2);
  EXPECT_EQ(Take(), (Log{"init:0"}));
  ASSERT_EQ(V2P(v2sim_master_event)(master, 0x41230002u, 0, 0, 0), 0u);
  Tick(2);
  EXPECT_EQ(Take(), Log{}) << "filtered out";
  ASSERT_EQ(V2P(v2sim_master_event)(master, kEvent, 0, 0, 0), 0u);
  Drain();
  EXPECT_EQ(Take(), (Log{"data:wrote"}));
  EXPECT_EQ(output(), 0u) << "handed over, effective at the next cycle";
  Tick();
  EXPECT_EQ(output(), 0xBEEFu);
  // The stop goes through the event processor's end before the client's.
  Stop();
}

// Names composed past 255 characters fail the region instead of running
// past the name buffer: a long text, then the slave's name from the master
// (the stand-in holds names of at most 63 characters), then the rest.
TEST_F(Em2ProcessorPI, ComposedNamesLongerThanTheirBufferFailTheRegionInsteadOfOverrunningIt) {
  const std::string suffix = ".Inputs.Status word";
  for (size_t length : {230u, 231u, 240u, 250u, 251u, 260u}) {
    SCOPED_TRACE(length);
    const std::string text(length, 'T');
    for (uint32_t key : {0x712u, 0x713u}) {
      testing::internal::CaptureStdout();
      Start(2, {Composed({qel2::NewValueItem(0x711, Text(text.c_str())),
                          qel2::NewValueItem(key, key == 0x712u ? 1002 : 1),
                          qel2::NewValueItem(0x711, Text(suffix.c_str())), qel2::NewValueItem(0x714, 16)})});
      Tick(2);
      const std::string printed = testing::internal::GetCapturedStdout();
      EXPECT_EQ(Take(), (Log{"init:802B"}));
      // 230 + "Axis2" + the rest is 254 characters: a name, just not one
      // of the image's.
      const bool fits = length + 5 + suffix.size() <= 255;
      EXPECT_EQ(printed.find("doesn't fit") == std::string::npos, fits) << printed;
      EXPECT_EQ(printed.find("doesn't contain") == std::string::npos, !fits) << printed;
      Stop();
    }
  }
  // Two texts that together pass the bound.
  const std::string half(200, 'T');
  testing::internal::CaptureStdout();
  Start(2, {Composed({qel2::NewValueItem(0x711, Text(half.c_str())), qel2::NewValueItem(0x711, Text(half.c_str())),
                      qel2::NewValueItem(0x714, 0)})});
  Tick(2);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("doesn't fit"), std::string::npos);
  EXPECT_EQ(Take(), (Log{"init:802B"}));
  Stop();
}

// A read client on a master that runs no cycle is attached but gets no
// data; its stop still completes and leaves nothing behind.
TEST_F(Em2ProcessorPI, AReadClientThatNeverGetsDataStillStops) {
  ASSERT_EQ(QELStopCyclicOperationAsync(master, 0), 0u);
  ASSERT_EQ(Start(2, {Words(0x702, {Text("Axis2.Inputs.Status word"), 16, 16})}), qel2::kUnderWay);
  Tick(20);
  EXPECT_EQ(Take(), (Log{"init:0"}));
  Stop();
}

// ---- PI request processor ----

void TapCompletion(QelEm2SyncLoop*, void* request, void* context) { Record(context, Hex(qel2::PIRequestResult(request))); }

TEST_F(Em2ProcessorPI, APIRequestReadsOrWritesOneRegionAndReportsOnce) {
  uint8_t bytes[4] = {};
  auto start = [&](uint32_t direction, QelCfgWord* region, bool transfer = true, bool completion = true) {
    // The transfer item is taken on the way to the region: it comes first.
    QelCfgWord* pool = MakePool(0x7, {qel2::NewValueItem(0x701, direction)});
    if (transfer) {
      EXPECT_EQ(qel2::CfgAppend(&pool, Words(0x718, {reinterpret_cast<QelCfgWord>(bytes), 4, 0})), 0u);
    }
    EXPECT_EQ(qel2::CfgAppend(&pool, region), 0u);
    if (completion) {
      EXPECT_EQ(qel2::CfgAppend(&pool, Callback(0x719, TapCompletion, NewTap("done"))), 0u);
    }
    void* request = nullptr;
    const uint32_t started = qel2::PIRequestProcessorStart(loop, master, pool, &request);
    EXPECT_EQ(request == nullptr, started != qel2::kUnderWay);
    return started;
  };
  SetStatusWord(0x1234);
  // A local size above the variable's is enough for a request.
  ASSERT_EQ(start(2, Words(0x702, {Text("Axis2.Inputs.Status word"), 0, 32})), qel2::kUnderWay);
  Tick();
  EXPECT_EQ(Take(), (Log{"done:0"}));
  EXPECT_EQ(bytes[0] | bytes[1] << 8, 0x1234);

  bytes[0] = 0xEF;
  bytes[1] = 0xBE;
  ASSERT_EQ(start(1, Words(0x702, {Text("Axis1.Outputs.Control word"), 0, 16})), qel2::kUnderWay);
  Tick();
  EXPECT_EQ(Take(), (Log{"done:0"}));
  uint16_t written = 0;
  ASSERT_EQ(V2P(v2sim_get_variable)(master, "Axis1.Outputs.Control word", &written, sizeof written), 0u);
  EXPECT_EQ(written, 0xBEEFu);

  // What it cannot carry out is refused at the start, with nothing left.
  EXPECT_EQ(start(2, Words(0x702, {Text("Axis2.Inputs.Status word"), 0, 32}), false), 0x802Bu);
  EXPECT_EQ(start(2, Words(0x702, {Text("Axis2.Inputs.Status word"), 0, 32}), true, false), 0x802Bu);
  EXPECT_EQ(start(2, Words(0x702, {Text("Axis2.Inputs.Status word"), 4, 16})), 0x802Bu) << "not on a byte";
  Tick();
  EXPECT_EQ(Take(), Log{});
}

// ---- PI processor ----

// OnUpdate: "<name>:<inputs' bytes 2-3 or ->/<outputs set or ->"; writes
// 0xBEEF into the outputs' bytes 2-3 and answers the context's result.
struct Update {
  Log* log;
  uint32_t result = 0;
};
uint32_t TapUpdate(QelEm2SyncLoop*, void* inputs, void* outputs, void* context) {
  auto* u = static_cast<Update*>(context);
  auto* in = static_cast<uint8_t*>(inputs);
  auto* out = static_cast<uint8_t*>(outputs);
  u->log->push_back("update:" + (in != nullptr ? Hex(in[2] | in[3] << 8) : std::string("-")) + "/" +
                    (out != nullptr ? "out" : "-"));
  if (out != nullptr) {
    out[2] = 0xEF;
    out[3] = 0xBE;
  }
  return u->result;
}

struct Em2ProcessorPIProcessor : Em2ProcessorPI {
  uint32_t StartPI(const std::vector<QelCfgWord*>& items) {
    QelCfgWord* pool = MakePool(0x8, {Callback(0x809, TapNotify, NewTap("init")),
                                      Callback(0x80A, TapNotify, NewTap("end")),
                                      qel2::NewCallbackItem(0x80B, reinterpret_cast<void*>(TapUpdate), &update)});
    for (QelCfgWord* item : items) EXPECT_EQ(qel2::CfgAppend(&pool, item), ECAT_S_NOERROR);
    const uint32_t started = qel2::PIProcessorStart(loop, master, pool, &handle);
    if (handle == nullptr) QELConfigurationItemDestroy(pool);
    return started;
  }
  void StopPI() {
    ASSERT_NE(handle, nullptr);
    qel2::PIProcessorStop(loop, handle);
    handle = nullptr;
    for (int cycle = 0; cycle < 8 && (log.empty() || log.back().rfind("end:", 0) != 0); ++cycle) Tick();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "end:" + Hex(update.result));
    log.clear();
  }
  uint16_t Output() {
    uint16_t value = 0;
    EXPECT_EQ(V2P(v2sim_get_variable)(master, "Axis1.Outputs.Control word", &value, sizeof value), 0u);
    return value;
  }
  Update update{&log};
};

QelCfgWord* InputRegion() { return Words(0x801, {Text("Axis2.Inputs.Status word"), 16, 16}); }
QelCfgWord* OutputRegion() { return Words(0x802, {Text("Axis1.Outputs.Control word"), 16, 16}); }

TEST_F(Em2ProcessorPIProcessor, BothSidesCallOnUpdateOncePerCycleAndHandTheOutputsBack) {
  ASSERT_FALSE(qel2::Failed(StartPI({OutputRegion(), InputRegion()})));
  Tick(3);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "init:0");
  log.clear();
  for (uint16_t value : {0x1111, 0x2222}) {
    SetStatusWord(value);
    Tick();
    EXPECT_EQ(Take(), (Log{"update:" + Hex(value) + "/out"})) << "that cycle's inputs, once";
  }
  Tick();
  EXPECT_EQ(Output(), 0xBEEFu);
  StopPI();
}

TEST_F(Em2ProcessorPIProcessor, AnOnUpdateErrorWithholdsThatCyclesOutputs) {
  update.result = 0x8005;
  ASSERT_FALSE(qel2::Failed(StartPI({OutputRegion(), InputRegion()})));
  Tick(4);
  EXPECT_EQ(Output(), 0u);
  update.result = 0;
  Tick();  // handed back after this cycle's delivery ...
  EXPECT_EQ(Output(), 0u);
  Tick();  // ... and in the image from the next
  EXPECT_EQ(Output(), 0xBEEFu);
  StopPI();
}

TEST_F(Em2ProcessorPIProcessor, OneSideAloneGetsANullBufferForTheOther) {
  // Inputs only: each delivery, nothing handed back.
  ASSERT_FALSE(qel2::Failed(StartPI({InputRegion()})));
  SetStatusWord(0x3333);
  Tick(3);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "init:0");
  EXPECT_EQ(log[1], "update:3333/-");
  log.clear();
  StopPI();
  // Outputs only: driven by the filtered events.
  constexpr uint32_t kEvent = 0x41230001u;
  ASSERT_FALSE(qel2::Failed(StartPI({OutputRegion(), qel2::NewPairItem(0x807, kEvent, 0x0FFFFFFF)})));
  Tick(2);
  EXPECT_EQ(Take(), (Log{"init:0"}));
  ASSERT_EQ(V2P(v2sim_master_event)(master, kEvent, 0, 0, 0), 0u);
  Drain();
  EXPECT_EQ(Take(), (Log{"update:-/out"}));
  Tick();
  EXPECT_EQ(Output(), 0xBEEFu);
  StopPI();
}

TEST_F(Em2ProcessorPIProcessor, AppendedVariablesGoBehindTheWholeImageOutputsFirst) {
  uint32_t in = 0, out = 0;
  ASSERT_EQ(QELGetProcessImageSizeEx(master, &in, &out), 0u);
  uint32_t offsets[2] = {~0u, ~0u}, sizes[2] = {0, 0};
  ASSERT_FALSE(qel2::Failed(StartPI({Words(0x80E, {Text("Axis2.Inputs.Status word"), reinterpret_cast<QelCfgWord>(&offsets[1]),
                                             reinterpret_cast<QelCfgWord>(&sizes[1])}),
                               Words(0x80F, {Text("Axis1.Outputs.Modes of operation"),
                                             reinterpret_cast<QelCfgWord>(&offsets[0]),
                                             reinterpret_cast<QelCfgWord>(&sizes[0])})})));
  EXPECT_EQ(offsets[0], (in + out) * 8);
  EXPECT_EQ(sizes[0], 8u);
  EXPECT_EQ(offsets[1], (in + out) * 8 + 8);
  EXPECT_EQ(sizes[1], 16u);
  Tick(2);
  StopPI();
  // A name the image does not hold ends the start; no client is started.
  testing::internal::CaptureStdout();
  EXPECT_EQ(StartPI({Words(0x80F, {Text("Axis9.Outputs.Nothing"), 0, 0})}), 0x8400u);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Can't start write PI Client Processor: 0x8400"),
            std::string::npos);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(Take(), Log{});
}

// Stopped while the write client still attaches: the read client never
// starts, no OnInitComplete comes, and OnDestroy follows the write
// client's tear-down.
TEST_F(Em2ProcessorPIProcessor, AStopDuringTheStartUpEndsItWithoutOnInitComplete) {
  ASSERT_EQ(V2P(v2sim_set_underway)("EcatPIClientAttach", 1), 0u);
  ASSERT_EQ(StartPI({OutputRegion(), InputRegion()}), qel2::kUnderWay);
  EXPECT_EQ(V2P(v2sim_live)(V2SIM_PI_CLIENT), live[6] + 1) << "the write client only";
  testing::internal::CaptureStdout();
  qel2::PIProcessorStop(loop, handle);
  handle = nullptr;
  Tick(8);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Take(), (Log{"end:0"}));
  EXPECT_EQ(V2P(v2sim_live)(V2SIM_PI_CLIENT), live[6]);
}

// A detach that fails to start does not stop the tear-down: that client
// is destroyed all the same (OnDestroy carries the destroy's result, as
// ever), and the other client goes too.
TEST_F(Em2ProcessorPIProcessor, AFailedDetachStillEndsBothClients) {
  ASSERT_FALSE(qel2::Failed(StartPI({OutputRegion(), InputRegion()})));
  Tick(3);
  log.clear();
  ASSERT_EQ(V2P(v2sim_inject)("EcatPIClientDetach", 1, 0x8005), 0u);
  testing::internal::CaptureStdout();
  qel2::PIProcessorStop(loop, handle);
  handle = nullptr;
  Tick(8);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("An error occurred while starting PI Client detach operations: 0x8005"), std::string::npos)
      << printed;
  EXPECT_EQ(Take(), (Log{"end:0"}));
  EXPECT_EQ(V2P(v2sim_live)(V2SIM_PI_CLIENT), live[6]) << "both of the master's clients destroyed";
}

uint32_t CountBothSides(QelEm2SyncLoop*, void* inputs, void* outputs, void* context) {
  if (inputs != nullptr && outputs != nullptr) ++*static_cast<uint32_t*>(context);
  return ECAT_S_NOERROR;
}

// Once started, a cycle (delivery, OnUpdate, the outputs handed back)
// allocates nothing: not in the plug-in's OS layer, the heap or the
// stand-in.
TEST_F(Em2ProcessorPIProcessor, ItsCyclesAllocateNothingOnceStarted) {
  uint32_t updates = 0;
  QelCfgWord* pool =
      MakePool(0x8, {OutputRegion(), InputRegion(), Callback(0x809, TapNotify, NewTap("init")),
                     Callback(0x80A, TapNotify, NewTap("end")),
                     qel2::NewCallbackItem(0x80B, reinterpret_cast<void*>(CountBothSides), &updates)});
  ASSERT_FALSE(qel2::Failed(qel2::PIProcessorStart(loop, master, pool, &handle)));
  Tick(3);
  EXPECT_EQ(Take(), (Log{"init:0"}));
  // Looked up now: a lookup may allocate.
  auto* tick = V2simCall<decltype(::v2sim_tick)>("v2sim_tick");
  auto* standInAllocations = V2simCall<decltype(::v2sim_allocations)>("v2sim_allocations");
  ASSERT_NE(tick, nullptr);
  ASSERT_NE(standInAllocations, nullptr);
  const uint32_t before = updates;
  const uint64_t standIn = standInAllocations();
  const std::size_t heap = em2_test::HeapAllocations();
  QelOsalTestMarkAllocations();
  for (int cycle = 0; cycle < 10; ++cycle) {
    tick(1);
    Drain();
  }
  EXPECT_EQ(QelOsalTestAllocationsSinceMark(), 0u);
  EXPECT_EQ(em2_test::HeapAllocations(), heap);
  EXPECT_EQ(standInAllocations(), standIn);
  EXPECT_EQ(updates - before, 10u);
  StopPI();
}

struct Threaded {
  std::thread::id loopThread;
  bool elsewhere = false;
  uint32_t count = 0;
};
uint32_t UpdateInLoopThread(QelEm2SyncLoop*, void*, void* outputs, void* context) {
  auto* t = static_cast<Threaded*>(context);
  if (std::this_thread::get_id() != t->loopThread) t->elsewhere = true;
  ++t->count;
  auto* out = static_cast<uint8_t*>(outputs);
  out[2] = 0xEF;
  out[3] = 0xBE;
  return ECAT_S_NOERROR;
}

// The bus cycled by the stand-in's own thread: OnUpdate runs in the loop's
// thread only, at most once per exchange, and the outputs it writes reach
// the image.
TEST_F(Em2ProcessorPIProcessor, UnderTheMastersCycleThreadUpdatesRunInTheLoopsThread) {
  Threaded seen{std::this_thread::get_id()};
  QelCfgWord* pool =
      MakePool(0x8, {OutputRegion(), InputRegion(), Callback(0x809, TapNotify, NewTap("init")),
                     Callback(0x80A, TapNotify, NewTap("end")),
                     qel2::NewCallbackItem(0x80B, reinterpret_cast<void*>(UpdateInLoopThread), &seen)});
  ASSERT_FALSE(qel2::Failed(qel2::PIProcessorStart(loop, master, pool, &handle)));
  Tick(3);
  EXPECT_EQ(Take(), (Log{"init:0"}));
  uint64_t first = 0, last = 0;
  ASSERT_EQ(V2P(v2sim_exchanges)(master, &first), 0u);
  const uint32_t before = seen.count;
  ASSERT_EQ(V2P(v2sim_cycle_start)(1000), 0u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen.count - before < 20 && std::chrono::steady_clock::now() < deadline) {
    // The sync loop's single-threaded pass never blocks.
    if (Drain() == 0) std::this_thread::yield();
  }
  ASSERT_EQ(V2P(v2sim_cycle_stop)(), 0u);
  Drain();
  ASSERT_EQ(V2P(v2sim_exchanges)(master, &last), 0u);
  EXPECT_GE(seen.count - before, 20u);
  EXPECT_LE(seen.count - before, last - first);
  EXPECT_FALSE(seen.elsewhere);
  Tick();
  EXPECT_EQ(Output(), 0xBEEFu);
  StopPI();
}

// The caller's buffers (0x805, 0x806) come with their sizes (0x810,
// 0x811): the clients deliver into them when the mapped data fits, and a
// start-up with a shorter one fails before any copy.
TEST_F(Em2ProcessorPIProcessor, CallerBuffersTakeTheDataWhenItFitsAndFailTheStartWhenShort) {
  struct Row {
    const char* what;
    uint32_t inputSize, outputSize;
    const char* init;
  };
  const Row rows[] = {
      {"both fit", 8, 8, "init:0"},
      {"short inputs", 2, 8, "init:802B"},
      {"short outputs", 8, 3, "init:802B"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    uint8_t inputs[8], outputs[8];
    std::memset(inputs, 0xAA, sizeof inputs);
    std::memset(outputs, 0xAA, sizeof outputs);
    SetStatusWord(0x4242);
    testing::internal::CaptureStdout();
    const uint32_t started = StartPI({OutputRegion(), InputRegion(),
                                      qel2::NewValueItem(0x805, reinterpret_cast<QelCfgWord>(inputs)),
                                      qel2::NewValueItem(0x810, row.inputSize),
                                      qel2::NewValueItem(0x806, reinterpret_cast<QelCfgWord>(outputs)),
                                      qel2::NewValueItem(0x811, row.outputSize)});
    Tick(3);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(qel2::Failed(started));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), row.init);
    if (std::string(row.init) == "init:0") {
      EXPECT_EQ(inputs[2] | inputs[3] << 8, 0x4242) << "delivered into the caller's inputs";
      EXPECT_EQ(outputs[2] | outputs[3] << 8, 0xBEEF) << "OnUpdate wrote the caller's outputs";
    } else {
      EXPECT_NE(printed.find("is smaller than the mapped PI data of 4 bytes: 0x802B"), std::string::npos) << printed;
      for (uint8_t byte : inputs) EXPECT_EQ(byte, 0xAA);
      for (uint8_t byte : outputs) EXPECT_EQ(byte, 0xAA);
    }
    log.clear();
    StopPI();
  }
}

// The parent's notifications get the child's record.
void ParentNotify(QelEm2SyncLoop*, uint32_t result, void* context) {
  Record(static_cast<qel2::ChildRecord*>(context)->parent, Hex(result));
}

TEST_F(Em2ProcessorPIProcessor, AParentStartsAndStopsItThroughTheChildTable) {
  Tap* parent = NewTap("parent");
  qel2::ChildSet set{parent, master, 0, 0, 0, ParentNotify, ParentNotify, 0, nullptr};
  testing::internal::CaptureStdout();
  ASSERT_EQ(qel2::ChildProcessor_Init(loop, &set, MakePool(0x8, {InputRegion()})), 0u);
  testing::internal::GetCapturedStdout();
  Tick(2);
  EXPECT_EQ(Take(), (Log{"parent:0"})) << "the parent's OnInitComplete";
  bool pending = false;
  qel2::ChildProcessor_FinalizeChildren(loop, master, &set, &pending);
  EXPECT_TRUE(pending);
  for (int cycle = 0; cycle < 8 && log.empty(); ++cycle) Tick();
  EXPECT_EQ(Take(), (Log{"parent:0"})) << "the parent's OnDestroy";
  EXPECT_EQ(qel2::ChildProcessor_FinalizeChildren(loop, master, &set, &pending), 0u);
  EXPECT_FALSE(pending);
}

TEST_F(Em2ProcessorPIProcessor, APoolWithoutRegionsSaysSoAndStartsNothing) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(StartPI({}), 0u);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "Neither inputs nor outputs regions are specified for PI Processor: 0x0000"),
            std::string::npos);
  EXPECT_EQ(handle, nullptr);
  Tick(2);
  EXPECT_EQ(Take(), Log{}) << "no OnInitComplete";
}

// ---- Master state control ----

struct Em2ProcessorStateControl : Em2ProcessorPI {
  // Runs the pool's items to the OnComplete report; what it printed.
  std::string Control(const std::vector<QelCfgWord*>& items, uint32_t cycles = 40) {
    QelCfgWord* pool = MakePool(0x9, {Callback(0x904, TapNotify, NewTap("done"))});
    for (QelCfgWord* item : items) EXPECT_EQ(qel2::CfgAppend(&pool, item), ECAT_S_NOERROR);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qel2::StateControlProcessorStart(loop, master, pool), 0u);
    for (uint32_t cycle = 0; cycle < cycles && log.empty(); ++cycle) Tick();
    return testing::internal::GetCapturedStdout();
  }
  uint16_t Variable(const char* name) {
    uint16_t value = 0;
    EXPECT_EQ(V2P(v2sim_get_variable)(master, name, &value, sizeof value), 0u);
    return value;
  }
};

TEST_F(Em2ProcessorStateControl, ARequestAloneWritesTheWholeVariableAndReports) {
  const uint16_t ones = 0xFFFF;
  ASSERT_EQ(V2P(v2sim_set_variable)(master, "Master.Control.RequestedState", &ones, sizeof ones), 0u);
  const std::string printed = Control({qel2::NewValueItem(0x901, 8)});
  EXPECT_NE(printed.find("\r\n Requesting Operational Master state ...\r\n"), std::string::npos) << printed;
  EXPECT_EQ(Take(), (Log{"done:0"}));
  // 08 00: the variable's two bytes, not the state byte and a stray one.
  EXPECT_EQ(Variable("Master.Control.RequestedState"), 0x0008u);
}

TEST_F(Em2ProcessorStateControl, TheInitialStatePoolWaitsForTheBusOrTimesOutOnTheMastersClock) {
  auto pool = [] {
    return std::vector<QelCfgWord*>{qel2::NewValueItem(0x901, 8), qel2::NewValueItem(0x912, 1),
                                    qel2::NewValueItem(0x913, 8), qel2::NewValueItem(0x916, 20)};
  };
  std::string printed = Control(pool());
  EXPECT_NE(printed.find("\r\n State transition complete\r"), std::string::npos) << printed;
  EXPECT_EQ(Take(), (Log{"done:0"}));
  EXPECT_EQ(Variable("Master.InfoData.CurrentState") & 0xF, 8);

  // Back to Init, then a slave that refuses Operational while the pool
  // also waits for every slave: the 20 ms pass.
  Control({qel2::NewValueItem(0x901, 1), qel2::NewValueItem(0x913, 1), qel2::NewValueItem(0x916, 20)});
  EXPECT_EQ(Take(), (Log{"done:0"}));
  ASSERT_EQ(V2P(v2sim_refuse_state)(master, 1001, 8), 0u);
  std::vector<QelCfgWord*> refused = pool();
  refused.push_back(qel2::NewValueItem(0x915, 8));
  printed = Control(refused, 100);
  EXPECT_EQ(printed.find("State transition complete"), std::string::npos) << printed;
  EXPECT_EQ(Take(), (Log{"done:8014"}));
}

TEST_F(Em2ProcessorStateControl, EverySlaveIsWrittenAndAMissingSlaveFailsTheRequest) {
  Control({qel2::NewValueItem(0x911, 2), qel2::NewValueItem(0x915, 2), qel2::NewValueItem(0x916, 50)});
  EXPECT_EQ(Take(), (Log{"done:0"}));
  for (const char* slave : {"Axis1", "Axis2"}) {
    EXPECT_EQ(Variable((std::string(slave) + ".Control.RequestedState").c_str()), 2u) << slave;
    EXPECT_EQ(Variable((std::string(slave) + ".InfoData.State").c_str()) & 0xF, 2) << slave;
  }
  const std::string printed = Control({qel2::NewValueItem(0x910, 4u << 16 | 7)});
  EXPECT_NE(printed.find("Fail to get slave name : 0x"), std::string::npos) << printed;
  EXPECT_EQ(Take(), (Log{"done:802B"}));
}

TEST_F(Em2ProcessorStateControl, OnlyTheLowFourBitsOfAStateAreCompared) {
  Control({qel2::NewValueItem(0x901, 1), qel2::NewValueItem(0x913, 1), qel2::NewValueItem(0x916, 20)});
  EXPECT_EQ(Take(), (Log{"done:0"}));
  // Axis1 refuses Operational: it stays in Init and shows 0x11 once the
  // bus status clears; a wait for Init is met then.
  ASSERT_EQ(V2P(v2sim_refuse_state)(master, 1001, 8), 0u);
  Control({qel2::NewValueItem(0x901, 8), qel2::NewValueItem(0x912, 1), qel2::NewValueItem(0x914, 1u << 16 | 1001),
           qel2::NewValueItem(0x916, 50)});
  EXPECT_EQ(Take(), (Log{"done:0"}));
  EXPECT_EQ(Variable("Axis1.InfoData.State"), 0x11u);
}

// Three slaves: one write request after the other, in configuration order.
TEST_F(Em2ProcessorStateControl, EverySlaveIsWrittenOneAtATimeInConfigurationOrder) {
  Run(ReadFile(ECAT_E2E_ENI));
  const char* const slaves[] = {"InOut", "InputsOnly", "OutputsOnly"};
  QelCfgWord* pool = MakePool(0x9, {qel2::NewValueItem(0x911, 2), Callback(0x904, TapNotify, NewTap("done"))});
  ASSERT_EQ(qel2::StateControlProcessorStart(loop, master, pool), 0u);
  // Each cycle completes one write; the next is asked for only then.
  for (size_t written = 1; written <= 3; ++written) {
    Tick();
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(Variable((std::string(slaves[i]) + ".Control.RequestedState").c_str()), i < written ? 2u : 0u)
          << slaves[i] << " after " << written << " cycles";
    }
    EXPECT_EQ(Take(), written == 3 ? Log{"done:0"} : Log{}) << "no wait item: done with the last write";
  }
}

// The longest slave name a configuration may give (232 characters) with
// the longest suffix (".Control.RequestedState") fills the 255 characters
// of a variable name exactly: written and watched like any other.
TEST_F(Em2ProcessorStateControl, TheLongestSlaveNameIsWrittenAndWatched) {
  const std::string name(232, 'S');
  std::string document = ReadFile(EM2_TWO_AXES_ENI);
  const std::string from = "<Name>Axis2</Name>";
  document.replace(document.find(from), from.size(), "<Name>" + name + "</Name>");
  Run(document);
  Control({qel2::NewValueItem(0x911, 2), qel2::NewValueItem(0x915, 2), qel2::NewValueItem(0x916, 50)});
  EXPECT_EQ(Take(), (Log{"done:0"}));
  EXPECT_EQ(Variable((name + ".Control.RequestedState").c_str()), 2u);
  EXPECT_EQ(Variable((name + ".InfoData.State").c_str()) & 0xF, 2);
}

// A master that counts no slave (the stand-in takes no configuration
// without one, so its count is made to answer 0): 0x911 writes nothing and
// 0x915 adds neither a slot nor a condition.
TEST_F(Em2ProcessorStateControl, WithoutSlavesEverySlaveItemsAskForNothing) {
  // Nothing to write and nothing to watch: done inside the start.
  ASSERT_EQ(V2P(v2sim_inject)("EcatGetSlaveCount", 1, 0), 0u);
  QelCfgWord* pool = MakePool(0x9, {qel2::NewValueItem(0x911, 8), qel2::NewValueItem(0x915, 8),
                                    Callback(0x904, TapNotify, NewTap("done"))});
  ASSERT_EQ(qel2::StateControlProcessorStart(loop, master, pool), 0u);
  EXPECT_EQ(Take(), (Log{"done:0"}));
  EXPECT_EQ(V2P(v2sim_live)(V2SIM_PI_REQUEST), live[7]);
  EXPECT_EQ(V2P(v2sim_live)(V2SIM_PI_CLIENT), live[6]);
  EXPECT_EQ(Variable("Axis1.Control.RequestedState"), 0u);
  // Beside a wait for the master, a wait for every slave in a state
  // nobody asked for holds.
  ASSERT_EQ(V2P(v2sim_inject)("EcatGetSlaveCount", 1, 0), 0u);
  const std::string printed = Control({qel2::NewValueItem(0x901, 8), qel2::NewValueItem(0x911, 8),
                                       qel2::NewValueItem(0x913, 8), qel2::NewValueItem(0x915, 2),
                                       qel2::NewValueItem(0x916, 50)});
  EXPECT_NE(printed.find("\r\n State transition complete\r"), std::string::npos) << printed;
  EXPECT_EQ(Take(), (Log{"done:0"}));
}

// Each wait item alone decides the outcome on a fresh two-axis bus; Axis2
// (1002) refuses Operational.
TEST_F(Em2ProcessorStateControl, EachWaitItemHoldsTheWatchUntilItsVariablesShowTheState) {
  struct Row {
    const char* what;
    std::vector<QelCfgWord*> (*items)();
    const char* code;
  };
  const Row rows[] = {
      {"every slave, one refuses",
       [] { return std::vector{qel2::NewValueItem(0x911, 8), qel2::NewValueItem(0x915, 8), qel2::NewValueItem(0x916, 20)}; },
       "done:8014"},
      {"every slave, all get there",
       [] { return std::vector{qel2::NewValueItem(0x911, 4), qel2::NewValueItem(0x915, 4), qel2::NewValueItem(0x916, 20)}; },
       "done:0"},
      {"the slave that gets there",
       [] {
         return std::vector{qel2::NewValueItem(0x911, 8), qel2::NewValueItem(0x914, 8u << 16 | 1001),
                            qel2::NewValueItem(0x916, 20)};
       },
       "done:0"},
      {"the slave that refuses",
       [] {
         return std::vector{qel2::NewValueItem(0x911, 8), qel2::NewValueItem(0x914, 8u << 16 | 1002),
                            qel2::NewValueItem(0x916, 20)};
       },
       "done:8014"},
      // Without a time-out the first read that does not hold ends it: the
      // state takes three cycles.
      {"no time-out", [] { return std::vector{qel2::NewValueItem(0x901, 2), qel2::NewValueItem(0x913, 2)}; },
       "done:8014"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Run(ReadFile(EM2_TWO_AXES_ENI));
    ASSERT_EQ(V2P(v2sim_refuse_state)(master, 1002, 8), 0u);
    Control(row.items(), 100);
    EXPECT_EQ(Take(), Log{row.code});
  }
}

// The message names the variable and the master's code with its text, as
// the master gives them; the request fails with 0x802B and writes nothing.
TEST_F(Em2ProcessorStateControl, AVariableTheImageLacksIsNamedAndFailsTheRequest) {
  const std::string requesting = "\r\n Requesting Operational Master state ...\r\n";
  struct Row {
    const char* call;  // made to fail with 0x8400
    uint32_t id, value;
    const char* variable;
    std::string before;  // printed ahead of the message
  };
  const Row rows[] = {
      {"EcatMasterPiVariableFind", 0x901, 8, "Master.Control.RequestedState", requesting},
      {"EcatMasterPiVariableGetInfoEx", 0x901, 8, "Master.Control.RequestedState", requesting},
      {"EcatMasterPiVariableFind", 0x910, 8u << 16 | 1002, "Axis2.Control.RequestedState", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.call) + " " + row.variable);
    ASSERT_EQ(V2P(v2sim_inject)(row.call, 1, 0x8400), 0u);
    const std::string printed = Control({qel2::NewValueItem(row.id, row.value)});
    EXPECT_EQ(printed, row.before + "Master Process Image doesn't contain '" + row.variable + "' variable: 0x8400 (" +
                           QELAUXGetErrorDescription(0x8400) + ")\r\n");
    EXPECT_EQ(Take(), (Log{"done:802B"}));
    EXPECT_EQ(Variable(row.variable), 0u);
  }
}

// A master that never reaches the state: the time-out, counted in the
// master's own time, ends the watch. A master that stalls (no cycle, so no
// write completes and no input is delivered) is waited for, as its clock
// stands still too; the processor goes on when the master does.
TEST_F(Em2ProcessorStateControl, ANeverReachedStateTimesOutAndAStalledMasterIsWaitedFor) {
  auto exchanges = [&] {
    uint64_t count = 0;
    EXPECT_EQ(V2P(v2sim_exchanges)(master, &count), 0u);
    return count;
  };
  ASSERT_EQ(V2P(v2sim_set_state_cycles)(master, 1000000), 0u);
  const uint64_t first = exchanges();
  const std::string printed = Control({qel2::NewValueItem(0x901, 8), qel2::NewValueItem(0x912, 1),
                                       qel2::NewValueItem(0x913, 8), qel2::NewValueItem(0x916, 20)},
                                      100);
  EXPECT_EQ(Take(), (Log{"done:8014"}));
  EXPECT_EQ(printed.find("State transition complete"), std::string::npos) << printed;
  // One cycle of 1 ms per exchange: the 20 ms, and the write and attach
  // ahead of them.
  EXPECT_GE(exchanges() - first, 20u);
  EXPECT_LE(exchanges() - first, 26u);

  ASSERT_EQ(V2P(v2sim_set_state_cycles)(master, 3), 0u);
  QelCfgWord* pool = MakePool(0x9, {qel2::NewValueItem(0x901, 1), qel2::NewValueItem(0x913, 1),
                                    qel2::NewValueItem(0x916, 20), Callback(0x904, TapNotify, NewTap("done"))});
  testing::internal::CaptureStdout();
  const uint32_t started = qel2::StateControlProcessorStart(loop, master, pool);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(started, 0u);
  // No cycle: the write stays under way.
  for (int pass = 0; pass < 50; ++pass) Drain();
  EXPECT_EQ(Take(), Log{});
  EXPECT_EQ(V2P(v2sim_live)(V2SIM_PI_REQUEST), live[7] + 1);
  // The write done, the master stops its cycle: the watch gets no input
  // and no time passes for it.
  Tick();
  ASSERT_EQ(QELStopCyclicOperationAsync(master, 0), 0u);
  Tick(50);
  EXPECT_EQ(Take(), Log{});
  EXPECT_EQ(V2P(v2sim_live)(V2SIM_PI_CLIENT), live[6] + 1) << "the watch's client waits";
  ASSERT_EQ(QELStartCyclicOperationAsync(master, 1000, 0, 0), 0u);
  testing::internal::CaptureStdout();
  for (int cycle = 0; cycle < 20 && log.empty(); ++cycle) Tick();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("State transition complete"), std::string::npos);
  EXPECT_EQ(Take(), (Log{"done:0"}));
  EXPECT_EQ(Variable("Master.InfoData.CurrentState"), 1u);
}

// A master that goes silent (no bus cycle: no write completes, no input
// reaches the watch) ends the processor on the steady clock all the same:
// a write after its bound as a refused write, the watch after its time-out
// and margin as a time-out; nothing is left behind.
TEST_F(Em2ProcessorStateControl, ASilentMasterTimesOutOnTheSteadyClock) {
  // Drains the loop, with no cycle, until the report (bounded).
  auto untilReported = [&] {
    const auto start = std::chrono::steady_clock::now();
    while (log.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
      Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::chrono::steady_clock::now() - start;
  };
  const struct {
    const char* what;
    bool writeDone;  // one cycle completes the write before the master goes silent
    Log report;
    std::chrono::milliseconds atLeast;
    const char* printed;
  } rows[] = {
      {"the write", false, {"done:802B"}, std::chrono::milliseconds(qel2::kStateWriteBoundMs),
       "Failed to request state (PI request fail) : 0x8018"},
      {"the watch", true, {"done:8014"}, std::chrono::milliseconds(20 + qel2::kStateWatchSilentMs), ""},
  };
  ASSERT_EQ(V2P(v2sim_set_state_cycles)(master, 1000000), 0u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    QelCfgWord* pool = MakePool(0x9, {qel2::NewValueItem(0x901, 8), qel2::NewValueItem(0x913, 8),
                                      qel2::NewValueItem(0x916, 20), Callback(0x904, TapNotify, NewTap("done"))});
    testing::internal::CaptureStdout();
    ASSERT_EQ(qel2::StateControlProcessorStart(loop, master, pool), 0u);
    if (row.writeDone) Tick();
    const auto took = untilReported();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Take(), row.report) << printed;
    EXPECT_GE(took, row.atLeast) << "not before its bound";
    EXPECT_NE(printed.find(row.printed), std::string::npos) << printed;
    EXPECT_EQ(V2P(v2sim_live)(V2SIM_PI_REQUEST), live[7]) << "the write request is gone";
    EXPECT_EQ(V2P(v2sim_live)(V2SIM_PI_CLIENT), live[6]) << "the watch's client is gone";
  }
}

}  // namespace
}  // namespace em2_proc
