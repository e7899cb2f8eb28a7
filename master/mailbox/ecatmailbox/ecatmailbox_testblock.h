// Test support of the mailbox engine: a small protocol block that queues
// whole message bodies (VoE: vendor id, vendor type, data; against the
// simulator's echo) and records what comes back, with knobs for the engine's
// tables (priority, flags of the next message, parse result, init objects).
// Clients queue under the slave's lock, as the protocol blocks do. Fixed
// arrays only: nothing is allocated per message.
#ifndef ECAT_MAILBOX_ECATMAILBOX_TESTBLOCK_H
#define ECAT_MAILBOX_ECATMAILBOX_TESTBLOCK_H

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "mailbox/ecatmailbox/ecatmailbox.h"

namespace ecat_mailbox_test {

struct TestBlock {
  static constexpr std::size_t kQueue = 8;
  static constexpr std::size_t kBody = 256;
  EcatMailBox* mailbox = nullptr;
  // Queue of bodies to write.
  std::array<std::array<uint8_t, kBody>, kQueue> bodies{};
  std::array<uint16_t, kQueue> lengths{};
  std::size_t head = 0;
  std::size_t count = 0;
  uint32_t awaiting = 0;   // answers still expected
  // Knobs: a fixed priority (0: 254 with work, else 255), a fixed answer of
  // nextCommand (when forceFlags != 0xFF: no message, these flags), parse
  // result, init objects.
  uint8_t forcePriority = 0;
  uint8_t forceFlags = 0xFF;
  uint32_t parseResult = 0;
  uint8_t initObjects = 0;
  // What happened.
  uint32_t writesReturned = 0;
  uint32_t timeoutCalls = 0;
  uint32_t forcedTimeouts = 0;
  uint32_t parsedReads = 0;
  std::array<uint8_t, kBody> lastRead{};
  uint16_t lastReadLength = 0;
};

// Tables of the test block, one per protocol slot (its type); a set with the
// test block in every slot, and one with it in the listed slots only.
const EcatMailboxBlockOps* TestBlockOps();
const EcatMailboxBlockSet* AllTestBlocks();
EcatMailboxBlockSet TestBlocksFor(std::initializer_list<int> slots);

TestBlock* BlockOf(EcatMailBox* mailbox, uint32_t type);
// Queues a body under the slave's lock; false when the queue is full or the
// body too long.
bool Queue(TestBlock* block, const std::vector<uint8_t>& body);
// A master object whose event handler records the events sent to it.
struct Event {
  uint32_t code, a1, a2, a3;
  bool operator==(const Event&) const = default;
};
class EventRecorder {
 public:
  EventRecorder();
  ~EventRecorder();
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;
  EcatObject* Object() { return object_; }
  std::vector<Event> events;

 private:
  EcatObject* object_ = nullptr;
};

// A VoE body: vendor id, vendor type, data.
std::vector<uint8_t> VoeBody(uint32_t vendorId, uint16_t vendorType, const std::vector<uint8_t>& data);

}  // namespace ecat_mailbox_test

#endif
