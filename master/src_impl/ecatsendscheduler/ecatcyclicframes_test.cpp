// The cyclic exchange against a simulated three-slave segment in step mode:
// preparation of the prepared frames from hand-written ENIs, selection by
// master state, the read/write split and its send flags, rebuilding only the
// outputs, inputs landing in the receive image, SendFrameEx, lost and failed
// frames, the process image's consistency while outputs are taken, and
// answers that come twice, on the wrong channel, cut or corrupted. Built once
// and linked with each feature set.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "src_impl/ecatsendscheduler/ecatcyclic_testbench.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "tests/ecat_frame_maker.h"
#include "tests/ecat_trace_reader.h"

namespace {

using ecat_test::BenchOptions;
using ecat_test::CyclicBench;
using ecat_test::ThreeSlaveEni;
using ecat_test::WireFrame;
using ecatsim::Delivery;
using ecatsim::FaultKind;
using ecatsim::FaultRule;
using Bytes = std::vector<uint8_t>;
using Events = std::vector<std::string>;

// Traced compares whole messages, so this text has to match the scheduler's trace line to the last
// character, the full stop included.
constexpr const char* kUnablePrebuild = "Unable prebuild the ethernet frames.";

// As used here, `from` counts from zero over the driver's whole run: 0 with times 3 hits the first
// three sends, and 1 hits the second cycle even when the rule is added after the first. What
// `value` means depends on the kind: 40 for a truncation, 1 for a raised counter, the number of
// frames held back for LateReuse.
FaultRule Rule(FaultKind kind, uint32_t from, uint32_t times = 1, uint32_t value = 0, int16_t datagram = 0) {
  FaultRule rule;
  rule.kind = kind;
  rule.from = from;
  rule.times = times;
  rule.value = value;
  rule.datagram = datagram;
  return rule;
}

// Immediate delivery suits the tests that look at a finished exchange; those about answers that
// are held back, dropped or overtaken ask for Deferred.
BenchOptions Options(std::string eni, Delivery delivery = Delivery::Immediate) {
  BenchOptions options;
  options.eni = std::move(eni);
  options.delivery = delivery;
  return options;
}

using ecat_test::DatagramsOf;
using Datagram = ecat_test::WireDatagram;

// Keeps the order of the wire, so comparing the result with a list checks the order of the sends
// as well as which indexes were used.
std::vector<uint8_t> Indexes(const std::vector<WireFrame>& wire, bool answers) {
  std::vector<uint8_t> indexes;
  for (const WireFrame& w : wire)
    if (w.answer == answers) indexes.push_back(w.index);
  return indexes;
}

// The result points into `wire` and is null when nothing matches. Passing a temporary from
// TakeWire works as long as the bytes are used or copied within the same expression, as
// `Sent(bench.TakeWire(), 65)->bytes` does.
const WireFrame* Sent(const std::vector<WireFrame>& wire, uint8_t index) {
  for (const WireFrame& w : wire)
    if (!w.answer && w.index == index) return &w;
  return nullptr;
}

// The counterpart of Sent for the way back, with the same lifetime rule; if an index was answered
// twice, the first answer is returned.
const WireFrame* Answer(const std::vector<WireFrame>& wire, uint8_t index) {
  for (const WireFrame& w : wire)
    if (w.answer && w.index == index) return &w;
  return nullptr;
}

// Takes the lines gathered so far and wants both text and severity to match on the same line. Ask
// once per step under test, since a second call looks at newly taken lines.
bool Traced(EcatMaster* master, const std::string& text, uint16_t severity) {
  for (const ecat_test::TraceLine& line : ecat_test::TakeTrace(&master->trace))
    if (line.message == text && line.severity == severity) return true;
  return false;
}

// Frames of one broadcast read each (2 bytes at 0x0130) with the given Frame
// attributes and an optional shift factor; an empty body for "-".
std::string FramesEni(const std::vector<std::string>& frames, uint32_t dataLength = 2) {
  // There are no slaves and no process image in this configuration: it serves to test how frames
  // are grouped and counted, not what data they carry.
  std::string text = R"(<?xml version="1.0"?><EtherCATConfig><Config>
<Master><Info><Name>frames</Name></Info></Master><Cyclic>)";
  int n = 0;
  for (const std::string& attributes : frames) {
    const bool empty = attributes == "-";
    // The attributes are pasted into the tag as they stand, so a caller passes complete XML such
    // as CycleTimeFactor="1". An empty string gives a frame without attributes that still has its
    // command, unlike "-".
    text += "<Frame " + (empty ? std::string() : attributes) + ">";
    if (!empty)
      text += "<Cmd><State>OP</State><Cmd>7</Cmd><Adp>0</Adp><Ado>" + std::to_string(0x130 + n) + "</Ado><DataLength>" +
              std::to_string(dataLength) + "</DataLength></Cmd>";
    text += "</Frame>\n";
    // Frames without a command count too, so a read's address follows its frame's position: the
    // third frame reads 0x130 + 2, written as 306.
    ++n;
  }
  return text + "</Cyclic></Config></EtherCATConfig>";
}

// ---- Preparation ----

