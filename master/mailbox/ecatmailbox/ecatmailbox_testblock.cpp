// The engine's test block (see the header).
#include "mailbox/ecatmailbox/ecatmailbox_testblock.h"

#include <cstring>
#include <initializer_list>
#include <new>

#include "modules/ecateh/src/ecateh/ecateh.h"
#include "modules/ecatobject/src/ecatobject/ecatobject.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "tests/ecat_trace_reader.h"

namespace ecat_mailbox_test {
namespace {

TestBlock& B(void* block) { return *static_cast<TestBlock*>(block); }

// Fills *block only on success; when the allocator yields nothing, the pointer is left as it was.
// The memory comes raw, so the object is built in place and Destroy has to undo both steps.
uint32_t Create(EcatMailBox* mailbox, const EcatIniParams*, void** block) {
  // Through the master's allocator, so that the failing allocator reaches it.
  void* memory = EcatMallocEx(sizeof(TestBlock));
  if (memory == nullptr) return ECAT_E_NOMEMORY;
  auto* created = new (memory) TestBlock;
  created->mailbox = mailbox;
  *block = created;
  return ECAT_S_NOERROR;
}

// Placement new has no matching delete, so the destructor is called by hand first and the memory
// then goes back through EcatFreeEx.
void Destroy(void* block) {
  static_cast<TestBlock*>(block)->~TestBlock();
  EcatFreeEx(block);
}

// A forced value wins unless it is 0, which stands for "not forced". Otherwise outstanding answers
// count as work just like queued bodies, in step with Next, which then still asks for a read.
uint8_t Priority(void* block) {
  const TestBlock& b = B(block);
  if (b.forcePriority != 0) return b.forcePriority;
  return b.count > 0 || b.awaiting > 0 ? ECAT_MBX_PRIORITY_WORK : ECAT_MBX_PRIORITY_IDLE;
}

// With no forced flags, takes the oldest body from the ring and asks for a write and a read
// together. An empty ring gives length 0, and a read request only while answers are outstanding.
uint32_t Next(void* block, uint8_t* body, uint16_t space, uint16_t* length, uint8_t* flags) {
  TestBlock& b = B(block);
  *length = 0;
  // 0xFF means "not forced", so 0 can be forced as well. Forced flags bypass the ring: no body is
  // consumed and awaiting does not change.
  if (b.forceFlags != 0xFF) {
    *flags = b.forceFlags;
    if ((b.forceFlags & ECAT_MBX_NEXT_WRITE) != 0) {
      std::memset(body, 0x5A, 10);
      *length = 10;
    }
    return ECAT_S_NOERROR;
  }
  if (b.count == 0) {
    *flags = b.awaiting > 0 ? ECAT_MBX_NEXT_READ : 0;
    return ECAT_S_NOERROR;
  }
  const uint16_t n = b.lengths[b.head];
  // Refused before head and count move, so the body stays at the front and is offered again on the
  // next call.
  if (n > space) return ECAT_E_INVALIDARG;
  std::memcpy(body, b.bodies[b.head].data(), n);
  b.head = (b.head + 1) % TestBlock::kQueue;
  --b.count;
  // One answer is now owed for this body; Parse pays it off, and a forced timeout cancels it.
  ++b.awaiting;
  *length = n;
  *flags = ECAT_MBX_NEXT_WRITE | ECAT_MBX_NEXT_READ;
  return ECAT_S_NOERROR;
}

// A returned write is only counted and reports success. The configured parseResult is handed back
// for reads alone.
uint32_t Parse(void* block, const uint8_t* message, uint16_t length, uint8_t flags) {
  TestBlock& b = B(block);
  if ((flags & ECAT_MBX_PARSE_WRITE) != 0) {
    ++b.writesReturned;
    return ECAT_S_NOERROR;
  }
  ++b.parsedReads;
  // A message may arrive with nothing owed, for example after a forced timeout; the counter then
  // stays at 0.
  if (b.awaiting > 0) --b.awaiting;
  // Longer messages are cut to kBody, so lastReadLength is the number of bytes kept, not the
  // number received.
  b.lastReadLength = length < TestBlock::kBody ? length : TestBlock::kBody;
  std::memcpy(b.lastRead.data(), message, b.lastReadLength);
  return b.parseResult;
}

// An unforced call is merely counted. A forced one drops queued bodies and owed answers; head may
// stay where it is because Queue places new bodies relative to it.
void Timeouts(void* block, uint64_t, uint8_t force) {
  TestBlock& b = B(block);
  ++b.timeoutCalls;
  if (force == 0) return;
  ++b.forcedTimeouts;
  b.count = 0;
  b.awaiting = 0;
}

uint8_t InitObjects(void* block) { return B(block).initObjects; }

const EcatMailboxBlockOps kOps = {.create = Create,
                                  .destroy = Destroy,
                                  .init = nullptr,
                                  .priority = Priority,
                                  .nextCommand = Next,
                                  .parse = Parse,
                                  .processTimeouts = Timeouts,
                                  .hasInitObjects = InitObjects,
                                  .addInitCmd = nullptr,
                                  .stopTransfer = nullptr};

// The user pointer is the recorder that its constructor passed to EcatObjectAttach.
uint32_t Record(void* user, uint32_t code, uint32_t a1, uint32_t a2, uint32_t a3) {
  static_cast<EventRecorder*>(user)->events.push_back({code, a1, a2, a3});
  return 0;
}

}  // namespace

EventRecorder::EventRecorder() {
  EcatObjectCreate(nullptr, nullptr, &object_);
  EcatObjectRegCallback(object_, ECAT_EVENTHANDLER_EVENTSEND);
  // The object keeps this address as the callback's user pointer, so the recorder must stay in
  // place until its destructor destroys the object.
  EcatObjectAttach(object_, ECAT_EVENTHANDLER_EVENTSEND, EcatObjectCallbackOf(&Record), this,
                   ECAT_OBJECT_DEFAULT_PRIORITY);
}

EventRecorder::~EventRecorder() { EcatObjectDestroy(object_); }

const EcatMailboxBlockOps* TestBlockOps() { return &kOps; }

const EcatMailboxBlockSet* AllTestBlocks() {
  static const EcatMailboxBlockSet set = {{&kOps, &kOps, &kOps, &kOps, &kOps, &kOps}, nullptr};
  return &set;
}

// Slots not listed stay null through the value initialisation. Each number is used directly as an
// index, so it must lie within blocks.
EcatMailboxBlockSet TestBlocksFor(std::initializer_list<int> slots) {
  EcatMailboxBlockSet set{};
  for (int slot : slots) set.blocks[slot] = &kOps;
  return set;
}

TestBlock* BlockOf(EcatMailBox* mailbox, uint32_t type) {
  return static_cast<TestBlock*>(EcatMailboxGetBlock(mailbox, type));
}

// Returns false for a null block, a body over kBody or a full ring, and stores nothing in those
// cases.
bool Queue(TestBlock* block, const std::vector<uint8_t>& body) {
  if (block == nullptr || body.size() > TestBlock::kBody) return false;
  EcatCriticalSection* lock = block->mailbox->slave != nullptr ? block->mailbox->slave->mailboxLock : nullptr;
  EcatMasterLockEnter(lock, ECAT_LOCK_RANK_SLAVES);
  const bool room = block->count < TestBlock::kQueue;
  if (room) {
    // The free place lies count steps behind head, wrapped: in a ring of 4, head 3 and count 2
    // would give place 1.
    const std::size_t at = (block->head + block->count) % TestBlock::kQueue;
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!body.empty()) std::memcpy(block->bodies[at].data(), body.data(), body.size());
    block->lengths[at] = static_cast<uint16_t>(body.size());
    ++block->count;
  }
  EcatMasterLockLeave(lock, ECAT_LOCK_RANK_SLAVES);
  return room;
}

