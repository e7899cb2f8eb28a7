// Process-image variables: the name table (buckets, replacement, lookups by
// name, number and handle), the listing through the slave-side filter, the
// master's lists and storage registration, and the layouts.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modules/ecatcreator/src/ecatcreator/ecatcreator.h"
#include "modules/ecatobjectstorage/src/ecatobjectstorage/ecatobjectstorage.h"
#include "src_impl/ecatmaster_impl/ecatbitfield.h"
#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "src_impl/ecatprocessimage_impl/ecatpi.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "tests/ecat_command_builder.h"
#include "tests/ecat_start_fixture.h"

namespace {

// Lets a test hold a variable whose ownership depends on a result: `EcatMasterAddVariable`
// destroys it on success but leaves it with the caller on failure. Tests pass `get()` and call
// `release()` only after a success, so no path destroys the record twice or leaks it.
struct VariableRelease {
  void operator()(EcatVariable* variable) const { EcatVariableDestroy(variable); }
};
using VariablePtr = std::unique_ptr<EcatVariable, VariableRelease>;

// Marks the data type as present even when the default 0 is used. The cast only satisfies the
// non-const field: `EcatVariableCreate` duplicates the name, so a string literal is neither
// written to nor freed.
VariablePtr Variable(const char* name, uint32_t bitSize, uint32_t bitOffset, uint32_t dataType = 0) {
  DescVariable desc{};
  desc.name = const_cast<char*>(name);
  desc.bitSize = bitSize;
  desc.bitOffs = bitOffset;
  desc.dataType = dataType;
  desc.flags = DESC_VAR_NAME | DESC_VAR_BITSIZE | DESC_VAR_BITOFFS | DESC_VAR_DATATYPE;
  return VariablePtr(EcatVariableCreate(&desc));
}

// Gives each test a fresh table. A failed creation also shows in `TearDown`, because destroying a
// null table returns 0x8015 instead of 0.
class Table : public testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(EcatPiDestroy(table_), 0u); }
  // The variable dies when this returns, so later lookups work only if the table took its own copy
  // of the name. The handle comes from a lookup by name, hence a name added twice yields the
  // handle the table kept. The checks are `EXPECT` because gtest's `ASSERT` needs a void function;
  // a failed lookup returns null.
  const EcatPiVariableInfo* Add(const char* name, uint8_t direction, uint32_t bitSize, uint32_t bitOffset) {
    const VariablePtr variable = Variable(name, bitSize, bitOffset, 0x1234);
    EXPECT_EQ(EcatPiAddVariable(table_, direction, variable.get()), 0u) << name;
    const EcatPiVariableInfo* handle = nullptr;
    EXPECT_EQ(EcatPiGetVariableHandle(table_, name, &handle), 0u) << name;
    return handle;
  }
  // `length` goes in as the buffer size including the terminator, so names of up to 127 characters
  // fit. Any refusal gives "?", which then shows up as a mismatch in the compared lists.
  std::string NameOf(const EcatPiVariableInfo* handle) {
    char name[128] = {};
    uint32_t length = sizeof name;
    return EcatPiGetVariableName(table_, handle, name, &length) == 0 ? name : "?";
  }
  uint32_t Count() {
    uint32_t count = 0;
    EcatPiGetVariablesCount(table_, &count);
    return count;
  }

  // Created by the member initialiser, thus before any `SetUp`, which lets a derived fixture add
  // variables there.
  EcatPi* table_ = EcatPiCreate();
};

TEST_F(Table, NamesLandInTheirDjb2Bucket) {
  ASSERT_NE(table_, nullptr);
  EXPECT_EQ(table_->bucketCount, 10000u);
  // Buckets from: h = 5381; h = (h * 33 + byte) mod 2^32 per byte; h mod 10000.
  struct Case {
    const char* name;
    uint32_t bucket;
  };
  // For "a": 5381 * 33 + 97 = 177670, and 177670 mod 10000 = 7670. For longer names the hash wraps
  // at 32 bits before the modulo, so a wider hash type would pick other buckets.
  const Case cases[] = {
      {"a", 7670},
      {"Slave_1001.Inputs.Status", 420},
      {"Term 2 (EL2004).Channel 1.Output", 9934},
      {"Slave_1002 (EL1008).Input.Bit 7", 4383},
  };
  for (const Case& c : cases) {
    Add(c.name, ECAT_PI_INPUT, 1, 0);
    const EcatPiBucket& bucket = table_->buckets[c.bucket];
    // The four names fall into four different buckets, so each count is exactly 1. The assertion
    // also stops the test before `entries[0]` of an empty bucket is read.
    ASSERT_EQ(bucket.count, 1u) << c.name;
    EXPECT_STREQ(bucket.entries[0].name, c.name);
  }
  // "Var70" and "Var1501" share bucket 3333: both found, in insertion order.
  const EcatPiVariableInfo* first = Add("Var70", ECAT_PI_OUTPUT, 8, 16);
  const EcatPiVariableInfo* second = Add("Var1501", ECAT_PI_INPUT, 16, 32);
  // After "Var7" the hash is 2089673637; the byte '0' (48) takes it to 68959230069, which wraps to
  // 239753333 and so to bucket 3333. "Var1501" ends at 3393133333, the same bucket with a
  // different hash.
  ASSERT_EQ(table_->buckets[3333].count, 2u);
  EXPECT_EQ(table_->buckets[3333].entries[0].info, first);
  EXPECT_EQ(table_->buckets[3333].entries[1].info, second);
  EcatPiVariableInfo info{};
  ASSERT_EQ(EcatPiGetVariable(table_, "Var1501", &info), 0u);
  EXPECT_EQ(info.bitOffset, 32u);
  EXPECT_EQ(info.direction, ECAT_PI_INPUT);
  ASSERT_EQ(EcatPiGetVariable(table_, "Var70", &info), 0u);
  EXPECT_EQ(info.bitOffset, 16u);
  EXPECT_EQ(info.dataType, 0x1234u);
  // A prefix of a stored name must not match. "Var7" hashes to 2089673637, so the search looks in
  // bucket 3637, which is empty here.
  EXPECT_EQ(EcatPiGetVariable(table_, "Var7", &info), 0x8400u);
  // Four names from the table of cases plus the two that share a bucket.
  EXPECT_EQ(Count(), 6u);
}

