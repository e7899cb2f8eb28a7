// CoE client transfers end to end: a master loaded from a hand-written ENI
// (one slave, 128-byte mailbox) in Pre-Operational, its mailbox engine and
// CoE block talking to the simulator's CoE server. Records go in through
// EcatMasterAddCoEObject and through mailbox request handles; the test runs
// the cycles (step mode, 1 ms of virtual time each) while the master's
// mailbox thread builds and parses the messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe_client_record.h"
#include "mailbox/ecatmailbox/coe/ecatmailboxcoe_simbus.h"
#include "qel_test_support/ecat_tshark.h"

namespace {

using ecat_coe_sim::Bytes;
using ecat_coe_sim::ClientBus;
using ecat_coe_sim::CoeBus;
using ecat_coe_sim::CycleUntil;
using ecat_coe_sim::Fired;
using ecat_coe_sim::kAddress;
using ecat_coe_sim::Pattern;
using ecat_coe_test::Client;
using ecat_sm_test::Event;

// The process id in the name keeps two runs of the tests at the same time from writing the same
// capture file.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "/coeclient_" + std::to_string(getpid()) + "_" + name;
}

// One request as the checks compare it. The command is byte 2 of the CoE body, behind the two-byte
// CoE header, and the length excludes the six-byte mailbox header, so a full 128-byte mailbox
// shows as 122.
struct Written {
  uint8_t command;
  std::size_t bodyLength;
  bool operator==(const Written&) const = default;
};

