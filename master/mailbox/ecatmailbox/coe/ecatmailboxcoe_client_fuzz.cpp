// Property: any sequence of slave messages (SDO responses, aborts,
// emergencies), each preceded by the master's own next request where the
// input asks for it, against a client head of any type with a caller's
// buffer of any size (or none) never writes past that buffer, never reads
// past a message, confirms the record exactly once with a length that fits
// what it holds, keeps at most 64 emergencies and leaks nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe.h"

namespace {

constexpr std::size_t kMaxBuffer = 2048;
constexpr uint8_t kTypes[] = {1, 2, 5, 6};

uint16_t Take16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  EcatMailboxCoE* block = EcatMailboxCoECreate();
  if (block == nullptr) __builtin_trap();
  const uint8_t type = kTypes[data[0] & 3u];
  const bool upload = type == 2 || type == 6;
  const bool withBuffer = (data[0] & 4u) != 0;
  block->expedited = (data[0] >> 3) & 1u;
  const std::size_t bufferSize = Take16(data + 1) % (kMaxBuffer + 1);
  // Exactly as long as said, so that ASan sees any overrun.
  std::vector<uint8_t> buffer(bufferSize > 0 ? bufferSize : 1u, 0x5A);
  uint32_t length = upload ? 0u : static_cast<uint32_t>(bufferSize);
  EcatCoEObject record{};
  record.index = 0x2000;
  record.subIndex = data[3] & 1u;
  record.type = type;
  record.length = &length;
  record.data = (withBuffer || !upload) ? buffer.data() : nullptr;
  record.bufferSize = withBuffer ? static_cast<uint32_t>(bufferSize) : 0u;
  if (EcatMailBoxCoEAddObject(block, &record) != ECAT_S_QUEUED) __builtin_trap();

  std::size_t at = 4;
  while (at + 3 <= size) {
    const uint8_t flags = data[at];
    const std::size_t n = Take16(data + at + 1) % 300u;
    at += 3;
    if ((flags & 1u) != 0) {
      // The master's next request, seen again as written.
      block->activeRing = ECAT_COE_RING_CLIENT;
      uint8_t body[122];
      uint16_t out = 0;
      uint8_t next = 0;
      if (EcatMailboxCoEGetNextCommand(block, body, sizeof body, &out, &next) == ECAT_S_NOERROR &&
          (next & ECAT_MBX_NEXT_WRITE) != 0) {
        if (out > sizeof body) __builtin_trap();
        std::vector<uint8_t> own(ECAT_MBX_HEADER_SIZE, 0);
        own.insert(own.end(), body, body + out);
        EcatMailBoxCoEParseTelegram(block, own.data(), static_cast<uint16_t>(own.size()), ECAT_MBX_PARSE_WRITE);
      }
    }
    const std::size_t take = n < size - at ? n : size - at;
    std::vector<uint8_t> message(data + at, data + at + take);
    at += take;
    block->activeRing = ECAT_COE_RING_CLIENT;
    EcatMailBoxCoEParseTelegram(block, message.data(), static_cast<uint16_t>(message.size()), ECAT_MBX_PARSE_READ);
    if (block->emergencyCount > ECAT_COE_EMERGENCIES) __builtin_trap();
    if (record.state == ECAT_COE_OBJECT_DONE) break;
  }
  const bool confirmedEarly = record.state == ECAT_COE_OBJECT_DONE;
  if (confirmedEarly && block->clientHead != block->clientTail) __builtin_trap();
  // The block's end confirms a record still queued.
  EcatMailboxCoEDestroy(block);
  if (record.state != ECAT_COE_OBJECT_DONE) __builtin_trap();
  uint8_t* handed = record.data;
  if (upload) {
    const uint32_t capacity = withBuffer ? static_cast<uint32_t>(bufferSize) : ECAT_COE_MAX_TRANSFER;
    if (length > capacity) __builtin_trap();
    if (handed != nullptr && handed != buffer.data()) EcatFreeEx(handed);
  }
  return 0;
}
