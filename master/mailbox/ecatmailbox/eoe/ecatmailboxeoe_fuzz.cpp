// Property: any sequence of received EoE messages (any header, size field,
// offset, fragment and frame number, any length) from up to three slaves,
// host frames from the tunnel and fragments sent into any space never writes
// past the 1,536-byte frame buffer, the 256-entry MAC table, a ring entry or
// the space given, and every block stays consistent (ring positions inside
// the ring, bytes sent within the entry, reassembly within the buffer).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mailbox/ecatmailbox/eoe/ecateoe_memtap.h"
#include "mailbox/ecatmailbox/eoe/ecateoe_testbus.h"

namespace {

using ecat_eoe_test::Bytes;

void CheckBlock(const EcatMailboxEoE* b) {
  if (b->macCount > ECAT_EOE_MAC_TABLE || b->received > ECAT_EOE_MAX_FRAME || b->readPos >= ECAT_EOE_RING ||
      b->writePos >= ECAT_EOE_RING)
    __builtin_trap();
  for (const EcatEoESendEntry& e : b->ring)
    if (e.length > ECAT_EOE_MAX_FRAME || e.bytesSent > e.length) __builtin_trap();
}

// Up to two length bytes, then that many bytes (as many as are left).
Bytes Take(const uint8_t* data, std::size_t size, std::size_t& at) {
  std::size_t want = 0;
  if (at < size) want = data[at++];
  if (at < size) want |= static_cast<std::size_t>(data[at++] & 0x07u) << 8;
  const std::size_t n = want < size - at ? want : size - at;
  Bytes out(data + at, data + at + n);
  at += n;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  ecat_eoe_test::MemTap tap;
  const std::size_t slaves = data[0] % 3u + 1u;
  ecat_eoe_test::Bus bus(slaves, ecat_eoe_test::kMailbox, (data[0] & 0x80u) != 0);
  if (bus.master == nullptr || bus.slaves.size() != slaves) __builtin_trap();
  std::size_t at = 1;
  while (at < size) {
    const uint8_t op = data[at++];
    const std::size_t slave = (op & 3u) % slaves;
    switch ((op >> 2) & 3u) {
      case 0:
      case 1: {
        // Exactly the bytes given, so that a read past them is caught.
        const Bytes body = Take(data, size, at);
        const Bytes m = ecat_eoe_test::Message(body);
        EcatMasterLockScope held(bus.master->slavesLock, ECAT_LOCK_RANK_SLAVES);
        EcatMailBoxEoEParseTelegram(bus.Block(slave), m.data(), static_cast<uint16_t>(m.size()), ECAT_MBX_PARSE_READ);
        break;
      }
      case 2: {
        const Bytes frame = Take(data, size, at);
        if (!frame.empty()) EcatMasterEoESend(bus.master, static_cast<uint16_t>(frame.size()), frame.data());
        break;
      }
      default: {
        // One fragment into a space of any size: the bytes behind it stay
        // untouched.
        const uint16_t space = static_cast<uint16_t>(op >> 4) * 24u;
        Bytes body(space + 16u, 0xEE);
        uint16_t length = 0;
        uint8_t flags = 0;
        EcatMailboxEoEGetNextCommand(bus.Block(slave), body.data(), space, &length, &flags);
        if (length > space) __builtin_trap();
        for (std::size_t i = space; i < body.size(); ++i)
          if (body[i] != 0xEE) __builtin_trap();
        if ((flags & ECAT_MBX_NEXT_WRITE) != 0 && (op & 0x08u) != 0) {
          body.resize(length);
          const Bytes m = ecat_eoe_test::Message(body);
          EcatMailBoxEoEParseTelegram(bus.Block(slave), m.data(), static_cast<uint16_t>(m.size()),
                                      ECAT_MBX_PARSE_WRITE);
        }
        break;
      }
    }
    for (std::size_t i = 0; i < slaves; ++i) CheckBlock(bus.Block(i));
    tap.TakeWritten();
  }
  return 0;
}
