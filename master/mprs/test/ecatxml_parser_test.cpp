#include <gtest/gtest.h>

#include "transcript.h"

using ecatmprs_test::ParseDocument;

TEST(Smoke, Slave) {
  auto r = ParseDocument(R"(<EtherCATConfig><Config><Slave HotPlug="0" Segment="0" SegmentSubIndex="0"><Info><Name>A</Name><PhysAddr>#x3E9</PhysAddr></Info></Slave></Config></EtherCATConfig>)");
  std::cout << r.transcript;
}
