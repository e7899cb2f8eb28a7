// Frames: packing commands, the size calculation, accepting answers and the
// walk over their datagrams.
#include "src_impl/ecatmaster_impl/ecatframe.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/ecat_command_builder.h"
#include "tests/ecat_frame_maker.h"

namespace {

using ecat_test::Bytes;
using ecat_test::CommandPtr;
using ecat_test::CyclicCmd;
using ecat_test::Datagram;
using ecat_test::FrameMaster;
using ecat_test::InitCmd;
using ecat_test::MakeFrame;
using ecat_test::TraceLine;


// EtherCAT header and datagram fields are little-endian. Reading them byte by byte works at odd
// offsets and on any host.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// A master acyclic write of length zeroed data bytes.
CommandPtr Write(uint32_t length) {
  // A datagram adds 12 bytes to its data (10 of header, 2 of working counter), so Write(600) takes
  // 612 bytes in a frame.
  return InitCmd().Cmd(ECAT_CMD_FPWR).Adp(0x1001).Ado(0x1000).LengthOnly(length).Build(ECAT_CMD_KIND_ACYCLIC);
}

// The pointers are borrowed, so the vector of owners has to outlive the returned list.
std::vector<EcatCommand*> Raw(const std::vector<CommandPtr>& commands) {
  std::vector<EcatCommand*> raw;
  for (const CommandPtr& c : commands) raw.push_back(c.get());
  return raw;
}

TEST(Frame, PacksWhatFitsAndEndsTheFrameAtTheLastDatagram) {
  FrameMaster master;
  std::vector<CommandPtr> owned;
  for (uint32_t length : {600u, 600u, 400u}) owned.push_back(Write(length));
  const std::vector<EcatCommand*> commands = Raw(owned);
  uint8_t buffer[1514];
  uint32_t length = 0, packed = 0;
  // 16 + 612 + 612 = 1240 bytes fit and another 412 would make 1652, past 1514. The builder
  // therefore packs two commands and returns 1 for the one that remains.
  ASSERT_EQ(
      EcatFrameBuildEthernetFrame(master.get(), commands.data(), 3, 0x81, buffer, sizeof buffer, &length, &packed), 1u);
  EXPECT_EQ(length, 1240u);
  EXPECT_EQ(packed, 2u);
  // The low 11 bits hold the datagram bytes, 2 * 612 = 1224, and 0x1000 is type 1 in bits 12 to
  // 15.
  EXPECT_EQ(Le16(buffer + 14), 1224u | 0x1000u);
  // The length word lies 6 bytes into a datagram, and its bit 15 says that another datagram
  // follows. The second datagram starts 612 bytes after the first.
  const uint16_t first = Le16(buffer + 16 + 6);
  const uint16_t second = Le16(buffer + 16 + 612 + 6);
  EXPECT_EQ(first, 600u | 0x8000u);
  EXPECT_EQ(second, 600u) << "more-follows cleared on the frame's last datagram";
  EXPECT_EQ(buffer[16 + 1], 0x81);
  EXPECT_EQ(buffer[16 + 612 + 1], 0x81);

  // The caller sends the rest in the next frame.
  ASSERT_EQ(EcatFrameBuildEthernetFrame(master.get(), commands.data() + packed, 1, 0x82, buffer, sizeof buffer, &length,
                                        &packed),
            0u);
  // The remaining command alone makes a frame of 16 + 412 = 428 bytes. It is the last datagram of
  // its frame, so its length word is a plain 400.
  EXPECT_EQ(length, 16u + 412u);
  EXPECT_EQ(packed, 1u);
  EXPECT_EQ(Le16(buffer + 16 + 6), 400u);
}

TEST(Frame, SizeLimitsOfTheBuilders) {
  struct Case {
    const char* text;
    uint32_t dataLength;
    uint32_t bufferSize;
    bool ethernet;
    uint32_t code;
    uint32_t frameLength;
    uint32_t packed;
    const char* trace;
  };
  // An Ethernet frame spends 16 bytes on headers and 12 on the datagram, so 1486 data bytes give
  // exactly 1514 and 1487 give 1515. Without the Ethernet header, 2 data bytes need 2 + 12 + 2 =
  // 16. In the last row the buffer is large enough, but 2040 + 12 = 2052 does not fit the 11-bit
  // length, whose maximum is 2047.
  const Case cases[] = {
      {"1486 data bytes fill a frame exactly", 1486, 1514, true, 0, 1514, 1, nullptr},
      {"1487 do not", 1487, 1514, true, 0x8028, 0, 0, "Cant't build frame. Large command size."},
      {"1490 do not", 1490, 1514, true, 0x8028, 0, 0, "Cant't build frame. Large command size."},
      {"a larger buffer still makes no frame above 1514", 1490, 4000, true, 0x8028, 0, 0,
       "Cant't build frame. Large command size."},
      {"15-byte buffer", 0, 15, true, 0x8027, 0, 0, nullptr},
      {"16-byte buffer has no room for a datagram", 0, 16, true, 0x8028, 0, 0,
       "Cant't build frame. Large command size."},
      {"EtherCAT part of 1 byte", 2, 1, false, 0x8027, 0, 0, nullptr},
      {"EtherCAT part only", 2, 16, false, 0, 16, 1, nullptr},
      {"EtherCAT part past the 11-bit length", 2040, 4000, false, 0x8028, 0, 0,
       "Cant't build frame. Large command size."},
  };
  for (const Case& c : cases) {
    // A new master for each row, so that the trace lines taken below come from this row alone.
    FrameMaster master;
    CommandPtr command = Write(c.dataLength);
    EcatCommand* list[1] = {command.get()};
    std::vector<uint8_t> buffer(c.bufferSize);
    // Neither value is a valid result, so the failing rows prove that the builder writes 0 to both
    // outputs instead of leaving them as they were.
    uint32_t length = 99, packed = 99;
    const uint32_t code = c.ethernet ? EcatFrameBuildEthernetFrame(master.get(), list, 1, 1, buffer.data(),
                                                                    c.bufferSize, &length, &packed)
                                     : EcatFrameBuildEthercatFrame(master.get(), list, 1, 1, buffer.data(),
                                                                    c.bufferSize, &length, &packed);
    EXPECT_EQ(code, c.code) << c.text;
    EXPECT_EQ(length, c.frameLength) << c.text;
    EXPECT_EQ(packed, c.packed) << c.text;
    const std::vector<TraceLine> lines = master.Take();
    if (c.trace == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.text;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.text;
      EXPECT_EQ(lines[0].message, c.trace) << c.text;
      EXPECT_EQ(lines[0].severity, ECAT_SEVERITY_ERROR) << c.text;
    }
  }
}

TEST(Frame, EthercatFrameIsTheEthernetFrameWithoutItsHeader) {
  FrameMaster master;
  std::vector<CommandPtr> owned;
  owned.push_back(InitCmd().Cmd(ECAT_CMD_FPWR).Adp(0x1001).Ado(0x0120).Data({2, 0}).Build(ECAT_CMD_KIND_ACYCLIC));
  owned.push_back(Write(7));
  const std::vector<EcatCommand*> commands = Raw(owned);
  uint8_t ethernet[100], ethercat[100];
  uint32_t ethernetLength = 0, ethercatLength = 0, packed = 0;
  ASSERT_EQ(EcatFrameBuildEthernetFrame(master.get(), commands.data(), 2, 9, ethernet, sizeof ethernet,
                                        &ethernetLength, &packed),
            0u);
  ASSERT_EQ(EcatFrameBuildEthercatFrame(master.get(), commands.data(), 2, 9, ethercat, sizeof ethercat,
                                        &ethercatLength, &packed),
            0u);
  EXPECT_EQ(packed, 2u);
  // The two lengths differ by the Ethernet header: 6 + 6 address bytes and 2 of EtherType.
  // Everything after it must be the same byte for byte.
  ASSERT_EQ(ethernetLength, ethercatLength + 14);
  EXPECT_EQ(Bytes(ethernet + 14, ethernet + ethernetLength), Bytes(ethercat, ethercat + ethercatLength));
}

TEST(Frame, AddressesAndEtherTypeComeFromTheMasterHighByteFirst) {
  struct Case {
    const char* text;
    Bytes destination;
    Bytes source;
    uint16_t etherType;
  };
  // EtherType 0 marks the row that leaves the master as it was created. That row expects the
  // broadcast destination, a zero source and 0x88A4.
  const Case cases[] = {
      {"as created", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0, 0, 0}, 0},
      {"configured", {1, 2, 3, 4, 5, 6}, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}, 0x1234},
  };
  for (const Case& c : cases) {
    FrameMaster master;
    if (c.etherType != 0) {
      memcpy(master->destination, c.destination.data(), 6);
      memcpy(master->source, c.source.data(), 6);
      master->etherType = c.etherType;
    }
    CommandPtr command = Write(2);
    EcatCommand* list[1] = {command.get()};
    uint8_t buffer[64];
    uint32_t length = 0, packed = 0;
    ASSERT_EQ(EcatFrameBuildEthernetFrame(master.get(), list, 1, 1, buffer, sizeof buffer, &length, &packed), 0u);
    EXPECT_EQ(Bytes(buffer, buffer + 6), c.destination) << c.text;
    EXPECT_EQ(Bytes(buffer + 6, buffer + 12), c.source) << c.text;
    const uint16_t etherType = c.etherType != 0 ? c.etherType : 0x88A4;
    // The EtherType goes out high byte first, unlike the little-endian EtherCAT fields behind it:
    // 0x1234 gives 0x12 at byte 12 and 0x34 at byte 13.
    EXPECT_EQ(buffer[12], etherType >> 8) << c.text;
    EXPECT_EQ(buffer[13], etherType & 0xFF) << c.text;
  }
}

