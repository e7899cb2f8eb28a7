// Cam tables from binary images: the reader's codes on valid and broken
// images, the evaluation with its periodic extension, the generated names,
// the handles of other objects, the two sampling computations and the deep
// copy of a selected-table record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "axis_bench.h"
#include "cam_images.h"
#include "curve_math/polynom.h"
#include "fb/mc_cam_table.h"
#include "motion_engine/axo_cam_table.h"
#include "object_registry/qel_ref_registry.h"

namespace Qel::Axo::Test {
namespace {

using qel::math::MultiFunction;

// Tables made through Create or Table are noted in handles_ and released after each test. A test
// that releases such a handle itself has to take it out of the list, or TearDown's release fails.
class CamTableTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(bench_.Start(), 0u); }
  // Runs before the members are destroyed, so the registry is still there. Each release must
  // succeed, which also checks that no test lost or released a noted table.
  void TearDown() override {
    for (std::uint32_t h : handles_) EXPECT_EQ(AXO_CamRefRelease(Registry(), h), AXO_OK);
  }
  QelRefRegistryEntity* Registry() { return bench_.Registry(); }

  AXO_Result Create(const std::vector<std::uint8_t>& image, std::uint32_t* handle) {
    const AXO_Result r =
        AXO_CamRefCreate(Registry(), image.data(), static_cast<std::uint32_t>(image.size()), handle);
    // Only a successful create gives a handle to release; on failure the caller's variable still
    // holds its own start value.
    if (r == AXO_OK) handles_.push_back(*handle);
    return r;
  }
  // For images expected to be valid. A failure is recorded but does not stop the test, which then
  // goes on with handle 0.
  std::uint32_t Table(const std::vector<std::uint8_t>& image) {
    std::uint32_t h = 0;
    EXPECT_EQ(Create(image, &h), AXO_OK);
    return h;
  }
  double Position(std::uint32_t h, double master) {
    // Starts as NAN so that a failed evaluation also fails the caller's comparison, since nothing
    // is near NAN.
    double p = NAN;
    EXPECT_EQ(AXO_CamTableGetSlaveState(Registry(), h, &p, nullptr, nullptr, master), AXO_OK) << master;
    return p;
  }

  AxisBench bench_;
  std::vector<std::uint32_t> handles_;
};

// The number in the name a handle is attached under.
std::int64_t NameNumber(QelRefRegistryEntity* registry, const char* prefix, std::uint32_t handle) {
  // Handles do not reveal their name, so the names are tried in turn. The search ends at number
  // 99,999, and -1 says that none of them belongs to the handle.
  for (std::uint32_t k = 0; k < 100000; ++k) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%010u", prefix, k);
    std::uint32_t found = 0;
    if (QelRefRegistryFind(registry, name, &found) == QEL_REF_REGISTRY_OK && found == handle) return k;
  }
  return -1;
}

// Runs the shared list of images through the reader and compares each result with the code listed
// for it.
TEST_F(CamTableTest, ImagesGiveTheirCodes) {
  // When the variable names a directory, every image is also written there as a file called by its
  // expected code and name. The checks run either way.
  const char* seeds = std::getenv("QEL_WRITE_CAM_SEEDS");
  for (const CamImageCase& c : CamImageCases()) {
    if (seeds != nullptr) {
      std::ofstream(std::string(seeds) + "/" + std::to_string(c.code) + "-" + c.name + ".bin", std::ios::binary)
          .write(reinterpret_cast<const char*>(c.image.data()), static_cast<std::streamsize>(c.image.size()));
    }
    // A value no create is expected to return, so that a write on the failure path becomes
    // visible.
    std::uint32_t h = 0xDEADu;
    EXPECT_EQ(Create(c.image, &h), c.code) << c.name;
    if (c.code != AXO_OK) {
      EXPECT_EQ(h, 0xDEADu) << c.name << ": the handle is written only on success";
    }
  }
}

