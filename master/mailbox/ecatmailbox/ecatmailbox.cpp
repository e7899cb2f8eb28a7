/* The mailbox record: creation, configuration, initialisation, the fragment
 * datagrams and their rebuilding, the bootstrap switch, the state, plain
 * reads, trace lines and the build's block tables. Every step that allocates
 * prepares its parts aside and changes the record only when all succeeded. */
#include "mailbox/ecatmailbox/ecatmailbox.h"

#include <stdarg.h>
#include <string.h>

#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

// This must stay the largest value the record's 16-bit fields can hold, because
// EactMailBoxSetParams casts whatever passes this limit straight to uint16_t.
constexpr uint32_t kLargest16 = 0xFFFFu;
// The blocks that hold init objects of the configuration.
constexpr int kInitObjectBlocks[] = {ECAT_MBX_BLOCK_COE, ECAT_MBX_BLOCK_EOE, ECAT_MBX_BLOCK_AOE, ECAT_MBX_BLOCK_SOE};

// The fields a DescMailbox bit carries, and where they go.
struct Field {
  // The source is 32 bits wide and the target 16, so a value has to pass the range check in
  // EactMailBoxSetParams before it is stored through these member pointers.
  uint32_t bit;
  uint32_t DescMailbox::*from;
  uint16_t EcatMailBox::*to;
};
// One loop handles all eight fields, so a row that pairs the wrong members would silently
// configure the wrong sync manager.
const Field kFields[] = {
    {ECAT_MBX_FLAG_OUT_ADDRESS, &DescMailbox::sendStart, &EcatMailBox::cfgOutAddress},
    {ECAT_MBX_FLAG_OUT_SIZE, &DescMailbox::sendLength, &EcatMailBox::cfgOutSize},
    {ECAT_MBX_FLAG_IN_ADDRESS, &DescMailbox::recvStart, &EcatMailBox::cfgInAddress},
    {ECAT_MBX_FLAG_IN_SIZE, &DescMailbox::recvLength, &EcatMailBox::cfgInSize},
    {ECAT_MBX_FLAG_BOOT_OUT_ADDRESS, &DescMailbox::bootSendStart, &EcatMailBox::bootOutAddress},
    {ECAT_MBX_FLAG_BOOT_OUT_SIZE, &DescMailbox::bootSendLength, &EcatMailBox::bootOutSize},
    {ECAT_MBX_FLAG_BOOT_IN_ADDRESS, &DescMailbox::bootRecvStart, &EcatMailBox::bootInAddress},
    {ECAT_MBX_FLAG_BOOT_IN_SIZE, &DescMailbox::bootRecvLength, &EcatMailBox::bootInSize},
};
// Each bootstrap field and the configured one it defaults to.
struct Default {
  uint32_t bit;
  uint16_t EcatMailBox::*boot;
  uint16_t EcatMailBox::*configured;
};
// These rows are applied after kFields, so a default copies the configured value of the same call
// and not a stale one.
const Default kBootDefaults[] = {
    {ECAT_MBX_FLAG_BOOT_OUT_ADDRESS, &EcatMailBox::bootOutAddress, &EcatMailBox::cfgOutAddress},
    {ECAT_MBX_FLAG_BOOT_OUT_SIZE, &EcatMailBox::bootOutSize, &EcatMailBox::cfgOutSize},
    {ECAT_MBX_FLAG_BOOT_IN_ADDRESS, &EcatMailBox::bootInAddress, &EcatMailBox::cfgInAddress},
    {ECAT_MBX_FLAG_BOOT_IN_SIZE, &EcatMailBox::bootInSize, &EcatMailBox::cfgInSize},
};

// Destroys the commands before the array that holds their pointers, then empties the record so
// that no later pass walks freed items. The count must cover only items whose command was created.
void FreeFragments(EcatMailboxFragments& fragments) {
  for (uint16_t i = 0; i < fragments.count; ++i) EcatCommandDestroy(fragments.items[i].command);
  EcatFreeEx(fragments.items);
  fragments.items = nullptr;
  fragments.count = 0;
}

