// CSV cam tables: every text kept as a fuzz seed gives the code its file name
// starts with; the example table's shape and its segments against the
// closed-form quintic; number cells as strtod reads them, and under a
// decimal-comma locale; the solver.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "axis_bench.h"
#include "curve_math/polynom.h"
#include "fb/mc_cam_table.h"
#include "fb/mc_csv_parser.h"
#include "fb/mc_slae_solve.h"
#include "motion_engine/axo_cam_table.h"
#include "qel_test_support/test_paths.h"

namespace Qel::Axo::Test {
namespace {

using qel::math::MathUtilResult;
using qel::math::SlaeSolveGaussMethod;

class CsvCamTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(bench_.Start(), 0u); }
  QelRefRegistryEntity* Registry() { return bench_.Registry(); }

  // The text in a buffer of exactly its length, so that ASan sees a read past it.
  AXO_Result Create(const std::string& text, std::uint32_t* handle) {
    std::unique_ptr<char[]> exact(new char[text.size() + 1]);
    std::memcpy(exact.get(), text.data(), text.size());
    return AXO_CamRefCreateFromCsv(Registry(), exact.get(), static_cast<std::uint32_t>(text.size()), handle);
  }

  AxisBench bench_;
};

constexpr const char* kFeeder =
    "# cam for the feeder\n0,2,0,0\n0, 0, POLYNOM, 0, 0\n90, 45, POLYNOM, 0.8, 0\n180, 90, POLYNOM, 0, 0\n";

TEST_F(CsvCamTest, EveryKeptTextGivesItsCode) {
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(QEL_CAM_CSV_SEEDS)) {
    const std::string name = entry.path().filename().string();
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto code = static_cast<AXO_Result>(std::stoul(name));
    std::uint32_t h = 0xDEADu;
    EXPECT_EQ(Create(text, &h), code) << name;
    if (code == AXO_OK) {
      double back = 0;
      EXPECT_EQ(AXO_CamTableGetMasterBack(Registry(), h, &back), AXO_OK) << name;
      EXPECT_EQ(back, 180.0) << name;
      EXPECT_EQ(AXO_CamRefRelease(Registry(), h), AXO_OK) << name;
    } else {
      EXPECT_EQ(h, 0xDEADu) << name;
    }
    ++files;
  }
  EXPECT_GT(files, 30u) << QEL_CAM_CSV_SEEDS;
  std::uint32_t h = 0;
  EXPECT_EQ(AXO_CamRefCreateFromCsv(nullptr, kFeeder, 10, &h), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AXO_CamRefCreateFromCsv(Registry(), nullptr, 10, &h), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AXO_CamRefCreateFromCsv(Registry(), kFeeder, 10, nullptr), AXO_E_NULL_ARGUMENT);
}

TEST_F(CsvCamTest, FeederTableMeetsItsRowsWithClosedFormSegments) {
  std::uint32_t h = 0;
  ASSERT_EQ(Create(kFeeder, &h), AXO_OK);
  double p = 0, v = 0, a = 0;
  ASSERT_EQ(AXO_CamTableGetSlaveState(Registry(), h, &p, &v, &a, 90), AXO_OK);
  EXPECT_NEAR(p, 45.0, 1e-9);
  EXPECT_NEAR(v, 0.8, 1e-9);
  for (const double end : {0.0, 180.0}) {
    ASSERT_EQ(AXO_CamTableGetSlaveState(Registry(), h, &p, &v, &a, end), AXO_OK);
    EXPECT_NEAR(v, 0.0, 1e-9) << end;
    EXPECT_NEAR(a, 0.0, 1e-9) << end;
  }
  // Quintic Hermite from (0, 0, v0, a0) to (D, H, v1, a1).
  struct Segment {
    double from, slave, d, h, v0, a0, v1, a1;
  };
  const Segment segments[] = {{0, 0, 90, 45, 0, 0, 0.8, 0}, {90, 45, 90, 45, 0.8, 0, 0, 0}};
  const qel::math::MultiFunction* table = AxoCamTableResolveRef(Registry(), h);
  ASSERT_EQ(table->pieces().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Segment& s = segments[i];
    const double d = s.d;
    const double expected[6] = {
        s.slave,
        s.v0,
        s.a0 / 2,
        (20 * s.h - (8 * s.v1 + 12 * s.v0) * d - (3 * s.a0 - s.a1) * d * d) / (2 * d * d * d),
        (-30 * s.h + (14 * s.v1 + 16 * s.v0) * d + (3 * s.a0 - 2 * s.a1) * d * d) / (2 * d * d * d * d),
        (12 * s.h - 6 * (s.v1 + s.v0) * d + (s.a1 - s.a0) * d * d) / (2 * d * d * d * d * d)};
    const auto* piece = dynamic_cast<const qel::math::Polynom*>(table->pieces()[i].get());
    ASSERT_NE(piece, nullptr);
    EXPECT_NEAR(piece->hrz_offset(), s.from, 1e-12);
    ASSERT_EQ(piece->coeffs().size(), 6u);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(piece->coeffs()[k], expected[k], 1e-9) << i << " c" << k;
  }
  EXPECT_EQ(AXO_CamRefRelease(Registry(), h), AXO_OK);
}

