// Register access against a simulated segment: the batch primitive's chunks,
// results and modes, the frame-size limit, positions and fixed addresses,
// the status reads, faulty answers that must not write past a slave's place,
// the refusal inside the receive callback, the slave count per side with
// and without cable redundancy, and the port reset. Built once and linked
// with each feature set.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "src_impl/ecatsegmentscanner_impl/ecatsegmentscanner_testbench.h"

namespace {

using ecat_test::RegisterBench;
using ecat_test::RegisterBenchOptions;
using ecat_test::SentDatagram;
using ecatsim::FaultKind;
using ecatsim::FaultRule;
using Bytes = std::vector<uint8_t>;

// Register address at which the tests place their patterns. The expected chunk addresses are
// counted from it, so the second chunk of 1000 bytes starts at 0x13E8.
constexpr uint16_t kRam = 0x1000;

// Steps of 7 modulo 256 repeat only after 256 bytes, so a chunk copied to a wrong offset shows up
// unless the shift is a multiple of 256. Pattern(4, 0x10) gives 10 17 1E 25.
Bytes Pattern(size_t length, uint8_t seed) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// Auto-increment address of a bus position.
uint16_t Position(uint16_t position) { return static_cast<uint16_t>(0u - position); }

// Fills the struct by position, so the argument order here must follow its field order. The data
// pointer is only borrowed: the caller's buffer has to outlive the call that uses the request.
EcatSlaveMemoryRequest Request(uint8_t command, uint16_t address, uint16_t reg, uint16_t length, uint8_t* data) {
  return EcatSlaveMemoryRequest{0, command, address, reg, length, data};
}

// Matches any substring of a message, so a test can check just the part that matters. An empty
// trace gives false, which also satisfies the tests that expect a line to be missing.
bool HasLine(const std::vector<ecat_test::TraceLine>& lines, const std::string& part) {
  for (const auto& line : lines)
    if (line.message.find(part) != std::string::npos) return true;
  return false;
}

// ---- Batch primitive ----

TEST(RegisterBatch, LongRequestsGoOutInChunksOfTheDatagramLimitInOneSend) {
  // Frame size given to the bench and the datagram lengths expected from it; 0 stands for no
  // configured size.
  struct Case {
    const char* text;
    uint16_t frameSize;
    std::vector<uint16_t> chunks;
  };
  // Each list adds up to the 3000 bytes requested. A frame with one datagram carries 28 bytes
  // besides the data: 14 Ethernet header, 2 EtherCAT header, 10 datagram header and 2 working
  // counter. So 1028 leaves 1000, and 1514 leaves 1486; twice 1486 is 2972, with 28 left for the
  // last chunk.
  const Case cases[] = {
      {"frame size 1028: chunks of 1000", 1028, {1000, 1000, 1000}},
      {"no frame size and no limit: chunks of 1486", 0, {1486, 1486, 28}},
  };
  for (const Case& c : cases) {
    RegisterBenchOptions options;
    options.maxFrameSize = c.frameSize;
    // The frame size is a construction option, so each case needs a bench of its own.
    RegisterBench bench(options);
    ASSERT_TRUE(bench.Ready()) << c.text;
    const Bytes ram = Pattern(3000, 3);
    bench.SetMemory(1, kRam, ram);
    Bytes buffer(3000);
    EcatSlaveMemoryRequest request = Request(ECAT_CMD_APRD, Position(1), kRam, 3000, buffer.data());
    // One result for the whole request, although it is sent as three datagrams.
    uint32_t result = 0;
    EXPECT_EQ(EcatMasterSlaveMemoryReadWriteEx(bench.Master(), 1, &request, 0, &result), 0u) << c.text;
    EXPECT_EQ(result, 0u) << c.text;
    EXPECT_EQ(buffer, ram) << c.text;
    const std::vector<SentDatagram> sent = bench.TakeSent();
    ASSERT_EQ(sent.size(), c.chunks.size()) << c.text;
    // Running start of the chunk. Every datagram keeps the same slave address and only the
    // register address advances, by the length of the chunk before it.
    uint16_t offset = 0;
    for (size_t k = 0; k < sent.size(); ++k) {
      EXPECT_EQ(sent[k].command, ECAT_CMD_APRD) << c.text;
      EXPECT_EQ(sent[k].adp, 0xFFFFu) << c.text;
      EXPECT_EQ(sent[k].ado, kRam + offset) << c.text << " chunk " << k;
      EXPECT_EQ(sent[k].data.size(), c.chunks[k]) << c.text << " chunk " << k;
      offset = static_cast<uint16_t>(offset + c.chunks[k]);
    }
  }
}

// Three slaves on the bus, a fourth position nobody answers.
class Batch : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. The seeds 0x00, 0x10 and 0x20 give each
  // slave different bytes, so data from the wrong slave is noticed. The trace is emptied last so
  // that lines from the setup cannot satisfy a later check.
  void SetUp() override {
    ASSERT_TRUE(bench.Ready());
    for (size_t k = 0; k < 3; ++k) bench.SetMemory(k, kRam, Pattern(4, static_cast<uint8_t>(0x10 * k)));
    bench.TakeTrace();
  }
  // Reads 4 bytes of RAM from the given positions.
  std::vector<EcatSlaveMemoryRequest> Reads(const std::vector<uint16_t>& positions) {
    // Zeroes the buffer and may move it, so the requests of an earlier call must not be used after
    // this one. The requests point into it at steps of 4 bytes, which is why it gets its full size
    // before any address is taken.
    buffer.assign(4 * positions.size(), 0);
    std::vector<EcatSlaveMemoryRequest> requests;
    for (size_t i = 0; i < positions.size(); ++i)
      requests.push_back(Request(ECAT_CMD_APRD, Position(positions[i]), kRam, 4, &buffer[4 * i]));
    return requests;
  }
  RegisterBench bench;
  Bytes buffer;
};

