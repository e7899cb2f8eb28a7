// The processor framework's children and the event processor, against the
// version-2 stand-in on one loop dispatched by hand.
#include "em2_processor_fixture.h"

namespace em2_proc {
namespace {

// ---- Children ----

// What a recording start saw of the child's pool: item identifiers in
// order, "h" marking items the framework inserted (heap items).
std::string Items(const QelCfgWord* pool) {
  std::string text;
  for (QelCfgWord* const* item = qel2::Items(pool); *item != nullptr; ++item) {
    text += (text.empty() ? "" : " ") + Hex(static_cast<uint32_t>(**item & QEL_CFG_ID_MASK));
    if ((**item & QEL_CFG_HEAP_FLAG) != 0) text += "h";
  }
  return text;
}

// A PI or thread child that only records: its handle keeps the pool; the
// thread child (0xB00) stops in steps (7) until the test ends it.
struct RecordedChild {
  QelCfgWord* pool;
  uint32_t id;
};
Log* g_children = nullptr;

uint32_t RecordingStart(QelEm2SyncLoop*, uint32_t, QelCfgWord* pool, void** handle) {
  const auto id = static_cast<uint32_t>(*pool & QEL_CFG_ID_MASK);
  g_children->push_back("start " + Hex(id) + ": " + Items(pool));
  *handle = new RecordedChild{pool, id};
  return ECAT_S_NOERROR;
}

// Ends a recorded child as its processor would: OnDestroy items, pool gone.
void EndRecorded(QelEm2SyncLoop* loop, RecordedChild* child) {
  qel2::NotifyAll(child->pool, child->id == 0x800 ? 0x80A : 0xB09, loop, 0);
  QELConfigurationItemDestroy(child->pool);
  delete child;
}

uint32_t RecordingStop(QelEm2SyncLoop* loop, void* handle) {
  auto* child = static_cast<RecordedChild*>(handle);
  g_children->push_back("stop " + Hex(child->id));
  if (child->id == 0xB00) return qel2::kUnderWay;
  EndRecorded(loop, child);
  return ECAT_S_NOERROR;
}

void ParentInit(QelEm2SyncLoop*, uint32_t result, void* context) {
  auto* record = static_cast<qel2::ChildRecord*>(context);
  Record(record->parent, "init " + Hex(record->id) + " " + Hex(result));
}

void ParentDestroyed(QelEm2SyncLoop*, uint32_t result, void* context) {
  auto* record = static_cast<qel2::ChildRecord*>(context);
  Record(record->parent, "destroyed " + Hex(record->id) + " " + Hex(result));
}

struct Em2ProcessorChildren : Em2ProcessorBed {
  void SetUp() override {
    Em2ProcessorBed::SetUp();
    g_children = &log;
    for (int k = 0; k < 2; ++k) {
      ASSERT_EQ(qel2::ChildKindSet(kRecorded[k], RecordingStart, RecordingStop, &saved[k]), 0u);
    }
  }
  void TearDown() override {
    // The table is the process's: the real starts go back.
    for (int k = 0; k < 2; ++k) qel2::ChildKindSet(kRecorded[k], saved[k].start, saved[k].stop);
    g_children = nullptr;
    Em2ProcessorBed::TearDown();
  }
  static constexpr uint32_t kRecorded[2] = {0x800, 0xB00};
  qel2::ChildKind saved[2]{};
};

// A static item of the child's own configuration (not freed with the pool).
QelCfgCallbackItem g_ownEventInit{0x603, reinterpret_cast<void*>(&TapNotify), nullptr};
QelCfgCallbackItem g_ownEventDestroy{0x605, reinterpret_cast<void*>(&TapNotify), nullptr};
QelCfgCallbackItem g_ownPiInit{0x809, nullptr, nullptr};
QelCfgValueItem g_ownThreadValue{0xB01, 1};

TEST_F(Em2ProcessorChildren, NotificationsAreInsertedInTheirOrderAndChildrenStopLastFirstOnePerCall) {
  Tap* parent = NewTap("parent");
  Tap* own = NewTap("own");
  g_ownEventInit.context = own;
  g_ownEventDestroy.context = own;
  qel2::ChildSet set{parent, master, 0, 0, 0, ParentInit, ParentDestroyed, 0, nullptr};

  QelCfgWord* event = MakePool(0x6, {&g_ownEventInit.tag, &g_ownEventDestroy.tag});
  ASSERT_EQ(qel2::ChildProcessor_Init(loop, &set, event), 0u);
  EXPECT_EQ(Take(), (Log{"parent:init 600 0", "own:0"})) << "the parent's OnInitComplete comes first";
  ASSERT_EQ(qel2::ChildProcessor_Init(loop, &set, MakePool(0x8, {&g_ownPiInit.tag})), 0u);
  ASSERT_EQ(qel2::ChildProcessor_Init(loop, &set, MakePool(0xB, {&g_ownThreadValue.tag})), 0u);
  EXPECT_EQ(Take(), (Log{"start 800: 80Ah 809h 809", "start B00: B09h B07h B01"}));
  // An identifier the framework does not start is recorded, without handle.
  ASSERT_EQ(qel2::ChildProcessor_Init(loop, &set, MakePool(0x4, {})), 0u);
  ASSERT_EQ(set.count, 4u);
  EXPECT_EQ(set.children[3]->handle, nullptr);
  EXPECT_EQ(set.children[3]->result, 0u);

  // Last-first, one per call: the thread child stops in steps (7) ...
  bool pending = false;
  EXPECT_EQ(qel2::ChildProcessor_FinalizeChildren(loop, master, &set, &pending), qel2::kUnderWay);
  EXPECT_TRUE(pending);
  EXPECT_EQ(Take(), (Log{"stop B00"})) << "the unstarted child went without a stop";
  auto* thread = static_cast<RecordedChild*>(set.children[set.count]->handle);
  EndRecorded(loop, thread);  // ... and ends later, telling the parent
  EXPECT_EQ(Take(), (Log{"parent:destroyed B00 0"}));
  EXPECT_EQ(qel2::ChildProcessor_FinalizeChildren(loop, master, &set, &pending), 0u);
  EXPECT_TRUE(pending);
  EXPECT_EQ(Take(), (Log{"stop 800", "parent:destroyed 800 0"}));
  EXPECT_EQ(qel2::ChildProcessor_FinalizeChildren(loop, master, &set, &pending), 0u);
  EXPECT_TRUE(pending);
  EXPECT_EQ(Take(), (Log{"own:0", "parent:destroyed 600 0"})) << "the parent's OnDestroy comes behind the own";
  EXPECT_EQ(qel2::ChildProcessor_FinalizeChildren(loop, master, &set, &pending), 0u);
  EXPECT_FALSE(pending);
  EXPECT_EQ(set.count, 0u);
  EXPECT_EQ(set.children, nullptr);
}

TEST_F(Em2ProcessorChildren, ASetWithoutNotificationsLeavesThePoolAsGivenAndAFailedStartIsNotCounted) {
  Tap* parent = NewTap("parent");
  qel2::ChildSet set{parent, master, 0, 1, 0x55, nullptr, nullptr, 0, nullptr};
  ASSERT_EQ(qel2::ChildProcessor_Init(loop, &set, MakePool(0x8, {&g_ownPiInit.tag})), 0u);
  EXPECT_EQ(Take(), (Log{"start 800: 809"}));
  EXPECT_EQ(set.children[0]->userData, 0x55u);
  // An event child whose handler the master refuses: printed, not counted.
  ASSERT_EQ(V2P(v2sim_inject)("EcatMasterEventHandlerCreate", 1, 0x8005), 0u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(qel2::ChildProcessor_Init(loop, &set, MakePool(0x6, {})), 0x8005u);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Can't start Child processor (ID = 0x0600): 0x8005 ("), std::string::npos) << printed;
  EXPECT_EQ(set.count, 1u);
  EXPECT_EQ(set.lastResult, 0x8005u);
  bool pending = false;
  EXPECT_EQ(qel2::ChildProcessor_FinalizeChildren(loop, master, &set, &pending), 0u);
  EXPECT_TRUE(pending);
  EXPECT_EQ(qel2::ChildProcessor_FinalizeChildren(loop, master, &set, &pending), 0u);
  EXPECT_FALSE(pending);
}

// ---- Event processor ----

// OnProcessing: "<name>:<last event's code> <parameter 1>".
uint32_t TapEvent(QelEm2SyncLoop*, uint32_t handler, void* context) {
  EcatV2Event event{};
  EXPECT_EQ(QELMasterEventHandlerGetLastEvent(handler, &event), ECAT_S_NOERROR);
  Record(context, Hex(event.code) + " " + Hex(event.parameters[0]));
  return ECAT_S_NOERROR;
}

struct Em2ProcessorEvents : Em2ProcessorBed {
  // An event processor listening to class-4 events of source 0x123, with
  // its three notifications recorded under "init", "events", "end".
  uint32_t Start(std::initializer_list<QelCfgWord*> extra = {}) {
    QelCfgWord* pool = MakePool(0x6, {qel2::NewPairItem(0x602, 0x41230000u, 0x0FFF0000u),
                                      Callback(0x603, TapNotify, NewTap("init")),
                                      Callback(0x604, TapEvent, NewTap("events")),
                                      Callback(0x605, TapNotify, NewTap("end"))});
    for (QelCfgWord* item : extra) EXPECT_EQ(qel2::CfgAppend(&pool, item), ECAT_S_NOERROR);
    return qel2::EventProcessorStart(loop, master, pool, &handle);
  }
  void Event(uint32_t n, uint32_t parameter) {
    ASSERT_EQ(V2P(v2sim_master_event)(master, 0x41230000u + n, parameter, 0, 0), ECAT_S_NOERROR);
  }
  void* handle = nullptr;
};

TEST_F(Em2ProcessorEvents, EventsReachEveryOnProcessingInPoolOrderOnlyWhenWaiting) {
  ASSERT_EQ(Start({Callback(0x604, TapEvent, NewTap("second")), Callback(0x603, TapNotify, NewTap("init2"))}), 0u);
  EXPECT_EQ(Take(), (Log{"init:0", "init2:0"}));
  Event(1, 7);
  Event(2, 8);
  ASSERT_EQ(V2P(v2sim_master_event)(master, 0x41240001u, 9, 0, 0), 0u);  // another source: filtered out
  Drain();
  EXPECT_EQ(Take(), (Log{"events:41230001 7", "second:41230001 7", "events:41230002 8", "second:41230002 8"}));
  // Woken without an event waiting: no OnProcessing.
  Post(qel2::EventProcessorHandler(handle));
  EXPECT_EQ(Take(), Log{});
  EXPECT_EQ(qel2::EventProcessorStop(loop, handle), 0u);
  EXPECT_EQ(Take(), (Log{"end:0"}));
}

TEST_F(Em2ProcessorEvents, TheCapacityIs100UnlessItemGivesOne) {
  for (const bool small : {false, true}) {
    ASSERT_EQ(small ? Start({qel2::NewValueItem(0x601, 2)}) : Start(), 0u);
    for (uint32_t n = 0; n < 15; ++n) Event(1, n);
    Drain();
    const Log seen = Take();
    // The master marks the record where it began to drop events.
    const bool lost = std::any_of(seen.begin(), seen.end(), [](const std::string& line) {
      return line.rfind("events:10060001", 0) == 0;
    });
    EXPECT_EQ(lost, small) << (small ? "capacity 2" : "default capacity");
    if (!small) {
      EXPECT_EQ(seen.size(), 1u + 15u);
    }
    EXPECT_EQ(qel2::EventProcessorStop(loop, handle), 0u);
    Take();
  }
}

TEST_F(Em2ProcessorEvents, StopIsImmediateOrUnderWayWhileKeysAreQueuedAndLateKeysFindNothing) {
  ASSERT_EQ(Start(), 0u);
  const uint32_t handler = qel2::EventProcessorHandler(handle);
  Event(1, 1);  // its key is still queued: the detach is under way
  EXPECT_EQ(qel2::EventProcessorStop(loop, handle), qel2::kUnderWay);
  EXPECT_EQ(Take(), (Log{"init:0"}));
  Drain();
  EXPECT_EQ(Take(), (Log{"end:0"})) << "no OnProcessing once stopping";
  // A key of the freed processor (a master posting it twice) is ignored.
  Post(handler);
  Post(handler);
  EXPECT_EQ(Take(), Log{});
}

// A refusal at each set-up call: where it ends and what is reported.
TEST_F(Em2ProcessorEvents, ARefusedSetUpCallEndsWhereItShould) {
  struct Row {
    const char* call;
    uint32_t start;  // the start's result
    Log started;     // what the start reported
    Log stopped;     // what the stop reported (when a handle was given)
  } rows[] = {
      {"EcatMasterEventHandlerCreate", 0x8005, {}, {}},
      {"EcatMasterEventHandlerAddFilter", 0x8005, {"end:8005"}, {}},
      {"EcatMasterEventHandlerSetCapacity", 0x8005, {"end:8005"}, {}},
      // The attach's refusal reaches OnInitComplete; the record stays for
      // the stop.
      {"EcatMasterEventHandlerAttach", 0, {"init:8005"}, {"end:0"}},
  };
  for (const Row& row : rows) {
    V2P(v2sim_reset)();
    ASSERT_EQ(V2P(v2sim_inject)(row.call, 1, 0x8005), 0u);
    EXPECT_EQ(Start(), row.start) << row.call;
    EXPECT_EQ(Take(), row.started) << row.call;
    if (row.start != 0) {
      EXPECT_EQ(handle, nullptr) << row.call;
      continue;
    }
    Event(1, 1);
    Drain();
    EXPECT_EQ(Take(), Log{}) << row.call << ": not in the loop";
    EXPECT_EQ(qel2::EventProcessorStop(loop, handle), 0u) << row.call;
    EXPECT_EQ(Take(), row.stopped) << row.call;
  }
}

}  // namespace
}  // namespace em2_proc