TEST_F(CsvCamTest, NumbersAreReadTheSameUnderADecimalCommaLocale) {
  const char* found = nullptr;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8",
                           "nl_NL.UTF-8", "it_IT.UTF-8", "es_ES.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr && std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
      found = name;
      break;
    }
  }
  if (found == nullptr) {
    std::setlocale(LC_ALL, "C");
    GTEST_SKIP() << "no decimal-comma locale is installed on this machine (locale -a)";
  }
  std::uint32_t h = 0;
  const AXO_Result created = Create(kFeeder, &h);
  std::setlocale(LC_ALL, "C");
  ASSERT_EQ(created, AXO_OK) << found;
  double p = 0, v = 0;
  ASSERT_EQ(AXO_CamTableGetSlaveState(Registry(), h, &p, &v, nullptr, 90), AXO_OK);
  EXPECT_NEAR(v, 0.8, 1e-9) << found;
  EXPECT_EQ(AXO_CamRefRelease(Registry(), h), AXO_OK);
}

// One cell, as the slave position and as the slope of the middle row of the
// feeder table: the value strtod gives it, or the refusal; never a silent 0.
TEST(CsvCamParser, NumberCellsAreReadAsStrtodReadsThem) {
  struct Case {
    const char* cell;
    AXO_Result asSlave;      // Run's result with the cell as the slave
    AXO_Result asParameter;  // ... and as the slope
    double value;            // the value read where the result is 0
  };
  const Case cases[] = {
      {"0x2D", AXO_OK, AXO_OK, 45.0},
      {"0X1a", AXO_OK, AXO_OK, 26.0},
      {"-0x1p3", AXO_OK, AXO_OK, -8.0},
      {"0x1.8p1", AXO_OK, AXO_OK, 3.0},
      {"0x.8", AXO_OK, AXO_OK, 0.5},
      {"1e2", AXO_OK, AXO_OK, 100.0},
      {"+.5E-1", AXO_OK, AXO_OK, 0.05},
      {" 45 ", AXO_OK, AXO_OK, 45.0},  // white space goes before the split
      // Text after the number is ignored, as strtod leaves it.
      {"45abc", AXO_OK, AXO_OK, 45.0},
      {"0.8#note", AXO_OK, AXO_OK, 0.8},
      {"0x", AXO_OK, AXO_OK, 0.0},
      {"1e", AXO_OK, AXO_OK, 1.0},
      {"abc", AXO_E_CSV_POSITION, AXO_E_CSV_PARAMETER, 0},
      {"#1", AXO_E_CSV_POSITION, AXO_E_CSV_PARAMETER, 0},
      {"+-1", AXO_E_CSV_POSITION, AXO_E_CSV_PARAMETER, 0},
      {"--1", AXO_E_CSV_POSITION, AXO_E_CSV_PARAMETER, 0},
      {"1e999", AXO_E_CSV_POSITION, AXO_E_CSV_PARAMETER, 0},
      {"inf", AXO_E_CSV_POSITION, AXO_E_CSV_PARAMETER, 0},
      {"-infinity", AXO_E_CSV_POSITION, AXO_E_CSV_PARAMETER, 0},
      {"nan", AXO_E_CSV_POSITION, AXO_E_CSV_PARAMETER, 0},
      // Two cells: the type cell becomes "5" and "POLYNOM" a parameter; as
      // the slope the row has three parameters.
      {"4,5", AXO_E_CSV_PARAMETER, AXO_E_CSV_PARAMETER_COUNT, 0},
      // An empty slave cell is refused; an empty parameter does not count.
      {"", AXO_E_CSV_ROW_CELLS, AXO_E_CSV_PARAMETER_COUNT, 0},
  };
  for (const Case& c : cases) {
    for (const bool slave : {true, false}) {
      const std::string row = slave ? std::string("90,") + c.cell + ",POLYNOM,0.8,0\n"
                                    : std::string("90,45,POLYNOM,") + c.cell + ",0\n";
      const std::string text = "0,2,0,0\n0,0,POLYNOM,0,0\n" + row + "180,90,POLYNOM,0,0\n";
      csv::CSVCamTableParser parser(text.data(), static_cast<std::uint32_t>(text.size()));
      const AXO_Result expected = slave ? c.asSlave : c.asParameter;
      ASSERT_EQ(parser.Run(), expected) << '"' << c.cell << (slave ? "\" as slave" : "\" as slope");
      if (expected != AXO_OK) continue;
      ASSERT_EQ(parser.Rows().size(), 3u);
      const csv::TableRow& middle = parser.Rows()[1];
      EXPECT_EQ(slave ? middle.slave : middle.parameters.at(0), c.value) << c.cell;
    }
  }
}

