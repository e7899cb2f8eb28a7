// Master DOFs of coupled DOFs and the vectors mapped between them.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "motion_engine/planning/rml_reachability.h"

namespace {

using Row = std::array<double, 3>;

// The pointers refer to this object's own rows, so a copied Coupling would still point into the
// source. Tests assign to rows in place, which keeps the pointers valid.
struct Coupling {
  std::array<Row, 3> rows{};
  std::array<const double*, 3> pointers{rows[0].data(), rows[1].data(), rows[2].data()};
  const double* const* get() const { return pointers.data(); }
};

struct MapCase {
  const char* name;
  std::array<Row, 3> rows;
  std::array<std::uint32_t, 3> flags;
  std::uint8_t count;
  // A list shorter than the DOF count is closed by one 255, and the entries behind it keep the
  // fill value 7.
  std::array<std::uint8_t, 3> map;  // 7: not written
};

TEST(DofMap, MastersOfCoupledDofs) {
  const MapCase cases[] = {
      {"uncoupled", {}, {0, 0, 0}, 3, {0, 1, 2}},
      {"left out", {}, {0, 0x80, 0}, 2, {0, 2, 255}},
      {"all left out", {}, {0x80, 0x80, 0x80}, 0, {255, 7, 7}},
      {"follower with group bit", {{{0, 0, 0}, {0.5, 0, 0}, {0, 0, 0}}}, {0, 0x01, 0}, 2, {0, 2, 255}},
      {"group bit on the lower DOF", {{{0, 0, 0}, {0.5, 0, 0}, {0, 0, 0}}}, {0x01, 0, 0}, 2, {0, 2, 255}},
      {"coupled without group bit", {{{0, 0, 0}, {0.5, 0, 0}, {0, 0, 0}}}, {0, 0, 0}, 3, {0, 1, 2}},
      {"group bit without a lower DOF", {{{0, 2, 0}, {0, 0, 0}, {0, 0, 0}}}, {0x01, 0x01, 0}, 3, {0, 1, 2}},
      {"left out and follower", {{{0, 0, 0}, {0, 0, 0}, {0, 1, 0}}}, {0x80, 0, 0x01}, 1, {1, 255, 7}},
  };
  // In "left out and follower" flag 0x80 drops DOF 0, and DOF 2 follows DOF 1 through row 2, so
  // the map is {1, 255, 7} with count 1. A factor towards a higher DOF, as in row 0 of "group bit
  // without a lower DOF", makes no follower.
  for (const MapCase& c : cases) {
    Coupling m;
    m.rows = c.rows;
    std::array<std::uint8_t, 3> map{7, 7, 7};
    std::uint8_t count = 99;
    RML_Build_MasterDOFs_to_DOFs_Map(3, m.get(), c.flags.data(), map.data(), &count);
    EXPECT_EQ(count, c.count) << c.name;
    EXPECT_EQ(map, c.map) << c.name;
  }
}

TEST(DofMap, MissingPointersAndNoDofs) {
  Coupling m;
  const std::uint32_t flags[3] = {0, 0, 0};
  std::uint8_t map[3] = {7, 7, 7};
  std::uint8_t count = 99;
  RML_Build_MasterDOFs_to_DOFs_Map(0, m.get(), flags, map, &count);
  EXPECT_EQ(count, 0);
  // The count goes back to 99 so that a write by one of the following calls would show.
  count = 99;
  RML_Build_MasterDOFs_to_DOFs_Map(3, nullptr, flags, map, &count);
  RML_Build_MasterDOFs_to_DOFs_Map(3, m.get(), nullptr, map, &count);
  RML_Build_MasterDOFs_to_DOFs_Map(3, m.get(), flags, nullptr, &count);
  RML_Build_MasterDOFs_to_DOFs_Map(3, m.get(), flags, map, nullptr);
  // One null row is enough to make the call leave count and map alone.
  m.pointers[2] = nullptr;
  RML_Build_MasterDOFs_to_DOFs_Map(3, m.get(), flags, map, &count);
  EXPECT_EQ(count, 99);
  EXPECT_EQ(map[0], 7);
}

// A gantry: DOF 1 follows DOF 0 with factor 2 (and leads it back with 0.5).
class GantryRemap : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.rows[0] = {0, 2, 0};
    m_.rows[1] = {0.5, 0, 0};
    const std::uint32_t flags[3] = {0, 0x01, 0};
    RML_Build_MasterDOFs_to_DOFs_Map(3, m_.get(), flags, map_, &count_);
    // Both tests rely on the map {0, 2, 255}; a failure here keeps their bodies from running.
    ASSERT_EQ(count_, 2);
  }
  Coupling m_;
  std::uint8_t map_[3] = {};
  std::uint8_t count_ = 0;
};

TEST_F(GantryRemap, BothDirections) {
  const double full[3] = {1, 2, 3};
  double reduced[3] = {9, 9, 9};
  RML_Remap_Vector_DOFs_to_MasterDOFs(3, count_, map_, full, reduced);
  // DOF 1 is dropped, DOF 2 moves up to slot 1, and the slot past the count is cleared to 0.
  EXPECT_EQ(reduced[0], 1);
  EXPECT_EQ(reduced[1], 3);
  EXPECT_EQ(reduced[2], 0);

  const double masters[3] = {4, 5, 0};
  double back[3] = {9, 9, 9};
  // The follower's factor is read from the master's row, m_.rows[0][1] = 2, not from the 0.5 in
  // row 1.
  RML_Remap_Vector_MasterDOFs_to_DOFs(3, count_, map_, m_.get(), masters, back);
  EXPECT_EQ(back[0], 4);
  EXPECT_EQ(back[1], 8);  // the follower: 4 x 2
  EXPECT_EQ(back[2], 5);
}

TEST_F(GantryRemap, BadCountsAndEntriesStayInside) {
  const double full[3] = {1, 2, 3};
  // The fourth element is a guard: it must still be 9 after a call for three DOFs.
  double reduced[4] = {9, 9, 9, 9};
  RML_Remap_Vector_DOFs_to_MasterDOFs(3, 200, map_, full, reduced);  // counts as 3
  EXPECT_EQ(reduced[0], 1);
  EXPECT_EQ(reduced[1], 3);
  EXPECT_EQ(reduced[3], 9);

  double back[4] = {9, 9, 9, 9};
  RML_Remap_Vector_MasterDOFs_to_DOFs(3, 0, map_, m_.get(), full, back);
  EXPECT_EQ(back[0], 9);
  // Entries 200 and 255 name no DOF and are skipped; entry 2 sends full[1] = 2 to DOF 2.
  const std::uint8_t wild[3] = {200, 2, 255};
  RML_Remap_Vector_MasterDOFs_to_DOFs(3, 3, wild, m_.get(), full, back);
  EXPECT_EQ(back[0], 9);
  EXPECT_EQ(back[2], 2);
  EXPECT_EQ(back[3], 9);
  RML_Remap_Vector_DOFs_to_MasterDOFs(3, 2, nullptr, full, reduced);
  RML_Remap_Vector_MasterDOFs_to_DOFs(3, 2, map_, nullptr, full, back);
  EXPECT_EQ(back[0], 9);
}

}  // namespace
