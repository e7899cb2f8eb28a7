// The FoE, SoE, EoE, AoE and VoE servers as a master meets them over SM0
// and SM1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mbx_test_support.h"

namespace ecatsim {
namespace {

using namespace mbxtest;

// Puts the mailbox servers of one simulated slave to work by writing requests into SM0 and
// comparing the bytes read back from SM1. A test builds its own Bench from the slave that
// AllProtocols describes, so nothing carries over between tests; inside a test the bench is
// shared, and later cases can depend on what earlier ones wrote or scripted. Bench::Ask serves
// exchanges with one answer, while Write followed by Read or Drain serves fragmented transfers.
// Script calls and handlers on the server objects replace the normal answers where a test needs an
// error or a look at the received data.
constexpr uint16_t kSmSize = 128;
// Of a 128-byte mailbox, 6 bytes go to the mailbox header and 6 to the FoE header, which leaves
// 116 for data. A packet shorter than this ends a transfer, so the value also decides when
// FoeWrite and FoeRead stop.
constexpr std::size_t kFoePacket = kSmSize - 12;
const std::array<uint8_t, 4> kSlaveIp = {192, 168, 1, 20};
const std::array<uint8_t, 6> kNetId = {5, 1, 2, 3, 1, 1};
// The NetId again as Bytes, the type that the AMS targets and the slices of a reply are compared
// in.
const Bytes kNetIdBytes(kNetId.begin(), kNetId.end());

// The tests repeat values from this description, such as the vendor id, the file passwords, the
// IDN contents and the pattern seeds, so a change here has to be followed in their expected bytes.
Description AllProtocols() {
  DescriptionBuilder b;
  b.Slave("Gateway").Identity(0x00000ABC, 0x00012345).Mailbox({0x1000, kSmSize}, {0x1080, kSmSize},
                                                              kMailboxCoE | kMailboxFoE | kMailboxSoE | kMailboxEoE |
                                                                  kMailboxAoE | kMailboxVoE);
  b.Object(0x2000, kObjectVar, "Udint").ObjectEntry(0, kDtUint32, 32, kAccessReadWrite, {}, "Udint");
  // The size is in bits: 8 * 1000 makes 1,000 bytes, too long for one 128-byte mailbox, so an AoE
  // read of it has to be answered in pieces.
  b.Object(0x2004, kObjectVar, "Domain").ObjectEntry(0, kDtDomain, 8 * 1000, kAccessReadWrite, Pattern(1000, 9));
  // Name, password, contents. The trailing true makes boot.bin a file that is refused outside
  // bootstrap.
  b.File("firmware.bin", 0x1234, Pattern(300)).File("secret", 7, Text("x")).File("boot.bin", 0, Text("b"), true);
  b.Idn({0, 0x0020, 0x00060000, Pattern(300, 5), "Long list", "", {}, {}});
  // Drive, number, attribute, value, name, unit, minimum, maximum. The numbers are little-endian:
  // the value 0x2710 is 10,000, between 0 and 0x000F4240, which is 1,000,000.
  b.Idn({1, 32, 0x00020000, {0x10, 0x27, 0, 0}, "Velocity", "rpm", {0, 0, 0, 0}, {0x40, 0x42, 0x0F, 0}});
  // Unit, minimum and maximum are left empty so that asking for them brings an error for the
  // missing element.
  b.Idn({2, 0x0100, 0x00010000, {0x34, 0x12}, "Plain", "", {}, {}});
  b.EoeHost(kSlaveIp, {255, 255, 255, 0}).AmsNetId(kNetId);
  Description d;
  DescriptionError e;
  // EXPECT and not ASSERT, because a failing ASSERT returns without a value and does not compile
  // in a function that returns a Description.
  EXPECT_EQ(b.Build(&d, &e), SimStatus::Ok) << e.message;
  return d;
}

// The FoE opcode is the first byte after the 6-byte mailbox header. A reply too short to have one
// gives 0xFF, which none of the checks expects, so a missing answer fails the comparison instead
// of reading past the end.
uint8_t Op(const Bytes& reply) { return reply.size() > 6 ? reply[6] : 0xFF; }

// The master's FoE write: request, then packets of SM0 - 12 bytes, the last
// one shorter (empty when the data fill their packets). Sizes sent; the
// first answer that is not the expected acknowledge.
Bytes FoeWrite(Bench& bench, const std::string& name, uint32_t password, const Bytes& data, std::vector<std::size_t>* sizes) {
  Bytes reply = bench.Ask(kMbxTypeFoE, Foe(2, password, Text(name.c_str())));
  if (Op(reply) != 4 || Le32(reply, 8) != 0) return reply;
  // Data packets count from 1 because the acknowledge of the request itself carries 0. The loop
  // has no condition of its own: the length of the packet just sent tells whether it was the last.
  for (uint32_t packet = 1, at = 0;; ++packet) {
    // With 116 bytes the first pass sends 116 and the second sends 0; with no data at all the
    // first pass already sends the empty packet.
    const std::size_t n = std::min(kFoePacket, data.size() - at);
    reply = bench.Ask(kMbxTypeFoE, Foe(3, packet, Bytes(data.begin() + at, data.begin() + static_cast<long>(at + n))));
    // Tested before the size is recorded, so sizes lists just the packets that were acknowledged
    // with their own number.
    if (Op(reply) != 4 || Le32(reply, 8) != packet) return reply;
    sizes->push_back(n);
    at += static_cast<uint32_t>(n);
    if (n < kFoePacket) return {};
  }
}

// The master's FoE read: request, then an acknowledge per packet. The data,
// packet sizes, and the first answer that is not a data packet.
Bytes FoeRead(Bench& bench, const std::string& name, uint32_t password, Bytes* data, std::vector<std::size_t>* sizes) {
  Bytes reply = bench.Ask(kMbxTypeFoE, Foe(1, password, Text(name.c_str())));
  // Stops on an answer that is not a data packet, which covers a refused request, or through the
  // break after a short packet.
  for (uint32_t packet = 1; Op(reply) == 3; ++packet) {
    EXPECT_EQ(Le32(reply, 8), packet);
    const Bytes chunk(reply.begin() + 12, reply.end());
    data->insert(data->end(), chunk.begin(), chunk.end());
    sizes->push_back(chunk.size());
    // The acknowledge goes out before the length is tested, so the short last packet is
    // acknowledged too. Whatever comes back is returned, and the caller expects it to be empty.
    reply = bench.Ask(kMbxTypeFoE, Foe(4, packet));
    if (chunk.size() < kFoePacket) break;
  }
  return reply;
}

TEST(FoeServer, FilesWrittenAreReadBackInPacketsOfSmLengthLess12) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> packets;
  };
  // Sizes around the packet limit: 0 and 1 fit a short packet, while 116 and 348 fill theirs
  // exactly and need an empty one to mark the end.
  const Case cases[] = {{0, {0}}, {1, {1}}, {kFoePacket, {kFoePacket, 0}}, {3 * kFoePacket, {kFoePacket, kFoePacket, kFoePacket, 0}}};
  Bench bench(AllProtocols());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string name = "file" + std::to_string(c.size);
    const Bytes data = Pattern(c.size, static_cast<uint8_t>(c.size));
    std::vector<std::size_t> written, read;
    EXPECT_TRUE(FoeWrite(bench, name, 99, data, &written).empty());
    EXPECT_EQ(written, c.packets);
    // The server's copy is checked between the write and the read, so that an error in one
    // direction cannot be hidden by the matching error in the other.
    const FoeFile* kept = bench.Server().Foe()->File(name);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->contents, data);
    Bytes back;
    EXPECT_TRUE(FoeRead(bench, name, 99, &back, &read).empty()) << "nothing after the last acknowledge";
    EXPECT_EQ(back, data);
    EXPECT_EQ(read, c.packets);
  }
}

