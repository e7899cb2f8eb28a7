#include "ecat_segment_sim/sim_driver.h"

#include <cstring>

namespace ecatsim {
namespace {

// The one adapter this driver offers, null-terminated UTF-16.
EcatDrvChar kAdapterName[] = {'e', 'c', 'a', 't', 's', 'i', 'm', 0};
EcatDrvChar* kAdapterNames[] = {kAdapterName};

}  // namespace

SimDriver::SimDriver(Segment& segment, Delivery delivery) : segment_(segment), delivery_(delivery) {
  table_.Open = [](void* user, const EcatDrvChar* name, uint16_t channel) -> uint32_t {
    if (name == nullptr) return ECAT_E_INVALIDPOINTER;
    if (channel > 1) return ECAT_E_INVALIDARG;
    Of(user).opened_[channel] = true;
    return ECAT_S_NOERROR;
  };
  table_.Close = [](void* user) -> uint32_t {
    SimDriver& d = Of(user);
    d.opened_[0] = d.opened_[1] = false;
    d.callback_ = nullptr;
    d.head_ = d.count_ = 0;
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
  table_.GetLinkState = [](void* user, uint8_t* up) -> uint32_t {
    if (up == nullptr) return ECAT_E_INVALIDPOINTER;
    *up = Of(user).linkUp_ && Of(user).segment_.ChannelLink(0) ? 1 : 0;
    return ECAT_S_NOERROR;
  };
  table_.GetAdaptersList = [](tagEcatDriver*, EcatDrvChar*** names, uint16_t* count) -> uint32_t {
    if (names == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
    *names = kAdapterNames;
    *count = 1;
    return ECAT_S_NOERROR;
  };
  table_.IsAvailable = [](tagEcatDriver*, uint8_t* available) -> uint32_t {
    if (available == nullptr) return ECAT_E_INVALIDPOINTER;
    *available = 1;
    return ECAT_S_NOERROR;
  };
  table_.SetCallback = [](void* user, EcatDrvRecvCallback callback, void* callbackUser) -> uint32_t {
    Of(user).callback_ = callback;
    Of(user).callbackUser_ = callbackUser;
    return ECAT_S_NOERROR;
  };
  table_.UserData = this;
}

uint32_t SimDriver::Send(const uint8_t* frame, uint16_t length, uint16_t channel) {
  if (frame == nullptr) return ECAT_E_INVALIDPOINTER;
  if (channel > 1 || length > kMaxFrameSize) {
    ++stats_.sendErrors;
    return ECAT_E_INVALIDARG;
  }
  if (!opened_[channel] || !linkUp_ || !segment_.ChannelLink(channel)) {
    ++stats_.sendErrors;
    return ECAT_E_CANTSENDFRAME;
  }
  const bool queued = delivery_ != Delivery::Immediate;
  if (queued && count_ == kQueueDepth) {
    ++stats_.sendErrors;
    return ECAT_E_CANTSENDFRAME;
  }
  Slot& slot = queued ? queue_[(head_ + count_) % kQueueDepth] : immediate_;
  std::memcpy(slot.bytes.data(), frame, length);
  slot.length = length;
  slot.channel = channel;
  ++stats_.framesSent;
  stats_.bytesSent += length;
  // A lost frame (malformed, or lost on the segment) never comes back, as on
  // the wire; the others come back on the channel the segment's topology
  // leads them to.
  FrameRoute route;
  const FrameOutcome outcome = segment_.Process(std::span(slot.bytes.data(), length), channel, &route);
  if (outcome == FrameOutcome::Invalid || outcome == FrameOutcome::Lost) return ECAT_S_NOERROR;
  slot.channel = route.channel;
  if (!opened_[slot.channel]) return ECAT_S_NOERROR;  // came back to an adapter nobody listens on
  if (queued) {
    ++count_;
  } else {
    Deliver(slot);
  }
  return ECAT_S_NOERROR;
}

void SimDriver::Deliver(Slot& slot) {
  ++stats_.framesReceived;
  stats_.bytesReceived += slot.length;
  if (callback_ != nullptr) callback_(callbackUser_, slot.bytes.data(), slot.length, slot.channel);
}

std::size_t SimDriver::DeliverPending() {
  if (delivering_ || delivery_ != Delivery::Deferred) return 0;
  delivering_ = true;
  std::size_t delivered = 0;
  // Answers to frames sent from a callback join the queue and are taken in
  // turn; the queue never grows past its depth, a send beyond it fails.
  while (count_ > 0) {
    Slot current = queue_[head_];
    head_ = (head_ + 1) % kQueueDepth;
    --count_;
    Deliver(current);
    ++delivered;
  }
  delivering_ = false;
  return delivered;
}

uint32_t SimDriver::Receive(uint8_t* buffer, uint16_t size, uint16_t* length, uint16_t* channel) {
  if (buffer == nullptr || length == nullptr || channel == nullptr) return ECAT_E_INVALIDPOINTER;
  if (delivery_ != Delivery::Polled || count_ == 0) {
    *length = 0;
    return ECAT_S_NOMOREITEMS;
  }
  Slot& slot = queue_[head_];
  if (slot.length > size) {
    ++stats_.receiveErrors;
    return ECAT_E_BUFFERSIZE;
  }
  std::memcpy(buffer, slot.bytes.data(), slot.length);
  *length = slot.length;
  *channel = slot.channel;
  head_ = (head_ + 1) % kQueueDepth;
  --count_;
  ++stats_.framesReceived;
  stats_.bytesReceived += slot.length;
  return ECAT_S_NOERROR;
}

}  // namespace ecatsim
