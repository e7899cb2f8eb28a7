// The AoE block without a bus: queue refusals and the pool, request packets,
// answers with every outcome and trace line, wrapped requests, answers in
// pieces, time-outs, destruction and init commands.
#include "mailbox/ecatmailbox/aoe/ecatmailboxaoe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "mailbox/ecatmailbox/ecatmailbox_test_helpers.h"
#include "mailbox/ecatmailbox/ecatmailbox_testblock.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

using ecat_mailbox_test::AoESet;
using ecat_mailbox_test::Pattern;
using ecat_mailbox_test::kSize;
using ecat_mailbox_test::kSpace;
using ecat_mailbox_test::Box;
using Bytes = std::vector<uint8_t>;

// All bytes and both addresses differ, so a swapped or shifted address shows in the packet checks.
// Clients keep pointers to these arrays.
uint8_t gTarget[6] = {1, 2, 3, 4, 5, 6};
uint8_t gSource[6] = {10, 20, 30, 40, 1, 1};

// Overwrites two bytes in place, low byte first. The buffer must already reach to at + 2; nothing
// is grown here.
void Put16(Bytes& b, std::size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const Bytes& b, std::size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
// Each byte is widened before the shift, because a byte of 0x80 or more shifted by 24 as an int
// would run into the sign bit.
uint32_t Get32(const Bytes& b, std::size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A client's command with its outputs and what its completion delivered.
struct AoEClient {
  // c points to the members below and carries the object's own address as user data, so a client
  // must stay where it was built. Tests that need many of them hold them through unique_ptr.
  EcatAoECommand c{};
  Bytes buffer;
  uint32_t readLength = 0;
  // 0xEEEEEEEE marks an output nobody has written, which 0 could not do because 0 is the success
  // value.
  uint32_t amsError = 0xEEEEEEEEu;
  uint32_t adsResult = 0xEEEEEEEEu;
  uint32_t result = 0xEEEEEEEEu;
  std::vector<uint32_t> heard;  // results the callback saw

  // Gets back to its client through the user pointer. Results are appended, so a command completed
  // twice leaves two elements and fails the comparison.
  static void Heard(EcatAoECommand*, void* user, uint32_t result) {
    static_cast<AoEClient*>(user)->heard.push_back(result);
  }
  AoEClient(uint32_t command, std::size_t size, uint32_t group = 0xF302, uint32_t offset = 0x10180001) {
    // A known pattern serves two purposes: it is the expected payload of a write, and in a read it
    // shows whether a refused answer touched the buffer.
    buffer = Pattern(size, 0x40);
    readLength = static_cast<uint32_t>(size);
    c.targetNetId = gTarget;
    c.targetPort = 851;
    c.sourceNetId = gSource;
    c.sourcePort = 0x8000;
    c.command = command;
    c.indexGroup = group;
    c.indexOffset = offset;
    c.readLength = &readLength;
    // A read has nothing to write; the other commands send the whole buffer.
    c.writeLength = command == ECAT_AOE_CMD_READ ? 0u : static_cast<uint32_t>(size);
    c.data = buffer.data();
    c.amsError = &amsError;
    c.adsResult = &adsResult;
    c.result = &result;
    c.callback = Heard;
    c.user = this;
  }
};

struct AoEBox : Box {
  explicit AoEBox(uint16_t size = kSize) : Box(ecat_mailbox_test::Desc(size, size, {ECAT_MBX_TYPE_AOE}), AoESet()) {
    // The virtual clock is shared by all boxes, so each one sets it to the same starting point and
    // time-outs do not depend on the tests that ran before.
    ecat_mailbox_test::gVirtualNs = 5'000'000'000ull;
    EcatMailboxSetState(mb, ECAT_MBX_STATE_READY);
  }
  EcatMailboxAoE* Aoe() { return static_cast<EcatMailboxAoE*>(mb->blocks[ECAT_MBX_BLOCK_AOE]); }
  uint32_t Add(AoEClient& c) { return EcatMailboxAoECommandAdd(Aoe(), &c.c); }
  // The next AMS packet the block writes into space bytes (empty: none).
  Bytes Sent(uint16_t space = kSpace, uint32_t* code = nullptr) {
    Bytes body(space);
    uint16_t length = 0;
    uint8_t flags = 0;
    const uint32_t r = EcatMailboxAoEGetNextCommand(Aoe(), body.data(), space, &length, &flags);
    if (code != nullptr) *code = r;
    // On success the buffer is cut to the reported length, so p.size() in the tests is the real
    // packet size.
    body.resize(r == 0 ? length : 0);
    return body;
  }
  // Feeds an answer straight to the block. The working counter defaults to 1, a delivered
  // datagram; 0 stands for one that no slave handled.
  uint32_t Parse(const Bytes& packet, uint16_t wkc = 1) {
    return EcatMailBoxAoEParseTelegram(Aoe(), packet.data(), static_cast<uint32_t>(packet.size()), wkc);
  }
  bool HasLine(const std::string& line) {
    const auto lines = Trace();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Milliseconds to nanoseconds; the unsigned long long factor keeps the product from being
  // computed in 32 bits.
  void Later(uint32_t ms) { ecat_mailbox_test::gVirtualNs += ms * 1'000'000ull; }
};

// The server's answer to a request packet: addresses swapped, flags 0x0005,
// data behind the header.
Bytes Response(const Bytes& request, const Bytes& data, uint32_t amsError = 0) {
  Bytes r(ECAT_AOE_HEADER_SIZE);
  // NetId and port form one block of 8 bytes, target at 0 and source at 8, so two copies swap the
  // direction.
  std::copy_n(request.begin() + 8, 8, r.begin());
  std::copy_n(request.begin(), 8, r.begin() + 8);
  Put16(r, 16, Get16(request, 16));
  Put16(r, 18, 0x0005);
  Put32(r, 20, static_cast<uint32_t>(data.size()));
  Put32(r, 24, amsError);
  // The invoke id is what leads the block back to the pending entry, so it is returned unchanged,
  // like the command id above.
  Put32(r, 28, Get32(request, 28));
  r.insert(r.end(), data.begin(), data.end());
  return r;
}
// Data of a read or read-write answer: result, length, then the bytes. With four bytes it is 12
// long, which makes a packet of 32 + 12 = 44.
Bytes ReadData(uint32_t result, const Bytes& data) {
  Bytes d(8);
  Put32(d, 0, result);
  Put32(d, 4, static_cast<uint32_t>(data.size()));
  d.insert(d.end(), data.begin(), data.end());
  return d;
}
// Write and write-control answers carry just this one word.
Bytes Result(uint32_t result) {
  Bytes d(4);
  Put32(d, 0, result);
  return d;
}

// Each row spoils one part of an otherwise complete read. The answer is 7 for queued, 0x8015 for a
// null pointer, 0x8002 for a bad command or length and 0x801B in bootstrap.
TEST(AoEQueue, RefusalsNameTheMissingPart) {
  struct Case {
    const char* text;
    std::function<void(AoEClient&)> change;
    bool bootstrap;
    uint32_t expected;
  };
  const Case cases[] = {
      {"a complete read", [](AoEClient&) {}, false, 7},
      {"bootstrap", [](AoEClient&) {}, true, 0x801B},
      {"no result pointer", [](AoEClient& c) { c.c.result = nullptr; }, false, 0x8015},
      {"no target NetId", [](AoEClient& c) { c.c.targetNetId = nullptr; }, false, 0x8015},
      {"no source NetId", [](AoEClient& c) { c.c.sourceNetId = nullptr; }, false, 0x8015},
      {"no data", [](AoEClient& c) { c.c.data = nullptr; }, false, 0x8015},
      // Both are written when the answer comes: checked before anything is sent.
      {"no AMS-error pointer", [](AoEClient& c) { c.c.amsError = nullptr; }, false, 0x8015},
      {"no ADS-result pointer", [](AoEClient& c) { c.c.adsResult = nullptr; }, false, 0x8015},
      {"read without read length", [](AoEClient& c) { c.c.readLength = nullptr; }, false, 0x8015},
      {"read-write without read length",
       [](AoEClient& c) {
         c.c.command = ECAT_AOE_CMD_READ_WRITE;
         c.c.readLength = nullptr;
       },
       false, 0x8015},
      {"unknown command 4", [](AoEClient& c) { c.c.command = 4; }, false, 0x8002},
      {"write of length 0",
       [](AoEClient& c) {
         c.c.command = ECAT_AOE_CMD_WRITE;
         c.c.writeLength = 0;
       },
       false, 0x8002},
      {"write-control without data words",
       [](AoEClient& c) {
         c.c.command = ECAT_AOE_CMD_WRITE_CONTROL;
         c.c.writeLength = 0;
       },
       false, 7},
  };
  for (const Case& k : cases) {
    // The client is declared before the box and so destroyed after it. Commands still queued are
    // completed when the mailbox goes away, and that writes to the client.
    AoEClient c(ECAT_AOE_CMD_READ, 8);
    AoEBox box;
    k.change(c);
    box.mb->bootstrap = k.bootstrap ? 1 : 0;
    EXPECT_EQ(box.Add(c), k.expected) << k.text;
    // The priority tells whether entries are held: 254 with one pending, 255 with none. A refused
    // command must not leave an entry behind.
    EXPECT_EQ(EcatMailboxAoEGetPriority(box.Aoe()), k.expected == 7 ? 254u : 255u) << k.text;
  }
  EXPECT_EQ(EcatMailboxAoECommandAdd(nullptr, nullptr), 0x8015u);
}

TEST(AoEQueue, PoolOf256AndInvokeIdsUnusedByPendingEntries) {
  std::vector<std::unique_ptr<AoEClient>> clients;
  // Like the vector above it, declared ahead of the box so that it outlives the entries pointing
  // to it.
  AoEClient more(ECAT_AOE_CMD_READ, 4);
  AoEBox box;
  for (int i = 0; i < 256; ++i) {
    clients.push_back(std::make_unique<AoEClient>(ECAT_AOE_CMD_READ, 4));
    ASSERT_EQ(box.Add(*clients.back()), 7u) << i;
  }
  // The 257th command is refused with 0x8001, since none of the 256 entries has completed.
  EXPECT_EQ(box.Add(more), 0x8001u);
  // Every pending entry has its own invoke id, counting in the high 16 bits.
  std::vector<uint32_t> ids;
  for (uint16_t i = 0; i < box.Aoe()->size; ++i) ids.push_back(box.Aoe()->entries[i].invokeId);
  std::sort(ids.begin(), ids.end());
  // Sorting brings equal ids next to each other; unique then returns the end just when there was
  // no duplicate.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  // The low 16 bits stay zero because wrapped transfers number their pieces there.
  for (uint32_t id : ids) EXPECT_EQ(id & 0xFFFFu, 0u);

  // A counter that runs into 16 used ids in a row gives up; the entry is
  // free again.
  EcatMailboxAoE* small = EcatMailboxAoECreate(20, 0);
  ASSERT_NE(small, nullptr);
  std::vector<std::unique_ptr<AoEClient>> few;
  for (int i = 0; i < 16; ++i) {
    few.push_back(std::make_unique<AoEClient>(ECAT_AOE_CMD_READ, 4));
    ASSERT_EQ(EcatMailboxAoECommandAdd(small, &few.back()->c), 7u);
  }
  // Winding the counter back makes the next 16 ids collide with those of the pending commands.
  small->invokeCounter = 0;
  AoEClient busy(ECAT_AOE_CMD_READ, 4);
  EXPECT_EQ(EcatMailboxAoECommandAdd(small, &busy.c), 0x803Fu);
  // The failed attempt has moved the counter past the used ids, so the same command now finds a
  // free one.
  EXPECT_EQ(EcatMailboxAoECommandAdd(small, &busy.c), 7u);
  // This block belongs to no box and is destroyed by hand. Doing so completes the pending commands
  // with 0x8041, so their clients must still be alive here.
  EcatMailboxAoEDestroy(small);
  for (const auto& f : few) EXPECT_EQ(f->result, 0x8041u);
}

// Compares the request byte by byte: a header of 32 bytes with addresses, command, flags, length,
// error and invoke id, then the part that depends on the command.
TEST(AoEPacket, RequestsCarryHeaderAndCommandData) {
  struct Case {
    const char* text;
    uint32_t command;
    std::size_t size;
    Bytes request;  // behind the header
  };
  // The same pattern call that fills the client's buffer, so it equals the payload to be sent.
  const Bytes data = Pattern(5, 0x40);
  auto join = [](Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Numbers are low byte first: group 0xF302 becomes 02 F3 00 00 and offset 0x10180001 becomes 01
  // 00 18 10. Write-control uses only the low 16 bits of each, hence 02 F3 and 01 00.
  const Case cases[] = {
      {"read: group, offset, read length", ECAT_AOE_CMD_READ, 5,
       {0x02, 0xF3, 0, 0, 0x01, 0, 0x18, 0x10, 5, 0, 0, 0}},
      {"write: group, offset, length, data", ECAT_AOE_CMD_WRITE, 5,
       join({0x02, 0xF3, 0, 0, 0x01, 0, 0x18, 0x10, 5, 0, 0, 0}, data)},
      {"read-write: group, offset, read and write length, data", ECAT_AOE_CMD_READ_WRITE, 5,
       join({0x02, 0xF3, 0, 0, 0x01, 0, 0x18, 0x10, 5, 0, 0, 0, 5, 0, 0, 0}, data)},
      {"write-control: ADS and device state, length, data", ECAT_AOE_CMD_WRITE_CONTROL, 5,
       join({0x02, 0xF3, 0x01, 0, 5, 0, 0, 0}, data)},
  };
  for (const Case& k : cases) {
    AoEClient c(k.command, k.size);
    AoEBox box;
    ASSERT_EQ(box.Add(c), 7u) << k.text;
    const Bytes p = box.Sent();
    // For the write row this is 32 + 12 + 5 = 49 bytes.
    ASSERT_EQ(p.size(), 32u + k.request.size()) << k.text;
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 6), Bytes(gTarget, gTarget + 6)) << k.text;
    EXPECT_EQ(Get16(p, 6), 851u) << k.text;
    EXPECT_EQ(Bytes(p.begin() + 8, p.begin() + 14), Bytes(gSource, gSource + 6)) << k.text;
    EXPECT_EQ(Get16(p, 14), 0x8000u) << k.text;
    EXPECT_EQ(Get16(p, 16), k.command) << k.text;
    EXPECT_EQ(Get16(p, 18), 0x0004u) << k.text;
    // The length field counts what follows the header, not the header itself.
    EXPECT_EQ(Get32(p, 20), k.request.size()) << k.text;
    EXPECT_EQ(Get32(p, 24), 0u) << k.text;
    EXPECT_EQ(Get32(p, 28), box.Aoe()->entries[0].invokeId) << k.text;
    EXPECT_EQ(Bytes(p.begin() + 32, p.end()), k.request) << k.text;
    // Sent and waiting: nothing more to send, still busy.
    EXPECT_TRUE(box.Sent().empty()) << k.text;
    EXPECT_EQ(EcatMailboxAoEGetPriority(box.Aoe()), 254u) << k.text;
  }
}

// Each row turns a real request into one answer and follows it to the client: return code, result,
// callback, error words, trace line and buffer. A malformed answer completes the command too; it
// is not left waiting.
TEST(AoEAnswer, EveryOutcomeWithItsLine) {
  struct Case {
    const char* text;
    uint32_t command;
    // Built from the sent request because the invoke id is known only after queueing.
    std::function<Bytes(const Bytes& request)> answer;
    uint16_t wkc;
    uint32_t expected;
    const char* line;  // nullptr: no line
    uint32_t amsError, adsResult;
    bool copied;
  };
  constexpr uint32_t kUntouched = 0xEEEEEEEEu;
  const Bytes four = {0xA1, 0xA2, 0xA3, 0xA4};
  // The error words show how far parsing got. amsError is written when the header reports an
  // error, and adsResult once the result word has been read, even if it is 0; thus the rows with a
  // bad read length or a small buffer expect 0 there, not the untouched mark.
  const Case cases[] = {
      {"read answered", ECAT_AOE_CMD_READ, [&](const Bytes& q) { return Response(q, ReadData(0, four)); }, 1, 0,
       nullptr, kUntouched, 0, true},
      {"write answered", ECAT_AOE_CMD_WRITE, [](const Bytes& q) { return Response(q, Result(0)); }, 1, 0, nullptr,
       kUntouched, 0, false},
      {"working counter 0", ECAT_AOE_CMD_READ, [&](const Bytes& q) { return Response(q, ReadData(0, four)); }, 0,
       0x801A, "Invalid working counter for AoE command.", kUntouched, kUntouched, false},
      {"no bit 2 in the state flags",
       ECAT_AOE_CMD_READ,
       [&](const Bytes& q) {
         Bytes r = Response(q, ReadData(0, four));
         // 0x0001 has bit 2 (value 4) clear, so the packet does not count as an ADS command.
         Put16(r, 18, 0x0001);
         return r;
       },
       1, 0x8302, "Bit 2 in State Flags have to be 1.", kUntouched, kUntouched, false},
      {"fragment bits in the invoke id",
       ECAT_AOE_CMD_READ,
       [&](const Bytes& q) {
         Bytes r = Response(q, ReadData(0, four));
         // Only pieces may use the low 16 bits. The high bits still name the entry, so the command
         // ends with 0x8302 instead of staying pending.
         Put32(r, 28, Get32(q, 28) | 3u);
         return r;
       },
       1, 0x8302, nullptr, kUntouched, kUntouched, false},
      {"another command id",
       ECAT_AOE_CMD_READ,
       [&](const Bytes& q) {
         Bytes r = Response(q, ReadData(0, four));
         // The read has command id 2, as the expected line shows, so an answer with 3 finds its
         // entry but does not fit it.
         Put16(r, 16, 3);
         return r;
       },
       1, 0x8302, "CommandIds mismatch. Expexted: 2. Received: 3", kUntouched, kUntouched, false},
      {"AMS error 0x0700", ECAT_AOE_CMD_READ, [](const Bytes& q) { return Response(q, {}, 0x0700); }, 1, 0x8300,
       "Response error code received 0x700.", 0x0700, kUntouched, false},
      {"data length past the frame",
       ECAT_AOE_CMD_READ,
       [&](const Bytes& q) {
         Bytes r = Response(q, ReadData(0, four));
         Put32(r, 20, 13);  // frame 44: 13 = 44 - 31
         return r;
       },
       1, 0x8302, "AoE data size too large. Data size: 13. Frame size: 44", kUntouched, kUntouched, false},
      {"read result", ECAT_AOE_CMD_READ, [](const Bytes& q) { return Response(q, ReadData(0x0705, {})); }, 1, 0x8301,
       "Read failed. Result: 0x705", kUntouched, 0x0705, false},
      {"write result", ECAT_AOE_CMD_WRITE, [](const Bytes& q) { return Response(q, Result(0x0702)); }, 1, 0x8301,
       "Write failed. Result: 0x702", kUntouched, 0x0702, false},
      {"write-control result", ECAT_AOE_CMD_WRITE_CONTROL, [](const Bytes& q) { return Response(q, Result(0x12)); },
       1, 0x8301, "Write control failed. Result: 0x12", kUntouched, 0x12, false},
      {"read-write result", ECAT_AOE_CMD_READ_WRITE,
       [](const Bytes& q) { return Response(q, ReadData(0x0701, {})); }, 1, 0x8301,
       "Read/Write failed. Result: 0x701", kUntouched, 0x0701, false},
      {"short read", ECAT_AOE_CMD_READ, [](const Bytes& q) { return Response(q, Result(0)); }, 1, 0x8302,
       "Command frame size less then read response header size. 4", kUntouched, kUntouched, false},
      {"short write", ECAT_AOE_CMD_WRITE, [](const Bytes& q) { return Response(q, {0, 0}); }, 1, 0x8302,
       "Command frame size less then write response header size. 2", kUntouched, kUntouched, false},
      {"short write-control", ECAT_AOE_CMD_WRITE_CONTROL, [](const Bytes& q) { return Response(q, {}); }, 1, 0x8302,
       "Command frame size less then write control response header size. 0", kUntouched, kUntouched, false},
      {"short read-write", ECAT_AOE_CMD_READ_WRITE, [](const Bytes& q) { return Response(q, {0, 0, 0, 0, 0}); }, 1,
       0x8302, "Command frame size less then read/write response header size. 5", kUntouched, kUntouched, false},
      {"read length past the data",
       ECAT_AOE_CMD_READ,
       [&](const Bytes& q) {
         Bytes d = ReadData(0, four);
         // Claims 5 bytes where 4 follow. The trace line names the data size, 8 + 4 = 12, not the
         // claimed length.
         Put32(d, 4, 5);
         return Response(q, d);
       },
       1, 0x8302, "Command frame size less then read response header size. 12", kUntouched, 0, false},
      {"read data larger than the buffer", ECAT_AOE_CMD_READ,
       [](const Bytes& q) { return Response(q, ReadData(0, Pattern(9))); }, 1, 0x8001,
       "Data buffer too small. Alloced: 8. Required: 9", kUntouched, 0, false},
  };
  for (const Case& k : cases) {
    AoEBox box;
    // The 8-byte read buffer is what makes the row with 9 bytes of data fail.
    AoEClient c(k.command, k.command == ECAT_AOE_CMD_READ ? 8 : 4);
    const Bytes before = c.buffer;
    ASSERT_EQ(box.Add(c), 7u) << k.text;
    const Bytes request = box.Sent();
    ASSERT_FALSE(request.empty()) << k.text;
    box.Trace();
    EXPECT_EQ(box.Parse(k.answer(request), k.wkc), k.expected) << k.text;
    EXPECT_EQ(c.result, k.expected) << k.text;
    // Exactly one element: the callback ran, and ran once.
    EXPECT_EQ(c.heard, std::vector<uint32_t>{k.expected}) << k.text;
    EXPECT_EQ(c.amsError, k.amsError) << k.text;
    EXPECT_EQ(c.adsResult, k.adsResult) << k.text;
    if (k.line != nullptr) {
      EXPECT_TRUE(box.HasLine(k.line)) << k.text;
    }
    if (k.copied) {
      EXPECT_EQ(Bytes(c.buffer.begin(), c.buffer.begin() + 4), four) << k.text;
      EXPECT_EQ(c.readLength, 4u) << k.text;
    } else if (k.command == ECAT_AOE_CMD_READ) {
      // A read that failed for whatever reason in the table must leave the client's bytes as they
      // were.
      EXPECT_EQ(c.buffer, before) << k.text;
    }
    // The entry is released after success and failure alike.
    EXPECT_EQ(EcatMailboxAoEGetPriority(box.Aoe()), 255u) << k.text;
  }
}

// No command is queued here, so no answer can match; the block has to refuse these packets by
// itself, without a client to report to.
TEST(AoEAnswer, PacketsOfNoEntryAreRefused) {
  struct Case {
    const char* text;
    Bytes packet;
    const char* line;
  };
  // A header plus 8 bytes, zero except for the fields set below.
  Bytes unknown(40, 0);
  Put16(unknown, 16, ECAT_AOE_CMD_READ);
  Put16(unknown, 18, 5);
  // 0x7777 shifted by 16 is 2004287488, the decimal number in the trace lines.
  Put32(unknown, 28, 0x7777u << 16);
  // Identical except for the command id, so it takes the path for pieces and must end in the same
  // refusal.
  Bytes piece = unknown;
  Put16(piece, 16, ECAT_AOE_CMD_FRAGMENT);
  const Case cases[] = {
      {"shorter than a header", Bytes(31, 0), nullptr},
      {"unknown invoke id", unknown, "Unknown packet number 2004287488."},
      {"piece of no entry", piece, "Unknown packet number 2004287488."},
  };
  for (const Case& k : cases) {
    AoEBox box;
    EXPECT_EQ(box.Parse(k.packet), 0x8302u) << k.text;
    if (k.line != nullptr) {
      EXPECT_TRUE(box.HasLine(k.line)) << k.text;
    }
  }
}

// The pieces of a wrapped request, reassembled as the receiver does.
struct Pieces {
  Bytes packet;
  std::vector<uint32_t> invokes;
  std::vector<std::size_t> sizes;
};
// Pulls pieces from the block and strips their headers until the wrapped packet is complete,
// checking each piece's header on the way.
Pieces Collect(AoEBox& box, uint16_t space) {
  Pieces out;
  // Until the wrapped packet is whole.
  for (int n = 0; n < 64; ++n) {
    // The first 32 collected bytes are the wrapped packet's own header, with its data length at
    // 20. The test stands before Sent() so that the next queued command is not fetched and taken
    // for a piece.
    if (out.packet.size() >= 32 && out.packet.size() >= 32 + Get32(out.packet, 20)) break;
    const Bytes p = box.Sent(space);
    if (p.empty()) break;
    EXPECT_EQ(Get16(p, 16), ECAT_AOE_CMD_FRAGMENT);
    EXPECT_EQ(Get16(p, 18), 0x0004u);
    // A piece carries the same addresses as the packet inside it. For the first piece nothing has
    // been collected yet, so the inner header is looked up in its own payload, at byte 32.
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 16), Bytes(out.packet.empty() ? p.begin() + 32 : out.packet.begin(),
                                                     (out.packet.empty() ? p.begin() + 32 : out.packet.begin()) + 16));
    // The length of a piece counts the bytes it carries, not the size of the whole packet.
    EXPECT_EQ(Get32(p, 20), p.size() - 32);
    out.invokes.push_back(Get32(p, 28));
    out.sizes.push_back(p.size());
    out.packet.insert(out.packet.end(), p.begin() + 32, p.end());
  }
  return out;
}

