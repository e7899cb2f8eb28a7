#include "message_ring/message_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kDefaultThreshold = 0x30000000;
constexpr uint32_t kAllCategories = 0x0FFFFF00;
constexpr uint32_t kCode = 0x30000103;

struct Message {
  std::string name;
  uint32_t code;
  std::vector<uint8_t> payload;
};

// Takes out everything queued, across batch ends.
std::vector<Message> drain() {
  std::vector<Message> out;
  QelMessageRecord r;
  for (;;) {
    if (QelMessageBufferGet(&r) == 0 && QelMessageBufferGet(&r) == 0) break;
    out.push_back({std::string(r.name, strnlen(r.name, sizeof r.name)), r.code,
                   std::vector<uint8_t>(r.payload, r.payload + r.length)});
  }
  return out;
}

int post(const char* name, uint32_t code, uint32_t flags = 0) {
  return QelMessageBufferPost(name, code, name ? name : "", name ? std::strlen(name) : 0, flags);
}

class MessageRing : public ::testing::Test {
 protected:
  void SetUp() override {
    QelMessageBufferSetup(kDefaultThreshold, kAllCategories);
    drain();
  }
  void TearDown() override {
    QelMessageBufferSetup(kDefaultThreshold, kAllCategories);
    drain();
  }
};

TEST_F(MessageRing, FiltersBySeverityAndCategory) {
  EXPECT_EQ(QelMessageBufferSeverity(), kDefaultThreshold);
  struct Case {
    uint32_t threshold, mask, code;
    bool kept;
  } cases[] = {
      {kDefaultThreshold, kAllCategories, 0x40000159, false},
      {kDefaultThreshold, kAllCategories, 0x30000103, true},
      {kDefaultThreshold, kAllCategories, 0x00002001, true},
      {0x10000000, 0x100, 0x30000101, false},  // severity 3 above 1
      {0x10000000, 0x100, 0x10002001, false},  // category 0x2000 not enabled
      {0x10000000, 0x100, 0x10000101, true},
      {0x10000000, 0x100, 0x00000007, true},   // no category bit at all
      {0xFFFFFFFF, 0xFFFFFFFF, 0x70000000, true},  // only bits 28-30 and 8-27 are kept
  };
  for (const Case& c : cases) {
    QelMessageBufferSetup(c.threshold, c.mask);
    EXPECT_EQ(QelMessageBufferSeverity(), c.threshold & 0x70000000);
    EXPECT_EQ(post("src", c.code), c.kept ? 1 : 0) << std::hex << c.code;
    auto got = drain();
    ASSERT_EQ(got.size(), c.kept ? 1u : 0u) << std::hex << c.code;
    if (c.kept) {
      EXPECT_EQ(got[0].code, c.code);
    }
  }
}

TEST_F(MessageRing, DeduplicatesOnlyWithTheFlagAndOver64Characters) {
  const std::string long_a = std::string(64, 'a') + "tail one";
  const std::string long_b = std::string(64, 'a') + "other tail";
  EXPECT_EQ(post("axis1", kCode, QEL_MESSAGE_POST_UNIQUE), 1);
  EXPECT_EQ(post("axis1", kCode, QEL_MESSAGE_POST_UNIQUE), 0);
  EXPECT_EQ(post("axis1", kCode + 1, QEL_MESSAGE_POST_UNIQUE), 1);  // other code
  EXPECT_EQ(post("axis2", kCode, QEL_MESSAGE_POST_UNIQUE), 1);      // other name
  EXPECT_EQ(post("axis1", kCode, 0), 1);                            // no flag
  EXPECT_EQ(post(long_a.c_str(), kCode, QEL_MESSAGE_POST_UNIQUE), 1);
  EXPECT_EQ(post(long_b.c_str(), kCode, QEL_MESSAGE_POST_UNIQUE), 0);  // same first 64
  auto got = drain();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[4].name, std::string(64, 'a'));
  // Once taken out, the same message may be posted again.
  EXPECT_EQ(post("axis1", kCode, QEL_MESSAGE_POST_UNIQUE), 1);
}

