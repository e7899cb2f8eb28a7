/* Every frame on lo, once (the sent copy of a looped frame is skipped), into
 * a pcap file stamped with wall-clock time: the loopback traffic of a test
 * inside its private network namespace, for tshark to read. */
#ifndef ECATMRPC_TESTS_LO_CAPTURE_H
#define ECATMRPC_TESTS_LO_CAPTURE_H

#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "ecat_segment_sim/pcap.h"
#include "qel_test_support/ecat_api_e2e_fixture.h"
#include "qel_test_support/ecat_netns.h"

class LoCapture {
 public:
  bool Start(const std::string& path) {
    fd_ = EcatTestPacketSocket("lo");
    if (fd_ < 0 || !pcap_.Open(path.c_str())) return false;
    thread_ = std::thread([this] {
      uint8_t frame[65536];
      // Once stopped, what is queued already is still taken.
      for (;;) {
        const bool stopping = stop_.load();
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, stopping ? 0 : 10) != 1) {
          if (stopping) break;
          continue;
        }
        sockaddr_ll from{};
        socklen_t length = sizeof from;
        const ssize_t got = recvfrom(fd_, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got > 0 && from.sll_pkttype != PACKET_OUTGOING)
          pcap_.Write(ecat_e2e::WallNs(), frame, static_cast<uint32_t>(got));
      }
    });
    return true;
  }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    pcap_.Close();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  ~LoCapture() { Stop(); }

 private:
  int fd_ = -1;
  ecatsim::PcapWriter pcap_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

#endif
