// Property: any sequence of queued commands (every command id, any buffer
// and write length), packets built into any space, and received AMS packets
// (any command id, lengths, flags, piece numbers, aimed at pending invoke
// ids) never reads past a packet, writes past a caller's buffer or the space
// given, and completes every queued command exactly once with the result its
// callback saw, by the time the block is destroyed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "mailbox/ecatmailbox/aoe/ecatmailboxaoe.h"

namespace {

uint8_t gNetId[6] = {1, 2, 3, 4, 5, 6};

struct Record {
  EcatAoECommand c{};
  std::vector<uint8_t> data;
  uint32_t readLength = 0;
  uint32_t bufferSize = 0;
  uint32_t amsError = 0, adsResult = 0, result = 0;
  uint32_t completions = 0;
  uint32_t heard = 0;
  bool queued = false;
};

void Heard(EcatAoECommand* command, void* user, uint32_t result) {
  auto* r = static_cast<Record*>(user);
  if (&r->c != command || !r->queued || r->completions != 0 || *command->result != result) __builtin_trap();
  ++r->completions;
  r->heard = result;
  if ((command->command == ECAT_AOE_CMD_READ || command->command == ECAT_AOE_CMD_READ_WRITE) && result == 0 &&
      r->readLength > r->bufferSize)
    __builtin_trap();
}

constexpr std::size_t kRecords = 16;
const uint32_t kCommands[] = {ECAT_AOE_CMD_READ, ECAT_AOE_CMD_WRITE, ECAT_AOE_CMD_WRITE_CONTROL,
                              ECAT_AOE_CMD_READ_WRITE};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  EcatMailBox mailbox{};
  mailbox.state = ECAT_MBX_STATE_READY;
  EcatMailboxAoE* block = EcatMailboxAoECreate(static_cast<uint16_t>(1u + (data[0] & 7u)), 0);
  if (block == nullptr) __builtin_trap();
  EcatMailboxAoESetOwner(block, &mailbox);
  std::vector<std::unique_ptr<Record>> records;
  for (std::size_t i = 0; i < kRecords; ++i) records.push_back(std::make_unique<Record>());
  std::size_t at = 1;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0u; };
  while (at < size) {
    const uint8_t op = next();
    switch (op & 3u) {
      case 0: {  // queue into a record that is free
        Record& r = *records[(op >> 2) % kRecords];
        if (r.queued && r.completions == 0) break;
        r = Record{};
        const uint8_t shape = next();
        r.bufferSize = next();
        const uint32_t writeLength = next();
        r.data.assign(r.bufferSize > writeLength ? r.bufferSize : writeLength, 0x5A);
        r.readLength = r.bufferSize;
        r.c.targetNetId = gNetId;
        r.c.sourceNetId = gNetId;
        r.c.command = (shape & 0x80u) != 0 ? shape : kCommands[shape & 3u];
        r.c.indexGroup = ECAT_AOE_GROUP_SDO;
        r.c.readLength = &r.readLength;
        r.c.writeLength = writeLength;
        // Exactly the buffer's bytes (at least one, so the pointer is valid).
        if (r.data.empty()) r.data.push_back(0);
        r.c.data = r.data.data();
        r.c.amsError = &r.amsError;
        r.c.adsResult = &r.adsResult;
        r.c.result = &r.result;
        r.c.callback = Heard;
        r.c.user = &r;
        r.queued = EcatMailboxAoECommandAdd(block, &r.c) == ECAT_S_QUEUED;
        break;
      }
      case 1: {  // a packet into a space of exactly that size
        const uint16_t space = static_cast<uint16_t>(next() | (op & 0x80u) << 1);
        std::vector<uint8_t> body(space);
        uint16_t length = 0;
        uint8_t flags = 0;
        if (EcatMailboxAoEGetNextCommand(block, body.data(), space, &length, &flags) == 0 && length > space)
          __builtin_trap();
        break;
      }
      case 2: {  // a received packet, optionally aimed at a pending entry
        const std::size_t want = next() | static_cast<std::size_t>(op & 0x40u) << 2;
        const std::size_t n = want < size - at ? want : size - at;
        std::vector<uint8_t> packet(data + at, data + at + n);
        at += n;
        if ((op & 0x80u) != 0 && packet.size() >= ECAT_AOE_HEADER_SIZE) {
          const EcatMailboxAoEEntry& e = block->entries[(op >> 2) % block->size];
          const uint32_t invoke = (e.invokeId & 0xFFFF0000u) | (packet[28] | packet[29] << 8);
          std::memcpy(packet.data() + 28, &invoke, 4);
        }
        EcatMailBoxAoEParseTelegram(block, packet.data(), static_cast<uint32_t>(packet.size()),
                                    static_cast<uint16_t>((op & 0x20u) != 0 ? 0u : 1u));
        break;
      }
      default:
        EcatMailboxAoEProcessTimeoutData(block, static_cast<uint8_t>((op >> 2) & 1u));
        break;
    }
  }
  EcatMailboxAoEDestroy(block);
  for (const auto& r : records)
    if (r->queued && (r->completions != 1 || r->result != r->heard)) __builtin_trap();
  return 0;
}