TEST_F(CamTableTest, NullArgumentsAndUnknownHandles) {
  const std::vector<std::uint8_t> image = RisingCamImage();
  const auto size = static_cast<std::uint32_t>(image.size());
  std::uint32_t h = 0;
  double v = 0;
  EXPECT_EQ(AXO_CamRefCreate(nullptr, image.data(), size, &h), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AXO_CamRefCreate(Registry(), nullptr, size, &h), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AXO_CamRefCreate(Registry(), image.data(), size, nullptr), AXO_E_NULL_ARGUMENT);
  const std::uint32_t table = Table(image);
  EXPECT_EQ(AXO_CamRefRelease(nullptr, table), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AXO_CamTableGetMasterFront(nullptr, table, &v), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AXO_CamTableGetMasterBack(Registry(), table, nullptr), AXO_E_NULL_ARGUMENT);
  // Of the three outputs only the position is required; velocity and acceleration may be null, as
  // Position passes them.
  EXPECT_EQ(AXO_CamTableGetSlaveState(Registry(), table, nullptr, &v, &v, 0), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AXO_CamTableComputeSlaveLimits(Registry(), table, nullptr, nullptr, nullptr, 1), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoCamTableGetSlaveState(nullptr, &v, nullptr, nullptr, 0), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoCamTableComputeMinMaxSlaveValues(nullptr, &v, &v), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoCamTableSelectedCopy(nullptr, nullptr), AXO_E_NULL_ARGUMENT);

  // Handles of other registry objects are refused like handles of nothing:
  // 0, never handed out, an axis, a selected-table record, a foreign record.
  AxoCamTableSelectedObject selected;
  std::uint32_t selectedHandle = 0;
  ASSERT_EQ(QelRefRegistryAttachObject(Registry(), &selected, "CamTestSelected", &selectedHandle), 0u);
  // Plain zeroed memory attached as an object, so the handle is valid in the registry without
  // naming a cam table.
  std::uint32_t foreign[32] = {};
  std::uint32_t foreignHandle = 0;
  ASSERT_EQ(QelRefRegistryAttachObject(Registry(), foreign, "CamTestForeign", &foreignHandle), 0u);
  for (const std::uint32_t other : {0u, 0x7FFFFFF0u, bench_.Handle(0), selectedHandle, foreignHandle}) {
    EXPECT_EQ(AXO_CamRefRelease(Registry(), other), AXO_E_NOT_IN_REGISTRY) << other;
    EXPECT_EQ(AXO_CamTableGetMasterFront(Registry(), other, &v), AXO_E_NOT_IN_REGISTRY) << other;
    EXPECT_EQ(AXO_CamTableGetMasterBack(Registry(), other, &v), AXO_E_NOT_IN_REGISTRY) << other;
    EXPECT_EQ(AXO_CamTableGetSlaveState(Registry(), other, &v, &v, &v, 0), AXO_E_NOT_IN_REGISTRY) << other;
    EXPECT_EQ(AXO_CamTableComputeSlaveLimits(Registry(), other, &v, &v, &v, 1), AXO_E_NOT_IN_REGISTRY) << other;
    EXPECT_EQ(AxoCamTableResolveRef(Registry(), other), nullptr) << other;
  }
  // Each resolver accepts its own kind only: the selected record's handle gives the record inside
  // the attached object, and a table's handle gives null here.
  EXPECT_EQ(AxoCamTableSelectedResolveRef(Registry(), selectedHandle), &selected.record);
  EXPECT_EQ(AxoCamTableSelectedResolveRef(Registry(), table), nullptr);
  EXPECT_NE(AxoCamTableResolveRef(Registry(), table), nullptr);
  // Both objects are locals that the registry refers to, so they are detached before the function
  // returns.
  EXPECT_EQ(QelRefRegistryDetachObject(Registry(), selectedHandle), 0u);
  EXPECT_EQ(QelRefRegistryDetachObject(Registry(), foreignHandle), 0u);

  // A released handle names nothing.
  std::uint32_t released = 0;
  // Created directly and not through Create, because TearDown would otherwise release the handle
  // once more.
  ASSERT_EQ(AXO_CamRefCreate(Registry(), image.data(), size, &released), AXO_OK);
  EXPECT_EQ(AXO_CamRefRelease(Registry(), released), AXO_OK);
  EXPECT_EQ(AXO_CamRefRelease(Registry(), released), AXO_E_NOT_IN_REGISTRY);
  EXPECT_EQ(AXO_CamTableGetMasterFront(Registry(), released, &v), AXO_E_NOT_IN_REGISTRY);
}

