// The batch of the accumulating parameter read (type 94): 45 successive
// valid readings of the inner ReadParameter block are handed over as one
// batch with a counter.
//
// A reading that comes while the batch already holds 45 samples (possible
// only when the inner block reported Valid together with an error, so the
// full batch could not be handed over) is dropped: the batch keeps its first
// 45 samples and goes out with the first reading without an error.
#pragma once

#include <cstdint>
#include <cstring>

namespace Qel::Proxy {

class ParameterBatch {
 public:
  static constexpr std::uint32_t kSamples = 45;
  static constexpr std::uint32_t kOutputSize = 16 + 8 * kSamples;

  // Enable low: Valid, Busy, Error and the batch cleared.
  void Disable() {
    valid_ = busy_ = error_ = 0;
    errorId_ = 0;
    count_ = 0;
  }
  // The inputs changed: the batch starts anew.
  void Restart() { count_ = 0; }
  // One Run of the inner block while enabled.
  void Reading(std::uint8_t valid, std::uint8_t error, std::uint32_t errorId, double value) {
    busy_ = 1;
    if (valid != 0 && count_ < kSamples) pending_[count_++] = value;
    if (error != 0 || errorId != 0) {
      error_ = 1;
      errorId_ = errorId;
      return;
    }
    error_ = 0;
    errorId_ = 0;
    if (count_ < kSamples) return;
    std::memcpy(delivered_, pending_, sizeof delivered_);
    count_ = 0;
    valid_ = 1;
    counter_ = (counter_ + 1u) & 0xFFFFu;
  }
  std::uint32_t Count() const { return count_; }

  // The 376-byte output record; byte 3 stays as it is.
  void Write(unsigned char* out) const {
    out[0] = valid_;
    out[1] = busy_;
    out[2] = error_;
    std::memcpy(out + 4, &errorId_, 4);
    std::memcpy(out + 8, &counter_, 4);
    std::memset(out + 12, 0, 4);
    std::memcpy(out + 16, delivered_, sizeof delivered_);
  }

 private:
  std::uint8_t valid_ = 0;
  std::uint8_t busy_ = 0;
  std::uint8_t error_ = 0;
  std::uint32_t errorId_ = 0;
  std::uint32_t counter_ = 0;
  std::uint32_t count_ = 0;
  double pending_[kSamples] = {};
  double delivered_[kSamples] = {};
};

}  // namespace Qel::Proxy
