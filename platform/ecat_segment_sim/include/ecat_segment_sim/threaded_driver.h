// The segment behind the driver table in threaded mode: the segment runs on
// a thread of its own on monotonic time, answers reach the master from a
// receive thread after a set latency. As with the built-in frame driver, the
// callback gets channel 0's answers; channel 1's (and channel 0's while no
// callback is set) wait in the receive slot, polled per channel. Every
// operation may be called from any thread.
#ifndef ECAT_SEGMENT_SIM_THREADED_DRIVER_H
#define ECAT_SEGMENT_SIM_THREADED_DRIVER_H

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "ecat_segment_sim/faults.h"
#include "ecat_segment_sim/pcap.h"
#include "ecat_segment_sim/segment.h"
#include "ecatmqel/ecat_driver.h"

namespace ecatsim {

class ThreadedDriver {
 public:
  static constexpr std::size_t kQueueDepth = 64;
  // SCHED_FIFO priorities of the segment and receive threads, where the
  // process may set them (root).
  static constexpr int kSegmentPriority = 96, kReceivePriority = 93;

  // The driver owns the segment's use from now until it is destroyed; reach
  // it through WithSegment.
  ThreadedDriver(Segment& segment, std::chrono::nanoseconds latency);
  ~ThreadedDriver();
  ThreadedDriver(const ThreadedDriver&) = delete;
  ThreadedDriver& operator=(const ThreadedDriver&) = delete;

  tagEcatDriver& Table() { return table_; }

  // Runs f(segment) while the segment thread is kept out.
  template <class F>
  void WithSegment(F&& f) {
    std::lock_guard<std::mutex> guard(segmentMutex_);
    f(segment_);
  }

  SimStatus AddFault(const FaultRule& rule);
  void SeedFaults(uint64_t seed);
  bool Capture(const char* path);
  bool StopCapture();
  void SetLink(bool up) { linkUp_.store(up); }
  // Answers computed but not yet handed over (callback or receive slot).
  std::size_t InFlight();

 private:
  struct Frame {
    std::array<uint8_t, kMaxFrameSize> bytes;
    uint16_t length;
    uint16_t channel;
    uint32_t number;         // frame number for the fault rules
    uint32_t epoch;          // Close() generation it belongs to
    uint32_t holdUntil;      // late answer: deliverable once this many frames were sent
    std::chrono::steady_clock::time_point due;
  };
  // Fixed rings of frames; nothing is allocated per frame.
  struct Ring {
    std::array<Frame, kQueueDepth> slots;
    std::size_t head = 0, count = 0;
    Frame* Push() { return count == kQueueDepth ? nullptr : &slots[(head + count++) % kQueueDepth]; }
    Frame& Front() { return slots[head]; }
    void Pop() { head = (head + 1) % kQueueDepth, --count; }
  };

  static ThreadedDriver& Of(void* user) { return *static_cast<ThreadedDriver*>(user); }
  uint32_t Send(const uint8_t* frame, uint16_t length, uint16_t channel);
  uint32_t Receive(uint8_t* buffer, uint16_t size, uint16_t* length, uint16_t* channel);
  uint32_t Close();
  uint32_t SetCallback(EcatDrvRecvCallback callback, void* user);
  void SegmentLoop();
  void ReceiveLoop();
  Frame* DueAnswer(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point* next);
  uint64_t MonotonicNs() const;

  Segment& segment_;
  const std::chrono::nanoseconds latency_;
  const std::chrono::steady_clock::time_point start_;

  // Lock order: callbackMutex_, then segmentMutex_, then mutex_.
  std::mutex callbackMutex_;  // held while the callback runs
  EcatDrvRecvCallback callback_ = nullptr;
  void* callbackUser_ = nullptr;

  std::mutex segmentMutex_;  // the segment, the fault rules, the capture
  FaultEngine faults_;
  PcapWriter pcap_;
  Frame work_{};             // the frame under way on the segment thread

  std::mutex mutex_;         // queues, channel state, statistics
  std::condition_variable toSegment_;
  std::condition_variable toReceiver_;
  bool stop_ = false;
  bool opened_[2] = {false, false};
  uint32_t sent_ = 0;
  uint32_t epoch_ = 0;
  bool processing_ = false;  // the segment thread has a frame under way
  Ring inbox_;                                // sent, waiting for the segment
  std::array<Frame, kQueueDepth> answers_{};  // computed, waiting for their time
  std::array<bool, kQueueDepth> answerUsed_{};
  std::array<Ring, 2> polled_;                // due, per channel, for the receive slot
  tagEcatDriverStatistics stats_{};
  Frame delivering_{};                        // the answer under way on the receive thread

  std::atomic<bool> linkUp_{true};
  tagEcatDriver table_{};
  std::thread segmentThread_;
  std::thread receiveThread_;
};

}  // namespace ecatsim

#endif