TEST(CsvCamParser, SegmentTypesIgnoreCase) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"POLYNOM", 1}, {"polynom", 1}, {"Polynom", 1}, {"line", 2}, {"Sin", 3}, {"TRIG", 4}, {"POLY", 0}, {"", 0}};
  for (const auto& [cell, type] : cases) EXPECT_EQ(csv::ToSegmentType(cell), type) << cell;
}

TEST(SlaeSolveGaussMethod, SolvesWellConditionedSystemsAndRefusesTheRest) {
  std::mt19937 random(80);
  std::uniform_real_distribution<double> value(-10.0, 10.0);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::vector<double>> a(6, std::vector<double>(6));
    std::vector<double> b(6), x(6, NAN);
    for (std::size_t r = 0; r < 6; ++r) {
      for (double& e : a[r]) e = value(random);
      // Dominant diagonal: well conditioned; the sign keeps pivots off it.
      a[r][r] += (a[r][r] < 0 ? -70.0 : 70.0);
      b[r] = value(random);
    }
    ASSERT_EQ(SlaeSolveGaussMethod(a, b, x), MathUtilResult::Ok) << round;
    for (std::size_t r = 0; r < 6; ++r) {
      double sum = 0;
      for (std::size_t c = 0; c < 6; ++c) sum += a[r][c] * x[c];
      EXPECT_NEAR(sum, b[r], 1e-9) << round << " row " << r;
    }
  }
  // Full pivoting reorders the unknowns; each is still written to its place.
  std::vector<double> x(3);
  ASSERT_EQ(SlaeSolveGaussMethod({{0, 0, 1}, {0, 5, 0}, {2, 0, 0}}, {3, 10, 4}, x), MathUtilResult::Ok);
  EXPECT_EQ(x, (std::vector<double>{2, 2, 3}));

  std::vector<double> untouched = {7, 7};
  EXPECT_EQ(SlaeSolveGaussMethod({{1, 2}, {2, 4}}, {1, 2}, untouched), MathUtilResult::SolutionNotFound);
  EXPECT_EQ(SlaeSolveGaussMethod({{0, 0}, {0, 0}}, {0, 0}, untouched), MathUtilResult::SolutionNotFound);
  EXPECT_EQ(SlaeSolveGaussMethod({{1, 0}, {0, NAN}}, {1, 1}, untouched), MathUtilResult::SolutionNotFound);
  EXPECT_EQ(untouched, (std::vector<double>{7, 7}));
  std::vector<double> none;
  EXPECT_EQ(SlaeSolveGaussMethod({}, {1}, untouched), MathUtilResult::ZeroArraySize);
  EXPECT_EQ(SlaeSolveGaussMethod({{1}}, {}, untouched), MathUtilResult::ZeroArraySize);
  EXPECT_EQ(SlaeSolveGaussMethod({{1}}, {1}, none), MathUtilResult::ZeroArraySize);
  EXPECT_EQ(SlaeSolveGaussMethod({{1, 2}, {3}}, {1, 2}, untouched), MathUtilResult::InvalidArgument);
  EXPECT_EQ(SlaeSolveGaussMethod({{1, 2, 3}, {4, 5, 6}}, {1, 2}, untouched), MathUtilResult::InvalidArgument);
  EXPECT_EQ(SlaeSolveGaussMethod({{1, 0}, {0, 1}}, {1, 2, 3}, untouched), MathUtilResult::InvalidArgument);
}

}  // namespace
}  // namespace Qel::Axo::Test
