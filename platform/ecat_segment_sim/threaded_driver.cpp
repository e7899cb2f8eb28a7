#include "ecat_segment_sim/threaded_driver.h"

#include <pthread.h>
#include <sched.h>

#include <cstring>

#include "frame_exchange.h"

namespace ecatsim {
namespace {

using Clock = std::chrono::steady_clock;

// The driver whose callback this thread is running, if any: Close and
// SetCallback from inside the callback must not wait for themselves.
thread_local const void* tInCallbackOf = nullptr;

// The segment thread wakes at least this often to move the segment's clock
// on, so timed AL transitions finish without frames.
constexpr auto kIdleTick = std::chrono::milliseconds(1);

// The segment thread plays the slaves and the receive thread a network
// card's receive path, which answer within microseconds whatever the host
// does. The master's threads run SCHED_FIFO where allowed (root): a stand-in
// on ordinary threads then falls silent for tens of milliseconds on a busy
// machine, and the master rightly takes a silent bus for one gone. So both
// run ahead as the real ones do: the slaves above every master thread (as the
// responder of the veth runs does), the receive path at the priority of the
// master's own frame receive thread. Elsewhere they stay as they are.
void RunAhead(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace

ThreadedDriver::ThreadedDriver(Segment& segment, std::chrono::nanoseconds latency)
    : segment_(segment), latency_(latency), start_(Clock::now()) {
  table_.Open = [](void* user, const EcatDrvChar* name, uint16_t channel) -> uint32_t {
    if (name == nullptr) return ECAT_E_INVALIDPOINTER;
    if (channel > 1) return ECAT_E_INVALIDARG;
    ThreadedDriver& d = Of(user);
    std::lock_guard<std::mutex> guard(d.mutex_);
    d.opened_[channel] = true;
    return ECAT_S_NOERROR;
  };
  table_.Close = [](void* user) -> uint32_t { return Of(user).Close(); };
  table_.IsOpened = [](void* user, uint8_t* opened) -> uint32_t {
    if (opened == nullptr) return ECAT_E_INVALIDPOINTER;
    ThreadedDriver& d = Of(user);
    std::lock_guard<std::mutex> guard(d.mutex_);
    *opened = d.opened_[0] ? 1 : 0;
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
    ThreadedDriver& d = Of(user);
    std::lock_guard<std::mutex> guard(d.mutex_);
    *statistics = d.stats_;
    return ECAT_S_NOERROR;
  };
  table_.ResetStatistics = [](void* user) -> uint32_t {
    ThreadedDriver& d = Of(user);
    std::lock_guard<std::mutex> guard(d.mutex_);
    d.stats_ = {};
    return ECAT_S_NOERROR;
  };
  table_.GetLinkState = [](void* user, uint8_t* up) -> uint32_t {
    if (up == nullptr) return ECAT_E_INVALIDPOINTER;
    ThreadedDriver& d = Of(user);
    std::lock_guard<std::mutex> segmentGuard(d.segmentMutex_);
    std::lock_guard<std::mutex> guard(d.mutex_);
    *up = d.linkUp_.load() && !d.faults_.LinkDownAt(d.sent_) ? 1 : 0;
    return ECAT_S_NOERROR;
  };
  table_.GetAdaptersList = &ListSimAdapter;
  table_.IsAvailable = &SimAdapterAvailable;
  table_.SetCallback = [](void* user, EcatDrvRecvCallback callback, void* callbackUser) -> uint32_t {
    return Of(user).SetCallback(callback, callbackUser);
  };
  table_.UserData = this;
  segmentThread_ = std::thread([this] {
    RunAhead(kSegmentPriority);
    SegmentLoop();
  });
  receiveThread_ = std::thread([this] {
    RunAhead(kReceivePriority);
    ReceiveLoop();
  });
}

ThreadedDriver::~ThreadedDriver() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stop_ = true;
  }
  toSegment_.notify_all();
  toReceiver_.notify_all();
  segmentThread_.join();
  receiveThread_.join();
}

uint64_t ThreadedDriver::MonotonicNs() const {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count());
}

SimStatus ThreadedDriver::AddFault(const FaultRule& rule) {
  std::lock_guard<std::mutex> guard(segmentMutex_);
  return faults_.Add(rule, segment_.SlaveCount());
}