TEST_F(Table, ASecondVariableOfTheSameNameReplacesTheInfo) {
  const EcatPiVariableInfo* handle = Add("Axis.Position", ECAT_PI_INPUT, 32, 64);
  // Direction, size and offset all differ, yet the same address must come back: the record is
  // overwritten in place, so handles given out earlier stay usable.
  EXPECT_EQ(Add("Axis.Position", ECAT_PI_OUTPUT, 16, 8), handle);
  EXPECT_EQ(Count(), 1u);
  EcatPiVariableInfo info{};
  // Reads through the handle obtained before the replacement and must see the new values.
  ASSERT_EQ(EcatPiVariableGetInfo(handle, &info), 0u);
  EXPECT_EQ(info.direction, ECAT_PI_OUTPUT);
  EXPECT_EQ(info.bitSize, 16u);
  EXPECT_EQ(info.bitOffset, 8u);
  // After clearing the table is empty and takes variables again.
  EXPECT_EQ(EcatPiHookClean(table_), 0u);
  EXPECT_EQ(Count(), 0u);
  EXPECT_EQ(EcatPiGetVariable(table_, "Axis.Position", &info), 0x8400u);
  // Works only because cleaning keeps the bucket array. The old `handle` is not used from here on,
  // since its record was freed with the entry.
  Add("Axis.Position", ECAT_PI_INPUT, 1, 1);
  EXPECT_EQ(Count(), 1u);
}

TEST_F(Table, RefusesWhatItCannotUse) {
  const EcatPiVariableInfo* handle = Add("Known", ECAT_PI_INPUT, 8, 0);
  EcatPiVariableInfo info{};
  // A valid record that was never added. Its address matches no entry, so the name lookup has to
  // end in 0x8002.
  EcatPiVariableInfo stranger{};
  char name[16];
  uint32_t length = sizeof name;
  uint32_t count = 0;
  const EcatPiVariableInfo* found = nullptr;
  DescVariable nameless{};
  // Without the name flag the name is not copied, so this one lacks both flag and text; `flagOnly`
  // below covers the flag without text.
  nameless.flags = DESC_VAR_BITSIZE;
  const VariablePtr unnamed(EcatVariableCreate(&nameless));
  VariablePtr flagOnly = Variable("x", 1, 0);
  EcatFreeEx(flagOnly->name);
  // The flags still mark the name as present, and destruction goes by the flags. Leaving the old
  // pointer here would free the text a second time when `flagOnly` goes out of scope.
  flagOnly->name = nullptr;
  struct Case {
    const char* text;
    // Each call is stored and runs later in the loop, so the lambdas capture by reference and all
    // work on the same table and locals.
    std::function<uint32_t()> call;
    uint32_t code;
  };
  // Some rows fix the order of the checks: a null table with a nameless variable gives 0x8015, not
  // 0x802B. The table holds one variable, so number 1 is the first one out of range. "exists
  // elsewhere" differs from "Known" in the direction alone. Counting a null table is a success
  // with 0.
  const Case cases[] = {
      {"add without name", [&] { return EcatPiAddVariable(table_, 1, unnamed.get()); }, 0x802B},
      {"add with the name flag but no text", [&] { return EcatPiAddVariable(table_, 1, flagOnly.get()); }, 0x802B},
      {"add to no table", [&] { return EcatPiAddVariable(nullptr, 1, unnamed.get()); }, 0x8015},
      {"add no variable", [&] { return EcatPiAddVariable(table_, 1, nullptr); }, 0x8015},
      {"get from no table", [&] { return EcatPiGetVariable(nullptr, "Known", &info); }, 0x800D},
      {"get into nothing", [&] { return EcatPiGetVariable(table_, "Known", nullptr); }, 0x8015},
      {"handle without name", [&] { return EcatPiGetVariableHandle(table_, nullptr, &found); }, 0x8015},
      {"by id from no table", [&] { return EcatPiGetVariableById(nullptr, 0, &info, name, 16); }, 0x800D},
      {"by id into nothing", [&] { return EcatPiGetVariableById(table_, 0, nullptr, name, 16); }, 0x8015},
      {"by id at the count", [&] { return EcatPiGetVariableById(table_, 1, &info, name, 16); }, 0x8042},
      {"handle by id at the count", [&] { return EcatPiGetVariableHandleById(table_, 1, &found, name, 0); }, 0x8042},
      {"name from no table", [&] { return EcatPiGetVariableName(nullptr, handle, name, &length); }, 0x800D},
      {"name of no handle", [&] { return EcatPiGetVariableName(table_, nullptr, name, &length); }, 0x8015},
      {"name without length", [&] { return EcatPiGetVariableName(table_, handle, name, nullptr); }, 0x8015},
      {"name of an unknown handle", [&] { return EcatPiGetVariableName(table_, &stranger, name, &length); }, 0x8002},
      {"info of no handle", [&] { return EcatPiVariableGetInfo(nullptr, &info); }, 0x8015},
      {"exists in no table", [&] { return EcatPiCheckVariableExists(nullptr, 1, 0, 8, &found); }, 0x800D},
      {"exists elsewhere", [&] { return EcatPiCheckVariableExists(table_, 0, 0, 8, &found); }, 0x8805},
      {"list of no table", [&] { return EcatPiVariableList(nullptr, nullptr, &count, nullptr, nullptr, 0, 0); }, 0x800D},
      {"list without count", [&] { return EcatPiVariableList(table_, nullptr, nullptr, nullptr, nullptr, 0, 0); }, 0x8015},
      {"count of no table", [&] { return EcatPiGetVariablesCount(nullptr, &count); }, 0},
      {"destroy no table", [&] { return EcatPiDestroy(nullptr); }, 0x8015},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.code) << c.text;
  // Neither refused add may leave a partial entry behind.
  EXPECT_EQ(Count(), 1u);
  // Same offset and size as in the row that gave 0x8805, now with the input direction, so the
  // direction alone decided that refusal.
  EXPECT_EQ(EcatPiCheckVariableExists(table_, 1, 0, 8, &found), 0u);
  EXPECT_EQ(found, handle);
}

