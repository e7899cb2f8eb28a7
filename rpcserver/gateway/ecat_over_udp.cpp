// The ETG.8200 mailbox gateway (ecat_over_udp.h).
#include "gateway/ecat_over_udp.h"

#include <string.h>
#include <time.h>

#include <chrono>

#include "ecatmqel/ecat_result.h"
#include "socket/fsocket.h"

namespace {

bool Failed(uint32_t code) { return (code & 0x8000u) != 0; }

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Monotonic: the poll thread mostly sleeps, a processor-time clock would
// hardly move.
uint64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

constexpr uint32_t kEtherCatHeader = 2;
constexpr uint32_t kMailboxHeader = 6;

// The fewest mailbox data bytes of a message: SoE's and EoE's 4-byte
// header alone is one, any other type's message has 6 or more.
uint32_t LeastMailboxData(uint32_t type) { return type == 2 || type == 5 ? 4u : 6u; }
constexpr uint16_t kLengthBits = 0x07FF;

}  // namespace

CEcatOverUDP::CEcatOverUDP() : requests_(kGatewayRequests) {}

CEcatOverUDP::~CEcatOverUDP() { SetSocketThread(nullptr); }

// ---- settings

void CEcatOverUDP::SetSocketThread(CSocketThread* socketThread) {
  std::thread ending;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (socketThread == socketThread_) return;
    Forget();
    socketThread_ = socketThread;
    stop_ = true;
    ending = std::move(thread_);
  }
  wake_.notify_all();
  if (ending.joinable()) ending.join();
  std::lock_guard<std::mutex> guard(lock_);
  stop_ = false;
  if (socketThread_ == nullptr) return;
  try {
    thread_ = std::thread(&CEcatOverUDP::Run, this);
  } catch (const std::system_error&) {
    socketThread_ = nullptr;  // no poll thread: nothing is taken
  }
}

void CEcatOverUDP::SetMaster(uint32_t master) {
  std::lock_guard<std::mutex> guard(lock_);
  if (master == master_) return;
  Forget();
  master_ = master;
}

void CEcatOverUDP::SetPortNumber(uint32_t port) {
  std::lock_guard<std::mutex> guard(lock_);
  port_ = port;
}

uint32_t CEcatOverUDP::GetPort() {
  std::lock_guard<std::mutex> guard(lock_);
  return port_;
}

uint32_t CEcatOverUDP::SetApi(const MasterApiUdpMailbox* api) {
  if (api == nullptr) return ECAT_E_INVALIDPOINTER;
  std::lock_guard<std::mutex> guard(lock_);
  api_ = *api;
  hasApi_ = true;
  return ECAT_S_NOERROR;
}

uint32_t CEcatOverUDP::RequestsHeld() {
  std::lock_guard<std::mutex> guard(lock_);
  uint32_t held = 0;
  for (const Request& r : requests_) held += r.slot != Slot::Free ? 1 : 0;
  return held;
}

// ---- bridge functions

uint32_t CEcatOverUDP::CheckSlaveFeatureByFixAddr(uint32_t master, uint16_t address, uint32_t feature,
                                                  uint8_t* supported) {
  return api_.CheckSlaveFeatureByFixAddr == nullptr ? ECAT_E_NOTIMPL
                                                    : api_.CheckSlaveFeatureByFixAddr(master, address, feature, supported);
}

uint32_t CEcatOverUDP::GetSlaveMailboxBridgeStateByFixAddr(uint32_t master, uint16_t address, uint16_t* state) {
  return api_.GetSlaveMailboxBridgeStateByFixAddr == nullptr
             ? ECAT_E_NOTIMPL
             : api_.GetSlaveMailboxBridgeStateByFixAddr(master, address, state);
}

uint32_t CEcatOverUDP::SetSlaveMailboxBridgeStateByFixAddr(uint32_t master, uint16_t address, uint16_t state) {
  return api_.SetSlaveMailboxBridgeStateByFixAddr == nullptr
             ? ECAT_E_NOTIMPL
             : api_.SetSlaveMailboxBridgeStateByFixAddr(master, address, state);
}

