// Test support: the per-cycle frame work of ten cyclic commands.
#include "tests/ecat_cyclic_workload.h"

#include <string.h>

namespace ecat_test {

namespace {
// The hooks reach the workload here; one workload exists at a time.
CyclicWorkload* g_workload = nullptr;
}  // namespace

// Packs ten cyclic commands into one frame, derives an answer frame from it, and then lets callers
// repeat the build and the walk. Both reach back through hooks on the master: a build reads the
// output image, and an accepted answer is copied into the input image. The hooks are static and
// find the workload through g_workload, so that is set before the first build. An early return
// during setup leaves ready_ false, so Ready() must be checked before Build() or Walk().
CyclicWorkload::CyclicWorkload() {
  master_ = EcatMasterCreate(nullptr);
  if (master_ == nullptr) return;
  g_workload = this;
  hooks_.readOutputs = &ReadOutputs;
  hooks_.cyclicAnswer = &CyclicAnswer;
  master_->frameHooks = &hooks_;
  uint32_t offset = 0;
  for (uint32_t k = 0; k < kCommands; ++k) {
    // The data adds up to 1378 bytes; with 12 bytes of overhead for each of ten datagrams and 16
    // of frame headers that makes exactly 1514.
    const uint32_t length = k + 1 < kCommands ? 138 : 136;
    owned_.push_back(CyclicCmd()
                         .Cmd(12)
                         .Addr(0x00010000 + offset)
                         .State(8)
                         .DataLength(length)
                         .Cnt(3)
                         .OutputOffs(offset)
                         .InputOffs(offset)
                         .Build());
    if (owned_.back() == nullptr) return;
    commands_[k] = owned_.back().get();
    offset += length;
  }
  // Sized before the first build, because ReadOutputs refuses ranges outside the image.
  outputs_.assign(offset, 0x5A);
  inputs_.assign(offset, 0);
  uint32_t packed = 0;
  // A full frame is required because Walk() passes ECAT_MAX_FRAME_SIZE as the answer's length.
  if (EcatFrameBuildEthernetFrame(master_, commands_, kCommands, 65, frame_, sizeof frame_, &frameLength_, &packed) !=
          ECAT_S_NOERROR ||
      packed != kCommands || frameLength_ != ECAT_MAX_FRAME_SIZE) {
    return;
  }
  // The answer: as sent, every working counter 3.
  memcpy(answer_, frame_, frameLength_);
  uint32_t at = ECAT_FRAME_HEADER_SIZE;
  for (uint32_t k = 0; k < kCommands; ++k) {
    const uint32_t length = EcatCommandGetDataLength(commands_[k]);
    // Sets the low byte of the little-endian counter behind the data: the first is at 16 + 10 +
    // 138 = 164, and the next datagram starts at 166.
    answer_[at + ECAT_DATAGRAM_HEADER_SIZE + length] = 3;
    at += length + ECAT_DATAGRAM_OVERHEAD;
  }
  ready_ = true;
}

CyclicWorkload::~CyclicWorkload() {
  // Cleared by hand so the commands go before the master; as a member the vector would be emptied
  // only after this body.
  owned_.clear();
  EcatMasterDestroy(master_);
  g_workload = nullptr;
}

uint32_t CyclicWorkload::Build(uint8_t index) {
  uint32_t packed = 0;
  return EcatFrameBuildEthernetFrame(master_, commands_, kCommands, index, frame_, sizeof frame_, &frameLength_,
                                     &packed);
}

uint32_t CyclicWorkload::Walk() {
  return EcatMasterProcessFrame(master_, answer_, ECAT_MAX_FRAME_SIZE, commands_, kCommands);
}

uint32_t CyclicWorkload::ReadOutputs(EcatMaster*, uint32_t offset, uint8_t* buffer, uint32_t length) {
  const std::vector<uint8_t>& image = g_workload->outputs_;
  // Subtracting avoids a 32-bit overflow of offset + length, and the first test keeps the
  // subtraction from wrapping. With 1378 bytes, offset 1242 and length 136 just fit.
  if (offset > image.size() || length > image.size() - offset) return ECAT_E_INVALIDARG;
  memcpy(buffer, image.data() + offset, length);
  return ECAT_S_NOERROR;
}

uint32_t CyclicWorkload::CyclicAnswer(EcatMaster*, EcatCommand* command, const uint8_t* data, uint16_t length, uint16_t,
                                      uint32_t code) {
  std::vector<uint8_t>& image = g_workload->inputs_;
  const uint32_t offset = command->cyclic.inputOffs;
  if (code == ECAT_S_NOERROR && offset <= image.size() && length <= image.size() - offset) {
    memcpy(image.data() + offset, data, length);
  }
  // The code is passed on unchanged; a failed answer only leaves the input image as it was.
  return code;
}

}  // namespace ecat_test
