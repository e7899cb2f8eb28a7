// SII EEPROM access against the simulated segment's EEPROM interface: word
// addresses and groups on the wire, the content of several slaves, an
// EEPROM held by the PDI, busy and failing EEPROMs, writes that persist,
// the checksum, odd addresses and counts, and the frames one read costs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "src_impl/ecatsegmentscanner_impl/ecatsegmentscanner_testbench.h"

namespace {

using ecat_test::IdentifiedSlaves;
using ecat_test::RegisterBench;
using ecat_test::RegisterBenchOptions;
using ecat_test::SentDatagram;
using ecatsim::SlaveFault;
using Bytes = std::vector<uint8_t>;

uint16_t Le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t Le32(const Bytes& b, size_t at) { return Le16(b, at) | (uint32_t{Le16(b, at + 2)} << 16); }

// Commands written to 0x0502 (control word, word address), in order.
struct EepromCommand {
  uint16_t control;
  uint32_t word;
  Bytes data;
};
std::vector<EepromCommand> Commands(const std::vector<SentDatagram>& sent, uint8_t command = ECAT_CMD_APWR) {
  std::vector<EepromCommand> out;
  for (const SentDatagram& d : sent) {
    if (d.command != command || d.ado != ECAT_REG_EEPROM_CONTROL || d.data.size() < 6) continue;
    out.push_back({Le16(d.data, 0), Le32(d.data, 2), Bytes(d.data.begin() + 6, d.data.end())});
  }
  return out;
}

// Word addresses of the read commands, one entry per group (the slaves of
// one group share one frame).
std::vector<uint32_t> ReadWords(const std::vector<SentDatagram>& sent, uint16_t adp = 0) {
  std::vector<uint32_t> words;
  for (const SentDatagram& d : sent) {
    if (d.command == ECAT_CMD_APWR && d.adp == adp && d.ado == ECAT_REG_EEPROM_CONTROL && Le16(d.data, 0) == 0x0100)
      words.push_back(Le32(d.data, 2));
  }
  return words;
}

TEST(SiiRead, SixBytesFromByteEightReadWordsFourAndSix) {
  RegisterBench bench;
  ASSERT_TRUE(bench.Ready());
  Bytes buffer(3 * 6, 0xEE);
  EXPECT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(bench.Master(), 3, nullptr, 8, 6, buffer.data(), nullptr), 0u);
  for (size_t k = 0; k < 3; ++k)
    EXPECT_EQ(Bytes(buffer.begin() + 6 * k, buffer.begin() + 6 * k + 6), bench.SiiBytes(k, 8, 6)) << k;
  const std::vector<SentDatagram> sent = bench.TakeSent();
  EXPECT_EQ(ReadWords(sent), (std::vector<uint32_t>{4, 6}));
  // The groups' data reads: 4 + 6 bytes, then 2 + 6.
  std::vector<size_t> dataReads;
  for (const SentDatagram& d : sent)
    if (d.command == ECAT_CMD_APRD && d.adp == 0 && d.ado == ECAT_REG_EEPROM_CONTROL && d.data.size() > 6)
      dataReads.push_back(d.data.size());
  EXPECT_EQ(dataReads, (std::vector<size_t>{10, 8}));
}

TEST(SiiRead, TheContentOfEverySlaveIsItsImage) {
  RegisterBench bench;
  ASSERT_TRUE(bench.Ready());
  ECAT_SII_CONTENT content[3];
  uint32_t results[3] = {0, 0, 0};
  EXPECT_EQ(EcatSegmentScannerSSGetSIIContentEnumByPosAddr(bench.Master(), 3, nullptr, content, results), 0u);
  for (size_t k = 0; k < 3; ++k) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&content[k]);
    EXPECT_EQ(Bytes(bytes, bytes + 128), bench.SiiBytes(k, 0, 128)) << k;
    EXPECT_EQ(content[k].vendorId, 0x100 + k);
    EXPECT_EQ(content[k].productCode, 0x2000 + k);
    EXPECT_EQ(content[k].revisionNo, 0x30 + k);
    EXPECT_EQ(results[k], 0u);
  }
  EXPECT_EQ(EcatSegmentScannerSSGetSIIContentEnumByPosAddr(bench.Master(), 0, nullptr, content, nullptr),
            ECAT_E_INVALIDARG);
}

