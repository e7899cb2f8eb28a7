#include "ecat_segment_sim/responder.h"

#include "frame_exchange.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace ecatsim {
namespace {

uint64_t ClockNs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

int OpenResponderSocket(const char* interface) {
  if (interface == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const unsigned index = if_nametoindex(interface);
  if (index == 0) return -1;
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(index);
  packet_mreq promiscuous{};
  promiscuous.mr_ifindex = static_cast<int>(index);
  promiscuous.mr_type = PACKET_MR_PROMISC;
  // The master may address any MAC: the slaves do not look at it.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof promiscuous) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int RunResponder(int fd, Segment& segment, const std::atomic<bool>& stop, PcapWriter* pcap,
                 ResponderCounters* counters, FaultEngine* faults) {
  ResponderCounters local;
  ResponderCounters& c = counters != nullptr ? *counters : local;
  PcapWriter none;  // never opened: writes nothing
  PcapWriter& capture = pcap != nullptr ? *pcap : none;
  FaultEngine noFaults;
  FaultEngine& rules = faults != nullptr ? *faults : noFaults;
  // Room for jumbo frames so an oversized one is seen whole and refused.
  std::array<uint8_t, 9216> frame{};
  // The virtual clock follows the monotonic one, so timed transitions and
  // held mailbox answers come due between frames too.
  const uint64_t start = ClockNs(CLOCK_MONOTONIC) - segment.Now();
  auto tick = [&] {
    const uint64_t now = ClockNs(CLOCK_MONOTONIC) - start;
    if (now > segment.Now()) segment.Advance(now - segment.Now());
  };
  uint32_t number = 0;  // EtherCAT frames received: the fault rules' frame numbers
  while (!stop.load()) {
    tick();
    pollfd wait{fd, POLLIN, 0};
    const int ready = poll(&wait, 1, 10);
    if (ready < 0 && errno != EINTR) return errno;
    if (ready <= 0) continue;
    sockaddr_ll from{};
    socklen_t size = sizeof from;
    const ssize_t got = recvfrom(fd, frame.data(), frame.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &size);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno;
    }
    const auto length = static_cast<std::size_t>(got);
    if (from.sll_pkttype == PACKET_OUTGOING || length < kEthHeaderSize || length > kMaxFrameSize ||
        frame[12] != (kEtherTypeEcat >> 8) || frame[13] != (kEtherTypeEcat & 0xFF)) {
      ++c.ignored;  // our own answers, kernel chatter, frames no ESC would take
      continue;
    }
    ++c.received;
    tick();
    rules.BeforeFrame(segment, number);
    if (rules.LinkDown()) {
      ++number;
      ++c.ignored;  // the link is down: the frame never reaches the slaves
      continue;
    }
    // Captures carry wall-clock time, as any other capture of the link would.
    const ExchangeResult r = ExchangeFrame(segment, rules, capture, number++, ClockNs(CLOCK_REALTIME), 0,
                                           frame.data(), static_cast<uint16_t>(length), 0);
    if (!r.answered) {
      ++c.ignored;
      continue;
    }
    for (int copy = 0; copy < (r.fate.duplicate ? 2 : 1); ++copy) {
      if (send(fd, frame.data(), r.length, 0) < 0) {
        if (errno == EINTR || errno == ENOBUFS) continue;
        return errno;
      }
      ++c.answered;
    }
  }
  return 0;
}

}  // namespace ecatsim