void ThreadedDriver::SeedFaults(uint64_t seed) {
  std::lock_guard<std::mutex> guard(segmentMutex_);
  faults_.Seed(seed);
}

bool ThreadedDriver::Capture(const char* path) {
  std::lock_guard<std::mutex> guard(segmentMutex_);
  return pcap_.Open(path);
}

bool ThreadedDriver::StopCapture() {
  std::lock_guard<std::mutex> guard(segmentMutex_);
  return pcap_.Close();
}

std::size_t ThreadedDriver::InFlight() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::size_t n = inbox_.count + (processing_ ? 1 : 0);
  for (bool used : answerUsed_) n += used ? 1 : 0;
  return n;
}

uint32_t ThreadedDriver::Send(const uint8_t* frame, uint16_t length, uint16_t channel) {
  if (frame == nullptr) return ECAT_E_INVALIDPOINTER;
  std::lock_guard<std::mutex> segmentGuard(segmentMutex_);  // the rules
  std::lock_guard<std::mutex> guard(mutex_);
  if (channel > 1 || length > kMaxFrameSize) {
    ++stats_.sendErrors;
    return ECAT_E_INVALIDARG;
  }
  const uint32_t number = sent_++;
  Frame* f = nullptr;
  if (opened_[channel] && linkUp_.load() && !faults_.LinkDownAt(number)) f = inbox_.Push();
  if (f == nullptr) {
    ++stats_.sendErrors;
    return ECAT_E_CANTSENDFRAME;
  }
  std::memcpy(f->bytes.data(), frame, length);
  f->length = length;
  f->channel = channel;
  f->number = number;
  f->epoch = epoch_;
  ++stats_.framesSent;
  stats_.bytesSent += length;
  toSegment_.notify_one();
  toReceiver_.notify_one();  // a held answer may be released by this frame
  return ECAT_S_NOERROR;
}

void ThreadedDriver::SegmentLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (inbox_.count == 0) {
      toSegment_.wait_for(lock, kIdleTick);
      lock.unlock();
      {
        std::lock_guard<std::mutex> segmentGuard(segmentMutex_);
        const uint64_t t = MonotonicNs();
        if (t > segment_.Now()) segment_.Advance(t - segment_.Now());
      }
      lock.lock();
      continue;
    }
    Frame& next = inbox_.Front();
    std::memcpy(work_.bytes.data(), next.bytes.data(), next.length);
    work_.length = next.length;
    work_.channel = next.channel;
    work_.number = next.number;
    work_.epoch = next.epoch;
    inbox_.Pop();
    processing_ = true;
    lock.unlock();
    ExchangeResult r;
    {
      std::lock_guard<std::mutex> segmentGuard(segmentMutex_);
      const uint64_t t = MonotonicNs();
      if (t > segment_.Now()) segment_.Advance(t - segment_.Now());
      faults_.BeforeFrame(segment_, work_.number);
      r = ExchangeFrame(segment_, faults_, pcap_, work_.number, t, static_cast<uint64_t>(latency_.count()),
                        work_.bytes.data(), work_.length, work_.channel);
    }
    const Clock::time_point due = Clock::now() + latency_ + std::chrono::nanoseconds(r.fate.delayNs);
    lock.lock();
    processing_ = false;
    // Answers to frames sent before a Close are dropped.
    if (!r.answered || work_.epoch != epoch_) continue;
    for (int copy = 0; copy < (r.fate.duplicate ? 2 : 1); ++copy) {
      std::size_t i = 0;
      while (i < kQueueDepth && answerUsed_[i]) ++i;
      if (i == kQueueDepth) {
        ++stats_.receiveErrors;  // no room: the answer is lost
        break;
      }
      Frame& a = answers_[i];
      answerUsed_[i] = true;
      std::memcpy(a.bytes.data(), work_.bytes.data(), r.length);
      a.length = r.length;
      a.channel = r.channel;
      a.number = work_.number;
      a.epoch = work_.epoch;
      a.holdUntil = work_.number + r.fate.holdFrames + 1;
      a.due = due;
    }
    toReceiver_.notify_one();
  }
}