TEST(PreparedFrames, PreparationFollowsTheFramesOfTheConfiguration) {
  // `count` is the number of prepared entries, not of configured frames. Frames with the same
  // factor are packed together, so factors 0, 1, 0 give two entries from three frames.
  struct Case {
    const char* text;
    std::string eni;
    bool forced;
    uint32_t code;
    uint16_t count;
    bool traced;
  };
  // Used below with 1400 data bytes per frame: two such datagrams do not fit into one Ethernet
  // frame, so packing cannot bring the 64 down and preparation gives up with 0x8029.
  std::vector<std::string> many(64, "");
  const Case cases[] = {
      {"three frames, factors 0, 1, 0, forced", FramesEni({"", R"(CycleTimeFactor="1")", ""}), true, 0, 2, false},
      {"a shift factor", FramesEni({"", R"(CycleTimeShiftFactor="1")"}), true, 0x9050, 0, false},
      {"a factor without force", FramesEni({R"(CycleTimeFactor="1")"}), false, 0x9051, 0, false},
      {"factor 62 is the last group", FramesEni({R"(CycleTimeFactor="62")"}), true, 0, 1, false},
      {"factor 63", FramesEni({R"(CycleTimeFactor="63")"}), true, 0x904F, 0, true},
      {"a frame without commands", FramesEni({"", "-"}), true, 0x904F, 0, true},
      {"64 frames' worth of datagrams", FramesEni(many, 1400), true, 0x8029, 0, true},
      {"no frames at all", FramesEni({}), true, 0, 0, false},
  };
  for (const Case& c : cases) {
    CyclicBench bench(Options(c.eni));
    ASSERT_TRUE(bench.Ready()) << c.text;
    // Has to be set before Prepare, which turns a factor down with 0x9051 when prepared frames are
    // not forced.
    bench.Params().forcePreparedFrames = c.forced ? 1 : 0;
    // Throws away what the setup traced, so that Traced below sees the lines of this preparation
    // alone.
    ecat_test::TakeTrace(&bench.Master()->trace);
    EXPECT_EQ(bench.Prepare(), c.code) << c.text;
    EXPECT_EQ(bench.Scheduler()->preparedCount, c.count) << c.text;
    // Readiness follows the number of entries, not the return code: a configuration without frames
    // prepares with code 0 and is still not ready.
    EXPECT_EQ(bench.Scheduler()->preparedReady, c.count > 0 ? 1 : 0) << c.text;
    EXPECT_EQ(Traced(bench.Master(), kUnablePrebuild, ECAT_SEVERITY_TRACE), c.traced) << c.text;
    // With nothing prepared the send is refused with 0x803F, both after a failed preparation and
    // after the successful one that found no frames.
    if (c.count == 0) {
      EXPECT_EQ(EcatSendSchedulerSendPreparedFrames(bench.Scheduler(), ECAT_SEND_FLAGS_BOTH), 0x803Fu);
    }
  }
}

// The frames get the factors 0, 1, 0 and 2. Immediate answers free an entry's index before the
// next call, so entry 0 shows as 65, entry 1 as 66 and entry 2 as 67 throughout, and the indexes
// on the wire tell which groups were due.
TEST(PreparedFrames, GroupKGoesOutEveryKPlusOneCalls) {
  CyclicBench bench(Options(FramesEni({"", R"(CycleTimeFactor="1")", "", R"(CycleTimeFactor="2")"})));
  ASSERT_TRUE(bench.Ready());
  bench.Params().forcePreparedFrames = 1;
  ASSERT_EQ(bench.Prepare(), 0u);
  // Group 0 (frames 1 and 3 packed together) is entry 0, group 1 entry 1,
  // group 2 entry 2.
  ASSERT_EQ(bench.Scheduler()->preparedCount, 3u);
  // Group k is due when the call's number divides by k + 1: call 2 adds 66, call 3 adds 67, call 4
  // adds 66 again, call 5 sends group 0 alone, and call 6 divides by 1, 2 and 3, so the three
  // groups go out together.
  const std::vector<std::vector<uint8_t>> expected = {{65}, {65, 66}, {65, 67}, {65, 66}, {65}, {65, 66, 67}};
  for (size_t call = 0; call < expected.size(); ++call) {
    ASSERT_EQ(bench.Cycle(), 0u);
    EXPECT_EQ(Indexes(bench.TakeWire(), false), expected[call]) << "call " << call + 1;
    // The post-read step runs once per call, however many groups were due in it.
    EXPECT_EQ(bench.TakeEvents(), Events{"read 0"}) << "call " << call + 1;
  }
}

// ---- Selection by master state ----

// The three-slave ENI with a broadcast read only the master's mailbox states
// use, and an ARMW of Pre-Op that distributed clocks send in every state.
std::string SelectionEni() {
  // The added frame becomes the third, and the tests below reach its commands by position:
  // frames[2] holds the broadcast read as command 0 and the ARMW as command 1. Changing the order
  // here breaks them.
  std::string eni = ThreeSlaveEni();
  const std::string extra =
      R"(<Frame><Cmd><State>OP</State><Comment>mailbox states</Comment><Cmd>7</Cmd><Adp>0</Adp><Ado>#x80D</Ado>
<DataLength>1</DataLength></Cmd>
<Cmd><State>PREOP</State><Comment>DC</Comment><Cmd>13</Cmd><Adp>0</Adp><Ado>#x910</Ado><DataLength>8</DataLength></Cmd>
</Frame>
</Cyclic>)";
  // Nine is the length of the closing tag; `extra` ends with that tag itself, so the Cyclic
  // element stays closed.
  eni.replace(eni.find("</Cyclic>"), 9, extra);
  return eni;
}

// (command code, ADO; ADP for a configured-address read) of every datagram
// of every frame sent.
std::vector<std::pair<uint8_t, uint16_t>> SentCommands(const std::vector<WireFrame>& wire) {
  // An FPRD is listed by its ADP because the three status reads read the same register: slave 2's
  // appears as (4, 0x1002), where the register address would make it look like its neighbours.
  std::vector<std::pair<uint8_t, uint16_t>> out;
  for (const WireFrame& w : wire)
    if (!w.answer)
      for (const Datagram& d : DatagramsOf(w.bytes)) out.emplace_back(d.cmd, d.cmd == ECAT_CMD_FPRD ? d.adp : d.ado);
  return out;
}