TEST_F(Table, NamesByNumberAndByHandle) {
  const EcatPiVariableInfo* handle = Add("Drive.Status", ECAT_PI_INPUT, 16, 0);
  Add("a", ECAT_PI_OUTPUT, 1, 3);
  // Table order: bucket 2689 ("Drive.Status") before 7670 ("a").
  char name[16];
  // A filler other than zero makes a missing or an extra terminator visible.
  memset(name, 'x', sizeof name);
  EcatPiVariableInfo info{};
  // Room for 5 characters takes "Drive", and the sixth byte must still be the filler 'x'.
  ASSERT_EQ(EcatPiGetVariableById(table_, 0, &info, name, 5), 0u);
  EXPECT_EQ(std::string(name, 6), "Drivex");  // cut, no terminator added
  EXPECT_EQ(info.bitSize, 16u);
  // The buffer is larger than the name, so this time the terminator is written: the byte after "a"
  // held the 'r' of "Drive" before the call.
  ASSERT_EQ(EcatPiGetVariableById(table_, 1, &info, name, sizeof name), 0u);
  EXPECT_STREQ(name, "a");
  const EcatPiVariableInfo* found = nullptr;
  // This form takes a copy flag where the other takes a size, so the last argument 1 is no limit.
  // The caller must provide the room; 13 of the 16 bytes are used.
  ASSERT_EQ(EcatPiGetVariableHandleById(table_, 0, &found, name, 1), 0u);
  EXPECT_EQ(found, handle);
  EXPECT_STREQ(name, "Drive.Status");

  // Exactly strlen bytes are one too few; the length says what is needed.
  uint32_t length = 12;
  EXPECT_EQ(EcatPiGetVariableName(table_, handle, name, &length), 0x8027u);
  EXPECT_EQ(length, 13u);
  // `length` is 13 by now and would be enough, so only the null buffer can cause this refusal.
  EXPECT_EQ(EcatPiGetVariableName(table_, handle, nullptr, &length), 0x8027u);
  EXPECT_EQ(length, 13u);
  // The buffer already holds "Drive.Status" from the copy by number; refilling it proves that the
  // next call writes the name. `length` is still 13, the exact fit.
  memset(name, 'x', sizeof name);
  EXPECT_EQ(EcatPiGetVariableName(table_, handle, name, &length), 0u);
  EXPECT_STREQ(name, "Drive.Status");
}

TEST(Variable, CopiesWhatTheDescriptorMarks) {
  DescMappingPair pairs[3] = {{8, 0}, {8, 16}, {4, 40}};
  char name[] = "In.Word";
  char comment[] = "copied";
  DescVariable desc{};
  desc.name = name;
  desc.comment = comment;
  desc.dataType = 7;
  desc.bitSize = 16;
  desc.bitOffs = 48;
  desc.mapping = pairs[0];
  desc.mappings = pairs;
  desc.mappingCount = 3;
  // The type flag is left out although `dataType` is 7, so the 7 must not reach the table.
  desc.flags = DESC_VAR_NAME | DESC_VAR_COMMENT | DESC_VAR_BITSIZE | DESC_VAR_BITOFFS | DESC_VAR_MAPPING;
  const VariablePtr variable(EcatVariableCreate(&desc));
  ASSERT_NE(variable, nullptr);
  EXPECT_STREQ(variable->name, "In.Word");
  // A different address shows that the text was duplicated and does not depend on the local array.
  EXPECT_NE(variable->name, name);
  EXPECT_STREQ(variable->comment, "copied");
  EXPECT_EQ(variable->flags, desc.flags);
  EXPECT_EQ(variable->bitSize, 16u);
  ASSERT_EQ(variable->mappingCount, 3);
  // From two pairs on, the pairs live in an array of the variable's own. The assertion guards the
  // read of `mappings[2]` below.
  ASSERT_NE(variable->mappings, pairs);
  EXPECT_EQ(variable->mappings[2].bitOffs, 40u);
  // Without the type flag the table records type 0.
  EcatPi* table = EcatPiCreate();
  ASSERT_EQ(EcatPiAddVariable(table, 1, variable.get()), 0u);
  EcatPiVariableInfo info{};
  ASSERT_EQ(EcatPiGetVariable(table, "In.Word", &info), 0u);
  EXPECT_EQ(info.dataType, 0u);
  EXPECT_EQ(info.bitOffset, 48u);
  EcatPiDestroy(table);

  // A single pair uses the inline `mapping` field and needs no array, so a null `mappings` is
  // valid input here.
  desc.mappingCount = 1;
  desc.mappings = nullptr;
  const VariablePtr one(EcatVariableCreate(&desc));
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->mappingCount, 1);
  EXPECT_EQ(one->mappings, nullptr);
  EXPECT_EQ(one->mapping.bitSize, 8u);
  EXPECT_EQ(EcatVariableCreate(nullptr), nullptr);
}

