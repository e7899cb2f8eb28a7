// The block families' Run algorithms, one table per family (inputs per Run ->
// outputs per Run and handler calls), on small test blocks of each family;
// the motion family's adapters; the block runner's flag checker on planted
// faults.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "axis_bench.h"
#include "block_runner.h"
#include "fb/mc_fb_motion.h"
#include "kernel/mc_buffer.h"
#include "motion_engine/axo_fb.h"

namespace Qel::Axo::Test {
namespace {

// Outputs of one Run as one letter: '.' all 0, 'B' Busy, 'A' Busy and
// Active, 'D' Done, 'C' CommandAborted, 'E' Error, 'V' Valid.
char Letter(const RunRow& r) {
  // The order ranks the flags, since a row with several set still gets one letter: Error hides the
  // rest, and Active is tested before Busy because an active block has both set. Done with Busy
  // still set reads as 'D', so the letters alone don't prove a clean row; the tables run
  // CheckFlags over the same rows for that.
  if (r.error != 0) return 'E';
  if (r.aborted != 0) return 'C';
  if (r.done != 0) return 'D';
  if (r.valid != 0) return 'V';
  if (r.active != 0) return 'A';
  if (r.busy != 0) return 'B';
  return '.';
}

std::string Letters(const std::vector<RunRow>& rows) {
  // One letter per Run, so position n in the string is the n-th Run. An expected string in the
  // tables must be as long as its list of inputs.
  std::string s;
  for (const RunRow& r : rows) s += Letter(r);
  return s;
}

// ---- Execute family ----

struct ExecRecord {
  std::uint8_t Execute;
  std::uint8_t Done, Busy, Error;
  AXO_Result ErrorID;
  void (*Run)(ExecRecord*);
};

// Finishes (or fails) in the finishAt-th handler call after its start; its
// start fails when failStart is set.
class ExecBlock final : public Qel::ExecuteFB<ExecRecord, AXO_Result> {
 public:
  // The record is filled by position, so the values must follow the field order of ExecRecord. The
  // last one puts the family's Run function into the record.
  explicit ExecBlock(QelRefRegistryEntity* e)
      : ExecuteFB(ExecRecord{0, 0, 0, 0, AXO_OK, Qel::FbExecuteRun<ExecRecord, AXO_Result>}, e) {}

  // The count is zeroed before a possible Fail, so finishAt is measured from the latest start and
  // a failed start leaves calls at 0. The tests read that 0 as proof that no handler ran.
  void OnExecute() override {
    ++starts;
    calls = 0;
    if (failStart) Fail(AXO_E_NO_AXIS);
  }
  void OnDisable() override {
    ++disables;
    ExecuteFB::OnDisable();
  }
  void ExecuteHandler() override {
    ++calls;
    // Cleared from within the handler, so it takes effect from the first Run on, before the
    // table's second edge arrives in the third Run.
    if (keepOnEdge) restartOnEdge = 0;
    // A finishAt of 0 means the block never ends by itself. With 3, the first two handler calls
    // show Busy and the third ends the block.
    if (finishAt != 0 && calls >= finishAt) {
      if (failAtEnd) return Fail(AXO_E_UNEXPECTED);
      // Clearing first drops the Busy of the earlier calls, so Done stands alone. mainState has to
      // change along with the output, as it records that the block has ended.
      Qel::FbRecord::ClearOutputs(record);
      record.Done = 1;
      mainState = kFbDone;
      return;
    }
    Qel::FbRecord::ClearOutputs(record);
    record.Busy = 1;
  }

