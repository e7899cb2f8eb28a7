// Test support: the recording notification sink (recording_notify.h).
#include "recording_notify.h"

#include <chrono>

// Appends only while the reserved capacity lasts, so push_back never reallocates; a report past
// that raises lost and stays invisible to WaitFor, Events and Count.
void RecordingNotify::Record(FsEvent::Kind kind, uint32_t channel, uint64_t value) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (events_.size() < events_.capacity())
      events_.push_back({kind, channel, value, std::this_thread::get_id()});
    else
      ++lost;
  }
  changed_.notify_all();
}

void RecordingNotify::OnFail(uint32_t channelId, int32_t error) {
  // Going through uint32_t stops sign extension: -1 is stored as 0xFFFFFFFF, not as 64 one bits.
  Record(FsEvent::kFail, channelId, static_cast<uint64_t>(static_cast<uint32_t>(error)));
}

void RecordingNotify::OnIdle(uint32_t channelId) {
  // Unlike onRead and onWrite, this hook runs before its report is counted, so a raised count
  // means the hook has returned.
  if (onIdle) onIdle(channelId);
  {
    // The counter is atomic, but raising it under the lock keeps a waiter from missing the wake-up
    // between its test and its sleep.
    std::lock_guard<std::mutex> guard(lock_);
    ++idleReports;
  }
  changed_.notify_all();
}

void RecordingNotify::OnOperation(int32_t code, uint64_t argument) {
  Record(FsEvent::kOperation, static_cast<uint32_t>(code), argument);
}

void RecordingNotify::OnAccept(uint16_t port, uint32_t channelId, const sockaddr_in&) {
  Record(FsEvent::kAccept, port, channelId);
}

void RecordingNotify::OnConnect(uint32_t channelId) { Record(FsEvent::kConnect, channelId, 0); }

void RecordingNotify::OnRead(uint32_t channelId, uint32_t bytesWaiting) {
  Record(FsEvent::kRead, channelId, bytesWaiting);
  if (onRead) onRead(channelId, bytesWaiting);
}

void RecordingNotify::OnWrite(uint32_t channelId, uint32_t bytesPending) {
  Record(FsEvent::kWrite, channelId, bytesPending);
  if (onWrite) onWrite(channelId, bytesPending);
}

void RecordingNotify::OnCloseChannel(uint32_t channelId, uint8_t graceful) {
  Record(FsEvent::kClose, channelId, graceful);
}

bool RecordingNotify::WaitFor(const std::function<bool(const std::vector<FsEvent>&)>& test, int seconds) {
  std::unique_lock<std::mutex> guard(lock_);
  // The test runs with lock_ held, so it must not call Events or Count, which would lock the same
  // mutex again.
  return changed_.wait_for(guard, std::chrono::seconds(seconds), [&] { return test(events_); });
}

// Scans from the first event on each wake-up, so an old match returns at once; on time-out, found
// is left untouched.
bool RecordingNotify::WaitForEvent(FsEvent::Kind kind, uint32_t channel, FsEvent* found, int seconds) {
  return WaitFor(
      [&](const std::vector<FsEvent>& events) {
        for (const FsEvent& e : events) {
          if (e.kind != kind || (channel != ~0u && e.channel != channel)) continue;
          if (found != nullptr) *found = e;
          return true;
        }
        return false;
      },
      seconds);
}

std::vector<FsEvent> RecordingNotify::Events() {
  std::lock_guard<std::mutex> guard(lock_);
  return events_;
}

// Here ~0u is no wildcard: the channel must match exactly.
size_t RecordingNotify::Count(FsEvent::Kind kind, uint32_t channel) {
  std::lock_guard<std::mutex> guard(lock_);
  size_t count = 0;
  for (const FsEvent& e : events_)
    if (e.kind == kind && e.channel == channel) ++count;
  return count;
}
