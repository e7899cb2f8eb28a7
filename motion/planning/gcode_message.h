// Messages of the G-code reader to the process-wide ring.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gpr::detail {

inline constexpr char kGcodeSource[] = "Gcode parser";
inline constexpr std::uint32_t kCodeGcodeError = 0x30000157;
inline constexpr std::uint32_t kCodeGcodeUnsupported = 0x40000161;
inline constexpr std::size_t kGcodeTextBytes = 64;

// Whether the ring's severity filter admits code: asked before a message is
// built, so that filtered ones cost nothing.
bool GcodeMessageAdmitted(std::uint32_t code);

// Posts {line as u32, the first 64 bytes of text zero-padded} under
// "Gcode parser" when the ring's severity filter admits code. The text is
// not terminated when it fills all 64 bytes.
void PostGcodeMessage(std::uint32_t code, std::uint32_t line, const char* text, std::size_t length);

}  // namespace gpr::detail