TEST(AoEWrap, AWriteLargerThanTheMailboxGoesInPiecesAndItsAnswerCompletesIt) {
  AoEClient c(ECAT_AOE_CMD_WRITE, 300);
  // Queued behind the large write to show that no other command slips in between its pieces.
  AoEClient after(ECAT_AOE_CMD_READ, 4);
  AoEBox box;
  ASSERT_EQ(box.Add(c), 7u);
  ASSERT_EQ(box.Add(after), 7u);
  // The id of the wrapped command, which the server's answer will refer to; the pieces run under
  // another one.
  const uint32_t invoke = box.Aoe()->entries[0].invokeId;
  const Pieces p = Collect(box, kSpace);
  // 344 bytes through 90 per piece: the pieces leave back to back, then the
  // next command.
  Bytes whole(EcatAoEPacketSize(&c.c));
  uint32_t built = 0;
  // The unsplit packet comes from the block's own builder, whose layout is checked in
  // RequestsCarryHeaderAndCommandData; here only splitting is tested.
  ASSERT_EQ(EcatAoEBuildPacket(&c.c, invoke, whole.data(), static_cast<uint32_t>(whole.size()), &built), 0u);
  ASSERT_EQ(p.invokes.size(), 4u);
  EXPECT_EQ(p.packet, whole);
  // 32 + 12 + 300 = 344 bytes. Three pieces take 270, and the last carries 74 behind its header,
  // 106 in all.
  EXPECT_EQ(p.sizes, (std::vector<std::size_t>{kSpace, kSpace, kSpace, 32 + 344 - 3 * 90}));
  for (std::size_t i = 0; i < p.invokes.size(); ++i) {
    // The low half counts 0 to 3 while the high half stays the same through the transfer.
    EXPECT_EQ(p.invokes[i] & 0xFFFFu, i);
    EXPECT_EQ(p.invokes[i] & 0xFFFF0000u, p.invokes[0] & 0xFFFF0000u);
    EXPECT_NE(p.invokes[i] & 0xFFFF0000u, invoke);
  }
  const Bytes next = box.Sent();
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(Get16(next, 16), ECAT_AOE_CMD_READ);
  // The answer repeats the inner command and invoke id, so it completes the write and leaves the
  // read that is still waiting alone.
  EXPECT_EQ(box.Parse(Response(whole, Result(0))), 0u);
  EXPECT_EQ(c.result, 0u);
  EXPECT_EQ(after.result, 0xEEEEEEEEu);
}

