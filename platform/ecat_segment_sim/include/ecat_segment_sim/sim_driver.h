// The segment behind the master's network-adapter driver table, in process.
#ifndef ECAT_SEGMENT_SIM_SIM_DRIVER_H
#define ECAT_SEGMENT_SIM_SIM_DRIVER_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ecat_segment_sim/faults.h"
#include "ecat_segment_sim/pcap.h"
#include "ecat_segment_sim/segment.h"
#include "ecatmqel/ecat_driver.h"

namespace ecatsim {

// How answers reach the master.
enum class Delivery : uint8_t {
  Deferred,   // queued; DeliverPending() runs the callback on the caller's thread
  Polled,     // queued; taken through the receive slot
  Immediate,  // the callback runs inside the send
};

// Step-mode driver: answers are computed at send time, so equal frames give
// equal answers; with the same fault seed and rules, byte-identical answers
// and capture. Single-threaded: every call comes from the test's thread,
// except GetLinkState, which the threads of a started master call while the
// test's thread sends: the frame count and link flag it reads are atomic
// (fault rules and the segment's cables must not change meanwhile).
// An answer is due at the segment's virtual time of its send plus any fault
// delay; DeliverPending and the receive slot hand out only due answers.
class SimDriver {
 public:
  static constexpr std::size_t kQueueDepth = 64;

  SimDriver(Segment& segment, Delivery delivery);
  SimDriver(const SimDriver&) = delete;
  SimDriver& operator=(const SimDriver&) = delete;

  // The eleven operations; the table's user data is this driver.
  tagEcatDriver& Table() { return table_; }

  // Hands the queued answers to the callback in send order. Frames sent from
  // inside the callback are answered in the same call, without recursion.
  // Returns the number delivered.
  std::size_t DeliverPending();

  std::size_t Pending() const { return count_; }
  void SetLink(bool up) { linkUp_ = up; }

  // Fault rules over the frames sent from now on (numbered from 0 since the
  // driver was made). Delays and holds need a queued delivery mode.
  SimStatus AddFault(const FaultRule& rule) { return faults_.Add(rule, segment_.SlaveCount()); }
  void SeedFaults(uint64_t seed) { faults_.Seed(seed); }
  void ClearFaults() { faults_.Clear(segment_); }
  // Captures every frame as sent and as answered into a pcap file.
  bool Capture(const char* path) { return pcap_.Open(path); }
  bool StopCapture() { return pcap_.Close(); }
  uint32_t FramesSent() const { return sent_; }

 private:
  struct Slot {
    std::array<uint8_t, kMaxFrameSize> bytes;
    uint16_t length;
    uint16_t channel;
    bool used;
    bool held;          // late answer: behind the frame that reused its index
    uint64_t dueNs;     // virtual time
    uint32_t dueFrame;  // deliverable once a frame past this one was sent
    uint32_t order;     // send order
  };

  static SimDriver& Of(void* user) { return *static_cast<SimDriver*>(user); }
  uint32_t Send(const uint8_t* frame, uint16_t length, uint16_t channel);
  uint32_t Receive(uint8_t* buffer, uint16_t size, uint16_t* length, uint16_t* channel);
  void Deliver(Slot& slot);
  Slot* NextDue();
  Slot* FreeSlot();

  Segment& segment_;
  Delivery delivery_;
  bool opened_[2] = {false, false};
  std::atomic<bool> linkUp_{true};
  bool delivering_ = false;
  EcatDrvRecvCallback callback_ = nullptr;
  void* callbackUser_ = nullptr;
  tagEcatDriverStatistics stats_{};
  std::array<Slot, kQueueDepth> queue_{};
  std::size_t count_ = 0;
  std::atomic<uint32_t> sent_{0};
  uint32_t order_ = 0;
  FaultEngine faults_;
  PcapWriter pcap_;
  Slot immediate_{};
  tagEcatDriver table_;
};

}  // namespace ecatsim

#endif