uint32_t CEcatOverUDP::InitSlaveMailBoxBridgeByFixAddr(uint32_t master, uint16_t address, const uint8_t* mailbox,
                                                       uint16_t length, uint8_t priority) {
  return api_.InitSlaveMailBoxBridgeByFixAddr == nullptr
             ? ECAT_E_NOTIMPL
             : api_.InitSlaveMailBoxBridgeByFixAddr(master, address, mailbox, length, priority);
}

uint32_t CEcatOverUDP::GetSlaveMailBoxBridgeDataByFixAddr(uint32_t master, uint16_t address, uint16_t room,
                                                          uint8_t* buffer, uint16_t* length) {
  return api_.GetSlaveMailBoxBridgeDataByFixAddr == nullptr
             ? ECAT_E_NOTIMPL
             : api_.GetSlaveMailBoxBridgeDataByFixAddr(master, address, room, buffer, length);
}

// ---- input

uint32_t CEcatOverUDP::ProcessInputData(uint32_t channelId, uint32_t, uint8_t datagram) {
  std::lock_guard<std::mutex> guard(lock_);
  if (socketThread_ == nullptr) return 0;
  if (master_ == 0 || !hasApi_) {
    socketThread_->ResetData(channelId, 0);
    return 0;
  }
  // Every complete unit: one left behind would wait for unrelated traffic.
  uint32_t taken = 0;
  uint32_t frameLength = 0;
  while (TakeUnit(channelId, datagram, unit_, &frameLength)) {
    taken = 1;
    if (frameLength != 0) Accept(channelId, datagram, unit_, frameLength);
  }
  return taken;
}

// One unit into `unit` (record head, then the frame at kGatewayRecordHead):
// true with *frameLength its frame's bytes, 0 for a unit dropped; false when
// no complete unit waits. The unit's bytes are cleared first, so nothing of
// an earlier one is ever handed on.
bool CEcatOverUDP::TakeUnit(uint32_t channelId, uint8_t datagram, uint8_t* unit, uint32_t* frameLength) {
  memset(unit, 0, kGatewayBufferSize);
  *frameLength = 0;
  CSocketThread* reactor = socketThread_;
  if (datagram != 0) {
    FSUdpRecordHead head{};
    uint32_t length = kGatewayRecordHead;
    if (reactor->PeekData(channelId, &head, &length) != kFsOk) return false;
    uint32_t waiting = 0;
    reactor->PeekData(channelId, nullptr, &waiting);
    if (head.length < kEtherCatHeader || head.length > kGatewayFrameMax) {
      // That record only: the reactor delimits them, the next is sound.
      reactor->ResetData(channelId, head.length > waiting ? 0 : kGatewayRecordHead + head.length);
      return true;
    }
    if (waiting < kGatewayRecordHead + head.length) return false;
    if (reactor->GetData(channelId, unit, kGatewayRecordHead + head.length) != kFsOk) return false;
    *frameLength = head.length;
    return true;
  }

  const uint64_t nowMs = NowMs();
  Stream& stream = *FindStream(channelId, true, nowMs);
  uint8_t header[kEtherCatHeader] = {};
  uint32_t length = kEtherCatHeader;
  const int32_t peeked = reactor->PeekData(channelId, header, &length);
  const uint32_t follows = Le16(header) & kLengthBits;
  if (peeked == kFsOk && kEtherCatHeader + follows > kGatewayFrameMax) {
    // Longer than any frame: nothing after it can be found again.
    CloseStream(stream);
    return false;
  }
  uint32_t waiting = 0;
  reactor->PeekData(channelId, nullptr, &waiting);
  if (peeked != kFsOk || waiting < kEtherCatHeader + follows) {
    if (waiting == 0) {
      stream.partialSinceMs = 0;
    } else if (stream.partialSinceMs == 0) {
      stream.partialSinceMs = nowMs;
      wake_.notify_all();  // the poll thread times it
    }
    return false;
  }
  if (reactor->GetData(channelId, unit + kGatewayRecordHead, kEtherCatHeader + follows) != kFsOk) return false;
  stream.partialSinceMs = 0;
  *frameLength = kEtherCatHeader + follows;
  return true;
}

