// Test support: the per-cycle frame work of a master with ten cyclic
// commands in one full frame (1514 bytes: 9 x 138 + 136 data bytes), for the
// benchmarks and for the test that the cycle allocates nothing.
#ifndef ECAT_TESTS_ECAT_CYCLIC_WORKLOAD_H
#define ECAT_TESTS_ECAT_CYCLIC_WORKLOAD_H

#include <cstdint>
#include <vector>

#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "tests/ecat_command_builder.h"

namespace ecat_test {

class CyclicWorkload {
 public:
  static constexpr uint32_t kCommands = 10;

  CyclicWorkload();
  ~CyclicWorkload();
  CyclicWorkload(const CyclicWorkload&) = delete;
  CyclicWorkload& operator=(const CyclicWorkload&) = delete;

  // False when setting up failed.
  bool Ready() const { return ready_; }
  // Rebuilds the prepared frame: cached headers, index and more-follows,
  // outputs from the image. Returns the builder's code.
  uint32_t Build(uint8_t index);
  // Walks and validates the answer (every working counter as expected; the
  // inputs go to the input image). Returns the walk's code.
  uint32_t Walk();
  uint32_t FrameLength() const { return frameLength_; }

 private:
  static uint32_t ReadOutputs(EcatMaster* master, uint32_t offset, uint8_t* buffer, uint32_t length);
  static uint32_t CyclicAnswer(EcatMaster* master, EcatCommand* command, const uint8_t* data, uint16_t length,
                               uint16_t workingCounter, uint32_t code);

  EcatMaster* master_ = nullptr;
  EcatFrameHooks hooks_{};
  std::vector<CommandPtr> owned_;
  EcatCommand* commands_[kCommands] = {};
  std::vector<uint8_t> outputs_, inputs_;
  uint8_t frame_[ECAT_MAX_FRAME_SIZE] = {};
  uint8_t answer_[ECAT_MAX_FRAME_SIZE] = {};
  uint32_t frameLength_ = 0;
  bool ready_ = false;
};

}  // namespace ecat_test

#endif