// The slave side of the listing as the slave object answers it: which slave
// claims a variable, as a PDO entry (kind 4, with its index and subindex) or
// by its name (kind 8).
struct Claim {
  uint16_t address;
  // Tested as a bit against the listing's kind mask, so a claim passes when its bit is among those
  // asked for.
  uint32_t kind;
  uint16_t index;
  uint8_t subIndex;
};
// The filter is a plain function pointer without a context argument, so the claims reach it
// through this global. It points into the running fixture, and `SetUp` must set it before the
// first listing.
const std::map<const EcatPiVariableInfo*, Claim>* g_claims = nullptr;

// Answers 0 for a match and 0x8002 otherwise. An unclaimed variable passes only without an index
// filter, with no fixed address or address 0, and with bit 0x100 in the mask. That extra bit lets
// a test include or leave out unclaimed variables.
uint32_t SlaveFilter(const EcatPiVariableInfo* handle, const uint16_t* fixedAddress, const uint16_t* index,
                     uint8_t subIndex, uint32_t kindMask) {
  const auto claim = g_claims->find(handle);
  if (claim == g_claims->end())
    return index == nullptr && (fixedAddress == nullptr || *fixedAddress == 0) && (kindMask & 0x100u) != 0 ? 0u
                                                                                                          : 0x8002u;
  const Claim& c = claim->second;
  if (fixedAddress != nullptr && *fixedAddress != c.address) return 0x8002;
  // The subindex counts only together with an index; without one, every entry of the slave
  // qualifies and the kind decides.
  const bool entry = index == nullptr || (*index == c.index && subIndex == c.subIndex);
  return entry && (kindMask & c.kind) != 0 ? 0u : 0x8002u;
}

class Listing : public Table {
 protected:
  // Builds seven variables, six of them claimed by slaves 1001 and 1002. The claims are keyed by
  // handle, which works because the names are distinct and each therefore has its own record.
  void SetUp() override {
    struct Def {
      const char* name;
      uint8_t direction;
      bool claimed;
      Claim claim;
    };
    const Def defs[] = {
        {"Term1.TxPdo.Status", ECAT_PI_INPUT, true, {1001, 4, 0x6000, 1}},
        {"Term1.TxPdo.Value", ECAT_PI_INPUT, true, {1001, 4, 0x6000, 2}},
        {"Term1.RxPdo.Control", ECAT_PI_OUTPUT, true, {1001, 4, 0x7000, 1}},
        {"Term1.Diag", ECAT_PI_INPUT, true, {1001, 8, 0, 0}},
        {"Term2.TxPdo.Count", ECAT_PI_INPUT, true, {1002, 4, 0x6010, 1}},
        {"Term2.RxPdo.Out", ECAT_PI_OUTPUT, true, {1002, 4, 0x7010, 1}},
        {"Master.DevState", ECAT_PI_INPUT, false, {}},
    };
    uint32_t offset = 0;
    for (const Def& d : defs) {
      // The offset is raised before it is passed, so the variables lie at bits 8, 16 and so on up
      // to 56.
      const EcatPiVariableInfo* handle = Add(d.name, d.direction, 8, offset += 8);
      if (d.claimed) claims_[handle] = d.claim;
    }
    g_claims = &claims_;
    // Replaces the filter of this table only. The table goes away with the test, so nothing has to
    // be restored.
    table_->filter = &SlaveFilter;
  }
  std::vector<std::string> Names(const EcatPiVariableInfo* const* handles, uint32_t count) {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i) names.push_back(NameOf(handles[i]));
    // Handles come back in bucket order, which follows the name hashes. Sorting makes the result
    // comparable with the alphabetical lists in the cases.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::map<const EcatPiVariableInfo*, Claim> claims_;
};

