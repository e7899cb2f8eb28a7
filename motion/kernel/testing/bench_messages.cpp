// Decoders of the kernel's fixed message payloads.
#include "bench_messages.h"

#include <cstdio>
#include <cstring>

namespace Qel::Axo::Test {

namespace {

// Text of a zero-padded field: up to its first zero, at most size bytes.
std::string Field(const std::uint8_t* p, std::size_t size) {
  // The scan stops at size bytes, so a field filled to its last byte, with no zero in it, gives
  // exactly size characters and nothing past the field is read.
  const auto* text = reinterpret_cast<const char*>(p);
  return std::string(text, strnlen(text, size));
}

// Copies the bytes instead of casting the pointer, so p needs no alignment; the word is read in
// the host's byte order.
std::uint32_t Word(const std::uint8_t* p) {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace

std::optional<StateChange> DecodeStateChange(const QelMessageRecord& m) {
  // The two trailing bytes are part of the format: {3, 5, 0, 0} decodes to 3 -> 5, while {3, 5, 1,
  // 0} is refused although its length fits.
  if (m.length != 4 || m.payload[2] != 0 || m.payload[3] != 0) return std::nullopt;
  return StateChange{m.payload[0], m.payload[1]};
}

std::optional<std::uint32_t> DecodeCode(const QelMessageRecord& m) {
  if (m.length != 4) return std::nullopt;
  return Word(m.payload);
}

std::optional<LimitReport> DecodeLimit(const QelMessageRecord& m) {
  // The record is copied whole, so the struct must have the payload's exact layout: nine doubles
  // of 8 bytes, 72 in all, with no padding. A field added to LimitReport stops the build here.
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
  // The length alone picks the layout and m.code is not looked at: 68 = 64 + 4, 72 = 64 + 4 + 4,
  // 80 = 12 + 64 + 4. In the 80-byte form the leading 12 bytes shift the name to offset 12 and the
  // handle to 76.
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

std::optional<std::uint32_t> KernelPayloadLength(std::uint32_t code) {
  struct Known {
    std::uint32_t code;
    std::uint32_t length;
  };
  static constexpr Known kKnown[] = {
      {0x20000117u, 4},   {0x20000119u, 4},   {0x20000135u, 72},  {0x30000103u, 4},   {0x30000131u, 8},
      {0x30000134u, 96},  {0x30000135u, 72},  {0x30000149u, 4},   {0x30000155u, 68},  {0x30000156u, 72},
      {0x3000015Au, 4},   {0x3FFFFFFFu, 128}, {0x40000111u, 4},   {0x40000134u, 16},  {0x40000159u, 128},
      {0x5FFFFFFFu, 128}, {0x60000116u, 4},   {0x60000118u, 4},   {0x60000120u, 68},  {0x60000121u, 64},
      {0x60000136u, 32},  {0x60000151u, 28},  {0x60000152u, 148}, {0x60000154u, 240}, {0x70000155u, 80},
      {0x70000156u, 4},   {0x70000157u, 128},
  };
  // A plain scan that returns the first match, so a code must be listed once; the ascending order
  // is not relied on.
  for (const Known& k : kKnown) {
    if (k.code == code) return k.length;
  }
  return std::nullopt;
}

// Checks in order: code known, length as listed, then the decoder. The later steps rely on the
// earlier ones, and the first that fails gives the text.
std::string CheckKernelMessage(const QelMessageRecord& m) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(m.code));
  const std::optional<std::uint32_t> length = KernelPayloadLength(m.code);
  if (!length) return std::string("unknown code ") + code;
  if (m.length != *length) {
    return std::string(code) + " of " + std::to_string(m.length) + " bytes, not " + std::to_string(*length);
  }
  // Stays true for a listed code without a case below, so such a message is judged by its length
  // alone.
  bool decoded = true;
  switch (m.code) {
    case 0x60000116u: case 0x60000118u: decoded = DecodeStateChange(m).has_value(); break;
    case 0x20000117u: case 0x20000119u: case 0x30000149u: case 0x3000015Au: decoded = DecodeCode(m).has_value(); break;
    case 0x20000135u: decoded = DecodeLimit(m).has_value(); break;
    case 0x40000159u: case 0x3FFFFFFFu: decoded = DecodeText(m).has_value(); break;
    case 0x30000155u: case 0x30000156u: case 0x70000155u: decoded = DecodeProfileReport(m).has_value(); break;
    default: break;
  }
  return decoded ? "" : std::string(code) + " refused by its decoder";
}

}  // namespace Qel::Axo::Test
