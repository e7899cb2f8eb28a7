// Raw datagrams: records and their parts, and lists sent through a master
// whose driver is a simulated segment of two slaves.
#include "src_impl/ecatmaster_impl/ecatrawcommand.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "src_impl/ecatsendscheduler/ecatsendscheduler_testbench.h"

namespace {

using ecat_test::SchedulerBench;
using ecat_test::WireDatagram;
using ecatsim::Delivery;

// Checks the raw-datagram records first by themselves and then through a scheduler bench with
// simulated slaves. Records are held in smart pointers that destroy them through the interface,
// and tables of cases drive the size, index and working-counter checks. The sending tests share a
// fixture that sends a list and then takes the frames the bench recorded, so what went out can be
// compared with what the records show afterwards.
struct Deleter {
  void operator()(EcatMasterCommand* c) const { EcatMasterCommandDestroyCommand(c); }
};
using RawPtr = std::unique_ptr<EcatMasterCommand, Deleter>;

// A broadcast read of the AL status register (two slaves answer).
RawPtr AlStatusRead(uint32_t flags, uint16_t length = 2) {
  // Stays null if the creation fails; the smart pointer then holds nothing and calls no deleter.
  EcatMasterCommand* c = nullptr;
  EXPECT_EQ(EcatMasterCommandCreateCommand(0x01300000u, ECAT_CMD_BRD, length, flags, &c), 0u);
  return RawPtr(c);
}

uint16_t LengthWord(const uint8_t* header) { return static_cast<uint16_t>(header[6] | (header[7] << 8)); }

// Each row runs a Set and then a Get on the same selector, so one table shows both directions
// agreeing on what exists and how large it is. The two records are shared by the rows, and the
// checks after the loop depend on the working-counter row having run.
TEST(RawCommand, PartsAreSelectedSizedAndRefused) {
  RawPtr keep = AlStatusRead(ECAT_RAW_KEEP_ANSWER | ECAT_RAW_ENDS_FRAME, 4);
  RawPtr plain = AlStatusRead(0, 4);
  EXPECT_EQ(LengthWord(keep->requestHeader), 0x8004u);
  EXPECT_EQ(LengthWord(plain->requestHeader), 0x0004u);
  uint8_t buffer[16] = {};
  uint32_t length = 0;
  // getOut is the part's size where the selection is valid, even if getIn was too small, and stays
  // equal to getIn where the selection is refused: 9 offered for a header comes back as 10, while
  // 16 offered for no part stays 16.
  struct Case {
    EcatMasterCommand* command;
    uint32_t which;
    uint32_t setLength;
    uint32_t setCode;
    uint32_t getIn;
    uint32_t getCode;
    uint32_t getOut;
    const char* text;
  };
  const Case cases[] = {
      {keep.get(), ECAT_RAW_REQUEST | ECAT_RAW_HEADER, 10, 0, 10, 0, 10, "request header"},
      {keep.get(), ECAT_RAW_ANSWER | ECAT_RAW_HEADER, 11, ECAT_E_BUFFERSIZE, 9, ECAT_E_BUFFERSIZE, 10, "answer header"},
      {keep.get(), ECAT_RAW_REQUEST | ECAT_RAW_DATA, 5, ECAT_E_BUFFERSIZE, 4, 0, 4, "request data"},
      {keep.get(), ECAT_RAW_ANSWER | ECAT_RAW_DATA, 4, 0, 3, ECAT_E_BUFFERSIZE, 4, "kept answer data"},
      {plain.get(), ECAT_RAW_ANSWER | ECAT_RAW_DATA, 4, ECAT_E_INVALIDARG, 16, ECAT_E_INVALIDARG, 16,
       "no answer buffer"},
      {keep.get(), ECAT_RAW_ANSWER | ECAT_RAW_WKC, 2, 0, 2, 0, 2, "answer working counter"},
      {keep.get(), ECAT_RAW_REQUEST, 2, ECAT_E_INVALIDARG, 16, ECAT_E_INVALIDARG, 16, "no part"},
      {keep.get(), ECAT_RAW_HEADER, 2, ECAT_E_INVALIDARG, 16, ECAT_E_INVALIDARG, 16, "no block"},
      {keep.get(), ECAT_RAW_REQUEST | ECAT_RAW_DATA, 0, ECAT_E_INVALIDARG, 16, 0, 4, "set of nothing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EcatMasterCommandSetCommandData(c.command, buffer, c.setLength, c.which), c.setCode) << c.text;
    // The length is both input and output of Get, so it is set anew for each row.
    length = c.getIn;
    EXPECT_EQ(EcatMasterCommandGetCommandData(c.command, buffer, &length, c.which), c.getCode) << c.text;
    EXPECT_EQ(length, c.getOut) << c.text;
  }
  EXPECT_EQ(keep->expectedWkc, 1u) << "an answer's working counter is expected too";
  EXPECT_EQ(plain->expectedWkc, 0u);
  // A header written with another length word gets the record's back.
  const uint8_t header[10] = {ECAT_CMD_BRD, 9, 0, 0, 0x30, 0x01, 0xFF, 0x07, 0, 0};
  // The header carries the length word 0x07FF, but the record was created with 4 data bytes and no
  // frame-end flag, so 0x0004 must come back.
  ASSERT_EQ(EcatMasterCommandSetCommandData(plain.get(), header, sizeof header, ECAT_RAW_REQUEST | ECAT_RAW_HEADER),
            0u);
  EXPECT_EQ(LengthWord(plain->requestHeader), 0x0004u);
  EXPECT_EQ(EcatMasterCommandSetCommandData(nullptr, buffer, 2, ECAT_RAW_REQUEST | ECAT_RAW_WKC),
            ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatMasterCommandGetCommandData(plain.get(), buffer, nullptr, ECAT_RAW_REQUEST | ECAT_RAW_WKC),
            ECAT_E_INVALIDPOINTER);
  EcatMasterCommand* none = nullptr;
  // 2048 is the first length that no longer fits the 11 length bits.
  EXPECT_EQ(EcatMasterCommandCreateCommand(0, ECAT_CMD_BRD, ECAT_RAW_MAX_DATA + 1, 0, &none), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterCommandCreateCommand(0, ECAT_CMD_BRD, 2, 0, nullptr), ECAT_E_INVALIDPOINTER);
}

class RawSend : public ::testing::Test {
 protected:
  RawSend() : bench_(Delivery::Immediate) {}
  uint32_t Send(std::vector<EcatMasterCommand*> list) {
    return EcatMasterCommandSendCommands(bench_.Master(), list.data(), static_cast<uint32_t>(list.size()));
  }
  // Takes the recorded frames out of the bench: the tests rely on each call showing just what was
  // sent since the previous one.
  std::vector<std::vector<WireDatagram>> Frames() {
    std::vector<std::vector<WireDatagram>> frames;
    for (const auto& frame : bench_.TakeSent()) frames.push_back(ecat_test::DatagramsOf(frame));
    return frames;
  }
  SchedulerBench bench_;
};

TEST_F(RawSend, GroupsEndAtTheFrameFlagOrANullEntry) {
  ASSERT_TRUE(bench_.Ready());
  RawPtr a = AlStatusRead(ECAT_RAW_KEEP_ANSWER), b = AlStatusRead(ECAT_RAW_ENDS_FRAME),
         c = AlStatusRead(ECAT_RAW_KEEP_ANSWER);
  // The flag on b closes the first group, and c forms the second by reaching the list's end, hence
  // two frames of 2 and 1 datagrams.
  ASSERT_EQ(Send({a.get(), b.get(), c.get()}), 0u);
  auto frames = Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].size(), 2u);
  EXPECT_EQ(frames[1].size(), 1u);
  // Only the commands created to keep it hold the answer.
  uint16_t wkc = 0;
  uint32_t length = sizeof wkc;
  ASSERT_EQ(EcatMasterCommandGetCommandData(a.get(), &wkc, &length, ECAT_RAW_ANSWER | ECAT_RAW_WKC), 0u);
  EXPECT_EQ(wkc, 2u);
  // Still the zeros from the creation: b was sent and answered like a, but without
  // ECAT_RAW_KEEP_ANSWER nothing is copied back.
  EXPECT_EQ(b->answerWkc, 0u);
  EXPECT_EQ(b->answerHeader[0], 0u);
  EXPECT_EQ(c->answerWkc, 2u);

