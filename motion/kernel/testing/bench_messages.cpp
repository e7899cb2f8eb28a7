// Decoders of the kernel's fixed message payloads.
#include "bench_messages.h"

#include <cstring>

namespace Qel::Axo::Test {

namespace {

// Text of a zero-padded field: up to its first zero, at most size bytes.
std::string Field(const std::uint8_t* p, std::size_t size) {
  const auto* text = reinterpret_cast<const char*>(p);
  return std::string(text, strnlen(text, size));
}

std::uint32_t Word(const std::uint8_t* p) {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace

std::optional<StateChange> DecodeStateChange(const QelMessageRecord& m) {
  if (m.length != 4 || m.payload[2] != 0 || m.payload[3] != 0) return std::nullopt;
  return StateChange{m.payload[0], m.payload[1]};
}

std::optional<std::uint32_t> DecodeCode(const QelMessageRecord& m) {
  if (m.length != 4) return std::nullopt;
  return Word(m.payload);
}

std::optional<LimitReport> DecodeLimit(const QelMessageRecord& m) {
  static_assert(sizeof(LimitReport) == 72);
  if (m.length != sizeof(LimitReport)) return std::nullopt;
  LimitReport r;
  std::memcpy(&r, m.payload, sizeof r);
  return r;
}

std::optional<std::string> DecodeText(const QelMessageRecord& m) {
  if (m.length != 128) return std::nullopt;
  return Field(m.payload, 128);
}

std::optional<ProfileReport> DecodeProfileReport(const QelMessageRecord& m) {
  switch (m.length) {
    case 68:
      return ProfileReport{"", Field(m.payload, 64), Word(m.payload + 64), std::nullopt};
    case 72:
      return ProfileReport{"", Field(m.payload, 64), Word(m.payload + 64), Word(m.payload + 68)};
    case 80:
      return ProfileReport{Field(m.payload, 12), Field(m.payload + 12, 64), Word(m.payload + 76), std::nullopt};
    default:
      return std::nullopt;
  }
}

std::string SourceName(const QelMessageRecord& m) { return Field(reinterpret_cast<const std::uint8_t*>(m.name), 64); }

}  // namespace Qel::Axo::Test