TEST(CoEClientOnTheBus, RequestsGoOutWithTheirCommandByteAndBodyLength) {
  struct Case {
    const char* text;
    uint8_t type;
    uint16_t index;
    uint8_t subIndex;
    std::size_t length;  // download bytes, or the object's size for an upload
    uint8_t expedited;
    std::vector<Written> written;
    uint32_t result = 0;  // the server refuses complete access of a part of a record
  };
  // For expedited downloads the command counts the unused bytes of the four: 1 byte leaves 3, so
  // 0x23 | 3 << 2 = 0x2F. Complete access adds 0x10. A normal initiate has 10 bytes before its
  // data and a segment 3, so 400 bytes go as 112 + 119 + 119 + 50, the last body being 53 long.
  // Segment commands alternate bit 0x10, and bit 0x01 marks the last download segment.
  const Case cases[] = {
      {"expedited 1 byte", 1, 0x2001, 0, 1, 1, {{0x2F, 10}}},
      {"expedited 2 bytes", 1, 0x2002, 0, 2, 1, {{0x2B, 10}}},
      {"expedited 3 bytes", 1, 0x2003, 0, 3, 1, {{0x27, 10}}},
      {"expedited 4 bytes", 1, 0x2004, 0, 4, 1, {{0x23, 10}}},
      {"complete access, 1 byte", 5, 0x2010, 1, 1, 1, {{0x3F, 10}}, ECAT_E_COEABORTED},
      {"complete access, 2 bytes", 5, 0x2010, 1, 2, 1, {{0x3B, 10}}, ECAT_E_COEABORTED},
      {"complete access, 3 bytes", 5, 0x2010, 1, 3, 1, {{0x37, 10}}, ECAT_E_COEABORTED},
      {"complete access, 4 bytes", 5, 0x2010, 1, 4, 1, {{0x33, 10}}, ECAT_E_COEABORTED},
      {"4 bytes with expedited off: normal, size 4", 1, 0x2004, 0, 4, 0, {{0x21, 14}}},
      {"normal 6 bytes", 1, 0x2006, 0, 6, 1, {{0x21, 16}}},
      {"complete access, normal 16 bytes", 5, 0x2010, 1, 16, 1, {{0x31, 26}}},
      {"upload", 2, 0x2004, 0, 4, 1, {{0x40, 10}}},
      {"complete-access upload", 6, 0x2010, 1, 16, 1, {{0x50, 10}}},
      {"segmented download of 400 bytes", 1, 0x2400, 0, 400, 1, {{0x21, 122}, {0x00, 122}, {0x10, 122}, {0x01, 53}}},
      {"segmented upload of 400 bytes", 2, 0x2400, 0, 400, 1, {{0x40, 10}, {0x60, 10}, {0x70, 10}, {0x60, 10}}},
  };
  ClientBus bus;
  ASSERT_TRUE(bus.Up());
  const std::string path = TempPath("requests.pcap");
  ASSERT_TRUE(bus.Bench().Sim()->Capture(path.c_str()));
  std::vector<Written> all;
  for (const Case& c : cases) {
    {
      // The mailbox thread works on the same block, so the setting is changed under the slaves
      // lock, which is released before the transfer starts.
      EcatMasterLockScope lock(bus.Master()->slavesLock, ECAT_LOCK_RANK_SLAVES);
      bus.Block()->expedited = c.expedited;
    }
    // Types 2 and 6 read from the slave, types 1 and 5 write to it.
    const bool upload = c.type == 2 || c.type == 6;
    // An upload starts with no data and no buffer, so the record's data pointer is null and the
    // master has to allocate the result. Client frees that memory in its destructor.
    Client client(c.type, c.index, c.subIndex, upload ? Bytes() : Pattern(c.length), upload ? 0u : 0u, true);
    ASSERT_TRUE(bus.Run(client)) << c.text;
    EXPECT_EQ(client.Result(), c.result) << c.text;
    std::vector<Written> written;
    for (const Bytes& body : bus.CoeWrites()) written.push_back({body[2], body.size()});
    EXPECT_EQ(written, c.written) << c.text;
    all.insert(all.end(), written.begin(), written.end());
    if (upload) {
      EXPECT_EQ(client.length, c.length) << c.text;
    } else if (c.result == 0 && c.type == 1) {
      // The object may be larger than the download, so only the leading bytes are compared. The
      // std::min keeps the end iterator inside a value that is too short, and the comparison then
      // fails. Complete-access downloads are not read back here.
      const Bytes value = bus.Value(c.index, c.subIndex);
      EXPECT_EQ(Bytes(value.begin(), value.begin() + std::min(value.size(), c.length)), Pattern(c.length)) << c.text;
    }
  }
  {
    EcatMasterLockScope lock(bus.Master()->slavesLock, ECAT_LOCK_RANK_SLAVES);
    bus.Block()->expedited = 1;
  }
  ASSERT_TRUE(bus.Bench().Sim()->StopCapture());
  // The dissector's view of the master's requests: command byte (one of
  // four fields by the request's kind), "Access: Complete", mailbox length.
  std::vector<ecat_test::TsharkFrame> frames;
  std::string why;
  const bool ran = ecat_test::Tshark(path,
                                     {"ecat_mailbox.coe.sdoccsid", "ecat_mailbox.coe.sdoccsds",
                                      "ecat_mailbox.coe.sdoccsiu", "ecat_mailbox.coe.sdoccsus",
                                      "ecat_mailbox.coe.sdoccsid.complete", "ecat_mailbox.length"},
                                     &frames, &why, "ecat_mailbox.coe.sdoreq");
  // The capture is removed before the skip below can leave the test. The checks made on the bus
  // itself have run by then.
  std::remove(path.c_str());
  if (!ran) GTEST_SKIP() << why << "; the dissector's view is not checked";
  struct Seen {
    Written written;
    bool complete;
  };
  std::vector<Seen> seen;
  for (const ecat_test::TsharkFrame& frame : frames) {
    EXPECT_FALSE(frame.malformed);
    EXPECT_FALSE(frame.expertWarning);
    const std::vector<std::string>& fields = frame.fields;
    std::string command;
    // The first four columns are alternatives, so the first one that is filled gives the command.
    for (int i = 0; i < 4 && command.empty(); ++i) command = fields[i];
    if (command.empty() || fields[5].empty()) continue;
    // Base 0 lets std::stoul accept the command in hexadecimal with its prefix as well as in
    // decimal.
    seen.push_back({{static_cast<uint8_t>(std::stoul(command, nullptr, 0)), std::stoul(fields[5])}, fields[4] == "1"});
  }
  // Each request shows as sent and as returned: every one appears, in order,
  // the initiates with the access bit as complete access.
  std::size_t at = 0;
  for (const Seen& s : seen) {
    // This is a match in order: a frame that is not the next expected request is passed over. No
    // two neighbours in the table's sequence are equal, so the returned copy of a request can't be
    // taken for the one after it.
    if (at >= all.size() || !(s.written == all[at])) continue;
    const uint8_t command = all[at].command;
    // Only initiates use bit 0x10 for complete access. In a segment it is the toggle, as in 0x10
    // or 0x70, and says nothing about access.
    const bool initiate = command == 0x40 || command == 0x50 || (command & 0xE0) == 0x20;
    if (initiate) {
      EXPECT_EQ(s.complete, (command & 0x10) != 0) << "request " << at << ": 0x" << std::hex << int{command};
    }
    ++at;
  }
  // If a request is missing, the index stops there, so the value printed on failure is the
  // position of the first one not found.
  EXPECT_EQ(at, all.size()) << frames.size() << " requests decoded";
}