// The fragments of one side: ceil(size / payload) + 1 datagrams, the last
// one the sync manager's last byte, which completes a write in the slave
// controller (a read of the whole sync manager never needs it).
uint32_t BuildSide(const EcatMailBox* mailbox, bool write, uint16_t payload, EcatMailboxFragments* out) {
  // Reads the active sync manager and not the configured or bootstrap set, so callers must fill
  // outAddress to inSize before they build.
  const uint16_t size = write ? mailbox->outSize : mailbox->inSize;
  const uint16_t address = write ? mailbox->outAddress : mailbox->inAddress;
  uint8_t* buffer = write ? mailbox->writeBuffer : mailbox->readBuffer;
  // Rounded up. With a size of 4000 and a payload of 1486, this gives (4000 + 1485) / 1486 = 3
  // pieces, hence 4 datagrams: offsets 0, 1486 and 2972 with lengths 1486, 1486 and 1028, then
  // offset 3999 with length 1.
  const uint32_t pieces = (size + payload - 1u) / payload;
  const uint32_t count = pieces + 1u;
  auto* items = static_cast<EcatMailboxFragment*>(EcatMallocEx(sizeof(EcatMailboxFragment) * count));
  if (items == nullptr) return ECAT_E_NOMEMORY;
  // Zero is also ECAT_MBX_FRAGMENT_IDLE, so every rebuilt fragment starts idle and not needed,
  // whatever its predecessor was doing.
  memset(items, 0, sizeof(EcatMailboxFragment) * count);
  const bool fragmented = size > payload;
  const char* comment = write ? (fragmented ? "Mailbox write (fragment)." : "Mailbox write.")
                              : (fragmented ? "Mailbox read (fragment)." : "Mailbox read.");
  // The address is fixed into each datagram here. A slave whose fixed address changes later is
  // reached under the new one only after the fragments are rebuilt.
  const uint16_t fixed = mailbox->slave != nullptr ? mailbox->slave->fixedAddress : 0;
  for (uint32_t i = 0; i < count; ++i) {
    EcatMailboxFragment& f = items[i];
    if (i + 1 < count) {
      f.offset = static_cast<uint16_t>(i * payload);
      f.length = static_cast<uint16_t>(size - f.offset < payload ? size - f.offset : payload);
    } else {
      // The size must be at least 1, or this offset would wrap to 0xFFFF. EcatMailBoxInit ensures
      // it by refusing sync managers shorter than a mailbox header.
      f.offset = static_cast<uint16_t>(size - 1u);
      f.length = 1;
    }
    DescInitCmd desc{};
    desc.cmd = static_cast<uint8_t>(write ? ECAT_CMD_FPWR : ECAT_CMD_FPRD);
    desc.address.physical.adp = fixed;
    desc.address.physical.ado = static_cast<uint16_t>(address + f.offset);
    // The datagram works directly on the mailbox's buffer, with no copy of its own
    // (DESC_INITCMD_CALLER_BUFFER). The buffer therefore has to outlive the fragments, which is
    // why fragments are freed before buffers throughout.
    desc.data = buffer + f.offset;
    desc.dataLength = f.length;
    desc.cnt = 1;
    desc.comment = const_cast<char*>(comment);
    desc.flags = DESC_INITCMD_CMD | DESC_INITCMD_ADP | DESC_INITCMD_ADO | DESC_INITCMD_CALLER_BUFFER |
                 DESC_INITCMD_CNT | DESC_INITCMD_COMMENT;
    if (EcatCommandInitCreate(ECAT_CMD_KIND_ACYCLIC, &desc, &f.command) != ECAT_S_NOERROR) {
      // Counts only the i commands already made. The item at i has none, so it must stay out of
      // the clean-up.
      EcatMailboxFragments built{static_cast<uint16_t>(i), items};
      FreeFragments(built);
      return ECAT_E_NOMEMORY;
    }
    f.command->slaveIndex = mailbox->ownerId;
    f.command->errorSink = mailbox->trace;
  }
  // The output is written only on success, so after a failure the caller still holds its empty set
  // and has nothing of this side to free.
  out->items = items;
  out->count = static_cast<uint16_t>(count);
  return ECAT_S_NOERROR;
}

// Both sides for frameSize; the old fragments go only when both were built.
uint32_t RebuildFragments(EcatMailBox* mailbox, uint16_t frameSize) {
  // Anything up to the overhead would leave a payload of 0 or less, and BuildSide divides by the
  // payload. The smallest size accepted is 29, which carries one byte per datagram.
  if (frameSize <= ECAT_MBX_FRAME_OVERHEAD) return ECAT_E_INVALIDARG;
  const auto payload = static_cast<uint16_t>(frameSize - ECAT_MBX_FRAME_OVERHEAD);
  EcatMailboxFragments writes{};
  EcatMailboxFragments reads{};
  uint32_t code = BuildSide(mailbox, true, payload, &writes);
  if (code == ECAT_S_NOERROR) code = BuildSide(mailbox, false, payload, &reads);
  if (code != ECAT_S_NOERROR) {
    // Only the write side can exist here: if it failed itself it is still empty, and a failed read
    // side has already freed its own items.
    FreeFragments(writes);
    return code;
  }
  // Nothing can fail from here on. The old commands are destroyed, so pointers to them that were
  // handed out earlier must no longer be used.
  FreeFragments(mailbox->writes);
  FreeFragments(mailbox->reads);
  mailbox->writes = writes;
  mailbox->reads = reads;
  mailbox->frameSize = frameSize;
  return ECAT_S_NOERROR;
}