ThreadedDriver::Frame* ThreadedDriver::DueAnswer(Clock::time_point now, Clock::time_point* next) {
  // Earliest due first, a held answer behind the others of its time, then
  // frame order.
  Frame* best = nullptr;
  for (std::size_t i = 0; i < kQueueDepth; ++i) {
    if (!answerUsed_[i] || answers_[i].holdUntil > sent_) continue;
    Frame& a = answers_[i];
    const bool aHeld = a.holdUntil > a.number + 1;
    if (best == nullptr || a.due < best->due ||
        (a.due == best->due && (aHeld < (best->holdUntil > best->number + 1) ||
                                (aHeld == (best->holdUntil > best->number + 1) && a.number < best->number)))) {
      best = &a;
    }
  }
  if (best != nullptr && best->due > now) {
    if (best->due < *next) *next = best->due;
    return nullptr;
  }
  return best;
}

void ThreadedDriver::ReceiveLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    Clock::time_point next = Clock::time_point::max();
    if (DueAnswer(Clock::now(), &next) == nullptr) {
      if (next == Clock::time_point::max()) {
        toReceiver_.wait(lock);
      } else {
        toReceiver_.wait_until(lock, next);
      }
      continue;
    }
    // Take the callback lock first (lock order), then look again: a Close
    // in between empties the queue.
    lock.unlock();
    std::unique_lock<std::mutex> callbackLock(callbackMutex_);
    lock.lock();
    Clock::time_point ignored = Clock::time_point::max();
    Frame* due = DueAnswer(Clock::now(), &ignored);
    if (due == nullptr || stop_) continue;
    answerUsed_[static_cast<std::size_t>(due - answers_.data())] = false;
    if (callback_ == nullptr || due->channel != 0) {
      Frame* slot = polled_[due->channel].Push();
      if (slot == nullptr) {
        ++stats_.receiveErrors;
      } else {
        *slot = *due;
      }
      continue;
    }
    std::memcpy(delivering_.bytes.data(), due->bytes.data(), due->length);
    delivering_.length = due->length;
    delivering_.channel = due->channel;
    ++stats_.framesReceived;
    stats_.bytesReceived += due->length;
    lock.unlock();
    tInCallbackOf = this;
    callback_(callbackUser_, delivering_.bytes.data(), delivering_.length, delivering_.channel);
    tInCallbackOf = nullptr;
    callbackLock.unlock();
    lock.lock();
  }
}

uint32_t ThreadedDriver::Receive(uint8_t* buffer, uint16_t size, uint16_t* length, uint16_t* channel) {
  if (buffer == nullptr || length == nullptr || channel == nullptr) return ECAT_E_INVALIDPOINTER;
  if (*channel > 1) return ECAT_E_INVALIDARG;
  std::lock_guard<std::mutex> guard(mutex_);
  Ring& ring = polled_[*channel];
  if (ring.count == 0) {
    *length = 0;
    return ECAT_S_NOMOREITEMS;
  }
  Frame& f = ring.Front();
  if (f.length > size) {
    ++stats_.receiveErrors;
    return ECAT_E_BUFFERSIZE;
  }
  std::memcpy(buffer, f.bytes.data(), f.length);
  *length = f.length;
  ++stats_.framesReceived;
  stats_.bytesReceived += f.length;
  ring.Pop();
  return ECAT_S_NOERROR;
}

uint32_t ThreadedDriver::Close() {
  // Once this returns no callback runs: a callback under way is waited for
  // (unless it is the caller).
  std::unique_lock<std::mutex> callbackLock(callbackMutex_, std::defer_lock);
  if (tInCallbackOf != this) callbackLock.lock();
  std::lock_guard<std::mutex> guard(mutex_);
  opened_[0] = opened_[1] = false;
  ++epoch_;
  inbox_.head = inbox_.count = 0;
  for (Ring& ring : polled_) ring.head = ring.count = 0;
  answerUsed_.fill(false);
  callback_ = nullptr;
  callbackUser_ = nullptr;
  return ECAT_S_NOERROR;
}

uint32_t ThreadedDriver::SetCallback(EcatDrvRecvCallback callback, void* user) {
  std::unique_lock<std::mutex> callbackLock(callbackMutex_, std::defer_lock);
  if (tInCallbackOf != this) callbackLock.lock();
  callback_ = callback;
  callbackUser_ = user;
  return ECAT_S_NOERROR;
}

}  // namespace ecatsim
