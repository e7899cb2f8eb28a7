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

}  // namespace