  std::uint32_t finishAt = 0;
  bool failAtEnd = false;
  bool failStart = false;
  bool keepOnEdge = false;
  std::uint32_t starts = 0, disables = 0, calls = 0;
};

// The cast is unchecked: it holds only for records that AxoFbCreate<ExecBlock> made.
ExecBlock* Exec(ExecRecord* r) { return static_cast<ExecBlock*>(Qel::FunctionBlock<ExecRecord>::FromRecord(r)); }

TEST(FbFamilies, ExecuteBlockRunsByItsTable) {
  // inputs holds the Execute level of each Run and outputs the letter expected after it; starts
  // and disables are totals over the whole case.
  struct Case {
    const char* text;
    std::uint32_t finishAt;
    bool failAtEnd, failStart, keepOnEdge;
    std::vector<std::uint8_t> inputs;
    const char* outputs;
    std::uint32_t starts, disables;
  };
  // In the third case finishAt is 3. Runs 1 and 2 bring calls to 2, the edge in Run 3 disables and
  // starts the block again, and calls goes 1, 2, 3 over Runs 3 to 5, giving BBBBDD with 2 starts
  // and 1 disable. The fourth case has the same inputs, but with the restart switched off calls
  // reaches 3 in Run 3, so Done comes two Runs earlier and nothing is disabled.
  const Case cases[] = {
      {"Done held while Execute stays high, cleared at the first low Run", 2, false, false, false,
       {1, 1, 1, 1, 0, 0}, "BDDD..", 1, 1},
      {"a one-Run pulse runs to the end, Done for exactly one Run", 3, false, false, false, {1, 0, 0, 0, 0}, "BBD..",
       1, 1},
      {"a re-edge with restartOnEdge set starts over", 3, false, false, false, {1, 0, 1, 1, 1, 1}, "BBBBDD", 2, 1},
      {"a re-edge with restartOnEdge clear only continues", 3, false, false, true, {1, 0, 1, 1, 1, 1}, "BBDDDD", 1,
       0},
      {"an error is kept while high and cleared when low", 2, true, false, false, {1, 1, 1, 0}, "BEE.", 1, 1},
      {"a failed start runs no handler", 1, false, true, false, {1, 1, 0}, "EE.", 1, 1},
      {"an edge after the end while low starts again in the same Run", 1, false, false, false, {1, 0, 1, 1},
       "D.DD", 2, 1},
      {"a block never started is not touched", 1, false, false, false, {0, 0, 0}, "...", 0, 0},
  };
  AxisBench bench;
  ASSERT_EQ(bench.Start(), 0u);
  for (const Case& c : cases) {
    // Each case gets its own block, so counters, switches and the remembered Execute level start
    // fresh. The switches must be set after Make and before the first Run.
    BlockRunner<ExecRecord> runner(AxoFbCreate<ExecBlock>, AxoFbRelease<ExecRecord>, ExecuteStates<ExecRecord>);
    ASSERT_EQ(runner.Make(bench.Registry()), AXO_OK) << c.text;
    ExecBlock* b = Exec(runner.Record());
    b->finishAt = c.finishAt;
    b->failAtEnd = c.failAtEnd;
    b->failStart = c.failStart;
    b->keepOnEdge = c.keepOnEdge;
    for (std::uint8_t in : c.inputs) runner.Run(in);
    EXPECT_EQ(Letters(runner.Rows()), c.outputs) << c.text;
    EXPECT_EQ(b->starts, c.starts) << c.text;
    EXPECT_EQ(b->disables, c.disables) << c.text;
    EXPECT_EQ(CheckFlags(runner.Rows()), "") << c.text;
    // finishAt is 1 in this case, so a single handler call would have shown Done. The error code
    // in the first row and a count of 0 show that the failure ended the start before the handler's
    // turn.
    if (c.failStart) {
      EXPECT_EQ(runner.Rows()[0].errorId, AXO_E_NO_AXIS) << c.text;
      EXPECT_EQ(b->calls, 0u) << c.text;
    }
  }
}

TEST(FbFamilies, ExecuteRestartWhoseNewStartFailsReportsItAndRunsNoHandler) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(), 0u);
  BlockRunner<ExecRecord> runner(AxoFbCreate<ExecBlock>, AxoFbRelease<ExecRecord>, ExecuteStates<ExecRecord>);
  ASSERT_EQ(runner.Make(bench.Registry()), AXO_OK);
  ExecBlock* b = Exec(runner.Record());
  // 5 keeps the block busy through the two Runs below, so the next edge meets a running block and
  // is a restart, not a new start after an end. The saved count is 2 by then, which makes the
  // later 0 meaningful.
  b->finishAt = 5;
  runner.Run(1);
  runner.Run(0);
  b->failStart = true;
  const std::uint32_t calls = b->calls;
  EXPECT_EQ(runner.Run(1).errorId, AXO_E_NO_AXIS);
  EXPECT_EQ(b->calls, 0u) << "OnExecute reset the count and no handler ran after " << calls;
  EXPECT_EQ(Letters(runner.Rows()), "BBE");
  EXPECT_EQ(runner.States().mainState, kFbFailed);
}