TEST(FoeServer, RefusalsBusyAndScriptedErrors) {
  Bench bench(AllProtocols());
  FoeServer& foe = *bench.Server().Foe();
  struct Case {
    const char* text;
    std::vector<Bytes> requests;  // the last one's answer counts
    uint8_t op;
    uint32_t value;               // error code or packet number
    std::string errorText;
  };
  // Opcode 5 is the error answer, with its code at byte 8 and its text from byte 12. The
  // acknowledge case needs two requests: the read opens the transfer and brings packet 1, which
  // makes an acknowledge of packet 2 the wrong one.
  const std::vector<Case> cases = {
      {"not found", {Foe(1, 0, Text("nothing"))}, 5, kFoeNotFound, "Not found."},
      {"wrong password", {Foe(1, 8, Text("secret"))}, 5, kFoeAccessDenied, "Access denied."},
      {"overwrite with a wrong password", {Foe(2, 8, Text("secret"))}, 5, kFoeAccessDenied, "Access denied."},
      {"bootstrap only", {Foe(1, 0, Text("boot.bin"))}, 5, kFoeBootstrapOnly, "Bootstrap only."},
      {"data without a write", {Foe(3, 1, Text("abc"))}, 5, kFoeIllegal, "Illegal operations."},
      {"acknowledge of another packet", {Foe(1, 0x1234, Text("firmware.bin")), Foe(4, 2)}, 5, kFoePacketNumber,
       "Wrong packet number."},
      {"unknown opcode", {Foe(9, 0)}, 5, kFoeIllegal, "Illegal operations."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes reply;
    for (const Bytes& r : c.requests) reply = bench.Ask(kMbxTypeFoE, r);
    EXPECT_EQ(Op(reply), c.op);
    EXPECT_EQ(Le32(reply, 8), c.value);
    EXPECT_EQ(std::string(reply.begin() + 12, reply.end()), c.errorText);
  }
  // Two busy answers, then the data; nothing was acted on meanwhile.
  foe.ScriptBusy(2);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Op(bench.Ask(kMbxTypeFoE, Foe(1, 0x1234, Text("firmware.bin")))), 6) << i;
  const Bytes data = bench.Ask(kMbxTypeFoE, Foe(1, 0x1234, Text("firmware.bin")));
  EXPECT_EQ(Op(data), 3);
  EXPECT_EQ(Le32(data, 8), 1u);
  const Bytes firmware = Pattern(300);
  // These are 116 of 300 bytes, so the transfer is still open. The acknowledge sent next would
  // bring packet 2, and the scripted error takes its place.
  EXPECT_EQ(Bytes(data.begin() + 12, data.end()), Bytes(firmware.begin(), firmware.begin() + kFoePacket));
  foe.ScriptError(0x800B, "Flash broken.");
  const Bytes error = bench.Ask(kMbxTypeFoE, Foe(4, 1));
  EXPECT_EQ(Op(error), 5);
  EXPECT_EQ(Le32(error, 8), 0x800Bu);
  EXPECT_EQ(std::string(error.begin() + 12, error.end()), "Flash broken.");
}

