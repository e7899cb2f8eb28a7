// The object-dictionary cache without a bus: complete-access layout and
// bit-exact values, the codes of the value calls, SDO-information request
// bodies, fragment collection with its limits, and the answers' parsers
// (short answers, value info, a second object list).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ecatmqel/ecat_result.h"
#include "mailbox/ecatmailbox/coe/ecatslaveod.h"
#include "osal/ecat_osal.h"

namespace {

// Access masks for the entries below. The direction decides the layout: a read-only entry gets an
// upload offset but no download offset, a write-only one the reverse.
constexpr uint16_t kRW = ECAT_OD_ACCESS_READ | ECAT_OD_ACCESS_WRITE;
constexpr uint16_t kRO = ECAT_OD_ACCESS_READ;
constexpr uint16_t kWO = ECAT_OD_ACCESS_WRITE;

// One entry to build. With described set to false the entry keeps a null name, which is how the
// cache recognises an entry whose description has not arrived.
struct EntrySpec {
  uint16_t bitLength;
  uint16_t dataType;
  uint16_t access;
  bool described = true;
};

// A described object whose subindexes 1.. are the given entries.
struct Object {
  EcatSlaveODObjectDesc* desc = nullptr;

  // Fills the record by hand in the state that parsed answers would leave, so the layout can be
  // tested without a slave. Four entries give maxSubIndex 4 and entryCount 5. maxSubIndex is cast
  // to 8 bits, so pass at most 255 entries.
  explicit Object(const std::vector<EntrySpec>& entries) {
    desc = static_cast<EcatSlaveODObjectDesc*>(EcatMallocEx(sizeof(EcatSlaveODObjectDesc)));
    std::memset(desc, 0, sizeof(*desc));
    desc->maxSubIndex = static_cast<uint8_t>(entries.size());
    desc->name = Text("object");
    desc->entryCount = static_cast<uint16_t>(entries.size() + 1);
    desc->entries = static_cast<EcatSlaveODEntryDesc**>(EcatMallocEx(sizeof(void*) * desc->entryCount));
    // Slot 0 stays null because the specs start at subindex 1; Up and Down must therefore not be
    // called with 0.
    std::memset(desc->entries, 0, sizeof(void*) * desc->entryCount);
    for (size_t i = 0; i < entries.size(); ++i) {
      EcatSlaveODEntryDesc* e = nullptr;
      EXPECT_EQ(EcatSlaveOEntryDescCreate(&e), 0u);
      e->bitLength = entries[i].bitLength;
      e->dataType = entries[i].dataType;
      e->access = entries[i].access;
      if (entries[i].described) e->name = Text("entry");
      desc->entries[i + 1] = e;
    }
  }
  ~Object() { EcatSlaveODescDestroy(desc); }
  // A copy would hold the same desc, and both destructors would destroy it.
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // Names are heap copies because the record owns them and they are released along with it; a
  // string literal could not be.
  static char* Text(const char* text) {
    auto* copy = static_cast<char*>(EcatMallocEx(std::strlen(text) + 1));
    std::strcpy(copy, text);
    return copy;
  }
  uint32_t Up(uint8_t sub) const { return desc->entries[sub]->uploadBitOffset; }
  uint32_t Down(uint8_t sub) const { return desc->entries[sub]->downloadBitOffset; }
};

TEST(SlaveODCompleteAccess, LayoutOfEntriesByLengthTypeAndAccess) {
  // Expected for an entry that has no place in that direction, whether through its access, the
  // count or a refused layout.
  constexpr uint32_t N = ECAT_OD_NO_OFFSET;
  struct Case {
    const char* text;
    std::vector<EntrySpec> entries;
    uint8_t count;
    uint32_t code;
    std::vector<uint32_t> up, down;  // by subindex 1..
    uint16_t upSize, downSize;
  };
  // In the first row the 1-bit entries take bits 0 and 1, the 16-bit one moves from 2 up to 8, and
  // the 8-bit one follows at 24; 32 bits make 4 bytes. The two directions are counted apart, so in
  // the second row both entries start at 0. In the third, 1 + 12 = 13 bits round up to 2 bytes.
  const Case cases[] = {
      {"1, 1, 16, 8 bits: the 16-bit one aligned up from 2", {{1, 1, kRW}, {1, 1, kRW}, {16, 6, kRW}, {8, 5, kRW}},
       4, 0, {0, 1, 8, 24}, {0, 1, 8, 24}, 4, 4},
      {"read-only 8 bits, write-only 16 bits", {{8, 5, kRO}, {16, 6, kWO}}, 2, 0, {0, N}, {N, 0}, 1, 2},
      {"no data type: not aligned", {{1, 1, kRW}, {12, 0, kRW}}, 2, 0, {0, 1}, {0, 1}, 2, 2},
      {"7 bits are not aligned", {{1, 1, kRW}, {7, 1, kRW}}, 2, 0, {0, 1}, {0, 1}, 1, 1},
      {"an empty entry takes no space", {{3, 1, kRW}, {0, 0, kRW}, {5, 1, kRW}}, 3, 0, {0, 3, 3}, {0, 3, 3}, 1, 1},
      {"only the first count entries", {{8, 5, kRW}, {8, 5, kRW}}, 1, 0, {0, N}, {0, N}, 1, 1},
      {"count 0", {{8, 5, kRW}}, 0, ECAT_E_INVALIDARG, {N}, {N}, 0, 0},
      {"count above max subindex", {{8, 5, kRW}}, 2, ECAT_E_INVALIDARG, {N}, {N}, 0, 0},
      {"an undescribed entry", {{8, 5, kRW}, {8, 5, kRW, false}}, 2, ECAT_E_COEINCOMPLETEDESC, {N, N}, {N, N}, 0, 0},
      {"nothing readable", {{8, 5, kWO}}, 1, 0, {N}, {0}, 0, 1},
  };
  for (const Case& c : cases) {
    Object o(c.entries);
    EXPECT_EQ(EcatSlaveODPrepareCABuffers(o.desc, c.count), c.code) << c.text;
    for (size_t i = 0; i < c.up.size(); ++i) {
      const auto sub = static_cast<uint8_t>(i + 1);
      EXPECT_EQ(o.Up(sub), c.up[i]) << c.text << " upload offset of " << i + 1;
      EXPECT_EQ(o.Down(sub), c.down[i]) << c.text << " download offset of " << i + 1;
    }
    // The unary plus gives gtest a promoted copy instead of a reference to the field, and lets
    // 8-bit values print as numbers rather than characters.
    EXPECT_EQ(+o.desc->uploadSize, c.upSize) << c.text;
    EXPECT_EQ(+o.desc->downloadSize, c.downSize) << c.text;
    // A direction with no bits must have no buffer at all, not one of length zero.
    EXPECT_EQ(o.desc->upload == nullptr, c.upSize == 0) << c.text;
    EXPECT_EQ(o.desc->download == nullptr, c.downSize == 0) << c.text;
    // A refused layout leaves the complete-access count at 0, so the object does not look
    // prepared.
    EXPECT_EQ(+o.desc->caEntryCount, c.code == 0 ? c.count : 0) << c.text;
  }
}

TEST(SlaveODCompleteAccess, UploadBufferHasTwoSpareBytesAndOnlyANewSizeReplacesTheBuffers) {
  Object o({{1, 1, kRW}, {1, 1, kRW}, {16, 6, kRW}, {8, 5, kRW}});
  ASSERT_EQ(EcatSlaveODPrepareCABuffers(o.desc, 4), 0u);
  // ASan reports any byte beyond the allocation: 4 + 2 must be there.
  o.desc->upload[5] = 0xAA;
  // The same layout again keeps the buffers and what they hold: another
  // client may have uploaded or set values in them.
  uint8_t* upload = o.desc->upload;
  uint8_t* download = o.desc->download;
  // Marks in both buffers show whether the second call with the same count cleared or replaced
  // them.
  upload[0] = 0x11;
  download[3] = 0x22;
  ASSERT_EQ(EcatSlaveODPrepareCABuffers(o.desc, 4), 0u);
  EXPECT_EQ(static_cast<uint8_t*>(o.desc->upload), upload);
  EXPECT_EQ(static_cast<uint8_t*>(o.desc->download), download);
  EXPECT_EQ(upload[0], 0x11);
  EXPECT_EQ(download[3], 0x22);
  // With count 2 only the two 1-bit entries remain: 2 bits, so the size drops from 4 bytes to 1.
  // The pointers taken above belong to the earlier layout and are not used from here on.
  ASSERT_EQ(EcatSlaveODPrepareCABuffers(o.desc, 2), 0u);
  EXPECT_EQ(+o.desc->uploadSize, 1u);
  EXPECT_EQ(o.Up(3), ECAT_OD_NO_OFFSET);  // no longer laid out
  uint8_t v = 1;
  // Entry 3 is still described and writable; it is refused only because it no longer has a
  // download offset.
  EXPECT_EQ(EcatSlaveODSetCDValue(o.desc, 3, &v), static_cast<uint32_t>(ECAT_E_COEINCOMPLETEDESC));
}

// Bit i of a buffer, least significant first.
bool Bit(const uint8_t* b, uint32_t i) { return ((b[i / 8] >> (i % 8)) & 1u) != 0; }

// Writes each length from 1 to 64 bits at each bit offset from 0 to 7, compares the whole buffer
// bit by bit, then reads the value back. A length of 3 at offset 6, for example, covers bits 6, 7
// and 8 and so crosses into the second byte.
TEST(SlaveODCompleteAccess, ValuesOfEveryLengthAndOffsetTouchOnlyTheirBits) {
  struct Case {
    const char* text;
    uint8_t pattern, value;
  };
  const Case cases[] = {
      {"all ones into zeros", 0x00, 0xFF},
      {"zeros into all ones", 0xFF, 0x00},
      {"alternating value into the other phase", 0x55, 0xAA},
  };
  for (const Case& c : cases) {
    for (uint32_t length = 1; length <= 64; ++length) {
      for (uint32_t offset = 0; offset < 8; ++offset) {
        // The longest case ends at bit 7 + 64 = 71, within 9 bytes, so the tenth byte must keep
        // its pattern in every case.
        uint8_t buffer[10];
        std::memset(buffer, c.pattern, sizeof(buffer));
        uint8_t value[8];
        std::memset(value, c.value, sizeof(value));
        CASetValue(buffer, value, length, offset);
        for (uint32_t i = 0; i < 80; ++i) {
          const bool inside = i >= offset && i < offset + length;
          // Outside the value the old bits must survive. The pattern is one repeated byte, so bit
          // i is expected to equal pattern bit i % 8.
          const bool want = inside ? Bit(value, i - offset) : Bit(&c.pattern, i % 8);
          ASSERT_EQ(Bit(buffer, i), want) << c.text << " length " << length << " offset " << offset << " bit " << i;
        }
        // Eight bytes for the longest value and one more as a guard, which the 0xEE fill makes
        // visible if it is overwritten.
        uint8_t back[9];
        std::memset(back, 0xEE, sizeof(back));
        CAGetValue(buffer, back, length, offset);
        const uint32_t bytes = (length + 7) / 8;
        for (uint32_t i = 0; i < bytes * 8; ++i) {
          // Bits between the length and the end of the last byte must read as zero: for 12 bits
          // the read gives 2 bytes, and bits 12 to 15 are clear.
          const bool want = i < length && Bit(value, i);
          ASSERT_EQ(Bit(back, i), want) << c.text << " read length " << length << " offset " << offset << " bit " << i;
        }
        EXPECT_EQ(back[bytes], 0xEE) << c.text << " read past the value, length " << length;
      }
    }
  }
}

TEST(SlaveODCompleteAccess, ValueCallsAnswerTheirCodes) {
  // 1: 12 bits at offset 4 (after a 4-bit entry), 2: read-only, 3:
  // write-only, 4: undescribed; complete-access count 3.
  Object o({{4, 0, kRW}, {12, 0, kRW}, {8, 5, kRO}, {16, 6, kWO}, {8, 5, kRW, false}});
  // The table counts subindexes from the 4-bit entry: 1 is that one, 2 the 12-bit one, 3
  // read-only, 4 write-only and 5 undescribed. The count stops at 4 because including the
  // undescribed entry would refuse the whole layout.
  ASSERT_EQ(EcatSlaveODPrepareCABuffers(o.desc, 4), 0u);
  // Four spare high bits around the 12-bit entry must not show in its value.
  std::memset(o.desc->upload, 0xFF, o.desc->uploadSize);
  // Raised by hand so that reading subindex 5 passes the count check and reaches the test for a
  // missing description; subindex 6 stays above the count.
  o.desc->caEntryCount = 5;
  // size is the buffer length passed in and length what must be there afterwards. Write rows use
  // neither.
  struct Case {
    const char* text;
    bool set;
    bool nullDesc;
    uint8_t sub;
    uint32_t size;
    uint32_t code;
    uint32_t length;
  };
  // Every refused read leaves the length as the caller gave it: the 1-byte buffer is too small for
  // 12 bits, yet length stays 1 and does not report the 2 bytes needed.
  const Case cases[] = {
      {"read 12 bits at offset 4 into 2 bytes", false, false, 2, 2, 0, 2},
      {"read into a 1-byte buffer", false, false, 2, 1, ECAT_E_NOMEMORY, 1},
      {"read into an empty buffer", false, false, 2, 0, ECAT_E_INVALIDARG, 0},
      {"read subindex 0", false, false, 0, 2, ECAT_E_INVALIDARG, 2},
      {"read above the entry count", false, false, 6, 2, ECAT_E_INVALIDARG, 2},
      {"read the write-only entry", false, false, 4, 2, ECAT_E_COEWRITEONLY, 2},
      {"read an undescribed entry", false, false, 5, 2, ECAT_E_COEINCOMPLETEDESC, 2},
      {"read without a description", false, true, 1, 2, ECAT_E_INVALIDPOINTER, 2},
      {"write the read-only entry", true, false, 3, 0, ECAT_E_COEREADONLY, 0},
      {"write subindex 0", true, false, 0, 0, ECAT_E_INVALIDARG, 0},
      {"write above max subindex", true, false, 6, 0, ECAT_E_INVALIDARG, 0},
      {"write an undescribed entry", true, false, 5, 0, ECAT_E_COEINCOMPLETEDESC, 0},
      {"write without a description", true, true, 1, 0, ECAT_E_INVALIDPOINTER, 0},
      {"write the write-only entry", true, false, 4, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EcatSlaveODObjectDesc* desc = c.nullDesc ? nullptr : o.desc;
    // Filled with ones, so the 0x0F expected in the second byte proves that the read clears the
    // four bits above the 12-bit value.
    uint8_t data[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t length = c.size;
    if (c.set) {
      EXPECT_EQ(EcatSlaveODSetCDValue(desc, c.sub, data), c.code) << c.text;
      continue;
    }
    EXPECT_EQ(EcatSlaveODGetCAValue(desc, c.sub, data, &length), c.code) << c.text;
    EXPECT_EQ(length, c.length) << c.text;
    // Only the 12-bit read succeeds in this table, so its two bytes can be written here as
    // constants.
    if (c.code == 0) {
      EXPECT_EQ(data[0], 0xFF) << c.text;
      EXPECT_EQ(data[1], 0x0F) << c.text;
    }
  }
  // The read-only entry takes no room in the download layout, so the write-only one follows the 4
  // + 12 bits directly, at bit 16. The bytes are copied in the order given, over the ones that the
  // last table row wrote there.
  uint8_t value[2] = {0x34, 0x12};
  ASSERT_EQ(EcatSlaveODSetCDValue(o.desc, 4, value), 0u);
  EXPECT_EQ(o.desc->download[2], 0x34);  // after 4 + 12 bits, byte 2
  EXPECT_EQ(o.desc->download[3], 0x12);
}

// ---- SDO-information bodies and answers ----

TEST(SlaveODInfoBodies, RequestsCarryOpcodeAndKeys) {
  // kind picks the builder: 0 the object list, 1 the object description, anything else the entry
  // description. space is the room the builder is told it has, not the size of the array.
  struct Case {
    const char* text;
    int kind;
    uint16_t space;
    uint32_t code;
    std::vector<uint8_t> body;
  };
  // Byte 2 holds the opcode, and the keys start at byte 6 with the low byte first, so 0x1018
  // becomes 0x18, 0x10. The first two bodies take 8 bytes and the entry request 10, so room for 7
  // or 9 is one byte short.
  const Case cases[] = {
      {"object list of type 1", 0, 16, 0, {0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00}},
      {"object description of 0x1018", 1, 16, 0, {0x00, 0x80, 0x03, 0x00, 0x00, 0x00, 0x18, 0x10}},
      {"entry description of 0x1018:4 with value info 0x78", 2, 16, 0,
       {0x00, 0x80, 0x05, 0x00, 0x00, 0x00, 0x18, 0x10, 0x04, 0x78}},
      {"list without room", 0, 7, ECAT_E_INVALIDARG, {}},
      {"description without room", 1, 7, ECAT_E_INVALIDARG, {}},
      {"entry without room", 2, 9, ECAT_E_INVALIDARG, {}},
  };
  for (const Case& c : cases) {
    uint8_t body[16];
    uint16_t length = 0;
    const uint32_t code =
        c.kind == 0   ? EcatCoEMasterODListBuild(1, body, c.space, &length)
        : c.kind == 1 ? EcatCoEMasterODescriptionBuild(0x1018, body, c.space, &length)
                      : EcatCoEMasterOEntryDescriptionBuild(0x1018, 4, 0x78, body, c.space, &length);
    ASSERT_EQ(code, c.code) << c.text;
    if (code == 0) {
      EXPECT_EQ(std::vector<uint8_t>(body, body + length), c.body) << c.text;
    }
  }
}

// An answer fragment's CoE body: header, opcode with the incomplete bit,
// fragments left, then the service data.
std::vector<uint8_t> InfoFragment(uint8_t opcode, bool more, uint16_t left, const std::vector<uint8_t>& data) {
  // The top bit of the opcode byte says that more follows: opcode 2 becomes 0x82 in every fragment
  // but the last. The fragments-left count goes low byte first.
  std::vector<uint8_t> b = {0x00, 0x80, static_cast<uint8_t>(opcode | (more ? 0x80 : 0)), 0,
                            static_cast<uint8_t>(left), static_cast<uint8_t>(left >> 8)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Feeds fragments one by one and checks the code, the complete flag and the bytes gathered. The
// fragments-left count has to fall from one fragment to the next; a repeated or larger one is
// refused.
TEST(SlaveODInfoBodies, FragmentsCollectUntilTheLastAndMustCountDown) {
  struct Step {
    std::vector<uint8_t> body;
    uint32_t code;
    uint8_t complete;
  };
  struct Case {
    const char* text;
    std::vector<Step> steps;
    uint32_t collected;
  };
  // 60,000 bytes and then 5,535 fill the limit of 65,535 exactly, so the single byte of the third
  // fragment is the first one over it.
  const std::vector<uint8_t> big(60000, 0x11);
  const Case cases[] = {
      {"three fragments",
       {{InfoFragment(2, true, 2, {1, 2}), 0, 0},
        {InfoFragment(2, true, 1, {3}), 0, 0},
        {InfoFragment(2, false, 0, {4}), 0, 1}},
       4},
      {"a single fragment", {{InfoFragment(2, false, 0, {1, 2, 3}), 0, 1}}, 3},
      {"a fragment without data", {{InfoFragment(2, false, 0, {}), 0, 1}}, 0},
      {"fragments left repeated",
       {{InfoFragment(2, true, 5, {1}), 0, 0}, {InfoFragment(2, true, 5, {2}), ECAT_COE_INFO_INTERNAL, 0}},
       1},
      {"fragments left growing",
       {{InfoFragment(2, true, 5, {1}), 0, 0}, {InfoFragment(2, true, 9, {2}), ECAT_COE_INFO_INTERNAL, 0}},
       1},
      {"a body under 6 bytes", {{{0x00, 0x80, 0x02, 0, 0}, ECAT_E_MBXINVALIDSIZE, 0}}, 0},
      {"beyond 65,535 bytes",
       {{InfoFragment(2, true, 2, big), 0, 0},
        {InfoFragment(2, true, 1, std::vector<uint8_t>(5535, 2)), 0, 0},
        {InfoFragment(2, false, 0, {3}), ECAT_E_NOMEMORY, 0}},
       65535},
  };
  for (const Case& c : cases) {
    // The same collector serves all steps of a case, since each fragment is judged against the one
    // before. It starts zeroed, and a new one is used for each case.
    EcatCoEInfoCollect collect{};
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      uint8_t complete = 0;
      EXPECT_EQ(EcatCoEMasterODInfoCollect(&collect, s.body.data(), static_cast<uint16_t>(s.body.size()), &complete),
                s.code)
          << c.text << " step " << i;
      if (s.code == 0) {
        EXPECT_EQ(complete, s.complete) << c.text << " step " << i;
      }
    }
    // A refused fragment adds nothing: the collected length is still that of the fragments
    // accepted before it.
    EXPECT_EQ(collect.length, c.collected) << c.text;
    // Only the three-fragment case ends with 4 bytes, so the length is enough to select the check
    // that the data was joined in order.
    if (c.collected == 4) {
      EXPECT_EQ(std::vector<uint8_t>(collect.data, collect.data + 4), (std::vector<uint8_t>{1, 2, 3, 4})) << c.text;
    }
    // Must follow the checks above, which still read the collected data.
    EcatCoEMasterODInfoCollectReset(&collect);
  }
}

// Owns a cache created for slave 3 with a single reference, which the destructor gives back. It
// cannot be copied, because a copy would give the same reference back twice.
struct Cache {
  EcatSlaveOD* od = nullptr;
  Cache() { EXPECT_EQ(EcatSlaveODCreate(3, 1, &od), 0u); }
  ~Cache() { EcatSlaveODDestroy(od, 1); }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  // Parses an object-list answer made from the given indexes: two bytes of list type, then each
  // index with its low byte first, so 0x1018 is sent as 0x18, 0x10.
  uint32_t List(const std::vector<uint16_t>& indexes) {
    std::vector<uint8_t> data = {1, 0};
    for (uint16_t i : indexes) {
      data.push_back(static_cast<uint8_t>(i));
      data.push_back(static_cast<uint8_t>(i >> 8));
    }
    return EcatCoEMasterODListParse(od, data.data(), static_cast<uint32_t>(data.size()));
  }
  // An empty list gives two equal pointers and so an empty vector.
  std::vector<uint16_t> Indexes() const { return std::vector<uint16_t>(od->indexes, od->indexes + od->count); }
  // Puts an empty record into the slot, and od owns it from then on. The slot must be empty,
  // because a record already there would be overwritten without being released.
  EcatSlaveODObjectDesc* Describe(uint16_t at) {
    auto* d = static_cast<EcatSlaveODObjectDesc*>(EcatMallocEx(sizeof(EcatSlaveODObjectDesc)));
    std::memset(d, 0, sizeof(*d));
    od->descriptions[at] = d;
    return d;
  }
};

TEST(SlaveODInfoAnswers, ObjectListsReplaceTheListAndKeepDescriptionsByIndex) {
  Cache cache;
  EXPECT_EQ(cache.od->references, 1u);
  EXPECT_EQ(cache.od->slaveIndex, 3u);
  ASSERT_EQ(cache.List({0x1000, 0x1018, 0x6000}), 0u);
  EXPECT_EQ(cache.Indexes(), (std::vector<uint16_t>{0x1000, 0x1018, 0x6000}));
  EcatSlaveODObjectDesc* d1018 = cache.Describe(1);
  EcatSlaveODObjectDesc* d6000 = cache.Describe(2);

  // A later list without 0x6000 and in another order: 0x1018's description
  // follows its index; 0x6000's is kept alive for whoever holds it.
  ASSERT_EQ(cache.List({0x1018, 0x2000, 0x1000}), 0u);
  EXPECT_EQ(cache.Indexes(), (std::vector<uint16_t>{0x1018, 0x2000, 0x1000}));
  EXPECT_EQ(cache.od->descriptions[0], d1018);
  EXPECT_EQ(cache.od->descriptions[1], nullptr);
  EXPECT_EQ(cache.od->descriptions[2], nullptr);
  // Only 0x6000 had a record and then left the list. 0x2000 is new, and 0x1000 never had a record,
  // so their slots are null and nothing else is retired.
  ASSERT_EQ(cache.od->retiredCount, 1u);
  EXPECT_EQ(cache.od->retired[0], d6000);
  d6000->maxSubIndex = 7;  // still writable memory (ASan)

  struct Case {
    const char* text;
    std::vector<uint8_t> data;
    uint32_t code;
    std::vector<uint16_t> after;
  };
  // The rows run in order on one cache, so each list depends on the row before. The two short
  // answers are refused and leave the three indexes in place. In the third row, 5 bytes are the
  // list type, the index 0x1000 and one byte left over.
  const Case cases[] = {
      {"no bytes", {}, ECAT_E_MBXINVALIDSIZE, {0x1018, 0x2000, 0x1000}},
      {"one byte", {1}, ECAT_E_MBXINVALIDSIZE, {0x1018, 0x2000, 0x1000}},
      {"an odd trailing byte is dropped", {1, 0, 0x00, 0x10, 0x05}, 0, {0x1000}},
      {"only the list type: an empty list", {1, 0}, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EcatCoEMasterODListParse(cache.od, c.data.data(), static_cast<uint32_t>(c.data.size())), c.code)
        << c.text;
    EXPECT_EQ(cache.Indexes(), c.after) << c.text;
  }
  // 0x1018's record was retired when the list shrank to 0x1000 alone. The empty list after it adds
  // none, since 0x1000 had no record.
  EXPECT_EQ(cache.od->retiredCount, 2u);  // 0x1018's joined 0x6000's
}

TEST(SlaveODInfoAnswers, DescriptionsNeedTheirHeadAndKeepWhatWasLearnt) {
  struct Case {
    const char* text;
    std::vector<uint8_t> data;
    uint32_t code;
    uint8_t maxSub, objectCode;
    const char* name;
  };
  // The head is 6 bytes, with the maximum subindex in byte 4 and the object code in byte 5;
  // whatever follows is the name. A head without a name must give an empty string rather than
  // null, because a null name means that the object is not described yet.
  const Case cases[] = {
      {"with a name", {0x18, 0x10, 0x23, 0x00, 4, 9, 'I', 'd'}, 0, 4, 9, "Id"},
      {"without a name", {0x18, 0x10, 0x23, 0x00, 4, 9}, 0, 4, 9, ""},
      {"5 bytes", {0x18, 0x10, 0x23, 0x00, 4}, ECAT_COE_INFO_INTERNAL, 0, 0, nullptr},
      {"nothing", {}, ECAT_COE_INFO_INTERNAL, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    EcatSlaveODObjectDesc desc{};
    EXPECT_EQ(EcatCoEMasterODescriptionParse(&desc, c.data.data(), static_cast<uint32_t>(c.data.size())), c.code)
        << c.text;
    EXPECT_EQ(+desc.maxSubIndex, c.maxSub) << c.text;
    EXPECT_EQ(+desc.objectCode, c.objectCode) << c.text;
    // A refused answer must leave the record untouched, so that a later request still finds it
    // undescribed.
    if (c.name == nullptr) {
      EXPECT_EQ(static_cast<const char*>(desc.name), nullptr) << c.text;
      continue;
    }
    ASSERT_NE(static_cast<const char*>(desc.name), nullptr) << c.text;
    EXPECT_STREQ(desc.name, c.name) << c.text;
    // A second answer (two clients asked) leaves the first one's name alive.
    const char* held = desc.name;
    // Differs from the first answer in maximum subindex, object code and name, so any value taken
    // from it would show in the checks below.
    const uint8_t other[] = {0x18, 0x10, 0x23, 0x00, 1, 7, 'X'};
    EXPECT_EQ(EcatCoEMasterODescriptionParse(&desc, other, sizeof(other)), 0u) << c.text;
    EXPECT_EQ(static_cast<const char*>(desc.name), held) << c.text;
    EXPECT_EQ(+desc.maxSubIndex, c.maxSub) << c.text;
    // The record itself is on the stack; only the name was allocated by the parser.
    EcatFreeEx(desc.name);
  }
}

TEST(SlaveODInfoAnswers, EntryDescriptionsTakeFlaggedValuesOnlyWhenPresentInFull) {
  // Head of a 16-bit entry 0x6000:1, data type 6, access 0x3F, value info.
  auto head = [](uint8_t info) {
    return std::vector<uint8_t>{0x00, 0x60, 0x01, info, 0x06, 0x00, 16, 0x00, 0x3F, 0x00};
  };
  // Takes the head by value, so each row extends its own copy.
  auto with = [](std::vector<uint8_t> v, const std::vector<uint8_t>& more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  // valueInfo is what the entry must hold after parsing, which can have fewer bits than the
  // answer's head.
  struct Case {
    const char* text;
    std::vector<uint8_t> data;
    uint32_t code;
    uint8_t valueInfo;
    uint32_t unit;
    std::vector<uint8_t> def, min, max;
    const char* name;
  };
  // From 0x08 upwards the flags announce the unit type (4 bytes), then the default, minimum and
  // maximum, each as long as the entry, here 2 bytes. The rest is the name. With 0x60 and three
  // bytes the minimum takes two, and one is too few for the maximum, so its flag is dropped, 0x20
  // remains, and the last byte becomes the name.
  const Case cases[] = {
      {"everything", with(head(0x7B), {1, 2, 3, 4, 0x10, 0, 0x20, 0, 0x30, 0, 'S', 'p'}), 0, 0x7B, 0x04030201,
       {0x10, 0}, {0x20, 0}, {0x30, 0}, "Sp"},
      {"only minimum and maximum", with(head(0x60), {0x20, 0, 0x30, 0, 'S'}), 0, 0x60, 0, {}, {0x20, 0}, {0x30, 0}, "S"},
      {"maximum cut short: its bytes are the name", with(head(0x60), {0x20, 0, 'S'}), 0, 0x20, 0, {}, {0x20, 0}, {},
       "S"},
      {"unit type cut short", with(head(0x08), {1, 2}), 0, 0x00, 0, {}, {}, {}, "\x01\x02"},
      {"bare head", head(0x00), 0, 0, 0, {}, {}, {}, ""},
      {"bits 0 and 1 kept", head(0x03), 0, 0x03, 0, {}, {}, {}, ""},
      {"9 bytes", std::vector<uint8_t>(9, 0), ECAT_E_MBXINVALIDSIZE, 0, 0, {}, {}, {}, nullptr},
  };
  // Turns a missing value into an empty vector, so absent and present values compare the same way.
  // The callers ask for 2 bytes because the entry is 16 bits long.
  auto bytes = [](const uint8_t* p, size_t n) { return p == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(p, p + n); };
  for (const Case& c : cases) {
    EcatSlaveODEntryDesc* entry = nullptr;
    ASSERT_EQ(EcatSlaveOEntryDescCreate(&entry), 0u);
    EXPECT_EQ(EcatCoEMasterOEntryDescriptionParse(entry, c.data.data(), static_cast<uint32_t>(c.data.size())), c.code)
        << c.text;
    EXPECT_EQ(+entry->valueInfo, c.valueInfo) << c.text;
    EXPECT_EQ(+entry->unitType, c.unit) << c.text;
    EXPECT_EQ(bytes(entry->defaultValue, 2), c.def) << c.text;
    EXPECT_EQ(bytes(entry->minimum, 2), c.min) << c.text;
    EXPECT_EQ(bytes(entry->maximum, 2), c.max) << c.text;
    // Parsing an answer gives the entry no place in the complete-access layout; the offset is
    // still the one set at creation.
    EXPECT_EQ(+entry->uploadBitOffset, ECAT_OD_NO_OFFSET) << c.text;
    // With 9 bytes the head is one short, and the null name keeps the entry undescribed, so
    // EcatSlaveODGetObjectEntryDescription would queue the request again.
    if (c.name == nullptr) {
      EXPECT_EQ(static_cast<const char*>(entry->name), nullptr) << c.text;
    } else {
      ASSERT_NE(static_cast<const char*>(entry->name), nullptr) << c.text;
      EXPECT_STREQ(entry->name, c.name) << c.text;
      EXPECT_EQ(+entry->bitLength, 16u) << c.text;
      EXPECT_EQ(+entry->dataType, 6u) << c.text;
      EXPECT_EQ(+entry->access, 0x3Fu) << c.text;
    }
    // Also releases what the parser attached, so each row starts with a new entry.
    EcatSlaveOEntryDescDestroy(entry);
  }
}

}  // namespace
