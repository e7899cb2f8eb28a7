/*
 * Offers a simulated segment through the function table of an EtherCAT driver. Sending runs the
 * frame through the segment at once, on the caller's thread; the delivery mode decides only when
 * the answer is heard: inside the send, from DeliverPending, or through RecvFrame. In the two
 * later modes answers wait in a fixed set of slots, and count_ has to change together with each
 * slot's used flag. Time comes from the segment's clock and frame order from sent_, and either can
 * hold an answer back. No locks are taken here, so calls must not overlap between threads.
 */
#include "ecat_segment_sim/sim_driver.h"

#include <cstring>

#include "frame_exchange.h"

namespace ecatsim {
namespace {

// The one adapter the drivers offer, null-terminated UTF-16.
EcatDrvChar kAdapterName[] = {'e', 'c', 'a', 't', 's', 'i', 'm', 0};
// Callers receive a pointer to this static array, so they must not free it.
EcatDrvChar* kAdapterNames[] = {kAdapterName};

}  // namespace

uint32_t ListSimAdapter(tagEcatDriver*, EcatDrvChar*** names, uint16_t* count) {
  if (names == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  *names = kAdapterNames;
  *count = 1;
  return ECAT_S_NOERROR;
}

uint32_t SimAdapterAvailable(tagEcatDriver*, uint8_t* available) {
  if (available == nullptr) return ECAT_E_INVALIDPOINTER;
  *available = 1;
  return ECAT_S_NOERROR;
}

// The lambdas capture nothing, so they convert to the table's plain function pointers; each finds
// its object again through the user pointer.
SimDriver::SimDriver(Segment& segment, Delivery delivery) : segment_(segment), delivery_(delivery) {
  // Any non-null name is accepted. The channel check also keeps the index into opened_ in range.
  table_.Open = [](void* user, const EcatDrvChar* name, uint16_t channel) -> uint32_t {
    if (name == nullptr) return ECAT_E_INVALIDPOINTER;
    if (channel > 1) return ECAT_E_INVALIDARG;
    Of(user).opened_[channel] = true;
    return ECAT_S_NOERROR;
  };
  // Closes both channels and drops waiting answers and the callback, so a callback must be set
  // again after reopening. Statistics and the frame number carry on.
  table_.Close = [](void* user) -> uint32_t {
    SimDriver& d = Of(user);
    d.opened_[0] = d.opened_[1] = false;
    d.callback_ = nullptr;
    for (Slot& slot : d.queue_) slot.used = false;
    d.count_ = 0;
    return ECAT_S_NOERROR;
  };
  table_.IsOpened = [](void* user, uint8_t* opened) -> uint32_t {
    if (opened == nullptr) return ECAT_E_INVALIDPOINTER;
    *opened = Of(user).opened_[0] ? 1 : 0;
    return ECAT_S_NOERROR;
  };
  table_.SendFrame = [](void* user, uint8_t* frame, uint16_t length, uint16_t channel) {
    return Of(user).Send(frame, length, channel);
  };
  table_.RecvFrame = [](void* user, uint8_t* buffer, uint16_t size, uint16_t* length, uint16_t* channel) {
    return Of(user).Receive(buffer, size, length, channel);
  };
  table_.GetStatistics = [](void* user, tagEcatDriverStatistics* statistics) -> uint32_t {
    if (statistics == nullptr) return ECAT_E_INVALIDPOINTER;
    *statistics = Of(user).stats_;
    return ECAT_S_NOERROR;
  };
  table_.ResetStatistics = [](void* user) -> uint32_t {
    Of(user).stats_ = {};
    return ECAT_S_NOERROR;
  };
  // Reports channel 0. The fault rules are asked about sent_, the number the next frame will get.
  table_.GetLinkState = [](void* user, uint8_t* up) -> uint32_t {
    if (up == nullptr) return ECAT_E_INVALIDPOINTER;
    *up = Of(user).linkUp_ && Of(user).segment_.ChannelLink(0) && !Of(user).faults_.LinkDownAt(Of(user).sent_) ? 1 : 0;
    return ECAT_S_NOERROR;
  };
  table_.GetAdaptersList = &ListSimAdapter;
  table_.IsAvailable = &SimAdapterAvailable;
  table_.SetCallback = [](void* user, EcatDrvRecvCallback callback, void* callbackUser) -> uint32_t {
    Of(user).callback_ = callback;
    Of(user).callbackUser_ = callbackUser;
    return ECAT_S_NOERROR;
  };
  // The table points back at this object, which must therefore stay at its address while the table
  // is in use.
  table_.UserData = this;
}

uint32_t SimDriver::Send(const uint8_t* frame, uint16_t length, uint16_t channel) {
  if (frame == nullptr) return ECAT_E_INVALIDPOINTER;
  if (channel > 1 || length > kMaxFrameSize) {
    ++stats_.sendErrors;
    return ECAT_E_INVALIDARG;
  }
  // Every attempt counts as a frame, so a link-down rule ends after its
  // number of frames even though none of them went out.
  const uint32_t number = sent_++;
  // Runs ahead of the link test so that a fault starting with this frame already applies to it.
  faults_.BeforeFrame(segment_, number);
  if (!opened_[channel] || !linkUp_ || faults_.LinkDown() || !segment_.ChannelLink(channel)) {
    ++stats_.sendErrors;
    return ECAT_E_CANTSENDFRAME;
  }
  const bool queued = delivery_ != Delivery::Immediate;
  // The slot is picked before the exchange, so with a full queue the send fails before any slave
  // has seen the frame. It is not marked used yet, so a lost answer leaves it free.
  Slot* slot = queued ? FreeSlot() : &immediate_;
  if (slot == nullptr) {
    ++stats_.sendErrors;
    return ECAT_E_CANTSENDFRAME;
  }
  // The exchange works on this copy and leaves the caller's frame as it was.
  std::memcpy(slot->bytes.data(), frame, length);
  ++stats_.framesSent;
  stats_.bytesSent += length;
  const uint64_t now = segment_.Now();
  const ExchangeResult r = ExchangeFrame(segment_, faults_, pcap_, number, now, 0, slot->bytes.data(), length, channel);
  // A lost frame never comes back, as on the wire; one that comes back to an
  // adapter nobody opened is not heard either.
  if (!r.answered || !opened_[r.channel]) return ECAT_S_NOERROR;
  slot->length = r.length;
  slot->channel = r.channel;
  if (!queued) {
    Deliver(*slot);
    if (r.fate.duplicate) Deliver(*slot);
    return ECAT_S_NOERROR;
  }
  // Must be set before FreeSlot is asked for the duplicate's slot, or it would return this same
  // one.
  slot->used = true;
  slot->held = r.fate.holdFrames > 0;
  slot->dueNs = now + r.fate.delayNs;
  // NextDue waits until sent_ has passed this number. Frame 5 held for 2 frames gets 7 and comes
  // free once frames 6 and 7 have been attempted; without a hold it is free at once.
  slot->dueFrame = number + r.fate.holdFrames;
  slot->order = order_++;
  ++count_;
  if (r.fate.duplicate) {
    // The copy takes a slot of its own; with none free it is lost.
    Slot* copy = FreeSlot();
    if (copy != nullptr) {
      *copy = *slot;
      copy->order = order_++;
      ++count_;
    }
  }
  return ECAT_S_NOERROR;
}

// Only finds a slot; the caller marks it used and raises count_.
SimDriver::Slot* SimDriver::FreeSlot() {
  for (Slot& slot : queue_) {
    if (!slot.used) return &slot;
  }
  return nullptr;
}

SimDriver::Slot* SimDriver::NextDue() {
  // Earliest due first; a held answer after the one that reused its index;
  // otherwise send order.
  Slot* best = nullptr;
  const uint64_t now = segment_.Now();
  for (Slot& slot : queue_) {
    if (!slot.used || slot.dueNs > now || slot.dueFrame >= sent_) continue;
    // Compares due time, due frame, held flag and send order, in that sequence. With equal times,
    // frame 4 held for 2 and frame 6 not held both have due frame 6, and frame 6 goes first.
    if (best == nullptr || slot.dueNs < best->dueNs ||
        (slot.dueNs == best->dueNs && (slot.dueFrame < best->dueFrame ||
                                       (slot.dueFrame == best->dueFrame && (slot.held < best->held ||
                                                                            (slot.held == best->held && slot.order < best->order)))))) {
      best = &slot;
    }
  }
  return best;
}

void SimDriver::Deliver(Slot& slot) {
  ++stats_.framesReceived;
  stats_.bytesReceived += slot.length;
  if (callback_ != nullptr) callback_(callbackUser_, slot.bytes.data(), slot.length, slot.channel);
}

std::size_t SimDriver::DeliverPending() {
  // A call from inside a callback returns 0 instead of nesting; the outer loop picks up whatever
  // was added.
  if (delivering_ || delivery_ != Delivery::Deferred) return 0;
  delivering_ = true;
  std::size_t delivered = 0;
  // Answers to frames sent from a callback join the queue and are taken in
  // turn; the queue never grows past its depth, a send beyond it fails.
  Slot current;
  for (Slot* next = NextDue(); next != nullptr; next = NextDue()) {
    // The answer is copied out and its slot released before the callback runs, so the callback can
    // send into that slot or close the driver without disturbing the bytes it is reading.
    current = *next;
    next->used = false;
    --count_;
    Deliver(current);
    ++delivered;
  }
  delivering_ = false;
  return delivered;
}

uint32_t SimDriver::Receive(uint8_t* buffer, uint16_t size, uint16_t* length, uint16_t* channel) {
  if (buffer == nullptr || length == nullptr || channel == nullptr) return ECAT_E_INVALIDPOINTER;
  // In the other modes this reports an empty queue, even while deferred answers are waiting.
  Slot* next = delivery_ == Delivery::Polled ? NextDue() : nullptr;
  if (next == nullptr) {
    *length = 0;
    return ECAT_S_NOMOREITEMS;
  }
  Slot& slot = *next;
  // The answer stays queued, so the caller can try again with a larger buffer.
  if (slot.length > size) {
    ++stats_.receiveErrors;
    return ECAT_E_BUFFERSIZE;
  }
  std::memcpy(buffer, slot.bytes.data(), slot.length);
  *length = slot.length;
  *channel = slot.channel;
  slot.used = false;
  --count_;
  ++stats_.framesReceived;
  stats_.bytesReceived += slot.length;
  return ECAT_S_NOERROR;
}

}  // namespace ecatsim