// Position 3 goes out as address 0xFFFD, which none of the three slaves answers. One failed entry
// does not fail the call: the code stays 0 and only the result of that entry tells of the absence.
TEST_F(Batch, AnAbsentSlaveGets801AAndTheOthersAreRead) {
  std::vector<EcatSlaveMemoryRequest> requests = Reads({0, 1, 2, 3});
  uint32_t results[4] = {0, 0, 0, 0};
  EXPECT_EQ(EcatMasterSlaveMemoryReadWriteEx(bench.Master(), 4, requests.data(), 0, results), 0u);
  EXPECT_EQ(results[0], 0u);
  EXPECT_EQ(results[1], 0u);
  EXPECT_EQ(results[2], 0u);
  EXPECT_EQ(results[3], ECAT_E_INVALIDWKC);
  // Bytes 4 to 7 are the place of the second request, so slave 1's pattern 10 17 1E 25 must be
  // there.
  EXPECT_EQ(Bytes(buffer.begin() + 4, buffer.begin() + 8), Pattern(4, 0x10));
  // Expected counter 1 and the batch's comment: the absent slave's datagram
  // is reported with them.
  const auto trace = bench.TakeTrace();
  EXPECT_TRUE(HasLine(trace, "Slave register read/write) (received value is #0)"));
}

// The results are input as well as output. An entry that already holds a code with bit 15 set,
// such as 0x8123, gets no datagram and keeps its code. A caller therefore has to zero the entries
// it wants served.
TEST_F(Batch, AResultWithTheErrorBitLeavesItsSlaveOut) {
  std::vector<EcatSlaveMemoryRequest> requests = Reads({0, 1, 2});
  uint32_t results[3] = {0, 0x8123u, 0};
  EXPECT_EQ(EcatMasterSlaveMemoryReadWriteEx(bench.Master(), 3, requests.data(), 0, results), 0u);
  EXPECT_EQ(results[1], 0x8123u);
  // Two datagrams for three requests: the middle one was never sent, and its place keeps the zeros
  // from Reads.
  EXPECT_EQ(bench.TakeSent().size(), 2u);
  EXPECT_EQ(Bytes(buffer.begin() + 4, buffer.begin() + 8), Bytes(4, 0));
}

// Neither position 5 nor 6 exists. With no request succeeding, the call itself returns the working
// counter error instead of 0 and traces it once more as a failure of the whole batch.
TEST_F(Batch, EveryResultFailedGivesTheSendsCodeAndATrace) {
  std::vector<EcatSlaveMemoryRequest> requests = Reads({5, 6});
  uint32_t results[2] = {0, 0};
  EXPECT_EQ(EcatMasterSlaveMemoryReadWriteEx(bench.Master(), 2, requests.data(), 0, results), ECAT_E_INVALIDWKC);
  EXPECT_EQ(results[0], ECAT_E_INVALIDWKC);
  EXPECT_TRUE(HasLine(bench.TakeTrace(), "Couldn't read/write slave memory: Error code 0x801A."));
}