// ---- Enable family ----

struct EnableRecord {
  std::uint8_t Enable;
  std::uint8_t Valid, Busy, Error;
  AXO_Result ErrorID;
  void (*Run)(EnableRecord*);
};

// This block has no end of its own: the handler sets Valid and never takes it back, so clearing it
// is left to the disable path. The counters tell a handler call per high Run from a disable per
// falling edge.
class EnableBlock final : public Qel::EnableFB<EnableRecord, AXO_Result> {
 public:
  explicit EnableBlock(QelRefRegistryEntity* e)
      : EnableFB(EnableRecord{0, 0, 0, 0, AXO_OK, Qel::FbEnableRun<EnableRecord, AXO_Result>}, e) {}
  void EnableHandler() override {
    ++handled;
    record.Valid = 1;
  }
  void OnDisable() override {
    ++disables;
    EnableFB::OnDisable();
  }
  std::uint32_t handled = 0, disables = 0;
};

TEST(FbFamilies, EnableBlockRunsByItsTable) {
  struct Case {
    const char* text;
    std::vector<std::uint8_t> inputs;
    const char* outputs;
    std::uint32_t handled, disables;
  };
  // In the first case the handler runs in Runs 1, 2 and 5, so handled is 3. The fall in Run 3
  // disables once, and Run 4, still low, must not disable again.
  const Case cases[] = {
      {"handler every Run while high, OnDisable once on the fall", {1, 1, 0, 0, 1}, "VV..V", 3, 1},
      {"a block never enabled is not touched", {0, 0}, "..", 0, 0},
      {"every fall clears once", {1, 0, 1, 0, 0}, "V.V..", 2, 2},
  };
  AxisBench bench;
  ASSERT_EQ(bench.Start(), 0u);
  for (const Case& c : cases) {
    BlockRunner<EnableRecord> runner(AxoFbCreate<EnableBlock>, AxoFbRelease<EnableRecord>, NoStates<EnableRecord>);
    ASSERT_EQ(runner.Make(bench.Registry()), AXO_OK) << c.text;
    auto* b = static_cast<EnableBlock*>(Qel::FunctionBlock<EnableRecord>::FromRecord(runner.Record()));
    for (std::uint8_t in : c.inputs) runner.Run(in);
    EXPECT_EQ(Letters(runner.Rows()), c.outputs) << c.text;
    EXPECT_EQ(b->handled, c.handled) << c.text;
    EXPECT_EQ(b->disables, c.disables) << c.text;
  }
}

