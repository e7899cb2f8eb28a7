// Property: any sequence of requests of every operation (any buffer and
// write length), receivers, messages built into any space and received SoE
// messages (every opcode, fragment and error bits, fragment counts, any
// length) never reads past a message, writes past a caller's buffer or the
// space given, and completes every queued request and registered receiver
// exactly once by the time the block is destroyed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "mailbox/ecatmailbox/soe/ecatmailboxsoe.h"

namespace {

struct Record {
  EcatSoECommand c{};
  std::vector<uint8_t> data;
  uint8_t flags = 0, drive = 0;
  uint16_t idn = 0, error = 0;
  uint32_t length = 0, bufferSize = 0, result = 0;
  uint32_t completions = 0;
  bool pending = false;
};

void Heard(EcatSoECommand* command, void* user, uint32_t result) {
  auto* r = static_cast<Record*>(user);
  if (&r->c != command || !r->pending || r->completions != 0 || *command->result != result) __builtin_trap();
  ++r->completions;
  if (command->operation == ECAT_SOE_OP_READ && result == 0 && r->length > r->bufferSize) __builtin_trap();
}

constexpr std::size_t kRecords = 12;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  EcatMailBox mailbox{};
  mailbox.state = ECAT_MBX_STATE_READY;
  mailbox.cfgInSize = static_cast<uint16_t>(10u + data[0]);
  EcatMailboxSoE* block = EcatMailboxSoECreate(static_cast<uint16_t>(1u + (data[1] & 7u)),
                                               static_cast<uint16_t>(1u + ((data[1] >> 3) & 3u)),
                                               static_cast<uint16_t>(1u + ((data[1] >> 5) & 3u)), 0);
  if (block == nullptr) __builtin_trap();
  EcatMailboxSoESetOwner(block, &mailbox);
  if (EcatMailboxSoEInit(block) != ECAT_S_NOERROR) __builtin_trap();
  EcatSyncEvent* event = EcatSyncCreateEvent();
  std::vector<std::unique_ptr<Record>> records;
  for (std::size_t i = 0; i < kRecords; ++i) records.push_back(std::make_unique<Record>());
  std::size_t at = 2;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0u; };
  while (at < size) {
    const uint8_t op = next();
    switch (op & 3u) {
      case 0: {  // a request or receiver into a record that is free
        Record& r = *records[(op >> 2) % kRecords];
        if (r.pending && r.completions == 0) break;
        r = Record{};
        const uint8_t shape = next();
        r.bufferSize = next();
        r.data.assign(r.bufferSize != 0 ? r.bufferSize : 1u, 0x5A);
        r.length = r.bufferSize;
        r.c.operation = static_cast<uint8_t>(shape % 7u);
        if (r.c.operation <= ECAT_SOE_OP_CANCEL) {
          r.c.u.request.driveNumber = static_cast<uint8_t>(shape >> 5);
          r.c.u.request.elementFlags = &r.flags;
          r.c.u.request.idn = static_cast<uint16_t>(shape & 0x18u);
          r.c.u.request.data = r.data.data();
          if (r.c.operation == ECAT_SOE_OP_READ) {
            r.c.u.request.size.length = &r.length;
          } else {
            // A cancel sends 2 bytes; a write its length.
            r.c.u.request.size.dataLength = r.c.operation == ECAT_SOE_OP_CANCEL ? 0u : r.bufferSize;
            if (r.c.operation == ECAT_SOE_OP_CANCEL && r.data.size() < 2) r.data.resize(2);
            r.c.u.request.data = r.data.data();
          }
          r.c.u.request.errorCode = &r.error;
        } else {
          if (r.c.operation == ECAT_SOE_OP_NOTIFICATION && r.data.size() < 2) r.data.resize(2);
          r.c.u.receive.driveNumber = &r.drive;
          r.c.u.receive.elementFlags = &r.flags;
          r.c.u.receive.idn = &r.idn;
          r.c.u.receive.data = r.data.data();
          r.c.u.receive.length = &r.length;
          if ((shape & 0x80u) != 0) r.c.event = event;
        }
        r.c.result = &r.result;
        r.c.callback = Heard;
        r.c.user = &r;
        // A stored entry may reach a receiver with an event inside the call.
        r.pending = true;
        r.pending = EcatMailboxSoECommandAdd(block, &r.c) == ECAT_S_QUEUED;
        if (!r.pending && r.completions != 0) __builtin_trap();
        break;
      }
      case 1: {  // a message into a space of exactly that size
        const uint16_t space = next();
        std::vector<uint8_t> body(space);
        uint16_t length = 0;
        uint8_t flags = 0;
        if (EcatMailboxSoEGetNextCommand(block, body.data(), space, &length, &flags) == 0 && length > space)
          __builtin_trap();
        break;
      }
      case 2: {  // a received message
        const std::size_t want = next();
        const std::size_t n = want < size - at ? want : size - at;
        std::vector<uint8_t> message(data + at, data + at + n);
        at += n;
        EcatMailBoxSoEParseTelegram(block, message.data(), static_cast<uint32_t>(message.size()),
                                    static_cast<uint16_t>((op & 0x80u) != 0 ? 0u : 1u));
        break;
      }
      default:
        EcatMailboxSoEProcessTimeoutData(block, static_cast<uint8_t>((op >> 2) & 1u));
        break;
    }
  }
  EcatMailboxSoEDestroy(block);
  EcatSyncDestroyEvent(event);
  for (const auto& r : records)
    if (r->pending && r->completions != 1) __builtin_trap();
  return 0;
}