// Builds one register datagram on the SM1 activate byte. The length may be 2 at most, the size of
// the local data: the read takes 0x080E and 0x080F, the write only 0x080E.
uint32_t HandshakeCommand(const EcatMailBox* mailbox, uint8_t cmd, uint32_t length, EcatCommand** command) {
  DescInitCmd desc{};
  desc.cmd = cmd;
  desc.address.physical.adp = mailbox->slave != nullptr ? mailbox->slave->fixedAddress : 0;
  desc.address.physical.ado = ECAT_MBX_REG_SM1_ACTIVATE;
  // Data of their own (not a length only), so that a write sends its byte.
  uint8_t zeros[2] = {0, 0};
  desc.data = zeros;
  desc.dataLength = length;
  desc.cnt = 1;
  desc.flags = DESC_INITCMD_CMD | DESC_INITCMD_ADP | DESC_INITCMD_ADO | DESC_INITCMD_DATA | DESC_INITCMD_CNT;
  return EcatCommandInitCreate(ECAT_CMD_KIND_ACYCLIC, &desc, command);
}

// Touches only the commands, not the record's ownerId, so a caller that changes the owner has to
// store it there too or the next rebuild brings the old one back.
void SetOwner(EcatMailboxFragments& fragments, uint16_t id, EcatErrorTrace* trace) {
  for (uint16_t i = 0; i < fragments.count; ++i) {
    fragments.items[i].command->slaveIndex = id;
    fragments.items[i].command->errorSink = trace;
  }
}

void DestroyInitCmds(EcatMailBox* mailbox) {
  // The lists hold plain void pointers, and only the kind tells which record type an item has. A
  // new kind needs its own case, since the default treats everything left over as SoE.
  for (uint32_t kind = 0; kind < ECAT_MBX_INITCMD_KINDS; ++kind) {
    EcatMailboxInitCmdList& list = mailbox->initCmds[kind];
    for (uint16_t i = 0; i < list.count; ++i) {
      switch (kind) {
        case ECAT_MBX_INITCMD_COE: EcatMailboxCoECmdDestroy(static_cast<EcatMailboxCoEInitCmd*>(list.items[i])); break;
        case ECAT_MBX_INITCMD_EOE: EcatMailboxEoECmdDestroy(static_cast<EcatMailboxEoEInitCmd*>(list.items[i])); break;
        case ECAT_MBX_INITCMD_AOE: EcatMailboxAoECmdDestroy(static_cast<EcatMailboxAoEInitCmd*>(list.items[i])); break;
        default: EcatMailboxSoECmdDestroy(static_cast<EcatMailboxSoEInitCmd*>(list.items[i])); break;
      }
    }
    EcatFreeEx(list.items);
    list = EcatMailboxInitCmdList{};
  }
}

void ResetCounters(EcatMailBox* mailbox) {
  // Counters run from 1 to 7, and 0 in lastAccepted means that no message was accepted yet.
  // lostMessages is left alone on purpose of its rule to only count up, as blocks compare it
  // across an answer.
  mailbox->writeCounter = 1;
  mailbox->readCounter = 1;
  mailbox->lastAccepted = 0;
  mailbox->resync = 0;
  // A mailbox started afresh has nothing to repeat.
  EcatMailboxClearRepeat(mailbox);
  mailbox->writeUnconfirmed = ECAT_MBX_WRITE_CONFIRMED;
}

}  // namespace