TEST(Frame, FullEthernetSizeOfACommandList) {
  struct Case {
    const char* text;
    std::vector<uint32_t> lengths;  // acyclic data lengths; a cyclic command where marked below
    bool cyclicFirst;
    uint32_t maxFrame;
    uint32_t code;
    uint32_t total;
  };
  // Each frame costs 16 bytes and each datagram 12 plus its data. One datagram of 10 gives 16 + 22
  // = 38. With a limit of 60, two of them fill a frame exactly (16 + 22 + 22), and the third opens
  // a new one of 38. The cyclic row gives 16 + 112 = 128.
  const Case cases[] = {
      {"nothing", {}, false, 1514, 0, 0},
      {"one datagram", {10}, false, 1514, 0, 38},
      {"the cyclic length of a cyclic command", {100}, true, 1514, 0, 128},
      {"two frames", {600, 600, 400}, false, 1514, 0, 1240 + 428},
      {"exactly full", {1486}, false, 1514, 0, 1514},
      {"small frames", {10, 10, 10}, false, 60, 0, 60 + 38},
      {"larger than an empty frame", {10, 1490}, false, 1514, 0x8028, 12345},
  };
  for (const Case& c : cases) {
    std::vector<CommandPtr> owned;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      // Cyclic and other commands keep their data length in different places, so one row starts
      // with a cyclic command to show that the calculation picks the right one.
      owned.push_back(i == 0 && c.cyclicFirst
                          ? CyclicCmd().Cmd(ECAT_CMD_LRW).Addr(0x10000).State(8).DataLength(c.lengths[i]).Build()
                          : Write(c.lengths[i]));
    }
    const std::vector<EcatCommand*> commands = Raw(owned);
    // The last row must leave this value in place: its first command would fit, but the total is
    // written only when all commands do.
    uint32_t total = 12345;
    EXPECT_EQ(EcatFrameCalcFullEthernetFrameSize(commands.data(), static_cast<uint32_t>(commands.size()), c.maxFrame,
                                                 &total),
              c.code)
        << c.text;
    EXPECT_EQ(total, c.total) << c.text;
  }
  // A null total is refused even when there are no commands to count.
  EXPECT_EQ(EcatFrameCalcFullEthernetFrameSize(nullptr, 0, 1514, nullptr), 0x8015u);
}

