// The CiA 402 enable sequence as the drive-profile stand-in steps it: the
// control word that follows a status word. Header-only, so that a test's own
// instrumented profile steps a drive exactly as the stand-in does.
#pragma once

#include <cstdint>

namespace qel_ds402 {

// Status words (masked with kStatusMask; the fault bit alone) and control
// words.
inline constexpr std::uint16_t kStatusMask = 0x6F, kFaultBit = 0x08;
inline constexpr std::uint16_t kSwitchOnDisabled = 0x40, kReadyToSwitchOn = 0x21, kSwitchedOn = 0x23,
                               kOperationEnabled = 0x27;
inline constexpr std::uint16_t kShutdown = 0x06, kSwitchOn = 0x07, kEnableOperation = 0x0F, kFaultReset = 0x80;

// The next control word for a drive reporting `status`: a fault is reset;
// with power asked for, the sequence steps on to operation enabled; without,
// shutdown.
constexpr std::uint16_t NextControlWord(std::uint16_t status, bool power) {
  if ((status & kFaultBit) != 0) return kFaultReset;
  if (!power) return kShutdown;
  switch (status & kStatusMask) {
    case kReadyToSwitchOn: return kSwitchOn;
    case kSwitchedOn:
    case kOperationEnabled: return kEnableOperation;
    default: return kShutdown;
  }
}

}  // namespace qel_ds402
