// The frame pipe (ecat_pipe.h).
#include "pipe/ecat_pipe.h"

#include <time.h>

#include <algorithm>
#include <new>

namespace {

// The reactor's clock: CLOCK_MONOTONIC in microseconds.
uint64_t NowMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// Body bytes of a frame being read that count as activity.
constexpr uint32_t kProgressBytes = 64u << 10;

}  // namespace

CEcatRequestCharge::CEcatRequestCharge(std::shared_ptr<EcatHeldRequests> own, std::shared_ptr<EcatHeldRequests> total,
                                       uint64_t bytes)
    : own_(std::move(own)), total_(std::move(total)), bytes_(bytes) {
  for (EcatHeldRequests* held : {own_.get(), total_.get()}) {
    if (held == nullptr) continue;
    held->bytes.fetch_add(bytes_, std::memory_order_relaxed);
    held->frames.fetch_add(1, std::memory_order_relaxed);
  }
}

CEcatRequestCharge::~CEcatRequestCharge() {
  for (EcatHeldRequests* held : {own_.get(), total_.get()}) {
    if (held == nullptr) continue;
    held->bytes.fetch_sub(bytes_, std::memory_order_relaxed);
    held->frames.fetch_sub(1, std::memory_order_relaxed);
  }
}

CEcatPipe::CEcatPipe(uint32_t channelId)
    : lastActivity_(NowMicroseconds()), lastCommand_(lastActivity_), channelId_(channelId) {}

CEcatPipe::~CEcatPipe() { ReleaseAll(); }

uint32_t CEcatPipe::Fail() {
  failed_ = true;
  state_ = 1;
  bodyReceived_ = 0;
  ReleaseCharge();
  socketThread_->CloseChannel(channelId_);
  return 0;
}

bool CEcatPipe::GrowBody(uint32_t needed) {
  if (needed <= bodyCapacity_) return true;
  // Doubling, bounded by the announced size (at most kPipeMaxBodySize, so
  // the product stays far below 2^32).
  const uint32_t doubled = std::max(bodyCapacity_ * 2, kPipeBodyStartSize);
  const uint32_t capacity = std::max(needed, std::min(doubled, bodyExpected_));
  auto* body = static_cast<uint8_t*>(EcatRPCRealloc(body_, capacity));
  if (body == nullptr) return false;
  body_ = body;
  bodyCapacity_ = capacity;
  return true;
}

void CEcatPipe::FreeBody() {
  EcatRPCFree(body_);
  body_ = nullptr;
  bodyCapacity_ = 0;
}

bool CEcatPipe::MayStart(uint32_t size) const {
  const uint64_t own = held_->bytes.load(std::memory_order_relaxed);
  const uint32_t frames = held_->frames.load(std::memory_order_relaxed);
  if (frames >= kRpcQueuePerChannel || own + size > kRpcRequestBytesPerConnection) return false;
  if (heldTotal_ == nullptr) return true;
  if (frames != 0 && heldTotal_->frames.load(std::memory_order_relaxed) >= kRpcQueueTotal) return false;
  const uint64_t total = heldTotal_->bytes.load(std::memory_order_relaxed);
  // Its own small allowance, the shared pool, or the whole pool when no
  // other connection holds anything (a largest frame always gets in).
  return own + size <= kRpcRequestBytesFree || total + size <= kRpcRequestBytesTotal || total == own;
}

void CEcatPipe::ReleaseCharge() {
  charge_.reset();
  reading_.store(false, std::memory_order_relaxed);
}

void CEcatPipe::Alive() { lastCommand_.store(NowMicroseconds(), std::memory_order_relaxed); }

bool CEcatPipe::MayTake() const { return state_ == 0 || MayStart(waitingSize_); }

uint32_t CEcatPipe::ProcessInputData(uint32_t bytesWaiting) {
  if (socketThread_ == nullptr) return 0;
  lastActivity_ = NowMicroseconds();
  if (bytesWaiting == 0 || failed_) return 0;
  uint32_t consumed = 0;
  for (;;) {
    const uint32_t left = bytesWaiting - consumed;
    if (state_ == 1) {
      if (left <= kPipeHeaderSize) return consumed != 0;
      EcatPipeHeader header;
      uint32_t length = kPipeHeaderSize;
      if (socketThread_->PeekData(channelId_, &header, &length) != kFsOk) return Fail();
      if (header.marker != marker_) {
        header.type = __builtin_bswap32(header.type);
        header.tag = __builtin_bswap32(header.tag);
        header.size = __builtin_bswap32(header.size);
      }
      const bool data = header.type == kPipeFrameData && header.size != 0;
      if (data && header.size > kPipeMaxBodySize) return Fail();
      // Over a budget the frame waits in the channel, header and all (the
      // connection server stops reading it until commands have run).
      if (data && !MayStart(header.size)) {
        waitingSize_ = header.size;
        return consumed != 0;
      }
      waitingSize_ = 0;
      EcatPipeHeader taken;  // as peeked; the converted words stay in header
      if (socketThread_->GetData(channelId_, &taken, kPipeHeaderSize) != kFsOk) return Fail();
      consumed += kPipeHeaderSize;
      // A keep-alive or empty frame: dropped, and the bytes behind it are
      // read now (waiting for more data would leave a request that came in
      // the same segment unanswered).
      if (!data) continue;
      try {
        charge_ = std::make_shared<CEcatRequestCharge>(held_, heldTotal_, header.size);
        reading_.store(true, std::memory_order_relaxed);
      } catch (const std::bad_alloc&) {
        return Fail();
      }
      bodyReceived_ = 0;
      bodyExpected_ = header.size;
      currentTag_ = header.tag;
      state_ = 0;
    } else {
      const uint32_t chunk = std::min({left, bodyExpected_ - bodyReceived_, kFsMaxIo});
      if (!GrowBody(bodyReceived_ + chunk)) return Fail();
      if (socketThread_->GetData(channelId_, body_ + bodyReceived_, chunk) != kFsOk) return Fail();
      consumed += chunk;
      // A large frame coming in steadily is no idle connection: each
      // kProgressBytes of its body count as a command for the idle time (a
      // client trickling bytes into it does not).
      if ((bodyReceived_ + chunk) / kProgressBytes != bodyReceived_ / kProgressBytes) Alive();
      bodyReceived_ += chunk;
      if (bodyReceived_ == bodyExpected_ && !CompleteFrame()) return Fail();
    }
    if (consumed == bytesWaiting) return 1;
  }
}

