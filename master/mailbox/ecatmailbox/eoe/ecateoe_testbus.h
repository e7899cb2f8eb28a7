// Test support of the EoE block: Ethernet frames and EoE fragments as bytes,
// and a master with EoE slaves without a bus whose received fragments are
// parsed as the engine hands them over and whose queued frames are drained
// fragment by fragment (each write returned).
#ifndef ECAT_MAILBOX_EOE_ECATEOE_TESTBUS_H
#define ECAT_MAILBOX_EOE_ECATEOE_TESTBUS_H

#include <cstdint>
#include <string>
#include <vector>

#include "mailbox/ecatmailbox/eoe/ecatmailboxeoe.h"

namespace ecat_eoe_test {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t kMailbox = 128;  // body space 122
inline constexpr uint16_t kSpace = kMailbox - ECAT_MBX_HEADER_SIZE;

// 02:00:00:00:00:last.
Bytes Mac(uint8_t last);
inline const Bytes kBroadcastMac(6, 0xFF);
// An Ethernet frame: destination, source, EtherType 0x0800, a pattern (only
// the pattern when shorter than both addresses).
Bytes Frame(const Bytes& to, const Bytes& from, std::size_t length, uint8_t seed = 1);
// An EoE body: the 4-byte header and data.
Bytes Fragment(uint8_t type, uint8_t port, bool last, uint8_t fragmentNo, uint8_t units, uint8_t frameNo,
               const Bytes& data);
// A whole mailbox message of type EoE around a body.
Bytes Message(const Bytes& body);

struct Header {
  uint8_t type, port;
  bool last;
  uint8_t fragmentNo, units, frameNo;
};
Header Decode(const Bytes& body);

// The fragments of the block's oldest frame as they go out into space, each
// write returned; empty when the ring is.
std::vector<Bytes> Fragments(EcatMailboxEoE* block, uint16_t space);
// Every frame queued in the block, reassembled from its fragments.
std::vector<Bytes> DrainBlock(EcatMailboxEoE* block, uint16_t space = kSpace);

// A master with n EoE slaves (0x1001 on, in Pre-Operational, mailboxes of
// the given size, ready); the trace ring records everything. Without
// withTunnel the master has no tunnel; with it, the device layer installed
// (an in-memory TAP) serves the tunnel. A refused allocation stops it short
// (master null or fewer slaves).
struct Bus {
  EcatMaster* master = nullptr;
  EcatMailboxBlockSet set{};
  std::vector<EcatSlave*> slaves;
  bool linked = false;  // the last slave's mailbox init succeeded
  uint16_t mailboxSize = kMailbox;

  explicit Bus(std::size_t n, uint16_t mailbox = kMailbox, bool withTunnel = false);
  // n more EoE slaves, numbered on from those added before, each with its
  // mailbox made as the loader makes it (before the master lists the slave).
  void AddSlaves(std::size_t n);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  EcatMailboxEoE* Block(std::size_t i);
  std::vector<std::string> Trace();
  // A message received from slave i, parsed under the slaves' lock.
  uint32_t Receive(std::size_t i, const Bytes& body);
  std::vector<Bytes> Drain(std::size_t i) { return DrainBlock(Block(i)); }
};

}  // namespace ecat_eoe_test

#endif
