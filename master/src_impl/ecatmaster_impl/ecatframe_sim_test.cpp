// Frames the builder makes, answered by the simulated segment: the walk
// accepts the answers, and a standard dissector (tshark, where installed)
// reads every frame as built, with nothing malformed and no expert warning.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "tests/ecat_command_builder.h"
#include "tests/ecat_frame_maker.h"
#include "tests/ecat_sim_exchange.h"
#include "qel_test_support/ecat_tshark.h"

namespace {

using ecat_test::Bytes;
using ecat_test::CommandPtr;
using ecat_test::CyclicCmd;
using ecat_test::FrameMaster;
using ecat_test::InitCmd;
using ecat_test::Numbers;
using ecat_test::SimExchange;


// What the dissector should see of one frame.
struct Seen {
  // Holds one entry per frame, as a vector so that it compares directly with the numbers parsed
  // from the dissector's field.
  std::vector<uint32_t> ethercatLength;
  std::vector<uint32_t> indexes;   // ecat.idx of every datagram
  // Zero for every datagram of a frame as sent; for its answer, the counter of each command.
  std::vector<uint32_t> counters;  // ecat.cnt
};

// Master commands of one frame, each expecting its working counter.
struct FrameCase {
  const char* text;
  std::vector<CommandPtr> commands;
};

std::vector<FrameCase> Script() {
  std::vector<FrameCase> script;
  // The last argument is the working counter the command expects, so the walk itself checks how
  // many slaves answered.
  auto read = [](uint8_t cmd, uint16_t adp, uint16_t ado, uint32_t length, uint16_t wkc) {
    return InitCmd().Cmd(cmd).Adp(adp).Ado(ado).LengthOnly(length).Cnt(wkc).Build(ECAT_CMD_KIND_ACYCLIC);
  };
  auto write = [](uint16_t adp, uint16_t ado, uint32_t length) {
    return InitCmd().Cmd(ECAT_CMD_FPWR).Adp(adp).Ado(ado).Data(Bytes(length, 0x5A)).Cnt(1).Build(ECAT_CMD_KIND_ACYCLIC);
  };
  FrameCase registers{"register reads", {}};
  registers.commands.push_back(read(ECAT_CMD_FPRD, 0x1001, 0x0130, 2, 1));
  // A position address is raised by one in each slave, and the slave that sees 0 answers. 0xFFFF
  // is 0 only after the first slave has raised it, hence the second slave.
  registers.commands.push_back(read(ECAT_CMD_APRD, 0xFFFF, 0x0010, 2, 1));  // the second slave by position
  // A broadcast read is counted by every slave it passes, so the expected counter 3 has to match
  // the three slaves of the segment.
  registers.commands.push_back(read(ECAT_CMD_BRD, 0, 0x0130, 2, 3));
  script.push_back(std::move(registers));

  FrameCase init{"init command", {}};
  init.commands.push_back(InitCmd()
                              .Cmd(ECAT_CMD_FPWR)
                              .Adp(0x1003)
                              .Ado(0x0120)
                              .Transition(0x0102)
                              .Data({0x02, 0x00})
                              .Cnt(1)
                              .Build(ECAT_CMD_KIND_INIT));
  script.push_back(std::move(init));

  // Unmapped logical addresses: no slave counts.
  FrameCase cyclic{"cyclic commands", {}};
  cyclic.commands.push_back(CyclicCmd().Cmd(ECAT_CMD_LRD).Addr(0x00010000).State(8).DataLength(6).Cnt(0).Build());
  cyclic.commands.push_back(CyclicCmd().Cmd(ECAT_CMD_LRW).Addr(0x00010010).State(8).DataLength(3).Cnt(0).Build());
  script.push_back(std::move(cyclic));

  // The first two datagrams take 612 bytes each, which makes a frame of 16 + 1224 = 1240 bytes.
  // The third needs 412 more, and 1652 is past 1514, so it travels in a second frame.
  FrameCase large{"two frames of writes", {}};
  large.commands.push_back(write(0x1001, 0x1000, 600));
  large.commands.push_back(write(0x1002, 0x1000, 600));
  large.commands.push_back(write(0x1003, 0x1000, 400));
  script.push_back(std::move(large));
  return script;
}

// The process id keeps test runs that share a temporary directory from overwriting each other's
// capture.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "/ecatframe_" + std::to_string(getpid()) + "_" + name;
}