TEST(Frame, AcceptsOnlyPlausibleEthercatAnswers) {
  const Bytes good = MakeFrame({{.cmd = ECAT_CMD_FPRD, .index = 0x93, .data = {0, 0}, .wkc = 1}});  // 30 bytes, L 14
  struct Case {
    const char* text;
    Bytes frame;
    uint32_t accepted;
  };
  auto with = [&](size_t at, uint8_t value) {
    Bytes f = good;
    f[at] = value;
    return f;
  };
  // Short Ethernet frames arrive padded to 60 bytes, so a received length above 16 + L has to be
  // accepted. Only a shorter one is refused.
  Bytes padded = good;
  padded.resize(60, 0);
  // The good frame has L 14 and 2 data bytes, and 2 + 9 = 11 is below 14. Byte 22 is the low byte
  // of the first datagram's length word; with 5 there, 5 + 9 = 14 is no longer below L and the
  // frame is refused. L of 9 fails because L must be above 9.
  const Case cases[] = {
      {"answer", good, 1},
      {"padded to the Ethernet minimum", padded, 1},
      {"EtherType bytes swapped", [&] { Bytes f = with(12, 0xA4); f[13] = 0x88; return f; }(), 0},
      {"EtherCAT type 2", with(15, 0x20), 0},
      {"L of 9", MakeFrame({{.data = {0, 0}}}, 9), 0},
      {"only 13 bytes", Bytes(good.begin(), good.begin() + 13), 0},
      {"only the Ethernet header and one byte", Bytes(good.begin(), good.begin() + 15), 0},
      {"cut by 1 byte", Bytes(good.begin(), good.end() - 1), 0},
      {"cut by 2 bytes", Bytes(good.begin(), good.end() - 2), 0},
      {"first datagram's data reach past L", with(22, 5), 0},
  };
  for (const Case& c : cases) {
    uint8_t index = 0;
    EXPECT_EQ(EcatFrameGetCommandIndex(c.frame.data(), static_cast<uint32_t>(c.frame.size()), &index), c.accepted)
        << c.text;
    if (c.accepted != 0) {
      EXPECT_EQ(index, 0x93) << c.text;
    }
  }
}