TEST(FbFamilies, CreateOfExecuteAndEnableBlocksNeedsNoEnvironment) {
  ExecRecord* e = nullptr;
  EXPECT_EQ(AxoFbCreate<ExecBlock>(nullptr, &e), AXO_E_NULL_ARGUMENT);
  // Plain zeroed memory posing as the registry: creating a block of these families may pass the
  // pointer on but must not rely on what it points to.
  int notAnEnvironment[64] = {};
  auto* entity = reinterpret_cast<QelRefRegistryEntity*>(notAnEnvironment);
  EXPECT_EQ(AxoFbCreate<ExecBlock>(entity, nullptr), AXO_E_NULL_ARGUMENT);
  ASSERT_EQ(AxoFbCreate<ExecBlock>(entity, &e), AXO_OK);
  // The extra parentheses are needed: without them the macro would take the comma between the
  // template arguments as one between its own.
  EXPECT_EQ(e->Run, (&Qel::FbExecuteRun<ExecRecord, AXO_Result>));
  AxoFbRelease(e);
  // The calls with null have no result to compare; returning without a crash is the check. The
  // record type is spelled out because nullptr gives the compiler nothing to deduce it from.
  AxoFbRelease<ExecRecord>(nullptr);
  Qel::FbExecuteRun<ExecRecord, AXO_Result>(nullptr);
  Qel::FbEnableRun<EnableRecord, AXO_Result>(nullptr);
}

// ---- Motion family ----

struct MotionRecord {
  std::uint32_t Axis;
  std::uint8_t Execute;
  std::uint8_t ContinuousUpdate;
  // The reserved bytes spell out the padding: Axis takes bytes 0 to 3, the two inputs with these
  // two bytes 4 to 7, the five flags with reserved1 8 to 15, so ErrorID starts at 16. The
  // constructor below fills by position and needs a {} for each reserved array.
  std::uint8_t reserved0[2];
  std::uint8_t Done, Busy, CommandAborted, Active, Error;
  std::uint8_t reserved1[3];
  AXO_Result ErrorID;
  void (*Run)(MotionRecord*);
};

// Shows the command state the test sets; logs what its handlers saw. With
// attachTo set, each start queues a command on that axis, and endAtOnce >= 0
// is the state the cycle gives it before the start's Run goes on (a cycle
// thread can end a short command that fast).
class MotionBlock final : public MotionFB<MotionRecord> {
 public:
  explicit MotionBlock(QelRefRegistryEntity* e)
      : MotionFB(MotionRecord{0, 0, 0, {}, 0, 0, 0, 0, 0, {}, AXO_OK, FbMotionRun<MotionRecord>}, e) {}
  void OnExecute() override {
    ++starts;
    // Without an axis to attach to, no command is queued and the test sets every command state by
    // hand.
    if (attachTo == nullptr) return;
    // axis is set before the command is attached, so the base class knows where the command lies
    // if it ends within this same Run.
    axis = attachTo;
    AxoCommandCfgPart1 cfg{};
    cfg.velocityLimit = 1.0;
    cfg.accelerationLimit = 10.0;
    cfg.jerkLimit = 100.0;
    cfg.ext.movementType = AXOM_MOVEMENT_VELOCITY;
    if (const AXO_Result attached = AxoAxisAttachCommand(axis, &bufferable, AXO_BUFFER_MODE_ABORTING,
                                                         AXO_FB_POLICY_NORMAL, &cfg);
        attached != AXO_OK) {
      return Fail(attached);
    }
    // An error goes through its own handler because it carries a code, which SetCommandState has
    // no argument for. The default of -1 matches neither branch and leaves the command running.
    if (endAtOnce == AXO_FB_CMD_ERROR) {
      CmdErrorHandler(AXO_E_UNEXPECTED);
    } else if (endAtOnce >= 0) {
      SetCommandState(static_cast<std::uint32_t>(endAtOnce));
    }
  }
  void OnDisable() override {
    ++disables;
    // The base class goes first, while axis is still set. Once it is cleared below, the block can
    // no longer find the buffer that holds its command.
    MotionFB::OnDisable();
    // As blocks that forget their axis when they are disabled.
    axis = nullptr;
  }
  void ExecuteHandler() override {
    // One character is added per handler call, so the length of each string also counts the calls:
    // "00" over five Runs means the handler stayed out of the last three.
    restarts += restartRequest != 0 ? '1' : '0';
    latched += continuousUpdate != 0 ? '1' : '0';
    ShowCommandState();
  }
  std::uint32_t starts = 0, disables = 0;
  std::string restarts, latched;
  AxoAxis* attachTo = nullptr;
  int endAtOnce = -1;
};