TEST(AoEWrap, AnAnswerInPiecesIsCollectedUpToItsAnnouncedSize) {
  // The answer to a 300-byte read in pieces of at most 90 bytes; each row
  // changes the piece sequence.
  struct Case {
    const char* text;
    // Takes and returns the pieces by value, so a row can reorder or alter them freely.
    std::function<std::vector<Bytes>(std::vector<Bytes>)> change;
    std::size_t buffer;
    uint32_t expected;
    const char* line;
  };
  auto drop = [](std::size_t i) {
    // The index is captured by value because the returned function is used after drop has ended.
    return [i](std::vector<Bytes> v) {
      v.erase(v.begin() + static_cast<long>(i));
      return v;
    };
  };
  // The whole answer is 32 + 8 + 300 = 340 bytes, cut into 90, 90, 90 and 70. Pieces must arrive
  // in number order, carry what they claim and not exceed the total.
  const Case cases[] = {
      {"in order", [](std::vector<Bytes> v) { return v; }, 300, 0, nullptr},
      {"a missing piece", drop(1), 300, 0x8302, "Fragmentation cmd failed. Invalid command header"},
      {"the first piece again",
       [](std::vector<Bytes> v) {
         // The repeated piece has number 0 where 1 is due.
         v.insert(v.begin() + 1, v[0]);
         return v;
       },
       300, 0x8302, "Fragmentation cmd failed. Invalid command header"},
      {"a piece past the announced size",
       [](std::vector<Bytes> v) {
         Bytes& last = v.back();
         last.insert(last.end(), 8, 0);
         // The length field grows along with the data, so the piece agrees with itself and only
         // the total, 348 instead of 340, is wrong.
         Put32(last, 20, Get32(last, 20) + 8);
         return v;
       },
       300, 0x8302, "Fragmentation cmd failed. Invalid command header"},
      {"a piece claiming more than it carries",
       [](std::vector<Bytes> v) {
         // Claims 91 bytes while carrying 90.
         Put32(v[1], 20, Get32(v[1], 20) + 1);
         return v;
       },
       300, 0x8302, "Fragmentation cmd failed. Invalid command header"},
      {"data larger than the buffer", [](std::vector<Bytes> v) { return v; }, 200, 0x8001,
       "Data buffer too small. Alloced: 200. Required: 300"},
  };
  for (const Case& k : cases) {
    AoEBox box;
    AoEClient c(ECAT_AOE_CMD_READ, k.buffer);
    ASSERT_EQ(box.Add(c), 7u) << k.text;
    const Bytes request = box.Sent();
    const Bytes whole = Response(request, ReadData(0, Pattern(300, 9)));
    std::vector<Bytes> pieces;
    for (std::size_t at = 0, n = 0; at < whole.size(); at += 90, ++n) {
      const std::size_t chunk = std::min<std::size_t>(90, whole.size() - at);
      // The piece starts with the answer's header, which already has swapped addresses and flags
      // 0x0005; the command, length and invoke id are then replaced.
      Bytes piece(whole.begin(), whole.begin() + 32);
      Put16(piece, 16, ECAT_AOE_CMD_FRAGMENT);
      Put32(piece, 20, static_cast<uint32_t>(chunk));
      // The high half is taken from the request and leads to the waiting entry; the low half is
      // the piece number.
      Put32(piece, 28, (Get32(request, 28) & 0xFFFF0000u) | static_cast<uint32_t>(n));
      piece.insert(piece.end(), whole.begin() + static_cast<long>(at), whole.begin() + static_cast<long>(at + chunk));
      pieces.push_back(piece);
    }
    uint32_t last = 0;
    for (const Bytes& piece : k.change(pieces)) {
      last = box.Parse(piece);
      // Accepted pieces return 0. The first other code has already completed the command, so the
      // remaining pieces are not fed.
      if (last != 0) break;
    }
    EXPECT_EQ(last, k.expected) << k.text;
    EXPECT_EQ(c.result, k.expected) << k.text;
    if (k.line != nullptr) {
      EXPECT_TRUE(box.HasLine(k.line)) << k.text;
    }
    if (k.expected == 0) {
      EXPECT_EQ(c.buffer, Pattern(300, 9)) << k.text;
      EXPECT_EQ(c.readLength, 300u) << k.text;
    }
    EXPECT_EQ(EcatMailboxAoEGetPriority(box.Aoe()), 255u) << k.text;
  }
}

