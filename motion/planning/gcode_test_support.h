// Shared helpers of the G-code tests: ring messages read back byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "message_ring/message_ring.h"

namespace gcode_test {

inline constexpr std::uint32_t kDefaultThreshold = 0x30000000;
inline constexpr std::uint32_t kAllCategories = 0x0FFFFF00;

struct Message {
  std::string name;
  std::uint32_t code = 0;
  std::uint32_t line = 0;
  std::string text;  // the 64-byte field up to its first zero byte
  bool operator==(const Message&) const = default;
};

inline void PrintTo(const Message& m, std::ostream* os) {
  *os << "{" << m.name << ", 0x" << std::hex << m.code << std::dec << ", line " << m.line << ", \"" << m.text
      << "\"}";
}

// Every queued message, in order; the 68-byte layout is checked on the way.
inline std::vector<Message> TakeMessages() {
  std::vector<Message> out;
  QelMessageRecord r;
  for (;;) {
    // A batch ends with one 0; a second 0 means the ring is empty.
    if (QelMessageBufferGet(&r) == 0 && QelMessageBufferGet(&r) == 0) break;
    EXPECT_EQ(r.length, 68u);
    Message m;
    m.name.assign(r.name, strnlen(r.name, sizeof r.name));
    m.code = r.code;
    std::memcpy(&m.line, r.payload, 4);
    const char* text = reinterpret_cast<const char*>(r.payload + 4);
    const std::size_t n = strnlen(text, 64);
    m.text.assign(text, n);
    for (std::size_t i = n; i < 64; ++i) EXPECT_EQ(text[i], 0) << "padding byte " << i;
    out.push_back(m);
  }
  return out;
}

// Every test starts with an empty ring that admits all severities, and
// leaves the default filter behind.
class RingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    QelMessageBufferSetup(0x70000000, kAllCategories);
    TakeMessages();
  }
  void TearDown() override {
    TakeMessages();
    QelMessageBufferSetup(kDefaultThreshold, kAllCategories);
  }
};

inline Message GcodeMessage(std::uint32_t code, std::uint32_t line, std::string text) {
  return {"Gcode parser", code, line, std::move(text)};
}

}  // namespace gcode_test