TEST(CoEClientOnTheBus, ThousandBytesDownAndBackAndUploadBufferRules) {
  ClientBus bus;
  ASSERT_TRUE(bus.Up());
  const Bytes data = Pattern(1000, 3);
  Client down(1, 0x2100, 0, data, 0, true);
  ASSERT_TRUE(bus.Run(down));
  EXPECT_EQ(down.Result(), 0u);
  EXPECT_EQ(bus.Value(0x2100, 0), data);
  // Back without a buffer: the master allocates the announced size.
  Client up(2, 0x2100, 0, {}, 0, true);
  ASSERT_TRUE(bus.Run(up));
  EXPECT_EQ(up.Result(), 0u);
  // The length word of an upload record starts at 0, so 1000 can only have come from the transfer.
  EXPECT_EQ(up.length, 1000u);
  EXPECT_EQ(up.Data(), data);
  // 12 bytes into a 10-byte buffer: what fits, result 1, the line.
  const Bytes twelve = Pattern(12, 9);
  Client set(1, 0x2200, 0, twelve, 0, true);
  ASSERT_TRUE(bus.Run(set));
  Client small(2, 0x2200, 0, {}, 10, true);
  // Earlier lines are taken out first, so that the line looked for below belongs to this upload.
  bus.Bench().TakeTrace();
  ASSERT_TRUE(bus.Run(small));
  EXPECT_EQ(small.Result(), 1u);
  EXPECT_EQ(small.length, 10u);
  EXPECT_EQ(small.Data(), Bytes(twelve.begin(), twelve.begin() + 10));
  // The master must fill the caller's buffer and leave the pointer alone. A differing pointer
  // would mean memory of the master's, which Client frees separately.
  EXPECT_EQ(small.DataPointer(), small.buffer);
  EXPECT_TRUE(bus.TraceHas("COE SDO upload error (SlaveIdx: 0, Index: 0x2200:0): Too small input buffer. Allocated: 10, "
                           "Required: 12."));
}

TEST(CoEClientOnTheBus, AbortsAndQueuingChecksThroughTheMaster) {
  ClientBus bus;
  ASSERT_TRUE(bus.Up());
  Client missing(2, 0x2FFF, 0, {}, 4, true);
  ASSERT_TRUE(bus.Run(missing));
  EXPECT_EQ(missing.Result(), ECAT_E_COEABORTED);
  const std::vector<Event> aborts = bus.Bench().EventsOf(ECAT_EVENT_COE_ABORT);
  ASSERT_EQ(aborts.size(), 1u);
  // The third word holds the type in its second byte and the index in its upper half, here
  // 0x2FFF0200 for an upload of 0x2FFF. The last word is the server's abort code.
  EXPECT_EQ(aborts[0], (Event{ECAT_EVENT_COE_ABORT, kAddress, 0u | 2u << 8 | 0x2FFFu << 16, 0x06020000u}));

  struct Case {
    const char* text;
    uint16_t slaveIndex;
    uint8_t mailboxState;
    uint32_t expected;
  };
  // The bus has one slave, so index 1 is refused before the mailbox state is looked at. The other
  // rows use the valid index 0 and differ by state alone.
  const Case cases[] = {
      {"another slave index", 1, ECAT_MBX_STATE_READY, ECAT_E_INVALIDSLAVEINDEX},
      {"init commands running", 0, ECAT_MBX_STATE_INITCMDS, ECAT_E_INVALIDSLAVESTATE},
      {"mailbox failed", 0, ECAT_MBX_STATE_FAILED, ECAT_E_INVALIDSLAVESTATE},
      {"ready", 0, ECAT_MBX_STATE_READY, ECAT_S_QUEUED},
  };
  for (const Case& c : cases) {
    Client client(2, 0x2004, 0, {}, 4, true);
    client.rec.slaveIndex = c.slaveIndex;
    {
      // The state is forced under the lock that EcatMasterAddCoEObject takes for reading it. The
      // scope closes first because that call takes the lock itself.
      EcatMasterLockScope lock(bus.Master()->slavesLock, ECAT_LOCK_RANK_SLAVES);
      bus.Mailbox()->state = c.mailboxState;
    }
    EXPECT_EQ(EcatMasterAddCoEObject(bus.Master(), &client.rec), c.expected) << c.text;
    {
      EcatMasterLockScope lock(bus.Master()->slavesLock, ECAT_LOCK_RANK_SLAVES);
      bus.Mailbox()->state = ECAT_MBX_STATE_READY;
    }
    // The outcome is written into a queued record later, so the client has to outlive the
    // transfer: leaving the loop body earlier would destroy a record still in use. A refused
    // record has nothing to wait for.
    if (c.expected == ECAT_S_QUEUED) {
      EXPECT_TRUE(CycleUntil(bus, [&] { return Fired(client.rec.event); })) << c.text;
    }
  }
  EXPECT_EQ(EcatMasterAddCoEObject(bus.Master(), nullptr), ECAT_E_INVALIDPOINTER);
}

