// Answer faults over arbitrary bytes: the first bytes choose the rules, the
// rest is the answer they are applied to. Nothing may be touched outside it.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ecat_segment_sim/faults.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ecatsim;
  if (size < 4) return 0;
  FaultEngine engine(data[0]);
  const std::size_t ruleCount = data[1] % 6;
  std::size_t at = 2;
  for (std::size_t i = 0; i < ruleCount && at + 3 <= size; ++i, at += 3) {
    FaultRule rule;
    rule.kind = static_cast<FaultKind>(data[at] % (static_cast<int>(FaultKind::WrongChannel) + 1));
    rule.datagram = static_cast<int16_t>(static_cast<int8_t>(data[at + 1]) % 8);
    rule.value = data[at + 2];
    rule.times = kAlways;
    engine.Add(rule, 1);
  }
  if (at >= size || size - at > kMaxFrameSize) return 0;
  // A buffer of exactly the answer's size so any access past it shows.
  std::vector<uint8_t> answer(data + at, data + size);
  uint16_t length = static_cast<uint16_t>(answer.size());
  uint16_t channel = 0;
  engine.OnAnswer(0, answer.data(), length, channel);
  if (length > answer.size() || channel > 1) __builtin_trap();
  return 0;
}