TEST(AoETimeout, ExpiredCommandsNameTheirAddressesAndDestroyAbortsTheRest) {
  // Both clients are declared before the box because destruction still writes to the one that is
  // pending.
  AoEClient early(ECAT_AOE_CMD_READ, 4);
  early.c.timeoutMs = 100;
  AoEClient late(ECAT_AOE_CMD_READ, 4);
  AoEBox box;
  EcatSyncEvent* event = EcatSyncCreateEvent();
  late.c.event = event;
  ASSERT_EQ(box.Add(early), 7u);
  ASSERT_EQ(box.Add(late), 7u);
  // 99 ms is not enough and one more expires the command: a time-out of 100 takes effect when
  // exactly 100 ms have passed.
  box.Later(99);
  EcatMailboxAoERemoveTimeoutData(box.Aoe());
  EXPECT_EQ(early.result, 0xEEEEEEEEu);
  box.Later(1);
  box.Trace();
  EcatMailboxAoERemoveTimeoutData(box.Aoe());
  EXPECT_EQ(early.result, 0x8018u);
  EXPECT_EQ(early.heard, std::vector<uint32_t>{0x8018u});
  // The ports are printed in decimal, 0x8000 as 32768.
  EXPECT_TRUE(box.HasLine("Remove timeout object. Tagret: 1.2.3.4.5.6:851. Sender: 10.20.30.40.1.1:32768"));
  EXPECT_EQ(late.result, 0xEEEEEEEEu);
  // The event of the other command is not set yet, and waiting for it ends with 0x8018, the code
  // that also marks an expired command.
  EXPECT_EQ(EcatSyncWaitEvent(event, ECAT_WAIT_TEST), 0x8018u);
  EcatMailBoxDestroy(box.mb);
  // The mailbox is already gone, so both pointers to it are cleared and nothing reaches it again
  // when the box is torn down.
  box.mb = nullptr;
  box.slave->mailbox = nullptr;
  EXPECT_EQ(late.result, 0x8041u);
  EXPECT_EQ(late.heard, std::vector<uint32_t>{0x8041u});
  // Aborting a command sets its event just as an answer does, so a waiting thread is released.
  EXPECT_EQ(EcatSyncWaitEvent(event, ECAT_WAIT_TEST), 0u);
  EcatSyncDestroyEvent(event);
}