TEST_F(Listing, FiltersByDirectionKindSlaveAndEntry) {
  const uint16_t term2 = 1002, master = 0, entry = 0x6000;
  struct Case {
    const char* text;
    const uint16_t* fixedAddress;
    const uint16_t* index;
    uint8_t subIndex;
    uint32_t kind;
    std::vector<std::string> names;
  };
  // Kind 0 means both directions and a mask of 4 | 8 = 12. Kind 1 | 0x100 names neither bit 2 nor
  // bit 3, so both are added and the mask is 0x10C: claimed and unclaimed inputs pass. With
  // address 0 and kind 4 | 0x100 the filter alone would accept "Master.DevState"; the list is
  // empty because address 0 combined with bit 2 lists nothing.
  const Case cases[] = {
      {"inputs only", nullptr, nullptr, 0, 1,
       {"Term1.Diag", "Term1.TxPdo.Status", "Term1.TxPdo.Value", "Term2.TxPdo.Count"}},
      {"both directions", nullptr, nullptr, 0, 3,
       {"Term1.Diag", "Term1.RxPdo.Control", "Term1.TxPdo.Status", "Term1.TxPdo.Value", "Term2.RxPdo.Out",
        "Term2.TxPdo.Count"}},
      {"no direction bit: both", nullptr, nullptr, 0, 0,
       {"Term1.Diag", "Term1.RxPdo.Control", "Term1.TxPdo.Status", "Term1.TxPdo.Value", "Term2.RxPdo.Out",
        "Term2.TxPdo.Count"}},
      {"outputs of PDO entries", nullptr, nullptr, 0, 2 | 4, {"Term1.RxPdo.Control", "Term2.RxPdo.Out"}},
      {"named after the slave", nullptr, nullptr, 0, 8, {"Term1.Diag"}},
      {"one slave", &term2, nullptr, 0, 0, {"Term2.RxPdo.Out", "Term2.TxPdo.Count"}},
      {"one entry", nullptr, &entry, 2, 0, {"Term1.TxPdo.Value"}},
      {"inputs of nobody too", nullptr, nullptr, 0, 1 | 0x100,
       {"Master.DevState", "Term1.Diag", "Term1.TxPdo.Status", "Term1.TxPdo.Value", "Term2.TxPdo.Count"}},
      {"the master's address has no PDO entries", &master, nullptr, 0, 4 | 0x100, {}},
      {"the master's address", &master, nullptr, 0, 0x100, {"Master.DevState"}},
  };
  for (const Case& c : cases) {
    const EcatPiVariableInfo* handles[16] = {};
    // 16 places are more than the seven variables, so 0x8027 cannot occur here.
    uint32_t count = 16;
    ASSERT_EQ(EcatPiVariableList(table_, handles, &count, c.fixedAddress, c.index, c.subIndex, c.kind), 0u) << c.text;
    EXPECT_EQ(Names(handles, count), c.names) << c.text;
    uint32_t only = 0;
    // A null array asks for the number alone, so a capacity of 0 must give success here and not
    // 0x8027.
    ASSERT_EQ(EcatPiVariableList(table_, nullptr, &only, c.fixedAddress, c.index, c.subIndex, c.kind), 0u) << c.text;
    EXPECT_EQ(only, c.names.size()) << c.text;
  }
}

TEST_F(Listing, AShortArrayGetsTheFirstHandlesAndTheCount) {
  const EcatPiVariableInfo* all[8] = {};
  uint32_t count = 8;
  // The full list serves as reference for the order: four claimed inputs plus the unclaimed one
  // make 5.
  ASSERT_EQ(EcatPiVariableList(table_, all, &count, nullptr, nullptr, 0, 1 | 0x100), 0u);
  ASSERT_EQ(count, 5u);
  const EcatPiVariableInfo* handles[4] = {};
  // The address of a local cannot equal a handle, so it marks the slot behind the allowed three.
  // It is compared only, never read through.
  const auto* sentinel = reinterpret_cast<const EcatPiVariableInfo*>(&count);
  handles[3] = sentinel;
  count = 3;
  EXPECT_EQ(EcatPiVariableList(table_, handles, &count, nullptr, nullptr, 0, 1 | 0x100), 0x8027u);
  // The count reports all matches, not the three written, so a caller can size its array and ask
  // again.
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(std::vector<const EcatPiVariableInfo*>(handles, handles + 3),
            std::vector<const EcatPiVariableInfo*>(all, all + 3));
  EXPECT_EQ(handles[3], sentinel);
}

