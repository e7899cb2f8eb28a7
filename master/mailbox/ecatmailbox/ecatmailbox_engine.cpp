/* The exchange engine of one mailbox: the choice between protocols, the
 * next datagrams of a mailbox cycle (fragments, header, counters, the repeat
 * handshake, read polling) and the returned datagrams (completeness,
 * counters, dispatch by type), and the protocol blocks' time-outs. Nothing
 * here allocates: the fragments and the handshake's commands are built by
 * init and on frame-size changes. */
#include <string.h>

#include "mailbox/ecatmailbox/ecatmailbox.h"
#include "modules/ecateh/src/ecateh/ecateh.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

// The blocks in the order their time-outs run.
constexpr int kTimeoutOrder[] = {ECAT_MBX_BLOCK_COE, ECAT_MBX_BLOCK_EOE, ECAT_MBX_BLOCK_FOE,
                                 ECAT_MBX_BLOCK_SOE, ECAT_MBX_BLOCK_VOE, ECAT_MBX_BLOCK_AOE};

const EcatMailboxBridgeOps* Bridge(const EcatMailBox* mailbox) {
  return mailbox->bridge != nullptr && mailbox->blockSet != nullptr ? mailbox->blockSet->bridge : nullptr;
}

uint8_t NextCounter(uint8_t counter) { return counter >= 7 ? 1 : static_cast<uint8_t>(counter + 1); }

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// The slaves' lock, which is also every mailbox's lock.
EcatCriticalSection* SlavesLockOf(const EcatMailBox* mailbox) {
  return mailbox->slave != nullptr ? mailbox->slave->mailboxLock : nullptr;
}

// Hands out the fragments marked to be sent, in order, while places last.
uint16_t HandOut(EcatMailboxFragments& fragments, EcatCommand** commands, uint16_t capacity, uint16_t* count) {
  uint16_t handed = 0;
  for (uint16_t i = 0; i < fragments.count && *count < capacity; ++i) {
    EcatMailboxFragment& f = fragments.items[i];
    if (f.state != ECAT_MBX_FRAGMENT_TO_SEND) continue;
    f.state = ECAT_MBX_FRAGMENT_HANDED_OUT;
    commands[(*count)++] = f.command;
    ++handed;
  }
  return handed;
}

uint16_t HandOutBoth(EcatMailBox* mailbox, EcatCommand** commands, uint16_t capacity, uint16_t* count) {
  const uint16_t writes = HandOut(mailbox->writes, commands, capacity, count);
  return static_cast<uint16_t>(writes + HandOut(mailbox->reads, commands, capacity, count));
}

void RunTimeouts(EcatMailBox* mailbox, uint8_t force) {
  const uint64_t now = EcatMailboxNowNs(mailbox);
  for (int slot : kTimeoutOrder) {
    const EcatMailboxBlockOps* ops = EcatMailboxBlockOpsOf(mailbox, slot);
    if (mailbox->blocks[slot] != nullptr && ops->processTimeouts != nullptr)
      ops->processTimeouts(mailbox->blocks[slot], now, force);
  }
}

// Handshake reads after which a slave that never acknowledges the repeat
// (or whose answers keep being lost) no longer holds its mailbox: at one a
// mailbox period, a slave that repeats answers well within them.
constexpr uint16_t kHandshakeReads = 100;

// The handshake over: acknowledged, or given up.
void EndHandshake(EcatMailBox* mailbox) {
  EcatMailboxClearRepeat(mailbox);
  // The next new message sets the read counter whatever it carries.
  mailbox->resync = 1;
}

