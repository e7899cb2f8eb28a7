// Replanning from states of the position generator's own trajectories, over
// many seeded plans (the fast suite replans a sample of the same property).
#include <gtest/gtest.h>

#include <cstdio>

#include "motion_engine/rml/rml_generators.h"
#include "replan_check.h"

namespace {

TEST(Replanning, KeepsTheRemainingDurationOverManySeededPlans) {
  struct Case {
    const char* text;
    unsigned dofs;
    uint8_t sync;
    int plans;
  };
  const Case cases[] = {
      {"one DOF", 1, rml::kSyncTimeOnly, 10000},
      {"three DOFs, time synchronised", 3, rml::kSyncTimeOnly, 20000},
      {"three DOFs, phase synchronised", 3, rml::kSyncPhaseOnly, 10000},
  };
  int replans = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    rml::test::ReplanTally tally;
    rml::test::CheckReplans(2027 + c.dofs + c.sync, c.dofs, c.sync, c.plans, 3, 200, &tally);
    if (HasFatalFailure()) return;
    std::printf("%s: %d plans, %d replans, %d states refused as input\n", c.text, tally.plans, tally.replans,
                tally.skipped);
    EXPECT_GE(tally.replans, 2 * c.plans);
    replans += tally.replans;
  }
  RecordProperty("replans", replans);
  EXPECT_GE(replans, 20000);
}

// The wider seeded search next to the direct changes (the fast suite runs
// a hundredth of it): no re-plan is longer than the rest of its plan (the
// counts are printed per family), and every one that is shorter keeps the
// limits and reaches the target.
TEST(Replanning, NextToTheDirectChangesOverManySeededPlans) {
  struct Row {
    const char* text;
    rml::test::EdgeFamily family;
    int plans, samples;
  };
  const Row rows[] = {
      {"a short change after the release", rml::test::EdgeFamily::kShortChangeAfterRelease, 200000, 20},
      {"a short single change", rml::test::EdgeFamily::kShortSingleChange, 200000, 20},
      {"targets pushed off the direct change", rml::test::EdgeFamily::kPushedOffTheDirectChange, 200000, 20},
      {"phase boundaries", rml::test::EdgeFamily::kPhaseBoundaries, 400000, 0},
  };
  int replans = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    rml::test::EdgeTally tally;
    rml::test::CheckEdgeReplans(row.family, 137 + static_cast<uint32_t>(row.family), row.plans, row.samples, 200, false,
                                &tally);
    if (HasFatalFailure()) return;
    std::printf("%s: %d plans, %d re-plans, %d longer than the rest (worst by %.3g s)\n", row.text, tally.plans,
                tally.replans, tally.longer, tally.worst);
    replans += tally.replans;
  }
  RecordProperty("replans", replans);
}

}  // namespace
