// The mailbox servers allocate nothing per message once they are built and
// have served each kind of message once.
#include <gtest/gtest.h>

#include <vector>

#include "mbx_test_support.h"
#include "qel_test_support/counting_allocator.h"

namespace ecatsim {
namespace {

using namespace mbxtest;

constexpr uint16_t kSm = 128;
constexpr uint16_t kOut = 0x1000, kIn = 0x1080;
constexpr std::size_t kData = 16 + 10;  // where a datagram's data start in the frame
const std::array<uint8_t, 4> kIp = {192, 168, 1, 20};

// The 1000-byte object and the 300-byte IDN do not fit a 128-byte mailbox, so moving them takes
// several messages; the 60 extra objects make the object list long enough for two fragments.
Description Servers() {
  DescriptionBuilder b;
  b.Slave("All").Identity(0xABC, 1).Mailbox({kOut, kSm}, {kIn, kSm},
                                            kMailboxCoE | kMailboxFoE | kMailboxSoE | kMailboxEoE | kMailboxAoE | kMailboxVoE);
  b.Object(0x2000, kObjectVar).ObjectEntry(0, kDtUint32, 32, kAccessReadWrite);
  b.Object(0x2004, kObjectVar).ObjectEntry(0, kDtDomain, 8 * 1000, kAccessReadWrite, Pattern(1000));
  for (uint16_t i = 0; i < 60; ++i) b.Object(static_cast<uint16_t>(0x3000 + i), kObjectVar).ObjectEntry(0, kDtUint8, 8, kAccessRead);
  b.File("a.bin", 5, Pattern(20));
  b.Idn({0, 0x0020, 0x00060000, Pattern(300), "List", "", {}, {}});
  b.EoeHost(kIp, {255, 255, 255, 0}).AmsNetId({5, 1, 2, 3, 1, 1});
  Description d;
  DescriptionError e;
  EXPECT_EQ(b.Build(&d, &e), SimStatus::Ok) << e.message;
  return d;
}

// A frame of one datagram to the slave at 0x1001.
Bytes Frame(uint8_t command, uint16_t offset, Bytes data) {
  Bytes f = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0, 1, 0x88, 0xA4, 0, 0, command, 0x80, 0x01, 0x10,
             static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(data.size()),
             static_cast<uint8_t>(data.size() >> 8), 0, 0};
  f = Cat(f, data);
  f.insert(f.end(), {0, 0});
  // Length of what follows the first 16 bytes, with type 1 in the upper bits. 128 data bytes make
  // a 156-byte frame: 140 is 0x8C, stored as 8C 10.
  const auto header = static_cast<uint16_t>((f.size() - 16) | 0x1000u);
  f[14] = static_cast<uint8_t>(header);
  f[15] = static_cast<uint8_t>(header >> 8);
  return f;
}

TEST(MailboxServerAllocation, NothingPerMessageAfterStartUp) {
  Bench bench(Servers(), nullptr);
  Segment& seg = bench.Seg();
  MailboxServer& server = bench.Server();

  // The master's messages of one round, built beforehand; counters are set
  // as they go out.
  std::vector<Bytes> requests;
  auto add = [&](uint8_t type, const Bytes& body) {
    Bytes m = bench.Message(0, type, body);
    // Padding to the full mailbox makes the one datagram write SM0's last byte, which completes
    // the message.
    m.resize(kSm, 0);
    requests.push_back(Frame(kFpwr, kOut, m));
  };
  add(kMbxTypeCoE, CoeSdo(0x23, 0x2000, 0, {1, 2, 3, 4}));
  add(kMbxTypeCoE, CoeSdo(0x40, 0x2004, 0));
  // Eight segments finish the upload begun above; the toggle bit alternates the command between
  // 0x60 and 0x70.
  for (uint8_t i = 0; i < 8; ++i) add(kMbxTypeCoE, CoeSdo(static_cast<uint8_t>(0x60 | (i & 1) << 4), 0, 0));
  Bytes size;
  Append32(size, 1000);
  // 1000 bytes go down as 112 here, seven segments of 119 and a last one of 55.
  add(kMbxTypeCoE, CoeSdo(0x21, 0x2004, 0, Cat(size, Pattern(112))));
  for (uint8_t i = 0; i < 8; ++i) {
    const bool last = i == 7;
    add(kMbxTypeCoE, CoeSegment(static_cast<uint8_t>((i & 1) << 4 | (last ? 1 : 0)), Pattern(last ? 55 : 119)));
  }
  add(kMbxTypeCoE, CoeInfo(0x01, {1, 0}));
  add(kMbxTypeCoE, CoeInfo(0x05, {0x18, 0x10, 1, 0}));
  add(kMbxTypeFoE, Foe(1, 5, Text("a.bin")));
  add(kMbxTypeFoE, Foe(4, 1));
  add(kMbxTypeFoE, Foe(2, 5, Text("a.bin")));
  add(kMbxTypeFoE, Foe(3, 1, Pattern(20)));
  add(kMbxTypeSoE, Soe(0x01, 0x40, 0x0020));
  const Bytes list = Pattern(300, 2);
  // 300 bytes go out as 118, 118 and 64. The count of fragments left falls from 2 to 1, and the
  // last message names the IDN instead; the three get one answer together.
  add(kMbxTypeSoE, Soe(0x0B, 0x40, 2, Bytes(list.begin(), list.begin() + 118)));
  add(kMbxTypeSoE, Soe(0x0B, 0x40, 1, Bytes(list.begin() + 118, list.begin() + 236)));
  add(kMbxTypeSoE, Soe(0x03, 0x40, 0x0020, Bytes(list.begin() + 236, list.end())));
  add(kMbxTypeEoE, EoeFragments(Ping({0x02, 0, 0, 0, 0, 0}, kIp, 64, 1), kSm - 6, 1)[0]);
  Bytes read;
  Append32(read, 0xF302);
  Append32(read, 0x10180001);
  Append32(read, 4);
  add(kMbxTypeAoE, Ams({5, 1, 2, 3, 1, 1}, 2, 0x00010000, read));
  add(kMbxTypeVoE, Cat({1, 0, 0, 0, 2, 0}, Pattern(20)));
  Bytes answer = Frame(kFprd, kIn, Bytes(kSm, 0));

  auto send = [&](Bytes& f) {
    // The frames are reused and the slave adds to the working counter, so it has to start at zero.
    f[f.size() - 2] = f[f.size() - 1] = 0;
    seg.Process(f);
    return f[f.size() - 2];
  };
  uint8_t counter = 0;
  std::size_t answers = 0;
  auto round = [&] {
    for (Bytes& r : requests) {
      // Runs from 1 to 7 and back to 1. It skips 0, and no two messages in a row share a counter,
      // which would drop the second as a repeat.
      counter = static_cast<uint8_t>(counter % 7 + 1);
      r[kData + 5] = static_cast<uint8_t>((r[kData + 5] & 0x0F) | counter << 4);
      ASSERT_EQ(send(r), 1);
      // Answers are drained before the next request, since queued replies would hold it in the
      // write mailbox. The bound of 20 stops a transfer that never ends.
      for (int i = 0; i < 20 && send(answer) == 1; ++i) ++answers;
    }
    // The emergency answers no request; it is posted between messages and fetched once the clock
    // has moved on.
    server.Coe()->PostEmergency(0x8110, 1, {1, 2, 3, 4, 5});
    seg.Advance(1000);
    while (send(answer) == 1) ++answers;
  };
  // Every kind once: buffers take their room.
  for (int i = 0; i < 2; ++i) round();
  const std::size_t before = qel_test::AllocationCount();
  const std::size_t answered = answers;
  for (int i = 0; i < 5; ++i) round();
  EXPECT_EQ(qel_test::AllocationCount() - before, 0u);
  // CoE 1 + 9 + 9 + 2 + 1, FoE 1 + 2, SoE 3 + 1, EoE, AoE, VoE and the emergency.
  EXPECT_EQ(answers - answered, 5u * 33u);
  const MailboxServerCounters& c = server.Counters();
  // An error reply would count as an answer too, so these zeros show that the requests were really
  // served.
  EXPECT_EQ(c.errorReplies, 0u);
  EXPECT_EQ(c.dropped, 0u);
  EXPECT_EQ(c.refused, 0u);
}

}  // namespace
}  // namespace ecatsim