TEST(FrameOnTheSegment, BuiltFramesAreAnsweredWalkedAndReadByTheDissector) {
  SimExchange segment(3);
  const std::string path = TempPath("frames.pcap");
  ASSERT_TRUE(segment.Capture(path));
  FrameMaster master;
  std::vector<Seen> seen;  // per frame sent, then the same for its answer
  uint8_t index = 0x80;
  for (FrameCase& c : Script()) {
    std::vector<EcatCommand*> commands;
    for (const CommandPtr& command : c.commands) commands.push_back(command.get());
    uint32_t first = 0;
    // Each pass sends one frame that starts at the first command not yet sent. The builder reports
    // how many it packed, and the walk gets exactly that part of the list, since it pairs datagram
    // k with entry k.
    while (first < commands.size()) {
      uint8_t frame[1514];
      uint32_t length = 0, packed = 0;
      const uint32_t code = EcatFrameBuildEthernetFrame(master.get(), commands.data() + first,
                                                        static_cast<uint32_t>(commands.size() - first), index, frame,
                                                        sizeof frame, &length, &packed);
      // The builder returns 1 when commands remain, as the large case does on its first frame.
      // That is no failure, so the test looks for failure codes instead of comparing with 0.
      ASSERT_FALSE(ECAT_FAILED(code)) << c.text;
      Bytes answer = segment.Send(frame, length);
      ASSERT_EQ(answer.size(), length) << c.text;
      uint8_t answered = 0;
      ASSERT_EQ(EcatFrameGetCommandIndex(answer.data(), static_cast<uint32_t>(answer.size()), &answered), 1u) << c.text;
      EXPECT_EQ(answered, index) << c.text;
      EXPECT_EQ(EcatMasterProcessFrame(master.get(), answer.data(), static_cast<uint32_t>(answer.size()),
                                       commands.data() + first, packed),
                0u)
          << c.text;

      std::vector<uint32_t> indexes, sent, received;
      for (uint32_t k = 0; k < packed; ++k) {
        // All datagrams of one frame carry the same index, so it is repeated once per packed
        // command.
        indexes.push_back(index);
        sent.push_back(0);
        EcatCommand* command = commands[first + k];
        received.push_back(command->kind == ECAT_CMD_KIND_CYCLIC ? command->cyclic.cnt : command->init.cnt);
      }
      const std::vector<uint32_t> ethercatLength = {length - 16};
      seen.push_back({ethercatLength, indexes, sent});
      // Two records per pass, the sent frame first and then its answer, in the order the capture
      // is expected to hold them. The comparison at the end goes by position alone.
      seen.push_back({ethercatLength, indexes, received});
      first += packed;
      ++index;
    }
  }
  for (const auto& line : master.Take()) ADD_FAILURE() << "trace: " << line.message;
  ASSERT_TRUE(segment.StopCapture());
  // The script makes 1 + 1 + 1 + 2 = 5 frames, and each leaves a sent and an answered record.
  ASSERT_EQ(seen.size(), 10u);

  std::vector<ecat_test::TsharkFrame> frames;
  std::string why;
  const bool ran = ecat_test::Tshark(path, {"ecatf.length", "ecat.idx", "ecat.cnt"}, &frames, &why);
  // Removed before the skip below, so that the capture does not stay behind when the dissector
  // could not run.
  std::remove(path.c_str());
  // The build and walk checks above have already run by now; only the comparison with the
  // dissector is skipped.
  if (!ran) GTEST_SKIP() << why << "; the dissector's view is not checked";
  ASSERT_EQ(frames.size(), seen.size());
  for (size_t record = 0; record < frames.size(); ++record) {
    const ecat_test::TsharkFrame& f = frames[record];
    SCOPED_TRACE(record);
    EXPECT_FALSE(f.malformed);
    EXPECT_FALSE(f.expertWarning);
    EXPECT_EQ(Numbers(f.fields[0]), seen[record].ethercatLength);
    EXPECT_EQ(Numbers(f.fields[1]), seen[record].indexes);
    EXPECT_EQ(Numbers(f.fields[2]), seen[record].counters);
  }
}

}  // namespace
