/* Test support: a notification sink of the socket reactor that records what
 * it is told, lets a test wait for a report, and runs optional hooks on the
 * reactor thread (to answer from inside a report, as the connection server
 * does).
 *
 * Recording allocates nothing once made (the event list is reserved; reports
 * beyond it are counted, not kept), so a test can count the reactor thread's
 * allocations. Idle reports are only counted (and wake a waiting test).
 * Hooks are set before the reactor starts and run without the sink's lock. */
#ifndef ECATMRPC_TESTS_RECORDING_NOTIFY_H
#define ECATMRPC_TESTS_RECORDING_NOTIFY_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "socket/fsocket.h"

struct FsEvent {
  enum Kind : uint8_t { kFail, kOperation, kAccept, kConnect, kRead, kWrite, kClose };
  Kind kind;
  uint32_t channel;  /* channel id; the port for kAccept; the code for kOperation */
  uint64_t value;    /* error, argument, accepted channel, bytes, graceful flag */
  std::thread::id thread;
};

class RecordingNotify : public CSocketThreadNotify {
 public:
  explicit RecordingNotify(size_t capacity = 1u << 18) { events_.reserve(capacity); }

  void OnFail(uint32_t channelId, int32_t error) override;
  void OnIdle(uint32_t channelId) override;
  void OnOperation(int32_t code, uint64_t argument) override;
  void OnAccept(uint16_t port, uint32_t channelId, const sockaddr_in& peer) override;
  void OnConnect(uint32_t channelId) override;
  void OnRead(uint32_t channelId, uint32_t bytesWaiting) override;
  void OnWrite(uint32_t channelId, uint32_t bytesPending) override;
  void OnCloseChannel(uint32_t channelId, uint8_t graceful) override;

  /* Waits until test holds for the events so far (a bound only a hang
   * exceeds); false when it never did. */
  bool WaitFor(const std::function<bool(const std::vector<FsEvent>&)>& test, int seconds = 60);
  /* The first event of kind for channel (channel ~0u: any), waited for. */
  bool WaitForEvent(FsEvent::Kind kind, uint32_t channel, FsEvent* found = nullptr, int seconds = 60);
  std::vector<FsEvent> Events();
  size_t Count(FsEvent::Kind kind, uint32_t channel);

  /* Hooks, run on the reactor thread after the report is recorded. */
  std::function<void(uint32_t channel, uint32_t bytesWaiting)> onRead;
  std::function<void(uint32_t channel, uint32_t bytesPending)> onWrite;
  std::function<void(uint32_t channel)> onIdle;

  std::atomic<size_t> idleReports{0};
  std::atomic<size_t> lost{0};  /* reports beyond the reserved list */

 private:
  void Record(FsEvent::Kind kind, uint32_t channel, uint64_t value);

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<FsEvent> events_;
};

#endif