TEST(MasterVariables, ListsBySizeInBothWidths) {
  EcatMaster* master = EcatMasterCreate(nullptr);
  ASSERT_NE(master, nullptr);
  // Two entries are single bits, which the multi-bit filter drops. The last offset, 0x12345, needs
  // more than 16 bits and separates the two widths.
  const EcatMasterVarEntry entries[] = {{1, 0}, {8, 8}, {1, 16}, {16, 24}, {2, 0x12345}};
  for (const EcatMasterVarEntry& e : entries) {
    // Both lists get the same entries, so one table of cases serves the input and the output
    // functions.
    ASSERT_EQ(EcatAddVariables(&master->inputVariables, &master->inputVariableCount, e.bitSize, e.bitOffset), 0u);
    ASSERT_EQ(EcatAddVariables(&master->outputVariables, &master->outputVariableCount, e.bitSize, e.bitOffset), 0u);
  }
  struct Case {
    const char* text;
    uint8_t multiBit;
    uint32_t maximum;
    std::vector<uint32_t> offsets, sizes;  // empty: only the count
    uint32_t count;
    bool fits16;  // every listed value fits the 16-bit forms
  };
  // A maximum of 0 asks only for the number. With the filter on, offsets 8, 24 and 0x12345 remain,
  // so a maximum of 2 ends before the large one, and only the last row would have to return it.
  const Case cases[] = {
      {"count of all", 0, 0, {}, {}, 5, true},
      {"count of the multi-bit ones", 1, 0, {}, {}, 3, true},
      {"first three", 0, 3, {0, 8, 16}, {1, 8, 1}, 3, true},
      {"first two multi-bit", 1, 2, {8, 24}, {8, 16}, 2, true},
      {"room for more than there are", 1, 10, {8, 24, 0x12345}, {8, 16, 2}, 3, false},
  };
  using Get16 = uint32_t (*)(EcatMaster*, uint8_t, uint16_t, uint16_t*, uint16_t*, uint16_t*);
  using Get32 = uint32_t (*)(EcatMaster*, uint8_t, uint32_t, uint32_t*, uint32_t*, uint32_t*);
  for (Get16 get : {Get16{&EcatMasterGetInputVariables}, Get16{&EcatMasterGetOutputVariables}}) {
    for (const Case& c : cases) {
      uint16_t offsets[8] = {}, sizes[8] = {}, count = 0;
      // The narrowing loses nothing, as the largest maximum is 10.
      const uint32_t code = get(master, c.multiBit, static_cast<uint16_t>(c.maximum), offsets, sizes, &count);
      if (!c.fits16) {
        // Refused whole: nothing cut, nothing written.
        EXPECT_EQ(code, 0x8002u) << c.text;
        EXPECT_EQ(count, 0u) << c.text;
        EXPECT_EQ(std::vector<uint16_t>(offsets, offsets + 8), std::vector<uint16_t>(8, 0)) << c.text;
        continue;
      }
      ASSERT_EQ(code, 0u) << c.text;
      EXPECT_EQ(count, c.count) << c.text;
      for (size_t i = 0; i < c.offsets.size(); ++i) {
        EXPECT_EQ(offsets[i], c.offsets[i]) << c.text;
        EXPECT_EQ(sizes[i], c.sizes[i]) << c.text;
      }
    }
    uint16_t count = 0;
    // Null arrays are refused as soon as entries are wanted. In the next two calls the maximum is
    // 0, so the null count and the null master are the causes.
    EXPECT_EQ(get(master, 0, 2, nullptr, nullptr, &count), 0x8002u);
    EXPECT_EQ(get(master, 0, 0, nullptr, nullptr, nullptr), 0x8002u);
    EXPECT_EQ(get(nullptr, 0, 0, nullptr, nullptr, &count), 0x8002u);
  }
  for (Get32 get : {Get32{&EcatMasterGetInputVariablesEx}, Get32{&EcatMasterGetOutputVariablesEx}}) {
    for (const Case& c : cases) {
      uint32_t offsets[8] = {}, sizes[8] = {}, count = 0;
      ASSERT_EQ(get(master, c.multiBit, c.maximum, offsets, sizes, &count), 0u) << c.text;
      EXPECT_EQ(count, c.count) << c.text;
      EXPECT_EQ(std::vector<uint32_t>(offsets, offsets + c.offsets.size()), c.offsets) << c.text;
      EXPECT_EQ(std::vector<uint32_t>(sizes, sizes + c.sizes.size()), c.sizes) << c.text;
    }
  }
  EcatMasterDestroy(master);
}

TEST(MasterVariables, AddingNeedsTheStorageService) {
  EcatMaster* master = EcatMasterCreate(nullptr);
  ASSERT_NE(master, nullptr);
  VariablePtr variable = Variable("In", 8, 0);
  // Kind 3 is neither input nor output. These refusals come before the list is touched, as the
  // zero count below confirms.
  EXPECT_EQ(EcatMasterAddVariable(master, variable.get(), 3), 0x8002u);
  EXPECT_EQ(EcatMasterAddVariable(master, nullptr, 1), 0x8002u);
  EXPECT_EQ(EcatMasterAddVariable(nullptr, variable.get(), 1), 0x8002u);
  EXPECT_EQ(master->inputVariableCount, 0);
  // A master object without the storage: the caller keeps the variable.
  EXPECT_EQ(EcatMasterAddVariable(master, variable.get(), 1), 0x8004u);
  EXPECT_STREQ(variable->name, "In");
  // A variable the table refuses leaves the list as it was.
  DescVariable nameless{};
  nameless.flags = DESC_VAR_BITSIZE;
  VariablePtr unnamed(EcatVariableCreate(&nameless));
  const uint16_t before = master->outputVariableCount;
  // 0x802B rather than 0x8004 shows that the table step runs before the storage step. The entry
  // appended to the list beforehand has to be taken back.
  EXPECT_EQ(EcatMasterAddVariable(master, unnamed.get(), 2), 0x802Bu);
  EXPECT_EQ(master->outputVariableCount, before);
  EcatMasterDestroy(master);
}

// Creates masters through the library's own functions, which gives them the storage service that a
// bare `EcatMasterCreate(nullptr)` lacks.
class VariablesInLibrary : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    WriteIni("");
  }
};