// A master whose slaves' answers are recorded.
struct SlaveMaster {
  FrameMaster master;
  struct Parsed {
    uint16_t slave;
    uint16_t wkc;
    uint16_t lengthWord;
  };
  std::vector<Parsed> parsed;
  static uint32_t Parse(EcatMaster* m, uint16_t slave, EcatCommand*, const uint8_t* datagram, const uint8_t*, uint16_t,
                        uint16_t wkc) {
    EXPECT_EQ(m, current->master.get());
    current->parsed.push_back({slave, wkc, Le16(datagram + 6)});
    // Counter 0xEE lets a test row make the slave's parser fail, so that the walk's handling of an
    // error result can be checked.
    return wkc == 0xEE ? ECAT_E_INVALIDWKC : ECAT_S_NOERROR;
  }
  static inline SlaveMaster* current = nullptr;
  EcatFrameHooks hooks{nullptr, &Parse, nullptr};
  SlaveMaster() {
    current = this;
    master->frameHooks = &hooks;
    master->slaveCount = 3;
  }
};

CommandPtr SlaveCommand(uint16_t slave) {
  CommandPtr command = InitCmd().Cmd(ECAT_CMD_FPRD).Adp(0x1001).Ado(0x0130).LengthOnly(2).Build(ECAT_CMD_KIND_ACYCLIC);
  // Any index other than 0xFFFF sends the datagram to the slave side. The walk compares it with
  // the slave count of 3, so 0 to 2 reach the hook.
  command->slaveIndex = slave;
  return command;
}