// The callback may free the record it is given (the SDO-over-AoE requests
// do): the completion must not read the record afterwards.
TEST(AoEComplete, ACallbackThatFreesTheRecordStillGetsItsEventSet) {
  AoEBox box;
  // On the heap because the callback deletes it. After Parse the pointer is dead, and the test
  // works on with its own copy of the event handle.
  auto* c = new AoEClient(ECAT_AOE_CMD_WRITE, 4);
  EcatSyncEvent* event = EcatSyncCreateEvent();
  c->c.event = event;
  // The client goes away in the middle of the completion, so the event must have been picked up
  // from the record before this call.
  c->c.callback = [](EcatAoECommand*, void* user, uint32_t) { delete static_cast<AoEClient*>(user); };
  ASSERT_EQ(box.Add(*c), 7u);
  const Bytes request = box.Sent();
  EXPECT_EQ(box.Parse(Response(request, Result(0))), 0u);
  EXPECT_EQ(EcatSyncWaitEvent(event, ECAT_WAIT_TEST), 0u);
  EcatSyncDestroyEvent(event);
}

// An init command is given as a ready-made packet of 50 bytes: 32 of header, 12 of group, offset
// and length, and 6 of data. One byte less is refused.
TEST(AoEInit, AnInitCommandWritesSixBytesToGroupOneOffsetThree) {
  struct Case {
    const char* text;
    std::size_t length;
    std::function<Bytes(const Bytes& request)> answer;  // null: not queued
    uint32_t added;
    uint8_t state;  // the mailbox's afterwards
  };
  const Case cases[] = {
      {"49 bytes", 49, nullptr, 0x8002, ECAT_MBX_STATE_INITCMDS},
      {"written", 50, [](const Bytes& q) { return Response(q, Result(0)); }, 0, ECAT_MBX_STATE_READY},
      // A failed init command stops the transition's mailbox work.
      {"refused by the device", 50, [](const Bytes& q) { return Response(q, Result(0x0706)); }, 0,
       ECAT_MBX_STATE_FAILED},
  };
  for (const Case& k : cases) {
    AoEBox box;
    // Replaces the READY state set by the box, since the test watches how the mailbox leaves
    // INITCMDS.
    box.mb->state = ECAT_MBX_STATE_INITCMDS;
    Bytes data = Pattern(k.length, 0x10);
    // Returns 0 when queued, not the 7 of a client's command.
    EXPECT_EQ(EcatMailBoxAoEAddInitObject(box.Aoe(), 0, static_cast<uint16_t>(data.size()), data.data(), 0), k.added)
        << k.text;
    if (k.answer == nullptr) {
      EXPECT_EQ(EcatMailBoxAoEIsInitObject(box.Aoe()), 0u) << k.text;
      // Nothing was queued, so there is no packet to answer; the state column is not compared for
      // this row.
      continue;
    }
    EXPECT_EQ(EcatMailBoxAoEIsInitObject(box.Aoe()), 1u) << k.text;
    const Bytes p = box.Sent();
    ASSERT_EQ(p.size(), 32u + 12u + 6u) << k.text;
    // Addresses and the six data bytes are copied from the given packet, while command, group,
    // offset and length are checked against fixed values.
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 16), Bytes(data.begin(), data.begin() + 16)) << k.text;
    EXPECT_EQ(Get16(p, 16), ECAT_AOE_CMD_WRITE) << k.text;
    EXPECT_EQ(Get32(p, 32), 1u) << k.text;
    EXPECT_EQ(Get32(p, 36), 3u) << k.text;
    EXPECT_EQ(Get32(p, 40), 6u) << k.text;
    EXPECT_EQ(Bytes(p.begin() + 44, p.end()), Bytes(data.begin() + 44, data.begin() + 50)) << k.text;
    box.Parse(k.answer(p));
    EXPECT_EQ(EcatMailBoxAoEIsInitObject(box.Aoe()), 0u) << k.text;
    // The end of the last init command moves the mailbox on: READY after success, FAILED after a
    // refusal.
    EXPECT_EQ(box.mb->state, k.state) << k.text;
  }
}