// Slots of the axis's buffer that name the bufferable at that address.
int SlotsHolding(const AxoAxis* axis, std::uintptr_t bufferable) {
  // The address comes in as an integer so that it can still be compared after the block is freed,
  // without using a dangling pointer. Counting, where a yes or no might do, also shows a block
  // that is held in two slots.
  const AxoCommandBuffer* b = axis->commandBuffer;
  int n = 0;
  for (std::int32_t i = 0; i < b->slotCount; ++i) {
    n += reinterpret_cast<std::uintptr_t>(b->slots[i]->bufferable) == bufferable ? 1 : 0;
  }
  return n;
}

MotionBlock* Motion(MotionRecord* r) {
  return static_cast<MotionBlock*>(Qel::FunctionBlock<MotionRecord>::FromRecord(r));
}

TEST(FbFamilies, MotionBlockRunsByItsTable) {
  // Per Run: the input, ContinuousUpdate, and the command state the engine
  // reports before the Run (-1: unchanged).
  struct Step {
    std::uint8_t execute, update;
    int state;
  };
  struct Case {
    const char* text;
    std::vector<Step> steps;
    const char* outputs;
    const char* restarts;  // restartRequest as each ExecuteHandler saw it
    const char* latched;   // continuousUpdate as each ExecuteHandler saw it
    std::uint32_t starts;
  };
  // In the ContinuousUpdate case Run 1 latches 1, and Run 2 keeps it although the input is 0. The
  // edge in Run 3 latches 0, the 1 in Run 4 is ignored for want of an edge, and the edge in Run 6
  // latches 1 again: 110001. An edge on a running command only raises restartRequest and starts
  // stays 1; an edge after Done or Error is a new start, so starts becomes 2 and the request stays
  // 0.
  const Case cases[] = {
      {"a re-edge while busy requests a restart for that Run only",
       {{1, 0, -1}, {0, 0, -1}, {1, 0, -1}, {1, 0, -1}}, "BBBB", "0010", "0000", 1},
      {"ContinuousUpdate is latched at every edge",
       {{1, 1, -1}, {0, 0, 1}, {1, 0, -1}, {1, 1, -1}, {0, 1, -1}, {1, 1, -1}}, "BAAAAA", "001001", "110001", 1},
      {"Done held while Execute stays high", {{1, 0, -1}, {1, 0, 2}, {1, 0, -1}, {0, 0, -1}, {0, 0, -1}}, "BDD..",
       "00", "00", 1},
      {"a one-Run pulse: Done for exactly one Run", {{1, 0, -1}, {0, 0, 1}, {0, 0, 2}, {0, 0, -1}}, "BAD.",
       "000", "000", 1},
      {"an edge after Done while low restarts in the same Run", {{1, 0, -1}, {0, 0, 2}, {1, 0, -1}, {1, 0, -1}},
       "BDBB", "0000", "0000", 2},
      {"an edge after an error while low restarts in the same Run", {{1, 0, -1}, {0, 0, 5}, {1, 0, -1}}, "BEB",
       "000", "000", 2},
      {"aborted, then cleared when low", {{1, 0, 1}, {1, 0, 4}, {1, 0, -1}, {0, 0, -1}}, "ACC.", "00", "00", 1},
  };
  AxisBench bench;
  ASSERT_EQ(bench.Start(), 0u);
  for (const Case& c : cases) {
    BlockRunner<MotionRecord> runner(AxoFbCreateMotion<MotionBlock>, AxoFbReleaseMotion<MotionRecord>);
    ASSERT_EQ(runner.Make(bench.Registry()), AXO_OK) << c.text;
    MotionBlock* b = Motion(runner.Record());
    // The aborted case sets its state by hand, with no second block behind it. CheckFlags reports
    // a CommandAborted that no later command explains, so one is noted up front.
    runner.NoteLaterCommand();
    for (const Step& s : c.steps) {
      if (s.state == AXO_FB_CMD_ERROR) {
        b->CmdErrorHandler(AXO_E_UNEXPECTED);
      } else if (s.state >= 0) {
        b->SetCommandState(static_cast<std::uint32_t>(s.state));
      }
      runner->ContinuousUpdate = s.update;
      runner.Run(s.execute);
    }
    EXPECT_EQ(Letters(runner.Rows()), c.outputs) << c.text;
    EXPECT_EQ(b->restarts, c.restarts) << c.text;
    EXPECT_EQ(b->latched, c.latched) << c.text;
    EXPECT_EQ(b->starts, c.starts) << c.text;
    EXPECT_EQ(CheckFlags(runner.Rows()), "") << c.text;
  }
}

