// Test support: an in-memory TAP device behind the tunnel's device layer, for
// tests without root or without /dev/net/tun. It keeps the frames the master
// writes, has a fixed MAC, counts the device calls, can be told to fail
// coming up or giving its MAC, and plays the reader thread: Inject hands a
// host frame to the tunnel's callback in the caller's thread, and taking the
// device down waits for an Inject under way (as the real device joins its
// reader).
#ifndef ECAT_MAILBOX_EOE_ECATEOE_MEMTAP_H
#define ECAT_MAILBOX_EOE_ECATEOE_MEMTAP_H

#include <array>
#include <cstdint>
#include <vector>

#include "mailbox/ecatmailbox/eoe/ecateoetunnel.h"

namespace ecat_eoe_test {

inline constexpr std::array<uint8_t, 6> kTapMac = {0x02, 0x00, 0x00, 0x00, 0xEE, 0x01};

struct MemTapCounts {
  int creates = 0, ups = 0, downs = 0, destroys = 0;
};

// Installs the in-memory layer for its lifetime (create it before the
// master) and restores the previous one.
class MemTap {
 public:
  MemTap();
  ~MemTap();
  MemTap(const MemTap&) = delete;
  MemTap& operator=(const MemTap&) = delete;

  void FailUp(bool fail);
  void FailHwAddr(bool fail);
  MemTapCounts Counts() const;
  // Frames the master wrote to the device, oldest first; taken.
  std::vector<std::vector<uint8_t>> TakeWritten();
  // A host frame as the reader thread hands it on: false while the device is
  // down or has no callback.
  bool Inject(const std::vector<uint8_t>& frame);

 private:
  const EcatEoETunnelDeviceLayer* previous_;
};

}  // namespace ecat_eoe_test

#endif