TEST(SiiRead, ByFixedAddressReadsTheSameBytes) {
  RegisterBench bench;
  ASSERT_TRUE(bench.Ready());
  const uint16_t addresses[] = {0x1003, 0x1001};
  Bytes buffer(2 * 16);
  EXPECT_EQ(EcatReadEEPROMMemoryBlockFromSlavesByFixAddress(bench.Master(), 2, addresses, 16, 16, buffer.data(),
                                                            nullptr),
            0u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 16), bench.SiiBytes(2, 16, 16));
  EXPECT_EQ(Bytes(buffer.begin() + 16, buffer.end()), bench.SiiBytes(0, 16, 16));
  EXPECT_EQ(EcatReadEEPROMMemoryBlockFromSlavesByFixAddress(bench.Master(), 2, nullptr, 16, 16, buffer.data(), nullptr),
            ECAT_E_INVALIDARG);
}

// Slave 1's EEPROM is held by its PDI; every slave offers 0x0500 = 0x01.
class HeldEeprom : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bench.Ready());
    for (size_t k = 0; k < 3; ++k) bench.SetMemory(k, ECAT_REG_EEPROM_OWNERSHIP, {0x01});
    ASSERT_EQ(bench.Segment().SetSlaveFault(1, SlaveFault::EepromHeld, true), ecatsim::SimStatus::Ok);
    bench.TakeSent();
  }
  std::vector<Bytes> Ownership() {
    std::vector<Bytes> out;
    for (size_t k = 0; k < 3; ++k) out.push_back(bench.Memory(k, ECAT_REG_EEPROM_OWNERSHIP, 2));
    return out;
  }
  RegisterBench bench;
};

TEST_F(HeldEeprom, WithoutResultsNothingIsWrittenAnywhere) {
  const std::vector<Bytes> before = Ownership();
  Bytes buffer(3 * 4);
  EXPECT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(bench.Master(), 3, nullptr, 0, 4, buffer.data(), nullptr),
            ECAT_E_EEPROMDENIED);
  for (const SentDatagram& d : bench.TakeSent()) EXPECT_NE(d.command, ECAT_CMD_APWR) << "ado " << d.ado;
  EXPECT_EQ(Ownership(), before);
}

TEST_F(HeldEeprom, WithResultsTheOthersAreReadAndOwnershipRestored) {
  const std::vector<Bytes> before = Ownership();
  Bytes buffer(3 * 4);
  uint32_t results[3] = {0, 0, 0};
  EXPECT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(bench.Master(), 3, nullptr, 8, 4, buffer.data(), results), 0u);
  EXPECT_EQ(results[0], 0u);
  EXPECT_EQ(results[1], ECAT_E_EEPROMDENIED);
  EXPECT_EQ(results[2], 0u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), bench.SiiBytes(0, 8, 4));
  EXPECT_EQ(Bytes(buffer.begin() + 4, buffer.begin() + 8), Bytes(4, 0));
  EXPECT_EQ(Bytes(buffer.begin() + 8, buffer.end()), bench.SiiBytes(2, 8, 4));
  // The master took the EEPROM (0x0500 written 0) and gave it back.
  std::vector<Bytes> taken;
  for (const SentDatagram& d : bench.TakeSent())
    if (d.command == ECAT_CMD_APWR && d.ado == ECAT_REG_EEPROM_OWNERSHIP) taken.push_back(d.data);
  EXPECT_EQ(taken, (std::vector<Bytes>{{0x00}, {0x00}, {0x01}, {0x01}}));
  EXPECT_EQ(Ownership(), before);
}

TEST_F(HeldEeprom, TheTakeAndTheGiveBackAlone) {
  uint32_t results[3] = {0, 0, 0};
  EXPECT_EQ(EcatReadEEPROMControlAndState(bench.Master(), 3, nullptr, ECAT_ADDRESS_MODE_POSITION, results), 0u);
  EXPECT_EQ(results[1], ECAT_E_EEPROMDENIED);
  EXPECT_EQ(bench.Memory(0, ECAT_REG_EEPROM_OWNERSHIP, 1), Bytes{0x00});
  EXPECT_EQ(bench.Memory(1, ECAT_REG_EEPROM_OWNERSHIP, 1), Bytes{0x01});
  EXPECT_EQ(EcatWriteEEPROMControl(bench.Master(), 3, nullptr, ECAT_ADDRESS_MODE_POSITION, results), 0u);
  EXPECT_EQ(bench.Memory(0, ECAT_REG_EEPROM_OWNERSHIP, 1), Bytes{0x01});
  EXPECT_EQ(EcatWriteEEPROMControl(bench.Master(), 4, nullptr, ECAT_ADDRESS_MODE_POSITION, nullptr), ECAT_E_INVALIDARG);
}