bool CEcatPipe::CompleteFrame() {
  CEcatBlob* blob = nullptr;
  if (bodyCapacity_ > kPipeBodyKeptSize) {
    // A large body becomes the blob as it is (cut to its size): no second
    // copy of it is ever resident.
    auto* exact = static_cast<uint8_t*>(EcatRPCRealloc(body_, bodyExpected_));
    if (exact == nullptr) return false;
    body_ = exact;
    bodyCapacity_ = bodyExpected_;
    blob = CEcatBlob::Adopt(body_, bodyExpected_);
    if (blob == nullptr) return false;
    body_ = nullptr;
    bodyCapacity_ = 0;
  } else {
    blob = CEcatBlob::FromBytes(body_, bodyExpected_);
    if (blob == nullptr) return false;
  }
  try {
    received_.push_back({currentTag_, blob, std::move(charge_)});
  } catch (const std::bad_alloc&) {
    blob->Release();
    return false;
  }
  ReleaseCharge();
  bodyReceived_ = 0;
  state_ = 1;
  Alive();
  return true;
}

uint32_t CEcatPipe::SendData(CEcatBlob* blob, uint32_t tag) {
  // Stamped before the answer counts as unsent: the idle check never sees
  // a new answer beside an old stamp.
  Alive();
  {
    std::lock_guard<std::recursive_mutex> guard(outputLock_);
    try {
      auto item = std::make_shared<OutputItem>();
      item->header = {marker_, kPipeFrameData, tag, blob->Size()};
      blob->AddRef();
      item->blob = blob;
      output_.push_back(std::move(item));
    } catch (const std::bad_alloc&) {
      return 0;
    }
    CountUnsent(int64_t{kPipeHeaderSize} + blob->Size());
  }
  SendData();
  return 1;
}

uint32_t CEcatPipe::SendData() {
  std::lock_guard<std::recursive_mutex> guard(outputLock_);
  if (socketThread_ == nullptr) return 0;
  // Headers and pieces go on while the channel takes them whole: a large
  // answer fills the channel's send buffer per pass, not one piece of it.
  uint32_t posted = 0;
  while (!output_.empty()) {
    const std::shared_ptr<OutputItem> item = output_.front();
    if (item->headerPending) {
      if (socketThread_->PostData(channelId_, &item->header, kPipeHeaderSize) != kFsOk) break;
      item->headerPending = false;
      CountUnsent(-int64_t{kPipeHeaderSize});
      posted = 1;
    }
    const uint32_t size = item->blob->Size();
    const uint32_t piece = std::min(size - item->bodySent, kPipePieceSize);
    if (piece != 0 && socketThread_->PostData(channelId_, item->blob->Data() + item->bodySent, piece) != kFsOk) break;
    item->bodySent += piece;
    CountUnsent(-int64_t{piece});
    posted |= piece != 0 ? 1u : 0u;
    if (item->bodySent == size) output_.pop_front();
  }
  // A client reading a large answer is no idle one.
  if (posted != 0) Alive();
  return posted;
}

void CEcatPipe::CountUnsent(int64_t bytes) {
  unsent_.fetch_add(static_cast<uint64_t>(bytes), std::memory_order_relaxed);
  if (unsentTotal_ != nullptr) unsentTotal_->fetch_add(static_cast<uint64_t>(bytes), std::memory_order_relaxed);
}

int32_t CEcatPipe::SendDummy() {
  if (socketThread_ == nullptr) return kFsFailed;
  const EcatPipeHeader header{marker_, kPipeFrameKeepAlive, 0, 0};
  return socketThread_->PostData(channelId_, &header, kPipeHeaderSize);
}

CEcatBlob* CEcatPipe::TakeFrame(uint32_t index, uint32_t* tag) { return TakeFrame(index, tag, nullptr); }

CEcatBlob* CEcatPipe::TakeFrame(uint32_t index, uint32_t* tag, std::shared_ptr<CEcatRequestCharge>* charge) {
  if (index >= received_.size()) return nullptr;
  ReceivedFrame frame = std::move(received_[index]);
  received_.erase(received_.begin() + index);
  if (tag != nullptr) *tag = frame.tag;
  if (charge != nullptr) *charge = std::move(frame.charge);
  return frame.body;
}

size_t CEcatPipe::GetOutputCount() {
  std::lock_guard<std::recursive_mutex> guard(outputLock_);
  return output_.size();
}

void CEcatPipe::ReleaseAll() {
  for (const ReceivedFrame& frame : received_) frame.body->Release();
  received_.clear();
  {
    std::lock_guard<std::recursive_mutex> guard(outputLock_);
    output_.clear();
    CountUnsent(-static_cast<int64_t>(unsent_.load(std::memory_order_relaxed)));
  }
  FreeBody();
  ReleaseCharge();
  bodyReceived_ = 0;
  bodyExpected_ = 0;
  state_ = 1;
}
