// The slave application's side of the mailbox: takes the master's messages
// out of the write mailbox, hands them to the responder and puts the replies
// into the read mailbox one at a time, repeating the last one on request.
#include <algorithm>
#include <cstring>
#include <utility>

#include "ecat_segment_sim/segment.h"
#include "sm_bytes.h"

namespace ecatsim {

using sm_bytes::Get16;
using sm_bytes::SmRegister;

namespace {

constexpr std::size_t kMailboxHeaderSize = 6;
constexpr uint8_t kMailboxTypeError = 0x00;
constexpr uint16_t kMailboxErrorService = 0x0001;

}  // namespace

bool MailboxReplies::Add(std::span<const uint8_t> reply) {
  if (count_ == kDepth || reply.empty() || reply.size() > capacity_) return false;
  std::vector<uint8_t>& slot = slots_[(head_ + count_) % kDepth];
  // Reserved once per slot, so later replies do not allocate.
  if (slot.capacity() < capacity_) slot.reserve(capacity_);
  slot.assign(reply.begin(), reply.end());
  ++count_;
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

  if (in >= 0) {
    if (((readDone >> in) & 1u) != 0) {
      std::swap(sm.lastRead, sm.inMailbox);
      sm.inMailbox.clear();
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
      if (slave.faults.silentMailbox) {
        // A silent responder takes the message and never answers.
      } else if (sm.responder != nullptr) {
        sm.responder->OnMessage(index, message, sm.queue);
      } else {
        AddMailboxError(sm.queue, kMailboxErrorUnsupportedProtocol);
      }
    }
    setFull(out, false);
  }

  if (in >= 0 && !isFull(in) && sm.queue.count_ > 0) {
    MailboxReplies& q = sm.queue;
    std::vector<uint8_t>& reply = q.slots_[q.head_];
    q.head_ = (q.head_ + 1) % MailboxReplies::kDepth;
    --q.count_;
    if (reply.size() >= kMailboxHeaderSize) {
      sm.readCounter = static_cast<uint8_t>(sm.readCounter % 7 + 1);
      reply[5] = static_cast<uint8_t>((reply[5] & 0x8F) | (sm.readCounter << 4));
    }
    place(reply);
  }
}

}  // namespace ecatsim