TEST(SoeServer, FragmentedReadAndWriteErrorsAndElements) {
  Bench bench(AllProtocols());
  SoeServer& soe = *bench.Server().Soe();
  // 300 bytes through 118-byte fragments: 2 and 1 left, then the IDN.
  ASSERT_EQ(bench.Write(0, bench.Message(0, kMbxTypeSoE, Soe(0x01, 0x40, 0x0020))), 1);
  const std::vector<Bytes> fragments = bench.Drain();
  ASSERT_EQ(fragments.size(), 3u);
  // The first SoE byte holds the opcode in its low three bits, 0x08 for more fragments to follow,
  // 0x10 for an error and the drive in the top three. So 0x0A is a read answer with more to come
  // and 0x02 is the last part.
  const uint8_t heads[] = {0x0A, 0x0A, 0x02};
  // The same 16-bit field has two meanings: the number of fragments left while 0x08 is set, and
  // the IDN in the last fragment.
  const uint16_t words[] = {2, 1, 0x0020};
  // A fragment carries 128 - 6 - 4 = 118 bytes, so 300 bytes split into 118, 118 and 64.
  const std::size_t sizes[] = {118, 118, 64};
  Bytes value;
  for (std::size_t i = 0; i < 3; ++i) {
    const Bytes b = BodyOf(fragments[i]);
    EXPECT_EQ(b[0], heads[i]) << i;
    EXPECT_EQ(b[1], 0x40) << i;
    EXPECT_EQ(Le16(b, 2), words[i]) << i;
    EXPECT_EQ(b.size() - 4, sizes[i]) << i;
    value.insert(value.end(), b.begin() + 4, b.end());
  }
  EXPECT_EQ(value, Pattern(300, 5));

  // The master's fragmented write of the same size: one answer at the end.
  const Bytes fresh = Pattern(300, 77);
  for (uint16_t left = 2; left > 0; --left) {
    // Turns the count of fragments left into an offset: 2 left starts at byte 0, 1 left at byte
    // 118. The last 64 bytes start at 236 and are sent after the loop, since their header differs.
    const std::size_t at = (2 - left) * 118u;
    ASSERT_EQ(bench.Write(0, bench.Message(0, kMbxTypeSoE, Soe(0x0B, 0x40, left, Bytes(fresh.begin() + static_cast<long>(at), fresh.begin() + static_cast<long>(at + 118)))))
              , 1);
    EXPECT_TRUE(bench.Read().empty()) << "no answer before the last fragment";
  }
  // Without the 0x08 bit the field carries the IDN again, and this is the fragment that gets the
  // write acknowledged.
  const Bytes written = BodyOf(bench.Ask(kMbxTypeSoE, Soe(0x03, 0x40, 0x0020, Bytes(fresh.begin() + 236, fresh.end()))));
  EXPECT_EQ(written, (Bytes{0x04, 0x40, 0x20, 0x00}));
  EXPECT_EQ(soe.Find(0, 0x0020)->value, fresh);

  struct Case {
    const char* text;
    Bytes request;
    Bytes answer;
  };
  // Armed before the table runs. The first two cases address drive 1 and get their normal answers;
  // the third reads this IDN on drive 0 and gets 0x7005.
  soe.ScriptError(0, 0x0020, 0x7005);
  // The order matters: the value is read as 10,000 before the later write replaces it. The element
  // byte selects what is meant, for instance 0x0E for name, attribute and unit, or 0x50 for
  // minimum and value, and the answer joins the elements in that order. Name and unit are preceded
  // by two 16-bit lengths, both 8 for "Velocity". In an error answer 0x10 is added to the opcode
  // byte and the code follows the IDN.
  const std::vector<Case> cases = {
      {"elements of drive 1", Soe(0x21, 0x0E, 32),
       Cat(Cat({0x22, 0x0E, 32, 0, 8, 0, 8, 0}, Text("Velocity")),
           Cat({0x00, 0x00, 0x02, 0x00, 3, 0, 3, 0}, Text("rpm")))},
      {"minimum and value", Soe(0x21, 0x50, 32), {0x22, 0x50, 32, 0, 0, 0, 0, 0, 0x10, 0x27, 0, 0}},
      {"scripted error", Soe(0x01, 0x40, 0x0020), {0x12, 0x40, 0x20, 0x00, 0x05, 0x70}},
      {"no such IDN", Soe(0x01, 0x40, 0x0099), {0x12, 0x40, 0x99, 0x00, 0x01, 0x10}},
      {"no such IDN on drive 1", Soe(0x21, 0x08, 33), {0x32, 0x08, 33, 0x00, 0x01, 0x10}},
      {"no unit", Soe(0x41, 0x08, 0x0100), {0x52, 0x08, 0x00, 0x01, 0x01, 0x40}},
      {"no maximum", Soe(0x41, 0x20, 0x0100), {0x52, 0x20, 0x00, 0x01, 0x01, 0x60}},
      {"write of a fixed value too short", Soe(0x23, 0x40, 32, {1, 2}), {0x34, 0x40, 32, 0x00, 0x02, 0x70}},
      {"write of the name", Soe(0x23, 0x02, 32, {1, 0, 1, 0, 'x'}), {0x34, 0x02, 32, 0x00, 0x04, 0x70}},
      {"write", Soe(0x23, 0x40, 32, {1, 2, 3, 4}), {0x24, 0x40, 32, 0x00}},
      {"fragment out of order", Soe(0x0B, 0x40, 0, {1}), {0x14, 0x40, 0, 0, 0x08, 0x70}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(BodyOf(bench.Ask(kMbxTypeSoE, c.request)), c.answer);
  }
  // Shows the accepted write took effect, while the two refused writes before it left no trace in
  // the value.
  EXPECT_EQ(soe.Find(1, 32)->value, (Bytes{1, 2, 3, 4}));
}

TEST(EoeServer, FramesInFragmentsBothWaysAndIpSettings) {
  Bench bench(AllProtocols());
  EoeServer& eoe = *bench.Server().Eoe();
  const Bytes mac(eoe.Settings().mac.begin(), eoe.Settings().mac.end());
  EXPECT_EQ(mac, (Bytes{0x02, 0, 0, 0, 0, 0})) << "the default MAC from the position";

  // A 1,500-byte frame each way: fragments of 96 bytes, the first
  // announcing 47 units of 32 bytes, the later ones their offset, the last
  // 60 bytes with the last-fragment bit.
  const Bytes frame = Cat({0x02, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0xAA, 0x01, 0x88, 0xB5}, Pattern(1486));
  std::vector<Bytes> seen;
  // While a handler is set, complete frames come here. It holds a reference to seen, so it has to
  // be replaced before seen goes away or while the test wants the host to answer.
  eoe.SetFrameHandler([&seen](std::span<const uint8_t> f) { seen.emplace_back(f.begin(), f.end()); });
  const std::vector<Bytes> out = EoeFragments(frame, kSmSize - 6, 3);
  ASSERT_EQ(out.size(), 16u);
  for (const Bytes& f : out) ASSERT_EQ(bench.Write(0, bench.Message(0, kMbxTypeEoE, f)), 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], frame);
  ASSERT_TRUE(eoe.SendFrame(frame, 2));
  const std::vector<Bytes> in = bench.Drain();
  ASSERT_EQ(in.size(), 16u);
  Bytes back;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const Bytes b = BodyOf(in[i]);
    const uint16_t word = Le16(b, 2);
    EXPECT_EQ(b[0], 0x20) << "fragment of port 2";
    EXPECT_EQ(b[1], i + 1 == in.size() ? 1 : 0) << i;
    EXPECT_EQ(word & 0x3F, i) << "fragment number";
    // Bits 6 to 11 change their meaning after the first fragment. There, 1,500 bytes round up to
    // 47 units; later fragments advance by 96 / 32 = 3, so number 15 starts at unit 45, which is
    // byte 1,440.
    EXPECT_EQ((word >> 6) & 0x3F, i == 0 ? 47u : i * 3u) << "size, then offset in 32-byte units";
    EXPECT_EQ(word >> 12, 0) << "the server's first frame";
    EXPECT_EQ(b.size() - 4, i + 1 == in.size() ? 60u : 96u) << i;
    back.insert(back.end(), b.begin() + 4, b.end());
  }
  EXPECT_EQ(back, frame);
  // Without a handler the built-in host sees the frames again, which the ARP exchange below
  // depends on.
  eoe.SetFrameHandler(nullptr);

  // ARP for the slave's address.
  Bytes arp = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0xAA, 0x01, 0x08, 0x06, 0, 1, 8, 0, 6, 4, 0, 1,
               0x02, 0, 0, 0, 0xAA, 0x01, 192, 168, 1, 10, 0, 0, 0, 0, 0, 0};
  // The target address completes the 42 bytes of an ARP request over Ethernet.
  arp.insert(arp.end(), kSlaveIp.begin(), kSlaveIp.end());
  // At 42 bytes the request fits one fragment, so element 0 is the whole frame.
  ASSERT_EQ(bench.Write(0, bench.Message(0, kMbxTypeEoE, EoeFragments(arp, kSmSize - 6, 4)[0])), 1);
  const Bytes answer = BodyOf(bench.Read());
  ASSERT_EQ(answer.size(), 4u + 42u);
  // Frame offsets are shifted by the 4-byte EoE header: the ARP operation at byte 20 sits at 24.
  // It is big-endian on the wire, so the bytes 0, 2 read through Le16 as 0x0200.
  EXPECT_EQ(Le16(answer, 24), 0x0200) << "ARP reply";
  EXPECT_EQ(Bytes(answer.begin() + 26, answer.begin() + 32), mac);
  EXPECT_EQ(Bytes(answer.begin() + 4, answer.begin() + 10), (Bytes{0x02, 0, 0, 0, 0xAA, 0x01}));

  // Set IP: answered with type 3 and the result; taken only on success.
  struct Case {
    const char* text;
    uint16_t scripted;
    uint16_t result;
    std::array<uint8_t, 4> ip;
  };
  // The refusal runs first so that the old address can still be seen unchanged; the second case
  // then replaces it.
  const Case cases[] = {{"refused by script", 0x0002, 0x0002, kSlaveIp}, {"taken", 0, 0, {10, 0, 0, 7}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    eoe.ScriptIpResult(c.scripted);
    // The IP address travels with its bytes reversed: 7, 0, 0, 10 is stored as 10.0.0.7. The MAC
    // before it is in normal order.
    Bytes request = {0x02, 0x01, 0, 0, 0x03, 0, 0, 0, 0x02, 0, 0, 0, 0, 9, 7, 0, 0, 10};  // MAC and IP
    // Fills the request to its full 62 bytes with zeros; the address fields after the IP and the
    // 32-byte name are not marked as present.
    request.resize(4 + 4 + 6 + 4 + 4 + 4 + 4 + 32, 0);
    EXPECT_EQ(BodyOf(bench.Ask(kMbxTypeEoE, request)), (Bytes{0x03, 0x00, static_cast<uint8_t>(c.result), 0}));
    EXPECT_EQ(eoe.Settings().ip, c.ip);
  }
  EXPECT_EQ(eoe.Settings().mac, (std::array<uint8_t, 6>{2, 0, 0, 0, 0, 9}));

  // Handed to the test instead of the host.
  seen.clear();
  eoe.SetFrameHandler([&seen](std::span<const uint8_t> f) { seen.emplace_back(f.begin(), f.end()); });
  ASSERT_EQ(bench.Write(0, bench.Message(0, kMbxTypeEoE, EoeFragments(arp, kSmSize - 6, 5)[0])), 1);
  EXPECT_TRUE(bench.Read().empty());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], arp);
}

