// Axis parameters through the registry: the codes of every number, the state
// check where it applies, value checks, the software limits with their
// messages, the modulo range, the profile context and the Bool forms.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "axis_bench.h"
#include "bench_messages.h"
#include "kernel_bench.h"
#include "test_values.h"

namespace Qel::Axo::Test {
namespace {

using kernel_test::kNaN;
using kernel_test::kInf;

// SetUp starts a new bench for each test, so fields that one test overwrites directly do not reach
// the next. Within a test the tables share one axis, so a loop must put back what an earlier row
// may have left behind.
class Params : public ::testing::Test {
 protected:
  void SetUp() override {
    AxisBenchConfig config;
    config.createLock = 1;
    ASSERT_EQ(bench_.Start(config), 0u);
    axis_ = bench_.Axis(0);
    ASSERT_NE(axis_, nullptr);
    // Reading the messages also takes them out of the buffer. What the start posted is dropped
    // here, so a test that expects exactly one message counts only its own.
    KernelBench::Messages();
  }
  // Goes through the registry and the handle, as a client would. The cast lets a test pass numbers
  // that have no enumerator, such as 51 or 0xFFFFFFFF.
  AXO_Result Read(std::uint32_t n, double* v) {
    return AXO_ReadParameterAxisRef(bench_.Registry(), bench_.Handle(0), static_cast<AXO_ParameterId>(n), v);
  }
  AXO_Result Write(std::uint32_t n, double v) {
    return AXO_WriteParameterAxisRef(bench_.Registry(), bench_.Handle(0), static_cast<AXO_ParameterId>(n), v);
  }
  AxisBench bench_;
  // Points into the bench, which owns the axis. Tests use it to set up record fields directly,
  // past the checks that Write goes through, and to see what a write stored.
  AxoAxis* axis_ = nullptr;
};

// The set starts with 0 to 50, and the refused groups take their numbers out of it. What is left
// must read with AXO_OK, so a number that stops being readable fails here unless it is also listed
// in a group.
TEST_F(Params, CodesOfEveryNumber) {
  // Numbers that have no value to read.
  struct Range {
    // Both ends belong to the range.
    std::uint32_t first, last;
    AXO_Result read, write;
  };
  const Range refused[] = {{0, 3, AXO_E_NOT_SUPPORTED, AXO_E_NOT_SUPPORTED},
                           {25, 32, AXO_E_PARAMETER_UNSUPPORTED, AXO_E_PARAMETER_UNSUPPORTED},
                           {46, 47, AXO_E_INVALID_VALUE, AXO_E_INVALID_VALUE},
                           {51, 53, AXO_E_INVALID_VALUE, AXO_E_INVALID_VALUE},
                           {0xFFFFFFFFu, 0xFFFFFFFFu, AXO_E_INVALID_VALUE, AXO_E_INVALID_VALUE}};
  std::set<std::uint32_t> readable;
  for (std::uint32_t n = 0; n <= 50; ++n) readable.insert(n);
  for (const Range& r : refused) {
    // The loop has no condition because last can be 0xFFFFFFFF: n <= last would then hold for
    // every n, and ++n would wrap to 0. The break after the checks ends it before the increment.
    for (std::uint32_t n = r.first;; ++n) {
      double v = 1234.5;
      EXPECT_EQ(Read(n, &v), r.read) << n;
      EXPECT_EQ(v, 1234.5) << n << ": not written";
      EXPECT_EQ(Write(n, 1.0), r.write) << n;
      // Erasing a number that is not in the set, such as 51, does nothing, so ranges beyond 50
      // need no special case.
      readable.erase(n);
      if (n == r.last) break;
    }
  }
  // The profile parameters need a secondary, which this axis lacks.
  for (std::uint32_t n : {40u, 43u, 44u}) {
    double v = 0;
    EXPECT_EQ(Read(n, &v), AXO_E_PROFILE_NOT_BOUND) << n;
    EXPECT_EQ(Write(n, 1.0), AXO_E_PROFILE_NOT_BOUND) << n;
    readable.erase(n);
  }
  for (std::uint32_t n : readable) {
    // Starting from NaN shows that the read stored a number. With 0 as the start, a read that
    // returned AXO_OK without writing would go unnoticed.
    double v = kNaN;
    EXPECT_EQ(Read(n, &v), AXO_OK) << n;
    EXPECT_FALSE(std::isnan(v)) << n;
  }
  // These numbers stay in the readable set: they can be read, and only the write is refused.
  for (std::uint32_t n : {10u, 11u, 12u, 13u, 14u, 15u, 16u, 20u, 21u, 36u, 37u, 38u}) {
    EXPECT_EQ(Write(n, 1.0), AXO_E_PARAMETER_READ_ONLY) << n;
  }
  double v = 0;
  EXPECT_EQ(AXO_ReadParameterAxisRef(nullptr, bench_.Handle(0), AXO_PARAM_MaxJerk, &v), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AXO_ReadParameterAxisRef(bench_.Registry(), bench_.Handle(0), AXO_PARAM_MaxJerk, nullptr),
            AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AXO_WriteParameterAxisRef(nullptr, bench_.Handle(0), AXO_PARAM_MaxJerk, 1), AXO_E_NULL_ARGUMENT);
  // The drive's handle names an object that is in the registry but is no axis. It gives the same
  // code as handle 0.
  EXPECT_EQ(AXO_ReadParameterAxisRef(bench_.Registry(), bench_.DriveHandle(), AXO_PARAM_MaxJerk, &v), AXO_E_NO_AXIS);
  EXPECT_EQ(AXO_WriteParameterAxisRef(bench_.Registry(), 0, AXO_PARAM_MaxJerk, 1), AXO_E_NO_AXIS);
}

TEST_F(Params, StateCheckOnlyWhereItApplies) {
  struct Case {
    const char* text;
    std::uint32_t number;
    double value;
    void (*prepare)(AxoAxis*);
    // In StandStill and Disabled every row expects AXO_OK, so a row's value and its preparation
    // must pass the value checks on their own. Otherwise the row would fail for a reason other
    // than the state.
    AXO_Result moving;  // in DiscreteMotion
  };
  auto none = [](AxoAxis*) {};
  // The limit goes with the switch, so the record is one that the enabling write would accept too;
  // ValueChecks shows that monitoring without a limit is refused.
  auto lagOn = [](AxoAxis* a) { a->lagMonitoring = 1; a->lagLimit = 1; };
  auto windowOn = [](AxoAxis* a) { a->windowMonitoring = 1; a->windowSize = 1; };
  auto moduloOn = [](AxoAxis* a) {
    a->moduloEnabled = 1; a->moduloStart = 0; a->moduloEnd = 360; a->softLimitNegative = -1000;
    a->softLimitPositive = 1000;
  };
  // Where the state matters only while a feature is on, the number has two rows. Number 5 is
  // refused in motion with lag monitoring on and accepted with it off. The row for number 4 sets
  // lagLimit first, because enabling without a limit fails even at rest.
  const Case cases[] = {
      {"lag monitoring", 4, 1, [](AxoAxis* a) { a->lagLimit = 1; }, AXO_E_AXIS_NOT_IDLE},
      {"lag value, monitoring on", 5, 2, lagOn, AXO_E_AXIS_NOT_IDLE},
      {"lag value, monitoring off", 5, 2, none, AXO_OK},
      {"lag timeout, monitoring on", 6, 3, lagOn, AXO_E_AXIS_NOT_IDLE},
      {"lag timeout, monitoring off", 6, 3, none, AXO_OK},
      {"window monitoring", 7, 1, [](AxoAxis* a) { a->windowSize = 1; }, AXO_E_AXIS_NOT_IDLE},
      {"window value, window on", 8, 2, windowOn, AXO_E_AXIS_NOT_IDLE},
      {"window value, window off", 8, 2, none, AXO_OK},
      {"window time, window on", 9, 3, windowOn, AXO_E_AXIS_NOT_IDLE},
      {"window time, window off", 9, 3, none, AXO_OK},
      {"max velocity", 17, 5, none, AXO_E_AXIS_NOT_IDLE},
      {"max acceleration", 18, 5, none, AXO_E_AXIS_NOT_IDLE},
      {"max jerk", 19, 5, none, AXO_E_AXIS_NOT_IDLE},
      {"limits mode", 22, 0, none, AXO_OK},
      {"negative limit", 23, -5, none, AXO_OK},
      {"positive limit", 24, 5, none, AXO_OK},
      {"modulo end, modulo on", 33, 180, moduloOn, AXO_E_AXIS_NOT_IDLE},
      {"modulo end, modulo off", 33, 180, none, AXO_OK},
      {"modulo start, modulo on", 34, 10, moduloOn, AXO_E_AXIS_NOT_IDLE},
      {"modulo start, modulo off", 34, 10, none, AXO_OK},
      {"modulo", 35, 0, none, AXO_E_AXIS_NOT_IDLE},
      {"profile flag", 39, 1, none, AXO_OK},
      {"dynamics check", 45, 1, none, AXO_OK},
      {"position scale", 48, 5, none, AXO_E_AXIS_NOT_IDLE},
      {"velocity scale", 49, 5, none, AXO_E_AXIS_NOT_IDLE},
      {"sync tolerance", 50, 0.1, none, AXO_OK},
  };
  for (const Case& c : cases) {
    for (std::uint32_t state : {AXO_AXIS_STATE_DISCRETE_MOTION, AXO_AXIS_STATE_STAND_STILL,
                                AXO_AXIS_STATE_DISABLED}) {
      // Accepted writes stay in the record: number 4 leaves lag monitoring on after its StandStill
      // round. Without this reset the later "monitoring off" rows would run with it on. It must
      // come before prepare, which turns on what the row needs.
      axis_->lagMonitoring = axis_->windowMonitoring = axis_->moduloEnabled = 0;
      // With the limits off, numbers 23 and 24 are stored without comparing them with each other,
      // so these rows test the state alone.
      axis_->softLimitsMode = 0;
      c.prepare(axis_);
      axis_->state = state;
      const AXO_Result expected = state == AXO_AXIS_STATE_DISCRETE_MOTION ? c.moving : AXO_OK;
      EXPECT_EQ(Write(c.number, c.value), expected) << c.text << " in state " << state;
    }
  }
  // Before the axis is attached nothing is refused for its state.
  axis_->state = AXO_AXIS_STATE_DISCRETE_MOTION;
  const std::uint32_t handle = axis_->handle;
  axis_->handle = 0;
  // The table above has max jerk refused in DiscreteMotion, so AXO_OK here is due to the zero
  // handle. The internal function takes the axis itself, so no registry lookup is involved. The
  // handle is put back afterwards.
  EXPECT_EQ(InternalAxoWriteParameterAxis(axis_, AXO_PARAM_MaxJerk, 7), AXO_OK);
  axis_->handle = handle;
}

TEST_F(Params, ValueChecks) {
  struct Case {
    const char* text;
    std::uint32_t number;
    double value;
    void (*prepare)(AxoAxis*);
    AXO_Result expected;
  };
  auto none = [](AxoAxis*) {};
  auto lagOn = [](AxoAxis* a) { a->lagMonitoring = 1; a->lagLimit = 1; };
  auto windowOn = [](AxoAxis* a) { a->windowMonitoring = 1; a->windowSize = 1; };
  auto modulo = [](AxoAxis* a) {
    a->moduloEnabled = 1; a->moduloStart = 0; a->moduloEnd = 360; a->softLimitNegative = -1000;
    a->softLimitPositive = 1000;
  };
  // NaN has rows of its own beside the negative values because it compares false with everything:
  // a check written as value < 0 would let it through. The modulo rows use the range 0 to 360
  // inside limits of -1000 and 1000, so -10 is a valid start and 180 a valid end.
  const Case cases[] = {
      {"lag monitoring without limit", 4, 1, none, AXO_E_LAG_LIMIT_MISSING},
      {"lag monitoring off without limit", 4, 0, none, AXO_OK},
      {"lag value 0 while off", 5, 0, none, AXO_OK},
      {"lag value 0 while on", 5, 0, lagOn, AXO_E_INVALID_VALUE},
      {"lag value NaN while on", 5, kNaN, lagOn, AXO_E_INVALID_VALUE},
      {"lag timeout -1", 6, -1, none, AXO_E_INVALID_VALUE},
      {"lag timeout NaN", 6, kNaN, none, AXO_E_INVALID_VALUE},
      {"window on without size", 7, 1, none, AXO_E_WINDOW_SIZE_MISSING},
      {"window value -1 while on", 8, -1, windowOn, AXO_E_INVALID_VALUE},
      {"window time -1", 9, -1, none, AXO_E_INVALID_VALUE},
      {"max velocity 0", 17, 0, none, AXO_E_INVALID_VALUE},
      {"max velocity negative", 17, -1, none, AXO_E_INVALID_VALUE},
      {"max acceleration NaN", 18, kNaN, none, AXO_E_INVALID_VALUE},
      {"max jerk 0", 19, 0, none, AXO_E_INVALID_VALUE},
      {"max jerk infinite", 19, kInf, none, AXO_E_INVALID_VALUE},
      {"position scale 0", 48, 0, none, AXO_E_INVALID_VALUE},
      {"velocity scale NaN", 49, kNaN, none, AXO_E_INVALID_VALUE},
      {"sync tolerance negative", 50, -0.1, none, AXO_E_INVALID_VALUE},
      {"modulo on with an empty range", 35, 1, [](AxoAxis* a) { a->moduloStart = a->moduloEnd = 3; },
       AXO_E_MODULO_RANGE},
      {"modulo end at the start", 33, 0, modulo, AXO_E_MODULO_RANGE},
      {"modulo end below the start", 33, -5, modulo, AXO_E_MODULO_RANGE},
      {"modulo end at the negative limit", 33, -1000, modulo, AXO_E_MODULO_RANGE},
      {"modulo end fine", 33, 180, modulo, AXO_OK},
      {"modulo start at the end", 34, 360, modulo, AXO_E_MODULO_RANGE},
      {"modulo start at the positive limit", 34, 1000, modulo, AXO_E_MODULO_RANGE},
      {"modulo start fine", 34, -10, modulo, AXO_OK},
      {"modulo start NaN", 34, kNaN, modulo, AXO_E_MODULO_RANGE},
      {"selector 2", 41, 2, none, AXO_OK},
      {"selector 3", 41, 3, none, AXO_E_INVALID_VALUE},
      {"selector -1", 41, -1, none, AXO_E_INVALID_VALUE},
      {"profile value 0", 42, 0, none, AXO_E_INVALID_VALUE},
      {"profile value 2.5", 42, 2.5, none, AXO_OK},
  };
  for (const Case& c : cases) {
    // Accepted rows change the record for the rows after them. The limit and the window size must
    // return to 0 as well, or the two "missing" rows would find a value left by an earlier
    // preparation and succeed.
    axis_->lagMonitoring = axis_->windowMonitoring = axis_->moduloEnabled = 0;
    axis_->lagLimit = axis_->windowSize = 0;
    axis_->moduloStart = axis_->moduloEnd = 0;
    c.prepare(axis_);
    EXPECT_EQ(Write(c.number, c.value), c.expected) << c.text;
  }
  // Stored values.
  axis_->lagMonitoring = axis_->moduloEnabled = 0;
  ASSERT_EQ(Write(6, 7.9), AXO_OK);
  EXPECT_EQ(axis_->lagTimeoutCycles, 7u) << "counts truncate";
  // Zero is not refused but replaced by 0.0001, the same value an axis gets when its configuration
  // holds 0.
  ASSERT_EQ(Write(50, 0), AXO_OK);
  EXPECT_EQ(axis_->syncTolerance, 0.0001);
  // 258 is 0x102; the field keeps the low byte, which is 2.
  ASSERT_EQ(Write(45, 258), AXO_OK);
  EXPECT_EQ(axis_->dynamicsCheckOff, 2) << "8 bits";
  ASSERT_EQ(Write(19, 123), AXO_OK);
  double v = 0;
  ASSERT_EQ(Read(19, &v), AXO_OK);
  EXPECT_EQ(v, 123);
}

TEST_F(Params, RejectedValueReportsTheParameterByName) {
  // Monitoring has to be on with a limit: while it is off, the lag value is checked less strictly,
  // as the rows with 0 in ValueChecks show.
  axis_->lagMonitoring = 1;
  axis_->lagLimit = 1;
  ASSERT_EQ(Write(AXO_PARAM_PositionLagValue, -1), AXO_E_INVALID_VALUE);
  const std::vector<QelMessageRecord> m = KernelBench::Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].code, 0x30000135u);
  EXPECT_EQ(SourceName(m[0]), "Axis0");
  // The name field has a fixed 72 bytes. The array starts as zeros and memcmp covers its whole
  // size, so the 46 bytes after the 26 characters of the name must be zero too.
  char expected[72] = {};
  std::strcpy(expected, "AXO_PARAM_PositionLagValue");
  ASSERT_EQ(m[0].length, 72u);
  EXPECT_EQ(std::memcmp(m[0].payload, expected, sizeof expected), 0);