// The table covers 0 to 360 and rises by 100. Outside it the master is reduced by whole periods,
// and each period adds or takes away one rise.
TEST_F(CamTableTest, EvaluationRepeatsTheTableWithItsRise) {
  const std::uint32_t h = Table(RisingCamImage());
  double front = 0, back = 0;
  ASSERT_EQ(AXO_CamTableGetMasterFront(Registry(), h, &front), AXO_OK);
  ASSERT_EQ(AXO_CamTableGetMasterBack(Registry(), h, &back), AXO_OK);
  EXPECT_EQ(front, 0.0);
  EXPECT_EQ(back, 360.0);
  // The end of the table gives 100 and not the 0 of the next period's start.
  EXPECT_NEAR(Position(h, 360), 100.0, 1e-9);
  EXPECT_NEAR(Position(h, 400), Position(h, 40) + 100.0, 1e-9);
  EXPECT_NEAR(Position(h, -20), Position(h, 340) - 100.0, 1e-9);
  // 1170 is three periods and 90, so the slave is three rises, 300, above its position at 90.
  EXPECT_NEAR(Position(h, 3 * 360 + 90), Position(h, 90) + 300.0, 1e-9);
  // Far out the reduced position stays inside the table despite rounding.
  EXPECT_NEAR(Position(h, 360.0 * 1e6), 100.0 * 1e6, 1e-3);
  double p = 0;
  // Neither value can be reduced into the table, so both get an error code instead of a position.
  EXPECT_EQ(AXO_CamTableGetSlaveState(Registry(), h, &p, nullptr, nullptr, NAN), AXO_E_CAM_APPEND);
  EXPECT_EQ(AXO_CamTableGetSlaveState(Registry(), h, &p, nullptr, nullptr, INFINITY), AXO_E_CAM_APPEND);

  // Velocity and acceleration are derivatives with respect to the master,
  // inside and outside the table, away from the breakpoints.
  const MultiFunction* table = AxoCamTableResolveRef(Registry(), h);
  // The last three points need the periodic extension: 400 reduces to 40, -20 to 340 and 1000.5 to
  // 280.5.
  for (const double x : {10.0, 100.0, 200.0, 350.0, 400.0, -20.0, 1000.5}) {
    // Small enough for central differences, yet the second difference is divided by 1e-6.
    // Positions below 300 round at about 6e-14, which leaves an error near 1e-7, still under the
    // tolerance of 1e-6.
    constexpr double step = 1e-3;
    double p0 = 0, p1 = 0, p2 = 0, v = NAN, a = NAN;
    ASSERT_EQ(AxoCamTableGetSlaveState(table, &p1, &v, &a, x), AXO_OK);
    ASSERT_EQ(AxoCamTableGetSlaveState(table, &p0, nullptr, nullptr, x - step), AXO_OK);
    ASSERT_EQ(AxoCamTableGetSlaveState(table, &p2, nullptr, nullptr, x + step), AXO_OK);
    EXPECT_NEAR(v, (p2 - p0) / (2 * step), 1e-6) << x;
    EXPECT_NEAR(a, (p2 - 2 * p1 + p0) / (step * step), 1e-6) << x;
  }
}

TEST_F(CamTableTest, SegmentsAreJoinedIntoOneContinuousTable) {
  // The second segment claims to start at 999; it is lowered to the first's
  // end (10), keeping its slope.
  const std::uint32_t lifted = Table(CamImage({0, 10, 20}, {{{0, 1}}, {{999, 2}}}));
  EXPECT_NEAR(Position(lifted, 10), 10.0, 1e-12);
  // Just behind the joint the position is 10 + 2e-9; a second segment left at 999 would show here
  // as a jump.
  EXPECT_NEAR(Position(lifted, 10 + 1e-9), 10.0, 1e-6);
  // Five units into the second segment at slope 2: 10 + 2 * 5 = 20.
  EXPECT_NEAR(Position(lifted, 15), 20.0, 1e-12);
  // A segment without coefficients continues the one before as a constant.
  const std::uint32_t constant = Table(CamImage({0, 10, 20}, {{{3, 2}}, {}}));
  for (const double x : {10.0, 12.5, 20.0}) EXPECT_NEAR(Position(constant, x), 23.0, 1e-12) << x;
  double v = NAN, a = NAN, p = 0;
  ASSERT_EQ(AXO_CamTableGetSlaveState(Registry(), constant, &p, &v, &a, 15), AXO_OK);
  EXPECT_EQ(v, 0.0);
  EXPECT_EQ(a, 0.0);
  // Coefficients count from each segment's own master position.
  const std::uint32_t offset = Table(CamImage({5, 10, 20}, {{{1, 0, 1}}, {{0, 0, 1}}}));
  EXPECT_NEAR(Position(offset, 7), 1 + 4, 1e-12);
  EXPECT_NEAR(Position(offset, 13), 26 + 9, 1e-12);
}