// Each case sets the states first, prepares, runs one cycle and compares the datagrams in wire
// order. An expected list therefore also fixes that the remaining commands keep the
// configuration's order when others are left out.
TEST(PreparedFrames, CommandsGoOutInTheStatesTheyNameWithTheirOwnersOnline) {
  using Sent = std::vector<std::pair<uint8_t, uint16_t>>;
  // Logical addresses show their high half, the status reads their slave.
  const std::pair<uint8_t, uint16_t> lrw{12, 0x0001}, lrd{10, 0x0002}, lwr{11, 0x0003}, mbx{7, 0x080D},
      dc{13, 0x0910};
  // Station addresses run from 0x1001, so the argument is the slave's number counted from one,
  // while offlineSlave below is an index from zero: 1 there means slave 2.
  const auto status = [](uint16_t slave) { return std::pair<uint8_t, uint16_t>{4, 0x1000 + slave}; };
  struct Case {
    const char* text;
    uint8_t state;
    int offlineSlave;  // -1: all online
    bool mailboxStates;
    Sent sent;
  };
  const Case cases[] = {
      {"Init: only distributed clocks", ECAT_STATE_INIT, -1, true, {dc}},
      {"Pre-Op: status reads, mailbox states, DC",
       ECAT_STATE_PREOP,
       -1,
       true,
       {status(1), status(2), status(3), mbx, dc}},
      {"Safe-Op: process data too",
       ECAT_STATE_SAFEOP,
       -1,
       true,
       {lrw, status(1), status(2), status(3), lrd, lwr, mbx, dc}},
      {"Op with slave 2 offline: its status read stays home",
       ECAT_STATE_OP,
       1,
       true,
       {lrw, status(1), status(3), lrd, lwr, mbx, dc}},
      {"Op, the read not the mailbox states' command: only in Op",
       ECAT_STATE_OP,
       -1,
       false,
       {lrw, status(1), status(2), status(3), lrd, lwr, mbx, dc}},
      {"Pre-Op, the read not the mailbox states' command",
       ECAT_STATE_PREOP,
       -1,
       false,
       {status(1), status(2), status(3), dc}},
  };
  for (const Case& c : cases) {
    CyclicBench bench(Options(SelectionEni()));
    ASSERT_TRUE(bench.Ready()) << c.text;
    EcatMaster* master = bench.Master();
    // The broadcast read is configured for Op. Naming it as a mailbox state command is what lets
    // it go out in Pre-Op and Safe-Op too; without that, the last case expects it to stay away in
    // Pre-Op.
    EcatCommand* mailboxCommand = master->frames[2]->container->commands[0];
    if (c.mailboxStates) {
      master->mailboxStateCommands = static_cast<EcatCommand**>(EcatMalloc(sizeof(EcatCommand*)));
      ASSERT_NE(master->mailboxStateCommands, nullptr);
      master->mailboxStateCommands[0] = mailboxCommand;
      // The list is a second holder of a command that its frame already holds, so it takes a
      // reference of its own.
      EcatCommandAddRef(mailboxCommand);
      master->mailboxStateCommandCount = 1;
    }
    bench.SetState(c.state);
    // Comes after SetState, so that the change of state cannot overwrite it, and before Prepare
    // and the cycle that are to see the slave offline.
    if (c.offlineSlave >= 0) master->slaves[c.offlineSlave]->alState = ECAT_STATE_INIT;
    ASSERT_EQ(bench.Prepare(), 0u) << c.text;
    bench.Cycle();
    Sent sent = SentCommands(bench.TakeWire());
    // The status reads differ by slave address only.
    EXPECT_EQ(sent, c.sent) << c.text;
  }
}

// The build is linked with differing feature sets, so the test fixes no outcome of its own: it
// asks the build's clock hook who owns the ARMW and expects the wire to agree.
TEST(PreparedFrames, TheBuildsOwnClockTableDecidesWhatOnlyClocksSend) {
  BenchOptions options = Options(SelectionEni());
  // With the bench's own tables left out, the hooks of this build decide. The other tests keep the
  // tables.
  options.testTables = false;
  CyclicBench bench(options);
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  EcatCommand* dcCommand = master->frames[2]->container->commands[1];
  // The same question the expectation rests on: owned means the Pre-Op command must be seen
  // although the master is in Op, not owned means it must stay away.
  const bool owned = EcatMasterDcHooksOfBuild()->isOwnedCmd(master->dc, dcCommand) != 0;
  ASSERT_EQ(bench.Prepare(), 0u);
  bench.Cycle();
  bool sent = false;
  for (const auto& [cmd, ado] : SentCommands(bench.TakeWire())) sent = sent || (cmd == 13 && ado == 0x0910);
  EXPECT_EQ(sent, owned) << "a Pre-Op ARMW goes out in Op exactly when this build's clock module owns it";
}

// ---- Read/write split ----

TEST(PreparedFrames, OutputOnlyCommandsSplitOffAsTheConfigurationAsks) {
  // The separate setting comes from the ENI, autoSeparate from the parameters, and ownCycle stands
  // for a cycle time other than zero. The automatic split applies just when the master has no
  // cycle of its own.
  struct Case {
    const char* text;
    bool separate;
    bool autoSeparate;
    bool ownCycle;
    std::vector<uint8_t> flags;  // of each prepared frame
    Events combined;             // steps of a combined call
  };
  // In the flags 1 marks a frame of inputs, 2 one of outputs, 3 a frame carrying both, and 16
  // outputs that the receive path sends after the post-read step. A frame of flags 3 runs no
  // post-write step, hence the lone "read 0".
  const Case cases[] = {
      {"no split: one frame of flags 3", false, false, true, {3}, {"read 0"}},
      {"separate I/O, own cycle: outputs from the receive path", true, false, true, {1, 16}, {"read 0", "write 0"}},
      {"separate I/O, no own cycle", true, false, false, {1, 2}, {"read 0", "write 0"}},
      {"auto-separate without own cycle", false, true, false, {1, 2}, {"read 0", "write 0"}},
      {"auto-separate with own cycle: no split", false, true, true, {3}, {"read 0"}},
  };
  for (const Case& c : cases) {
    CyclicBench bench(Options(ThreeSlaveEni(c.separate ? "<SeparateIOUpdate>1</SeparateIOUpdate>" : "")));
    ASSERT_TRUE(bench.Ready()) << c.text;
    bench.Params().autoSeparateIo = c.autoSeparate ? 1 : 0;
    // Set before Prepare, because the flags read from the entries below are already settled by the
    // preparation.
    bench.Master()->cycleTimeUs = c.ownCycle ? 1000 : 0;
    ASSERT_EQ(bench.Prepare(), 0u) << c.text;
    std::vector<uint8_t> flags;
    for (uint16_t e = 0; e < bench.Scheduler()->preparedCount; ++e) flags.push_back(bench.Scheduler()->prepared[e].sendFlags);
    EXPECT_EQ(flags, c.flags) << c.text;
    ASSERT_EQ(bench.Cycle(ECAT_SEND_FLAGS_BOTH), 0u) << c.text;
    EXPECT_EQ(bench.TakeEvents(), c.combined) << c.text;
    const std::vector<WireFrame> wire = bench.TakeWire();
    // Outputs leave only after the inputs came back and the post-read step ran.
    std::vector<uint8_t> order;
    // An answer is noted as its index plus 100, which still fits a byte: {65, 165, 66, 166} means
    // that frame 66 left after the answer to 65 had come in.
    for (const WireFrame& w : wire) order.push_back(static_cast<uint8_t>(w.index + (w.answer ? 100 : 0)));
    const std::vector<uint8_t> expected = c.flags.size() == 1 ? std::vector<uint8_t>{65, 165}
                                                              : std::vector<uint8_t>{65, 165, 66, 166};
    EXPECT_EQ(order, expected) << c.text;
    // Frame 65 is the single frame in the unsplit cases and rightly carries the LWR there; the
    // check bites when there are two entries.
    for (const Datagram& d : DatagramsOf(Sent(wire, 65)->bytes))
      EXPECT_FALSE(c.flags.size() == 2 && d.cmd == ECAT_CMD_LWR) << c.text << ": the LWR went with the inputs";
  }
}

