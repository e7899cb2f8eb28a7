// The EoE block: send ring and fragments, returned writes, reassembly of
// received frames with their checks, the MAC tables, frame destinations, the
// switch between EoE slaves and the tunnel, and the host's frames to the EoE
// slaves (EcatMasterEoESend).
#include "mailbox/ecatmailbox/eoe/ecatmailboxeoe.h"

#include <string.h>

#include "mailbox/ecatmailbox/eoe/ecateoetunnel.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

// Moves Ethernet frames between the mailboxes of EoE slaves and the host. Queued frames wait in a
// block's ring, go out fragment by fragment and advance when the write of a fragment returns.
// Received fragments are put together again in the block, and a complete frame is switched into
// the rings of other slaves or to the tunnel, guided by MAC tables learnt from source addresses.
// The engine enters through the table kEoEOps, the tunnel through EcatMasterEoESend. The blocks of
// a master share its EoE lock, which is taken inside the slaves' lock where both are needed.
constexpr uint8_t kBroadcast[ECAT_EOE_MAC_SIZE] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Header word of bytes 2-3.
constexpr uint16_t kFragmentMask = 0x3Fu;
// Bits 0-5 hold the fragment number, bits 6-11 the units and bits 12-15 the frame number: 0x1182
// is fragment 2, 6 units, frame 1. In fragment 0 the units give the size of the whole frame, in
// later ones the offset.
constexpr unsigned kUnitsShift = 6;
constexpr uint16_t kUnitsMask = 0x3Fu;
constexpr unsigned kFrameNoShift = 12;
// Destination and source MAC of an Ethernet frame.
constexpr uint16_t kMacsSize = 2 * ECAT_EOE_MAC_SIZE;

