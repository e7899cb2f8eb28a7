// Property: any response body, of any length, against an init head of any
// type and state is parsed without reading past the given length and leaves
// the ring consistent (head and tail within the ring).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  static const uint8_t kTypes[] = {1, 2, 5, 6};
  EcatMailboxCoE* block = EcatMailboxCoECreate();
  if (block == nullptr) __builtin_trap();
  static const uint8_t payload[1000] = {};
  const uint8_t type = kTypes[data[0] & 3u];
  const uint32_t length = (data[0] & 4u) != 0 ? 1000u : (data[0] >> 4) & 7u;
  EcatMailBoxCoEAddInitObject(block, 0x1000, 1, type, 0, length, payload, 0);
  block->activeRing = ECAT_COE_RING_INIT;
  EcatMailboxCoEEntry& e = block->init[block->initHead];
  e.state = data[1] & 1u;
  e.segment = (data[1] >> 1) & 3u;
  if ((data[1] & 0x08u) != 0 && e.done != ECAT_COE_UPLOAD_NOT_STARTED) e.done = e.total / 2;
  if ((data[1] & 0x10u) != 0 && e.done == ECAT_COE_UPLOAD_NOT_STARTED) e.done = 0;
  const uint8_t flags = (data[2] & 1u) != 0 ? ECAT_MBX_PARSE_WRITE : ECAT_MBX_PARSE_READ;
  // Exactly the bytes given, so that a read past them is caught.
  std::vector<uint8_t> message(data + 3, data + size);
  EcatMailBoxCoEParseTelegram(block, message.data(), static_cast<uint16_t>(message.size()), flags);
  uint8_t body[122];
  uint16_t out = 0;
  uint8_t next = 0;
  block->activeRing = ECAT_COE_RING_INIT;
  EcatMailboxCoEGetNextCommand(block, body, sizeof body, &out, &next);
  if (out > sizeof body || block->initHead >= ECAT_COE_INIT_RING || block->initTail >= ECAT_COE_INIT_RING)
    __builtin_trap();
  EcatMailboxCoEDestroy(block);
  return 0;
}
