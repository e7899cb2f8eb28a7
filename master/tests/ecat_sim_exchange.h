// Test support: frames the master built, sent through the simulated segment
// (ecatsim::SimDriver, immediate delivery) and answered there, optionally
// captured to a pcap file.
#ifndef ECAT_TESTS_ECAT_SIM_EXCHANGE_H
#define ECAT_TESTS_ECAT_SIM_EXCHANGE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ecat_segment_sim/segment.h"
#include "ecat_segment_sim/sim_driver.h"

namespace ecat_test {

// A line of default slaves, station addresses 0x1001, 0x1002, ... in wire
// order, behind an opened step driver.
class SimExchange {
 public:
  explicit SimExchange(std::size_t slaves);
  // The described slaves, station addresses as above.
  explicit SimExchange(const std::vector<ecatsim::SlaveDescription>& slaves);
  SimExchange(const SimExchange&) = delete;
  SimExchange& operator=(const SimExchange&) = delete;

  // Records every frame and answer from now on.
  bool Capture(const std::string& path) { return driver_->Capture(path.c_str()); }
  bool StopCapture() { return driver_->StopCapture(); }

  // Sends one frame and returns the answer; empty when none came back or the
  // send failed.
  std::vector<uint8_t> Send(const uint8_t* frame, uint32_t length);

  ecatsim::Segment& Segment() { return *segment_; }

 private:
  std::unique_ptr<ecatsim::Segment> segment_;
  std::unique_ptr<ecatsim::SimDriver> driver_;
  std::vector<uint8_t> answer_;
};

}  // namespace ecat_test

#endif
