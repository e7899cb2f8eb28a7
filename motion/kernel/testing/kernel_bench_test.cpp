// The bench runs simulated axes through the manual cycle runner and gives
// back what every cycle did.
#include "kernel_bench.h"

#include <gtest/gtest.h>

#include <cstring>

#include "bench_messages.h"

namespace Qel::Axo::Test {
namespace {

// Must be even: the first test runs it as two halves and expects the sum to match.
constexpr std::uint32_t kCycles = 1000;
constexpr double kCycleTime = 0.001;
constexpr double kScale = 1000.0;

struct AxisPlan {
  std::int32_t start;   // raw start of the drive
  std::uint32_t lag;    // cycles
  std::int32_t step;    // increments per cycle
};
// Axis 1 starts just below 2^31, so its raw counter wraps after 128 cycles.
constexpr AxisPlan kPlans[] = {{0, 0, 1}, {0x7FFFFF00, 0, 2}, {-5000, 2, 3}};

// The raw target written in a cycle, where cycle 0 already moves one step away from the start. The
// sum is unsigned because signed overflow is undefined. For axis 1, cycle 127 gives 0x7FFFFF00 + 2
// * 128 = 0x80000000, the most negative count.
std::int32_t Target(const AxisPlan& p, std::uint64_t cycle) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(p.start) +
                                   static_cast<std::uint32_t>(p.step) * static_cast<std::uint32_t>(cycle + 1));
}

// Gives the same ramp as Target but in user units and without wrapping, so that the wrap is left
// to the bench's conversion. Axis 1 passes 2147483.648 at cycle 127.
void Ramp(void*, std::uint32_t axis, std::uint64_t cycle, AXO_StateOfMotion3d* sp) {
  const AxisPlan& p = kPlans[axis];
  *sp = {};
  sp->position.x = (static_cast<double>(p.start) + static_cast<double>(p.step) * static_cast<double>(cycle + 1)) / kScale;
  // A step of 3 increments per cycle is 3000 per second, or 3.0 units per second; the velocity
  // scale turns that back into the 3000 expected in the records.
  sp->velocity.x = p.step / kCycleTime / kScale;
}

TEST(KernelBench, ThreeAxesForAThousandCycles) {
  KernelBench bench;
  BenchConfig config;
  config.axes = 3;
  config.cycleTimeS = kCycleTime;
  config.positionScale = config.velocityScale = kScale;
  // Exactly as many records as cycles, so nothing runs unrecorded and the loop below can index by
  // cycle number.
  config.recordedCycles = kCycles;
  ASSERT_EQ(bench.Start(config), kBenchOk);
  uint32_t found = 0;
  ASSERT_EQ(QelRefRegistryFind(bench.Registry(), KernelBench::kDriveName, &found), 0u);
  EXPECT_EQ(found, bench.DriveHandle());
  // Replaces the default model from Start, and does so before the first step, so that the first
  // read already sees the planned start count.
  for (std::uint32_t a = 0; a < 3; ++a) {
    const QelDriveSimModel model{kPlans[a].start, kPlans[a].lag, kCycleTime, 1};
    ASSERT_EQ(QelDriveSimSetModel(bench.Drive(a), &model), 0u);
  }
  bench.SetSetPoints(Ramp, nullptr);
  ASSERT_EQ(bench.Step(kCycles / 2), 0u);
  // Set between two Step calls, so the first half is written with power 0 and the second half with
  // 1 on this axis alone.
  bench.SetPower(0, 1);
  ASSERT_EQ(bench.Step(kCycles / 2), 0u);
  EXPECT_EQ(bench.Cycles(), kCycles);

  for (std::uint32_t a = 0; a < 3; ++a) {
    const AxisPlan& p = kPlans[a];
    const auto& records = bench.Records(a);
    // Has to stop the test on a mismatch, as the loop reads records[c] for every cycle.
    ASSERT_EQ(records.size(), kCycles) << "axis " << a;
    for (std::uint64_t c = 0; c < kCycles; ++c) {
      const CycleRecord& r = records[c];
      ASSERT_EQ(r.cycle, c);
      ASSERT_EQ(r.readResult, 0u);
      ASSERT_EQ(r.writeResult, 0u);
      // Written: this cycle's set-point in increments, with its requests.
      ASSERT_EQ(r.output.targetPositionRaw.value, Target(p, c)) << "axis " << a << " cycle " << c;
      ASSERT_EQ(r.output.targetPositionRaw.request, 1);
      ASSERT_EQ(r.output.targetVelocityRaw.value, p.step * 1000);
      ASSERT_EQ(r.output.targetPower.request, 1);
      // Read: the target of the cycle before, lag cycles later.
      const std::int64_t source = static_cast<std::int64_t>(c) - 1 - p.lag;
      const std::int32_t actual = source < 0 ? p.start : Target(p, static_cast<std::uint64_t>(source));
      ASSERT_EQ(r.input.actualPositionRaw.value, actual) << "axis " << a << " cycle " << c;
      ASSERT_EQ(r.input.actualPositionRaw.status, 1);
      // Exact comparison works because the bench divides the same integer by the same scale.
      ASSERT_EQ(r.actual.position.x, actual / kScale);
      // Power was switched on for axis 0 in cycle 500; the drive echoes it in the next read.
      const bool powered = a == 0 && c > kCycles / 2;
      ASSERT_EQ(r.input.actualPower.value, powered ? 1 : 0) << "axis " << a << " cycle " << c;
      ASSERT_EQ(r.state, powered ? AXO_AXIS_STATE_STAND_STILL : AXO_AXIS_STATE_DISABLED);
      // The drive kept the same record the bench wrote.
      const AxoDriveOutputRecord* kept = QelDriveSimWrittenRecord(bench.Drive(a), c);
      ASSERT_NE(kept, nullptr);
      // Compares the whole record byte for byte, so request bytes count as well as values.
      ASSERT_EQ(std::memcmp(kept, &r.output, sizeof *kept), 0);
    }
  }
  // The wrap happened on axis 1: its raw target went from positive to negative.
  EXPECT_GT(bench.Records(1).front().output.targetPositionRaw.value, 0);
  // The last target is 2147483392 + 2000, which is past 2^31 and reads as -2147481904.
  EXPECT_LT(bench.Records(1).back().output.targetPositionRaw.value, 0);
  bench.Stop();
  // The registry can still be asked after Stop; only the bench's object is gone from it.
  EXPECT_EQ(QelRefRegistryFind(bench.Registry(), KernelBench::kDriveName, &found), QEL_REF_REGISTRY_E_NOT_ATTACHED);
}

