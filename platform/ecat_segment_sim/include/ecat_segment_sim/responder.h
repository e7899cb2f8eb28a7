// The segment on a Linux network interface: frames the master puts on the
// other end of the link are answered as the slaves would.
#ifndef ECAT_SEGMENT_SIM_RESPONDER_H
#define ECAT_SEGMENT_SIM_RESPONDER_H

#include <atomic>
#include <cstdint>

#include "ecat_segment_sim/faults.h"
#include "ecat_segment_sim/pcap.h"
#include "ecat_segment_sim/segment.h"

namespace ecatsim {

struct ResponderCounters {
  uint64_t received = 0;  // EtherCAT frames from the wire
  uint64_t answered = 0;
  uint64_t ignored = 0;   // own sends, other EtherTypes, lost, dropped or malformed frames
};

// A raw packet socket on `interface`, promiscuous, for every EtherType; -1
// with errno set on failure.
int OpenResponderSocket(const char* interface);

// Answers frames on `fd` until `stop` is set (checked at least every 10 ms);
// the segment's virtual clock follows the monotonic clock, advanced before
// each frame and whenever 10 ms pass without one. Frames of other
// EtherTypes and the responder's own sends are ignored. `faults` (may be
// null) runs over the EtherCAT frames received, numbered from 0; answers go
// out at once, so delays, holds and the other channel are not played.
// Captured frames carry wall-clock time. Returns 0, or the errno of a
// failed receive or send.
int RunResponder(int fd, Segment& segment, const std::atomic<bool>& stop, PcapWriter* pcap,
                 ResponderCounters* counters, FaultEngine* faults = nullptr);

}  // namespace ecatsim

#endif