// Without a cycle of its own the master's output entry has flags 2, not 16, so the answer to the
// inputs does not set it off. The first call sends 65 and runs the read step, the second sends 66
// and runs the write step.
TEST(PreparedFrames, InputAndOutputCallsSendTheirOwnFrames) {
  CyclicBench bench(Options(ThreeSlaveEni("<SeparateIOUpdate>1</SeparateIOUpdate>")));
  ASSERT_TRUE(bench.Ready());
  bench.Master()->cycleTimeUs = 0;  // driven by the application
  ASSERT_EQ(bench.Prepare(), 0u);
  ASSERT_EQ(bench.Cycle(ECAT_SEND_FLAGS_INPUTS), 0u);
  EXPECT_EQ(Indexes(bench.TakeWire(), false), std::vector<uint8_t>{65});
  EXPECT_EQ(bench.TakeEvents(), Events{"read 0"}) << "an input update sends no outputs";
  ASSERT_EQ(bench.Cycle(ECAT_SEND_FLAGS_OUTPUTS), 0u);
  EXPECT_EQ(Indexes(bench.TakeWire(), false), std::vector<uint8_t>{66});
  EXPECT_EQ(bench.TakeEvents(), Events{"write 0"});
}

// ---- Built once, refreshed per cycle ----

TEST(PreparedFrames, LaterSendsChangeOnlyTheOutputData) {
  // Whole frames can be compared byte for byte because each answer arrives inside its send: index
  // 65 is free again by the next cycle, and the index byte does not differ either.
  CyclicBench bench(Options(ThreeSlaveEni()));
  ASSERT_TRUE(bench.Ready());
  ASSERT_EQ(bench.Prepare(), 0u);
  // Eighteen bytes cover the outputs of both commands: image bytes 0 to 11 belong to the LRW, 12
  // to 17 to the LWR.
  bench.WriteOutputs(Bytes(18, 0x11));
  bench.Cycle();
  const Bytes first = Sent(bench.TakeWire(), 65)->bytes;
  bench.Cycle();
  EXPECT_EQ(Sent(bench.TakeWire(), 65)->bytes, first) << "nothing changed, nothing differs";

  Bytes outputs(18);
  // Each byte gets its own value, from 0x40 to 0x51, so data taken from a wrong offset shows up as
  // a difference.
  for (size_t i = 0; i < outputs.size(); ++i) outputs[i] = static_cast<uint8_t>(0x40 + i);
  bench.WriteOutputs(outputs);
  bench.Cycle();
  const Bytes second = Sent(bench.TakeWire(), 65)->bytes;
  ASSERT_EQ(second.size(), first.size());
  // Output bytes: the LRW's 12 and the LWR's 6 data bytes.
  std::vector<size_t> outputAt;
  // Positions are taken from the first frame and used for the second as well, which the equal size
  // and the unchanged headers allow. The LRW's twelve come first, so outputAt[12] is the first
  // data byte of the LWR.
  for (const Datagram& d : DatagramsOf(first)) {
    if (d.cmd == ECAT_CMD_LRW)
      for (size_t i = 0; i < 12; ++i) outputAt.push_back(d.dataAt + i);
    if (d.cmd == ECAT_CMD_LWR)
      for (size_t i = 0; i < 6; ++i) outputAt.push_back(d.dataAt + i);
  }
  ASSERT_EQ(outputAt.size(), 18u);
  // Covers headers, working counters and the data of the reads: whatever is not output has to stay
  // as it was built.
  for (size_t i = 0; i < first.size(); ++i) {
    const bool output = std::find(outputAt.begin(), outputAt.end(), i) != outputAt.end();
    if (!output) {
      EXPECT_EQ(second[i], first[i]) << "byte " << i << " is no output";
    }
  }
  // Traced for one byte: outputAt[12] in the loop after this one must hold outputs[12], which is
  // 0x4C.
  for (size_t k = 0; k < 12; ++k) EXPECT_EQ(second[outputAt[k]], outputs[k]);
  for (size_t k = 0; k < 6; ++k) EXPECT_EQ(second[outputAt[12 + k]], outputs[12 + k]);

  // While the application's watchdog has expired the defaults go out.
  __atomic_store_n(&bench.Master()->watchdogExpired, uint8_t{1}, __ATOMIC_RELEASE);
  // The prepared frame is not built again for this; the cycle merely takes other output data. The
  // LWR has configured defaults, the LRW has none and sends zeros in place of the application's
  // last values.
  bench.Cycle();
  const Bytes expired = Sent(bench.TakeWire(), 65)->bytes;
  const Bytes defaults = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
  for (size_t k = 0; k < 6; ++k) EXPECT_EQ(expired[outputAt[12 + k]], defaults[k]);
  for (size_t k = 0; k < 12; ++k) EXPECT_EQ(expired[outputAt[k]], 0) << "no defaults: zeros";
}

