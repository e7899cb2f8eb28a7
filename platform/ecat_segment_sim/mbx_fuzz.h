// The mailbox servers' fuzz targets share this harness: arbitrary messages
// and message sequences from the input, written into SM0 of a slave that
// serves every protocol, its SM1 read back after each. The property: no
// crash, no access outside a buffer (the sanitizers watch), and every answer
// in SM1 is one a slave may give: a header length within SM1, a counter of
// 1 to 7, a declared protocol's type or the mailbox error.
//
// Input: up to 32 records of [op][n][n bytes]. op bits 0-1: 0 a message of those
// bytes, 1 a message whose header length is the first two bytes (a lie, as
// often as not), 2 time passes (n x 10 us), 3 the test posts (bits 2-4 pick
// what) and the master toggles the repeat request; bit 2 on a message: the
// type is bits 4-7 instead of the target's own; bit 3: counter 0.
#ifndef ECAT_SEGMENT_SIM_MBX_FUZZ_H
#define ECAT_SEGMENT_SIM_MBX_FUZZ_H

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "ecat_segment_sim/description.h"
#include "ecat_segment_sim/mailbox_server.h"

namespace ecatsim::mbxfuzz {

inline constexpr uint16_t kOut = 0x1000, kIn = 0x1080, kSm = 128;

inline Description FuzzSlave() {
  DescriptionBuilder b;
  b.Slave("Fuzz").Identity(0xABC, 1).Mailbox({kOut, kSm}, {kIn, kSm},
                                             kMailboxCoE | kMailboxFoE | kMailboxSoE | kMailboxEoE | kMailboxAoE |
                                                 kMailboxVoE);
  b.MailboxQueue(8).SdoInfoFragment(40);
  b.Object(0x2000, kObjectVar).ObjectEntry(0, kDtUint32, 32, kAccessReadWrite);
  b.Object(0x2001, kObjectVar).ObjectEntry(0, kDtVisibleString, 8 * 16, kAccessReadWrite);
  b.Object(0x2004, kObjectVar).ObjectEntry(0, kDtDomain, 8 * 600, kAccessReadWrite);
  b.Object(0x2005, kObjectRecord)
      .ObjectEntry(1, kDtBool, 1, kAccessReadWrite)
      .ObjectEntry(2, 0x0031, 2, kAccessWrite)
      .ObjectEntry(3, kDtUint16, 16, kAccessRead)
      .ObjectEntry(5, kDtUint64, 64, kAccessReadWrite);
  b.Object(0x2006, kObjectArray).ObjectEntry(0, kDtUint8, 8, kAccessReadWrite, {3}).ObjectEntry(1, kDtInt16, 16, kAccessReadWrite)
      .ObjectEntry(2, kDtInt16, 16, kAccessReadWrite).ObjectEntry(3, kDtInt16, 16, 0x0008);
  b.RxPdo(0x1600, 0xFF).Entry(0x7000, 1, 16);
  b.File("a", 1, {1, 2, 3}).File("big", 0, std::vector<uint8_t>(500, 7)).File("boot", 0, {}, true);
  b.Idn({0, 0x0020, 0x00060000, std::vector<uint8_t>(300, 5), "List", "", {}, {}});
  b.Idn({1, 32, 0x00020000, {1, 2, 3, 4}, "Velocity", "rpm", {0, 0, 0, 0}, {9, 9, 9, 9}});
  b.EoeHost({10, 0, 0, 2}, {255, 0, 0, 0}).AmsNetId({5, 1, 2, 3, 1, 1});
  Description d;
  DescriptionError e;
  if (b.Build(&d, &e) != SimStatus::Ok) __builtin_trap();
  return d;
}

// One datagram to the slave at 0x1001, processed in place; its working
// counter. A write into SM0 may add a second datagram of the mailbox's last
// byte, as a master writes a short message.
inline uint16_t Datagram(Segment& segment, uint8_t command, uint16_t offset, uint8_t* data, uint16_t length,
                         bool lastByte = false) {
  std::array<uint8_t, 16 + 10 + kSm + 2 + 10 + 1 + 2> frame{};
  std::memset(frame.data(), 0xFF, 6);
  frame[12] = 0x88;
  frame[13] = 0xA4;
  const auto ecat = static_cast<uint16_t>((10 + length + 2 + (lastByte ? 13 : 0)) | 0x1000u);
  frame[14] = static_cast<uint8_t>(ecat);
  frame[15] = static_cast<uint8_t>(ecat >> 8);
  const uint8_t header[10] = {command, 0, 0x01, 0x10, static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                              static_cast<uint8_t>(length), static_cast<uint8_t>(lastByte ? 0x80 : 0), 0, 0};
  std::memcpy(frame.data() + 16, header, 10);
  std::memcpy(frame.data() + 26, data, length);
  if (lastByte) {
    const uint16_t end = kOut + kSm - 1;
    const uint8_t last[10] = {command, 1, 0x01, 0x10, static_cast<uint8_t>(end), static_cast<uint8_t>(end >> 8), 1, 0, 0, 0};
    std::memcpy(frame.data() + 28 + length, last, 10);
  }
  segment.Process(std::span(frame.data(), 16 + 10 + length + 2u + (lastByte ? 13u : 0u)));
  std::memcpy(data, frame.data() + 26, length);
  return static_cast<uint16_t>(frame[26 + length] | frame[27 + length] << 8);
}

inline int Run(uint8_t ownType, const uint8_t* data, std::size_t size) {
  static const Description description = FuzzSlave();
  // The segment lives across inputs (building it is what would take the
  // time); Init and back to PreOp start its mailbox afresh, and every input
  // gets servers of its own.
  static const std::unique_ptr<Segment> segment = [] {
    auto s = CreateSegment(description);
    if (s == nullptr) __builtin_trap();
    const uint8_t address[2] = {0x01, 0x10};
    s->Write(0, kRegStationAddress, address);
    const uint8_t sms[16] = {0x00, 0x10, kSm, 0, 0x06, 0, 1, 0, 0x80, 0x10, kSm, 0, 0x02, 0, 1, 0};
    s->Write(0, kRegSyncManager, sms);
    return s;
  }();
  for (uint8_t state : {kAlInit, kAlPreOp}) Datagram(*segment, kFpwr, kRegAlControl, &state, 1);
  segment->Advance(1000000000);  // past any hold of the input before
  MailboxServers servers(*segment, description.slaves);
  MailboxServer& server = *servers.Slave(0);

  const uint16_t declared = description.slaves[0].mailboxProtocols;
  auto answerTypeOk = [declared](uint8_t type) {
    switch (type) {
      case kMbxTypeError: return true;
      case kMbxTypeAoE: return (declared & kMailboxAoE) != 0;
      case kMbxTypeEoE: return (declared & kMailboxEoE) != 0;
      case kMbxTypeCoE: return (declared & kMailboxCoE) != 0;
      case kMbxTypeFoE: return (declared & kMailboxFoE) != 0;
      case kMbxTypeSoE: return (declared & kMailboxSoE) != 0;
      case kMbxTypeVoE: return (declared & kMailboxVoE) != 0;
      default: return false;
    }
  };
  uint8_t counter = 0;
  std::array<uint8_t, kSm> box{};
  // Sequences, not volume: at most 32 records an input.
  for (std::size_t at = 0, records = 0; at + 2 <= size && records < 32; ++records) {
    const uint8_t op = data[at];
    const std::size_t n = std::min<std::size_t>(data[at + 1], size - at - 2);
    const uint8_t* bytes = data + at + 2;
    at += 2 + n;
    switch (op & 0x03) {
      case 2:
        segment->Advance(n * 10000u);
        break;
      case 3: {
        const uint8_t some[4] = {op, static_cast<uint8_t>(n), 1, 2};
        switch ((op >> 2) & 0x07) {
          case 0: server.Coe()->PostEmergency(static_cast<uint16_t>(op << 8 | n), op, {1, 2, 3, 4, 5}); break;
          case 1: server.Soe()->PostNotification(op >> 5, static_cast<uint16_t>(n), 0x40, some); break;
          case 2: server.Eoe()->SendFrame(std::span(bytes, n)); break;
          case 3: server.Voe()->Post(op, n, std::span(bytes, n)); break;
          case 4: server.Post(ownType, std::span(bytes, n), static_cast<uint16_t>(op << 8 | n)); break;
          default: break;
        }
        uint8_t activate = 0;
        segment->Read(0, kRegSyncManager + 8 + 6, std::span(&activate, 1));
        activate ^= kSmRepeatRequest;
        Datagram(*segment, kFpwr, kRegSyncManager + 8 + 6, &activate, 1);
        break;
      }
      default: {
        box.fill(0);
        const bool lie = (op & 0x03) == 1 && n >= 2;
        const std::size_t body = std::min<std::size_t>(lie ? n - 2 : n, kSm - kMbxHeaderSize);
        const uint16_t length = lie ? static_cast<uint16_t>(bytes[0] | bytes[1] << 8) : static_cast<uint16_t>(body);
        counter = static_cast<uint8_t>(counter % 7 + 1);
        box[0] = static_cast<uint8_t>(length);
        box[1] = static_cast<uint8_t>(length >> 8);
        const uint8_t type = (op & 0x04) != 0 ? static_cast<uint8_t>(op >> 4) : ownType;
        box[5] = static_cast<uint8_t>(type | ((op & 0x08) != 0 ? 0 : counter << 4));
        std::memcpy(box.data() + kMbxHeaderSize, bytes + (lie ? 2 : 0), body);
        const auto written = static_cast<uint16_t>(kMbxHeaderSize + body);
        Datagram(*segment, kFpwr, kOut, box.data(), written, written < kSm);
        break;
      }
    }
    for (int read = 0; read < 4; ++read) {
      box.fill(0);
      if (Datagram(*segment, kFprd, kIn, box.data(), kSm) != 1) break;
      const uint16_t length = static_cast<uint16_t>(box[0] | box[1] << 8);
      const uint8_t answerCounter = (box[5] >> 4) & 0x07;
      if (length > kSm - kMbxHeaderSize || answerCounter == 0 || !answerTypeOk(box[5] & 0x0F)) __builtin_trap();
    }
  }
  return 0;
}

}  // namespace ecatsim::mbxfuzz

#endif
