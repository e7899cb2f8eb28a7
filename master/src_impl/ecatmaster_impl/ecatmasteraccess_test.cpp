// Thin master operations: the external-gateway slots and their trace line,
// the clocks' operations of a build without clocks, and the forwards to a
// slave's failed init commands, its state-change notifier and the
// slave-to-slave copy.
#include "src_impl/ecatmaster_impl/ecatmasteraccess.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modules/ecatcreator/src/ecatcreator/ecatmodules.h"
#include "modules/ecatobject/src/ecatobject/ecatobject.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "tests/ecat_trace_reader.h"

namespace {

// Lets the smart pointer destroy the master even when a failed ASSERT leaves the test early.
struct MasterDeleter {
  void operator()(EcatMaster* master) const { EcatMasterDestroy(master); }
};
using MasterPtr = std::unique_ptr<EcatMaster, MasterDeleter>;

MasterPtr NewMaster() {
  MasterPtr master(EcatMasterCreate(nullptr));
  // The null test lets a failed creation reach the caller's ASSERT_NE instead of crashing here on
  // the trace member.
  if (master != nullptr) ecat_test::TraceEverything(&master->trace);
  return master;
}

// ---- External gateways ----

// The external-driver module's four slots on an object of their own; each
// records "slot argument" and answers its own code.
class GatewaySlots {
 public:
  // Registers the slots in mask (bit n: slot n).
  explicit GatewaySlots(uint32_t mask) {
    // The result is not looked at here; a failed creation leaves the pointer null, which Ok()
    // reports.
    EcatObjectCreate(nullptr, nullptr, &object_);
    const EcatModuleService all[] = {
        {ECAT_EXTDRIVER_ONINIT, EcatObjectCallbackOf(&Init)},
        {ECAT_EXTDRIVER_ONFREE, EcatObjectCallbackOf(&Free)},
        {ECAT_EXTDRIVER_ONSTART, EcatObjectCallbackOf(&Start)},
        {ECAT_EXTDRIVER_ONSTOP, EcatObjectCallbackOf(&Stop)},
    };
    // The slots are added one at a time so that any of them can be left out: mask 0xF adds all
    // four, while 0xF without bit 2 is 0xB and adds init, free and stop. After one failure ok_
    // stays false and the remaining additions are skipped. The instance itself is the user pointer
    // each slot gets back.
    for (uint32_t slot = 0; slot < 4; ++slot)
      if ((mask >> slot & 1u) != 0) ok_ = ok_ && EcatModuleAddServices(object_, &all[slot], 1, this) != 0;
  }
  // A master that was given this object must not use it after this point.
  ~GatewaySlots() { EcatObjectDestroy(object_); }
  // Copying is barred because the registered slots point to this very instance, and two copies
  // would both destroy the one object.
  GatewaySlots(const GatewaySlots&) = delete;
  GatewaySlots& operator=(const GatewaySlots&) = delete;

  bool Ok() const { return ok_ && object_ != nullptr; }
  EcatObject* Object() { return object_; }
  std::vector<std::string>& Calls() { return calls_; }

 private:
  // The slots are static functions, so the instance comes back through the user pointer.
  static uint32_t Record(void* user, const std::string& call, uint32_t code) {
    static_cast<GatewaySlots*>(user)->calls_.push_back(call);
    return code;
  }
  // Each slot answers a different code, so a call that lands in the wrong slot shows in the result
  // as well as in the record.
  static uint32_t Init(void* user, uint32_t slave) { return Record(user, "init " + std::to_string(slave), 0x8050u); }
  static uint32_t Free(void* user) { return Record(user, "free", 0u); }
  static uint32_t Start(void* user, uint32_t slave) { return Record(user, "start " + std::to_string(slave), 1u); }
  static uint32_t Stop(void* user, uint32_t slave) { return Record(user, "stop " + std::to_string(slave), 0x850Cu); }