// A lost ownership read is no denial: the caller, who may try again, is told
// the frame was lost, and nothing is written. The read is sent again up to
// "ss.eeprom.read_retries" (30) times: every one of them lost here.
TEST(EepromTake, EveryOwnershipReadLostGivesTheTimeOutNotADenial) {
  struct Case {
    const char* text;
    bool withResults;
  };
  const Case cases[] = {{"with results", true}, {"without results", false}};
  for (const Case& c : cases) {
    RegisterBench bench;
    ASSERT_TRUE(bench.Ready()) << c.text;
    ecatsim::FaultRule drop;  // the first 30 frames: the ownership reads
    drop.times = bench.Params().eepromReadRetries;
    ASSERT_EQ(bench.Driver().AddFault(drop), ecatsim::SimStatus::Ok) << c.text;
    uint32_t results[3] = {0, 0, 0};
    EXPECT_EQ(EcatReadEEPROMControlAndState(bench.Master(), 3, nullptr, ECAT_ADDRESS_MODE_POSITION,
                                            c.withResults ? results : nullptr),
              ECAT_E_FRAMERECVTIMEOUT)
        << c.text;
    if (c.withResults) {
      for (uint32_t r : results) EXPECT_EQ(r, ECAT_E_FRAMERECVTIMEOUT) << c.text;
    }
    for (const SentDatagram& d : bench.TakeSent()) EXPECT_NE(d.command, ECAT_CMD_APWR) << c.text;
  }
}

// A lost frame of the take (its read or its write) or of the give-back is
// sent again, as the phases between send theirs: the read succeeds, and
// the EEPROM is offered to the PDI again afterwards.
TEST(EepromTake, ALostOwnershipFrameIsSentAgain) {
  uint32_t frames = 0;
  {
    RegisterBench bench;
    ASSERT_TRUE(bench.Ready());
    Bytes buffer(3 * 4);
    ASSERT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(bench.Master(), 3, nullptr, 8, 4, buffer.data(), nullptr), 0u);
    frames = bench.FramesSent();
  }
  struct Case {
    const char* text;
    uint32_t frame;
  };
  const Case cases[] = {{"the ownership read", 0}, {"the ownership write", 1}, {"the give-back", frames - 1}};
  for (const Case& c : cases) {
    RegisterBench bench;
    ASSERT_TRUE(bench.Ready()) << c.text;
    for (size_t k = 0; k < 3; ++k) bench.SetMemory(k, ECAT_REG_EEPROM_OWNERSHIP, {0x01});  // offered to the PDI
    ecatsim::FaultRule drop;
    drop.from = c.frame;
    ASSERT_EQ(bench.Driver().AddFault(drop), ecatsim::SimStatus::Ok) << c.text;
    Bytes buffer(3 * 4, 0xEE);
    EXPECT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(bench.Master(), 3, nullptr, 8, 4, buffer.data(), nullptr), 0u)
        << c.text;
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(Bytes(buffer.begin() + 4 * k, buffer.begin() + 4 * k + 4), bench.SiiBytes(k, 8, 4)) << c.text;
      EXPECT_EQ(bench.Memory(k, ECAT_REG_EEPROM_OWNERSHIP, 1), Bytes{0x01}) << c.text << ": offered to the PDI again";
    }
    EXPECT_EQ(bench.FramesSent(), frames + 1) << c.text << ": one frame sent again";
  }
}