TEST_F(MessageRing, NamesPayloadsAndRefusals) {
  // An unterminated 64-character name is read no further than 64 characters.
  char raw_name[64];
  std::memset(raw_name, 'n', sizeof raw_name);
  const uint8_t bytes[3] = {1, 2, 3};
  EXPECT_EQ(QelMessageBufferPost(raw_name, kCode, bytes, 3, 0), 1);
  EXPECT_EQ(QelMessageBufferPost(nullptr, kCode, bytes, 2, 0), 1);
  EXPECT_EQ(QelMessageBufferPost("x", kCode, nullptr, 0, 0), 0);
  EXPECT_EQ(QelMessageBufferPost("empty", kCode, bytes, 0, 0), 1);
  std::vector<uint8_t> big(QEL_MESSAGE_PAYLOAD_MAX + 1, 7);
  EXPECT_EQ(QelMessageBufferPost("big", kCode, big.data(), big.size(), 0), 0);
  EXPECT_EQ(QelMessageBufferPost("max", kCode, big.data(), QEL_MESSAGE_PAYLOAD_MAX, 0), 1);

  auto got = drain();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].name, std::string(64, 'n'));
  EXPECT_EQ(got[0].payload, std::vector<uint8_t>({1, 2, 3}));
  EXPECT_EQ(got[1].name, "");
  EXPECT_EQ(got[1].payload, std::vector<uint8_t>({1, 2}));
  EXPECT_EQ(got[2].name, "empty");
  EXPECT_TRUE(got[2].payload.empty());
  EXPECT_EQ(got[3].payload, std::vector<uint8_t>(QEL_MESSAGE_PAYLOAD_MAX, 7));
}

TEST_F(MessageRing, FullTableOverwritesTheOldest) {
  for (uint32_t i = 0; i < 1025; ++i) {
    uint8_t b = static_cast<uint8_t>(i);
    ASSERT_EQ(QelMessageBufferPost("m", 0x10000000 | (i & 0xFF) | ((i >> 8) << 8), &b, 1, 0), 1);
  }
  auto got = drain();
  ASSERT_EQ(got.size(), 1024u);
  EXPECT_EQ(got.front().payload[0], 1);  // message 0 is gone
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].payload[0], static_cast<uint8_t>(i + 1));
}

// Payloads that fill the data area, wrap around it and are overwritten: every
// message taken out carries exactly the bytes that were posted with it.
TEST_F(MessageRing, DataAreaAccountingSurvivesWrapAndOverwrite) {
  auto payload_of = [](uint32_t i, uint32_t len) {
    std::vector<uint8_t> p(len);
    for (uint32_t k = 0; k < len; ++k) p[k] = static_cast<uint8_t>(i * 31 + k);
    return p;
  };
  // 200-byte payloads: the 32768-byte area holds 163 of them.
  uint32_t stored = 0, refused = 0;
  for (uint32_t i = 0; i < 200; ++i) {
    auto p = payload_of(i, 200);
    if (QelMessageBufferPost("fill", kCode, p.data(), 200, 0)) ++stored; else ++refused;
  }
  EXPECT_EQ(stored, 32768u / 200u);
  EXPECT_EQ(refused, 200u - 32768u / 200u);

  // Take half, then post lengths that do not divide the area, so payloads
  // run into the spare bytes past its end; take and post in turns.
  QelMessageRecord r;
  std::vector<std::vector<uint8_t>> expected;
  for (uint32_t i = 0; i < stored; ++i) expected.push_back(payload_of(i, 200));
  size_t next_expected = 0;
  uint32_t serial = 1000;
  for (int round = 0; round < 2000; ++round) {
    if (round % 3 != 2) {
      uint32_t len = 1 + (serial * 37) % QEL_MESSAGE_PAYLOAD_MAX;
      auto p = payload_of(serial, len);
      if (QelMessageBufferPost("wrap", kCode, p.data(), len, 0)) expected.push_back(p);
      ++serial;
    } else {
      int got = QelMessageBufferGet(&r);
      if (got == 0) got = QelMessageBufferGet(&r);
      if (got == 1) {
        ASSERT_LT(next_expected, expected.size());
        ASSERT_EQ(std::vector<uint8_t>(r.payload, r.payload + r.length), expected[next_expected])
            << "round " << round;
        ++next_expected;
      }
    }
  }
  auto rest = drain();
  ASSERT_EQ(rest.size(), expected.size() - next_expected);
  for (size_t i = 0; i < rest.size(); ++i) ASSERT_EQ(rest[i].payload, expected[next_expected + i]);

  // All bytes were given back: the whole area is free again.
  std::vector<uint8_t> p(200, 9);
  for (uint32_t i = 0; i < 32768 / 200; ++i) ASSERT_EQ(QelMessageBufferPost("x", kCode, p.data(), 200, 0), 1);
  EXPECT_EQ(QelMessageBufferPost("x", kCode, p.data(), 200, 0), 0);
}