TEST_F(VariablesInLibrary, AVariableHandleFindsItsMaster) {
  uint32_t handle = 0, other = 0;
  EcatMaster* master = nullptr;
  EcatMaster* neighbour = nullptr;
  ASSERT_EQ(EcatCreateMasterEx("one", &handle), 0u);
  ASSERT_EQ(EcatCreateMasterEx("two", &other), 0u);
  ASSERT_EQ(EcatMasterCreatorFindMaster(nullptr, handle, &master), 0u);
  ASSERT_EQ(EcatMasterCreatorFindMaster(nullptr, other, &neighbour), 0u);
  // "In.A" comes twice, so the third add takes the path that keeps the existing handle and its
  // registration.
  const char* names[] = {"In.A", "Out.B", "In.A"};
  const uint32_t kinds[] = {1, 2, 1};
  for (size_t i = 0; i < 3; ++i) {
    VariablePtr variable = Variable(names[i], 8, static_cast<uint32_t>(8 * i));
    ASSERT_EQ(EcatMasterAddVariable(master, variable.get(), kinds[i]), 0u) << names[i];
    // Must follow the assertion: on a failure the pointer still owns the variable, on a success
    // the master has already destroyed it.
    variable.release();  // destroyed by the master
  }
  VariablePtr foreign = Variable("Far", 1, 0);
  ASSERT_EQ(EcatMasterAddVariable(neighbour, foreign.get(), 1), 0u);
  foreign.release();
  // The lists gain an entry with every add, so "In.A" counts twice here, while the table below
  // counts its name once: "In.A" and "Out.B".
  EXPECT_EQ(master->inputVariableCount, 2);
  EXPECT_EQ(master->outputVariableCount, 1);
  uint32_t count = 0;
  EcatPiGetVariablesCount(master->pi, &count);
  EXPECT_EQ(count, 2u);

  // Follows the path of a call that has only a handle: name to handle, handle to storage key, key
  // to master. The master's own handle must agree as well; any failed step yields null, which no
  // expected owner equals.
  auto owner = [](EcatMaster* of, const char* name) -> EcatMaster* {
    const EcatPiVariableInfo* variable = nullptr;
    EcatMaster* found = nullptr;
    uint32_t related = 0;
    if (EcatPiGetVariableHandle(of->pi, name, &variable) != 0) return nullptr;
    if (EcatMasterCreatorFindRelatedMaster(nullptr, EcatPiVariableKey(variable), ECAT_STORAGE_PIVARIABLES, &related,
                                           &found) != 0)
      return nullptr;
    return related == of->handle ? found : nullptr;
  };
  EXPECT_EQ(owner(master, "In.A"), master);
  EXPECT_EQ(owner(master, "Out.B"), master);
  EXPECT_EQ(owner(neighbour, "Far"), neighbour);
  // Clearing forgets the table and its handles.
  const EcatPiVariableInfo* cleared = nullptr;
  // Fetched before clearing, because afterwards the name is gone. The record is freed by then, so
  // the pointer serves only as a number for the key.
  ASSERT_EQ(EcatPiGetVariableHandle(master->pi, "In.A", &cleared), 0u);
  EcatMasterClear(master);
  EcatMaster* found = nullptr;
  EXPECT_NE(EcatMasterCreatorFindRelatedMaster(nullptr, EcatPiVariableKey(cleared), ECAT_STORAGE_PIVARIABLES, nullptr,
                                               &found),
            0u);
  EXPECT_EQ(owner(master, "In.A"), nullptr);
  // The storage is shared by both masters, so clearing one must remove its own handles and no
  // others.
  EXPECT_EQ(owner(neighbour, "Far"), neighbour);
  EXPECT_EQ(EcatFreeMaster(handle), 0u);
  EXPECT_EQ(EcatFreeMaster(other), 0u);
}