// Not in the shared capture: tshark decodes the first fragment of an EoE
// frame as if it were the whole frame, and a fragmented IP packet then shows
// as a truncated one.
TEST(EoeServer, HostAnswersAFullSizePing) {
  Bench bench(AllProtocols(), nullptr);
  const Bytes mac = {0x02, 0, 0, 0, 0, 0};
  const Bytes ping = Ping(mac, kSlaveIp, 1500, 1);
  for (const Bytes& f : EoeFragments(ping, kSmSize - 6, 3)) ASSERT_EQ(bench.Write(0, bench.Message(0, kMbxTypeEoE, f)), 1);
  const std::vector<Bytes> in = bench.Drain();
  ASSERT_EQ(in.size(), 16u);
  Bytes echo;
  // Drops the 6-byte mailbox header and the 4-byte EoE header of each fragment and joins the rest
  // into the answered frame.
  for (const Bytes& m : in) echo.insert(echo.end(), m.begin() + 10, m.end());
  ASSERT_EQ(echo.size(), 1500u);
  EXPECT_EQ(Bytes(echo.begin(), echo.begin() + 6), Bytes(ping.begin() + 6, ping.begin() + 12)) << "back to the sender";
  EXPECT_EQ(Bytes(echo.begin() + 6, echo.begin() + 12), mac);
  // The ICMP type follows 14 bytes of Ethernet header and 20 of IP header, at byte 34.
  EXPECT_EQ(echo[14 + 20], 0) << "echo reply";
  EXPECT_EQ(Bytes(echo.begin() + 26, echo.begin() + 30), Bytes(kSlaveIp.begin(), kSlaveIp.end()));
  EXPECT_EQ(Bytes(echo.begin() + 30, echo.begin() + 34), Bytes(ping.begin() + 26, ping.begin() + 30));
  // A checksum taken over data that include their own checksum field comes to 0 when that field is
  // right, so neither the IP nor the ICMP check needs an expected value.
  EXPECT_EQ(InternetChecksum(echo.data() + 14, 20), 0);
  EXPECT_EQ(InternetChecksum(echo.data() + 34, echo.size() - 34), 0);
  // The ICMP header takes 8 bytes, so the echoed data start at 42.
  EXPECT_EQ(Bytes(echo.begin() + 42, echo.end()), Bytes(ping.begin() + 42, ping.end()));
}