  // The group holding a is still sent; c behind the null entry is not reached.
  ASSERT_EQ(Send({a.get(), nullptr, c.get()}), 0u);
  frames = Frames();
  ASSERT_EQ(frames.size(), 1u) << "a null entry ends the walk";
  EXPECT_EQ(frames[0].size(), 1u);
  // A null entry at the front is a success that sends nothing, not an error.
  EXPECT_EQ(Send({nullptr, a.get()}), 0u);
  EXPECT_TRUE(Frames().empty());
  EXPECT_EQ(EcatMasterCommandSendCommands(bench_.Master(), nullptr, 1), ECAT_E_INVALIDPOINTER);
}

TEST_F(RawSend, TheMasterNumbersEveryDatagramAndTheRecordsLengthIsSent) {
  ASSERT_TRUE(bench_.Ready());
  struct Case {
    uint8_t index;
    uint16_t lengthWord;
    const char* text;
  };
  // Index 0 would never be answered; 1..127 would be matched to cyclic frames.
  const Case cases[] = {{0, 0x0002, "index 0"}, {5, 0x0002, "a cyclic slot's index"}, {200, 0x07FF, "a long word"}};
  for (const Case& c : cases) {
    RawPtr raw = AlStatusRead(ECAT_RAW_KEEP_ANSWER | ECAT_RAW_ENDS_FRAME);
    // The bytes not listed, the length word among them, start as zero; the length word is filled
    // in from the case below.
    uint8_t header[10] = {ECAT_CMD_BRD, c.index, 0, 0, 0x30, 0x01};
    header[6] = static_cast<uint8_t>(c.lengthWord);
    header[7] = static_cast<uint8_t>(c.lengthWord >> 8);
    ASSERT_EQ(EcatMasterCommandSetCommandData(raw.get(), header, sizeof header, ECAT_RAW_REQUEST | ECAT_RAW_HEADER),
              0u);
    ASSERT_EQ(Send({raw.get()}), 0u) << c.text;
    const auto frames = Frames();
    ASSERT_EQ(frames.size(), 1u) << c.text;
    ASSERT_EQ(frames[0].size(), 1u) << c.text;
    // None of the written indexes 0, 5 and 200 decides this; the number must come from the acyclic
    // range.
    EXPECT_GE(frames[0][0].index, ECAT_SCHEDULER_FIRST_ACYCLIC_INDEX) << c.text;
    // With the word 0x07FF taken at face value this would be 2047 bytes; the record's 2 must win.
    EXPECT_EQ(frames[0][0].data.size(), 2u) << c.text;
    EXPECT_EQ(raw->answerHeader[1], frames[0][0].index) << c.text << ": the index used";
    EXPECT_EQ(LengthWord(raw->answerHeader) & ECAT_RAW_MAX_DATA, 2u) << c.text;
    EXPECT_EQ(raw->answerWkc, 2u) << c.text;
  }
}