// A complete unit: checked, then handed to the bridge or queued; dropped
// without answer when it is no mailbox request the slave can take.
void CEcatOverUDP::Accept(uint32_t channelId, uint8_t datagram, const uint8_t* unit, uint32_t frameLength) {
  const uint8_t* frame = unit + kGatewayRecordHead;
  if (frameLength < kEtherCatHeader + kMailboxHeader) return;
  if ((frame[1] >> 4) != kGatewayFrameTypeMailbox) return;
  // The mailbox must be all there: its header's length alone decides how
  // many bytes go to the slave.
  const uint32_t mailbox = kMailboxHeader + Le16(frame + 2);
  if (mailbox > frameLength - kEtherCatHeader) return;
  // Nor a mailbox too short to be a message: the slave could only answer it
  // with a mailbox error, which reaches no one.
  if (Le16(frame + 2) < LeastMailboxData(frame[7] & 0x0Fu)) return;
  const uint16_t station = Le16(frame + 4);
  uint8_t supported = 0;
  if (Failed(CheckSlaveFeatureByFixAddr(master_, station, kGatewayFeatureBridge, &supported)) || supported == 0)
    return;

  Request* free = nullptr;
  uint32_t held = 0;
  bool busy = false;
  for (Request& r : requests_) {
    if (r.slot == Slot::Free) {
      if (free == nullptr) free = &r;
    } else if (r.station == station) {
      busy = busy || r.slot == Slot::InFlight;
      held += r.slot == Slot::Waiting ? 1 : 0;
    }
  }
  if (free == nullptr || held >= kGatewayQueuedPerSlave) return;  // flood: dropped
  free->slot = Slot::Waiting;
  free->datagram = datagram;
  free->station = station;
  free->channel = channelId;
  free->order = ++arrivals_;
  memcpy(free->unit, unit, kGatewayRecordHead + frameLength);
  memset(free->unit + kGatewayRecordHead + frameLength, 0, kGatewayFrameMax - frameLength);
  if (!busy) StartNext(station);
}

// The oldest waiting request of the slave to the bridge; those the bridge
// refuses are dropped in turn.
void CEcatOverUDP::StartNext(uint16_t station) {
  for (;;) {
    Request* next = nullptr;
    for (Request& r : requests_) {
      if (r.slot == Slot::Waiting && r.station == station && (next == nullptr || r.order < next->order)) next = &r;
    }
    if (next == nullptr || Start(*next)) return;
    next->slot = Slot::Free;
  }
}

bool CEcatOverUDP::Start(Request& request) {
  const uint8_t* frame = request.unit + kGatewayRecordHead;
  uint16_t state = 0;
  if (Failed(GetSlaveMailboxBridgeStateByFixAddr(master_, request.station, &state))) return false;
  // An answer nobody fetched would be taken for this request's.
  if (state == kGatewayBridgeAnswer &&
      Failed(SetSlaveMailboxBridgeStateByFixAddr(master_, request.station, kGatewayBridgeIdle)))
    return false;
  const uint16_t size = static_cast<uint16_t>(kMailboxHeader + Le16(frame + 2));
  if (Failed(InitSlaveMailBoxBridgeByFixAddr(master_, request.station, frame + 2, size,
                                             static_cast<uint8_t>(frame[6] >> 6))))
    return false;
  request.slot = Slot::InFlight;
  request.deadlineMs = NowMs() + kGatewayAnswerMs;
  wake_.notify_all();
  return true;
}

// ---- poll thread