// ---- Inputs into the receive image ----

TEST(PreparedFrames, AnswersLandInTheReceiveImageAtTheirInputOffsets) {
  // Three cycles with new data on both sides, so that an answer left over from an earlier cycle
  // cannot pass for the current one.
  CyclicBench bench(Options(ThreeSlaveEni()));
  ASSERT_TRUE(bench.Ready());
  ASSERT_EQ(bench.Prepare(), 0u);
  for (uint8_t cycle = 1; cycle <= 3; ++cycle) {
    Bytes outputs(18);
    for (size_t i = 0; i < outputs.size(); ++i) outputs[i] = static_cast<uint8_t>(cycle * 0x20 + i);
    bench.WriteOutputs(outputs);
    // Slave k answers with cycle * 16 + k and 0x5A; in cycle 2 the second slave gives 0x21, 0x5A.
    for (size_t k = 0; k < 3; ++k) bench.SetRam(k, ecat_test::kInputRam, {static_cast<uint8_t>(cycle * 16 + k), 0x5A});
    ASSERT_EQ(bench.Cycle(), 0u);
    const std::vector<WireFrame> wire = bench.TakeWire();
    std::vector<uint16_t> counters;
    for (const Datagram& d : DatagramsOf(Answer(wire, 65)->bytes)) counters.push_back(d.wkc);
    // The LRW counts 3 at each slave, 1 for reading and 2 for writing, which makes 9 over three
    // slaves. The status reads reach one slave each and count 1, and the LRD and the LWR count 1
    // at each of the three.
    EXPECT_EQ(counters, (std::vector<uint16_t>{9, 1, 1, 1, 3, 3})) << "cycle " << int{cycle};

    // The LRW gives slave k its outputs from image byte 4k, the LWR from byte 12 + 2k: the second
    // slave gets bytes 4 and 5 from the one and 14 and 15 from the other.
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(bench.Ram(k, ecat_test::kOutputRam, 2), Bytes(outputs.begin() + 4 * k, outputs.begin() + 4 * k + 2));
      EXPECT_EQ(bench.Ram(k, ecat_test::kLwrRam, 2), Bytes(outputs.begin() + 12 + 2 * k, outputs.begin() + 14 + 2 * k));
    }
    // Compares the complete image, so that an input stored at a wrong offset is noticed as well as
    // one that was not stored.
    EXPECT_EQ(bench.ReceiveImage(), bench.ExpectedThreeSlaveImage(outputs)) << "cycle " << int{cycle};
    EXPECT_EQ(bench.TakeEvents(), Events{"read 0"});
  }
}

// ---- SendFrameEx ----

struct ExBench {
  // Sends hand-picked commands of the configuration through SendFrameEx, without prepared frames.
  // The three pointers lead into the bench's master, live as long as it does, and stay null if it
  // did not come up, so a test checks Ready first.
  CyclicBench bench{Options(ThreeSlaveEni())};
  EcatCommand* lrd = nullptr;
  EcatCommand* lwr = nullptr;
  EcatCommand* lrw = nullptr;
  ExBench() {
    if (!bench.Ready()) return;
    EcatCommandContainer* second = bench.Master()->frames[1]->container;
    lrd = second->commands[0];
    lwr = second->commands[1];
    lrw = bench.Master()->frames[0]->container->commands[0];
  }
  // The bench is passed as the user pointer, which puts the steps into the same event list as
  // everything else it notes. The result is written in decimal.
  static void Read(void* user, uint32_t result) {
    static_cast<CyclicBench*>(user)->Note("read " + std::to_string(result));
  }
  static void Write(void* user, uint32_t result) {
    static_cast<CyclicBench*>(user)->Note("write " + std::to_string(result));
  }
  // Starts a new cycle before the exchange and delivers afterwards, so that events and wire can be
  // taken as soon as this returns. The priority defaults to 255, the value with which the
  // exchanges here are accepted.
  uint32_t Send(std::vector<EcatCommand*> reads, std::vector<EcatCommand*> writes, uint16_t priority = 255) {
    bench.NextCycle();
    const uint32_t code = EcatSendSchedulerSendFrameEx(bench.Scheduler(), reads.data(), static_cast<uint16_t>(reads.size()),
                                                       Read, &bench, writes.data(), static_cast<uint16_t>(writes.size()),
                                                       Write, &bench, ECAT_ADAPTER_DEFAULT, priority);
    bench.Deliver();
    return code;
  }
};

TEST(CyclicExchange, SendFrameExReadsFirstThenWritesAfterThePostReadStep) {
  struct Case {
    const char* text;
    bool reads;
    bool writes;
    Events events;
    std::vector<uint8_t> wire;  // index, + 100 for answers
  };
  // Frames of this path start at index 1, where prepared ones start at 65. An empty side still
  // runs its step with result 0: without reads the LWR is the one frame, with index 1, and "read
  // 0" comes before it.
  const Case cases[] = {
      {"reads and writes", true, true, {"read 0", "write 0"}, {1, 101, 2, 102}},
      {"no reads: post-read at once, then the writes", false, true, {"read 0", "write 0"}, {1, 101}},
      {"no writes: post-write at once", true, false, {"read 0", "write 0"}, {1, 101}},
  };
  for (const Case& c : cases) {
    ExBench ex;
    ASSERT_TRUE(ex.bench.Ready()) << c.text;
    std::vector<EcatCommand*> reads, writes;
    if (c.reads) reads = {ex.lrw, ex.lrd};
    if (c.writes) writes = {ex.lwr};
    ASSERT_EQ(ex.Send(reads, writes), 0u) << c.text;
    EXPECT_EQ(ex.bench.TakeEvents(), c.events) << c.text;
    std::vector<uint8_t> order;
    for (const WireFrame& w : ex.bench.TakeWire()) order.push_back(static_cast<uint8_t>(w.index + (w.answer ? 100 : 0)));
    EXPECT_EQ(order, c.wire) << c.text;
    EXPECT_EQ(ex.lrw->refCount, 1u) << c.text << ": the queues hold nothing after the answers";
  }
}