TEST(AoeServer, AdsServicesOnTheDictionaryAndScriptedErrors) {
  Bench bench(AllProtocols());
  AoeServer& aoe = *bench.Server().Aoe();
  // Index group, index offset and length, each 32-bit little-endian, followed by the data of a
  // write. For group 0xF302 the offset holds the object index in its upper half and the subindex
  // at the bottom: 0x10180001 is 0x1018:01.
  auto request = [](uint32_t group, uint32_t offset, uint32_t length, const Bytes& data = {}) {
    Bytes b;
    Append32(b, group);
    Append32(b, offset);
    Append32(b, length);
    return Cat(b, data);
  };
  struct Case {
    const char* text;
    Bytes target;
    uint16_t command;
    Bytes data;
    uint32_t amsError;
    Bytes answer;  // ADS response data
  };
  // The cases build on each other: the read-write case, with a write length of 0, returns the 1,
  // 2, 3, 4 of the write before it. ADS errors come as a result in the data with an AMS error of
  // 0, while the last two cases fail in the AMS header and carry no data.
  const std::vector<Case> cases = {
      {"read of the vendor id", kNetIdBytes, 2, request(0xF302, 0x10180001, 4), 0, {0, 0, 0, 0, 4, 0, 0, 0, 0xBC, 0x0A, 0, 0}},
      {"write", kNetIdBytes, 3, request(0xF302, 0x20000000, 4, {1, 2, 3, 4}), 0, {0, 0, 0, 0}},
      {"read-write", kNetIdBytes, 9, Cat(request(0xF302, 0x20000000, 4), {0, 0, 0, 0}), 0, {0, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4}},
      {"write control", kNetIdBytes, 5, {5, 0, 0, 0, 0, 0, 0, 0}, 0, {0, 0, 0, 0}},
      {"no such object", kNetIdBytes, 2, request(0xF302, 0x55550000, 4), 0, {0x03, 0x07, 0, 0, 0, 0, 0, 0}},
      {"unknown index group", kNetIdBytes, 2, request(0x4020, 0, 4), 0, {0x02, 0x07, 0, 0, 0, 0, 0, 0}},
      {"request cut short", kNetIdBytes, 2, {0x02, 0xF3}, 0, {0x05, 0x07, 0, 0, 0, 0, 0, 0}},
      {"another NetId", {5, 1, 2, 3, 1, 2}, 2, request(0xF302, 0x10180001, 4), kAmsTargetNotFound, {}},
      {"unknown command", kNetIdBytes, 7, {}, kAmsUnknownCommand, {}},
  };
  uint32_t invoke = 0x00010000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Steps by 0x10000 and leaves the low half at 0, because split messages number their pieces
    // there.
    invoke += 0x10000;
    const Bytes b = BodyOf(bench.Ask(kMbxTypeAoE, Ams(c.target, c.command, invoke, c.data)));
    ASSERT_GE(b.size(), 32u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), kMasterNetId) << "back to the sender";
    EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 14), c.target);
    EXPECT_EQ(Le16(b, 16), c.command);
    // The request flag 0x0004 with the response bit 0x0001 added.
    EXPECT_EQ(Le16(b, 18), 0x0005);
    EXPECT_EQ(Le32(b, 20), c.answer.size());
    EXPECT_EQ(Le32(b, 24), c.amsError);
    EXPECT_EQ(Le32(b, 28), invoke);
    EXPECT_EQ(Bytes(b.begin() + 32, b.end()), c.answer);
  }
  // The state is the 5 that the write control case sent.
  EXPECT_EQ(aoe.AdsState(), 5);

  // Scripted: an AMS error, then an ADS result.
  aoe.ScriptAmsError(0x0700);
  Bytes b = BodyOf(bench.Ask(kMbxTypeAoE, Ams(kNetIdBytes, 2, 0x00500000, request(0xF302, 0x10180001, 4))));
  EXPECT_EQ(Le32(b, 24), 0x0700u);
  EXPECT_EQ(Le32(b, 20), 0u);
  aoe.ScriptAdsResult(0x0706);
  b = BodyOf(bench.Ask(kMbxTypeAoE, Ams(kNetIdBytes, 2, 0x00510000, request(0xF302, 0x10180001, 4))));
  EXPECT_EQ(Le32(b, 24), 0u);
  EXPECT_EQ(Le32(b, 32), 0x0706u);

  // A 300-byte write in 0x0902 pieces of 90 bytes; a 1,000-byte read
  // answered in pieces.
  const Bytes whole = Ams(kNetIdBytes, 3, 0x00600000, request(0xF302, 0x20040000, 300, Pattern(300, 4)));
  std::vector<Bytes> pieces;
  for (std::size_t at = 0, i = 0; at < whole.size(); at += 90, ++i) {
    const Bytes part(whole.begin() + static_cast<long>(at), whole.begin() + static_cast<long>(std::min(whole.size(), at + 90)));
    // Each piece gets an AMS header of its own, which leaves 128 - 6 - 32 = 90 bytes. Its number
    // goes into the low half of the invoke id: 0x00600000, 0x00600001 and so on.
    pieces.push_back(Ams(kNetIdBytes, 0x0902, 0x00600000 | static_cast<uint32_t>(i), part));
  }
  ASSERT_EQ(pieces.size(), 4u);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    ASSERT_EQ(bench.Write(0, bench.Message(0, kMbxTypeAoE, pieces[i])), 1);
    EXPECT_TRUE(bench.Read().empty());
  }
  b = BodyOf(bench.Ask(kMbxTypeAoE, pieces.back()));
  // The joined message is answered under its own command and invoke id, not under those of the
  // last piece.
  EXPECT_EQ(Le16(b, 16), 3);
  EXPECT_EQ(Le32(b, 28), 0x00600000u);
  EXPECT_EQ(Le32(b, 32), 0u);
  Bytes stored;
  bench.Server().Dictionary().Value(0x2004, 0, &stored);
  EXPECT_EQ(stored, Pattern(300, 4));

  // Back to full length, since the write above left the object with 300 bytes.
  bench.Server().Dictionary().SetValue(0x2004, 0, Pattern(1000, 6));
  ASSERT_EQ(bench.Write(0, bench.Message(0, kMbxTypeAoE, Ams(kNetIdBytes, 2, 0x00700000, request(0xF302, 0x20040000, 1000)))), 1);
  const std::vector<Bytes> answer = bench.Drain();
  Bytes joined;
  for (std::size_t i = 0; i < answer.size(); ++i) {
    const Bytes p = BodyOf(answer[i]);
    EXPECT_EQ(Le16(p, 16), 0x0902);
    EXPECT_EQ(Le32(p, 28), 0x00700000u | i);
    joined.insert(joined.end(), p.begin() + 32, p.end());
  }
  // The answer is 32 + 8 + 1,000 = 1,040 bytes; eleven pieces of 90 carry 990, and a twelfth the
  // last 50.
  EXPECT_EQ(answer.size(), 12u);
  ASSERT_EQ(joined.size(), 32u + 8u + 1000u);
  // The length inside the joined header covers the 8 bytes of result and length as well as the
  // 1,000 of data, however many pieces carried them.
  EXPECT_EQ(Le32(joined, 20), 1008u);
  EXPECT_EQ(Le32(joined, 28), 0x00700000u);
  EXPECT_EQ(Bytes(joined.begin() + 40, joined.end()), Pattern(1000, 6));
}