TEST(SiiStatus, BusyFailingAndUnloadedEepromsGiveTheirCodes) {
  struct Case {
    const char* text;
    uint8_t busyPolls;
    SlaveFault fault;  // on slave 0 unless it is the sentinel below
    bool faulted;
    bool badChecksum;
    uint32_t result;
    size_t readCommands;  // of slave 0
  };
  const Case cases[] = {
      {"busy for 5 polls", 5, SlaveFault::EepromBusy, false, false, 0, 1},
      {"never ready", 0, SlaveFault::EepromBusy, true, false, ECAT_E_EEPROMREAD, 1},
      {"command error, repeated three times", 0, SlaveFault::EepromFail, true, false, ECAT_E_EEPROMCOMMAND, 4},
      {"not loaded (bad checksum)", 0, SlaveFault::EepromFail, false, true, ECAT_E_EEPROMREAD, 0},
  };
  for (const Case& c : cases) {
    RegisterBenchOptions options;
    options.slaves = IdentifiedSlaves(2);
    options.slaves[0].eepromBusyPolls = c.busyPolls;
    std::vector<uint16_t> image;
    if (c.badChecksum) {
      RegisterBench probe(options);
      image = probe.Sii(0);
      image[7] ^= 0x00FF;
      options.slaves[0].siiImage = image;
    }
    RegisterBench bench(options);
    ASSERT_TRUE(bench.Ready()) << c.text;
    bench.Params().eepromReadRetries = 10;
    if (c.faulted) {
      ASSERT_EQ(bench.Segment().SetSlaveFault(0, c.fault, true), ecatsim::SimStatus::Ok) << c.text;
    }
    Bytes buffer(2 * 4);
    uint32_t results[2] = {0, 0};
    EXPECT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(bench.Master(), 2, nullptr, 16, 4, buffer.data(), results), 0u)
        << c.text;
    EXPECT_EQ(results[0], c.result) << c.text;
    EXPECT_EQ(results[1], 0u) << c.text;
    EXPECT_EQ(Bytes(buffer.begin() + 4, buffer.end()), bench.SiiBytes(1, 16, 4)) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), bench.SiiBytes(0, 16, 4)) << c.text;
    }
    EXPECT_EQ(ReadWords(bench.TakeSent()).size(), c.readCommands) << c.text;
    // Alone, a slave that fails fails the call.
    if (c.result != 0) {
      EXPECT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(bench.Master(), 1, nullptr, 16, 4, buffer.data(), nullptr),
                ECAT_E_EEPROMREAD)
          << c.text;
    }
  }
}

TEST(SiiWrite, WordsGoOutWithTheirAddressAndPersist) {
  RegisterBench bench;
  ASSERT_TRUE(bench.Ready());
  const Bytes data = {0x11, 0x22, 0x33, 0x44, 0xA1, 0xA2, 0xA3, 0xA4};  // 4 bytes per slave, 2 slaves
  const uint16_t positions[] = {0, 2};
  uint32_t results[2] = {0, 0};
  __atomic_store_n(&bench.Master()->rescanRequested, uint8_t{0}, __ATOMIC_RELEASE);
  EXPECT_EQ(EcatWriteEEPROMMemoryBlockToSlaves(bench.Master(), 2, positions, 0x60, 4, data.data(), results), 0u);
  EXPECT_EQ(results[0], 0u);
  EXPECT_EQ(results[1], 0u);
  EXPECT_EQ(bench.Sii(0)[0x30], 0x2211u);
  EXPECT_EQ(bench.Sii(0)[0x31], 0x4433u);
  EXPECT_EQ(bench.Sii(2)[0x30], 0xA2A1u);
  EXPECT_EQ(bench.Sii(2)[0x31], 0xA4A3u);
  EXPECT_NE(bench.Sii(1)[0x30], 0x2211u);
  const std::vector<EepromCommand> commands = Commands(bench.TakeSent());
  std::vector<uint32_t> words;
  for (const EepromCommand& c : commands) {
    EXPECT_EQ(c.control, 0x0201u);
    EXPECT_EQ(c.data.size(), 2u);
    words.push_back(c.word);
  }
  EXPECT_EQ(words, (std::vector<uint32_t>{0x30, 0x30, 0x31, 0x31}));
  EXPECT_EQ(__atomic_load_n(&bench.Master()->rescanRequested, __ATOMIC_ACQUIRE), 1u);
  // By fixed address, too.
  const uint16_t address = 0x1002;
  EXPECT_EQ(EcatWriteEEPROMMemoryBlockToSlavesByFixAddress(bench.Master(), 1, &address, 0x62, 2, data.data(), nullptr),
            0u);
  EXPECT_EQ(bench.Sii(1)[0x31], 0x2211u);
}