TEST_F(RawSend, HeaderOnlyDatagramsAndExpectedWorkingCounters) {
  ASSERT_TRUE(bench_.Ready());
  // With data length 0 neither data buffer is allocated, so this send covers the path with null
  // data pointers.
  RawPtr empty = AlStatusRead(ECAT_RAW_KEEP_ANSWER | ECAT_RAW_ENDS_FRAME, 0);
  ASSERT_EQ(Send({empty.get()}), 0u);
  auto frames = Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0][0].data.empty());
  uint8_t data[4];
  uint32_t length = sizeof data;
  EXPECT_EQ(EcatMasterCommandGetCommandData(empty.get(), data, &length, ECAT_RAW_ANSWER | ECAT_RAW_DATA), 0u);
  // Get reports success and sets the offered 4 to 0.
  EXPECT_EQ(length, 0u);

  struct Case {
    uint16_t expected;
    uint32_t code;
    const char* text;
  };
  const Case cases[] = {{2, 0, "both slaves answer"}, {3, ECAT_E_INVALIDWKC, "one more expected"}};
  for (const Case& c : cases) {
    // A new record for each case, because a written counter stays expected for later sends.
    RawPtr raw = AlStatusRead(ECAT_RAW_KEEP_ANSWER | ECAT_RAW_ENDS_FRAME);
    ASSERT_EQ(EcatMasterCommandSetCommandData(raw.get(), &c.expected, 2, ECAT_RAW_REQUEST | ECAT_RAW_WKC), 0u);
    // Two slaves answer the broadcast read, so expecting 2 passes and expecting 3 makes the whole
    // send fail.
    EXPECT_EQ(Send({raw.get()}), c.code) << c.text;
  }
}

}  // namespace