  EcatObject* object_ = nullptr;
  bool ok_ = true;
  std::vector<std::string> calls_;
};

using GatewayCall = std::function<uint32_t(EcatMaster*)>;

// The slot number serves twice: as index into the expected results and as the bit to clear in the
// registration mask.
struct GatewayOp {
  const char* text;
  uint32_t slot;
  GatewayCall call;
};

// The start argument 0x10005 does not fit 16 bits: cut down on the way, it would arrive as 5
// instead of 65541.
const GatewayOp kGatewayOps[] = {
    {"init", 0, [](EcatMaster* m) { return EcatMasterInitExternalGateway(m, 7); }},
    {"free", 1, [](EcatMaster* m) { return EcatMasterFreeExternalGateway(m, 7); }},
    {"start", 2, [](EcatMaster* m) { return EcatMasterStartExternalGateway(m, 0x10005); }},
    {"stop", 3, [](EcatMaster* m) { return EcatMasterStopExternalGateway(m, 3); }},
};

class MasterGateways : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = NewMaster();
    ASSERT_NE(master_, nullptr);
  }
  // The slots object is a local of the test body and is gone by now, while the master is destroyed
  // later. The pointer is cleared so that the master does not keep a dangling one.
  void TearDown() override { master_->object = nullptr; }

  MasterPtr master_;
};

TEST_F(MasterGateways, EachSlotIsCalledWithItsArgumentAndItsCodeReturned) {
  struct Case {
    uint32_t expected;
    const char* call;
  };
  // Listed by slot number, since the loop indexes with it. The expected "free" carries no number,
  // which proves that the 7 given to that call is not passed on.
  const Case cases[] = {{0x8050u, "init 7"}, {0u, "free"}, {1u, "start 65541"}, {0x850Cu, "stop 3"}};
  GatewaySlots slots(0xFu);
  ASSERT_TRUE(slots.Ok());
  master_->object = slots.Object();
  for (const GatewayOp& op : kGatewayOps) {
    const Case& c = cases[op.slot];
    // Starts each round with an empty record, so the comparison also catches a second or stray
    // call.
    slots.Calls().clear();
    EXPECT_EQ(op.call(master_.get()), c.expected) << op.text;
    EXPECT_EQ(slots.Calls(), std::vector<std::string>{c.call}) << op.text;
  }
}

TEST_F(MasterGateways, MissingModuleOrSlotGives8004AndANullMaster8015) {
  for (const GatewayOp& op : kGatewayOps) {
    EXPECT_EQ(op.call(nullptr), 0x8015u) << op.text;
    // From the second round on, the master still points to the object of the previous round, which
    // was destroyed at the end of that round.
    master_->object = nullptr;
    EXPECT_EQ(op.call(master_.get()), 0x8004u) << op.text << ": master without its object";
    // Every other slot is there: only this one is missing.
    GatewaySlots others(0xFu & ~(1u << op.slot));
    ASSERT_TRUE(others.Ok()) << op.text;
    master_->object = others.Object();
    EXPECT_EQ(op.call(master_.get()), 0x8004u) << op.text << ": slot missing";
    // An empty record shows that the call did not fall through to one of the neighbouring slots.
    EXPECT_TRUE(others.Calls().empty()) << op.text;
  }
}