// Without a results array the caller sees only the return code, and the mode decides what a
// partial success means: mode 0 asks for every datagram to be answered, mode 1 is content with
// one.
TEST_F(Batch, ModeOneWithoutResultsIsDoneWhenAnyDatagramReachedItsSlave) {
  struct Case {
    const char* text;
    std::vector<uint16_t> positions;
    uint32_t mode;
    uint32_t code;
  };
  // The first two rows send the same requests, of which only position 1 is answered, and differ in
  // the mode alone: 0 for mode 1, an error for mode 0. The third row shows that mode 1 still fails
  // when nobody answers.
  const Case cases[] = {
      {"only the second of three answers, mode 1", {5, 1, 6}, 1, 0},
      {"only the second of three answers, mode 0", {5, 1, 6}, 0, ECAT_E_INVALIDWKC},
      {"none answers, mode 1", {5, 6, 7}, 1, ECAT_E_INVALIDWKC},
      {"all answer, mode 0", {0, 1, 2}, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<EcatSlaveMemoryRequest> requests = Reads(c.positions);
    EXPECT_EQ(EcatMasterSlaveMemoryReadWrite(bench.Master(), static_cast<uint32_t>(requests.size()), requests.data(),
                                             c.mode),
              c.code)
        << c.text;
  }
}

TEST_F(Batch, NothingToSendIsRefused) {
  std::vector<EcatSlaveMemoryRequest> requests = Reads({0, 1});
  // With both requests skipped nothing is left to send, which is refused in the same way as a
  // count of 0. A null request list has a different code, ECAT_E_INVALIDPOINTER.
  requests[0].skip = 1;
  requests[1].skip = 1;
  EXPECT_EQ(EcatMasterSlaveMemoryReadWrite(bench.Master(), 2, requests.data(), 0), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterSlaveMemoryReadWrite(bench.Master(), 0, requests.data(), 0), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterSlaveMemoryReadWrite(bench.Master(), 1, nullptr, 0), ECAT_E_INVALIDPOINTER);
  // A range past 0xFFFF would wrap onto the low registers.
  requests = Reads({0});
  // Four bytes from 0xFFFE would end at 0x10001, beyond the 16-bit register range.
  requests[0].reg = 0xFFFE;
  EXPECT_EQ(EcatMasterSlaveMemoryReadWrite(bench.Master(), 1, requests.data(), 0), ECAT_E_INVALIDARG);
  // Covers all the calls above: each was refused before a datagram went out.
  EXPECT_TRUE(bench.TakeSent().empty());
}

TEST_F(Batch, AStoppingMasterIsNotTraced) {
  std::vector<EcatSlaveMemoryRequest> requests = Reads({0});
  // With the exit flag set the call returns ECAT_E_ABORTED. That is an expected end, so the line a
  // failed batch would trace must not appear.
  __atomic_store_n(&bench.Master()->exitFlag, uint8_t{1}, __ATOMIC_RELEASE);
  EXPECT_EQ(EcatMasterSlaveMemoryReadWrite(bench.Master(), 1, requests.data(), 0), ECAT_E_ABORTED);
  __atomic_store_n(&bench.Master()->exitFlag, uint8_t{0}, __ATOMIC_RELEASE);
  EXPECT_FALSE(HasLine(bench.TakeTrace(), "Couldn't read/write"));
}

// Built by hand, since this case needs a master created with no adapter. The checks after creation
// are non-fatal ones, so EcatMasterDestroy is reached even if one of them fails.
TEST(RegisterBatchAlone, AMasterWithoutAdapterIsNotConnected) {
  EcatMaster* master = EcatMasterCreate(nullptr);
  ASSERT_NE(master, nullptr);
  uint8_t byte = 0;
  EcatSlaveMemoryRequest request = Request(ECAT_CMD_APRD, 0, kRam, 1, &byte);
  EXPECT_EQ(EcatMasterSlaveMemoryReadWrite(master, 1, &request, 0), ECAT_E_NOTCONNECTED);
  uint16_t status = 0;
  // The address field serves as a list of one fixed address; its value does not matter, because
  // the missing connection is reported first.
  EXPECT_EQ(EcatSSGetDLStatusByFixAddress(master, 1, &request.address, &status, nullptr), ECAT_E_NOTCONNECTED);
  EcatMasterDestroy(master);
}

// Answers that come back wrong, short or not at all: every slave's bytes
// stay within its place (the buffer is exactly count x length, so ASan sees
// any write past it) and the slaves concerned are reported.
TEST(RegisterBatchFaults, WrongAnswersNeverWritePastASlavesPlace) {
  // A fault and where it strikes: the datagram is an index for the faults aimed at one datagram
  // and -1 for those that hit the frame as a whole.
  struct Case {
    const char* text;
    FaultKind kind;
    int16_t datagram;
    uint32_t value;
  };
  const Case cases[] = {
      {"working counter raised", FaultKind::CorruptWkc, 1, 1},
      {"datagram length changed", FaultKind::CorruptLength, 1, 0},
      {"frame cut short", FaultKind::Truncate, -1, 40},
      {"answer lost", FaultKind::Drop, -1, 0},
      {"data bit flipped", FaultKind::CorruptData, 2, 0},
  };
  for (const Case& c : cases) {
    RegisterBench bench;
    ASSERT_TRUE(bench.Ready()) << c.text;
    for (size_t k = 0; k < 3; ++k) bench.SetMemory(k, kRam, Pattern(6, static_cast<uint8_t>(k)));
    FaultRule rule;
    rule.kind = c.kind;
    rule.datagram = c.datagram;
    rule.value = c.value;
    ASSERT_EQ(bench.Driver().AddFault(rule), ecatsim::SimStatus::Ok) << c.text;
    auto buffer = std::make_unique<uint8_t[]>(18);
    uint32_t results[3] = {0, 0, 0};
    // Null positions mean slaves 0 to 2, with 6 bytes each for the 18 of the buffer. The return
    // code is only printed on failure; the check rests on the individual results.
    const uint32_t code = EcatReadRegisterMemoryFromSlavesEx(bench.Master(), 3, nullptr, kRam, 6, buffer.get(), 0,
                                                             results);
    bool anyFailed = false;
    for (uint32_t r : results) anyFailed = anyFailed || ECAT_FAILED(r);
    // A flipped data bit leaves the length and working counter as expected, so no result has to
    // fail in that case. It still runs for the sake of the buffer bounds.
    EXPECT_TRUE(anyFailed || c.kind == FaultKind::CorruptData) << c.text << " code " << std::hex << code;
  }
}

// ---- Register blocks ----

TEST(RegisterBlocks, TheFrameSizeLimitIsTheSmallerOfTheConfiguredSizes) {
  // A null trace marks a request that must succeed; otherwise it is the text the refusal has to
  // contain.
  struct Case {
    const char* text;
    uint16_t frameSize;
    uint32_t background;
    uint32_t length;
    uint32_t code;
    const char* trace;
  };
  // The size needed is the data plus 28 bytes, and the smaller non-zero limit applies. So 1487
  // needs 1515 against 1514, 173 needs 201 against 200, 172 needs exactly 200 and passes, and 73
  // needs 101 against 100. With both limits at 0, 3000 bytes go through.
  const Case cases[] = {
      {"1486 bytes fit 1514", 1514, 0, 1486, 0, nullptr},
      {"1487 bytes need 1515", 1514, 0, 1487, ECAT_E_FRAMESIZELIMIT,
       "Request for reading memory register from slave (StartAddr 0x1000) contains 1487 bytes of data and requires "
       "EtherCAT frame size 1515 bytes. Actual frame size limit is 1514 bytes. Please increase frame size limits."},
      {"no limit at all", 0, 0, 3000, 0, nullptr},
      {"background limit below the frame", 1514, 200, 173, ECAT_E_FRAMESIZELIMIT, "limit is 200 bytes"},
      {"background limit met", 1514, 200, 172, 0, nullptr},
      {"background limit without a frame size", 0, 100, 73, ECAT_E_FRAMESIZELIMIT, "limit is 100 bytes"},
  };
  for (const Case& c : cases) {
    RegisterBenchOptions options;
    options.maxFrameSize = c.frameSize;
    RegisterBench bench(options);
    ASSERT_TRUE(bench.Ready()) << c.text;
    // Set on the running master's parameters, after the bench is ready, so the limit is taken into
    // account at the time of the request.
    bench.Params().busloadBgSizeLimit = c.background;
    bench.TakeTrace();
    Bytes buffer(c.length);
    EXPECT_EQ(EcatReadRegisterMemoryFromSlaves(bench.Master(), 1, nullptr, kRam, c.length, buffer.data()), c.code)
        << c.text;
    const auto trace = bench.TakeTrace();
    if (c.trace != nullptr) {
      EXPECT_TRUE(HasLine(trace, c.trace)) << c.text;
      EXPECT_TRUE(bench.TakeSent().empty()) << c.text;
      Bytes write(c.length);
      // The address list is null on purpose. The expected code is still the one for the frame
      // size, so the size must be tested before the list is.
      EXPECT_EQ(EcatWriteRegisterMemoryToSlavesByFixAddr(bench.Master(), 1, nullptr, kRam, c.length, write.data(),
                                                         nullptr),
                c.code)
          << c.text << ": the write checks first, too";
    }
  }
}

TEST(RegisterBlocks, PositionsAndFixedAddressesReachTheirSlaves) {
  RegisterBench bench;
  ASSERT_TRUE(bench.Ready());
  // Null positions: 0..count-1.
  Bytes stations(6, 0xAA);
  EXPECT_EQ(EcatReadRegisterMemoryFromSlaves(bench.Master(), 3, nullptr, ecatsim::kRegStationAddress, 2,
                                             stations.data()),
            0u);
  // Station addresses 0x1001 to 0x1003, low byte first, in the order of the bus.
  EXPECT_EQ(stations, (Bytes{0x01, 0x10, 0x02, 0x10, 0x03, 0x10}));
  // 0xFFFF leaves a slave out; its place is zeroed all the same.
  const uint16_t positions[] = {2, 0xFFFF, 0};
  // Filled with 0xAA so that a place left untouched differs from one that was zeroed.
  Bytes some(6, 0xAA);
  EXPECT_EQ(EcatReadRegisterMemoryFromSlaves(bench.Master(), 3, positions, ecatsim::kRegStationAddress, 2,
                                             some.data()),
            0u);
  EXPECT_EQ(some, (Bytes{0x03, 0x10, 0x00, 0x00, 0x01, 0x10}));
  // Writes by position and by fixed address, read back by fixed address.
  Bytes data = Pattern(6, 0x40);
  // The data follows the order of the list, not of the bus: the first two bytes go to position 2
  // and the last two to position 0.
  const uint16_t backwards[] = {2, 1, 0};
  EXPECT_EQ(EcatWriteRegisterMemoryToSlaves(bench.Master(), 3, backwards, kRam, 2, data.data(), nullptr), 0u);
  EXPECT_EQ(bench.Memory(2, kRam, 2), Bytes(data.begin(), data.begin() + 2));
  EXPECT_EQ(bench.Memory(0, kRam, 2), Bytes(data.begin() + 4, data.begin() + 6));
  // The first address belongs to the second slave, the other to nobody. The write takes only the
  // first, since its count is 1; the read below takes both.
  const uint16_t addresses[] = {0x1002, 0x1009};
  Bytes two = {0x5A, 0xA5};
  uint32_t results[2] = {0, 0};
  EXPECT_EQ(EcatWriteRegisterMemoryToSlavesByFixAddr(bench.Master(), 1, addresses, kRam + 8, 2, two.data(), nullptr),
            0u);
  Bytes back(4, 0xEE);
  EXPECT_EQ(EcatReadRegisterMemoryFromSlavesByFixAddr(bench.Master(), 2, addresses, kRam + 8, 2, back.data(), results),
            0u);
  // The absent slave's bytes change from 0xEE to 0, so a caller never finds old buffer content
  // there. The call returned 0 because one of the two answered, and only the second result shows
  // the failure.
  EXPECT_EQ(back, (Bytes{0x5A, 0xA5, 0, 0}));
  EXPECT_EQ(results[1], ECAT_E_INVALIDWKC);
  const std::vector<SentDatagram> sent = bench.TakeSent();
  ASSERT_FALSE(sent.empty());
  // With fixed addressing the datagram carries the station address itself, not a negated position.
  EXPECT_EQ(sent.back().command, ECAT_CMD_FPRD);
  EXPECT_EQ(sent.back().adp, 0x1009u);
}

TEST(RegisterBlocks, BadArgumentsAreRefusedBeforeAnyFrame) {
  RegisterBench bench;
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  Bytes buffer(16);
  const uint16_t addresses[] = {0x1001};
  struct Case {
    const char* text;
    uint32_t code;
    uint32_t got;
  };
  // The calls run while this table is being built, in the order written; the loop below only
  // compares their stored codes. Only the null master gives ECAT_E_INVALIDPOINTER.
  const Case cases[] = {
      {"fixed: null list", ECAT_E_INVALIDARG,
       EcatReadRegisterMemoryFromSlavesByFixAddr(m, 1, nullptr, kRam, 2, buffer.data(), nullptr)},
      {"fixed: count 0", ECAT_E_INVALIDARG,
       EcatReadRegisterMemoryFromSlavesByFixAddr(m, 0, addresses, kRam, 2, buffer.data(), nullptr)},
      {"fixed: length 0", ECAT_E_INVALIDARG,
       EcatWriteRegisterMemoryToSlavesByFixAddr(m, 1, addresses, kRam, 0, buffer.data(), nullptr)},
      {"fixed: null buffer", ECAT_E_INVALIDARG,
       EcatReadRegisterMemoryFromSlavesByFixAddr(m, 1, addresses, kRam, 2, nullptr, nullptr)},
      {"position: null buffer", ECAT_E_INVALIDARG, EcatReadRegisterMemoryFromSlaves(m, 1, nullptr, kRam, 2, nullptr)},
      {"position: count 0", ECAT_E_INVALIDARG, EcatReadRegisterMemoryFromSlaves(m, 0, nullptr, kRam, 2, buffer.data())},
      {"DL info of nobody", ECAT_E_INVALIDARG, EcatSSGetDLInfo(m, 0, nullptr, nullptr, nullptr)},
      {"null master", ECAT_E_INVALIDPOINTER, EcatReadRegisterMemoryFromSlaves(nullptr, 1, nullptr, kRam, 2, buffer.data())},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.code) << c.text;
  // Without any frame-size limit a length past 16 bits is still refused.
  m->maxFrameSize = 0;
  m->maxDatagramData = 0;
  Bytes large(0x10004);
  EXPECT_EQ(EcatReadRegisterMemoryFromSlavesEx(m, 1, nullptr, 0, 0x10004u, large.data(), 0, nullptr),
            ECAT_E_INVALIDARG);
  EXPECT_TRUE(bench.TakeSent().empty());
}

TEST(RegisterStatus, StatusReadsMatchTheSlavesRegisters) {
  RegisterBench bench;
  ASSERT_TRUE(bench.Ready());
  // The state register is two bytes, low byte first. Slave 1 alone is put in SAFEOP, so a mix-up
  // of the slaves shows in the states read back.
  const uint8_t safeOp[] = {ECAT_STATE_SAFEOP, 0};
  bench.Segment().Write(1, ecatsim::kRegAlStatus, safeOp);
  EcatMaster* m = bench.Master();
  const uint16_t positions[] = {0, 1, 2};
  const uint16_t addresses[] = {0x1001, 0x1002, 0x1003};
  uint16_t dlStatus[3] = {};
  uint16_t dlStatusFixed[3] = {};
  EcatDLInfo info[3] = {};
  EcatDLInfo infoFixed[3] = {};
  uint8_t al[3] = {0xEE, 0xEE, 0xEE};
  EXPECT_EQ(EcatSSGetDLStatus(m, 3, positions, dlStatus, nullptr), 0u);
  EXPECT_EQ(EcatSSGetDLStatusByFixAddress(m, 3, addresses, dlStatusFixed, nullptr), 0u);
  EXPECT_EQ(EcatSSGetDLInfo(m, 3, nullptr, info, nullptr), 0u);
  EXPECT_EQ(EcatSSGetDLInfoByFixAddress(m, 3, addresses, infoFixed, nullptr), 0u);
  EXPECT_EQ(EcatSSGetSlaveStateByPosAddr(m, 3, positions, al, nullptr), 0u);
  for (size_t k = 0; k < 3; ++k) {
    const Bytes status = bench.Memory(k, ecatsim::kRegDlStatus, 2);
    // The expected value is put together from the simulated memory, low byte first, and the
    // fixed-address read must agree with the read by position.
    EXPECT_EQ(dlStatus[k], status[0] | (status[1] << 8)) << k;
    EXPECT_EQ(dlStatusFixed[k], dlStatus[k]) << k;
    // The info block starts at register 0 and is compared byte for byte, so EcatDLInfo must keep
    // the layout of the registers, without padding of its own.
    const Bytes dl = bench.Memory(k, 0, sizeof(EcatDLInfo));
    EXPECT_EQ(0, std::memcmp(&info[k], dl.data(), dl.size())) << k;
    EXPECT_EQ(0, std::memcmp(&infoFixed[k], dl.data(), dl.size())) << k;
    EXPECT_EQ(al[k], k == 1 ? ECAT_STATE_SAFEOP : ECAT_STATE_INIT) << k;
  }
  // The by-address reads name their datagrams.
  bench.TakeTrace();
  const uint16_t absent[] = {0x1009};
  uint32_t result = 0;
  EXPECT_EQ(EcatSSGetDLStatusByFixAddress(m, 1, absent, dlStatus, &result), ECAT_E_INVALIDWKC);
  // Must be cleared between the calls: it now holds an error, and an entry with the error bit set
  // on entry would leave the slave out, so no datagram would be sent or traced.
  result = 0;
  EXPECT_EQ(EcatSSGetDLInfoByFixAddress(m, 1, absent, info, &result), ECAT_E_INVALIDWKC);
  const auto trace = bench.TakeTrace();
  EXPECT_TRUE(HasLine(trace, "Read DL status)"));
  EXPECT_TRUE(HasLine(trace, "Read DL info)"));
  EXPECT_EQ(dlStatus[0], 0u);
}

// A read from inside the receive callback would wait for an answer only
// that callback can deliver.
TEST(RegisterRefusal, TheReceiveCallbackIsRefused) {
  RegisterBench bench;
  ASSERT_TRUE(bench.Ready());
  // Static because the hook is a plain function pointer, so the lambda cannot capture a local. It
  // is set to 0 again below, as a static keeps its value when the test is repeated in one process.
  static uint32_t inside = 0;
  inside = 0;
  EcatFrameHooks hooks{};
  // Runs while the answer to the cyclic command is being handled, tries a blocking read from there
  // and keeps its code. The code passed in is returned unchanged so that the cyclic command itself
  // is not disturbed.
  hooks.cyclicAnswer = [](EcatMaster* master, EcatCommand*, const uint8_t*, uint16_t, uint16_t, uint32_t code) {
    uint8_t state = 0;
    inside = EcatSSGetSlaveStateByPosAddr(master, 1, nullptr, &state, nullptr);
    return code;
  };
  bench.Master()->frameHooks = &hooks;
  EcatCommand* cyclic = nullptr;
  ASSERT_EQ(EcatCommandCyclicCreate(&cyclic), 0u);
  // A one-byte broadcast read, enough to bring one cyclic answer to the hook. The flags name the
  // fields that are set; the address field adp is among them and stays 0 from the initialization.
  DescCyclicCmd desc{};
  desc.states[0] = ECAT_STATE_INIT;
  desc.stateCount = 1;
  desc.cmd = ECAT_CMD_BRD;
  desc.address.physical.ado = ecatsim::kRegAlStatus;
  desc.dataLength = 1;
  desc.flags = DESC_CMD_STATE | DESC_CMD_CMD | DESC_CMD_ADP | DESC_CMD_ADO | DESC_CMD_DATA_LENGTH;
  ASSERT_EQ(EcatCommandCyclicSetParams(cyclic, &desc), 0u);
  EXPECT_EQ(EcatMasterSendFrame(bench.Master(), &cyclic, 1, ECAT_PRIORITY_CYCLIC_READ, 1, ECAT_ADAPTER_DEFAULT, nullptr),
            0u);
  // Checked right after the send, so the answer has to be handled within that call. If the hook
  // had not run, the value would still be 0 and the check would fail.
  EXPECT_EQ(inside, ECAT_E_INVALIDARG);
  EcatCommandDestroy(cyclic);
  // The hooks are a local declared after the bench and are destroyed before it, so the master must
  // not keep the pointer. The read below then shows that the same call works outside the callback.
  bench.Master()->frameHooks = nullptr;
  uint8_t state = 0;
  EXPECT_EQ(EcatSSGetSlaveStateByPosAddr(bench.Master(), 1, nullptr, &state, nullptr), 0u);
}

// ---- Bus ----

struct Counted {
  uint32_t code;
  uint16_t total, main, redundant;
};

// Starts from zeros, so a count that fails early without writing its outputs is seen as 0.
Counted Count(RegisterBench& bench) {
  Counted c{};
  c.code = EcatSSScanSlaveCount(bench.Master(), &c.total, &c.main, &c.redundant);
  return c;
}

TEST(SlaveCount, EachSideIsCountedAndTheNetworkStateKeptApart) {
  struct Case {
    const char* text;
    bool ring;
    bool redundancy;
    int brokenCable;  // -1: none
    bool linkDown;
    Counted expected;
    uint16_t network;
  };
  // On the broken ring each side sees its own part: 1 slave from the main side and 2 from the
  // redundant one, 3 in total. With the link down, a redundant master reports success with no
  // slaves, while one without redundancy returns ECAT_E_CANTSENDFRAME.
  const Case cases[] = {
      {"3 slaves, no redundancy", false, false, -1, false, {0, 3, 3, 0}, 0},
      {"ring of 3, intact", true, true, -1, false, {0, 3, 3, 0}, 0x101},
      {"ring of 3, broken after slave 1", true, true, 1, false, {0, 3, 1, 2}, 3},
      {"no answer, redundancy", true, true, -1, true, {0, 0, 0, 0}, 1},
      {"no answer, no redundancy", false, false, -1, true, {ECAT_E_CANTSENDFRAME, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    RegisterBenchOptions options;
    options.ring = c.ring;
    options.redundancy = c.redundancy;
    RegisterBench bench(options);
    ASSERT_TRUE(bench.Ready()) << c.text;
    if (c.brokenCable >= 0) {
      ASSERT_EQ(bench.Segment().SetCable(static_cast<size_t>(c.brokenCable), false), ecatsim::SimStatus::Ok);
    }
    // The link goes down only after the bench is ready, so the count itself meets the failure.
    bench.Driver().SetLink(!c.linkDown);
    const Counted got = Count(bench);
    EXPECT_EQ(got.code, c.expected.code) << c.text;
    EXPECT_EQ(got.total, c.expected.total) << c.text;
    EXPECT_EQ(got.main, c.expected.main) << c.text;
    EXPECT_EQ(got.redundant, c.expected.redundant) << c.text;
    EXPECT_EQ(bench.Master()->networkState, c.network) << c.text;
    // The resend rules read the mode, which stays what the adapters are.
    EXPECT_EQ(bench.Master()->redundancyMode, c.redundancy ? 1u : 0u) << c.text;
  }
}

TEST(SlaveCount, AFailedCountIsRepeatedOnlyAfterSlavesWereCounted) {
  struct Case {
    const char* text;
    uint16_t previousMain;
    uint32_t attempts;
  };
  // A previous count of 3 makes the failed count try three more times, 4 frames in all. With 0
  // before, an empty bus is no surprise and one attempt is enough.
  const Case cases[] = {{"nobody counted before", 0, 1}, {"three counted before", 3, 4}};
  for (const Case& c : cases) {
    RegisterBench bench;
    ASSERT_TRUE(bench.Ready()) << c.text;
    // Both port-reset keys are off because the reset sends frames of its own, which would be added
    // to the attempts counted below.
    bench.Params().openPorts = 0;
    bench.Params().startupOpenPorts = 0;
    bench.Master()->previousMainCount = c.previousMain;
    bench.Driver().SetLink(false);
    const uint32_t before = bench.Driver().FramesSent();
    EXPECT_EQ(Count(bench).code, ECAT_E_CANTSENDFRAME) << c.text;
    EXPECT_EQ(bench.Driver().FramesSent() - before, c.attempts) << c.text;
  }
}

TEST(SlaveCount, AChangedCountResetsTheDistributedClockDelays) {
  struct Case {
    const char* text;
    uint16_t previousMain;
    uint16_t previousRedundant;
    size_t resets;
  };
  // The bench has three slaves and no redundancy, so the new count is 3 on the main side and 0 on
  // the other. A difference on either side from the stored values causes one reset, never two.
  const Case cases[] = {
      {"same count", 3, 0, 0},
      {"main side changed", 2, 0, 1},
      {"redundant count gone without redundancy", 3, 1, 1},
  };
  for (const Case& c : cases) {
    RegisterBench bench;
    ASSERT_TRUE(bench.Ready()) << c.text;
    bench.Master()->previousMainCount = c.previousMain;
    bench.Master()->previousRedundantCount = c.previousRedundant;
    EXPECT_EQ(Count(bench).code, 0u) << c.text;
    const std::vector<uint32_t> resets = bench.TakeDcResets();
    EXPECT_EQ(resets.size(), c.resets) << c.text;
    for (uint32_t mask : resets) EXPECT_EQ(mask, 4u) << c.text;
  }
}

// Port-reset writes on each channel.
std::vector<int> PortResets(const std::vector<SentDatagram>& sent) {
  // One slot per adapter, indexed by the channel of the datagram. Only broadcast writes of a
  // single zero byte to the loop control register count, so other traffic of the same call is
  // ignored.
  std::vector<int> perChannel(2, 0);
  for (const SentDatagram& d : sent)
    if (d.command == ECAT_CMD_BWR && d.ado == ECAT_REG_LOOP_CONTROL && d.data == Bytes{0}) ++perChannel[d.channel];
  return perChannel;
}

TEST(PortReset, TwoAgreeingPassesSendTwicePerAdapter) {
  struct Case {
    const char* text;
    bool redundancy;
    std::vector<int> writes;
  };
  // Each pass writes once on every adapter and two agreeing passes end the loop, hence 2 per
  // adapter in use and 0 on the channel without one.
  const Case cases[] = {{"one adapter", false, {2, 0}}, {"two adapters on a ring", true, {2, 2}}};
  for (const Case& c : cases) {
    RegisterBenchOptions options;
    options.ring = c.redundancy;
    options.redundancy = c.redundancy;
    options.slaves = ecat_test::IdentifiedSlaves(5);
    RegisterBench bench(options);
    ASSERT_TRUE(bench.Ready()) << c.text;
    // Auto-close on every port: open while the links hold.
    const uint8_t autoClose[] = {0x55};
    for (size_t k = 0; k < 5; ++k) bench.Segment().Write(k, ECAT_REG_LOOP_CONTROL, autoClose);
    EXPECT_EQ(EcatSSResetPortsToAuto(bench.Master()), 0u) << c.text;
    EXPECT_EQ(PortResets(bench.TakeSent()), c.writes) << c.text;
    // The registers began at 0x55, so reading 0 shows that the broadcast reached all five slaves.
    for (size_t k = 0; k < 5; ++k) EXPECT_EQ(bench.Memory(k, ECAT_REG_LOOP_CONTROL, 1), Bytes{0}) << c.text << k;
  }
}

// The flag is looked at before the first pass, so no port-reset write goes out at all.
TEST(PortReset, AStoppingMasterEndsTheLoop) {
  RegisterBench bench;
  ASSERT_TRUE(bench.Ready());
  __atomic_store_n(&bench.Master()->exitFlag, uint8_t{1}, __ATOMIC_RELEASE);
  EXPECT_EQ(EcatSSResetPortsToAuto(bench.Master()), ECAT_E_ABORTED);
  EXPECT_TRUE(bench.TakeSent().empty());
}

// Runs f while a thread stands in for the RT thread: marked running, it
// sends the delayed acyclic frames every 50 µs (nothing else touches the
// step-mode driver meanwhile: the caller only waits). The caller's wait is
// stretched to 65 × 5 ms, so that a loaded machine does not time it out.
template <typename F>
void WithRtCycle(RegisterBench& bench, F f) {
  EcatMaster* master = bench.Master();
  master->mailboxPeriodUs = 5000;
  std::atomic<bool> stop{false};
  // Set before the thread starts and cleared only after it has been joined, so f sees a running RT
  // thread for its whole duration.
  __atomic_store_n(&master->rtThread.started, uint8_t{1}, __ATOMIC_RELEASE);
  std::thread rt([&] {
    while (!stop.load()) {
      // One cycle: the counter advances, a new send period opens, and only then do the delayed
      // frames go out.
      __atomic_fetch_add(&master->cycleCounter, 1u, __ATOMIC_ACQ_REL);
      EcatSendSchedulerStartSendPeriod(master->scheduler, 0, 100000);
      EcatSendSchedulerSendDelayedFrames(master->scheduler, 1);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  // Must return normally. If it threw, the thread object would be destroyed while still joinable,
  // which ends the program.
  f();
  stop.store(true);
  rt.join();
  __atomic_store_n(&master->rtThread.started, uint8_t{0}, __ATOMIC_RELEASE);
}

TEST(PortReset, CountingResetsThePortsAsTheKeysSay) {
  struct Case {
    const char* text;
    uint8_t openPorts;
    uint8_t startupOpenPorts;
    bool rtRuns;
    std::vector<int> resetsPerCount;  // port-reset writes of three counts in a row
  };
  // With the RT thread stopped, openPorts alone decides, and each count resets the ports with its
  // two writes. With it running, only startupOpenPorts counts, and only for the first of the three
  // counts.
  const Case cases[] = {
      {"RT thread stopped, ss.openports", 1, 0, false, {2, 2, 2}},
      {"RT thread runs, master.startup.openports", 1, 1, true, {2, 0, 0}},
      {"RT thread runs, no startup reset", 1, 0, true, {0, 0, 0}},
      {"both keys off", 0, 0, false, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    RegisterBench bench;
    ASSERT_TRUE(bench.Ready()) << c.text;
    bench.Params().openPorts = c.openPorts;
    bench.Params().startupOpenPorts = c.startupOpenPorts;
    std::vector<int> got;
    auto counts = [&] {
      for (int i = 0; i < 3; ++i) {
        Counted counted = Count(bench);
        EXPECT_EQ(counted.main, 3u) << c.text;
        // Taking the sent datagrams empties the record, so each entry holds the writes of one
        // count alone. Channel 0 is enough, as this bench has a single adapter.
        got.push_back(PortResets(bench.TakeSent())[0]);
      }
    };
    if (c.rtRuns) {
      WithRtCycle(bench, counts);
    } else {
      counts();
    }
    EXPECT_EQ(got, c.resetsPerCount) << c.text;
  }
}

}  // namespace