TEST(SiiWrite, AnEepromBusyBeyondTheRetriesFails) {
  RegisterBenchOptions options;
  options.slaves = IdentifiedSlaves(1);
  options.slaves[0].eepromBusyPolls = 12;
  RegisterBench bench(options);
  ASSERT_TRUE(bench.Ready());
  bench.Params().eepromWriteRetries = 4;
  const Bytes data = {0x12, 0x34};
  EXPECT_EQ(EcatWriteEEPROMMemoryBlockToSlaves(bench.Master(), 1, nullptr, 0x60, 2, data.data(), nullptr),
            ECAT_E_EEPROMWRITE);
  bench.Params().eepromWriteRetries = 30;
  bench.Segment().Advance(0);
  // Enough polls: the busy period passes and the word lands.
  for (int i = 0; i < 20; ++i) {
    Bytes status(2);
    EcatReadRegisterMemoryFromSlaves(bench.Master(), 1, nullptr, ECAT_REG_EEPROM_CONTROL, 2, status.data());
  }
  EXPECT_EQ(EcatWriteEEPROMMemoryBlockToSlaves(bench.Master(), 1, nullptr, 0x60, 2, data.data(), nullptr), 0u);
  EXPECT_EQ(bench.Sii(0)[0x30], 0x3412u);
}

// Frames lost under load cost a write nothing while the bus comes back: a
// lost command frame is sent again, and a lost poll saw nothing of the busy
// time, so it is not taken for "still busy" ("ss.eeprom.write_retries" here
// 4 answered polls); lost polls have a bound of their own,
// "ss.eeprom.read_retries" (30), and past it the slave fails with 0x8031.
// Frames: 0 and 1 take the EEPROM, 2 writes the word, 3 on poll.
TEST(SiiWrite, LostFramesAreNotTakenForABusyEeprom) {
  struct Case {
    const char* text;
    uint32_t from;
    uint32_t times;
    uint32_t result;
  };
  const Case cases[] = {
      {"the command frame lost", 2, 1, ECAT_S_NOERROR},
      {"as many polls lost as the retries", 3, 4, ECAT_S_NOERROR},
      {"every poll lost up to the bound of lost frames", 3, 30, ECAT_E_EEPROMREAD},
  };
  for (const Case& c : cases) {
    RegisterBenchOptions options;
    options.slaves = IdentifiedSlaves(1);
    RegisterBench bench(options);
    ASSERT_TRUE(bench.Ready()) << c.text;
    bench.Params().eepromWriteRetries = 4;
    ecatsim::FaultRule drop;
    drop.from = c.from;
    drop.times = c.times;
    ASSERT_EQ(bench.Driver().AddFault(drop), ecatsim::SimStatus::Ok) << c.text;
    const Bytes data = {0x12, 0x34};
    const uint16_t position = 0;
    uint32_t result = ECAT_S_NOERROR;  // in: taking part
    EXPECT_EQ(EcatWriteEEPROMMemoryBlockToSlaves(bench.Master(), 1, &position, 0x60, 2, data.data(), &result),
              c.result == ECAT_S_NOERROR ? ECAT_S_NOERROR : ECAT_E_EEPROMWRITE)
        << c.text;
    EXPECT_EQ(result, c.result) << c.text;
    // Even a lost command frame reached the slave: the word lands.
    EXPECT_EQ(bench.Sii(0)[0x30], 0x3412u) << c.text;
    EXPECT_EQ(bench.Memory(0, ECAT_REG_EEPROM_OWNERSHIP, 1), Bytes{0x00}) << c.text << ": given back";
  }
}

// The configuration area's CRC-8, computed bit by bit apart from the code.
uint8_t Crc8(const Bytes& bytes) {
  unsigned crc = 0xFF;
  for (uint8_t b : bytes) {
    for (int bit = 7; bit >= 0; --bit) {
      const unsigned top = ((crc >> 7) ^ (b >> bit)) & 1u;
      crc = ((crc << 1) & 0xFFu) ^ (top != 0 ? 0x07u : 0u);
    }
  }
  return static_cast<uint8_t>(crc);
}