// Four refusals in a row on one bench; the two checks at the end cover them together, so none of
// them may leave an event or a frame behind.
TEST(CyclicExchange, SendFrameExRefusesWhatItCannotCarry) {
  ExBench ex;
  ASSERT_TRUE(ex.bench.Ready());
  EXPECT_EQ(ex.Send({ex.lrd}, {ex.lwr}, 254), 0x8002u);
  // One write more than the configuration has cyclic commands, which is one more than the write
  // list can take.
  std::vector<EcatCommand*> tooMany(static_cast<size_t>(ex.bench.CyclicCommands()) + 1, ex.lwr);
  EXPECT_EQ(ex.Send({ex.lrd}, tooMany), 0x8001u);
  // The null stands behind a usable command, so the list has to be checked before its first frame
  // goes out.
  EXPECT_EQ(ex.Send({ex.lrd, nullptr}, {}), 0x8015u);
  EXPECT_EQ(EcatSendSchedulerSendFrameEx(nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, -1, 255),
            0x8015u);
  EXPECT_TRUE(ex.bench.TakeEvents().empty()) << "a refused exchange runs no step";
  EXPECT_TRUE(ex.bench.TakeWire().empty());
}

// ---- Lost and failed frames ----

TEST(PreparedFrames, AFramePendingPastItsDeadlineIsLost) {
  // The frame sent in cycle 1 is given two cycles. Cycles 2 and 3 send again under new indexes and
  // report nothing; cycle 4 finds the deadline passed, reports the loss once, and its own send is
  // answered normally.
  CyclicBench bench(Options(ThreeSlaveEni(), Delivery::Deferred));
  ASSERT_TRUE(bench.Ready());
  ASSERT_EQ(bench.Prepare(), 0u);
  // The answers of the first three sends stay away; the deadline is two
  // cycles after the first of them.
  ASSERT_EQ(bench.Driver().AddFault(Rule(FaultKind::Drop, 0, 3)), ecatsim::SimStatus::Ok);
  for (int cycle = 1; cycle <= 3; ++cycle) {
    EXPECT_EQ(bench.Cycle(), 0u) << "cycle " << cycle;
    EXPECT_TRUE(bench.TakeEvents().empty()) << "cycle " << cycle << ": no answer, no step";
  }
  // The code tells of the old loss, not of this send: the same call reports the six datagrams of
  // the frame as lost and then runs the post-read step with 0 for the answer that did arrive.
  EXPECT_EQ(bench.Cycle(), 0x8010u);
  EXPECT_EQ(bench.TakeEvents(), (Events{"lost 6 0x8010", "read 0"}));
  // While an earlier answer is away its index is not used again: a late
  // answer is never taken for a newer send's.
  EXPECT_EQ(Indexes(bench.TakeWire(), false), (std::vector<uint8_t>{65, 66, 67, 68}));
  EXPECT_EQ(bench.Cycle(), 0u) << "a fresh send afterwards";
  EXPECT_EQ(bench.TakeEvents(), Events{"read 0"});
}

// In contrast to an answer that stays away, a failed send is known at once: the loss is reported
// in the same cycle, and the post-read step runs with the error code instead of waiting for a
// deadline.
TEST(PreparedFrames, ASendErrorCountsAsLostAndTheStepRunsAtOnce) {
  CyclicBench bench(Options(ThreeSlaveEni()));
  ASSERT_TRUE(bench.Ready());
  ASSERT_EQ(bench.Prepare(), 0u);
  bench.Driver().SetLink(false);
  EXPECT_EQ(bench.Cycle(), 0x8010u);
  EXPECT_EQ(bench.TakeEvents(), (Events{"lost 6 0x8010", "read 0x8010"}));
  // A deadline of zero marks a slot that waits for no answer; left set, it would have the next
  // cycles treat the frame as still under way.
  EXPECT_FALSE(bench.Scheduler()->prepared[0].slot.deadline != 0) << "a frame that did not go out is not pending";
  bench.Driver().SetLink(true);
  EXPECT_EQ(bench.Cycle(), 0u);
  EXPECT_EQ(bench.TakeEvents(), Events{"read 0"});
}

// ---- Consistency of the outputs taken ----

// Reads the send image through the product hook, but lets the application
// finish a write as soon as the first command's outputs were taken.
struct Interleaved {
  // Static because the hook is a plain function that gets no user pointer. Each case therefore has
  // to set the image, the pending bytes and the flag anew before its cycle.
  static inline EcatProcessImage* image = nullptr;
  static inline Bytes pending;
  static inline bool armed = false;
  static uint32_t ReadOutputs(EcatMaster* master, uint32_t offset, uint8_t* buffer, uint32_t length) {
    // Reads before the write is finished, so the first command gets the old outputs with or
    // without consistency; the difference can show from the second command on.
    const uint32_t code = kEcatCyclicFrameHooks.readOutputs(master, offset, buffer, length);
    if (armed) {
      // Works once per arming: later reads, in this cycle and the next, go straight through to the
      // product hook.
      armed = false;
      EcatProcessImageDoneWriteOutputs(image, pending.data(), static_cast<uint32_t>(pending.size()), 0);
    }
    return code;
  }
};