TEST(Frame, WalkHandsEachDatagramToItsCommandAndStopsAtTheFirstFault) {
  const Datagram a{.data = {1, 2}, .wkc = 1};
  const Datagram b{.data = {3, 4}, .wkc = 2};
  const Datagram c3{.data = {5, 6}, .wkc = 3};
  struct Case {
    const char* text;
    Bytes frame;
    int32_t cut;                    // bytes taken off the end
    std::vector<uint16_t> slaves;   // slave index of command k
    uint32_t code;
    std::vector<uint16_t> parsedWkc;  // working counters the slaves saw, in order
    const char* trace;
  };
  // Each datagram takes 14 bytes, so two give L 28. Extra bit 0x0010 turns the second length from
  // 2 into 18, a datagram of 30 bytes where 14 are left. L 14 + 5 ends inside the second header.
  // In both rows the first datagram has already been parsed. An error result from the hook is
  // different: the walk goes on, and the first error is what it returns.
  const Case cases[] = {
      {"two datagrams", MakeFrame({a, b}), 0, {0, 1}, 0, {1, 2}, nullptr},
      {"three datagrams for two commands", MakeFrame({a, b, c3}), 0, {0, 1}, 0x9068, {1, 2},
       "Process frame error: unknown command #2."},
      {"no command at all", MakeFrame({a}), 0, {}, 0x9068, {}, "Process frame error: unknown command #0."},
      {"L of 0", MakeFrame({a}, 0), 0, {0}, 0, {}, nullptr},
      {"L of 9", MakeFrame({a}, 9), 0, {0}, 0x8035, {}, "Process frame error: invalid frame size."},
      {"L past the frame by 1", MakeFrame({a, b}), 1, {0, 1}, 0x8035, {}, "Process frame error: invalid frame size."},
      {"L past the frame by 2", MakeFrame({a, b}), 2, {0, 1}, 0x8035, {}, "Process frame error: invalid frame size."},
      {"second datagram's data past L", MakeFrame({a, {.data = {3, 4}, .wkc = 2, .extraBits = 0x0010}}), 0, {0, 1},
       0x8035, {1}, "Process frame error: invalid frame size."},
      {"L cuts into the second header", MakeFrame({a, b}, 14 + 5), 0, {0, 1}, 0x8035, {1},
       "Process frame error: invalid frame size."},
      {"an error survives later successes", MakeFrame({{.data = {1, 2}, .wkc = 0xEE}, b}), 0, {0, 1}, 0x801A,
       {0xEE, 2}, nullptr},
      {"slave index at or past the slave count is skipped", MakeFrame({a, b, c3}), 0, {0, 3, 2}, 0, {1, 3}, nullptr},
      {"circulating bit cleared before use", MakeFrame({a, {.data = {3, 4}, .wkc = 2, .extraBits = 0x4000}}), 0,
       {0, 1}, 0, {1, 2}, nullptr},
  };
  for (const Case& c : cases) {
    SlaveMaster m;
    std::vector<CommandPtr> owned;
    for (uint16_t slave : c.slaves) owned.push_back(SlaveCommand(slave));
    const std::vector<EcatCommand*> commands = Raw(owned);
    // Exactly as long as it arrived, on the heap: ASan sees any read past it.
    Bytes frame(c.frame.begin(), c.frame.end() - c.cut);
    // The same call covers both kinds of ending: faults in the frame's structure stop the walk,
    // while skipped slaves and parser errors do not. The recorded counters show how far it came.
    EXPECT_EQ(EcatMasterProcessFrame(m.master.get(), frame.data(), static_cast<uint32_t>(frame.size()),
                                     commands.data(), static_cast<uint32_t>(commands.size())),
              c.code)
        << c.text;
    std::vector<uint16_t> wkcs;
    for (const SlaveMaster::Parsed& p : m.parsed) {
      wkcs.push_back(p.wkc);
      // 0x7800 covers bits 11 to 14. The hook read the word from the frame itself, so this shows
      // that the bits were cleared before the datagram was handed over.
      EXPECT_EQ(p.lengthWord & 0x7800u, 0u) << c.text << ": bits 11-14 cleared in place";
    }
    EXPECT_EQ(wkcs, c.parsedWkc) << c.text;
    const std::vector<TraceLine> lines = m.master.Take();
    if (c.trace == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.text;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.text;
      EXPECT_EQ(lines[0].message, c.trace) << c.text;
    }
  }
}

TEST(Frame, WalkStopsAtTheDatagramWithoutMoreFollows) {
  SlaveMaster m;
  Bytes frame = MakeFrame({{.data = {1, 2}, .wkc = 1}, {.data = {3, 4}, .wkc = 2}});
  // Byte 7 of a datagram is the high byte of its length word, and masking with 0x7F clears bit 15,
  // more-follows. L still covers both datagrams, so only this bit can end the walk.
  frame[16 + 7] &= 0x7F;  // the first datagram claims to be the last
  std::vector<CommandPtr> owned;
  owned.push_back(SlaveCommand(0));
  owned.push_back(SlaveCommand(1));
  const std::vector<EcatCommand*> commands = Raw(owned);
  const uint32_t length = static_cast<uint32_t>(frame.size());
  EXPECT_EQ(EcatMasterProcessFrame(m.master.get(), frame.data(), length, commands.data(), 2), 0u);
  ASSERT_EQ(m.parsed.size(), 1u);
  // The walk sets a command's error sink just before its datagram is handed over. The second
  // command still has none, which shows that it was not touched.
  EXPECT_EQ(commands[0]->errorSink, &m.master->trace);
  EXPECT_EQ(commands[1]->errorSink, nullptr);
}