TEST(SiiChecksum, WordSevenGetsTheConfigurationAreasChecksum) {
  RegisterBenchOptions options;
  options.slaves = IdentifiedSlaves(2);
  {
    RegisterBench probe(options);
    std::vector<uint16_t> blank = probe.Sii(0);
    std::fill(blank.begin(), blank.begin() + 7, 0xFFFF);
    blank[7] = 0x1234;
    options.slaves[0].siiImage = blank;
    std::vector<uint16_t> wrong = probe.Sii(1);
    wrong[7] ^= 0x5A;
    options.slaves[1].siiImage = wrong;
  }
  EXPECT_EQ(Crc8(Bytes(14, 0xFF)), 0xA3u);
  RegisterBench bench(options);
  ASSERT_TRUE(bench.Ready());
  const uint16_t positions[] = {0, 1};
  uint32_t results[2] = {0, 0};
  EXPECT_EQ(EcatUpdateEEPROMChecksum(bench.Master(), 2, positions, results), 0u);
  EXPECT_EQ(bench.Sii(0)[7], 0x00A3u);
  EXPECT_EQ(bench.Sii(1)[7], Crc8(bench.SiiBytes(1, 0, 14)));
  EXPECT_EQ(results[0], 0u);
  EXPECT_EQ(results[1], 0u);
  EXPECT_EQ(EcatUpdateEEPROMChecksum(bench.Master(), 2, nullptr, nullptr), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatUpdateEEPROMChecksum(bench.Master(), 0, positions, nullptr), ECAT_E_INVALIDARG);
}

// Word addresses are byte addresses halved: an odd address or count would
// shift data or write a byte nobody gave.
TEST(SiiArguments, OddAddressesAndCountsAndOverflowsAreRefusedBeforeAnyFrame) {
  RegisterBench bench;
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  Bytes buffer(64);
  const std::vector<uint16_t> before = bench.Sii(0);
  struct Case {
    const char* text;
    uint32_t got;
  };
  const Case cases[] = {
      {"read from byte 9", EcatReadEEPROMMemoryBlockFromSlaves(m, 1, nullptr, 9, 4, buffer.data(), nullptr)},
      {"write to byte 9", EcatWriteEEPROMMemoryBlockToSlaves(m, 1, nullptr, 9, 2, buffer.data(), nullptr)},
      {"write of 3 bytes", EcatWriteEEPROMMemoryBlockToSlaves(m, 1, nullptr, 8, 3, buffer.data(), nullptr)},
      {"read of 0 bytes", EcatReadEEPROMMemoryBlockFromSlaves(m, 1, nullptr, 8, 0, buffer.data(), nullptr)},
      {"count x bytes past 32 bits",
       EcatReadEEPROMMemoryBlockFromSlaves(m, 3, nullptr, 0, 0x60000000u, buffer.data(), nullptr)},
      {"null buffer", EcatReadEEPROMMemoryBlockFromSlaves(m, 1, nullptr, 8, 4, nullptr, nullptr)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, ECAT_E_INVALIDARG) << c.text;
  EXPECT_TRUE(bench.TakeSent().empty());
  EXPECT_EQ(bench.Sii(0), before);
  // Every slave left out from the start.
  const uint16_t nobody[] = {0xFFFF};
  EXPECT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(m, 1, nobody, 8, 4, buffer.data(), nullptr), ECAT_E_INVALIDARG);
}

// One exchange per phase, not per slave: a 16-byte read of 64 slaves costs
// the same frames as one of a single slave.
TEST(SiiCost, FramesDoNotGrowWithTheSlaves) {
  std::vector<uint32_t> frames;
  for (size_t slaves : {size_t{1}, size_t{64}}) {
    RegisterBenchOptions options;
    options.slaves = IdentifiedSlaves(slaves);
    RegisterBench bench(options);
    ASSERT_TRUE(bench.Ready());
    Bytes buffer(16 * slaves);
    bench.TakeSent();
    EXPECT_EQ(EcatReadEEPROMMemoryBlockFromSlaves(bench.Master(), static_cast<uint16_t>(slaves), nullptr, 16, 16,
                                                  buffer.data(), nullptr),
              0u);
    frames.push_back(bench.FramesSent());
    std::printf("16-byte SII read of %zu slaves: %u frames\n", slaves, bench.FramesSent());
  }
  // 4 groups x 3 phases, plus reading, taking and giving back ownership.
  EXPECT_EQ(frames[0], 15u);
  EXPECT_EQ(frames[1], frames[0]);
}

}  // namespace