// Step 5: the repeat handshake on 0x080E/0x080F. Its register read (with
// the toggle's write when due) goes in the pass's own frame, so that it is
// lost only with the pass, and the pass that lost it tries again. Nothing
// else of the mailbox goes while the handshake is pending: a read of SM-in
// would take the slave's next message and leave the lost one behind for
// good (a slave repeats only the message read last). True when the
// handshake took the pass.
bool RepeatHandshake(EcatMailBox* mailbox, EcatCommand** commands, uint16_t* count) {
  if (mailbox->repeatRequest == 0 || mailbox->master == nullptr || mailbox->handshakeRead == nullptr ||
      mailbox->handshakeWrite == nullptr)
    return false;
  if (mailbox->handshakeReads >= kHandshakeReads) {
    // Given up: the lost message is gone, and the next one is taken whatever
    // its counter (the blocks see the loss in the count).
    EcatMailboxSetError(mailbox, ECAT_SEVERITY_ERROR, 0,
                        "Slave %d: mailbox repeat not acknowledged after %u reads. The lost message is given up.",
                        static_cast<int>(mailbox->slave != nullptr ? mailbox->slave->fixedAddress : 0),
                        static_cast<unsigned>(kHandshakeReads));
    ++mailbox->lostMessages;
    EndHandshake(mailbox);
    return false;
  }
  ++mailbox->handshakeReads;
  // The read follows the write in the frame: it sees the toggle written.
  if (mailbox->toggleDue != 0) {
    EcatCommand* write = mailbox->handshakeWrite;
    write->init.data[0] = mailbox->repeatToggle;
    write->init.receivedWkc = 0;
    commands[(*count)++] = write;
  }
  EcatCommand* read = mailbox->handshakeRead;
  memset(read->init.data, 0, 2);
  read->init.receivedWkc = 0;
  commands[(*count)++] = read;
  return true;
}

// The handshake's register read returned: acknowledged when the slave's
// repeat acknowledge (0x080F) matches the toggle asked for; the toggle is
// written again with the next read while the activate byte lacks it. A lost
// read changes nothing: the next pass reads again.
void HandshakeReadReturned(EcatMailBox* mailbox, const EcatCommand* read, uint32_t result) {
  if (mailbox->repeatRequest == 0 || result != ECAT_S_NOERROR || read->init.receivedWkc != 1) return;
  const uint8_t activate = read->init.data[0];
  const uint8_t pdiControl = read->init.data[1];
  if (mailbox->toggleStored == 0) {
    mailbox->repeatToggle = static_cast<uint8_t>(activate ^ ECAT_MBX_REPEAT_BIT);
    mailbox->toggleStored = 1;
  }
  if (((pdiControl ^ mailbox->repeatToggle) & ECAT_MBX_REPEAT_BIT) != 0) {
    mailbox->toggleDue = activate != mailbox->repeatToggle ? 1 : 0;
    return;
  }
  EndHandshake(mailbox);
  // The slave offers the lost message again in SM-in.
  __atomic_store_n(&mailbox->readRequest, uint8_t{1}, __ATOMIC_RELAXED);
}

// Rule R: the read as well, the read request answered, the next poll due
// after the poll time or one mailbox period, whichever is longer.
void ScheduleRead(EcatMailBox* mailbox, bool& read) {
  read = true;
  mailbox->readRequest = 0;
  const uint64_t poll = static_cast<uint64_t>(mailbox->pollTimeMs) * 1000000u;
  const uint64_t period =
      mailbox->master != nullptr ? static_cast<uint64_t>(mailbox->master->mailboxPeriodUs) * 1000u : 0u;
  mailbox->pollDeadlineNs = EcatMailboxNowNs(mailbox) + (poll > period ? poll : period);
}

// Whether rule R applies to the chosen protocol. readRequest also stands
// for a write not taken last time: a slave whose SM-in is full may not take
// SM-out, so a message never stops the read that empties SM-in (or both
// mailboxes stay full for good).
bool RuleR(uint8_t protocol, bool message, bool wantsRead, bool readRequest) {
  switch (protocol) {
    case ECAT_MBX_TYPE_COE:
    case ECAT_MBX_TYPE_SOE:
    case ECAT_MBX_TYPE_AOE: return message ? readRequest : true;
    case ECAT_MBX_TYPE_VOE: return readRequest;
    case ECAT_MBX_TYPE_EOE: return true;
    case ECAT_MBX_TYPE_FOE: return message ? readRequest : wantsRead || readRequest;
    default: return readRequest;  // the bridge
  }
}