void CEcatOverUDP::Run() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stop_) {
    const uint64_t nowMs = NowMs();
    Poll(nowMs);
    bool inFlight = false, partial = false;
    for (const Request& r : requests_) inFlight = inFlight || r.slot == Slot::InFlight;
    for (const Stream& s : streams_) partial = partial || (s.channel != 0 && s.partialSinceMs != 0);
    if (inFlight) {
      wake_.wait_for(guard, std::chrono::milliseconds(kGatewayPollMs));
    } else if (partial) {
      wake_.wait_for(guard, std::chrono::milliseconds(kGatewayPartialFrameMs / 4));
    } else {
      wake_.wait(guard);
    }
  }
}

void CEcatOverUDP::Poll(uint64_t nowMs) {
  for (Request& r : requests_) {
    if (r.slot != Slot::InFlight) continue;
    uint16_t state = 0;
    const bool failed = Failed(GetSlaveMailboxBridgeStateByFixAddr(master_, r.station, &state));
    if (!failed && state == kGatewayBridgeAnswer) {
      Answer(r);
    } else if (!failed && nowMs <= r.deadlineMs) {
      continue;  // still waiting; never handed over twice
    }
    // Answered, failed or given up (the bridge state is left as it is).
    r.slot = Slot::Free;
    StartNext(r.station);
  }
  for (Stream& s : streams_) {
    if (s.channel != 0 && s.partialSinceMs != 0 && nowMs - s.partialSinceMs > kGatewayPartialFrameMs) CloseStream(s);
  }
}

void CEcatOverUDP::Answer(Request& request) {
  uint8_t* frame = request.unit + kGatewayRecordHead;
  uint16_t length = 0;
  if (Failed(GetSlaveMailBoxBridgeDataByFixAddr(master_, request.station, kGatewayAnswerRoom, frame + 2, &length)) ||
      Failed(SetSlaveMailboxBridgeStateByFixAddr(master_, request.station, kGatewayBridgeIdle)) ||
      length > kGatewayAnswerRoom)
    return;
  PutLe16(frame, static_cast<uint16_t>((Le16(frame) & ~kLengthBits) | (length & kLengthBits)));
  if (request.datagram != 0) {
    // The reactor sends the record to the address it came from.
    FSUdpRecordHead head{};
    memcpy(&head, request.unit, kGatewayRecordHead);
    head.length = kEtherCatHeader + length;
    head.sent = 0;
    memcpy(request.unit, &head, kGatewayRecordHead);
    socketThread_->PostData(request.channel, request.unit, kGatewayRecordHead + head.length);
  } else {
    socketThread_->PostData(request.channel, frame, kEtherCatHeader + length);
  }
}

// ---- connections

void CEcatOverUDP::AcceptStream(uint32_t channelId) {
  std::lock_guard<std::mutex> guard(lock_);
  if (socketThread_ != nullptr) FindStream(channelId, true, NowMs());
}

void CEcatOverUDP::ChannelClosed(uint32_t channelId) {
  std::lock_guard<std::mutex> guard(lock_);
  Stream* stream = FindStream(channelId, false, 0);
  if (stream != nullptr) *stream = Stream{};
}

// The connection's entry, added when asked for (never null then): a free
// one, else the least recently active connection is closed for it.
CEcatOverUDP::Stream* CEcatOverUDP::FindStream(uint32_t channelId, bool add, uint64_t nowMs) {
  Stream* oldest = nullptr;
  Stream* free = nullptr;
  for (Stream& s : streams_) {
    if (s.channel == channelId) {
      if (add) s.lastMs = nowMs;
      return &s;
    }
    if (s.channel == 0) {
      if (free == nullptr) free = &s;
    } else if (oldest == nullptr || s.lastMs < oldest->lastMs) {
      oldest = &s;
    }
  }
  if (!add) return nullptr;
  if (free == nullptr) {
    CloseStream(*oldest);
    free = oldest;
  }
  *free = Stream{channelId, nowMs, 0};
  return free;
}

void CEcatOverUDP::CloseStream(Stream& stream) {
  socketThread_->ResetData(stream.channel, 0);
  socketThread_->CloseChannel(stream.channel);
  stream = Stream{};
}

void CEcatOverUDP::Forget() {
  for (Request& r : requests_) r.slot = Slot::Free;
  for (Stream& s : streams_) s = Stream{};
}