TEST(KernelBench, WithoutASourceTheAxesHoldAndBadDrivesShowInTheRecords) {
  KernelBench bench;
  BenchConfig config;
  config.axes = 2;
  ASSERT_EQ(bench.Start(config), kBenchOk);
  // The start count is set after Start but before the first step, so 4.321 units is the first
  // actual position. Rounding in the position conversion brings it back to exactly 4321.
  const QelDriveSimModel model{4321, 0, config.cycleTimeS, 1};
  ASSERT_EQ(QelDriveSimSetModel(bench.Drive(1), &model), 0u);
  QelDriveSimFaults faults{};
  // With power reported, the fault alone accounts for the ErrorStop expected below.
  faults.actualPower = 1;
  faults.faultState = 5;
  faults.writeResult = 99;
  ASSERT_EQ(QelDriveSimSetFaults(bench.Drive(0), &faults), 0u);
  ASSERT_EQ(bench.Step(3), 0u);
  for (const CycleRecord& r : bench.Records(1)) {
    EXPECT_EQ(r.output.targetPositionRaw.value, 4321) << "held at the first actual position";
    EXPECT_EQ(r.setPoint.velocity.x, 0.0);
  }
  for (const CycleRecord& r : bench.Records(0)) {
    EXPECT_EQ(r.state, AXO_AXIS_STATE_ERROR_STOP);
    EXPECT_EQ(r.writeResult, 99u);
  }
  // The refused writes were still attempted and recorded by the bench, but the drive does not
  // count them.
  EXPECT_EQ(QelDriveSimWriteCount(bench.Drive(0)), 0u);
}

TEST(KernelBench, RefusedStartLeavesNothingBehind) {
  KernelBench bench;
  BenchConfig config;
  // Refuses one Init only. The bad configuration after it is turned down before Init is reached,
  // and the last Start goes through on the same bench object.
  QelCycleProcTestRefuseNextInit(1);
  EXPECT_EQ(bench.Start(config), kBenchRunnerRefused);
  config.axes = 0;
  EXPECT_EQ(bench.Start(config), kBenchBadConfig);
  uint32_t h = 0;
  EXPECT_EQ(QelRefRegistryFind(bench.Registry(), KernelBench::kDriveName, &h), QEL_REF_REGISTRY_E_NOT_ATTACHED);
  // Step does not check for a started bench itself; the answer comes from the runner, which does
  // not know the entity.
  EXPECT_EQ(bench.Step(1), QEL_CYCLE_PROC_E_UNKNOWN);
  config.axes = 1;
  EXPECT_EQ(bench.Start(config), kBenchOk) << "and starts after all";
}

