// One frame's trip through the segment as both drivers make it: faults
// before the segment, the segment, faults on the answer and the capture.
#ifndef ECAT_SEGMENT_SIM_FRAME_EXCHANGE_H
#define ECAT_SEGMENT_SIM_FRAME_EXCHANGE_H

#include <cstdint>

#include "ecat_segment_sim/faults.h"
#include "ecat_segment_sim/pcap.h"
#include "ecat_segment_sim/segment.h"
#include "ecatmqel/ecat_driver.h"

namespace ecatsim {

// Slots 8 and 9 of both drivers: the one adapter "ecatsim", always there.
uint32_t ListSimAdapter(tagEcatDriver* table, EcatDrvChar*** names, uint16_t* count);
uint32_t SimAdapterAvailable(tagEcatDriver* table, uint8_t* available);

struct ExchangeResult {
  bool answered = false;  // false: lost on the segment or dropped by a fault
  uint16_t length = 0;
  uint16_t channel = 0;
  AnswerFate fate{};
};

// Runs frame number `frame` (in `bytes`, `length` long, processed in place)
// sent at `sentNs`; the answer is stamped when it would be back, `latencyNs`
// after its wire time and any fault delay.
inline ExchangeResult ExchangeFrame(Segment& segment, FaultEngine& faults, PcapWriter& pcap, uint32_t frame,
                                    uint64_t sentNs, uint64_t latencyNs, uint8_t* bytes, uint16_t length,
                                    uint16_t channel) {
  ExchangeResult result;
  pcap.Write(sentNs, bytes, length);
  // The answer comes back on the channel the segment's topology leads it to.
  FrameRoute route;
  const FrameOutcome outcome = segment.Process(std::span(bytes, length), channel, &route);
  if (outcome == FrameOutcome::Invalid || outcome == FrameOutcome::Lost) return result;
  result.length = length;
  result.channel = route.channel;
  result.fate = faults.OnAnswer(frame, bytes, result.length, result.channel);
  if (result.fate.drop) return result;
  result.answered = true;
  const uint64_t back = sentNs + route.delayNs + latencyNs + result.fate.delayNs;
  pcap.Write(back, bytes, result.length);
  if (result.fate.duplicate) pcap.Write(back, bytes, result.length);
  return result;
}

}  // namespace ecatsim

#endif
