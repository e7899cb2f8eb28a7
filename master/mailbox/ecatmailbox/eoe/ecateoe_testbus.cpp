// Test support of the EoE block (see the header).
#include "mailbox/ecatmailbox/eoe/ecateoe_testbus.h"

#include <algorithm>

#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"
#include "src_impl/ecatslave_impl/ecatslave.h"
#include "tests/ecat_trace_reader.h"

namespace ecat_eoe_test {

namespace {

// Builds EoE bodies and mailbox messages as bytes and sets up a master without a bus whose EoE
// blocks are driven by hand. Outgoing frames pass through SendOne, which takes one fragment from a
// block and hands it straight back as a returned write, so that the block moves on; Fragments
// repeats that for one frame and DrainBlock for the whole ring. Incoming bodies go the other way:
// Bus::Receive wraps them with Message and parses them as read under the slaves' lock. Bus must
// have its master, and its tunnel removed where none is wanted, before AddSlaves runs.
DescMailbox EoEDesc(uint16_t size) {
  DescMailbox d{};
  d.sendStart = 0x1000;
  d.sendLength = size;
  d.recvStart = 0x1000u + size;
  d.recvLength = size;
  d.flags = DESC_MBX_SEND_START | DESC_MBX_SEND_LENGTH | DESC_MBX_RECV_START | DESC_MBX_RECV_LENGTH | DESC_MBX_PROTOCOL;
  d.protocols[d.protocolCount++] = ECAT_MBX_TYPE_EOE;
  return d;
}

// One fragment out of the block into space, its write returned; false when
// nothing went.
bool SendOne(EcatMailboxEoE* block, uint16_t space, Bytes& body) {
  body.assign(space, 0);
  uint16_t length = 0;
  uint8_t flags = 0;
  EcatMailboxEoEGetNextCommand(block, body.data(), space, &length, &flags);
  // The returned code is not looked at: an empty ring and an entry refused for lack of space both
  // leave the write flag clear.
  if ((flags & ECAT_MBX_NEXT_WRITE) == 0) return false;
  // Cut to the real length before Message, because the block counts its sent bytes from the length
  // in the returned header.
  body.resize(length);
  const Bytes m = Message(body);
  // Without this returned write the block would hand out the same fragment again until its retries
  // ran out.
  EcatMailBoxEoEParseTelegram(block, m.data(), static_cast<uint16_t>(m.size()), ECAT_MBX_PARSE_WRITE);
  return true;
}

}  // namespace

Bytes Mac(uint8_t last) { return {0x02, 0x00, 0x00, 0x00, 0x00, last}; }

Bytes Frame(const Bytes& to, const Bytes& from, std::size_t length, uint8_t seed) {
  Bytes f(length);
  for (std::size_t i = 0; i < length; ++i) f[i] = static_cast<uint8_t>(seed + i * 7);
  // Too short for both addresses: copying them would run past the end.
  if (length < 12) return f;
  std::copy(to.begin(), to.end(), f.begin());
  std::copy(from.begin(), from.end(), f.begin() + 6);
  if (length >= 14) {
    f[12] = 0x08;
    f[13] = 0x00;
  }
  return f;
}

Bytes Fragment(uint8_t type, uint8_t port, bool last, uint8_t fragmentNo, uint8_t units, uint8_t frameNo,
               const Bytes& data) {
  // Example: fragment 2, offset 6 units, frame 1 give 2 + 384 + 4096 = 0x1182, stored as 0x82,
  // 0x11. Nothing is masked, so the caller keeps fragmentNo and units below 64 and frameNo below
  // 16.
  const uint16_t word = static_cast<uint16_t>(fragmentNo | units << 6 | frameNo << 12);
  Bytes b = {static_cast<uint8_t>(type | port << 4), static_cast<uint8_t>(last ? 1 : 0), static_cast<uint8_t>(word),
             static_cast<uint8_t>(word >> 8)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes Message(const Bytes& body) {
  Bytes m(ECAT_MBX_HEADER_SIZE + body.size());
  // The length counts the body without the mailbox header, low byte first.
  m[0] = static_cast<uint8_t>(body.size());
  m[1] = static_cast<uint8_t>(body.size() >> 8);
  m[5] = ECAT_MBX_TYPE_EOE;
  std::copy(body.begin(), body.end(), m.begin() + ECAT_MBX_HEADER_SIZE);
  return m;
}

Header Decode(const Bytes& body) {
  // Needs a body of at least four bytes.
  const uint16_t word = static_cast<uint16_t>(body[2] | body[3] << 8);
  return {static_cast<uint8_t>(body[0] & 0x0F), static_cast<uint8_t>(body[0] >> 4), (body[1] & 1) != 0,
          static_cast<uint8_t>(word & 0x3F),    static_cast<uint8_t>((word >> 6) & 0x3F),
          static_cast<uint8_t>(word >> 12)};
}

std::vector<Bytes> Fragments(EcatMailboxEoE* block, uint16_t space) {
  std::vector<Bytes> out;
  Bytes body;
  // A frame has at most 1,536 fragments of one byte.
  for (uint32_t guard = 0; guard <= ECAT_EOE_MAX_FRAME && SendOne(block, space, body); ++guard) {
    out.push_back(body);
    // Stops at the last fragment; another SendOne would start on the next queued frame.
    if (Decode(body).last) break;
  }
  return out;
}

std::vector<Bytes> DrainBlock(EcatMailboxEoE* block, uint16_t space) {
  std::vector<Bytes> frames;
  // The ring keeps one slot free, so it holds at most ECAT_EOE_RING - 1 frames and this bound
  // reaches them all.
  for (uint32_t guard = 0; guard < ECAT_EOE_RING; ++guard) {
    const auto fragments = Fragments(block, space);
    if (fragments.empty()) break;
    Bytes frame;
    for (const Bytes& f : fragments) frame.insert(frame.end(), f.begin() + ECAT_EOE_HEADER_SIZE, f.end());
    frames.push_back(frame);
  }
  return frames;
}

Bus::Bus(std::size_t n, uint16_t mailbox, bool withTunnel) : mailboxSize(mailbox) {
  set.blocks[ECAT_MBX_BLOCK_EOE] = EcatMailboxEoEBlockOfBuild();
  master = EcatMasterCreate(nullptr);
  if (master == nullptr) return;
  ecat_test::TraceEverything(&master->trace);
  if (!withTunnel) {
    // Done before the slaves are added, so that their mailbox init finds no tunnel to become a
    // user of.
    master->hooks->eoe->uninit(master->eoeTunnel);
    master->eoeTunnel = nullptr;
  }
  AddSlaves(n);
}

void Bus::AddSlaves(std::size_t n) {
  if (master == nullptr) return;
  const DescMailbox desc = EoEDesc(mailboxSize);
  // Fixed before the loop, since slaves grows inside it. With two slaves present the next one gets
  // index 2 and address 0x1003.
  const std::size_t first = slaves.size();
  for (std::size_t i = first; i < first + n; ++i) {
    // Allocation tests refuse any step: the bus then stops short.
    EcatSlave* slave = EcatSlaveCreate(master);
    if (slave == nullptr) return;
    slave->fixedAddress = static_cast<uint16_t>(0x1001 + i);
    slave->alState = ECAT_STATE_PREOP;
    EcatMailBox* mb = EcatMailBoxCreate();
    if (mb == nullptr) {
      // Not yet listed by the master, so this function still has to destroy it.
      EcatSlaveDestroy(slave);
      return;
    }
    mb->blockSet = &set;
    EactMailBoxSetParams(mb, &desc);
    slave->mailbox = mb;
    // The master makes the mailbox as it lists the slave.
    if (EcatMasterAddSlave(master, slave) == 0) {
      EcatSlaveDestroy(slave);
      return;
    }
    linked = slave->mailboxLinked != 0;
    {
      // The tunnel's reader reads the state under this lock.
      EcatMasterLockScope held(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
      EcatMailboxSetState(mb, ECAT_MBX_STATE_READY);
    }
    slaves.push_back(slave);
  }
}

// The body runs before the members go, so the block set the mailboxes point to outlives the
// master's teardown.
Bus::~Bus() { EcatMasterDestroy(master); }

EcatMailboxEoE* Bus::Block(std::size_t i) { return EcatEoEBlockOfSlave(slaves[i]); }

std::vector<std::string> Bus::Trace() {
  std::vector<std::string> lines;
  for (const auto& line : ecat_test::TakeTrace(&master->trace)) lines.push_back(line.message);
  return lines;
}

uint32_t Bus::Receive(std::size_t i, const Bytes& body) {
  const Bytes m = Message(body);
  EcatMasterLockScope held(master->slavesLock, ECAT_LOCK_RANK_SLAVES);
  return EcatMailBoxEoEParseTelegram(Block(i), m.data(), static_cast<uint16_t>(m.size()), ECAT_MBX_PARSE_READ);
}

}  // namespace ecat_eoe_test