// Both numbers go low byte first: vendorId 0x12345678 becomes 78 56 34 12, and vendorType 0xABCD
// becomes CD AB, followed by the data.
std::vector<uint8_t> VoeBody(uint32_t vendorId, uint16_t vendorType, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> body;
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(vendorId >> (8 * i)));
  body.push_back(static_cast<uint8_t>(vendorType));
  body.push_back(static_cast<uint8_t>(vendorType >> 8));
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

// Time for every Box, since each scheduler's clock reads it; it stands still until it is assigned.
uint64_t gVirtualNs = 0;

namespace {
uint64_t VirtualClock(void*) { return gVirtualNs; }
}  // namespace

// The receive area starts right behind the send area: outSize 128 gives recvStart 0x1080. The
// protocol list must fit into d.protocols, and an empty one leaves DESC_MBX_PROTOCOL unset.
DescMailbox Desc(uint32_t outSize, uint32_t inSize, const std::vector<uint32_t>& protocols) {
  DescMailbox d{};
  d.sendStart = 0x1000;
  d.sendLength = outSize;
  d.recvStart = 0x1000 + outSize;
  d.recvLength = inSize;
  d.flags = DESC_MBX_SEND_START | DESC_MBX_SEND_LENGTH | DESC_MBX_RECV_START | DESC_MBX_RECV_LENGTH;
  for (uint32_t p : protocols) d.protocols[d.protocolCount++] = p;
  if (!protocols.empty()) d.flags |= DESC_MBX_PROTOCOL;
  return d;
}