TEST_F(MasterGateways, TraceMessageCarriesTheTextAsAnArgument) {
  struct Case {
    const char* text;
    const char* given;
  };
  const Case cases[] = {
      {"plain", "CAN bus up"},
      {"conversions stay text", "%s%n%x %d%%"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    // Discards lines written earlier, so that exactly one line is expected after the call.
    ecat_test::TakeTrace(&master_->trace);
    ASSERT_EQ(EcatMasterAddTraceMessage(master_.get(), c.given), 0u) << c.text;
    const std::vector<ecat_test::TraceLine> lines = ecat_test::TakeTrace(&master_->trace);
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_EQ(lines[0].message, std::string("External Gateway: ") + c.given) << c.text;
    EXPECT_EQ(lines[0].severity, ECAT_SEVERITY_TRACE) << c.text;
  }
  EXPECT_EQ(EcatMasterAddTraceMessage(master_.get(), nullptr), 0x8015u);
  EXPECT_EQ(EcatMasterAddTraceMessage(nullptr, "text"), 0x8015u);
  // The last round already emptied the trace, so a line found here could only come from the two
  // refused calls.
  EXPECT_TRUE(ecat_test::TakeTrace(&master_->trace).empty());
}

// ---- Distributed clocks in a build without them ----

TEST(MasterClocks, WithoutClocksTheQueriesAnswer8004) {
  MasterPtr master = NewMaster();
  ASSERT_NE(master, nullptr);
  // The hooks are copied and only the clock part is exchanged, so the rest of the master keeps its
  // usual functions.
  EcatMasterHooks hooks = *master->hooks;
  hooks.dc = &kEcatDcNullHooks;
  const EcatMasterHooks* own = master->hooks;
  master->hooks = &hooks;
  // A value the query would hardly produce by chance; finding 5 again shows that the refused query
  // did not write its output.
  int64_t shift = 5;
  EXPECT_EQ(EcatMasterGetDCMasterShiftTime(master.get(), &shift), 0x8004u);
  EXPECT_EQ(shift, 5);
  EXPECT_EQ(EcatMasterInitDCReceiveTime(master.get()), 0x8004u);
  EXPECT_EQ(EcatMasterInitDCReceiveTime(nullptr), 0x8015u);
  EXPECT_EQ(EcatMasterGetDCMasterShiftTime(nullptr, &shift), 0x8015u);
  // The local table is destroyed before the master, which was declared earlier, so the master's
  // own table must be back by then. The checks above are EXPECTs, so a failing one still reaches
  // this line.
  master->hooks = own;
}

// ---- Forwards to a slave ----

// A master with two slaves (indexes 0 and 1).
class SlaveForwards : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = NewMaster();
    ASSERT_NE(master_, nullptr);
    // Adding in this order puts address 1001 at index 0 and 1002 at index 1, which the tests rely
    // on. Adding a slave reports success with 1, not 0.
    for (uint16_t address : {1001, 1002}) {
      EcatSlave* slave = EcatSlaveCreate(master_.get());
      ASSERT_NE(slave, nullptr);
      slave->fixedAddress = address;
      ASSERT_EQ(EcatMasterAddSlave(master_.get(), slave), 1u);
    }
  }

  // Counts through the user pointer, so each test keeps its own counter and no state is shared
  // between tests.
  static uint32_t Count(void* user) {
    ++*static_cast<int*>(user);
    return 0;
  }

  MasterPtr master_;
};

TEST_F(SlaveForwards, FailedInitCommandsCheckOutputsThenTheIndex) {
  uint16_t found = 9, command = 9, transition = 9, result = 9;
  struct Case {
    const char* text;
    EcatMaster* master;
    uint16_t slave;
    uint32_t mode;
    bool nullOutput;
    uint32_t code;
  };
  // The rows follow the order of the checks. Index 2 is the first one outside a table of two, and
  // mode 3 passes the master's checks and is refused by the slave with the same code.
  const Case cases[] = {
      {"null master", nullptr, 0, 0, false, 0x8015u},
      {"null output", master_.get(), 0, 0, true, 0x8015u},
      {"index equal to the slave count", master_.get(), 2, 0, false, 0x8002u},
      {"mode above 2", master_.get(), 1, 3, false, 0x8002u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EcatMasterGetFailedSlaveInitCmd(c.master, c.slave, c.mode, &found, &command, &transition,
                                              c.nullOutput ? nullptr : &result),
              c.code)
        << c.text;
  }
  // The outputs start at 9, so reading 0 from the found flag proves that the successful call wrote
  // it.
  ASSERT_EQ(EcatMasterGetFailedSlaveInitCmd(master_.get(), 1, 0, &found, &command, &transition, &result), 0u);
  EXPECT_EQ(found, 0u) << "no init command failed";
}

