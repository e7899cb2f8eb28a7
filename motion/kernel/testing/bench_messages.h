// Test support: decoders of the fixed message payloads the kernel posts to
// the message ring. Each gives nothing when the payload's length does not
// fit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "message_ring/message_ring.h"

namespace Qel::Axo::Test {

// State changes (axis 0x60000116, group 0x60000118): {old, new, 0, 0}.
struct StateChange {
  std::uint8_t from;
  std::uint8_t to;
};
std::optional<StateChange> DecodeStateChange(const QelMessageRecord& m);

// A 32-bit code: entering ErrorStop (0x20000117, 0x20000119), lag (0x30000149).
std::optional<std::uint32_t> DecodeCode(const QelMessageRecord& m);

// The limit message (0x20000135): nine 64-bit floats.
struct LimitReport {
  double setPosition, setVelocity, setAcceleration;
  double commandedPosition, commandedVelocity, commandedAcceleration;
  double maxVelocity, maxAcceleration, maxJerk;
};
std::optional<LimitReport> DecodeLimit(const QelMessageRecord& m);

// A text zero-padded to 128 bytes (0x40000159, 0x3FFFFFFF).
std::optional<std::string> DecodeText(const QelMessageRecord& m);

// Drive-profile binding reports: 68 bytes {profile name (64), handle}
// (0x30000155), 72 bytes {profile name, handle, attach result} (0x30000156),
// 80 bytes {"primary" or "secondary" (12), profile name, handle} (0x70000155).
struct ProfileReport {
  std::string which;  // empty unless 80 bytes
  std::string profileName;
  std::uint32_t handle;
  std::optional<std::uint32_t> result;  // 72 bytes only
};
std::optional<ProfileReport> DecodeProfileReport(const QelMessageRecord& m);

// The source name of a message (at most 64 characters, not always terminated).
std::string SourceName(const QelMessageRecord& m);

// The payload length of each message the kernel posts, by code; nothing for
// a code it does not post.
std::optional<std::uint32_t> KernelPayloadLength(std::uint32_t code);
// "" when m is a kernel message of its stated length that the decoder of its
// kind (where the bench has one) accepts; else what is wrong with it.
std::string CheckKernelMessage(const QelMessageRecord& m);

}  // namespace Qel::Axo::Test