TEST(CoEClientOnTheBus, EmergenciesOfTheServerAreRaisedStoredOnceAndPopped) {
  ClientBus bus(1);  // polled: emergencies come unasked
  ASSERT_TRUE(bus.Up());
  auto* server = bus.Bench().Server(0)->Coe();
  // Used as the polling condition while the cycles run, and each poll also checks that the query
  // itself succeeds.
  auto count = [&] {
    uint16_t n = 0;
    EXPECT_EQ(EcatMasterGetSlaveEmgMessagesCount(bus.Master(), 0, &n), 0u);
    return n;
  };
  ASSERT_TRUE(server->PostEmergency(0x8130, 0x11, {1, 2, 3, 4, 5}));
  // Waiting here puts the first message in the store before the others are posted, which fixes the
  // order popped below.
  ASSERT_TRUE(CycleUntil(bus, [&] { return count() == 1; }));
  ASSERT_TRUE(server->PostEmergency(0x0030, 0x00, {9, 8, 7, 6, 5}));
  ASSERT_TRUE(server->PostEmergency(0x8130, 0x11, {1, 2, 3, 4, 5}));  // the same again
  ASSERT_TRUE(server->PostEmergency(0x0031, 0x00, {0, 0, 0, 0, 0}));
  // Four messages have been posted but the count ends at three: the repeated one raises its event
  // without being stored again.
  ASSERT_TRUE(CycleUntil(bus, [&] { return count() == 3 && bus.Bench().EventsOf(0x400C0001u).size() == 2; }));
  const std::vector<Event> errors = bus.Bench().EventsOf(ECAT_EVENT_COE_EMERGENCY_ERROR);
  ASSERT_EQ(errors.size(), 2u) << "the repeated one is raised too";
  // The code sits above the slave address. The next word packs 0x11 and the data bytes 1, 2, 3
  // from the lowest byte up, and the last word holds 4 and 5.
  EXPECT_EQ(errors[0], (Event{ECAT_EVENT_COE_EMERGENCY_ERROR, kAddress | 0x8130u << 16, 0x03020111u, 0x0504u}));
  const std::vector<Event> infos = bus.Bench().EventsOf(ECAT_EVENT_COE_EMERGENCY_INFO);
  EXPECT_EQ(infos[0], (Event{ECAT_EVENT_COE_EMERGENCY_INFO, kAddress | 0x0030u << 16, 0x07080900u, 0x0506u}));
  struct Popped {
    uint16_t code;
    uint8_t first;
  };
  // Oldest first, with 0x8130 listed once although it was posted twice.
  const Popped order[] = {{0x8130, 1}, {0x0030, 9}, {0x0031, 0}};
  uint16_t code = 0;
  uint8_t data[5] = {};
  uint32_t stamp[2] = {};
  for (const Popped& p : order) {
    // With pop set to 1 each call removes what it returns, so the loop empties the store and the
    // call after it finds no more items.
    ASSERT_EQ(EcatMasterGetSlaveNextEmgMessage(bus.Master(), 0, 1, &code, data, stamp), 0u);
    EXPECT_EQ(code, p.code);
    EXPECT_EQ(data[0], p.first);
    EXPECT_NE(stamp[0] | stamp[1], 0u);
  }
  EXPECT_EQ(EcatMasterGetSlaveNextEmgMessage(bus.Master(), 0, 1, &code, data, stamp), ECAT_S_NOMOREITEMS);
  // The argument checks come before the store is read, so these results don't depend on its being
  // empty. A null time stamp counts as an invalid argument, a null code as an invalid pointer.
  EXPECT_EQ(EcatMasterGetSlaveNextEmgMessage(bus.Master(), 0, 1, &code, data, nullptr), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterGetSlaveNextEmgMessage(bus.Master(), 1, 1, &code, data, stamp), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterGetSlaveNextEmgMessage(bus.Master(), 0, 1, nullptr, data, stamp), ECAT_E_INVALIDPOINTER);
  uint16_t n = 0;
  EXPECT_EQ(EcatMasterGetSlaveEmgMessagesCount(bus.Master(), 1, &n), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatMasterGetSlaveEmgMessagesCount(bus.Master(), 0, nullptr), ECAT_E_INVALIDPOINTER);
}

}  // namespace