void WriteHeader(EcatMailBox* mailbox, uint16_t length, uint8_t type) {
  uint8_t* header = mailbox->writeBuffer;
  PutLe16(header, length);
  PutLe16(header + 2, 0);
  header[4] = 0;
  header[5] = static_cast<uint8_t>((type & 0x0Fu) | (mailbox->writeCounter & 0x07u) << 4);
}

// FNV-1a over the message's length, type and body: tells the same message
// written again from another one.
uint32_t MessageSum(const EcatMailBox* mailbox, uint16_t writeLength) {
  const uint8_t* m = mailbox->writeBuffer;
  const uint16_t body = Le16(m);
  const uint16_t end = body < writeLength - ECAT_MBX_HEADER_SIZE ? static_cast<uint16_t>(ECAT_MBX_HEADER_SIZE + body)
                                                                 : writeLength;
  uint32_t sum = 2166136261u;
  auto add = [&sum](uint8_t b) { sum = (sum ^ b) * 16777619u; };
  add(m[0]);
  add(m[1]);
  add(m[5] & 0x0Fu);
  for (uint16_t i = ECAT_MBX_HEADER_SIZE; i < end; ++i) add(m[i]);
  return sum;
}

// After a message not seen taken: the same message again goes under its
// counter, so that a slave which took it drops the copy.
void KeepCounterOfResend(EcatMailBox* mailbox, uint16_t writeLength) {
  if (mailbox->writeUnconfirmed == ECAT_MBX_WRITE_CONFIRMED) return;
  if (MessageSum(mailbox, writeLength) != mailbox->unconfirmedSum) return;
  mailbox->writeCounter = mailbox->unconfirmedCounter;
  mailbox->writeBuffer[5] =
      static_cast<uint8_t>((mailbox->writeBuffer[5] & 0x8Fu) | (mailbox->unconfirmedCounter & 0x07u) << 4);
}

bool Complete(const EcatMailboxFragments& fragments) {
  for (uint16_t i = 0; i < fragments.count; ++i) {
    const EcatMailboxFragment& f = fragments.items[i];
    if (!f.needed) continue;
    if (f.state != ECAT_MBX_FRAGMENT_RETURNED || f.command->init.receivedWkc != 1) return false;
  }
  return true;
}

EcatMailboxFragment* FindFragment(EcatMailboxFragments& fragments, const EcatCommand* command) {
  for (uint16_t i = 0; i < fragments.count; ++i)
    if (fragments.items[i].command == command) return &fragments.items[i];
  return nullptr;
}

uint32_t Dispatch(EcatMailBox* mailbox, const uint8_t* message, uint16_t length, uint8_t flags) {
  const uint8_t type = message[5] & 0x0Fu;
  const int slot = EcatMailboxSlotOfType(type);
  if (slot < 0) {
    EcatMailboxSetError(mailbox, ECAT_SEVERITY_ERROR, 0,
                        "Unknown mailbox protocol. Fix address %d, Received value %u. CmdLen = %d",
                        static_cast<int>(mailbox->slave != nullptr ? mailbox->slave->fixedAddress : 0),
                        static_cast<unsigned>(type), static_cast<int>(length));
    return ECAT_S_NOERROR;
  }
  // A protocol this build or configuration does not run: ignored.
  if (mailbox->blocks[slot] == nullptr) return ECAT_S_NOERROR;
  const uint32_t result = EcatMailboxBlockOpsOf(mailbox, slot)->parse(mailbox->blocks[slot], message, length, flags);
  if ((type == ECAT_MBX_TYPE_AOE || type == ECAT_MBX_TYPE_SOE) && ECAT_FAILED(result) && result != ECAT_E_INVALIDWKC &&
      mailbox->master != nullptr && mailbox->master->object != nullptr) {
    EcatEventHandlerCallSend(mailbox->master->object, ECAT_EVENT_MAILBOX_PARSE_ERROR,
                             mailbox->slave != nullptr ? mailbox->slave->fixedAddress : 0u, type, result);
  }
  return result;
}

}  // namespace