TEST(AoESdo, RequestsReachTheDictionaryThroughItsIndexGroups) {
  struct Case {
    const char* text;
    // The function under test; all of them share this signature, which lets one loop cover them.
    uint32_t (*add)(EcatMailboxAoE*, EcatAoESdoRequest*);
    uint8_t completeAccess;
    uint16_t listType;
    uint8_t valueInfo;
    uint16_t command;
    uint32_t group, offset;
  };
  // How the offset is put together: the index goes to the high half and the subindex to the low
  // byte, complete access adds 0x0100, and value info 7 adds 0x0700. The list request puts its
  // type, 3, in the high half; the object description leaves the subindex out.
  const Case cases[] = {
      {"upload of 0x1018:1", EcatMailboxAoESdoUploadAdd, 0, 0, 0, ECAT_AOE_CMD_READ, 0xF302, 0x10180001},
      {"complete-access upload", EcatMailboxAoESdoUploadAdd, 1, 0, 0, ECAT_AOE_CMD_READ, 0xF302, 0x10180101},
      {"download", EcatMailboxAoESdoDownloadAdd, 0, 0, 0, ECAT_AOE_CMD_WRITE, 0xF302, 0x10180001},
      {"object list of type 3", EcatMailboxAoESdoGetOdListAdd, 0, 3, 0, ECAT_AOE_CMD_READ, 0xF3FC, 0x00030000},
      {"object description", EcatMailboxAoESdoGetObjectDescriptionAdd, 0, 0, 0, ECAT_AOE_CMD_READ, 0xF3FD,
       0x10180000},
      {"entry description", EcatMailboxAoESdoGetEntryDescriptionAdd, 0, 0, 7, ECAT_AOE_CMD_READ, 0xF3FE,
       0x10180701},
  };
  for (const Case& k : cases) {
    // Differs from gSource and its port, so the packet check shows that the address comes from the
    // request.
    const EcatAoEAddress address = {{1, 2, 3, 4, 5, 6}, 851, {7, 8, 9, 10, 11, 12}, 0x8001};
    Bytes buffer = Pattern(8);
    uint32_t length = static_cast<uint32_t>(buffer.size());
    uint32_t result = 0xEEEEEEEEu;
    std::vector<uint32_t> heard;
    EcatAoESdoRequest r{};
    r.address = &address;
    r.index = 0x1018;
    r.subIndex = 1;
    r.completeAccess = k.completeAccess;
    r.listType = k.listType;
    r.valueInfo = k.valueInfo;
    r.data = buffer.data();
    r.length = &length;
    r.result = &result;
    // Without captures, so that it converts to a plain function pointer; the results are reached
    // through q->user.
    r.callback = [](EcatAoESdoRequest* q, uint32_t code) {
      static_cast<std::vector<uint32_t>*>(q->user)->push_back(code);
    };
    r.user = &heard;
    // Declared last and therefore destroyed first, while the request, its buffer and its result
    // still exist.
    AoEBox box;
    ASSERT_EQ(k.add(box.Aoe(), &r), 7u) << k.text;
    const Bytes p = box.Sent();
    ASSERT_GE(p.size(), 44u) << k.text;
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 6), (Bytes{1, 2, 3, 4, 5, 6})) << k.text;
    EXPECT_EQ(Get16(p, 14), 0x8001u) << k.text;
    EXPECT_EQ(Get16(p, 16), k.command) << k.text;
    EXPECT_EQ(Get32(p, 32), k.group) << k.text;
    EXPECT_EQ(Get32(p, 36), k.offset) << k.text;
    // Both the read and the write form have their length at this place, and both get the 8 given
    // in r.length.
    EXPECT_EQ(Get32(p, 40), 8u) << k.text;
    const Bytes answer = k.command == ECAT_AOE_CMD_WRITE ? Result(0) : ReadData(0, {0x11, 0x22, 0x33, 0x44});
    EXPECT_EQ(box.Parse(Response(p, answer)), 0u) << k.text;
    EXPECT_EQ(result, 0u) << k.text;
    EXPECT_EQ(heard, std::vector<uint32_t>{0u}) << k.text;
    if (k.command == ECAT_AOE_CMD_READ) {
      // Went in as 8 and comes back as 4, the amount the answer delivered.
      EXPECT_EQ(length, 4u) << k.text;
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), (Bytes{0x11, 0x22, 0x33, 0x44})) << k.text;
    }
  }
}