uint8_t Next(uint8_t index) { return static_cast<uint8_t>((index + 1u) % ECAT_EOE_RING); }
// Equal positions mean empty, so a full ring has to leave one slot unused, as Queue does.
bool Empty(const EcatMailboxEoE* b) { return b->readPos == b->writePos; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
bool IsBroadcast(const uint8_t* mac) { return memcmp(mac, kBroadcast, ECAT_EOE_MAC_SIZE) == 0; }
bool IsZero(const uint8_t* mac) {
  for (uint32_t i = 0; i < ECAT_EOE_MAC_SIZE; ++i)
    if (mac[i] != 0) return false;
  return true;
}

int FixedAddress(const EcatMailboxEoE* b) {
  return b->mailbox != nullptr && b->mailbox->slave != nullptr ? b->mailbox->slave->fixedAddress : 0;
}
uint16_t SlaveIndex(const EcatMailboxEoE* b) {
  return b->mailbox != nullptr && b->mailbox->slave != nullptr ? b->mailbox->slave->slaveIndex : 0;
}
EcatMaster* MasterOf(const EcatMailboxEoE* b) { return b->mailbox != nullptr ? b->mailbox->master : nullptr; }
// A block without a mailbox counts as off and so never passes a check for the ready state.
uint8_t StateOf(const EcatMailboxEoE* b) { return b->mailbox != nullptr ? b->mailbox->state : ECAT_MBX_STATE_OFF; }

// The block's EoE lock, re-entered freely (a switch queues into other blocks
// under the same lock).
class EoELock {
 public:
  explicit EoELock(const EcatMailboxEoE* b) : held_(b->lock, ECAT_LOCK_RANK_EOE) {}

 private:
  EcatMasterLockScope held_;
};

EcatMailboxEoE* BlockOfSlave(EcatSlave* slave);

// The MAC table's entry of mac, or null (the lock held).
EcatEoEMacEntry* MacEntry(EcatMailboxEoE* b, const uint8_t* mac) {
  // Just the first macCount entries are valid. The pointer returned goes stale once a removal
  // moves the last entry into a gap.
  for (uint16_t i = 0; i < b->macCount; ++i)
    if (memcmp(b->macs[i].mac, mac, ECAT_EOE_MAC_SIZE) == 0) return &b->macs[i];
  return nullptr;
}

// ---- Block table of the engine ----

uint32_t OpsCreate(EcatMailBox* mailbox, const EcatIniParams*, void** block) {
  EcatMailboxEoE* created = EcatMailboxEoECreate();
  if (created == nullptr) return ECAT_E_NOMEMORY;
  EcatMailboxEoESetOwner(created, mailbox);
  *block = created;
  return ECAT_S_NOERROR;
}
void OpsDestroy(void* block) {
  auto* b = static_cast<EcatMailboxEoE*>(block);
  // Gives the tunnel user back first, while the block still knows its master.
  EcatMailboxEoEUnInit(b);
  EcatMailboxEoEDestroy(b);
}
uint32_t OpsInit(void* block) {
  auto* b = static_cast<EcatMailboxEoE*>(block);
  // Comes before the tunnel step, as the block's methods take this lock. A block that is already a
  // user is not counted a second time if init runs again.
  const uint32_t code = EcatMailboxEoECritSecInit(b);
  if (code != ECAT_S_NOERROR) return code;
  EcatMaster* master = MasterOf(b);
  if (master == nullptr || master->eoeTunnel == nullptr || b->tunnelUser != 0) return ECAT_S_NOERROR;
  // A tunnel that cannot come up leaves the slaves switching among
  // themselves: the failure is written, the configuration goes on.
  const uint32_t up = EcatEoETunnelDevUp(master->eoeTunnel, 0);
  if (up == ECAT_S_NOERROR) {
    // Set on success alone, so that EcatMailboxEoEUnInit gives back exactly the user that was
    // counted.
    b->tunnelUser = 1;
  } else {
    EcatMailboxSetError(b->mailbox, ECAT_SEVERITY_TRACE, 0, "Slave: %d: EoE: tunnel not up (0x%x)", FixedAddress(b),
                        static_cast<unsigned>(up));
  }
  return ECAT_S_NOERROR;
}
uint8_t OpsPriority(void* block) { return EcatMailboxEoEGetPriority(static_cast<EcatMailboxEoE*>(block)); }
uint32_t OpsNext(void* block, uint8_t* body, uint16_t space, uint16_t* length, uint8_t* flags) {
  return EcatMailboxEoEGetNextCommand(static_cast<EcatMailboxEoE*>(block), body, space, length, flags);
}
uint32_t OpsParse(void* block, const uint8_t* message, uint16_t length, uint8_t flags) {
  return EcatMailBoxEoEParseTelegram(static_cast<EcatMailboxEoE*>(block), message, length, flags);
}
uint8_t OpsHasInit(void* block) { return EcatMailBoxEoEIsInitData(static_cast<EcatMailboxEoE*>(block)); }
uint32_t OpsAddInit(void* block, const void* command, uint16_t) {
  const auto* c = static_cast<const EcatMailboxEoEInitCmd*>(command);
  // The length comes from the command itself; the size argument is ignored. The data is copied
  // into the ring like any frame.
  return EcatMailBoxEoEAddInitData(static_cast<EcatMailboxEoE*>(block), c->eoeType, c->dataLength, c->data);
}

// The address of this table also serves as a type mark: BlockOfSlave casts a slot to an EoE block
// only if its mailbox uses this very table.
const EcatMailboxBlockOps kEoEOps = {.create = OpsCreate,
                                     .destroy = OpsDestroy,
                                     .init = OpsInit,
                                     .priority = OpsPriority,
                                     .nextCommand = OpsNext,
                                     .parse = OpsParse,
                                     .processTimeouts = nullptr,
                                     .hasInitObjects = OpsHasInit,
                                     .addInitCmd = OpsAddInit,
                                     .stopTransfer = nullptr};

// The slave's block when it is this build's EoE block (engine tests put other
// blocks into the slot).
EcatMailboxEoE* BlockOfSlave(EcatSlave* slave) {
  if (slave == nullptr || slave->mailbox == nullptr) return nullptr;
  EcatMailBox* mailbox = slave->mailbox;
  if (EcatMailboxBlockOpsOf(mailbox, ECAT_MBX_BLOCK_EOE) != &kEoEOps) return nullptr;
  return static_cast<EcatMailboxEoE*>(mailbox->blocks[ECAT_MBX_BLOCK_EOE]);
}

// The ring's next free entry filled (the lock held): 0x8001 when full.
uint32_t Queue(EcatMailboxEoE* b, uint16_t type, uint16_t length, const uint8_t* data, uint8_t port,
               uint16_t fragmentNo) {
  // One slot stays free to tell full from empty: a ring of 4 would take three entries.
  if (Next(b->writePos) == b->readPos) return ECAT_E_NOMEMORY;
  EcatEoESendEntry& e = b->ring[b->writePos];
  e.retry = ECAT_EOE_RETRIES;
  e.mark = 0;
  e.type = type;
  e.frameNo = b->nextFrameNo;
  // Counts through 16 bits, but just the low four go out: the entry after number 15 carries 0 on
  // the wire again.
  b->nextFrameNo = static_cast<uint16_t>(b->nextFrameNo + 1u);
  e.bytesSent = 0;
  e.fragmentNo = fragmentNo;
  e.length = length;
  e.port = port;
  // Both callers have checked the length against ECAT_EOE_MAX_FRAME; nothing is checked here. As
  // the data is copied, the caller may reuse its buffer at once.
  memcpy(e.data, data, length);
  // Kept as the deadline has always been set; no rule reads it.
  const EcatMaster* master = MasterOf(b);
  const uint64_t nowMs = b->mailbox != nullptr ? EcatMailboxNowNs(b->mailbox) / 1000000u : 0u;
  b->deadlineMs = nowMs + 31u * (master != nullptr ? master->mailboxPeriodUs : 0u);
  b->writePos = Next(b->writePos);
  return ECAT_S_NOERROR;
}

void Drop(EcatMailboxEoE* b) {
  // On an empty ring the read position must not move: it would pass the write position and old
  // slots would look queued.
  if (!Empty(b)) b->readPos = Next(b->readPos);
}

// Reassembly ends (the frame complete or given up), and so does its
// recorded destination: a later frame of the same number looks its own up.
void EndReassembly(EcatMailboxEoE* b, uint8_t frameNo) {
  // The bytes in b->frame stay as they are; Received relies on that when it switches the frame
  // after this call. frameNo is used as an index unchecked and comes from the top four bits of the
  // header word.
  b->assembling = 0;
  b->received = 0;
  b->destinations[frameNo].slave = ECAT_EOE_DEST_NONE;
}

uint32_t Refuse(EcatMailboxEoE* b, uint8_t frameNo, uint32_t code) {
  EndReassembly(b, frameNo);
  return code;
}

// The returned write of the fragment handed out last.
void WriteReturned(EcatMailboxEoE* b, uint16_t bodyLength) {
  if (Empty(b)) return;
  EcatEoESendEntry& e = b->ring[b->readPos];
  // Nothing of this entry is on its way, for example after a second return of the same write, so
  // the position must not advance.
  if (e.mark == 0) return;
  e.mark = 0;
  const bool raw = e.type > 0xFFu;
  // Progress is taken from the returned body: 100 bytes with the 4-byte header mean 96 bytes of
  // the frame went out.
  const uint16_t data = bodyLength > ECAT_EOE_HEADER_SIZE ? static_cast<uint16_t>(bodyLength - ECAT_EOE_HEADER_SIZE) : 0u;
  e.bytesSent = static_cast<uint16_t>(e.bytesSent + data);
  // More of the frame is left. The retries are refilled, so they count per fragment and not per
  // frame.
  if (!raw && e.bytesSent < e.length) {
    e.fragmentNo = static_cast<uint16_t>(e.fragmentNo + 1u);
    e.retry = ECAT_EOE_RETRIES;
    return;
  }
  Drop(b);
  // The last init command has gone out: this is where the mailbox leaves the init state and
  // becomes ready for traffic.
  if (Empty(b) && StateOf(b) == ECAT_MBX_STATE_INITCMDS) EcatMailboxSetState(b->mailbox, ECAT_MBX_STATE_READY);
}

// A received type-0 fragment (the lock held). data: the fragment's data.
uint32_t Received(EcatMailboxEoE* b, uint8_t port, bool last, uint16_t word, const uint8_t* data, uint16_t size) {
  const uint8_t fragmentNo = static_cast<uint8_t>(word & kFragmentMask);
  const uint8_t units = static_cast<uint8_t>((word >> kUnitsShift) & kUnitsMask);
  const uint8_t frameNo = static_cast<uint8_t>(word >> kFrameNoShift);
  const int slave = FixedAddress(b);
  if (fragmentNo == 0) {
    // A new frame: whatever was being reassembled is given up.
    if (b->assembling != 0) EndReassembly(b, b->expectedFrameNo);
    // Both addresses are read below, so the first fragment must hold at least 12 bytes. The units
    // announce the whole frame: with units of 32 bytes and 1,536 bytes at most, 48 passes and 49
    // is refused.
    if (size < kMacsSize || units * ECAT_EOE_UNIT > ECAT_EOE_MAX_FRAME || size > ECAT_EOE_MAX_FRAME) {
      EcatMailboxSetError(b->mailbox, ECAT_SEVERITY_ERROR, 0, "Slave: %d: EoE: Wrong fragment size", slave);
      return Refuse(b, frameNo, ECAT_E_EOEFRAGMENTSIZE);
    }
    if (IsZero(data + ECAT_EOE_MAC_SIZE)) {
      EcatMailboxSetError(b->mailbox, ECAT_SEVERITY_ERROR, 0, "Slave: %d: EoE: Wrong MAC address", slave);
      return Refuse(b, frameNo, ECAT_E_EOEMACADDRESS);
    }
    // The sender is learnt from its source address. The result is ignored: with a full table the
    // address stays unknown, which does not stop the frame.
    EcatEoEAddMacAddress(b, data + ECAT_EOE_MAC_SIZE, port);
    // Looked up afresh: a destination recorded for an earlier frame of this
    // number must not steer this one.
    b->destinations[frameNo].slave = ECAT_EOE_DEST_NONE;
    // The destination address is at the start of the frame, so the decision falls on the first
    // fragment and is kept until the last.
    EcatEoEGetFrameDestination(b, frameNo, data);
    memcpy(b->frame, data, size);
    b->received = size;
    b->assembling = 1;
    b->expectedFrameNo = frameNo;
  } else {
    // Either no first fragment came before this one, or the recorded destination was cleared
    // through EcatEoESetFrameDestination. Either way there is nowhere to deliver the frame.
    if (b->assembling == 0 || b->destinations[b->expectedFrameNo].slave == ECAT_EOE_DEST_NONE) {
      EcatMailboxSetError(b->mailbox, ECAT_SEVERITY_ERROR, 0, "Slave: %d: EoE: Wrong destination", slave);
      return Refuse(b, b->assembling != 0 ? b->expectedFrameNo : frameNo, ECAT_E_EOEDESTINATION);
    }
    // A block reassembles one frame at a time, so a fragment of another frame ends the one in
    // progress.
    if (frameNo != b->expectedFrameNo) {
      EcatMailboxSetError(b->mailbox, ECAT_SEVERITY_ERROR, 0, "Slave: %d: EoE: Wrong frame number %d %d", slave,
                          static_cast<int>(frameNo), static_cast<int>(b->expectedFrameNo));
      return Refuse(b, b->expectedFrameNo, ECAT_E_EOEFRAMENO);
    }
    // A fragment that does not begin where the last one ended would leave a
    // gap or overwrite what came.
    if (units != b->expectedOffset || units * ECAT_EOE_UNIT != b->received) {
      EcatMailboxSetError(b->mailbox, ECAT_SEVERITY_ERROR, 0, "Slave: %d: EoE: Wrong fragmet offset %d %d", slave,
                          static_cast<int>(units), static_cast<int>(b->expectedOffset));
      return Refuse(b, b->expectedFrameNo, ECAT_E_EOEFRAGMENTOFFSET);
    }
    // Compared with the space left rather than by a sum: with 1,504 of 1,536 bytes received, 32
    // more fit and 33 are refused.
    if (size > ECAT_EOE_MAX_FRAME - b->received) {
      EcatMailboxSetError(b->mailbox, ECAT_SEVERITY_ERROR, 0, "Slave: %d: EoE: Wrong fragment size 2", slave);
      return Refuse(b, b->expectedFrameNo, ECAT_E_EOEFRAGMENTSIZE);
    }
    memcpy(b->frame + b->received, data, size);
    b->received = static_cast<uint16_t>(b->received + size);
  }
  // Rounds down. After 96 bytes the next fragment must say 3; after 100 bytes it is 3 as well, but
  // 3 * 32 is not 100, so any further fragment is refused. Just the last fragment may end off a
  // unit boundary.
  b->expectedOffset = static_cast<uint8_t>(b->received / ECAT_EOE_UNIT);
  if (!last) return ECAT_S_NOERROR;
  EcatEoEDestination& d = b->destinations[b->expectedFrameNo];
  // Copied out now, because EndReassembly clears the recorded destination.
  const uint16_t destination = d.slave;
  d.frames = static_cast<uint16_t>(d.frames + 1u);
  const uint16_t length = b->received;
  EndReassembly(b, b->expectedFrameNo);
  EcatMaster* master = MasterOf(b);
  // A failure to queue at another slave is not reported to the engine as an error of the sender,
  // whose fragment was good.
  if (master != nullptr) EcatEoESwitchFrame(master, b->frame, length, b, destination);
  return ECAT_S_NOERROR;
}

// Queues a switched frame to a slave's block; the line when it cannot.
uint32_t QueueSwitched(EcatMailboxEoE* to, const uint8_t* frame, uint16_t length) {
  // The destination is looked up in the receiving slave's own table to find its port; a flooded
  // frame is often unknown there and goes out with port 0.
  uint8_t port = EcatEoEFindMACAddress(to, frame);
  if (port == ECAT_EOE_PORT_UNKNOWN) port = 0;
  const uint32_t code = EcatEoeAddEthernetFrame(to, ECAT_EOE_TYPE_FRAGMENT, length, frame, port);
  if (code != ECAT_S_NOERROR)
    EcatMailboxSetError(to->mailbox, ECAT_SEVERITY_ERROR, 0, "Slave: %d: EoE: Can't add frame", FixedAddress(to));
  return code;
}

}  // namespace

