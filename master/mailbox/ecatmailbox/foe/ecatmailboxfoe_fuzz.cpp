// Property: any sequence of slave answers and returned messages (all
// opcodes, packet numbers and lengths, any bytes) against no-wait transfers
// in every state, with client calls, forced passes and stops between them,
// never reads past a message, never writes a body past the space given or a
// client buffer past its length, and keeps the ring consistent (no more
// bytes in it than it holds, a write's packet inside them, the state one of
// the transfer states).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mailbox/ecatmailbox/foe/ecatmailboxfoe.h"

namespace {

bool KnownState(uint16_t s) {
  switch (s) {
    case ECAT_FOE_STATE_IDLE:
    case ECAT_FOE_STATE_READ_REQUESTED:
    case ECAT_FOE_STATE_READING:
    case ECAT_FOE_STATE_READ_COMPLETE:
    case ECAT_FOE_STATE_WRITE_REQUESTED:
    case ECAT_FOE_STATE_WRITING:
    case ECAT_FOE_STATE_WRITE_CLOSING:
    case ECAT_FOE_STATE_FAILED: return true;
    default: return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  EcatMailBox mailbox{};
  mailbox.outSize = static_cast<uint16_t>(ECAT_FOE_OVERHEAD + (data[0] & 0x7Fu));
  mailbox.inSize = static_cast<uint16_t>(ECAT_FOE_OVERHEAD + (data[1] & 0x7Fu));
  mailbox.writeCounter = 1;
  EcatMailboxFoE* block = EcatMailboxFoECreate();
  if (block == nullptr) __builtin_trap();
  EcatMailboxFoESetOwner(block, &mailbox);
  EcatMailboxFoECritSecInit(block);
  static const char kName[] = "firmware-image-with-a-long-name.bin";
  std::size_t at = 2;
  // Each step: an operation byte; a message takes a length byte and that
  // many bytes (as many as are left).
  while (at < size) {
    const uint8_t op = data[at++];
    switch (op & 7u) {
      case 0:
      case 1: {
        const std::size_t want = at < size ? data[at++] : 0u;
        const std::size_t n = want < size - at ? want : size - at;
        // Exactly the bytes given, so that a read past them is caught.
        std::vector<uint8_t> message(data + at, data + at + n);
        at += n;
        static const uint8_t none = 0;
        EcatMailBoxFoEParseTelegram(block, message.empty() ? &none : message.data(),
                                    static_cast<uint16_t>(message.size()),
                                    (op & 1u) != 0 ? ECAT_MBX_PARSE_WRITE : ECAT_MBX_PARSE_READ);
        break;
      }
      case 2: {
        // Read, write or neither; a name of any length up to the long one.
        const std::size_t length = (op >> 3) % sizeof kName;
        char name[sizeof kName];
        std::memcpy(name, kName, length);
        name[length] = 0;
        EcatFoEClientOpen(block, name, op, ((op >> 3) & 3u) | ECAT_FOE_FLAG_NOWAIT);
        break;
      }
      case 3: {
        std::vector<uint8_t> bytes(op >> 2, op);
        uint32_t length = static_cast<uint32_t>(bytes.size());
        EcatFoEClientWrite(block, bytes.empty() ? reinterpret_cast<const uint8_t*>(kName) : bytes.data(), &length);
        if (length > bytes.size()) __builtin_trap();
        break;
      }
      case 4: {
        std::vector<uint8_t> buffer((op >> 3) + 8u, 0xEE);
        uint32_t length = op >> 3;
        EcatFoEClientRead(block, buffer.data(), &length);
        if (length > static_cast<uint32_t>(op >> 3)) __builtin_trap();
        for (std::size_t i = op >> 3; i < buffer.size(); ++i)
          if (buffer[i] != 0xEE) __builtin_trap();
        break;
      }
      case 5: {
        // A body into a space of any size: the bytes behind it stay untouched.
        const uint16_t space = static_cast<uint16_t>(op >> 3 == 31 ? mailbox.outSize - ECAT_MBX_HEADER_SIZE : op >> 3);
        std::vector<uint8_t> body(space + 8u, 0xEE);
        uint16_t length = 0;
        uint8_t flags = 0;
        EcatMailboxFoEGetNextCommand(block, body.data(), space, &length, &flags);
        if (length > space) __builtin_trap();
        for (std::size_t i = space; i < body.size(); ++i)
          if (body[i] != 0xEE) __builtin_trap();
        break;
      }
      case 6:
        if ((op & 8u) != 0) {
          EcatMailboxFoEStop(block);
        } else {
          EcatMailboxFoEProcessTimeoutFrames(block, static_cast<uint8_t>(op >> 4));
        }
        break;
      default: EcatFoEClientClose(block); break;
    }
    const uint32_t used = block->writeCount - block->readCount;
    if (used > block->ringSize || block->readPos > used || !KnownState(block->state)) __builtin_trap();
  }
  EcatMailboxFoEDestroy(block);
  return 0;
}