TEST(Frame, MasterAcyclicAnswerIsCopiedWhenItFitsAndItsCounterKept) {
  FrameMaster master;
  struct Case {
    const char* text;
    Bytes answer;
    bool nullData;
    Bytes expected;  // the command's first bytes afterwards
  };
  // The command's buffer holds 4 bytes. The 12-byte answer does not fit, so the 0xCC fill stays as
  // it was, yet the call still returns 0 and stores the counter.
  const Case cases[] = {
      {"fits", {1, 2, 3, 4}, false, {1, 2, 3, 4}},
      {"larger than the buffer: kept", Bytes(12, 9), false, {0xCC, 0xCC, 0xCC, 0xCC}},
      {"no data: zeros", {}, true, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    CommandPtr command = InitCmd().Cmd(ECAT_CMD_FPRD).Adp(0x1001).Ado(0x0130).Data({0xCC, 0xCC, 0xCC, 0xCC}).Build(
        ECAT_CMD_KIND_ACYCLIC);
    const uint8_t header[10] = {ECAT_CMD_FPRD};
    // With null data the length is still 4, and that many zeros are written to the command's
    // buffer.
    const uint16_t length = c.nullData ? 4 : static_cast<uint16_t>(c.answer.size());
    EXPECT_EQ(EcatMasterParseTelegram(master.get(), command.get(), header, c.nullData ? nullptr : c.answer.data(),
                                      length, 3),
              0u)
        << c.text;
    EXPECT_EQ(Bytes(command->init.data, command->init.data + 4), c.expected) << c.text;
    EXPECT_EQ(command->init.receivedWkc, 3u) << c.text;
    // The command was built without an expected counter, so a received 3 is not an error. It ends
    // up in both fields, also in the row where the data were not copied.
    EXPECT_EQ(command->init.cnt, 3u) << c.text;
  }
}

TEST(Frame, DataFaultsOfMasterAnswersSetDiagnosticBit4) {
  struct Case {
    const char* text;
    uint8_t cmd;
    Bytes answer;
    uint16_t wkc;
    uint32_t code;
    uint32_t diagnostic;
  };
  // The command expects its own command code, counter 1 and the data 8, 0. Each later row breaks
  // one of these. Only the size and data byte faults set the diagnostic bit; a wrong command code
  // or working counter is reported by the return code alone.
  const Case cases[] = {
      {"valid", ECAT_CMD_FPRD, {8, 0}, 1, 0, 0},
      {"command code", ECAT_CMD_FPWR, {8, 0}, 1, 0x8016, 0},
      {"working counter", ECAT_CMD_FPRD, {8, 0}, 2, 0x801A, 0},
      {"data size", ECAT_CMD_FPRD, {8}, 1, 0x8037, 0x4},
      {"data byte", ECAT_CMD_FPRD, {9, 0}, 1, 0x8038, 0x4},
  };
  for (const Case& c : cases) {
    FrameMaster master;
    // A bit that is already set shows that the fault adds 0x4 to the diagnostic bits and does not
    // overwrite them.
    master->diagnosticBits = 0x100;
    CommandPtr command = InitCmd().Cmd(ECAT_CMD_FPRD).Adp(1).Ado(0x130).Data({0, 0}).Validate({8, 0}).Cnt(1).Build(
        ECAT_CMD_KIND_ACYCLIC);
    const uint8_t header[10] = {c.cmd};
    EXPECT_EQ(EcatMasterParseTelegram(master.get(), command.get(), header, c.answer.data(),
                                      static_cast<uint16_t>(c.answer.size()), c.wkc),
              c.code)
        << c.text;
    EXPECT_EQ(master->diagnosticBits, 0x100u | c.diagnostic) << c.text;
  }
}

// What the cyclic exchange is given of a master cyclic answer.
struct CyclicMaster {
  FrameMaster master;
  static inline std::vector<uint32_t> codes;
  static uint32_t Answer(EcatMaster*, EcatCommand* command, const uint8_t* data, uint16_t length, uint16_t,
                         uint32_t code) {
    codes.push_back(code);
    EXPECT_EQ(length, command->cyclic.dataLength);
    EXPECT_NE(data, nullptr);
    // Handing the code back unchanged makes the validation result the result of the whole call,
    // which the test compares.
    return code;
  }
  EcatFrameHooks hooks{nullptr, nullptr, &Answer};
  CyclicMaster() {
    codes.clear();
    master->frameHooks = &hooks;
  }
};

TEST(Frame, CyclicMasterAnswersGoToTheCyclicExchange) {
  CyclicMaster m;
  CommandPtr command = CyclicCmd().Cmd(ECAT_CMD_LRW).Addr(0x10000).State(8).DataLength(2).Cnt(3).Build();
  const uint8_t header[10] = {ECAT_CMD_LRW};
  const uint8_t data[2] = {1, 2};
  // The command expects counter 3 and gets 1, so validation gives 0x801A. The hook is called all
  // the same, since the cyclic exchange must also learn of bad answers.
  EXPECT_EQ(EcatMasterParseTelegram(m.master.get(), command.get(), header, data, 2, 1), 0x801Au);
  EXPECT_EQ(EcatMasterParseTelegram(m.master.get(), command.get(), header, data, 2, 1), 0x801Au);
  // The count goes up by one with each wrong counter in a row, so it is 2 here, and the valid
  // answer that follows sets it back to 0.
  EXPECT_EQ(command->wkcErrorCount, 2u);
  EXPECT_EQ(EcatMasterParseTelegram(m.master.get(), command.get(), header, data, 2, 3), 0u);
  EXPECT_EQ(command->wkcErrorCount, 0u) << "a good answer ends the run of wrong counters";
  EXPECT_EQ(CyclicMaster::codes, (std::vector<uint32_t>{0x801A, 0x801A, 0}));
}

TEST(Frame, FrameRecordOwnsOrRefersToItsCommands) {
  EcatFrame* frame = nullptr;
  ASSERT_EQ(EcatFrameCreate(ECAT_CONTAINER_OWNS, &frame), 0u);
  // An owning container takes the command over, so the test releases its pointer first; otherwise
  // the command would be destroyed twice.
  ASSERT_EQ(EcatCommandContainerAddCmd(frame->container, Write(4).release()), 0u);
  EcatFrameDestroy(frame);  // ASan: the command goes with it

  ecat_test::TraceRing ring;
  ASSERT_EQ(EcatFrameCreate(ECAT_CONTAINER_REFERS, &frame), 0u);
  CommandPtr kept = Write(4);
  // A referring container only borrows the command, so the test keeps ownership and the command
  // must outlive its use through the frame.
  ASSERT_EQ(EcatCommandContainerAddCmd(frame->container, kept.get()), 0u);
  // Without a sink the message is dropped and 0 returned. The single line found in the ring at the
  // end confirms that it was not stored anywhere.
  EXPECT_EQ(EcatFrameSetError(frame, ECAT_SEVERITY_WARNING, 1, "no sink %d", 1), 0u);
  frame->errorSink = ring.get();
  EXPECT_EQ(EcatFrameSetError(frame, ECAT_SEVERITY_WARNING, 1, "frame %d late", 7), 1u);
  EcatFrameDestroy(frame);
  // Destroying the referring frame leaves the command alive, with the test's own reference as the
  // only one.
  EXPECT_EQ(kept->refCount, 1u);
  const std::vector<TraceLine> lines = ring.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "frame 7 late");
  EXPECT_EQ(lines[0].location, ECAT_LOCATION_FRAME);
  EXPECT_EQ(EcatErrorGetClassCount(ring.get(), 1), 1u);
  // Kinds other than 0 and 1 are refused with 0x8002.
  EXPECT_EQ(EcatFrameCreate(3, &frame), 0x8002u);
}

}  // namespace