// Old outputs are 0x11, new ones 0x22. The LRW takes its bytes first, then the write ends, then
// the LWR takes its own: with consistency it still sends 0x11, without it 0x22.
TEST(PreparedFrames, WithPiConsistencyTheOutputsOfACycleAreAllOldOrAllNew) {
  struct Case {
    const char* text;
    uint8_t consistency;
    Bytes firstLwr;  // the LWR's data in the cycle during which the write ends
  };
  const Case cases[] = {
      {"forced consistency: all old", 1, Bytes(6, 0x11)},
      {"without: the LWR takes the new outputs mid-cycle", 0, Bytes(6, 0x22)},
  };
  for (const Case& c : cases) {
    CyclicBench bench(Options(ThreeSlaveEni()));
    ASSERT_TRUE(bench.Ready()) << c.text;
    bench.Params().forcePiConsistency = c.consistency;
    EcatFrameHooks hooks = kEcatCyclicFrameHooks;
    hooks.readOutputs = &Interleaved::ReadOutputs;
    // The master keeps a pointer to this local table. It is set back at the end of the loop body
    // because the table, declared after the bench, is destroyed before it.
    bench.Master()->frameHooks = &hooks;
    ASSERT_EQ(bench.Prepare(), 0u) << c.text;
    bench.WriteOutputs(Bytes(18, 0x11));
    bench.TakeWire();
    // A second writer starts, fills the application image and ends while the
    // cycle takes the LRW's outputs.
    Interleaved::image = bench.Master()->processImage;
    Interleaved::pending = Bytes(18, 0x22);
    Interleaved::armed = true;
    // Opens the write that the hook will finish. The buffer and size are not asked for, since the
    // data is handed over complete when the write ends.
    ASSERT_EQ(EcatProcessImageStartWriteOutputs(Interleaved::image, nullptr, nullptr), 0u);
    bench.Cycle();
    Bytes lrw, lwr;
    for (const Datagram& d : DatagramsOf(Sent(bench.TakeWire(), 65)->bytes)) {
      if (d.cmd == ECAT_CMD_LRW) lrw = d.data;
      if (d.cmd == ECAT_CMD_LWR) lwr = d.data;
    }
    EXPECT_EQ(lrw, Bytes(12, 0x11)) << c.text;
    EXPECT_EQ(lwr, c.firstLwr) << c.text;
    // The hook is no longer armed, so this cycle reads the finished write for both commands,
    // whatever the consistency setting.
    bench.Cycle();
    for (const Datagram& d : DatagramsOf(Sent(bench.TakeWire(), 65)->bytes))
      if (d.cmd == ECAT_CMD_LRW || d.cmd == ECAT_CMD_LWR) {
        EXPECT_EQ(d.data, Bytes(d.data.size(), 0x22)) << c.text << ": the next cycle is all new";
      }
    bench.Master()->frameHooks = &kEcatCyclicFrameHooks;
  }
}

// ---- Answers that come twice, elsewhere, cut or corrupted ----

TEST(PreparedFrames, ADuplicateOrMisroutedAnswerCompletesNothingTwice) {
  struct Case {
    const char* text;
    FaultKind fault;
    Delivery delivery;
  };
  const Case cases[] = {
      {"duplicate, deferred", FaultKind::Duplicate, Delivery::Deferred},
      {"duplicate, immediate", FaultKind::Duplicate, Delivery::Immediate},
      {"on the wrong channel", FaultKind::WrongChannel, Delivery::Deferred},
  };
  for (const Case& c : cases) {
    // The selection ENI is used for its ARMW: walking an answer notes "dc parse", which makes the
    // number of walks countable.
    BenchOptions options = Options(SelectionEni(), c.delivery);
    options.redundancy = c.fault == FaultKind::WrongChannel;  // channel 1 must be open to be heard
    CyclicBench bench(options);
    ASSERT_TRUE(bench.Ready()) << c.text;
    ASSERT_EQ(bench.Prepare(), 0u) << c.text;
    ASSERT_EQ(bench.Driver().AddFault(Rule(c.fault, 0)), ecatsim::SimStatus::Ok);
    // The stamp changes when inputs are stored. Comparing it afterwards shows that one copy of the
    // answer was really taken and not both thrown away.
    const uint32_t stores = bench.Master()->processImage->storeStamp;
    ASSERT_EQ(bench.Cycle(), 0u) << c.text;
    const Events events = bench.TakeEvents();
    EXPECT_EQ(std::count(events.begin(), events.end(), "dc parse"), 1) << c.text << ": walked once";
    EXPECT_EQ(std::count(events.begin(), events.end(), "read 0"), 1) << c.text;
    EXPECT_NE(bench.Master()->processImage->storeStamp, stores) << c.text;
    // rfind with position 0 matches at the start of the string only, so this counts events that
    // begin with "resend", whatever follows.
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("resend", 0) == 0; }),
              0)
        << c.text << ": an answer that validates is never resent";
  }
}

// The first answer held back until two newer sends were answered (its index
// used again meanwhile would have let it pass for the newest): dropped and
// counted, never walked, on both paths of the cycle's frames.
TEST(PreparedFrames, AnAnswerOvertakenByNewerOnesIsDroppedNotWalked) {
  for (const bool prepared : {true, false}) {
    const char* text = prepared ? "prepared frames" : "frames of the cyclic queue";
    CyclicBench bench(Options(ThreeSlaveEni(), Delivery::Deferred));
    ASSERT_TRUE(bench.Ready()) << text;
    // The last value is the number of newer frames to wait for: the first answer is handed over
    // after two more, when their inputs have already been stored. Four cycles leave room for that
    // and for one more send.
    ASSERT_EQ(bench.Driver().AddFault(Rule(FaultKind::LateReuse, 0, 1, 2)), ecatsim::SimStatus::Ok);
    EcatCommand* lrw = bench.Master()->frames[0]->container->commands[0];
    if (prepared) {
      ASSERT_EQ(bench.Prepare(), 0u) << text;
      for (int cycle = 1; cycle <= 4; ++cycle) bench.Cycle();
    } else {
      for (int cycle = 1; cycle <= 4; ++cycle) {
        bench.NextCycle();
        // The second path sends the LRW alone and passes no steps, since the check rests on the
        // scheduler's counter and the command's stamp rather than on events.
        EcatSendSchedulerSendFrameEx(bench.Scheduler(), &lrw, 1, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                     ECAT_ADAPTER_DEFAULT, 255);
        bench.Deliver();
      }
    }
    EXPECT_EQ(__atomic_load_n(&bench.Scheduler()->staleAnswers, __ATOMIC_RELAXED), 1u) << text;
    // Stamped by the newest answer walked: the fourth send's.
    EXPECT_EQ(lrw->appliedStamp, bench.Scheduler()->cyclicStamp) << text;
  }
}