extern "C" {

const EcatMailboxBlockOps* EcatMailboxEoEBlockOfBuild(void) { return &kEoEOps; }

EcatMailboxEoE* EcatEoEBlockOfSlave(EcatSlave* slave) { return BlockOfSlave(slave); }

EcatMailboxEoE* EcatMailboxEoECreate(void) {
  auto* block = static_cast<EcatMailboxEoE*>(EcatMallocEx(sizeof(EcatMailboxEoE)));
  if (block == nullptr) return nullptr;
  memset(block, 0, sizeof *block);
  // The zeroed memory would name slave index 0, a valid destination, so every frame number is
  // marked as having none.
  for (EcatEoEDestination& d : block->destinations) d.slave = ECAT_EOE_DEST_NONE;
  return block;
}

void EcatMailboxEoEDestroy(EcatMailboxEoE* block) { EcatFreeEx(block); }

uint32_t EcatMailboxEoESetOwner(EcatMailboxEoE* block, EcatMailBox* mailbox) {
  if (block == nullptr || mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  block->mailbox = mailbox;
  return ECAT_S_NOERROR;
}

uint32_t EcatMailboxEoECritSecInit(EcatMailboxEoE* block) {
  if (block == nullptr) return ECAT_E_INVALIDPOINTER;
  const EcatMaster* master = MasterOf(block);
  // Borrowed from the master and not owned, so that one lock covers the blocks on both sides of a
  // switched frame. The mailbox must be set before this call, or the master is not found.
  block->lock = master != nullptr ? master->eoeLock : nullptr;
  return ECAT_S_NOERROR;
}

void EcatMailboxEoEUnInit(EcatMailboxEoE* block) {
  // The flag makes a second call do nothing. If EcatEoETunnelDevDownAll ran before, the count is
  // already 0 and the error of the down below is ignored.
  if (block == nullptr || block->tunnelUser == 0) return;
  EcatMaster* master = MasterOf(block);
  if (master != nullptr && master->eoeTunnel != nullptr) EcatEoETunnelDevDown(master->eoeTunnel);
  block->tunnelUser = 0;
}

// Reports work as long as an entry is queued, also while its fragment is out and not yet returned.
uint8_t EcatMailboxEoEGetPriority(EcatMailboxEoE* block) {
  if (block == nullptr) return ECAT_MBX_PRIORITY_IDLE;
  EoELock held(block);
  return Empty(block) ? ECAT_MBX_PRIORITY_IDLE : ECAT_MBX_PRIORITY_WORK;
}

// Hands out the next fragment of the oldest entry without moving on: until WriteReturned runs,
// another call yields the same fragment again. With nothing to send, the length is 0 and the flags
// ask for a read alone.
uint32_t EcatMailboxEoEGetNextCommand(EcatMailboxEoE* block, uint8_t* body, uint16_t space, uint16_t* length,
                                      uint8_t* flags) {
  if (block == nullptr || body == nullptr || length == nullptr || flags == nullptr) return ECAT_E_INVALIDPOINTER;
  *length = 0;
  *flags = ECAT_MBX_NEXT_READ;
  EoELock held(block);
  // Each pass ends in a fragment or drops an entry: at most the ring.
  for (uint32_t pass = 0; pass < ECAT_EOE_RING && !Empty(block); ++pass) {
    EcatEoESendEntry& e = block->ring[block->readPos];
    // Counted down before sending, and the entry falls when it reaches 0: a start value of 3
    // allows two attempts, and the third call drops it.
    if (e.retry == 0 || --e.retry == 0) {
      EcatMailboxSetError(block->mailbox, ECAT_SEVERITY_TRACE, 0, "Slave: %d: EoE: RetryCount exceeded",
                          FixedAddress(block));
      Drop(block);
      // The next entry gets its turn in the same call, so one that never gets through does not
      // hold up the ring.
      continue;
    }
    if (e.type > 0xFFu) {
      // A raw entry goes out whole and cannot be split, so one that does not fit now would block
      // the ring.
      if (e.length > space) {
        Drop(block);
        return ECAT_E_INVALIDARG;
      }
      memcpy(body, e.data, e.length);
      *length = e.length;
    } else {
      const uint16_t room = space > ECAT_EOE_HEADER_SIZE ? static_cast<uint16_t>(space - ECAT_EOE_HEADER_SIZE) : 0u;
      const uint16_t rest = static_cast<uint16_t>(e.length - e.bytesSent);
      // An entry without data is last at once and goes out as a header alone.
      const bool last = rest <= room;
      // Fragments before the last are cut to whole units, since offsets are counted in units. With
      // 122 bytes of space, room is 118 and the chunk 96, so 300 bytes go out as 96, 96 and 108.
      const uint16_t chunk = last ? rest : static_cast<uint16_t>(room / ECAT_EOE_UNIT * ECAT_EOE_UNIT);
      if (chunk == 0 && !last) {
        // Not even one unit fits: the entry would never move on.
        Drop(block);
        return ECAT_E_INVALIDARG;
      }
      // For 300 bytes in 32-byte units the first fragment announces 10, the size rounded up; the
      // next two carry their offsets 3 and 6.
      const uint16_t units = e.fragmentNo == 0
                                 ? static_cast<uint16_t>((e.length + ECAT_EOE_UNIT - 1u) / ECAT_EOE_UNIT)
                                 : static_cast<uint16_t>(e.bytesSent / ECAT_EOE_UNIT);
      body[0] = static_cast<uint8_t>((e.type & 0x0Fu) | (e.port & 0x0Fu) << 4);
      body[1] = last ? ECAT_EOE_LAST_FRAGMENT : 0u;
      // Masked to the field widths, as the running 16-bit frame number would otherwise spill out
      // of its four bits.
      PutLe16(body + 2, static_cast<uint16_t>((e.fragmentNo & kFragmentMask) | (units & kUnitsMask) << kUnitsShift |
                                              (e.frameNo & 0x0Fu) << kFrameNoShift));
      memcpy(body + ECAT_EOE_HEADER_SIZE, e.data + e.bytesSent, chunk);
      *length = static_cast<uint16_t>(chunk + ECAT_EOE_HEADER_SIZE);
    }
    // Tells WriteReturned that the coming return belongs to this entry.
    e.mark = 1;
    *flags = ECAT_MBX_NEXT_WRITE | ECAT_MBX_NEXT_READ;
    return ECAT_S_NOERROR;
  }
  // Reached with an empty ring or after the entries ran out of retries. This is no error: there is
  // simply nothing to write.
  return ECAT_S_NOERROR;
}

uint32_t EcatMailBoxEoEParseTelegram(EcatMailboxEoE* block, const uint8_t* message, uint16_t length,
                                     uint8_t flags) {
  if (block == nullptr || message == nullptr) return ECAT_E_INVALIDPOINTER;
  if (length < ECAT_MBX_HEADER_SIZE) return ECAT_E_INVALIDARG;
  // The header's length, never more than the message holds.
  uint16_t bodyLength = Le16(message);
  if (bodyLength > length - ECAT_MBX_HEADER_SIZE) bodyLength = static_cast<uint16_t>(length - ECAT_MBX_HEADER_SIZE);
  EoELock held(block);
  if ((flags & ECAT_MBX_PARSE_WRITE) != 0) {
    // A returned write is the block's own fragment. It moves the ring on and must not reach the
    // reassembly below.
    WriteReturned(block, bodyLength);
    return ECAT_S_NOERROR;
  }
  const int slave = FixedAddress(block);
  // Too short for the EoE header, so its frame cannot be told; a reassembly in progress is given
  // up with it.
  if (bodyLength < ECAT_EOE_HEADER_SIZE) {
    EcatMailboxSetError(block->mailbox, ECAT_SEVERITY_ERROR, 0, "Slave: %d: EoE: Wrong fragment size", slave);
    if (block->assembling != 0) EndReassembly(block, block->expectedFrameNo);
    return ECAT_E_EOEFRAGMENTSIZE;
  }
  const uint8_t* eoe = message + ECAT_MBX_HEADER_SIZE;
  const uint8_t type = eoe[0] & 0x0Fu;
  const uint8_t port = static_cast<uint8_t>(eoe[0] >> 4);
  const uint16_t word = Le16(eoe + 2);
  // In this response bytes 2-3 hold the result and not fragment fields. A refusal by the slave is
  // written to the trace and does not fail the parse.
  if (type == ECAT_EOE_TYPE_SET_IP_RESPONSE) {
    if (word != 0)
      EcatMailboxSetError(block->mailbox, ECAT_SEVERITY_ERROR, 0, "Slave: %d: EoE: IP settings error response %d.",
                          slave, static_cast<int>(word));
    return ECAT_S_NOERROR;
  }
  // Fragments of a frame may continue after such a message, so the reassembly is left untouched.
  if (type != ECAT_EOE_TYPE_FRAGMENT) {
    EcatMailboxSetError(block->mailbox, ECAT_SEVERITY_ERROR, 0, "Slave: %d: EoE: Unsupported EoE frame type %d.",
                        slave, static_cast<int>(type));
    return ECAT_S_NOERROR;
  }
  return Received(block, port, (eoe[1] & ECAT_EOE_LAST_FRAGMENT) != 0, word, eoe + ECAT_EOE_HEADER_SIZE,
                  static_cast<uint16_t>(bodyLength - ECAT_EOE_HEADER_SIZE));
}

uint8_t EcatMailBoxEoEIsInitData(EcatMailboxEoE* block) {
  if (block == nullptr) return 0;
  EoELock held(block);
  // Both conditions matter: in the ready state the same ring holds ordinary frames, which are not
  // init data.
  return StateOf(block) == ECAT_MBX_STATE_INITCMDS && !Empty(block) ? 1 : 0;
}

uint32_t EcatMailBoxEoEAddInitData(EcatMailboxEoE* block, uint16_t type, uint16_t length, const uint8_t* data) {
  return EcatEoeAddEthernetFrame(block, type, length, data, 0);
}

uint32_t EcatEoeAddEthernetFrame(EcatMailboxEoE* block, uint16_t type, uint16_t length, const uint8_t* frame,
                                 uint8_t port) {
  if (block == nullptr || frame == nullptr) return ECAT_E_INVALIDPOINTER;
  // No EoE traffic is queued while the mailbox is in bootstrap. Readiness is not asked for here,
  // because init commands are queued before the mailbox is ready; callers with ordinary frames
  // check that themselves where they need it.
  if (block->mailbox != nullptr && block->mailbox->bootstrap != 0) return ECAT_E_INVALIDSLAVESTATE;
  if (length > ECAT_EOE_MAX_FRAME) return ECAT_E_BUFFERSIZE;
  EoELock held(block);
  // Starts at fragment number 0, which makes the first fragment announce the frame's size.
  return Queue(block, type, length, frame, port, 0);
}

uint32_t EcatEoeAddEthernetFragment(EcatMailboxEoE* block, uint16_t length, const uint8_t* data,
                                    uint16_t fragmentNo) {
  if (block == nullptr || data == nullptr) return ECAT_E_INVALIDPOINTER;
  if (StateOf(block) != ECAT_MBX_STATE_READY) return ECAT_E_TRANSITIONFORBIDDEN;
  if (length > ECAT_EOE_MAX_FRAME) return ECAT_E_BUFFERSIZE;
  EoELock held(block);
  // The raw type sends the bytes as given, so data must already contain its own EoE header. The
  // fragment number is merely stored: the sending side does not read it for raw entries.
  const uint32_t code = Queue(block, ECAT_EOE_TYPE_RAW, length, data, 0, fragmentNo);
  if (code != ECAT_S_NOERROR)
    EcatMailboxSetError(block->mailbox, ECAT_SEVERITY_ERROR, 0, "Slave: %d: EoE: Can't add fragment",
                        FixedAddress(block));
  return code;
}

void EcatEoERemoveEthernetFrame(EcatMailboxEoE* block) {
  if (block == nullptr) return;
  EoELock held(block);
  // Takes the oldest entry even if its fragment is out. The write that returns later finds the
  // next entry unmarked and is ignored.
  Drop(block);
}

uint8_t EcatEoEFindMACAddress(EcatMailboxEoE* block, const uint8_t* mac) {
  if (block == nullptr || mac == nullptr) return ECAT_EOE_PORT_UNKNOWN;
  EoELock held(block);
  const EcatEoEMacEntry* entry = MacEntry(block, mac);
  return entry != nullptr ? entry->port : ECAT_EOE_PORT_UNKNOWN;
}

uint32_t EcatEoEAddMacAddress(EcatMailboxEoE* block, const uint8_t* mac, uint8_t port) {
  if (block == nullptr || mac == nullptr) return ECAT_E_INVALIDPOINTER;
  EoELock held(block);
  EcatEoEMacEntry* entry = MacEntry(block, mac);
  // An address already known here keeps its port, and the walk over the other slaves below is
  // skipped.
  if (entry != nullptr && entry->port != ECAT_EOE_PORT_UNKNOWN) return ECAT_S_NOERROR;
  if (entry == nullptr) {
    // A full table keeps what it has; no older entry is pushed out.
    if (block->macCount >= ECAT_EOE_MAC_TABLE) return ECAT_E_NOMEMORY;
    entry = &block->macs[block->macCount++];
    memcpy(entry->mac, mac, ECAT_EOE_MAC_SIZE);
  }
  entry->port = port;
  // The device moved here: the other slaves forget it.
  EcatMaster* master = MasterOf(block);
  if (master == nullptr || master->slaves == nullptr) return ECAT_S_NOERROR;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    EcatMailboxEoE* other = BlockOfSlave(master->slaves[i]);
    if (other == nullptr || other == block || StateOf(other) != ECAT_MBX_STATE_READY) continue;
    EcatEoERemoveMACAddress(other, mac);
  }
  return ECAT_S_NOERROR;
}

uint32_t EcatEoERemoveMACAddress(EcatMailboxEoE* block, const uint8_t* mac) {
  if (block == nullptr || mac == nullptr) return ECAT_E_INVALIDPOINTER;
  EoELock held(block);
  EcatEoEMacEntry* entry = MacEntry(block, mac);
  if (entry == nullptr) return ECAT_E_ENTRYEMPTY;
  // The order of the table means nothing: the last entry takes the place.
  *entry = block->macs[--block->macCount];
  return ECAT_S_NOERROR;
}

// mac is the destination address of the frame. The answer is recorded under the frame number, so
// that it holds for the fragments that follow.
uint16_t EcatEoEGetFrameDestination(EcatMailboxEoE* block, uint8_t frameNo, const uint8_t* mac) {
  if (block == nullptr || mac == nullptr) return ECAT_EOE_DEST_NONE;
  EoELock held(block);
  EcatEoEDestination& d = block->destinations[frameNo % ECAT_EOE_FRAME_NUMBERS];
  if (IsBroadcast(mac)) {
    d.slave = ECAT_EOE_DEST_ALL;
    return d.slave;
  }
  // A recorded destination wins over the tables, which is why Received clears it before asking
  // about a new frame.
  if (d.slave != ECAT_EOE_DEST_NONE) return d.slave;
  d.slave = ECAT_EOE_DEST_ALL;
  EcatMaster* master = MasterOf(block);
  if (master == nullptr || master->slaves == nullptr) return d.slave;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    EcatSlave* slave = master->slaves[i];
    EcatMailboxEoE* other = BlockOfSlave(slave);
    if (other == nullptr || EcatEoEFindMACAddress(other, mac) == ECAT_EOE_PORT_UNKNOWN) continue;
    // A slave before the sender floods the frame instead.
    d.slave = slave->slaveIndex < SlaveIndex(block) ? ECAT_EOE_DEST_ALL : slave->slaveIndex;
    // The first table that knows the address decides. For a sender with index 2, a match at slave
    // 3 records 3 and one at slave 1 floods; a match in its own table records 2, and the switch
    // then drops the frame.
    break;
  }
  return d.slave;
}