// Goes through the mailbox engine instead of calling the block directly, so the mailbox header and
// the hand-over to the block by type are covered too.
TEST(AoEEngine, TheBlockTakesPartInTheMailboxExchange) {
  AoEBox box;
  AoEClient c(ECAT_AOE_CMD_READ, 4);
  ASSERT_EQ(box.Add(c), 7u);
  const auto commands = box.Next();
  ASSERT_FALSE(commands.empty());
  // The type is in the low four bits of the sixth header byte; the upper bits are masked off.
  EXPECT_EQ(box.mb->writeBuffer[5] & 0x0F, ECAT_MBX_TYPE_AOE);
  // Behind the 6-byte mailbox header, a read request is 32 + 12 = 44 bytes.
  const Bytes request(box.mb->writeBuffer + 6, box.mb->writeBuffer + 6 + 44);
  box.ReturnWrites();
  const Bytes answer = Response(request, ReadData(0, {9, 8, 7}));
  // The answer is 32 + 8 + 3 = 43 bytes, so the low length byte is enough and the high one stays
  // 0. 0x10 puts counter 1 above the type.
  Bytes message = {static_cast<uint8_t>(answer.size()), 0, 0, 0, 0, ECAT_MBX_TYPE_AOE | 0x10};
  message.insert(message.end(), answer.begin(), answer.end());
  box.Next();
  EXPECT_EQ(box.Answer(message), 0u);
  EXPECT_EQ(c.result, 0u);
  // Three bytes were delivered into a buffer of four, so only those three are compared.
  EXPECT_EQ(Bytes(c.buffer.begin(), c.buffer.begin() + 3), (Bytes{9, 8, 7}));
}

}  // namespace
