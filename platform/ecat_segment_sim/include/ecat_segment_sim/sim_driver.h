// The segment behind the master's network-adapter driver table, in process.
#ifndef ECAT_SEGMENT_SIM_SIM_DRIVER_H
#define ECAT_SEGMENT_SIM_SIM_DRIVER_H

#include <array>
#include <cstddef>
#include <cstdint>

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
// equal answers. Single-threaded: every call comes from the test's thread.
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

 private:
  struct Slot {
    std::array<uint8_t, kMaxFrameSize> bytes;
    uint16_t length;
    uint16_t channel;
  };

  static SimDriver& Of(void* user) { return *static_cast<SimDriver*>(user); }
  uint32_t Send(const uint8_t* frame, uint16_t length, uint16_t channel);
  uint32_t Receive(uint8_t* buffer, uint16_t size, uint16_t* length, uint16_t* channel);
  void Deliver(Slot& slot);

  Segment& segment_;
  Delivery delivery_;
  bool opened_[2] = {false, false};
  bool linkUp_ = true;
  bool delivering_ = false;
  EcatDrvRecvCallback callback_ = nullptr;
  void* callbackUser_ = nullptr;
  tagEcatDriverStatistics stats_{};
  std::array<Slot, kQueueDepth> queue_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  Slot immediate_{};
  tagEcatDriver table_;
};

}  // namespace ecatsim

#endif