TEST(VoeServer, EchoesHandsOverAndPosts) {
  Bench bench(AllProtocols());
  VoeServer& voe = *bench.Server().Voe();
  const Bytes message = Cat({0x78, 0x56, 0x34, 0x12, 0x02, 0x00}, Pattern(40));
  // With no handler set, the server sends the message back unchanged.
  EXPECT_EQ(BodyOf(bench.Ask(kMbxTypeVoE, message)), message);
  std::vector<std::pair<uint32_t, uint16_t>> seen;
  // With a handler the reply is whatever it posts: here the type rises from 2 to 3 and two data
  // bytes remain, which tells it apart from an echo.
  voe.SetHandler([&](uint32_t vendor, uint16_t type, std::span<const uint8_t> data) {
    seen.emplace_back(vendor, type);
    voe.Post(vendor, static_cast<uint16_t>(type + 1), data.first(2));
  });
  const Bytes reply = bench.Ask(kMbxTypeVoE, message);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::pair<uint32_t, uint16_t>{0x12345678, 2}));
  EXPECT_EQ(BodyOf(reply), Cat({0x78, 0x56, 0x34, 0x12, 0x03, 0x00}, Bytes(message.begin() + 6, message.begin() + 8)));
}

// A slave answers to the station address the request carries: a bridged
// request's answer finds its sender that way, a master's request (address
// 0) gets 0 back.
TEST(MailboxServers, AnswersCarryTheStationAddressOfTheRequest) {
  struct Case {
    const char* text;
    uint8_t type;
    Bytes body;
    uint16_t address;
    uint8_t answerType;
    bool armAbort = false;  // the injected CoE abort answers instead of the server
  };
  // The answers come from different places, namely the protocol servers, the mailbox error reply
  // and an injected fault, and each has to copy the address. Type 6 has no server, so its answer
  // is of type 0.
  const Case cases[] = {
      {"CoE upload from the master", kMbxTypeCoE, CoeSdo(0x40, 0x2000, 0), 0, kMbxTypeCoE},
      {"CoE upload from a station", kMbxTypeCoE, CoeSdo(0x40, 0x2000, 0), 0x1001, kMbxTypeCoE},
      {"FoE read of a missing file", kMbxTypeFoE, Foe(1, 0, Text("none")), 0x2222, kMbxTypeFoE},
      {"VoE echo", kMbxTypeVoE, Cat({0x78, 0x56, 0x34, 0x12, 0x02, 0x00}, Pattern(4)), 0x0BCD, kMbxTypeVoE},
      {"an unserved type: the mailbox error reply", 6, Pattern(4), 0x1234, 0},
      {"the injected CoE abort", kMbxTypeCoE, CoeSdo(0x40, 0x2000, 0), 0x3456, kMbxTypeCoE, true},
  };
  Bench bench(AllProtocols(), nullptr);
  for (const Case& c : cases) {
    if (c.armAbort) {
      // Armed right before the write, so that this request is the one the abort answers.
      ASSERT_EQ(bench.Seg().ArmMailboxFault(0, MailboxFault::CoeAbort, 0x06040043), SimStatus::Ok);
    }
    ASSERT_EQ(bench.Write(0, bench.Message(0, c.type, c.body, c.address)), 1) << c.text;
    const Bytes answer = bench.Read(0);
    ASSERT_GE(answer.size(), 6u) << c.text;
    EXPECT_EQ(TypeOf(answer), c.answerType) << c.text;
    // The address takes bytes 2 and 3 of the mailbox header, after the length.
    EXPECT_EQ(Le16(answer, 2), c.address) << c.text;
  }
}

}  // namespace
}  // namespace ecatsim