void EcatEoESetFrameDestination(EcatMailboxEoE* block, uint8_t frameNo, uint16_t destination) {
  if (block == nullptr) return;
  EoELock held(block);
  block->destinations[frameNo % ECAT_EOE_FRAME_NUMBERS].slave = destination;
}

// The number the next queued entry will get, in full 16 bits; the wire shows it modulo 16.
uint16_t EcatEoEGetFrameNo(EcatMailboxEoE* block) {
  if (block == nullptr) return 0;
  EoELock held(block);
  return block->nextFrameNo;
}

uint32_t EcatEoESwitchFrame(EcatMaster* master, const uint8_t* frame, uint16_t length, EcatMailboxEoE* from,
                            uint16_t destination) {
  if (master == nullptr || frame == nullptr || from == nullptr) return ECAT_E_INVALIDPOINTER;
  if (length < kMacsSize) return ECAT_E_INVALIDARG;
  // Held for the whole switch. The other blocks use the same lock of the master, so their tables
  // and rings are covered too.
  EoELock held(from);
  EcatEoETunnel* tunnel = master->eoeTunnel;
  const bool tunnelUp = tunnel != nullptr && EcatEoETunnelIsReady(tunnel) != 0;
  const bool broadcast = IsBroadcast(frame);
  if (tunnelUp) {
    // A broadcast goes to the host and then on to the slaves, so there is no return here; a frame
    // addressed to the host itself ends with the tunnel.
    if (broadcast) EcatEoETunnelReceive(tunnel, length, frame);
    if (!broadcast && memcmp(frame, tunnel->mac, ECAT_EOE_MAC_SIZE) == 0)
      return EcatEoETunnelReceive(tunnel, length, frame);
  }
  uint32_t code = ECAT_S_NOERROR;
  if (destination == ECAT_EOE_DEST_ALL) {
    for (uint16_t i = 0; i < master->slaveCount; ++i) {
      EcatMailboxEoE* to = BlockOfSlave(master->slaves[i]);
      if (to == nullptr || to == from || StateOf(to) != ECAT_MBX_STATE_READY) continue;
      const uint32_t queued = QueueSwitched(to, frame, length);
      // One full ring does not keep the frame from the remaining slaves; the last error is what
      // the caller gets.
      if (queued != ECAT_S_NOERROR) code = queued;
    }
    // An address nobody has learnt may sit behind the host.
    if (!broadcast && tunnelUp) EcatEoETunnelReceive(tunnel, length, frame);
    return code;
  }
  if (destination >= master->slaveCount) return ECAT_S_NOERROR;  // none: dropped
  EcatMailboxEoE* to = BlockOfSlave(master->slaves[destination]);
  // Never back to where it came from: the slave's own segment has it.
  if (to == nullptr || to == from) return ECAT_S_NOERROR;
  // A single known slave gets the frame, and the host sees none of it.
  return QueueSwitched(to, frame, length);
}

