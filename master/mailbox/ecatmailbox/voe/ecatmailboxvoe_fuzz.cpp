// Property: any sequence of received VoE messages (any length field, any
// bytes), returned writes, queued writes, time-outs and bodies built into
// any space never reads past a message or writes past the space given, the
// callback sees data only inside the message or its entry, and the ring
// stays consistent (head and tail inside it, at most 15 queued).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mailbox/ecatmailbox/voe/ecatmailboxvoe.h"

namespace {

const uint8_t* gLow = nullptr;
const uint8_t* gHigh = nullptr;
const EcatMailboxVoE* gBlock = nullptr;

bool Inside(const uint8_t* p, std::size_t n, const uint8_t* low, const uint8_t* high) {
  return p >= low && p + n <= high;
}

uint32_t Check(const EcatVoEMessage* m, uint32_t) {
  const uint8_t* data = m->data;
  const std::size_t n = m->length;
  const uint8_t* store = gBlock->store;
  const bool ok = m->direction == ECAT_VOE_DIRECTION_RECEIVED
                      ? Inside(data, n, gLow, gHigh)
                      : Inside(data, n, store, store + ECAT_VOE_RING * static_cast<std::size_t>(gBlock->entrySize));
  if (!ok) __builtin_trap();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  EcatMailBox mailbox{};
  mailbox.cfgOutSize = static_cast<uint16_t>(ECAT_VOE_OVERHEAD + (data[0] & 0x7Fu));
  mailbox.state = ECAT_MBX_STATE_READY;
  EcatMailboxVoE* block = EcatMailboxVoECreate();
  if (block == nullptr) __builtin_trap();
  EcatMailboxVoESetOwner(block, &mailbox);
  if (EcatMailboxVoEInit(block) != ECAT_S_NOERROR) __builtin_trap();
  gBlock = block;
  EcatMailboxVoESetCallBackHandler(block, (data[1] & 1u) != 0 ? Check : nullptr);
  static const uint8_t payload[256] = {};
  std::size_t at = 2;
  // Each step: an operation byte, then for a message a length byte and that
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
        gLow = message.data();
        gHigh = message.data() + message.size();
        EcatMailBoxVoEParseTelegram(block, message.empty() ? payload : message.data(),
                                    static_cast<uint16_t>(message.size()),
                                    (op & 1u) != 0 ? ECAT_MBX_PARSE_WRITE : ECAT_MBX_PARSE_READ);
        break;
      }
      case 2:
      case 3:
        EcatMailBoxVoEAddWriteData(block, op, op, op, static_cast<uint16_t>(op >> 1), payload, op >> 4);
        break;
      case 4: {
        // A body into a space of any size: the bytes behind it stay untouched.
        std::vector<uint8_t> body(static_cast<std::size_t>(op >> 3) + 8u, 0xEE);
        const uint16_t space = static_cast<uint16_t>(op >> 3);
        uint16_t length = 0;
        uint8_t flags = 0;
        EcatMailboxVoEGetNextCommand(block, body.data(), space, &length, &flags);
        if (length > space) __builtin_trap();
        for (std::size_t i = space; i < body.size(); ++i)
          if (body[i] != 0xEE) __builtin_trap();
        break;
      }
      case 5: EcatMailboxVoEProcessTimeoutData(block, 0); break;
      case 6: EcatMailboxVoEProcessTimeoutData(block, 1); break;
      default: EcatMailboxVoECompleteRemove(block, op); break;
    }
    const unsigned queued = (block->tail + ECAT_VOE_RING - block->head) % ECAT_VOE_RING;
    if (block->head >= ECAT_VOE_RING || block->tail >= ECAT_VOE_RING || queued > ECAT_VOE_RING - 1) __builtin_trap();
  }
  EcatMailboxVoEDestroy(block);
  return 0;
}