TEST_F(SlaveForwards, StateChangeCallbacksReachTheSlavesNotifier) {
  int calls = 0;
  // Neither refused call may leave a registration behind; the count of exactly 1 after the later
  // state change would expose one.
  EXPECT_EQ(EcatMasterStateChangeCallbackAdd(master_.get(), 2, &Count, &calls, 1), 0x8002u);
  EXPECT_EQ(EcatMasterStateChangeCallbackAdd(nullptr, 0, &Count, &calls, 1), 0x8015u);
  ASSERT_EQ(EcatMasterStateChangeCallbackAdd(master_.get(), 1, &Count, &calls, 1), 0u);
  // Changes the slave without a callback first, to show that the registration is kept per slave
  // and not for the whole master.
  EcatSlaveSetState(master_->slaves[0], ECAT_STATE_PREOP);
  EXPECT_EQ(calls, 0) << "the other slave's change";
  EcatSlaveSetState(master_->slaves[1], ECAT_STATE_PREOP);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(EcatMasterStateChangeCallbackRemove(master_.get(), 2, &Count, &calls), 0x8002u);
  // Callback and user pointer are the registered ones and only the slave differs, so the code
  // shows that the search is limited to that slave.
  EXPECT_EQ(EcatMasterStateChangeCallbackRemove(master_.get(), 0, &Count, &calls), 0x8047u) << "not on slave 0";
  ASSERT_EQ(EcatMasterStateChangeCallbackRemove(master_.get(), 1, &Count, &calls), 0u);
  // Moves on to a new state, since setting PREOP again would be no change and the unchanged count
  // would prove nothing.
  EcatSlaveSetState(master_->slaves[1], ECAT_STATE_SAFEOP);
  EXPECT_EQ(calls, 1);
}

TEST(MasterForwards, SlaveCopyConnectionsAndTheLogFileRefusals) {
  MasterPtr master = NewMaster();
  ASSERT_NE(master, nullptr);
  // Creating the image reports success with 1, while the connection calls below report it with 0.
  ASSERT_EQ(EcatProcessImageCreateProcessImage(master->processImage, 8, 8), 1u);
  ASSERT_EQ(EcatMasterSetConnection(master.get(), 0, 16, 8), 0u);
  uint32_t inputs[2] = {}, outputs[2] = {}, sizes[2] = {}, count = 2;
  ASSERT_EQ(EcatMasterGetS2SConnections(master.get(), 0, inputs, outputs, sizes, &count), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(outputs[0], 16u);
  // The previous call overwrote the count with 1, so the room of the two-element arrays is set
  // again before each query.
  count = 2;
  ASSERT_EQ(EcatMasterGetS2SConnectedOutputs(master.get(), 0, outputs, &count), 0u);
  EXPECT_EQ(count, 1u);
  // Names the same two offsets and size as the connection made above; the count of 0 below
  // confirms that it is gone.
  ASSERT_EQ(EcatMasterDeleteConnection(master.get(), 0, 16, 8), 0u);
  count = 2;
  ASSERT_EQ(EcatMasterGetS2SConnectedInputs(master.get(), inputs, &count), 0u);
  EXPECT_EQ(count, 0u);

  char buffer[4];
  uint32_t length = sizeof buffer;
  uint8_t end = 0;
  // Each call has one null pointer and is otherwise complete, so 0x8015 can be traced to that
  // argument. The master's own check answers before the loader is reached, so no log file is
  // needed.
  EXPECT_EQ(EcatMasterDownloadLogFileAsByteArray(master.get(), buffer, nullptr, 0, &end), 0x8015u);
  EXPECT_EQ(EcatMasterDownloadLogFileAsByteArray(master.get(), nullptr, &length, 0, &end), 0x8015u);
  EXPECT_EQ(EcatMasterDownloadLogFileAsByteArray(nullptr, buffer, &length, 0, &end), 0x8015u);
}

}  // namespace