void Post(const char* name, std::uint32_t code, const void* data, std::uint32_t length) {
  // A failed ASSERT leaves only this helper, not the calling test; a lost message then shows up in
  // the size check after reading.
  ASSERT_EQ(QelMessageBufferPost(name, code, data, length, 0), 1) << std::hex << code;
}

TEST(KernelBench, ReadsAndDecodesTheFixedPayloads) {
  KernelBench bench;
  ASSERT_EQ(bench.Start(BenchConfig{}), kBenchOk);
  // The first byte is the old state and the second the new one; the payload is four bytes long.
  const std::uint8_t state[4] = {2, 16, 0, 0};
  Post("axis_0", 0x60000116u, state, 4);
  const std::uint32_t code = 781;
  Post("axis_0", 0x20000117u, &code, 4);
  // Nine doubles in a fixed order, numbered so that a shifted field shows: setPosition comes first
  // and maxJerk last.
  const double limit[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  Post("axis_0", 0x20000135u, limit, sizeof limit);
  // The payload is the full 128 bytes whatever the length of the text, and decoding has to end at
  // the first zero.
  char text[128] = "Disabling power while moving detected!";
  Post("axis_0", 0x40000159u, text, sizeof text);
  // Layout of 80 bytes: which of the profiles at 0, the profile name at 12, the handle at 76.
  unsigned char bound[80] = {};
  std::memcpy(bound, "primary", 7);
  std::memcpy(bound + 12, "BenchDriveSim", 13);
  const std::uint32_t handle = 0x401;
  std::memcpy(bound + 76, &handle, 4);
  Post("axis_0", 0x70000155u, bound, sizeof bound);
  // The refusal has another layout of 72 bytes: the name at 0, the handle at 64 and the result at
  // 68, with no leading field.
  unsigned char refused[72] = {};
  std::memcpy(refused, "NoSuchProfile", 13);
  const std::uint32_t words[2] = {0x402, 7};
  std::memcpy(refused + 64, words, 8);
  Post("axis_1", 0x30000156u, refused, sizeof refused);

  const auto m = KernelBench::Messages();
  ASSERT_EQ(m.size(), 6u);
  EXPECT_TRUE(KernelBench::Messages().empty()) << "the ring was drained";
  EXPECT_EQ(SourceName(m[0]), "axis_0");
  ASSERT_TRUE(DecodeStateChange(m[0]));
  EXPECT_EQ(DecodeStateChange(m[0])->from, 2);
  EXPECT_EQ(DecodeStateChange(m[0])->to, 16);
  EXPECT_EQ(DecodeCode(m[1]), 781u);
  ASSERT_TRUE(DecodeLimit(m[2]));
  EXPECT_EQ(DecodeLimit(m[2])->setPosition, 1.0);
  EXPECT_EQ(DecodeLimit(m[2])->maxJerk, 9.0);
  EXPECT_EQ(DecodeText(m[3]), "Disabling power while moving detected!");
  ASSERT_TRUE(DecodeProfileReport(m[4]));
  EXPECT_EQ(DecodeProfileReport(m[4])->which, "primary");
  EXPECT_EQ(DecodeProfileReport(m[4])->profileName, "BenchDriveSim");
  EXPECT_EQ(DecodeProfileReport(m[4])->handle, 0x401u);
  // The 80-byte form carries no result, so the optional stays empty; the refusal below has one.
  EXPECT_FALSE(DecodeProfileReport(m[4])->result);
  ASSERT_TRUE(DecodeProfileReport(m[5]));
  EXPECT_EQ(DecodeProfileReport(m[5])->profileName, "NoSuchProfile");
  EXPECT_EQ(DecodeProfileReport(m[5])->result, 7u);
  EXPECT_EQ(SourceName(m[5]), "axis_1");

  // A payload of another length is not decoded.
  struct Case {
    const char* text;
    bool decoded;
  };
  // Each pair differs in length, such as 128 bytes offered as a 4-byte state change. A limit and a
  // refusal are both 72 bytes long, so that pair could not show the rule.
  const Case cases[] = {
      {"state change from a text", DecodeStateChange(m[3]).has_value()},
      {"code from a limit", DecodeCode(m[2]).has_value()},
      {"limit from a text", DecodeLimit(m[3]).has_value()},
      {"text from a report", DecodeText(m[4]).has_value()},
      {"report from a state change", DecodeProfileReport(m[0]).has_value()},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.decoded) << c.text;
}

}  // namespace
}  // namespace Qel::Axo::Test