// Overwriting a full table while the data area is short must still free the
// overwritten bytes once: many tiny messages, then one refused for no room
// loses nothing.
TEST_F(MessageRing, FullTableAndFullDataArea) {
  std::vector<uint8_t> p(32, 1);
  for (uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(QelMessageBufferPost("t", kCode, p.data(), 32, 0), 1);
  // Table full and data area full (1024 * 32 = 32768): a 33-byte message
  // cannot fit even after the oldest goes, so it is refused and the oldest kept.
  std::vector<uint8_t> q(33, 2);
  EXPECT_EQ(QelMessageBufferPost("t", kCode, q.data(), 33, 0), 0);
  // A 32-byte one takes the oldest slot and its bytes.
  EXPECT_EQ(QelMessageBufferPost("t", kCode + 1, q.data(), 32, 0), 1);
  auto got = drain();
  ASSERT_EQ(got.size(), 1024u);
  EXPECT_EQ(got.back().code, kCode + 1);
  EXPECT_EQ(got.back().payload, std::vector<uint8_t>(32, 2));
}

TEST_F(MessageRing, GetHandsOutOneBatchAtATime) {
  for (int i = 0; i < 5; ++i) post("b", kCode + i);
  QelMessageRecord r;
  std::vector<int> results;
  for (int i = 0; i < 3; ++i) results.push_back(QelMessageBufferGet(&r));
  post("late", kCode + 9);
  for (int i = 0; i < 3; ++i) results.push_back(QelMessageBufferGet(&r));
  EXPECT_EQ(results, std::vector<int>({1, 1, 1, 1, 1, 0}));
  EXPECT_EQ(QelMessageBufferGet(&r), 1);
  EXPECT_EQ(r.code, kCode + 9);
  EXPECT_EQ(std::string(r.name), "late");
  EXPECT_EQ(QelMessageBufferGet(&r), 0);
}

// A batch that loses messages to overwrites ends after the rest of it, not
// after a full turn of the table.
TEST_F(MessageRing, BatchShrinksWhenItsMessagesAreOverwritten) {
  uint8_t b = 0;
  for (int i = 0; i < 1024; ++i) QelMessageBufferPost("o", kCode, &b, 1, 0);
  QelMessageRecord r;
  ASSERT_EQ(QelMessageBufferGet(&r), 1);  // batch of 1024, 1023 left
  for (int i = 0; i < 10; ++i) QelMessageBufferPost("n", kCode, &b, 1, 0);  // 9 batch messages lost
  int taken = 0;
  while (QelMessageBufferGet(&r) == 1) ++taken;
  EXPECT_EQ(taken, 1023 - 9);
  taken = 0;
  while (QelMessageBufferGet(&r) == 1) ++taken;
  EXPECT_EQ(taken, 10);
}

TEST_F(MessageRing, GetOnEmptyOrNullRecord) {
  QelMessageRecord r;
  std::memset(&r, 0xAB, sizeof r);
  QelMessageRecord before = r;
  EXPECT_EQ(QelMessageBufferGet(&r), 0);
  EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
  post("x", kCode);
  EXPECT_EQ(QelMessageBufferGet(nullptr), 0);
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(MessageRing, PrintFormatsFiltersAndReturnsTheFullLength) {
  EXPECT_EQ(QelMessageBufferPrint(0x40000100, 1, "filtered %d", 1), 0);
  EXPECT_TRUE(drain().empty());

  EXPECT_EQ(QelMessageBufferPrint(0x30000100, 1, "axis %d at %s", 7, "home"), 14);
  auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "");
  EXPECT_EQ(got[0].code, 0x30000100u + 1 + 255);
  EXPECT_EQ(got[0].payload.size(), 15u);
  EXPECT_STREQ(reinterpret_cast<const char*>(got[0].payload.data()), "axis 7 at home");

  std::string long_text(400, 'z');
  EXPECT_EQ(QelMessageBufferPrint(0x30000100, 0, "%s", long_text.c_str()), 400);
  got = drain();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].payload.size(), 256u);
  EXPECT_EQ(got[0].payload[255], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[0].payload.data())), std::string(255, 'z'));
}

}  // namespace