  // Not built below its severity.
  QelMessageBufferSetup(0x20000000u, 0x0FFFFF00u);
  ASSERT_EQ(Write(AXO_PARAM_PositionWindowTime, -1), AXO_E_INVALID_VALUE);
  QelMessageBufferSetup(0x70000000u, 0x0FFFFF00u);
  EXPECT_TRUE(KernelBench::Messages().empty());
}

// {word zero-padded to 16 bytes, negative, positive}.
std::vector<std::uint8_t> LimitsRecord(const char* word, double negative, double positive) {
  // 16 bytes for the word and 8 for each double make 32. The doubles are copied in the machine's
  // own byte order, as they stand in the payload. A word longer than 16 characters would run into
  // the negative limit.
  std::vector<std::uint8_t> r(32, 0);
  std::memcpy(r.data(), word, std::strlen(word));
  std::memcpy(r.data() + 16, &negative, 8);
  std::memcpy(r.data() + 24, &positive, 8);
  return r;
}

// Each row puts a mode and two limits straight into the record and then makes one write. The
// values afterwards show that a refused write changes neither the mode nor a limit.
TEST_F(Params, SoftwareLimits) {
  struct Case {
    const char* text;
    std::uint32_t mode;  // before the write
    double negative, positive;
    std::uint32_t number;
    double value;
    AXO_Result expected;
    std::uint32_t modeAfter;
    double negativeAfter, positiveAfter;
    const char* word;  // of the 0x60000136 message, or null for none
  };
  // The negative limit must be below the positive one, equal values included in the refusal, but
  // this is enforced only while the limits are on or being turned on. While off, 11 is stored
  // above a positive limit of 10; the enabling write is where such a pair is refused.
  const Case cases[] = {
      {"enable", 0, -10, 10, 22, 2, AXO_OK, 2, -10, 10, "enabled"},
      {"enable out of order", 0, 10, -10, 22, 2, AXO_E_SOFT_LIMITS_ORDER, 0, 10, -10, nullptr},
      {"enable equal", 0, 5, 5, 22, 2, AXO_E_SOFT_LIMITS_ORDER, 0, 5, 5, nullptr},
      {"mode 1", 0, -10, 10, 22, 1, AXO_E_INVALID_VALUE, 0, -10, 10, nullptr},
      {"disable", 2, -10, 10, 22, 0, AXO_OK, 0, -10, 10, "disabled"},
      {"negative while on", 2, -10, 10, 23, -20, AXO_OK, 2, -20, 10, "updated"},
      {"negative above the positive while on", 2, -10, 10, 23, 11, AXO_E_SOFT_LIMITS_ORDER, 2, -10, 10, nullptr},
      {"negative above the positive while off", 0, -10, 10, 23, 11, AXO_OK, 0, 11, 10, nullptr},
      {"positive while on", 2, -10, 10, 24, 20, AXO_OK, 2, -10, 20, "updated"},
      {"positive below the negative while on", 2, -10, 10, 24, -11, AXO_E_SOFT_LIMITS_ORDER, 2, -10, 10, nullptr},
      {"positive NaN while on", 2, -10, 10, 24, kNaN, AXO_E_SOFT_LIMITS_ORDER, 2, -10, 10, nullptr},
  };
  for (const Case& c : cases) {
    axis_->softLimitsMode = c.mode;
    axis_->softLimitNegative = c.negative;
    axis_->softLimitPositive = c.positive;
    axis_->state = AXO_AXIS_STATE_DISCRETE_MOTION;  // no state check for these
    // Drops what the previous row posted, so the count below belongs to this write.
    KernelBench::Messages();
    EXPECT_EQ(Write(c.number, c.value), c.expected) << c.text;
    EXPECT_EQ(axis_->softLimitsMode, c.modeAfter) << c.text;
    EXPECT_EQ(axis_->softLimitNegative, c.negativeAfter) << c.text;
    EXPECT_EQ(axis_->softLimitPositive, c.positiveAfter) << c.text;
    std::vector<QelMessageRecord> limits;
    for (const QelMessageRecord& m : KernelBench::Messages()) {
      // A refused value can post a message of its own, so only the limits code is counted.
      if (m.code == 0x60000136u) limits.push_back(m);
    }
    if (c.word == nullptr) {
      EXPECT_TRUE(limits.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(limits.size(), 1u) << c.text;
    // The record is built from the values after the write: the message carries the limits now in
    // force, not the ones replaced.
    const std::vector<std::uint8_t> expected = LimitsRecord(c.word, c.negativeAfter, c.positiveAfter);
    EXPECT_EQ(std::vector<std::uint8_t>(limits[0].payload, limits[0].payload + limits[0].length), expected) << c.text;
  }
}

TEST_F(Params, ModuloAxisReadsItsImage) {
  axis_->moduloEnabled = 1;
  axis_->moduloStart = 0;
  axis_->moduloEnd = 360;
  axis_->actualPosition = -10;
  axis_->commandedPosition = 725;
  struct Case {
    std::uint32_t number;
    double expected;
  };
  // 14 and 11 give the position folded into 0 to 360: -10 + 360 = 350 and 725 - 720 = 5. 38 and 37
  // give the same two positions unfolded.
  const Case cases[] = {{14, 350}, {38, -10}, {11, 5}, {37, 725}};
  for (const Case& c : cases) {
    double v = 0;
    ASSERT_EQ(Read(c.number, &v), AXO_OK) << c.number;
    EXPECT_DOUBLE_EQ(v, c.expected) << c.number;
  }
}

TEST_F(Params, ProfileContextFields) {
  auto* context = static_cast<AxoDriveProfileContext*>(axis_->driveBinding.primaryContext);
  ASSERT_NE(context, nullptr);
  // The flag keeps 8 bits: 300 - 256 = 44, which is also what the read below returns.
  ASSERT_EQ(Write(39, 300), AXO_OK);
  EXPECT_EQ(context->flag, 300 & 0xFF);
  ASSERT_EQ(Write(41, 2), AXO_OK);
  ASSERT_EQ(Write(42, 0.25), AXO_OK);
  struct Case {
    std::uint32_t number;
    double expected;
  };
  for (const Case& c : {Case{39, 44}, Case{41, 2}, Case{42, 0.25}}) {
    double v = 0;
    EXPECT_EQ(Read(c.number, &v), AXO_OK) << c.number;
    EXPECT_EQ(v, c.expected) << c.number;
  }
  // A context record that is not the known one.
  context->kind = 55;
  double v = 0;
  for (std::uint32_t n : {39u, 41u, 42u}) {
    EXPECT_EQ(Read(n, &v), AXO_E_PROFILE_CONTEXT) << n;
    EXPECT_EQ(Write(n, 1), AXO_E_PROFILE_CONTEXT) << n;
  }
  // The kind is restored first, so the next refusal can come only from the null pointer.
  context->kind = AXO_DRIVE_CONTEXT_KIND;
  void* const kept = axis_->driveBinding.primaryContext;
  axis_->driveBinding.primaryContext = nullptr;
  EXPECT_EQ(Read(39, &v), AXO_E_PROFILE_CONTEXT);
  axis_->driveBinding.primaryContext = kept;
}

TEST_F(Params, BoolForms) {
  // Accepted means that the Bool forms let the number through, not that it works: 2 and 31 then
  // return their own codes. The other numbers up to 52 give AXO_E_INVALID_VALUE, even those the
  // double form can read, such as 5.
  const std::set<std::uint32_t> accepted = {2, 3, 4, 7, 31, 32, 35, 36};
  for (std::uint32_t n = 0; n <= 52; ++n) {
    if (accepted.count(n) != 0) continue;
    std::uint8_t v = 9;
    EXPECT_EQ(AXO_ReadBoolParameterAxisRef(bench_.Registry(), bench_.Handle(0), static_cast<AXO_ParameterId>(n), &v),
              AXO_E_INVALID_VALUE)
        << n;
    EXPECT_EQ(v, 9) << n;
    EXPECT_EQ(AXO_WriteBoolParameterAxisRef(bench_.Registry(), bench_.Handle(0), static_cast<AXO_ParameterId>(n), 1),
              AXO_E_INVALID_VALUE)
        << n;
  }
  // A range that is not empty, so that turning modulo on in the table is not refused with
  // AXO_E_MODULO_RANGE.
  axis_->moduloStart = 0;
  axis_->moduloEnd = 10;
  struct Case {
    std::uint32_t number;
    std::uint32_t write;
    AXO_Result written, read;
    std::uint8_t value;
  };
  // The rows share one axis and run in order: 35 is turned on, read as 1, then turned off and read
  // as 0. The window row has no size set, so its write fails and the read still shows 0.
  const Case cases[] = {
      {2, 1, AXO_E_NOT_SUPPORTED, AXO_E_NOT_SUPPORTED, 0},
      {31, 1, AXO_E_PARAMETER_UNSUPPORTED, AXO_E_PARAMETER_UNSUPPORTED, 0},
      {35, 1, AXO_OK, AXO_OK, 1},
      {35, 0, AXO_OK, AXO_OK, 0},
      {36, 0, AXO_E_PARAMETER_READ_ONLY, AXO_OK, 1},
      {7, 1, AXO_E_WINDOW_SIZE_MISSING, AXO_OK, 0},
      {4, 0, AXO_OK, AXO_OK, 0},
  };
  for (const Case& c : cases) {
    const auto n = static_cast<AXO_ParameterId>(c.number);
    EXPECT_EQ(AXO_WriteBoolParameterAxisRef(bench_.Registry(), bench_.Handle(0), n, c.write), c.written) << c.number;
    // The 9 tells a written result from an untouched one. For 2 and 31 the read fails but still
    // stores 0, while a number outside the accepted set leaves the 9 in place.
    std::uint8_t v = 9;
    EXPECT_EQ(AXO_ReadBoolParameterAxisRef(bench_.Registry(), bench_.Handle(0), n, &v), c.read) << c.number;
    EXPECT_EQ(v, c.value) << c.number;
  }
  EXPECT_EQ(AXO_ReadBoolParameterAxisRef(bench_.Registry(), bench_.Handle(0), AXO_PARAM_Modulo, nullptr),
            AXO_E_NULL_ARGUMENT);
}

}  // namespace
}  // namespace Qel::Axo::Test