uint32_t EcatMasterEoESend(EcatMaster* master, uint16_t length, const uint8_t* frame) {
  if (master == nullptr || frame == nullptr) return ECAT_E_INVALIDPOINTER;
  if (length < kMacsSize) return ECAT_E_INVALIDARG;
  // Queueing into a slave's mailbox happens under the slaves' lock.
  EcatMasterLockScope held(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
  bool any = false;
  if (!IsBroadcast(frame)) {
    for (uint16_t i = 0; i < master->slaveCount; ++i) {
      EcatMailboxEoE* block = BlockOfSlave(master->slaves[i]);
      if (block == nullptr) continue;
      // Set before the state is checked: with EoE slaves that are merely not ready, the frame is
      // dropped and the result is success, while ECAT_E_EOENOSLAVE means there is no EoE slave at
      // all.
      any = true;
      if (StateOf(block) != ECAT_MBX_STATE_READY) continue;
      const uint8_t port = EcatEoEFindMACAddress(block, frame);
      // The first ready slave that knows the address gets the frame on the port learnt for it, and
      // the flooding below is skipped.
      if (port != ECAT_EOE_PORT_UNKNOWN) return EcatEoeAddEthernetFrame(block, ECAT_EOE_TYPE_FRAGMENT, length, frame, port);
    }
  }
  // A broadcast, or an address no slave has learnt: every ready EoE slave.
  uint32_t code = ECAT_S_NOERROR;
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    EcatMailboxEoE* block = BlockOfSlave(master->slaves[i]);
    if (block == nullptr) continue;
    any = true;
    if (StateOf(block) != ECAT_MBX_STATE_READY) continue;
    // Port 0 is used, as a flooded frame has no learnt port.
    const uint32_t queued = EcatEoeAddEthernetFrame(block, ECAT_EOE_TYPE_FRAGMENT, length, frame, 0);
    if (queued != ECAT_S_NOERROR) code = queued;
  }
  return any ? code : ECAT_E_EOENOSLAVE;
}

}  // extern "C"