// A block started again after it ended, whose new command ends before that
// same Run shows it, ended from Done or Error to Done or Error without
// passing Busy: its command must still go back, or the slot outlives a
// block released later (its axis forgotten by then) and the axis's release
// writes into the freed block.
TEST(FbFamilies, ACommandEndedWithinItsStartingRunGoesBack) {
  struct Case {
    const char* text;
    int first, second;  // how the first and the restarted command end
    const char* outputs;
  };
  const Case cases[] = {
      {"done, then done at once", AXO_FB_CMD_DONE, AXO_FB_CMD_DONE, "BDD."},
      {"failed, then failed at once", AXO_FB_CMD_ERROR, AXO_FB_CMD_ERROR, "BEE."},
      {"done, then aborted at once", AXO_FB_CMD_DONE, AXO_FB_CMD_ABORTED, "BDC."},
      {"aborted, then done at once", AXO_FB_CMD_ABORTED, AXO_FB_CMD_DONE, "BCD."},
  };
  AxisBench bench;
  ASSERT_EQ(bench.Start(), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Kept outside the inner block, so the slots can be searched for this address after the runner
    // has released its block.
    std::uintptr_t address = 0;
    {
      BlockRunner<MotionRecord> runner(AxoFbCreateMotion<MotionBlock>, AxoFbReleaseMotion<MotionRecord>);
      ASSERT_EQ(runner.Make(bench.Registry()), AXO_OK);
      MotionBlock* b = Motion(runner.Record());
      address = reinterpret_cast<std::uintptr_t>(&b->bufferable);
      b->attachTo = bench.Axis(0);
      runner.Run(1);
      ASSERT_EQ(SlotsHolding(bench.Axis(0), address), 1);
      if (c.first == AXO_FB_CMD_ERROR) {
        b->CmdErrorHandler(AXO_E_UNEXPECTED);
      } else {
        b->SetCommandState(static_cast<std::uint32_t>(c.first));
      }
      // Shown while Execute is low: the edge that follows restarts at once.
      runner.Run(0);
      // The command must go back in the Run that shows its end, even though Execute is already
      // low.
      EXPECT_EQ(SlotsHolding(bench.Axis(0), address), 0) << "the first command went back when it ended";
      // Set only now, so the first start was left running and just the restart ends at once. For
      // "BDD." the letters are: started, Done shown while low, restarted and Done within Run 3,
      // cleared in Run 4.
      b->endAtOnce = c.second;
      runner.Run(1);
      EXPECT_EQ(b->starts, 2u);
      EXPECT_EQ(b->bufferable.commandId, AXO_COMMAND_ID_NONE);
      EXPECT_EQ(SlotsHolding(bench.Axis(0), address), 0) << "the restarted command went back";
      runner.Run(0);
      EXPECT_EQ(Letters(runner.Rows()), c.outputs);
    }
    EXPECT_EQ(SlotsHolding(bench.Axis(0), address), 0) << "no slot names the released block";
  }
  bench.Stop();  // ends what the axis holds; a slot naming a freed block is written here
}