// The layouts. A variable lies on its command's first input byte, and the
// ENI sized the image to the configured commands exactly.
TEST(Layout, ShiftsCommandsVariablesAndTheImageTogether) {
  struct Cmd {
    // Signed so that -1 can stand for a command without that offset, since 0 is a valid offset
    // with its own cases.
    int32_t input, output;  // -1: none
    uint32_t length;
  };
  struct Case {
    const char* text;
    const char* layout;
    std::vector<Cmd> commands;
    bool shifted;
  };
  // Each "auto" row that stays put fails one condition. In the overlap row the first input ends at
  // 20 + 8 = 28 and the next starts at 24, while the smallest offsets, 20 and 16, would pass. In
  // the shifted row they are 16 and 20; an input at 15 is not above 15. The offsets under
  // "compact" and "spread" would satisfy "auto", so only the layout name keeps them in place.
  const Case cases[] = {
      {"compact", "compact", {{26, 20, 4}}, false},
      {"complete", "complete", {{26, 20, 4}}, true},
      {"complete with an output offset of 0", "complete", {{26, 0, 4}}, true},
      {"auto with an output offset of 0", "auto", {{26, 0, 4}}, false},
      {"auto with overlapping commands", "auto", {{20, 16, 8}, {24, -1, 4}}, false},
      {"auto with both smallest offsets above 15", "auto", {{16, -1, 4}, {-1, 20, 2}, {30, 30, 2}}, true},
      {"auto with the smallest input at 15", "auto", {{15, 16, 4}}, false},
      {"an unknown value", "spread", {{26, 20, 4}}, false},
  };
  for (const Case& c : cases) {
    EcatMaster* master = EcatMasterCreate(nullptr);
    ASSERT_NE(master, nullptr);
    EcatFrame* frame = nullptr;
    ASSERT_EQ(EcatFrameCreate(ECAT_CONTAINER_OWNS, &frame), 0u);
    ASSERT_EQ(EcatMasterAddFrame(master, frame), 1u);
    uint32_t inputEnd = 0, outputEnd = 0;
    for (const Cmd& cmd : c.commands) {
      ecat_test::CyclicCmd builder;
      builder.Cmd(ECAT_CMD_LRW).Addr(0x10000).DataLength(cmd.length);
      if (cmd.input >= 0) builder.InputOffs(static_cast<uint32_t>(cmd.input));
      if (cmd.output >= 0) builder.OutputOffs(static_cast<uint32_t>(cmd.output));
      ecat_test::CommandPtr command = builder.Build();
      ASSERT_EQ(EcatCommandContainerAddCmd(frame->container, command.get()), 0u);
      // The container holds the command from here on, so the pointer must let go, but only after
      // the add has succeeded.
      command.release();
      // The largest end over all commands gives an image without spare bytes, so a shift that
      // forgot to grow it would show.
      if (cmd.input >= 0) inputEnd = std::max(inputEnd, static_cast<uint32_t>(cmd.input) + cmd.length);
      if (cmd.output >= 0) outputEnd = std::max(outputEnd, static_cast<uint32_t>(cmd.output) + cmd.length);
    }
    const Cmd& first = c.commands[0];
    // Bytes to bits: input offset 26 puts the variable at bit 208. The first command of every case
    // needs an input offset, as -1 would turn into a huge one.
    const VariablePtr variable = Variable("Var", 16, static_cast<uint32_t>(first.input) * 8u);
    ASSERT_EQ(EcatPiAddVariable(master->pi, ECAT_PI_INPUT, variable.get()), 0u);
    // Table and list are filled separately because this master has no storage service for
    // `EcatMasterAddVariable`. Both must be present, since a shift has to move both.
    ASSERT_EQ(EcatAddVariables(&master->inputVariables, &master->inputVariableCount, 16, variable->bitOffset), 0u);
    DescProcessImage sizes{inputEnd, outputEnd, DESC_PI_INPUT_BYTE_SIZE | DESC_PI_OUTPUT_BYTE_SIZE};
    ASSERT_EQ(EcatMasterCreateProcessImage(master, &sizes), 0u);

    ASSERT_EQ(EcatMasterApplyPiLayoutNamed(master, c.layout), 0u) << c.text;
    // 10 bytes are 80 bits: a variable at bit 208 moves to 288, which is byte 36, the command's
    // new input offset.
    const uint32_t shift = c.shifted ? 10 : 0;
    const EcatCommandCyclicPart& part = frame->container->commands[0]->cyclic;
    EXPECT_EQ(part.inputOffs, static_cast<uint32_t>(first.input) + shift) << c.text;
    if (first.output >= 0) {
      EXPECT_EQ(part.outputOffs, static_cast<uint32_t>(first.output) + shift) << c.text;
    }
    EXPECT_EQ(master->processImage->inputSize, inputEnd + shift) << c.text;
    EXPECT_EQ(master->processImage->outputSize, outputEnd + shift) << c.text;
    EXPECT_EQ(master->inputVariables[0].bitOffset, part.inputOffs * 8u) << c.text;
    // What the command stores the variable reads.
    const uint8_t answer[2] = {0x34, 0x12};
    // Stores at the command's offset and reads below at the variable's, so the value comes back
    // only if both moved by the same amount. The low byte goes first, giving 0x1234.
    ASSERT_EQ(EcatProcessImageSetInputs(master->processImage, part.inputOffs, answer, 2), 1u) << c.text;
    EcatPiVariableInfo info{};
    ASSERT_EQ(EcatPiGetVariable(master->pi, "Var", &info), 0u);
    uint16_t value = 0;
    ASSERT_EQ(EcatMasterGetVariable(master->processImage->receiveInputs, &value, info.bitSize, info.bitOffset), 0u);
    EXPECT_EQ(value, 0x1234) << c.text;
    EcatMasterDestroy(master);
  }
}

TEST(Layout, ComesFromTheMastersParametersAndRefusesOffsetsBeyond32Bits) {
  EcatMaster* master = EcatMasterCreate(nullptr);
  ASSERT_NE(master, nullptr);
  EcatFrame* frame = nullptr;
  ASSERT_EQ(EcatFrameCreate(ECAT_CONTAINER_OWNS, &frame), 0u);
  ASSERT_EQ(EcatMasterAddFrame(master, frame), 1u);
  ecat_test::CommandPtr command =
      ecat_test::CyclicCmd().Cmd(ECAT_CMD_LRD).Addr(0).DataLength(2).InputOffs(0xFFFFFFF8u).Build();
  ASSERT_EQ(EcatCommandContainerAddCmd(frame->container, command.get()), 0u);
  // The container owns the command now; the raw pointer stays valid while the master lives and
  // lets the test read and change the offset.
  EcatCommand* held = command.release();
  EcatIniParams params{};
  memcpy(params.piLayout, "complete", sizeof "complete");
  // The parameters are a local of the test and only lent to the master, which is why the pointer
  // is reset before the master is destroyed.
  master->params = &params;
  // 0xFFFFFFF8 + 10 = 0x100000002, which does not fit 32 bits. The range has to be checked before
  // any offset is written, so the next line finds the old value.
  EXPECT_EQ(EcatMasterApplyPiLayout(master), 0x8002u);
  EXPECT_EQ(held->cyclic.inputOffs, 0xFFFFFFF8u);
  held->cyclic.inputOffs = 4;
  EXPECT_EQ(EcatMasterApplyPiLayout(master), 0u);
  EXPECT_EQ(held->cyclic.inputOffs, 14u);
  // The command now covers bytes 14 and 15, so the image must reach 16. No image size was
  // configured in this test; the growth comes from the layout alone.
  EXPECT_EQ(master->processImage->inputSize, 16u);
  EXPECT_EQ(EcatMasterApplyPiLayoutNamed(master, nullptr), 0x8015u);
  master->params = nullptr;
  EcatMasterDestroy(master);
}

}  // namespace