extern "C" {

uint8_t EcatMailboxChooseProtocol(const uint8_t* protocols, const uint8_t* priorities, uint8_t count,
                                  uint8_t bridgePending, uint8_t bridgePriority, uint8_t lastServed,
                                  uint8_t* priority) {
  uint8_t winner = 0;
  uint8_t best = ECAT_MBX_PRIORITY_IDLE;
  uint8_t lastPriority = ECAT_MBX_PRIORITY_IDLE;
  for (uint8_t i = 0; i < count; ++i) {
    const uint8_t p = priorities[i];
    if (protocols[i] == lastServed) lastPriority = p;
    if (p == ECAT_MBX_PRIORITY_IDLE) continue;
    if (p <= best) {  // a later protocol wins a tie
      winner = protocols[i];
      best = p;
    }
  }
  if (bridgePending != 0) {
    if (lastServed == ECAT_MBX_TYPE_BRIDGE) lastPriority = bridgePriority;
    if (bridgePriority <= best) {
      winner = ECAT_MBX_TYPE_BRIDGE;
      best = bridgePriority;
    }
  }
  if (lastServed != 0 && lastPriority != ECAT_MBX_PRIORITY_IDLE && lastPriority <= best) {
    winner = lastServed;
    best = lastPriority;
  }
  if (priority != nullptr) *priority = best;
  return winner;
}

uint8_t MailBoxGetHighPriority(EcatMailBox* mailbox, uint8_t* priority) {
  uint8_t protocols[ECAT_MBX_MAX_PROTOCOLS];
  uint8_t priorities[ECAT_MBX_MAX_PROTOCOLS];
  uint8_t n = 0;
  for (uint8_t i = 0; i < mailbox->protocolCount; ++i) {
    const uint32_t type = mailbox->protocols[i];
    const int slot = EcatMailboxSlotOfType(type);
    // Only FoE may use a mailbox in bootstrap.
    if (mailbox->bootstrap != 0 && type != ECAT_MBX_TYPE_FOE) continue;
    protocols[n] = static_cast<uint8_t>(type);
    priorities[n] = slot >= 0 && mailbox->blocks[slot] != nullptr
                        ? EcatMailboxBlockOpsOf(mailbox, slot)->priority(mailbox->blocks[slot])
                        : ECAT_MBX_PRIORITY_IDLE;
    ++n;
  }
  uint8_t bridgePriority = ECAT_MBX_PRIORITY_IDLE;
  const EcatMailboxBridgeOps* bridge = Bridge(mailbox);
  const uint8_t pending =
      bridge != nullptr && mailbox->bootstrap == 0 ? bridge->pending(mailbox->bridge, &bridgePriority) : 0;
  const uint8_t winner =
      EcatMailboxChooseProtocol(protocols, priorities, n, pending, bridgePriority, mailbox->lastServed, priority);
  mailbox->lastServed = winner;
  return winner;
}

void EcatMailboxMarkFragments(EcatMailboxFragments* fragments, uint16_t length, uint16_t syncManagerSize) {
  // Every fragment that starts inside the message goes; the one holding its
  // end is cut there. A message shorter than the sync manager needs the
  // manager's last byte written as well to count as complete.
  const bool shorter = length < syncManagerSize;
  for (uint16_t i = 0; i < fragments->count; ++i) {
    EcatMailboxFragment& f = fragments->items[i];
    const bool last = i + 1u == fragments->count;
    EcatCommand* command = f.command;
    uint16_t send = f.length;
    bool needed = false;
    if (last) {
      needed = shorter;
    } else if (f.offset < length) {
      needed = true;
      if (f.offset + f.length > length) send = static_cast<uint16_t>(length - f.offset);
    }
    f.needed = needed ? 1 : 0;
    f.state = needed ? ECAT_MBX_FRAGMENT_TO_SEND : ECAT_MBX_FRAGMENT_RETURNED;
    command->init.receivedWkc = 0;
    if (command->init.dataLength != send) {
      command->init.dataLength = send;
      command->headerCached = 0;
    }
  }
}

uint32_t EcatMailBoxGetNextCommand(EcatMailBox* mailbox, EcatCommand** commands, uint16_t capacity,
                                   uint16_t* count) {
  if (mailbox == nullptr || commands == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  if (*count > capacity || capacity - *count < 2) return ECAT_E_INVALIDARG;
  if (mailbox->writeBuffer == nullptr) return ECAT_S_NOMOREITEMS;  // not initialised
  EcatMasterLockScope held(SlavesLockOf(mailbox), ECAT_LOCK_RANK_SLAVES);
  // Step 2: a message still on its way goes on first, alone.
  if (HandOutBoth(mailbox, commands, capacity, count) > 0) return ECAT_S_NOERROR;
  // Step 3; a bridged telegram past its deadline is dropped first, so a
  // slave that never takes it cannot hold the mailbox.
  const EcatMailboxBridgeOps* bridge = Bridge(mailbox);
  if (bridge != nullptr) bridge->expire(mailbox->bridge, EcatMailboxNowNs(mailbox));
  uint8_t priority = ECAT_MBX_PRIORITY_IDLE;
  const uint8_t protocol = MailBoxGetHighPriority(mailbox, &priority);
  if (mailbox->bootstrap != 0 && protocol != ECAT_MBX_TYPE_FOE) return ECAT_S_NOMOREITEMS;
  // Step 4.
  RunTimeouts(mailbox, 0);
  // Step 5.
  if (RepeatHandshake(mailbox, commands, count)) return ECAT_S_NOERROR;
  // A message not seen taken may have reached the slave all the same: its
  // counter is spent for any other message (a slave drops the next message
  // under it as a repeat).
  if (mailbox->writeUnconfirmed == ECAT_MBX_WRITE_SENT) {
    mailbox->writeCounter = NextCounter(mailbox->unconfirmedCounter);
    mailbox->writeUnconfirmed = ECAT_MBX_WRITE_NOT_SEEN;
  }
  // Step 6.
  uint32_t code = ECAT_S_NOERROR;
  bool message = false;
  bool wantsRead = false;
  uint16_t writeLength = 0;
  const int slot = EcatMailboxSlotOfType(protocol);
  if (slot >= 0 && mailbox->blocks[slot] != nullptr) {
    uint16_t length = 0;
    uint8_t flags = 0;
    const uint16_t space = static_cast<uint16_t>(mailbox->outSize - ECAT_MBX_HEADER_SIZE);
    code = EcatMailboxBlockOpsOf(mailbox, slot)->nextCommand(
        mailbox->blocks[slot], mailbox->writeBuffer + ECAT_MBX_HEADER_SIZE, space, &length, &flags);
    if (code == ECAT_S_NOERROR) {
      message = (flags & ECAT_MBX_NEXT_WRITE) != 0 && length <= space;
      wantsRead = (flags & ECAT_MBX_NEXT_READ) != 0;
      if (message) {
        // Step 7.
        WriteHeader(mailbox, length, protocol);
        writeLength = static_cast<uint16_t>(length + ECAT_MBX_HEADER_SIZE);
        if (protocol == ECAT_MBX_TYPE_FOE) writeLength = mailbox->outSize;  // an FoE write covers the whole SM-out
      }
    }
  } else if (protocol == ECAT_MBX_TYPE_BRIDGE) {
    uint16_t length = 0;
    code = Bridge(mailbox)->take(mailbox->bridge, mailbox->writeBuffer, mailbox->outSize, &length);
    if (code == ECAT_S_NOERROR && length >= ECAT_MBX_HEADER_SIZE && length <= mailbox->outSize) {
      uint8_t* header = mailbox->writeBuffer;
      header[4] = 0;
      header[5] = static_cast<uint8_t>((header[5] & 0x8Fu) | (mailbox->writeCounter & 0x07u) << 4);
      message = true;
      writeLength = length;
    }
  }
  if (message) KeepCounterOfResend(mailbox, writeLength);
  // Step 8.
  const bool blockChosen = slot >= 0 && mailbox->blocks[slot] != nullptr;
  const bool write = message;
  const bool readRequest =
      mailbox->readRequest != 0 || (write && mailbox->writeUnconfirmed != ECAT_MBX_WRITE_CONFIRMED);
  bool read = false;
  if (code == ECAT_S_NOERROR && blockChosen) {
    if (RuleR(protocol, message, wantsRead, readRequest)) {
      ScheduleRead(mailbox, read);
    } else {
      read = wantsRead;
    }
  } else if (code == ECAT_S_NOERROR && protocol == ECAT_MBX_TYPE_BRIDGE) {
    if (RuleR(protocol, message, false, readRequest)) ScheduleRead(mailbox, read);
  } else {
    // Nothing pending, or the protocol failed: only a poll or a read request
    // reads.
    // No deadline yet (0) is due: the clock may read above 2^63 (it counts
    // from an early epoch), where the difference to 0 reads negative.
    const bool pollDue = mailbox->state != ECAT_MBX_STATE_OFF && (mailbox->flags & ECAT_MBX_FLAG_POLL_TIME) != 0 &&
                         (mailbox->pollDeadlineNs == 0 ||
                          static_cast<int64_t>(EcatMailboxNowNs(mailbox) - mailbox->pollDeadlineNs) >= 0);
    if (pollDue || mailbox->readRequest != 0) ScheduleRead(mailbox, read);
  }
  // Step 9.
  if (write) {
    EcatMailboxMarkFragments(&mailbox->writes, writeLength, mailbox->outSize);
    mailbox->writeUnconfirmed = ECAT_MBX_WRITE_SENT;
    mailbox->unconfirmedCounter = static_cast<uint8_t>((mailbox->writeBuffer[5] >> 4) & 0x07u);
    mailbox->unconfirmedSum = MessageSum(mailbox, writeLength);
  }
  if (read) EcatMailboxMarkFragments(&mailbox->reads, mailbox->inSize, mailbox->inSize);
  if (HandOutBoth(mailbox, commands, capacity, count) > 0) return ECAT_S_NOERROR;
  return code != ECAT_S_NOERROR ? code : ECAT_S_NOMOREITEMS;
}

}  // extern "C"

namespace {

// Steps 3 to 6 of a complete message; `bridge` is the mailbox's, if any.
uint32_t ParseComplete(EcatMailBox* mailbox, bool isRead, const EcatMailboxBridgeOps* bridge) {
  // Step 3.
  const uint8_t* message = isRead ? mailbox->readBuffer : mailbox->writeBuffer;
  const uint16_t size = isRead ? mailbox->inSize : mailbox->outSize;
  const uint16_t length = Le16(message);
  const uint8_t type = message[5] & 0x0Fu;
  uint32_t code = ECAT_S_NOERROR;
  // A message shorter than its protocol's least carries nothing to parse.
  // The master's own write of one still spent its counter and, bridged,
  // still confirms the bridge's telegram: skipping those would write the
  // telegram again and again under a counter the slave drops as a repeat.
  const bool carriesNothing = length < EcatMailboxLeastBody(type);
  if (carriesNothing && isRead) return ECAT_S_NOERROR;
  if (length > size - ECAT_MBX_HEADER_SIZE) {
    // The slave's header claims more than its sync manager holds: a protocol
    // error, not a lost message, so no repeat.
    EcatMailboxSetError(mailbox, ECAT_SEVERITY_ERROR, 0,
                        "Slave %d: mailbox message of %u bytes does not fit SM-in of %u bytes. Dropped.",
                        static_cast<int>(mailbox->slave != nullptr ? mailbox->slave->fixedAddress : 0),
                        static_cast<unsigned>(length), static_cast<unsigned>(size));
    return ECAT_E_INVALIDLENGTH;
  }
  if (mailbox->bootstrap != 0 && type != ECAT_MBX_TYPE_FOE) return ECAT_S_NOERROR;
  // Step 4.
  const uint8_t counter = (message[5] >> 4) & 0x07u;
  if (!isRead) {
    if (counter != mailbox->writeCounter) return ECAT_S_NOERROR;
    mailbox->writeCounter = NextCounter(mailbox->writeCounter);
  } else if (counter == 0 || counter == mailbox->readCounter ||
             (mailbox->resync != 0 && counter != mailbox->lastAccepted)) {
    // After a repeat the slave numbered past the message it should have
    // given again (from 1 after a reset, as above): that one is gone.
    if (counter != 0 && counter != mailbox->readCounter) ++mailbox->lostMessages;
    mailbox->readCounter = NextCounter(counter);
    if (counter != 0) mailbox->lastAccepted = counter;
    mailbox->resync = 0;
  } else if (counter == mailbox->lastAccepted) {
    // The slave presents the message it gave last again (after a poll of an
    // empty mailbox was lost): handled already.
    return ECAT_S_NOERROR;
  } else {
    // The slave numbered past a message the master never saw.
    ++mailbox->lostMessages;
    mailbox->repeatRequest = 1;
    return ECAT_S_NOERROR;
  }
  const uint16_t total = static_cast<uint16_t>(length + ECAT_MBX_HEADER_SIZE);
  const uint8_t flags = isRead ? ECAT_MBX_PARSE_READ : ECAT_MBX_PARSE_WRITE;
  // Step 5; a bridged telegram's returned write is the bridge's whatever
  // its address.
  if (Le16(message + 2) != 0 || (!isRead && mailbox->lastServed == ECAT_MBX_TYPE_BRIDGE)) {
    uint32_t bridged = ECAT_S_NOERROR;
    if (bridge != nullptr && bridge->receive(mailbox->bridge, message, total, flags, &bridged) != 0) {
      code = bridged;
    }
    // Without the bridge an addressed message has nowhere to go.
  } else if (!carriesNothing) {
    // Step 6.
    code = Dispatch(mailbox, message, total, flags);
  }
  return code;
}

}  // namespace

extern "C" {

uint16_t EcatMailboxLeastBody(uint8_t type) {
  // SoE's and EoE's 4-byte header alone is a whole message (an SoE read
  // request or write response, the EoE answer to IP settings with its
  // result); any other message of 5 bytes or less carries nothing.
  return type == ECAT_MBX_TYPE_SOE || type == ECAT_MBX_TYPE_EOE ? 4u : 6u;
}

uint32_t EcatMailBoxParseTelegram(EcatMailBox* mailbox, EcatCommand* command, uint32_t result) {
  if (mailbox == nullptr || command == nullptr) return ECAT_E_INVALIDPOINTER;
  if (command == mailbox->handshakeRead) {
    HandshakeReadReturned(mailbox, command, result);
    return ECAT_S_NOERROR;
  }
  if (command == mailbox->handshakeWrite) return ECAT_S_NOERROR;
  EcatMailboxFragment* fragment = FindFragment(mailbox->writes, command);
  const bool isRead = fragment == nullptr;
  if (isRead) fragment = FindFragment(mailbox->reads, command);
  if (fragment == nullptr) return ECAT_E_INVALIDARG;
  const EcatMailboxBridgeOps* bridge = Bridge(mailbox);
  // Step 1: a lost read may have emptied the slave's SM-in; ask for it again.
  if (isRead && (result == ECAT_E_CANTRECVFRAME || result == ECAT_E_FRAMERECVTIMEOUT)) {
    mailbox->repeatRequest = 1;
    fragment->state = ECAT_MBX_FRAGMENT_RETURNED;
    return ECAT_S_NOERROR;
  }
  // Step 2.
  fragment->state = ECAT_MBX_FRAGMENT_RETURNED;
  if (!Complete(isRead ? mailbox->reads : mailbox->writes)) return ECAT_S_TRYAGAIN;
  if (!isRead) mailbox->writeUnconfirmed = ECAT_MBX_WRITE_CONFIRMED;
  const uint32_t code = ParseComplete(mailbox, isRead, bridge);
  // Step 7, whatever the message was.
  if (bridge != nullptr) bridge->expire(mailbox->bridge, EcatMailboxNowNs(mailbox));
  return code;
}

uint32_t EcatMailboxProcessTimeouts(EcatMailBox* mailbox, uint8_t force) {
  if (mailbox == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatMasterLockScope held(SlavesLockOf(mailbox), ECAT_LOCK_RANK_SLAVES);
  RunTimeouts(mailbox, force);
  return ECAT_S_NOERROR;
}

}  // extern "C"