TEST(FbFamilies, MotionAdaptersReachTheHandlersAndRefuseNull) {
  AxisBench bench;
  ASSERT_EQ(bench.Start(), 0u);
  MotionRecord* r = nullptr;
  ASSERT_EQ(AxoFbCreateMotion<MotionBlock>(bench.Registry(), &r), AXO_OK);
  MotionBlock* b = Motion(r);
  // The engine's side of the block: plain function pointers that get the bufferable itself as
  // first argument and have to find the C++ object from it.
  AxoFbBufferable* q = &b->bufferable;
  EXPECT_EQ(q->commandId, AXO_COMMAND_ID_NONE);
  EXPECT_EQ(q->registry, bench.Registry());
  ASSERT_NE(q->movable, nullptr);
  AXO_StateOfMotion3d in{}, out{};
  EXPECT_EQ(q->active(q), AXO_OK) << "the default accepts";
  EXPECT_EQ(q->process(q, &in, &out), AXO_FB_FINISHED) << "the default finishes";
  q->abort(q);
  EXPECT_EQ(b->CommandState(), AXO_FB_CMD_ABORTED);
  // An error must leave both the state and its code behind. The code is checked again after the
  // null calls below, to show that they changed nothing.
  q->error(q, AXO_E_POSITION_LIMIT);
  EXPECT_EQ(b->CommandState(), AXO_FB_CMD_ERROR);
  EXPECT_EQ(b->commandError.load(), AXO_E_POSITION_LIMIT);

  // active and process can answer null with an error value. abort and error return nothing, so the
  // unchanged commandError has to stand for them.
  EXPECT_EQ(q->active(nullptr), AXO_FB_ERROR);
  EXPECT_EQ(q->process(nullptr, &in, &out), AXO_FB_ERROR);
  q->abort(nullptr);
  q->error(nullptr, 1);
  EXPECT_EQ(b->commandError.load(), AXO_E_POSITION_LIMIT) << "null reached nothing";
  AxoFbReleaseMotion(r);
  AxoFbReleaseMotion<MotionRecord>(nullptr);
}

// ---- The flag checker on planted faults ----