// Leaves the outcome in init, which a test should look at before using the box. The block set is
// copied into a member because the mailbox keeps a pointer to it.
Box::Box(const DescMailbox& desc, const EcatMailboxBlockSet& blocks) : set(blocks) {
  master = EcatMasterCreate(nullptr);
  if (master == nullptr) {
    init = ECAT_E_NOMEMORY;
    return;
  }
  master->object = services.Object();
  master->scheduler->clock = VirtualClock;
  ecat_test::TraceEverything(&master->trace);
  slave = EcatSlaveCreate(master);
  mb = EcatMailBoxCreate();
  if (slave == nullptr || mb == nullptr) {
    // The mailbox is not yet attached to the slave here, so it is destroyed on its own; slave and
    // master are left to the destructor.
    EcatMailBoxDestroy(mb);
    mb = nullptr;
    init = ECAT_E_NOMEMORY;
    return;
  }
  slave->fixedAddress = 0x1001;
  slave->alState = ECAT_STATE_PREOP;
  EcatSlaveCritSecInit(slave, master->slavesLock);
  mb->blockSet = &set;
  EactMailBoxSetParams(mb, &desc);
  slave->mailbox = mb;
  init = EcatMailBoxInit(mb, master, slave, 1514);
}

// The slave goes first because it was created from the master.
Box::~Box() {
  EcatSlaveDestroy(slave);
  EcatMasterDestroy(master);
}

std::vector<std::string> Box::Trace() {
  std::vector<std::string> lines;
  for (const auto& line : ecat_test::TakeTrace(&master->trace)) lines.push_back(line.message);
  return lines;
}

// The list is sized to capacity so that the engine can write into it, then cut to the count it
// reported. A null code means the caller does not want the result.
std::vector<EcatCommand*> Box::Next(uint32_t* code, uint16_t capacity) {
  std::vector<EcatCommand*> list(capacity);
  uint16_t count = 0;
  const uint32_t r = EcatMailBoxGetNextCommand(mb, list.data(), capacity, &count);
  if (code != nullptr) *code = r;
  list.resize(count);
  return list;
}

// Plays a reply arriving: puts the message into the read buffer and parses each needed fragment
// under the slaves lock. The result is that of the last fragment parsed, or 0 if none was needed.
uint32_t Box::Answer(const std::vector<uint8_t>& message, uint16_t wkc, uint32_t sendResult) {
  EcatMasterLockEnter(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
  EcatMailboxMarkFragments(&mb->reads, mb->inSize, mb->inSize);
  // Clears what an earlier, longer reply left behind the new message; a message over inSize is cut
  // below.
  std::memset(mb->readBuffer, 0, mb->inSize);
  if (!message.empty())
    std::memcpy(mb->readBuffer, message.data(), message.size() < mb->inSize ? message.size() : mb->inSize);
  uint32_t result = 0;
  for (uint16_t i = 0; i < mb->reads.count; ++i) {
    EcatMailboxFragment& f = mb->reads.items[i];
    if (!f.needed) continue;
    f.state = ECAT_MBX_FRAGMENT_HANDED_OUT;
    f.command->init.receivedWkc = wkc;
    result = EcatMailBoxParseTelegram(mb, f.command, sendResult);
  }
  EcatMasterLockLeave(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
  return result;
}

// Completes the writes still handed out with a working counter of 1 and skips the rest. As in
// Answer, the last result wins.
uint32_t Box::ReturnWrites() {
  EcatMasterLockEnter(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
  uint32_t result = 0;
  for (uint16_t i = 0; i < mb->writes.count; ++i) {
    EcatMailboxFragment& f = mb->writes.items[i];
    if (f.state != ECAT_MBX_FRAGMENT_HANDED_OUT) continue;
    f.command->init.receivedWkc = 1;
    result = EcatMailBoxParseTelegram(mb, f.command, 0);
  }
  EcatMasterLockLeave(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
  return result;
}

// Builds a six-byte header and length filler bytes. Length and address go low byte first, so
// length 0x0102 gives 02 01. The last header byte holds type in the low four bits and counter
// above it: type 2 with counter 3 gives 0x32. Type must stay below 16, or it runs into the
// counter.
std::vector<uint8_t> Message(uint8_t type, uint8_t counter, uint16_t length, uint16_t address) {
  std::vector<uint8_t> m(6u + length, 0xA5);
  m[0] = static_cast<uint8_t>(length);
  m[1] = static_cast<uint8_t>(length >> 8);
  m[2] = static_cast<uint8_t>(address);
  m[3] = static_cast<uint8_t>(address >> 8);
  m[4] = 0;
  m[5] = static_cast<uint8_t>(type | counter << 4);
  return m;
}

}  // namespace ecat_mailbox_test
