// The AoE block against the simulator's AMS server through real frames: ADS
// read, write, read-write and write-control with their outcomes, a write
// larger than the mailbox in pieces and its read-back collected from pieces,
// and the object-dictionary driver of slot 2 on the slave's dictionary.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mailbox/ecatmailbox/aoe/ecatmailboxaoe.h"
#include "mailbox/ecatmailbox/ecatmailbox_simbus.h"
#include "mailbox/ecatmailbox/ecatmailbox_test_helpers.h"
#include "mailbox/ecatmailbox/od/ecatunifiedod.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "tests/ecat_trace_reader.h"
#include "qel_test_support/ecat_tshark.h"

namespace {

using ecat_mailbox_test::AoESet;
using ecat_mailbox_test::Pattern;
using ecat_mailbox_test::kPending;
using Bytes = std::vector<uint8_t>;
using ecat_mailbox_test::kSimLargeObject;
using ecat_mailbox_test::kSimLargeObjectSize;
using ecat_mailbox_test::kSimVendorId;

// Command stores pointers to these arrays instead of copying them, so they have to outlive each
// queued command; namespace scope takes care of that.
uint8_t gSimTarget[6] = {5, 1, 2, 3, 1, 1};
uint8_t gSimSource[6] = {192, 168, 0, 1, 1, 1};

class AoEBus : public ecat_mailbox_test::SimBus {
 public:
  // When the bus does not come up the constructor returns early and leaves master and mailbox
  // alone. Tests therefore assert Ready() before they use anything else of the bus.
  AoEBus() : SimBus(1, AoESet(), ECAT_MBX_TYPE_AOE) {
    if (!Ready()) return;
    ecat_test::TraceEverything(&Master()->trace);
    // The mailbox state is set by hand, so a test can queue commands right after construction
    // without first taking the slave through its state changes.
    EcatMailboxSetState(Mailbox(0), ECAT_MBX_STATE_READY);
  }
  ecatsim::AoeServer* Server() { return Servers().Slave(0)->Aoe(); }
  // Periods until *watched leaves kPending (at most 200).
  void RunUntil(const uint32_t* watched) {
    // The limit turns a lost answer into a failed check: after 200 periods *watched still holds
    // kPending and the comparison that follows in the test reports it, where an open loop would
    // hang.
    for (int i = 0; i < 200 && *watched == kPending; ++i) RunPeriod();
  }
  // The whole message has to match, so numbers in the text, such as the ADS result in hexadecimal,
  // are checked as well.
  bool HasLine(const std::string& line) {
    for (const auto& l : ecat_test::TakeTrace(&Master()->trace))
      if (l.message == line) return true;
    return false;
  }
};

// A command with storage for its outputs. c points into the object itself (readLength, amsError,
// adsResult, result), so a copied or moved Command would still write to the old one; build it in
// place and keep it until the result has arrived.
struct Command {
  EcatAoECommand c{};
  Bytes data;
  // Goes in as the capacity of data and comes back as the number of bytes read.
  uint32_t readLength = 0;
  // result starts as kPending because RunUntil waits for it to change; the two error words start
  // at 0, which is also what the tests expect when no error of that kind occurs.
  uint32_t amsError = 0, adsResult = 0, result = kPending;
  Command(uint32_t command, uint32_t group, uint32_t offset, Bytes bytes, uint32_t writeLength) : data(std::move(bytes)) {
    // Taken from data, because bytes has already been moved from at this point.
    readLength = static_cast<uint32_t>(data.size());
    c.targetNetId = gSimTarget;
    c.targetPort = 851;
    c.sourceNetId = gSimSource;
    c.sourcePort = 0x8000;
    c.command = command;
    c.indexGroup = group;
    c.indexOffset = offset;
    c.readLength = &readLength;
    c.writeLength = writeLength;
    // One buffer serves both directions: it supplies the bytes of a write and receives those of a
    // read.
    c.data = data.data();
    c.amsError = &amsError;
    c.adsResult = &adsResult;
    c.result = &result;
  }
};

// Little-endian bytes as they stand in the read data; 0x10180001 would give 01 00 18 10.
Bytes Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Each row sends one command and checks the three places where an outcome can show: the overall
// result, the AMS error and the ADS result. 0x8300 comes with an AMS error, 0x8301 with an ADS
// result.
TEST(AoEOnTheBus, AdsCommandsAndTheirOutcomes) {
  struct Case {
    const char* text;
    uint32_t command, group, offset;
    std::size_t size, writeLength;
    // Null where the server is to answer by its own rules; otherwise it plants an error for the
    // coming request.
    std::function<void(ecatsim::AoeServer&)> script;
    uint32_t expected, amsError, adsResult;
    Bytes read;  // the data read, when any
    const char* line;
  };
  // Index 0x1018 in the high 16 bits and subindex 1 in the low byte, the offset form used with
  // index group 0xF302.
  const uint32_t vendor = 0x10180001;
  const Case cases[] = {
      {"read of the vendor id", ECAT_AOE_CMD_READ, 0xF302, vendor, 4, 0, nullptr, 0, 0, 0, Le32(kSimVendorId), nullptr},
      {"read-write without write data", ECAT_AOE_CMD_READ_WRITE, 0xF302, vendor, 4, 0, nullptr, 0, 0, 0,
       Le32(kSimVendorId), nullptr},
      {"write-control", ECAT_AOE_CMD_WRITE_CONTROL, 5, 7, 1, 0, nullptr, 0, 0, 0, {}, nullptr},
      {"write of a read-only entry", ECAT_AOE_CMD_WRITE, 0xF302, vendor, 4, 4, nullptr, 0x8301, 0, 0x0704, {},
       "Write failed. Result: 0x704"},
      {"another index group", ECAT_AOE_CMD_READ, 0x4020, 0, 4, 0, nullptr, 0x8301, 0, 0x0702, {},
       "Read failed. Result: 0x702"},
      {"scripted AMS error", ECAT_AOE_CMD_READ, 0xF302, vendor, 4, 0,
       [](ecatsim::AoeServer& s) { s.ScriptAmsError(0x0700); }, 0x8300, 0x0700, 0, {},
       "Response error code received 0x700."},
      {"scripted ADS result", ECAT_AOE_CMD_READ_WRITE, 0xF302, vendor, 4, 0,
       [](ecatsim::AoeServer& s) { s.ScriptAdsResult(0x0710); }, 0x8301, 0, 0x0710, {},
       "Read/Write failed. Result: 0x710"},
  };
  for (const Case& k : cases) {
    // A new bus for each row keeps scripted errors and trace lines of one row out of the next.
    AoEBus bus;
    ASSERT_TRUE(bus.Ready()) << k.text;
    // The script has to be in place before periods run, since the server answers during RunUntil.
    if (k.script) k.script(*bus.Server());
    // Write-control has nothing to transfer, yet its row asks for one byte so that the data
    // pointer is not null; its writeLength stays 0.
    Command c(k.command, k.group, k.offset, Bytes(k.size, 0), static_cast<uint32_t>(k.writeLength));
    // 7 means accepted and pending. The outcome is delivered later through c.result, which is why
    // the return value is not compared with k.expected.
    ASSERT_EQ(EcatMasterAoECommandAdd(bus.Master(), 0, &c.c), 7u) << k.text;
    bus.RunUntil(&c.result);
    EXPECT_EQ(c.result, k.expected) << k.text;
    EXPECT_EQ(c.amsError, k.amsError) << k.text;
    EXPECT_EQ(c.adsResult, k.adsResult) << k.text;
    if (!k.read.empty()) {
      EXPECT_EQ(c.readLength, k.read.size()) << k.text;
      EXPECT_EQ(Bytes(c.data.begin(), c.data.begin() + static_cast<long>(k.read.size())), k.read) << k.text;
    }
    if (k.command == ECAT_AOE_CMD_WRITE_CONTROL) {
      // For write-control the group and offset fields carry the two states, so the row's 5 and 7
      // must turn up in the server as ADS state and device state.
      EXPECT_EQ(bus.Server()->AdsState(), 5u) << k.text;
      EXPECT_EQ(bus.Server()->DeviceState(), 7u) << k.text;
    }
    if (k.line != nullptr) {
      EXPECT_TRUE(bus.HasLine(k.line)) << k.text;
    }
  }
}

TEST(AoEOnTheBus, AWriteLargerThanTheMailboxArrivesWholeAndReadsBackInPieces) {
  AoEBus bus;
  ASSERT_TRUE(bus.Ready());
  const std::string path = ::testing::TempDir() + "aoe_pieces.pcap";
  // Capturing starts before the first command is queued, so that piece 0 of the write is in the
  // file too.
  ASSERT_TRUE(bus.Driver().Capture(path.c_str()));
  // Object index in the high half, subindex 0 in the low half.
  const uint32_t offset = static_cast<uint32_t>(kSimLargeObject) << 16;
  Command write(ECAT_AOE_CMD_WRITE, 0xF302, offset, Pattern(kSimLargeObjectSize, 5, 13), kSimLargeObjectSize);
  ASSERT_EQ(EcatMasterAoECommandAdd(bus.Master(), 0, &write.c), 7u);
  bus.RunUntil(&write.result);
  EXPECT_EQ(write.result, 0u);
  // The buffer is 10 bytes larger than the object. A readLength equal to the object size then
  // shows that the length was taken from the answer and not left at the requested value.
  Command read(ECAT_AOE_CMD_READ, 0xF302, offset, Bytes(kSimLargeObjectSize + 10u, 0), 0);
  ASSERT_EQ(EcatMasterAoECommandAdd(bus.Master(), 0, &read.c), 7u);
  bus.RunUntil(&read.result);
  EXPECT_EQ(read.result, 0u);
  ASSERT_EQ(read.readLength, kSimLargeObjectSize);
  EXPECT_EQ(Bytes(read.data.begin(), read.data.begin() + kSimLargeObjectSize), Pattern(kSimLargeObjectSize, 5, 13));
  // The capture is ended before the dissector opens the file.
  ASSERT_TRUE(bus.Driver().StopCapture());
  // The dissector's view: request pieces (flags 0x0004) numbered from 0 in
  // the invoke id, answer pieces (0x0005), the read request; nothing
  // malformed or warned about.
  std::vector<ecat_test::TsharkFrame> frames;
  std::string why;
  const bool ran = ecat_test::Tshark(path, {"ams.cmdid", "ams.stateflags", "ams.invokeid"}, &frames, &why, "ams");
  // Removed before the skip below, so the file goes away whether or not the dissector ran.
  std::remove(path.c_str());
  // The transfer checks above have already been made by now; only the look at the frames is
  // skipped.
  if (!ran) GTEST_SKIP() << why << "; the dissector's view is not checked";
  // Pairs of command id and state flags; sets are enough because the test asks which kinds of
  // packet occurred, not how often or in what order.
  std::set<std::pair<uint32_t, uint32_t>> seen;
  std::set<uint32_t> requestPieces;
  for (const ecat_test::TsharkFrame& frame : frames) {
    EXPECT_FALSE(frame.malformed);
    EXPECT_FALSE(frame.expertWarning);
    const auto command = ecat_test::Numbers(frame.fields[0]);
    const auto flags = ecat_test::Numbers(frame.fields[1]);
    const auto invoke = ecat_test::Numbers(frame.fields[2]);
    // A frame can yield several values per field. Values at the same position belong to the same
    // AMS packet, and the loop ends with the shortest list.
    for (std::size_t i = 0; i < command.size() && i < flags.size() && i < invoke.size(); ++i) {
      seen.insert({command[i], flags[i]});
      // The low 16 bits of the invoke id hold the piece number and the high bits identify the
      // transfer, so the mask leaves 0, 1, 2 and so on. Answer pieces are left out by the flags
      // test.
      if (command[i] == ECAT_AOE_CMD_FRAGMENT && flags[i] == 0x0004) requestPieces.insert(invoke[i] & 0xFFFFu);
    }
  }
  EXPECT_TRUE(seen.count({ECAT_AOE_CMD_FRAGMENT, 0x0004}));
  EXPECT_TRUE(seen.count({ECAT_AOE_CMD_FRAGMENT, 0x0005}));
  EXPECT_TRUE(seen.count({ECAT_AOE_CMD_WRITE, 0x0005}));
  EXPECT_TRUE(seen.count({ECAT_AOE_CMD_READ, 0x0004}));
  // Comparing the whole set catches a missing number as well as a fifth piece.
  EXPECT_EQ(requestPieces, (std::set<uint32_t>{0, 1, 2, 3}));
}

TEST(AoEOnTheBus, TheDriverOfSlotTwoReachesTheSlavesDictionary) {
  AoEBus bus;
  ASSERT_TRUE(bus.Ready());
  EcatUnifiedODHandle* handle = nullptr;
  // The two opens differ in the third argument, where 1 is refused with 0x800A and 0 gives a
  // handle, and in the last one, which carries AMS port 851 in its high 16 bits.
  EXPECT_EQ(EcatUnifiedODOpen(bus.Master(), ECAT_OD_SLOT_AOE, 1, 0, 0, &handle), 0x800Au);
  ASSERT_EQ(EcatUnifiedODOpen(bus.Master(), ECAT_OD_SLOT_AOE, 0, 0, 851u << 16, &handle), 0u);
  uint32_t result = kPending;

  uint8_t vendor[4] = {};
  // Lengths in this test go in as capacity and come back as the amount delivered, so they are set
  // again before each use.
  uint32_t length = sizeof vendor;
  ASSERT_EQ(EcatUnifiedODUpload(bus.Master(), handle, 0x1018, 1, 0, vendor, &length, nullptr, &result), 7u);
  bus.RunUntil(&result);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(Bytes(vendor, vendor + 4), Le32(kSimVendorId));

  uint32_t size = 0;
  // result is shared by all requests of this test. Without the reset RunUntil would return at once
  // on the previous 0 and the next check would pass before any answer had come.
  result = kPending;
  ASSERT_EQ(EcatUnifiedODGetListSize(bus.Master(), handle, 1, &size, nullptr, &result), 7u);
  bus.RunUntil(&result);
  EXPECT_EQ(result, 0u);
  EXPECT_GE(size, 3u);

  // Sized by the count just read, so the list request that follows has exactly enough room and
  // must report the same count.
  std::vector<uint16_t> list(size);
  uint32_t count = size;
  result = kPending;
  ASSERT_EQ(EcatUnifiedODGetList(bus.Master(), handle, 1, list.data(), &count, nullptr, &result), 7u);
  bus.RunUntil(&result);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(count, size);
  EXPECT_NE(std::find(list.begin(), list.end(), 0x1018), list.end());

  uint16_t dataType = 0;
  uint8_t maxSub = 0, objectCode = 0;
  char name[32] = {};
  // The name is compared by its returned length, so the test does not depend on a terminating
  // zero.
  uint32_t nameLength = sizeof name;
  result = kPending;
  ASSERT_EQ(EcatUnifiedODGetObjectDescription(bus.Master(), handle, 0x1018, &dataType, &maxSub, &objectCode, name,
                                              &nameLength, nullptr, &result),
            7u);
  bus.RunUntil(&result);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(maxSub, 4u);
  EXPECT_EQ(objectCode, 9u);
  EXPECT_EQ(std::string(name, nameLength), "Identity");

  uint16_t bits = 0, access = 0;
  uint8_t entryName[32] = {};
  uint32_t entryLength = sizeof entryName;
  result = kPending;
  ASSERT_EQ(EcatUnifiedODGetEntryDescription(bus.Master(), handle, 0x1018, 1, 0, &dataType, &bits, &access,
                                             entryName, &entryLength, nullptr, &result),
            7u);
  bus.RunUntil(&result);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(dataType, 7u);
  // 32 bits agree with the four bytes uploaded for the same entry above.
  EXPECT_EQ(bits, 32u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(entryName), entryLength), "Vendor ID");

  const Bytes written = Pattern(kSimLargeObjectSize, 5, 13);
  // A download takes its length through the pointer too; here it is the number of bytes to write.
  length = kSimLargeObjectSize;
  result = kPending;
  ASSERT_EQ(EcatUnifiedODDownload(bus.Master(), handle, kSimLargeObject, 0, 0, written.data(), &length, nullptr,
                                  &result),
            7u);
  bus.RunUntil(&result);
  EXPECT_EQ(result, 0u);
  // Exactly the object size, so that the whole vectors can be compared.
  Bytes back(kSimLargeObjectSize);
  length = kSimLargeObjectSize;
  result = kPending;
  ASSERT_EQ(EcatUnifiedODUpload(bus.Master(), handle, kSimLargeObject, 0, 0, back.data(), &length, nullptr, &result),
            7u);
  bus.RunUntil(&result);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(back, written);
  // Closed after the last request has completed, so no pending request still refers to the handle.
  EXPECT_EQ(EcatUnifiedODClose(bus.Master(), handle), 0u);
}

}  // namespace
