// The mailbox servers' part of a description: the values of their keys, the
// checks and the builder calls.
#include <algorithm>
#include <utility>

#include "description_source.h"
#include "ecat_segment_sim/description.h"

namespace ecatsim {
namespace {

// Turns the text of the mailbox keys into typed values, stores such values in the current slave
// through builder calls, and checks the collected setup. The parsers report bad text by returning
// false, or a reason string for entry values. The builder calls store what they are given without
// checking ranges or duplicates; CheckMailboxSetup does that later over the whole slave. Objects
// are built in order: an entry attaches to the last object, and value info to that object's last
// entry.
constexpr std::size_t kMaxQueueDepth = 1024;
constexpr std::size_t kMaxFileName = 255;

// For these types the entry's bit length is an upper bound on the value's size, not its exact
// size. ParseEntryValue handles visible strings before asking, so there this selects the types
// written as hex bytes.
bool Variable(uint16_t dataType) {
  return dataType == kDtVisibleString || dataType == kDtOctetString || dataType == kDtUnicodeString ||
         dataType == kDtDomain;
}

// Numbers split by a separator, each within max, in the given base.
template <std::size_t N>
bool ParseGroups(std::string_view t, char separator, unsigned base, uint64_t max, std::array<uint8_t, N>& out) {
  // Groups collect here so that out keeps its old contents when a later group fails.
  std::array<uint8_t, N> v{};
  for (std::size_t i = 0; i < N; ++i) {
    // The last group takes all the remaining text, so a surplus separator ends up among its digits
    // and is refused: "1.2.3.4.5" with four groups leaves "4.5".
    const std::size_t end = i + 1 < N ? t.find(separator) : t.size();
    if (end == std::string_view::npos) return false;
    uint64_t x = 0;
    if (!ParseDigits(t.substr(0, end), base, max, x)) return false;
    v[i] = static_cast<uint8_t>(x);
    t = i + 1 < N ? t.substr(end + 1) : std::string_view{};
  }
  out = v;
  return true;
}

}  // namespace

bool ParseDataType(std::string_view t, uint16_t& out) {
  static constexpr std::pair<std::string_view, uint16_t> kTypes[] = {
      {"BOOL", kDtBool},       {"SINT", kDtInt8},          {"INT", kDtInt16},         {"DINT", kDtInt32},
      {"USINT", kDtUint8},     {"UINT", kDtUint16},        {"UDINT", kDtUint32},      {"REAL", kDtReal32},
      {"STRING", kDtVisibleString}, {"OCTETS", kDtOctetString}, {"UNICODE", kDtUnicodeString},
      {"DOMAIN", kDtDomain},   {"LREAL", kDtReal64},       {"LINT", kDtInt64},        {"ULINT", kDtUint64},
      {"BYTE", 0x001E},        {"WORD", 0x001F},           {"DWORD", 0x0020}};
  // Names match exactly, upper case only; other text falls through to the BIT names and then to a
  // plain number.
  for (const auto& [name, code] : kTypes) {
    if (t == name) {
      out = code;
      return true;
    }
  }
  // BIT1 to BIT8 map to consecutive codes: "BIT3" gives 0x30 + 2 = 0x32.
  if (t.size() == 4 && t.substr(0, 3) == "BIT" && t[3] >= '1' && t[3] <= '8') {
    out = static_cast<uint16_t>(0x30 + (t[3] - '1'));
    return true;
  }
  uint64_t v = 0;
  // Both 0x and #x mark hex. A bare "0x" is too short to count as a prefix, so it is read as
  // decimal and fails on the x.
  const bool hex = t.size() > 2 && (t[0] == '0' || t[0] == '#') && (t[1] == 'x' || t[1] == 'X');
  if (!ParseDigits(hex ? t.substr(2) : t, hex ? 16 : 10, 0xFFFF, v)) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

bool ParseAccess(std::string_view t, uint16_t& out) {
  if (t == "ro") {
    out = kAccessRead;
  } else if (t == "rw") {
    out = kAccessReadWrite;
  } else if (t == "wo") {
    out = kAccessWrite;
  } else {
    uint64_t v = 0;
    const bool hex = t.size() > 2 && (t[0] == '0' || t[0] == '#') && (t[1] == 'x' || t[1] == 'X');
    if (!ParseDigits(hex ? t.substr(2) : t, hex ? 16 : 10, 0xFFFF, v)) return false;
    out = static_cast<uint16_t>(v);
  }
  return true;
}

bool ParseHexBytes(std::string_view t, std::vector<uint8_t>& out) {
  // A lone dash is the explicit way to say no bytes. Empty text is refused here, although
  // ParseHexPairs accepts it as zero bytes.
  if (t == "-") {
    out.clear();
    return true;
  }
  return !t.empty() && ParseHexPairs(t, out);
}

bool ParseHexPairs(std::string_view t, std::vector<uint8_t>& out) {
  if (t.size() % 2 != 0) return false;
  // Decoded into a separate vector so a bad digit halfway leaves out unchanged.
  std::vector<uint8_t> bytes(t.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int hi = DigitValue(t[2 * i], 16), lo = DigitValue(t[2 * i + 1], 16);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  out = std::move(bytes);
  return true;
}

bool ParseIpAddress(std::string_view t, std::array<uint8_t, 4>& out) { return ParseGroups(t, '.', 10, 255, out); }
bool ParseMac(std::string_view t, std::array<uint8_t, 6>& out) {
  // Six pairs and five colons make 17 characters, so a shortened form such as 1:2:3:4:5:6 is
  // refused.
  return t.size() == 17 && ParseGroups(t, ':', 16, 255, out);
}
bool ParseNetId(std::string_view t, std::array<uint8_t, 6>& out) { return ParseGroups(t, '.', 10, 255, out); }

const char* ParseEntryValue(std::string_view t, uint16_t dataType, uint16_t bits, std::vector<uint8_t>& out) {
  // Rounds up to whole bytes: a 12-bit entry takes 2.
  const std::size_t bytes = (static_cast<std::size_t>(bits) + 7) / 8;
  // Tested before the type, so a dash means an empty value even for a string entry.
  if (t == "-") {
    out.clear();
    return nullptr;
  }
  if (dataType == kDtVisibleString) {
    if (t.size() > bytes) return "text longer than the entry";
    // Shorter text keeps its own length; nothing is padded or terminated.
    out.assign(t.begin(), t.end());
    return nullptr;
  }
  if (Variable(dataType)) {
    if (!ParseHexBytes(t, out)) return "expected hex byte pairs";
    // By now out holds the oversized bytes, so it is only meaningful when the result is null.
    return out.size() > bytes ? "more bytes than the entry holds" : nullptr;
  }
  uint64_t v = 0;
  const bool hex = t.size() > 2 && (t[0] == '0' || t[0] == '#') && (t[1] == 'x' || t[1] == 'X');
  // Shifting a 64-bit value by 64 is undefined, hence the separate case. For 12 bits the limit is
  // 4095.
  const uint64_t max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  // Digits carry no sign or decimal point, so signed and real types are given as their bit
  // pattern: -1 in 32 bits is 0xFFFFFFFF.
  if (!ParseDigits(hex ? t.substr(2) : t, hex ? 16 : 10, max, v)) return "expected a number the entry's bits hold";
  out.resize(bytes);
  // Least significant byte first: 0x1234 in 16 bits becomes 34 12. Bytes past the eighth are zero,
  // which also keeps the shift below 64.
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(i < 8 ? v >> (8 * i) : 0);
  return nullptr;
}

// Returns the first problem found, with the kind and index of the item so the caller can look up
// its source position. An empty problem means every check passed.
DescriptionProblem CheckMailboxSetup(const SlaveDescription& d) {
  using I = DescriptionItem;
  const MailboxSetup& m = d.mailboxSetup;
  for (std::size_t i = 0; i < m.objects.size(); ++i) {
    const OdObject& o = m.objects[i];
    if (o.objectCode != kObjectVar && o.objectCode != kObjectArray && o.objectCode != kObjectRecord) {
      return {"object code is var, array or record", I::Object, i};
    }
    // Comparing only with earlier objects puts the error on the repeat, not on the first
    // description.
    for (std::size_t k = 0; k < i; ++k) {
      if (m.objects[k].index == o.index) return {"object described twice", I::Object, i};
    }
    if (o.entries.empty()) return {"object without entries", I::Object, i};
    if (o.objectCode == kObjectVar && (o.entries.size() != 1 || o.entries[0].subIndex != 0)) {
      return {"a variable has the one entry at subindex 0", I::Object, i};
    }
    for (std::size_t e = 0; e < o.entries.size(); ++e) {
      const OdEntry& entry = o.entries[e];
      const std::size_t bytes = (entry.bitLength + 7u) / 8u;
      // Values set through the builder never went through ParseEntryValue, so the size is checked
      // here as well. Shorter and empty values pass.
      if (entry.value.size() > bytes) return {"entry value longer than its bits", I::Object, i};
      if (entry.defaultValue.size() > bytes || entry.minimum.size() > bytes || entry.maximum.size() > bytes) {
        return {"default, minimum or maximum longer than the entry's bits", I::Object, i};
      }
      for (std::size_t k = 0; k < e; ++k) {
        if (o.entries[k].subIndex == entry.subIndex) return {"subindex described twice", I::Object, i};
      }
    }
  }
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    if (m.files[i].name.empty() || m.files[i].name.size() > kMaxFileName) {
      return {"file name of 1 to 255 characters", I::File, i};
    }
    for (std::size_t k = 0; k < i; ++k) {
      if (m.files[k].name == m.files[i].name) return {"file described twice", I::File, i};
    }
  }
  for (std::size_t i = 0; i < m.idns.size(); ++i) {
    if (m.idns[i].drive > 7) return {"drive number above 7", I::Idn, i};
    for (std::size_t k = 0; k < i; ++k) {
      // The same IDN may appear under different drives; only the pair must be unique.
      if (m.idns[k].drive == m.idns[i].drive && m.idns[k].idn == m.idns[i].idn) return {"IDN described twice", I::Idn, i};
    }
  }
  if (m.queueDepth == 0 || m.queueDepth > kMaxQueueDepth) return {"mailbox queue of 1 to 1024 messages", I::MailboxSetup};
  return {};
}

DescriptionBuilder& DescriptionBuilder::Object(uint16_t index, uint8_t objectCode, std::string name, uint16_t dataType) {
  Current().mailboxSetup.objects.push_back(OdObject{index, objectCode, dataType, std::move(name), {}});
  return *this;
}

// Without an object to attach to, the entry is dropped and misuse_ records why, so the call chain
// can go on.
DescriptionBuilder& DescriptionBuilder::ObjectEntry(uint8_t subIndex, uint16_t dataType, uint16_t bits,
                                                    uint16_t access, std::vector<uint8_t> value, std::string name) {
  std::vector<OdObject>& objects = Current().mailboxSetup.objects;
  if (objects.empty()) {
    misuse_ = "an object entry before its object";
    return *this;
  }
  objects.back().entries.push_back(OdEntry{subIndex, dataType, bits, access, std::move(value), std::move(name)});
  return *this;
}

DescriptionBuilder& DescriptionBuilder::ObjectEntryValueInfo(std::optional<uint32_t> unitType,
                                                             std::vector<uint8_t> defaultValue,
                                                             std::vector<uint8_t> minimum,
                                                             std::vector<uint8_t> maximum) {
  std::vector<OdObject>& objects = Current().mailboxSetup.objects;
  if (objects.empty() || objects.back().entries.empty()) {
    misuse_ = "value info before its object entry";
    return *this;
  }
  OdEntry& e = objects.back().entries.back();
  // Keeps a unit type of 0 distinct from no unit type at all.
  e.hasUnit = unitType.has_value();
  e.unitType = unitType.value_or(0);
  e.defaultValue = std::move(defaultValue);
  e.minimum = std::move(minimum);
  e.maximum = std::move(maximum);
  return *this;
}

DescriptionBuilder& DescriptionBuilder::File(std::string name, uint32_t password, std::vector<uint8_t> contents,
                                             bool bootstrapOnly) {
  Current().mailboxSetup.files.push_back(FoeFile{std::move(name), password, std::move(contents), bootstrapOnly});
  return *this;
}

DescriptionBuilder& DescriptionBuilder::Idn(SoeIdn idn) {
  Current().mailboxSetup.idns.push_back(std::move(idn));
  return *this;
}

DescriptionBuilder& DescriptionBuilder::EoeHost(std::array<uint8_t, 4> ip, std::array<uint8_t, 4> mask,
                                                std::array<uint8_t, 4> gateway, std::array<uint8_t, 6> mac) {
  // The MAC comes first in EoeSettings but last in the parameters. A second call replaces the
  // first.
  Current().mailboxSetup.eoe = EoeSettings{mac, ip, mask, gateway};
  return *this;
}

DescriptionBuilder& DescriptionBuilder::AmsNetId(std::array<uint8_t, 6> netId) {
  Current().mailboxSetup.amsNetId = netId;
  return *this;
}

// Stored as given; CheckMailboxSetup refuses 0 and anything above 1024.
DescriptionBuilder& DescriptionBuilder::MailboxQueue(uint16_t depth) {
  Current().mailboxSetup.queueDepth = depth;
  return *this;
}

DescriptionBuilder& DescriptionBuilder::SdoInfoFragment(uint16_t bytes) {
  Current().mailboxSetup.sdoInfoFragment = bytes;
  return *this;
}

}  // namespace ecatsim
