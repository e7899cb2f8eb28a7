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
#include <string>
#include <vector>

#include "mailbox/ecatmailbox/ecatmailbox.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace ecatsim {
class Segment;
}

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

// The virtual time of Box's send clock (ns).
extern uint64_t gVirtualNs;

// A mailbox descriptor: SM-out at 0x1000, SM-in behind it, the protocols.
DescMailbox Desc(uint32_t outSize, uint32_t inSize, const std::vector<uint32_t>& protocols);

// A master (send clock on gVirtualNs, trace ring recording all, events
// recorded), a slave 0x1001 in Pre-Operational with the master's slaves lock
// and its mailbox with test blocks, initialised (init holds the result).
// Without a bus: returned datagrams are played by writing the buffers and
// working counters the frame walk would have left.
struct Box {
  EcatMaster* master = nullptr;
  EcatSlave* slave = nullptr;
  EcatMailBox* mb = nullptr;
  EventRecorder services;
  EcatMailboxBlockSet set{};
  uint32_t init = 0;

  explicit Box(const DescMailbox& desc, const EcatMailboxBlockSet& blocks = *AllTestBlocks());
  explicit Box(uint16_t outSize = 128, uint16_t inSize = 128, const std::vector<uint32_t>& protocols = {15})
      : Box(Desc(outSize, inSize, protocols)) {}
  ~Box();
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  std::vector<std::string> Trace();
  // Everything handed out in one call (code: GetNextCommand's result).
  std::vector<EcatCommand*> Next(uint32_t* code = nullptr, uint16_t capacity = 16);
  // The slave's answer in SM-in, returned by every read fragment with the
  // working counter and send result given; the last parse result.
  uint32_t Answer(const std::vector<uint8_t>& message, uint16_t wkc = 1, uint32_t sendResult = 0);
  // Every handed-out write fragment comes back with working counter 1.
  uint32_t ReturnWrites();
};

// A mailbox message: header (length, address, type, counter) and length
// bytes of 0xA5.
std::vector<uint8_t> Message(uint8_t type, uint8_t counter, uint16_t length, uint16_t address = 0);

// The mailbox of the simulated VoE slaves of the bus tests: SM-out and SM-in
// of kSimMailboxSize bytes each.
inline constexpr uint16_t kSimMailboxOut = 0x1000;
inline constexpr uint16_t kSimMailboxIn = 0x1080;
inline constexpr uint8_t kSimMailboxSize = 128;
// Simulated slave index at station 0x1001 + index, its mailbox sync managers
// (size bytes each, SM-in behind SM-out) written, brought to Pre-Operational
// through the master's acyclic frames. False when a send fails.
bool SimSlaveToPreOp(ecatsim::Segment& segment, EcatMaster* master, std::size_t index,
                     uint16_t size = kSimMailboxSize);
// Its AL control to state through the master's acyclic frames, with the
// mailbox sync managers (at out, size bytes each, SM-in behind) written
// first unless out is 0. False when the send fails.
bool SimSlaveSetState(ecatsim::Segment& segment, EcatMaster* master, std::size_t index, uint8_t state, uint16_t out,
                      uint16_t size);
// Detaches the scheduler, closes the driver and destroys the master.
void DisconnectAndDestroy(EcatMaster* master);

}  // namespace ecat_mailbox_test

#endif