TEST_F(CamTableTest, NamesCountPerCreatorAndAFailedAttachSpendsItsNumber) {
  // CreateObjectName writes over the ten digits in place, so the buffer must already have them.
  // Ten are enough for the largest 32-bit number, tried last.
  char name[] = "AxoCamTableBinary_0000000000";
  CreateObjectName(name, 0);
  EXPECT_STREQ(name, "AxoCamTableBinary_0000000000");
  CreateObjectName(name, 1);
  EXPECT_STREQ(name, "AxoCamTableBinary_0000000001");
  CreateObjectName(name, 4294967295u);
  EXPECT_STREQ(name, "AxoCamTableBinary_4294967295");

  const char* csvText = "0,2,0,0\n0,0,POLYNOM,0,0\n1,1,POLYNOM,0,0\n2,2,POLYNOM,0,0\n";
  const auto csvLength = static_cast<std::uint32_t>(std::strlen(csvText));
  std::uint32_t csv1 = 0, csv2 = 0;
  ASSERT_EQ(AXO_CamRefCreateFromCsv(Registry(), csvText, csvLength, &csv1), AXO_OK);
  handles_.push_back(csv1);
  const std::uint32_t first = Table(RisingCamImage());
  const std::uint32_t second = Table(RisingCamImage());
  const std::int64_t n = NameNumber(Registry(), "AxoCamTableBinary_", first);
  ASSERT_GE(n, 0);
  // Two tables created one after the other get neighbouring numbers, n and n + 1.
  EXPECT_EQ(NameNumber(Registry(), "AxoCamTableBinary_", second), n + 1);
  // The binary tables took no number of the CSV creator.
  ASSERT_EQ(AXO_CamRefCreateFromCsv(Registry(), csvText, csvLength, &csv2), AXO_OK);
  handles_.push_back(csv2);
  // Two binary tables were created between the two CSV tables, and still the CSV numbers are
  // neighbours.
  EXPECT_EQ(NameNumber(Registry(), "AxoCamTableCsv_", csv2), NameNumber(Registry(), "AxoCamTableCsv_", csv1) + 1);

  // The next name is taken: the attach fails, frees the table (ASan) and
  // spends the number; a failure before the naming step spends none.
  char next[64];
  // The first two tables took n and n + 1, so n + 2 is the number the next attach will try.
  std::snprintf(next, sizeof next, "AxoCamTableBinary_%010u", static_cast<std::uint32_t>(n + 2));
  // Its content does not matter; it is attached only to occupy the name.
  int other = 0;
  std::uint32_t blocker = 0;
  ASSERT_EQ(QelRefRegistryAttachObject(Registry(), &other, next, &blocker), 0u);
  std::uint32_t h = 0;
  EXPECT_EQ(Create(RisingCamImage(), &h), AXO_E_NOT_IN_REGISTRY);
  // Master positions 0 and 0 do not ascend, so the reader refuses the image before a name is made.
  EXPECT_EQ(Create(CamImage({0, 0}, {{}}), &h), AXO_E_CAM_MASTER_ORDER);
  const std::uint32_t third = Table(RisingCamImage());
  // The blocked attach spent n + 2 and the refused image spent nothing, which leaves n + 3.
  EXPECT_EQ(NameNumber(Registry(), "AxoCamTableBinary_", third), n + 3);
  EXPECT_EQ(QelRefRegistryDetachObject(Registry(), blocker), 0u);
}

// The scheme of the slave limits, written out again.
struct Limits {
  double v = 0, a = 0, j = 0;
};
// Differences over 20,000 steps, with the master's velocity turning a step into time: 360 units at
// 90 units/s give steps of 0.018 and dt = 0.0002 s. Velocity and acceleration start at 0, so a
// table that starts with a slope counts as a jump. Slope 1 over 30 units at 5 units/s gives dt =
// 0.0003 s and an acceleration of 5 / 0.0003, about 16,667, in the second sample.
Limits ReferenceLimits(const MultiFunction& f, double masterVelocity) {
  const double front = f.breakpoints().front(), back = f.breakpoints().back();
  const double step = (back - front) / 20000, dt = step / masterVelocity;
  Limits m;
  double p0 = *f.val(front), v0 = 0, a0 = 0;
  // The position is summed up step by step. Computing front + k * step would round differently and
  // could gain or lose the last sample, while the results are compared to within a few units in
  // the last place.
  for (double x = front; x <= back; x += step) {
    const double p = *f.val(x), v = (p - p0) / dt, a = (v - v0) / dt, j = (a - a0) / dt;
    m.v = std::max(m.v, std::fabs(v));
    m.a = std::max(m.a, std::fabs(a));
    m.j = std::max(m.j, std::fabs(j));
    p0 = p;
    v0 = v;
    a0 = a;
  }
  return m;
}