extern "C" {

// ---- The build's block tables: none here; each protocol's folder brings its
// own. ----
__attribute__((weak)) const EcatMailboxBlockOps* EcatMailboxCoEBlockOfBuild(void) { return nullptr; }
__attribute__((weak)) const EcatMailboxBlockOps* EcatMailboxEoEBlockOfBuild(void) { return nullptr; }
__attribute__((weak)) const EcatMailboxBlockOps* EcatMailboxFoEBlockOfBuild(void) { return nullptr; }
__attribute__((weak)) const EcatMailboxBlockOps* EcatMailboxVoEBlockOfBuild(void) { return nullptr; }
__attribute__((weak)) const EcatMailboxBlockOps* EcatMailboxAoEBlockOfBuild(void) { return nullptr; }
__attribute__((weak)) const EcatMailboxBlockOps* EcatMailboxSoEBlockOfBuild(void) { return nullptr; }
__attribute__((weak)) const EcatMailboxBridgeOps* EcatMailboxBridgeOfBuild(void) { return nullptr; }

const EcatMailboxBlockSet* EcatMailboxBlocksOfBuild(void) {
  // The order must follow EcatMailboxBlockSlot (CoE, EoE, FoE, VoE, AoE, SoE), because the slot
  // number indexes this array. A swap would run one protocol's operations on another's block. The
  // set is filled on the first call and shared by all mailboxes.
  static const EcatMailboxBlockSet set = {
      {EcatMailboxCoEBlockOfBuild(), EcatMailboxEoEBlockOfBuild(), EcatMailboxFoEBlockOfBuild(),
       EcatMailboxVoEBlockOfBuild(), EcatMailboxAoEBlockOfBuild(), EcatMailboxSoEBlockOfBuild()},
      EcatMailboxBridgeOfBuild()};
  return &set;
}

// ---- Lifecycle ----

EcatMailBox* EcatMailBoxCreate(void) {
  auto* mailbox = static_cast<EcatMailBox*>(EcatMallocEx(sizeof(EcatMailBox)));
  if (mailbox == nullptr) return nullptr;
  memset(mailbox, 0, sizeof *mailbox);
  // The zeroing above would leave 0, which counts as a real status-bit address, so "none" has to
  // be set explicitly.
  mailbox->statusBitAddress = ECAT_MBX_NO_STATUS_BIT;
  // Needed before EactMailBoxSetParams, which finds the operations that create the blocks through
  // this set.
  mailbox->blockSet = EcatMailboxBlocksOfBuild();
  ResetCounters(mailbox);
  return mailbox;
}

// May be called repeatedly: fields whose flag is missing keep their earlier value, and the taken
// flags accumulate in the record. A refused field does not end the call; the remaining ones are
// still taken, and the error is returned at the end.
uint32_t EactMailBoxSetParams(EcatMailBox* mailbox, const DescMailbox* desc) {
  if (mailbox == nullptr || desc == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint32_t given = desc->flags;
  // Blocks first: a failure leaves the record untouched.
  void* created[ECAT_MBX_BLOCKS] = {};
  if ((given & ECAT_MBX_FLAG_PROTOCOLS) != 0) {
    // Clamped to the 32 places of the record's protocol list, so a larger count in the descriptor
    // drops the entries beyond it.
    const uint8_t count = desc->protocolCount < ECAT_MBX_MAX_PROTOCOLS ? desc->protocolCount : ECAT_MBX_MAX_PROTOCOLS;
    for (uint8_t i = 0; i < count; ++i) {
      const int slot = EcatMailboxSlotOfType(desc->protocols[i]);
      const EcatMailboxBlockOps* ops = slot >= 0 ? EcatMailboxBlockOpsOf(mailbox, slot) : nullptr;
      // Skips an unknown type, a protocol that is not built, one that already has its block, and a
      // repeated entry: for the list 3, 3, 15 the second 3 finds created[slot] set. The null test
      // must come first, as it also keeps a slot of -1 from being used as an index.
      if (ops == nullptr || mailbox->blocks[slot] != nullptr || created[slot] != nullptr) continue;
      // A create that reports success but delivers no block counts as a failure as well.
      if (ops->create(mailbox, EcatGetINIParamsEx(), &created[slot]) != ECAT_S_NOERROR || created[slot] == nullptr) {
        // Destroys only the blocks made in this call. Those the record had before stay in use.
        for (int k = 0; k < ECAT_MBX_BLOCKS; ++k)
          if (created[k] != nullptr) EcatMailboxBlockOpsOf(mailbox, k)->destroy(created[k]);
        return ECAT_E_NOMEMORY;
      }
    }
    for (int k = 0; k < ECAT_MBX_BLOCKS; ++k)
      if (created[k] != nullptr) mailbox->blocks[k] = created[k];
    mailbox->protocolCount = count;
    // The whole list is kept, including protocols that got no block, so a listed protocol does not
    // imply a block.
    for (uint8_t i = 0; i < count; ++i) mailbox->protocols[i] = desc->protocols[i];
    mailbox->flags |= ECAT_MBX_FLAG_PROTOCOLS;
  }
  uint32_t code = ECAT_S_NOERROR;
  for (const Field& field : kFields) {
    if ((given & field.bit) == 0) continue;
    const uint32_t value = desc->*field.from;
    // Without this test the cast below would cut the value: 0x10000 would be stored as 0.
    if (value > kLargest16) {
      // The mailbox keeps 16 bits: a wider value is no address or size.
      mailbox->refusedFlags |= field.bit;
      code = ECAT_E_INVALIDARG;
      continue;
    }
    mailbox->*field.to = static_cast<uint16_t>(value);
    mailbox->flags |= field.bit;
  }
  // Tests the record's flags and not those of this call, so a bootstrap value given earlier
  // survives. One never given follows the configured field: with cfgOutSize 128 and no bootstrap
  // size, bootOutSize becomes 128.
  for (const Default& d : kBootDefaults)
    if ((mailbox->flags & d.bit) == 0) mailbox->*d.boot = mailbox->*d.configured;
  if ((given & ECAT_MBX_FLAG_POLL_TIME) != 0) {
    mailbox->pollTimeMs = desc->recvPollTime;
    mailbox->flags |= ECAT_MBX_FLAG_POLL_TIME;
  }
  if ((given & ECAT_MBX_FLAG_STATUS_BIT) != 0) {
    // Also withdraws an address taken by an earlier call, and keeps the cast in the other branch
    // within 16 bits.
    if (desc->recvStatusBitAddr >= ECAT_MBX_NO_STATUS_BIT) {
      mailbox->statusBitAddress = ECAT_MBX_NO_STATUS_BIT;
      mailbox->flags &= ~ECAT_MBX_FLAG_STATUS_BIT;
    } else {
      mailbox->statusBitAddress = static_cast<uint16_t>(desc->recvStatusBitAddr);
      mailbox->flags |= ECAT_MBX_FLAG_STATUS_BIT;
    }
  }
  return code;
}

// Needs EactMailBoxSetParams first, because a fresh record has sizes of 0 and is refused below. It
// can be called again for a mailbox already initialised.
uint32_t EcatMailBoxInit(EcatMailBox* mailbox, EcatMaster* master, EcatSlave* slave, uint16_t) {
  if (mailbox == nullptr || master == nullptr || slave == nullptr) return ECAT_E_INVALIDPOINTER;
  // Every refused field is traced, but only the four configured sync manager fields end the
  // initialisation. A refused bootstrap field is merely reported.
  if (mailbox->refusedFlags != 0) {
    EcatMasterSetError(master, ECAT_SEVERITY_WARNING, ECAT_LOCATION_MAILBOX,
                       "Slave %d: mailbox parameters 0x%X above 16 bits refused.",
                       static_cast<int>(slave->fixedAddress), static_cast<unsigned>(mailbox->refusedFlags));
  }
  // Without its own sync managers the mailbox would read and write
  // whatever lies at the addresses it was left with.
  constexpr uint32_t kSyncManagerFlags =
      ECAT_MBX_FLAG_OUT_ADDRESS | ECAT_MBX_FLAG_OUT_SIZE | ECAT_MBX_FLAG_IN_ADDRESS | ECAT_MBX_FLAG_IN_SIZE;
  if ((mailbox->refusedFlags & kSyncManagerFlags) != 0) return ECAT_E_INVALIDARG;
  // The bootstrap sizes are checked here although the configured ones become active, because
  // EcatMailBoxSetBootstrapParams later switches to them without a check of its own.
  if (mailbox->cfgOutSize < ECAT_MBX_HEADER_SIZE || mailbox->cfgInSize < ECAT_MBX_HEADER_SIZE ||
      mailbox->bootOutSize < ECAT_MBX_HEADER_SIZE || mailbox->bootInSize < ECAT_MBX_HEADER_SIZE) {
    EcatMasterSetError(master, ECAT_SEVERITY_ERROR, ECAT_LOCATION_MAILBOX,
                       "Slave %d: mailbox sync managers of %u and %u bytes hold no mailbox header.",
                       static_cast<int>(slave->fixedAddress), static_cast<unsigned>(mailbox->cfgOutSize),
                       static_cast<unsigned>(mailbox->cfgInSize));
    return ECAT_E_INVALIDARG;
  }
  // Everything is built on a copy and taken over only when all succeeded.
  EcatMailBox next = *mailbox;
  next.master = master;
  next.slave = slave;
  next.trace = &master->trace;
  next.outAddress = next.cfgOutAddress;
  next.outSize = next.cfgOutSize;
  next.inAddress = next.cfgInAddress;
  next.inSize = next.cfgInSize;
  next.bootstrap = 0;
  // Each buffer takes the larger of both sizes, so the bootstrap switch can rebuild fragments on
  // the same buffers. With 128 bytes configured and 1024 for bootstrap, the buffer gets 1024.
  next.writeBufferSize = next.cfgOutSize > next.bootOutSize ? next.cfgOutSize : next.bootOutSize;
  next.readBufferSize = next.cfgInSize > next.bootInSize ? next.cfgInSize : next.bootInSize;
  next.writeBuffer = static_cast<uint8_t*>(EcatMallocEx(next.writeBufferSize));
  next.readBuffer = static_cast<uint8_t*>(EcatMallocEx(next.readBufferSize));
  // The copy still carries the record's own pointers. They must be cleared before
  // RebuildFragments, which frees the fragments it replaces, and before the failure path, which
  // would otherwise destroy parts the record still uses.
  next.writes = EcatMailboxFragments{};
  next.reads = EcatMailboxFragments{};
  next.handshakeRead = nullptr;
  next.handshakeWrite = nullptr;
  next.bridge = nullptr;
  uint32_t code = next.writeBuffer != nullptr && next.readBuffer != nullptr ? ECAT_S_NOERROR : ECAT_E_NOMEMORY;
  if (code == ECAT_S_NOERROR) {
    memset(next.writeBuffer, 0, next.writeBufferSize);
    memset(next.readBuffer, 0, next.readBufferSize);
    // Relies on the slave, trace, active sync managers and buffers set above, since BuildSide puts
    // them into the datagrams. The default of 1514 bytes leaves a payload of 1486.
    code = RebuildFragments(&next, ECAT_MBX_DEFAULT_FRAME_SIZE);
  }
  if (code == ECAT_S_NOERROR) code = HandshakeCommand(&next, ECAT_CMD_FPRD, 2, &next.handshakeRead);
  if (code == ECAT_S_NOERROR) code = HandshakeCommand(&next, ECAT_CMD_FPWR, 1, &next.handshakeWrite);
  const EcatMailboxBridgeOps* bridge = next.blockSet != nullptr ? next.blockSet->bridge : nullptr;
  // Created only if the record has no bridge yet, so a second init keeps the existing one. It is
  // given the lasting record and not the local copy, whose address ends with this function; at
  // this point the record does not hold the new links yet.
  if (code == ECAT_S_NOERROR && bridge != nullptr && mailbox->bridge == nullptr)
    code = bridge->create(mailbox, &next.bridge);
  if (code != ECAT_S_NOERROR) {
    // Non-null only for a bridge made in this call, because the copied pointer was cleared. An
    // older bridge is therefore never destroyed here.
    if (next.bridge != nullptr) bridge->destroy(next.bridge);
    EcatCommandDestroy(next.handshakeRead);
    EcatCommandDestroy(next.handshakeWrite);
    FreeFragments(next.writes);
    FreeFragments(next.reads);
    EcatFreeEx(next.writeBuffer);
    EcatFreeEx(next.readBuffer);
    return code;
  }
  if (next.bridge == nullptr) next.bridge = mailbox->bridge;
  // A second init (a slave re-linked) replaces what the first one built.
  EcatCommandDestroy(mailbox->handshakeRead);
  EcatCommandDestroy(mailbox->handshakeWrite);
  // Fragments go before the buffers their datagrams point into. This has to happen before the
  // record is overwritten, or the old pointers would be lost.
  FreeFragments(mailbox->writes);
  FreeFragments(mailbox->reads);
  EcatFreeEx(mailbox->writeBuffer);
  EcatFreeEx(mailbox->readBuffer);
  *mailbox = next;
  SetOwner(mailbox->writes, mailbox->ownerId, mailbox->trace);
  SetOwner(mailbox->reads, mailbox->ownerId, mailbox->trace);
  // Blocks are initialised last because their init may use the master, slave and trace of the
  // record. An error here does not undo the takeover: the new parts stay, and the blocks in later
  // slots are not initialised.
  for (int k = 0; k < ECAT_MBX_BLOCKS; ++k) {
    const EcatMailboxBlockOps* ops = EcatMailboxBlockOpsOf(mailbox, k);
    // The block is tested before ops is used: a block exists only if its slot has a table, while
    // an empty slot may have none.
    if (mailbox->blocks[k] == nullptr || ops->init == nullptr) continue;
    code = ops->init(mailbox->blocks[k]);
    if (code != ECAT_S_NOERROR) return code;
  }
  return ECAT_S_NOERROR;
}

uint32_t EcatMailBoxSetMaxFrameSize(EcatMailBox* mailbox, uint16_t owner, uint16_t frameSize, uint8_t force) {
  if (mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  if (mailbox->writeBuffer == nullptr) return ECAT_E_INVALIDARG;  // not initialised
  // With force, a rebuild happens even at the same size, which also picks up the slave's present
  // fixed address.
  if (force != 0 || frameSize != mailbox->frameSize) {
    const uint32_t code = RebuildFragments(mailbox, frameSize);
    if (code != ECAT_S_NOERROR) return code;
  }
  // Runs even when nothing was rebuilt, so the call can serve to change the owner alone.
  return EcatMailBoxSetParentId(mailbox, owner);
}

uint32_t EcatMailBoxSetParentId(EcatMailBox* mailbox, uint16_t id) {
  if (mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  // Stored as well as applied, because later rebuilds take the slave index from the record.
  mailbox->ownerId = id;
  SetOwner(mailbox->writes, id, mailbox->trace);
  SetOwner(mailbox->reads, id, mailbox->trace);
  // The handshake commands exist only after EcatMailBoxInit. Before that the call just stores the
  // id, and both fragment sets are empty.
  if (mailbox->handshakeRead != nullptr) mailbox->handshakeRead->slaveIndex = id;
  if (mailbox->handshakeWrite != nullptr) mailbox->handshakeWrite->slaveIndex = id;
  return ECAT_S_NOERROR;
}

uint32_t EcatMailBoxSetBootstrapParams(EcatSlave* slave, uint8_t on) {
  if (slave == nullptr || slave->mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatMailBox* mailbox = slave->mailbox;
  EcatCriticalSection* lock = mailbox->master != nullptr ? mailbox->master->lockEx : nullptr;
  EcatMasterLockEnter(lock, ECAT_LOCK_RANK_MASTER_EX);
  // Reduced to 0 or 1 so that the comparison with the stored flag holds for any non-zero argument.
  const uint8_t wanted = on != 0 ? 1 : 0;
  uint32_t code = ECAT_S_NOERROR;
  // Before EcatMailBoxInit there are no buffers to build on. The call then changes nothing and
  // still returns ECAT_S_NOERROR.
  if (mailbox->bootstrap != wanted && mailbox->writeBuffer != nullptr) {
    // A plain copy is enough to go back, because a failed RebuildFragments leaves the old
    // fragments in place and the copied pointers stay valid.
    const EcatMailBox before = *mailbox;
    // The active set has to change before the rebuild, since BuildSide reads its addresses and
    // sizes from there.
    mailbox->outAddress = wanted != 0 ? mailbox->bootOutAddress : mailbox->cfgOutAddress;
    mailbox->outSize = wanted != 0 ? mailbox->bootOutSize : mailbox->cfgOutSize;
    mailbox->inAddress = wanted != 0 ? mailbox->bootInAddress : mailbox->cfgInAddress;
    mailbox->inSize = wanted != 0 ? mailbox->bootInSize : mailbox->cfgInSize;
    code = RebuildFragments(mailbox, mailbox->frameSize);
    if (code == ECAT_S_NOERROR) {
      mailbox->bootstrap = wanted;
      SetOwner(mailbox->writes, mailbox->ownerId, mailbox->trace);
      SetOwner(mailbox->reads, mailbox->ownerId, mailbox->trace);
    } else {
      *mailbox = before;
    }
  }
  EcatMasterLockLeave(lock, ECAT_LOCK_RANK_MASTER_EX);
  return code;
}

void EcatMailBoxDestroy(EcatMailBox* mailbox) {
  if (mailbox == nullptr) return;
  // Blocks and bridge go first, while the record they were created for is still whole.
  for (int k = 0; k < ECAT_MBX_BLOCKS; ++k)
    if (mailbox->blocks[k] != nullptr) EcatMailboxBlockOpsOf(mailbox, k)->destroy(mailbox->blocks[k]);
  // A bridge can only come from this table's create, so a non-null bridge implies that the table
  // is there.
  if (mailbox->bridge != nullptr) mailbox->blockSet->bridge->destroy(mailbox->bridge);
  FreeFragments(mailbox->writes);
  FreeFragments(mailbox->reads);
  EcatCommandDestroy(mailbox->handshakeRead);
  EcatCommandDestroy(mailbox->handshakeWrite);
  EcatFreeEx(mailbox->writeBuffer);
  EcatFreeEx(mailbox->readBuffer);
  DestroyInitCmds(mailbox);
  EcatFreeEx(mailbox);
}

// ---- State and plain reads ----

uint32_t EcatMailboxSetState(EcatMailBox* mailbox, uint8_t state) {
  if (mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  if (state > ECAT_MBX_STATE_READY) return ECAT_E_INVALIDARG;
  if (state == ECAT_MBX_STATE_READY) {
    // A failed mailbox cannot be declared ready directly. It has to leave the failed state first,
    // which EcatMailboxPrepareTransition does by way of state 1.
    if (mailbox->state == ECAT_MBX_STATE_FAILED) return ECAT_S_TRYAGAIN;
    for (int k : kInitObjectBlocks) {
      const EcatMailboxBlockOps* ops = EcatMailboxBlockOpsOf(mailbox, k);
      // Client requests have to wait until the configuration's init objects have left these
      // blocks. FoE and VoE are not asked.
      if (mailbox->blocks[k] != nullptr && ops->hasInitObjects(mailbox->blocks[k]) != 0) return ECAT_S_TRYAGAIN;
    }
  }
  // The low four bits hold the AL state and bit 4 the error indication, so 0x12 counts as 0x02.
  // The atomic load allows for another thread updating the value. Without a slave the result is 0,
  // which is treated like Init.
  const uint8_t alState = mailbox->slave != nullptr ? __atomic_load_n(&mailbox->slave->alState, __ATOMIC_ACQUIRE) & 0x0Fu : 0u;
  if (alState <= ECAT_STATE_INIT) {
    // A slave in Init starts its mailbox afresh, and so does the master.
    mailbox->state = ECAT_MBX_STATE_OFF;
    ResetCounters(mailbox);
    // The requested state is dropped here, yet the call succeeds. A caller that needs to know the
    // outcome has to read it with EcatMailboxGetState.
    return ECAT_S_NOERROR;
  }
  mailbox->state = state;
  return ECAT_S_NOERROR;
}

uint8_t EcatMailboxGetState(const EcatMailBox* mailbox) { return mailbox != nullptr ? mailbox->state : 0; }

uint16_t EcatMailboxGetStatusBitAddr(const EcatMailBox* mailbox) {
  return mailbox != nullptr ? mailbox->statusBitAddress : ECAT_MBX_NO_STATUS_BIT;
}

EcatMaster* EcatMailboxGetMasterPtr(const EcatMailBox* mailbox) { return mailbox != nullptr ? mailbox->master : nullptr; }

int EcatMailboxSlotOfType(uint32_t type) {
  switch (type) {
    case ECAT_MBX_TYPE_COE: return ECAT_MBX_BLOCK_COE;
    case ECAT_MBX_TYPE_EOE: return ECAT_MBX_BLOCK_EOE;
    case ECAT_MBX_TYPE_FOE: return ECAT_MBX_BLOCK_FOE;
    case ECAT_MBX_TYPE_VOE: return ECAT_MBX_BLOCK_VOE;
    case ECAT_MBX_TYPE_AOE: return ECAT_MBX_BLOCK_AOE;
    case ECAT_MBX_TYPE_SOE: return ECAT_MBX_BLOCK_SOE;
    default: return -1;
  }
}

const EcatMailboxBlockOps* EcatMailboxBlockOpsOf(const EcatMailBox* mailbox, int slot) {
  // The slot is used unchecked and must lie between 0 and ECAT_MBX_BLOCKS - 1, so the -1 of
  // EcatMailboxSlotOfType has to be sorted out before. The mailbox must not be null either.
  return mailbox->blockSet != nullptr ? mailbox->blockSet->blocks[slot] : nullptr;
}

void* EcatMailboxGetBlock(const EcatMailBox* mailbox, uint32_t type) {
  const int slot = EcatMailboxSlotOfType(type);
  // Null covers several cases alike: no mailbox, an unknown type, or a protocol without a block.
  return mailbox != nullptr && slot >= 0 ? mailbox->blocks[slot] : nullptr;
}

uint64_t EcatMailboxNowNs(const EcatMailBox* mailbox) {
  const EcatSendScheduler* scheduler = mailbox != nullptr && mailbox->master != nullptr ? mailbox->master->scheduler : nullptr;
  // A clock set in the scheduler takes precedence over the system time, so deadlines compared with
  // this value should be derived from this function too.
  if (scheduler != nullptr && scheduler->clock != nullptr) return scheduler->clock(scheduler->clockUser);
  return EcatGetSystemTimeNs();
}

void EcatMailboxClearRepeat(EcatMailBox* mailbox) {
  // Leaves resync and writeUnconfirmed alone; ResetCounters sets those itself when the whole
  // mailbox starts afresh.
  mailbox->repeatRequest = 0;
  mailbox->repeatToggle = 0;
  mailbox->toggleStored = 0;
  mailbox->toggleDue = 0;
  mailbox->handshakeReads = 0;
}

uint32_t EcatMailboxSetError(EcatMailBox* mailbox, uint32_t severity, uint32_t counter, const char* format, ...) {
  // The trace is linked by EcatMailBoxInit, so messages raised before that are dropped and 0 is
  // returned.
  if (mailbox == nullptr || mailbox->trace == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const uint32_t code = EcatErrorSetErrorV(mailbox->trace, severity, ECAT_LOCATION_MAILBOX, counter, format, args);
  va_end(args);
  return code;
}

}  // extern "C"