// The first answer held back until its frame's index came round again (the
// frame timed out long before), then handed over just as a newer send on
// that index waits for its own: it is never taken for that send's answer,
// and the inputs never go back to what it carries, on both paths.
TEST(PreparedFrames, AnAnswerHeldPastItsIndexComingRoundNeverTurnsInputsBack) {
  for (const bool prepared : {true, false}) {
    // The lengths step one by one around a full round of the indexes, so that the held answer
    // turns up shortly before, at and shortly after the moment its index is in use again.
    for (const uint32_t hold : {62u, 63u, 64u, 65u, 66u}) {
      const std::string text = std::string(prepared ? "prepared frames" : "frames of the cyclic queue") +
                               ", held for " + std::to_string(hold) + " frames";
      CyclicBench bench(Options(ThreeSlaveEni(), Delivery::Deferred));
      ASSERT_TRUE(bench.Ready()) << text;
      EcatCommand* lrw = bench.Master()->frames[0]->container->commands[0];
      if (prepared) {
        ASSERT_EQ(bench.Prepare(), 0u) << text;
      }
      ASSERT_EQ(bench.Driver().AddFault(Rule(FaultKind::LateReuse, 0, 1, hold)), ecatsim::SimStatus::Ok);
      // Slave 0 shows 0xAA during the first cycle only and 0x55 from then on, so 0xAA in the image
      // after 0x55 can come from nothing but the held answer.
      bench.SetRam(0, ecat_test::kInputRam, {0xAA, 0xAA});
      bool newer = false;
      // Runs a few cycles past the hold, 66 for a hold of 62, so that the late answer is handed
      // over while newer sends are still going on.
      for (uint32_t cycle = 1; cycle <= hold + 4; ++cycle) {
        if (prepared) {
          bench.Cycle();
        } else {
          bench.NextCycle();
          EcatSendSchedulerSendFrameEx(bench.Scheduler(), &lrw, 1, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                       ECAT_ADAPTER_DEFAULT, 255);
          bench.Deliver();
        }
        if (cycle == 1) bench.SetRam(0, ecat_test::kInputRam, {0x55, 0x55});
        const Bytes image = bench.ReceiveImage();
        const Bytes inputs(image.begin() + 2, image.begin() + 4);
        // Latches: the image may show other bytes until the first newer answer is stored, but from
        // then on it has to stay at 0x55.
        if (inputs == Bytes{0x55, 0x55}) newer = true;
        if (newer) {
          ASSERT_EQ(inputs, (Bytes{0x55, 0x55})) << text << ": back to the held answer in cycle " << cycle;
        }
      }
      // Without this an image that was not updated at all would pass, since the check inside the
      // loop would not have run.
      EXPECT_TRUE(newer) << text;
    }
  }
}

// A good cycle stores known inputs, then the slaves' RAM changes and the second answer is damaged.
// Any byte wrongly taken from it would thus differ from the first cycle's image.
TEST(PreparedFrames, CutOrCorruptedAnswersNeverReachTheReceiveImage) {
  struct Case {
    const char* text;
    FaultRule rule;
    Events events;  // of the faulty cycle
    Bytes lrwInputs;  // bytes 2..3 of the receive image afterwards
  };
  // The first two faults keep the answer from being matched to its frame, so no step runs and the
  // frame stays pending. The third is matched, but the LRW's counter comes back as 10 instead of
  // 9: that datagram is refused and the post-read step gets 0x801A.
  const Case cases[] = {
      {"cut short: unmatched, pending", Rule(FaultKind::Truncate, 1, 1, 40), {}, {0x10, 0x5A}},
      {"a datagram length changed: unmatched", Rule(FaultKind::CorruptLength, 1, 1, 0, 0), {}, {0x10, 0x5A}},
      {"the LRW's counter raised: that datagram fails validation", Rule(FaultKind::CorruptWkc, 1, 1, 1, 0),
       {"error", "read 0x801A"}, {0x10, 0x5A}},
  };
  for (const Case& c : cases) {
    CyclicBench bench(Options(ThreeSlaveEni()));
    ASSERT_TRUE(bench.Ready()) << c.text;
    ASSERT_EQ(bench.Prepare(), 0u) << c.text;
    bench.SetRam(0, ecat_test::kInputRam, {0x10, 0x5A});
    ASSERT_EQ(bench.Cycle(), 0u) << c.text;
    bench.TakeEvents();
    const Bytes good = bench.ReceiveImage();
    bench.SetRam(0, ecat_test::kInputRam, {0x77, 0x77});
    bench.SetRam(1, ecat_test::kInputRam, {0x66, 0x66});
    // The rule starts at 1 because the good cycle above has used up number 0.
    ASSERT_EQ(bench.Driver().AddFault(c.rule), ecatsim::SimStatus::Ok);
    bench.Cycle();
    EXPECT_EQ(bench.TakeEvents(), c.events) << c.text;
    const Bytes after = bench.ReceiveImage();
    EXPECT_EQ(Bytes(after.begin() + 2, after.begin() + 4), c.lrwInputs) << c.text;
    // An empty event list marks the unmatched cases, where the whole image must be unchanged and
    // the deadline still set.
    if (c.events.empty()) {
      EXPECT_EQ(after, good) << c.text << ": nothing of the answer was stored";
      EXPECT_NE(bench.Scheduler()->prepared[0].slot.deadline, 0u) << c.text << ": still waiting for its answer";
    } else {
      // Byte 12 lies behind the LRW's twelve bytes and is filled by another datagram of the same
      // answer, which reads slave 0's new 0x77: one bad counter does not discard its neighbours.
      EXPECT_EQ(after[12], 0x77) << c.text << ": the datagrams that validated were stored";
    }
  }
}

}  // namespace
