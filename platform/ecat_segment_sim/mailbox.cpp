// The slave application's side of the mailbox: takes the master's messages
// out of the write mailbox, hands them to the responder and puts the replies,
// then the unsolicited messages, into the read mailbox one at a time,
// repeating the last one on request. The mailbox faults act here, on what
// passes SM0 and SM1, whatever responder serves the slave.
#include <algorithm>
#include <cstring>
#include <utility>

#include "ecat_segment_sim/segment.h"
#include "sm_bytes.h"

namespace ecatsim {

using sm_bytes::Get16;
using sm_bytes::Put16;
using sm_bytes::SmRegister;

namespace {

constexpr std::size_t kMailboxHeaderSize = 6;
constexpr uint8_t kMailboxTypeError = 0x00;
constexpr uint8_t kMailboxTypeEoE = 0x02;
constexpr uint8_t kMailboxTypeCoE = 0x03;
constexpr uint16_t kMailboxErrorService = 0x0001;
constexpr uint8_t kCoeServiceSdoRequest = 2;
constexpr uint8_t kCoeServiceSdoInfo = 8;
constexpr uint8_t kSdoAbort = 0x80;
constexpr uint32_t kAbortGeneralError = 0x08000000;

uint8_t TypeOf(std::span<const uint8_t> m) { return m.size() >= kMailboxHeaderSize ? m[5] & 0x0F : 0xFF; }
uint8_t CoeService(std::span<const uint8_t> m) { return static_cast<uint8_t>(m[7] >> 4); }

}  // namespace

bool MailboxReplies::Add(std::span<const uint8_t> reply) {
  if (count_ == kDepth || reply.empty() || reply.size() > capacity_) return false;
  if (reply.size() > limit_) {
    ++tooLong_;
    return false;
  }
  std::vector<uint8_t>& slot = slots_[(head_ + count_) % kDepth];
  // Reserved once per slot, so later replies do not allocate.
  if (slot.capacity() < capacity_) slot.reserve(capacity_);
  slot.assign(reply.begin(), reply.end());
  ++count_;
  return true;
}

bool MailboxOutbox::Post(std::span<const uint8_t> message) {
  if (message.empty()) return false;
  if (message.size() > MaxLength()) {
    ++tooLong_;
    return false;
  }
  if (count_ == slots_.size()) {
    ++overflow_;
    return false;
  }
  std::vector<uint8_t>& slot = slots_[(head_ + count_) % slots_.size()];
  // Reserved for the read mailbox's length, so later messages do not allocate.
  const std::size_t room = std::max(message.size(), std::min(limit_, capacity_));
  if (slot.capacity() < room) slot.reserve(room);
  slot.assign(message.begin(), message.end());
  ++count_;
  ++posted_;
  return true;
}

void AddMailboxError(MailboxReplies& replies, uint16_t detail) {
  const uint8_t reply[kMailboxHeaderSize + 4] = {
      4, 0, 0, 0, 0, kMailboxTypeError, static_cast<uint8_t>(kMailboxErrorService), 0, static_cast<uint8_t>(detail),
      static_cast<uint8_t>(detail >> 8)};
  replies.Add(reply);
}

SimStatus Segment::SetMailboxResponder(std::size_t slave, MailboxResponder* responder) {
  if (slave >= slaves_.size()) return SimStatus::NoSuchSlave;
  slaves_[slave].sm.responder = responder;
  return SimStatus::Ok;
}

MailboxOutbox* Segment::Outbox(std::size_t slave) {
  return slave < slaves_.size() ? &slaves_[slave].sm.outbox : nullptr;
}

SimStatus Segment::MailboxCounters(std::size_t slave, MailboxStats* stats) const {
  if (slave >= slaves_.size()) return SimStatus::NoSuchSlave;
  if (stats == nullptr) return SimStatus::OutOfRange;
  const SyncManagers& sm = slaves_[slave].sm;
  *stats = sm.stats;
  stats->posted = sm.outbox.posted_;
  stats->overflow = sm.outbox.overflow_;
  stats->tooLong += sm.outbox.tooLong_ + sm.queue.tooLong_;
  return SimStatus::Ok;
}

SimStatus Segment::AddressedMessages(std::size_t slave, std::vector<AddressedMessage>* messages) const {
  if (slave >= slaves_.size()) return SimStatus::NoSuchSlave;
  if (messages == nullptr) return SimStatus::OutOfRange;
  const SyncManagers& sm = slaves_[slave].sm;
  const std::size_t depth = sm.addressed.size();
  const std::size_t kept = std::min<std::size_t>(sm.stats.addressed, depth);
  messages->clear();
  for (std::size_t i = sm.stats.addressed - kept; i < sm.stats.addressed; ++i) messages->push_back(sm.addressed[i % depth]);
  return SimStatus::Ok;
}

SimStatus Segment::ArmMailboxFault(std::size_t slave, MailboxFault fault, uint32_t value) {
  if (slave >= slaves_.size()) return SimStatus::NoSuchSlave;
  const auto kind = static_cast<std::size_t>(fault);
  if (kind >= kMailboxFaultCount) return SimStatus::OutOfRange;
  SyncManagers& sm = slaves_[slave].sm;
  uint32_t& armed = sm.armed[kind];
  const uint32_t more = fault == MailboxFault::Silent && value != 0 ? value : 1;
  armed = armed > UINT32_MAX - more ? UINT32_MAX : armed + more;
  if (fault == MailboxFault::Delay) sm.delayNs = static_cast<uint64_t>(value) * 1000000u;
  if (fault == MailboxFault::CoeAbort) sm.abortCode = value != 0 ? value : kAbortGeneralError;
  return SimStatus::Ok;
}

bool Segment::TakeMailboxFault(Slave& slave, MailboxFault fault) {
  uint32_t& armed = slave.sm.armed[static_cast<std::size_t>(fault)];
  if (armed == 0) return false;
  --armed;
  ++slave.sm.stats.faults;
  return true;
}

void Segment::TakeMessage(Slave& slave, std::size_t index, std::span<const uint8_t> message) {
  SyncManagers& sm = slave.sm;
  MailboxReplies& q = sm.queue;
  ++sm.stats.taken;
  if (message.size() >= kMailboxHeaderSize && Get16(message.data() + 2) != 0) {
    sm.addressed[sm.stats.addressed % sm.addressed.size()] =
        AddressedMessage{Get16(message.data() + 2), static_cast<uint8_t>(message[5] & 0x0F),
                         static_cast<uint8_t>((message[5] >> 4) & 0x07), Get16(message.data())};
    ++sm.stats.addressed;
  }
  q.alState_ = slave.memory[kRegAlStatus] & 0x0F;
  q.now_ = now_;
  q.holdNs_ = 0;
  const bool sdoRequest = TypeOf(message) == kMailboxTypeCoE && message.size() >= kMailboxHeaderSize + 6 &&
                          CoeService(message) == kCoeServiceSdoRequest && message[8] != kSdoAbort;
  if (slave.faults.silentMailbox || TakeMailboxFault(slave, MailboxFault::Silent)) {
    // A silent responder takes the message and never answers.
  } else if (sdoRequest && TakeMailboxFault(slave, MailboxFault::CoeAbort)) {
    uint8_t abort[kMailboxHeaderSize + 10] = {10, 0, message[2], message[3], 0, kMailboxTypeCoE, 0,
                                              kCoeServiceSdoRequest << 4, kSdoAbort,
                                              message[9], message[10], message[11]};
    for (int i = 0; i < 4; ++i) abort[12 + i] = static_cast<uint8_t>(sm.abortCode >> (8 * i));
    q.Add(abort);
  } else if (sm.responder != nullptr) {
    sm.responder->OnMessage(index, message, q);
  } else {
    AddMailboxError(q, kMailboxErrorUnsupportedProtocol);
  }
  uint64_t hold = q.holdNs_;
  if (TakeMailboxFault(slave, MailboxFault::Delay)) hold = std::max(hold, sm.delayNs);
  if (hold != 0) sm.holdUntil = now_ + hold;
}

void Segment::PrepareReply(Slave& slave, std::vector<uint8_t>& reply, std::size_t smLength) {
  SyncManagers& sm = slave.sm;
  if (reply.size() < kMailboxHeaderSize) return;
  // The counter: the next of 1..7, unless a fault bends it.
  uint8_t counter = 0;
  if (sm.readCounter != 0 && TakeMailboxFault(slave, MailboxFault::CounterRepeated)) {
    counter = sm.readCounter;
  } else {
    sm.readCounter = static_cast<uint8_t>(sm.readCounter % 7 + 1);
    if (TakeMailboxFault(slave, MailboxFault::CounterSkipped)) sm.readCounter = static_cast<uint8_t>(sm.readCounter % 7 + 1);
    counter = sm.readCounter;
  }
  if (TakeMailboxFault(slave, MailboxFault::CounterZero)) counter = 0;
  reply[5] = static_cast<uint8_t>((reply[5] & 0x8F) | (counter << 4));

  const uint8_t type = TypeOf(reply);
  if (type == kMailboxTypeCoE && reply.size() >= kMailboxHeaderSize + 6 && CoeService(reply) == kCoeServiceSdoInfo) {
    uint16_t left = Get16(reply.data() + 10);
    if (sm.infoIncomplete && TakeMailboxFault(slave, MailboxFault::SdoInfoFragmentStuck)) {
      left = sm.infoLeft;
      Put16(reply.data() + 10, left);
    }
    sm.infoIncomplete = (reply[8] & 0x80) != 0;
    sm.infoLeft = left;
  }
  if (type == kMailboxTypeEoE && reply.size() >= kMailboxHeaderSize + 4 && (reply[6] & 0x0F) == 0) {
    const uint16_t word = Get16(reply.data() + 8);
    if ((word & 0x3F) != 0 && TakeMailboxFault(slave, MailboxFault::EoeWrongOffset)) {
      const auto offset = static_cast<uint16_t>((((word >> 6) + 1) & 0x3F) << 6);
      Put16(reply.data() + 8, static_cast<uint16_t>((word & ~0x0FC0u) | offset));
    }
  }
  if (TakeMailboxFault(slave, MailboxFault::LengthPastSm)) {
    Put16(reply.data(), static_cast<uint16_t>(smLength - kMailboxHeaderSize + 8));
  } else if (TakeMailboxFault(slave, MailboxFault::LengthPastBody)) {
    Put16(reply.data(), static_cast<uint16_t>(reply.size() - kMailboxHeaderSize + 8));
  }
  if (TakeMailboxFault(slave, MailboxFault::Duplicate)) sm.duplicatePending = true;
}

void Segment::RunMailbox(Slave& slave, std::size_t index) {
  SyncManagers& sm = slave.sm;
  uint8_t* m = slave.memory.data();
  const uint16_t readDone = sm.readDone;
  sm.readDone = 0;
  // The application serves the mailbox from PreOp (or Bootstrap) on.
  if ((m[kRegAlStatus] & 0x0F) == kAlInit) return;
  int out = -1;
  int in = -1;
  for (unsigned n = 0; n < 16; ++n) {
    if (((sm.enabled >> n) & 1u) == 0 || (sm.control[n] & kSmModeMask) != kSmModeMailbox) continue;
    if ((sm.control[n] & kSmDirMask) == kSmDirWrite) {
      if (out < 0) out = static_cast<int>(n);
    } else if (in < 0) {
      in = static_cast<int>(n);
    }
  }
  auto isFull = [&sm](int n) { return ((sm.full >> n) & 1u) != 0; };
  auto setFull = [&](int n, bool full) {
    const auto bit = static_cast<uint16_t>(1u << n);
    sm.full = static_cast<uint16_t>(full ? sm.full | bit : sm.full & ~bit);
    uint8_t& status = m[SmRegister(static_cast<unsigned>(n), 5)];
    status = static_cast<uint8_t>(full ? status | kSmStatusMailboxFull : status & ~kSmStatusMailboxFull);
  };
  // Copies a reply into the read mailbox; the rest of the buffer reads zero.
  auto place = [&](const std::vector<uint8_t>& reply) {
    const uint32_t start = sm.start[in];
    const std::size_t room = std::min<std::size_t>(sm.length[in], slave.memory.size() - std::min<std::size_t>(start, slave.memory.size()));
    const std::size_t n = std::min(room, reply.size());
    if (room != 0) {
      std::memcpy(m + start, reply.data(), n);
      std::memset(m + start + n, 0, room - n);
    }
    if (&reply != &sm.inMailbox) sm.inMailbox.assign(reply.begin(), reply.end());
    setFull(in, true);
  };
  if (sm.inMailbox.capacity() < sm.queue.capacity_) {
    sm.inMailbox.reserve(sm.queue.capacity_);
    sm.lastRead.reserve(sm.queue.capacity_);
  }
  // Replies and unsolicited messages are refused at the source when longer
  // than the read mailbox, so none is ever cut.
  const std::size_t smLength = in >= 0 ? sm.length[in] : SIZE_MAX;
  sm.queue.limit_ = smLength;
  sm.outbox.limit_ = smLength;
  sm.queue.requestLength_ = out >= 0 ? sm.length[out] : 0;

  if (in >= 0) {
    if (((readDone >> in) & 1u) != 0) {
      std::swap(sm.lastRead, sm.inMailbox);
      sm.inMailbox.clear();
      if (sm.duplicatePending) {
        sm.duplicatePending = false;
        place(sm.lastRead);  // the same bytes, counter and all
      }
    }
    // Repeat request: the master lost the last reply. A newer reply already
    // in the mailbox goes back to the front of the queue.
    const uint8_t request = m[SmRegister(static_cast<unsigned>(in), 6)] & kSmRepeatRequest;
    uint8_t& pdiControl = m[SmRegister(static_cast<unsigned>(in), 7)];
    if (request != (pdiControl & kSmRepeatAck)) {
      if (!sm.lastRead.empty()) {
        MailboxReplies& q = sm.queue;
        if (isFull(in) && !sm.inMailbox.empty()) {
          if (q.count_ == MailboxReplies::kDepth) --q.count_;  // the newest gives way
          q.head_ = (q.head_ + MailboxReplies::kDepth - 1) % MailboxReplies::kDepth;
          std::swap(q.slots_[q.head_], sm.inMailbox);
          ++q.count_;
          // It keeps its number when it comes again.
          sm.readCounter = static_cast<uint8_t>(sm.readCounter <= 1 ? 7 : sm.readCounter - 1);
        }
        place(sm.lastRead);
      }
      pdiControl = static_cast<uint8_t>((pdiControl & ~kSmRepeatAck) | request);
    }
  }

  // A new message is taken only once the earlier replies have left the
  // queue; until then the write mailbox stays full and refuses the next one.
  if (out >= 0 && isFull(out) && sm.queue.count_ == 0) {
    const uint32_t start = sm.start[out];
    const std::size_t avail = std::min<std::size_t>(sm.length[out], slave.memory.size() - std::min<std::size_t>(start, slave.memory.size()));
    std::span<const uint8_t> message(m + std::min<std::size_t>(start, slave.memory.size()), avail);
    uint8_t counter = 0;
    if (avail >= kMailboxHeaderSize) {
      message = message.first(std::min(avail, kMailboxHeaderSize + Get16(message.data())));
      counter = (message[5] >> 4) & 0x07;
    }
    // A message that repeats the counter of the one before was sent again
    // after a lost answer: it was handled already.
    if (counter == 0 || counter != sm.writeCounter) {
      sm.writeCounter = counter;
      TakeMessage(slave, index, message);
    } else {
      ++sm.stats.repeats;
    }
    setFull(out, false);
  }

  // Replies first, then the unsolicited messages; none while a hold lasts.
  while (in >= 0 && !isFull(in) && now_ >= sm.holdUntil) {
    std::vector<uint8_t>* next = nullptr;
    if (sm.queue.count_ > 0) {
      MailboxReplies& q = sm.queue;
      next = &q.slots_[q.head_];
      q.head_ = (q.head_ + 1) % MailboxReplies::kDepth;
      --q.count_;
    } else if (sm.outbox.count_ > 0) {
      MailboxOutbox& o = sm.outbox;
      next = &o.slots_[o.head_];
      o.head_ = (o.head_ + 1) % o.slots_.size();
      --o.count_;
    } else {
      break;
    }
    if (next->size() > sm.length[in]) {
      ++sm.stats.tooLong;  // SM1 shrank since it was queued
      continue;
    }
    PrepareReply(slave, *next, sm.length[in]);
    place(*next);
  }
}

}  // namespace ecatsim