TEST_F(CamTableTest, SlaveLimitsAndRangeFollowTheirSampling) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> image;
    double masterVelocity;
  };
  const Case cases[] = {
      {"rising", RisingCamImage(), 90.0},
      {"steps of slope", CamImage({0, 10, 20, 30}, {{{0, 1}}, {{0, -2}}, {{0, 0, 0.1}}}), 5.0},
      {"long, slow master", LongCamImage(50), 0.25},
  };
  for (const Case& c : cases) {
    const std::uint32_t h = Table(c.image);
    const Limits expected = ReferenceLimits(*AxoCamTableResolveRef(Registry(), h), c.masterVelocity);
    // The limits are maxima of absolute values, so -1 cannot be a result and shows an output left
    // unwritten.
    double v = -1, a = -1, j = -1;
    ASSERT_EQ(AXO_CamTableComputeSlaveLimits(Registry(), h, &v, &a, &j, c.masterVelocity), AXO_OK) << c.name;
    EXPECT_DOUBLE_EQ(v, expected.v) << c.name;
    EXPECT_DOUBLE_EQ(a, expected.a) << c.name;
    EXPECT_DOUBLE_EQ(j, expected.j) << c.name;
    // Only the outputs given are written.
    double onlyJerk = -1, untouched = -1;
    ASSERT_EQ(AXO_CamTableComputeSlaveLimits(Registry(), h, nullptr, nullptr, &onlyJerk, c.masterVelocity), AXO_OK);
    EXPECT_DOUBLE_EQ(onlyJerk, expected.j) << c.name;
    // The step's time is the step divided by this velocity, so only a finite value above 0 gives a
    // usable one.
    for (const double bad : {0.0, -1.0, double{NAN}, double{INFINITY}}) {
      EXPECT_EQ(AXO_CamTableComputeSlaveLimits(Registry(), h, &untouched, nullptr, nullptr, bad), AXO_E_INVALID_VALUE)
          << c.name << " " << bad;
    }
    EXPECT_EQ(untouched, -1.0);
  }
  double low = 0, high = 0;
  // The second case climbs to 10, falls by 2 * 10 to -10 and returns by 0.1 * 10^2 to 0, so the
  // extremes lie at the inner breakpoints.
  ASSERT_EQ(AxoCamTableComputeMinMaxSlaveValues(AxoCamTableResolveRef(Registry(), Table(cases[1].image)), &low, &high),
            AXO_OK);
  // Sampled in 1,000 steps of 0.03: the extremes at 10 and 20 within a step.
  EXPECT_NEAR(low, -10.0, 0.1);
  EXPECT_NEAR(high, 10.0, 0.1);
}

TEST_F(CamTableTest, SelectedCopyIsDeep) {
  const std::uint32_t h = Table(RisingCamImage());
  auto clone = AxoCamTableResolveRef(Registry(), h)->clone();
  ASSERT_TRUE(clone);
  // The clone's ownership passes to the raw pointer, which is why this test deletes it. The
  // reserved value 9 is there to show that the copy resets it to 0.
  AxoCamTableSelected source{static_cast<MultiFunction*>(clone->release()), 1, 0, 1, 9};
  AxoCamTableSelected copy{};
  ASSERT_EQ(AxoCamTableSelectedCopy(&copy, &source), AXO_OK);
  // Copying again replaces (and frees) the destination's table.
  ASSERT_EQ(AxoCamTableSelectedCopy(&copy, &source), AXO_OK);
  EXPECT_EQ(copy.MasterAbsolute, 1);
  EXPECT_EQ(copy.SlaveAbsolute, 0);
  EXPECT_EQ(copy.Periodic, 1);
  EXPECT_EQ(copy.reserved, 0);
  EXPECT_NE(copy.table, source.table);
  delete source.table;
  source.table = nullptr;
  // With the source's table deleted and the registered one released, the evaluation below can
  // succeed only on memory of the copy's own.
  EXPECT_EQ(AXO_CamRefRelease(Registry(), h), AXO_OK);
  // The handle was released above, and TearDown must not release it again.
  handles_.clear();
  double p = 0;
  ASSERT_EQ(AxoCamTableGetSlaveState(copy.table, &p, nullptr, nullptr, 400), AXO_OK);
  // 400 is one period and 40, so the result is the rise of 100 plus the first half's parabola at
  // 40, about 102.47.
  EXPECT_NEAR(p, 100.0 + 50.0 * (40.0 / 180.0) * (40.0 / 180.0), 1e-9);
  EXPECT_EQ(AxoCamTableSelectedCopy(&copy, &source), AXO_E_NULL_ARGUMENT) << "a source without table";
  delete copy.table;
}

}  // namespace
}  // namespace Qel::Axo::Test