TEST(FbRunner, FlagCheckerFindsPlantedFaults) {
  // Builds one Run's outputs by hand. Unlike Letter, the flags may be combined, so "DB" plants
  // Done together with Busy, a mix the checker has to judge.
  auto row = [](std::uint8_t in, const char* flags, AXO_Result id, std::uint32_t main, bool later = false) {
    RunRow r{};
    r.input = in;
    for (const char* f = flags; *f != 0; ++f) {
      if (*f == 'D') r.done = 1;
      if (*f == 'B') r.busy = 1;
      if (*f == 'A') r.active = 1;
      if (*f == 'C') r.aborted = 1;
      if (*f == 'E') r.error = 1;
    }
    r.errorId = id;
    r.mainState = main;
    r.laterCommand = later;
    return r;
  };
  // rule is a part of the expected message, not the whole of it. A {true} in rules sets the first
  // member of FlagRules by position, so reordering that struct would change what those cases test.
  struct Case {
    const char* text;
    std::vector<RunRow> rows;
    FlagRules rules;
    const char* rule;  // "" when the rows are sound
  };
  // Several cases come in pairs that differ in one thing. An Error that vanishes while the input
  // is high passes with 772, the wait code given in the rules, and is reported with 340. With
  // doneUntilInputFalls, Done may stay for two low Runs; a third is reported as not cleared.
  const Case cases[] = {
      {"sound run", {row(1, "B", 0, 0), row(1, "BA", 0, 0), row(1, "D", 0, 1), row(0, "", 0, 0)}, {}, ""},
      {"Error without ErrorID", {row(1, "E", 0, 2)}, {}, "Error without ErrorID"},
      {"Error with Busy", {row(1, "EB", 5, 2)}, {}, "Error without ErrorID or with another flag"},
      {"ErrorID without Error", {row(1, "B", 5, 0)}, {}, "ErrorID without Error"},
      {"Done with CommandAborted", {row(1, "DC", 0, 1, true)}, {}, "together"},
      {"Busy after Done", {row(1, "DB", 0, 1)}, {}, "after the end"},
      {"Done with Busy holding (Stop)", {row(1, "DB", 0, 0)}, {true}, ""},
      {"Done with Busy not allowed elsewhere", {row(1, "DB", 0, 0)}, {}, "after the end"},
      {"Done with Busy and Active under the Stop's rule", {row(1, "DBA", 0, 0)}, {true}, "after the end"},
      {"Done, Busy and Active holding (AccelerationProfile)", {row(1, "DBA", 0, 0)}, {.doneWithActive = true}, ""},
      {"Done with Active alone is no hold", {row(1, "DA", 0, 0)}, {.doneWithActive = true}, "after the end"},
      {"Done from a block that never ends", {row(1, "BA", 0, 0), row(1, "D", 0, 1)}, {.neverDone = true},
       "never ends"},
      {"Done held shows on as the input falls (GroupStop)",
       {row(1, "D", 0, 1), row(0, "D", 0, 1), row(0, "D", 0, 1), row(0, "", 0, 0)}, {.doneUntilInputFalls = true}, ""},
      {"... then clears", {row(1, "D", 0, 1), row(0, "D", 0, 1), row(0, "D", 0, 1), row(0, "D", 0, 1)},
       {.doneUntilInputFalls = true}, "not cleared"},
      {"a wait shown as Error clears while high (Power)", {row(1, "E", 772, 1), row(1, "", 0, 0)},
       {.waitError = 772, .otherWaitError = 770}, ""},
      {"a real Error stays while high", {row(1, "E", 340, 1), row(1, "", 0, 0)},
       {.waitError = 772, .otherWaitError = 770}, "input stayed high"},
      {"CommandAborted with no later command", {row(1, "C", 0, 1)}, {}, "no later command"},
      {"Done lost while high", {row(1, "D", 0, 1), row(1, "", 0, 1)}, {}, "input stayed high"},
      {"Done kept when low", {row(1, "D", 0, 1), row(0, "D", 0, 1)}, {}, "not cleared"},
  };
  for (const Case& c : cases) {
    const std::string found = CheckFlags(c.rows, c.rules);
    // Sound rows must give exactly an empty result, since any message would be a false alarm.
    // Otherwise the message only has to contain the rule's words.
    if (*c.rule == 0) {
      EXPECT_EQ(found, "") << c.text;
    } else {
      EXPECT_NE(found.find(c.rule), std::string::npos) << c.text << ": " << found;
    }
  }
}

TEST(FbRunner, WaitMessageDecoder) {
  QelMessageRecord m{};
  m.code = 0x40000160u;
  // 136 bytes are the handle at 0, a text field of 128 bytes from 4 and the cycle count at 132.
  // Only the 7 letters are copied; the zeroed record supplies the end of the text.
  m.length = 136;
  const std::uint32_t handle = 7, cycles = 1000;
  std::memcpy(m.payload, &handle, 4);
  std::memcpy(m.payload + 4, "waiting", 7);
  std::memcpy(m.payload + 132, &cycles, 4);
  const auto w = DecodeWait(m);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->axis, 7u);
  EXPECT_EQ(w->text, "waiting");
  EXPECT_EQ(w->waitCycles, 1000u);
  // At 132 the length stops just before the cycle count. Its bytes are still in the payload, so
  // the decoder has to refuse by length and not read them.
  m.length = 132;
  EXPECT_FALSE(DecodeWait(m).has_value());
}

}  // namespace
}  // namespace Qel::Axo::Test
