// The object-dictionary cache under refused allocations: every allocation
// of a record, fragment, answer parser, complete-access layout and client
// read is refused in turn; each refusal gives 0x8001 and leaves the whole
// cache as it was (compared field by field, the retired descriptions and
// the values included), the call succeeds once nothing is refused, and
// nothing leaks (LeakSanitizer at exit). The request builders allocate
// nothing at all.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ecatmqel/ecat_result.h"
#include "mailbox/ecatmailbox/coe/ecatmailboxcoe.h"
#include "mailbox/ecatmailbox/coe/ecatslaveod.h"
#include "mailbox/ecatmailbox/coe/ecatslaveod_slave.h"
#include "mailbox/ecatmailbox/ecatmailbox_testblock.h"
#include "qel_test_support/ecat_failing_memory.h"

namespace {

using Bytes = std::vector<uint8_t>;

char* Text(const char* text) {
  // The extra byte holds the terminator, which strlen does not count. The copy comes from
  // EcatMallocEx because names hung on a description or entry are given up together with the cache
  // that owns them.
  auto* copy = static_cast<char*>(EcatMallocEx(std::strlen(text) + 1));
  std::strcpy(copy, text);
  return copy;
}

// A zeroed description, described as an object of maxSub subindexes when
// name is given.
EcatSlaveODObjectDesc* Description(uint8_t maxSub, const char* name) {
  auto* d = static_cast<EcatSlaveODObjectDesc*>(EcatMallocEx(sizeof(EcatSlaveODObjectDesc)));
  // Clearing everything leaves the counts at 0 and the entry array, buffers and name null, so a
  // description made without a name looks like one not yet answered.
  std::memset(d, 0, sizeof(*d));
  d->maxSubIndex = maxSub;
  if (name != nullptr) d->name = Text(name);
  return d;
}

// Builds an object-list answer body: a leading 16-bit 1, then each index, all low byte first.
// 0x1018 is appended as 0x18, 0x10, so three indexes give 8 bytes.
Bytes List(const std::vector<uint16_t>& indexes) {
  Bytes data = {1, 0};
  for (uint16_t i : indexes) {
    data.push_back(static_cast<uint8_t>(i));
    data.push_back(static_cast<uint8_t>(i >> 8));
  }
  return data;
}

// A cache listing 0x1000, 0x1018 and 0x6000: 0x1018 described with three
// described entries of 1, 16 and 8 bits (read and write), 0x6000 described
// with two subindexes and no entries yet; a lone undescribed entry; one
// fragment collected. With a CoE mailbox for the client reads.
struct Fixture {
  // The cache under test; a setup may destroy it and put an empty one in its place.
  EcatSlaveOD* od = nullptr;
  EcatSlaveODEntryDesc* entry = nullptr;
  EcatCoEInfoCollect collect{};
  // This and createdEntry are filled only by the two creation cases. They stay null in the others
  // and are part of the compared state.
  EcatSlaveOD* created = nullptr;
  EcatSlaveODEntryDesc* createdEntry = nullptr;
  std::unique_ptr<ecat_mailbox_test::Box> box;
  EcatCoEInfoObject request{};
  // Where a client read would deliver its description; it must stay untouched when the request is
  // refused.
  void* out = nullptr;

  explicit Fixture(bool withSlave) {
    // EXPECT is used throughout because the ASSERT macros return from the function, which a
    // constructor does not allow.
    EXPECT_EQ(EcatSlaveODCreate(0, 1, &od), 0u);
    const Bytes list = List({0x1000, 0x1018, 0x6000});
    EXPECT_EQ(EcatCoEMasterODListParse(od, list.data(), static_cast<uint32_t>(list.size())), 0u);
    // Descriptions run parallel to the index list, so slot 1 belongs to 0x1018 and slot 2 to
    // 0x6000. Slot 0, for 0x1000, gets no description here.
    EcatSlaveODObjectDesc* packed = od->descriptions[1] = Description(3, "Packed");
    // Entries are addressed by subindex, so maximum subindex 3 needs four slots. Slot 0 stays
    // null, and Look shows it as "-".
    packed->entryCount = 4;
    packed->entries = static_cast<EcatSlaveODEntryDesc**>(EcatMallocEx(4 * sizeof(EcatSlaveODEntryDesc*)));
    std::memset(packed->entries, 0, 4 * sizeof(EcatSlaveODEntryDesc*));
    const uint16_t bits[] = {1, 16, 8};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(EcatSlaveOEntryDescCreate(&packed->entries[i + 1]), 0u);
      packed->entries[i + 1]->bitLength = bits[i];
      packed->entries[i + 1]->dataType = bits[i] == 1 ? 1 : 6;
      packed->entries[i + 1]->access = ECAT_OD_ACCESS_READ | ECAT_OD_ACCESS_WRITE;
      packed->entries[i + 1]->name = Text("entry");
    }
    od->descriptions[2] = Description(2, "Two");
    EXPECT_EQ(EcatSlaveOEntryDescCreate(&entry), 0u);
    const uint8_t fragment[] = {0, 0x80, 0x82, 0, 3, 0, 1, 2, 3, 4};
    uint8_t complete = 0;
    EXPECT_EQ(EcatCoEMasterODInfoCollect(&collect, fragment, sizeof fragment, &complete), 0u);
    // Only the client reads need a slave and mailbox; for the other cases box stays null, which
    // the destructor checks.
    if (withSlave) {
      EcatMailboxBlockSet set{};
      set.blocks[ECAT_MBX_BLOCK_COE] = EcatMailboxCoEBlockOfBuild();
      box = std::make_unique<ecat_mailbox_test::Box>(ecat_mailbox_test::Desc(128, 128, {3}), set);
      // No cycle or state change runs in this fixture, so the mailbox is put into the ready state
      // by hand before requests are queued.
      EcatMailboxSetState(box->mb, ECAT_MBX_STATE_READY);
    }
  }
  // Queued requests go first, since they were given the cache and the request record. The box
  // itself is destroyed after this body, when the members go, so it outlives the caches released
  // here.
  ~Fixture() {
    if (box != nullptr) {
      EcatMailboxCoERemoveTimeoutObjects(static_cast<EcatMailboxCoE*>(box->mb->blocks[ECAT_MBX_BLOCK_COE]), 1);
    }
    EcatSlaveODDestroy(od, 1);
    EcatSlaveODDestroy(created, 1);
    EcatSlaveOEntryDescDestroy(entry);
    EcatSlaveOEntryDescDestroy(createdEntry);
    EcatCoEMasterODInfoCollectReset(&collect);
  }
  // The fixture owns raw pointers that its destructor releases, so a copy would release them
  // twice.
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // Looked up through od on each call, so it follows the cache as it stands. It is valid only
  // while slot 1 still belongs to 0x1018.
  EcatSlaveODObjectDesc* Packed() const { return od->descriptions[1]; }
};

// Writes decimal numbers despite the name. The comma keeps neighbours apart, so 1, 23 and 12, 3
// give different text.
void Hex(std::string& s, const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) s += std::to_string(p[i]) + ",";
}

std::string Look(const EcatSlaveODEntryDesc* e) {
  if (e == nullptr) return "-";
  // The address is part of the text, so a record replaced by an equal copy still counts as a
  // change.
  std::string s = std::to_string(reinterpret_cast<uintptr_t>(e)) + (e->name != nullptr ? e->name : "(null)");
  s += " " + std::to_string(e->valueInfo) + " " + std::to_string(e->dataType) + " " + std::to_string(e->bitLength) +
       " " + std::to_string(e->access) + " " + std::to_string(e->unitType);
  s += " " + std::to_string(e->uploadBitOffset) + " " + std::to_string(e->downloadBitOffset);
  // Each value is noted as present or absent, so one attached or dropped during a refused call
  // shows up.
  for (const uint8_t* v : {e->defaultValue, e->minimum, e->maximum}) s += v != nullptr ? " value" : " none";
  return s;
}

std::string Look(const EcatSlaveODObjectDesc* d) {
  if (d == nullptr) return "-";
  std::string s = std::to_string(reinterpret_cast<uintptr_t>(d)) + (d->name != nullptr ? d->name : "(null)");
  s += " max " + std::to_string(d->maxSubIndex) + " entries " + std::to_string(d->entryCount) + " [";
  // Empty slots are printed too, so an entry appearing in or leaving the array changes the text.
  for (uint16_t i = 0; i < d->entryCount; ++i) s += Look(d->entries[i]) + "; ";
  // Buffers are compared by size and address, which reveals a layout that was half replaced before
  // the refusal.
  s += "] ca " + std::to_string(d->caEntryCount) + " up " + std::to_string(d->uploadSize) + ":" +
       std::to_string(reinterpret_cast<uintptr_t>(d->upload)) + " down " + std::to_string(d->downloadSize) + ":" +
       std::to_string(reinterpret_cast<uintptr_t>(d->download));
  return s;
}

// Everything a client or the mailbox thread could read afterwards.
std::string Look(const Fixture& f) {
  std::string s = "list";
  for (uint16_t i = 0; i < f.od->count; ++i) s += " " + std::to_string(f.od->indexes[i]) + "=" + Look(f.od->descriptions[i]);
  s += " retired";
  // Retired descriptions have left the index list but are still held by the cache, so a refused
  // list must neither add to them nor lose one.
  for (uint16_t i = 0; i < f.od->retiredCount; ++i) s += " " + Look(f.od->retired[i]);
  s += " entry " + Look(f.entry) + " collected ";
  Hex(s, f.collect.data, f.collect.length);
  s += " left " + std::to_string(f.collect.fragmentsLeft) + " started " + std::to_string(f.collect.started);
  // The output pointers belong to the state as well: a refused call may not hand out anything.
  s += " created " + std::to_string(reinterpret_cast<uintptr_t>(f.created)) + " " +
       std::to_string(reinterpret_cast<uintptr_t>(f.createdEntry)) + " out " +
       std::to_string(reinterpret_cast<uintptr_t>(f.out));
  return s;
}

// Each case is repeated with one more allocation allowed before the refusal, until the call gets
// through. A call with two allocations is refused in rounds 0 and 1 and succeeds in round 2.
TEST(SlaveODNoMemory, EveryRefusedAllocationGives0x8001AndLeavesTheCacheAsItWas) {
  // Setup and call are plain function pointers, so their lambdas can capture nothing and reach all
  // state through the Fixture.
  struct Case {
    const char* text;
    bool withSlave;
    void (*setup)(Fixture&);  // before the state is taken; may be null
    uint32_t (*call)(Fixture&);
    uint32_t done;  // once nothing is refused
  };
  // The answers are static because a lambda without captures cannot use automatic local arrays.
  static const uint8_t kEntryAnswer[] = {0x00, 0x20, 1, 0x78, 0x06, 0, 16, 0, 0x3F, 0, 0x00, 0x00, 0x27, 0x00,
                                         0x10, 0x00, 0x01, 0x00, 0xFF, 0x0F, 'S', 'p', 'e', 'e', 'd'};
  static const uint8_t kObjectAnswer[] = {0x00, 0x20, 0x06, 0x00, 3, 9, 'L', 'i', 'm', 'i', 't', 's'};
  static const uint8_t kFragment[] = {0, 0x80, 0x02, 0, 2, 0, 5, 6, 7, 8};
  const Case cases[] = {
      {"a cache record", false, nullptr, [](Fixture& f) { return EcatSlaveODCreate(1, 1, &f.created); }, 0},
      {"an entry record", false, nullptr, [](Fixture& f) { return EcatSlaveOEntryDescCreate(&f.createdEntry); }, 0},
      {"a fragment joining the collected data", false, nullptr,
       [](Fixture& f) {
         uint8_t complete = 0;
         return EcatCoEMasterODInfoCollect(&f.collect, kFragment, sizeof kFragment, &complete);
       },
       0},
      {"a first object list", false,
       [](Fixture& f) {
         // The fixture's cache already has a list, so an empty cache replaces it to make the next
         // list the first.
         EcatSlaveODDestroy(f.od, 1);
         ASSERT_EQ(EcatSlaveODCreate(0, 1, &f.od), 0u);
       },
       [](Fixture& f) {
         const Bytes list = List({0x1000, 0x2000, 0x3000});
         return EcatCoEMasterODListParse(f.od, list.data(), static_cast<uint32_t>(list.size()));
       },
       0},
      {"a second object list retiring two descriptions", false, nullptr,
       [](Fixture& f) {
         // Keeps 0x1000, adds 0x2000 and drops 0x1018 and 0x6000, both of which have descriptions
         // that must be retired.
         const Bytes list = List({0x1000, 0x2000});
         return EcatCoEMasterODListParse(f.od, list.data(), static_cast<uint32_t>(list.size()));
       },
       0},
      {"a second object list retiring more", false,
       [](Fixture& f) {
         // One retired already: the retired array grows by realloc.
         const Bytes list = List({0x1000, 0x1018});
         ASSERT_EQ(EcatCoEMasterODListParse(f.od, list.data(), static_cast<uint32_t>(list.size())), 0u);
       },
       [](Fixture& f) {
         // Setup dropped 0x6000; this list also drops 0x1018, taking the retired count from one to
         // two.
         const Bytes list = List({0x1000});
         return EcatCoEMasterODListParse(f.od, list.data(), static_cast<uint32_t>(list.size()));
       },
       0},
      {"an object description", false, [](Fixture& f) { f.od->descriptions[0] = Description(0, nullptr); },
       [](Fixture& f) { return EcatCoEMasterODescriptionParse(f.od->descriptions[0], kObjectAnswer, sizeof kObjectAnswer); },
       0},
      {"an entry description with unit, default, minimum and maximum", false, nullptr,
       [](Fixture& f) { return EcatCoEMasterOEntryDescriptionParse(f.entry, kEntryAnswer, sizeof kEntryAnswer); }, 0},
      {"complete-access buffers of a first layout", false, nullptr,
       [](Fixture& f) { return EcatSlaveODPrepareCABuffers(f.Packed(), 3); }, 0},
      {"complete-access buffers of a changed layout", false,
       [](Fixture& f) { ASSERT_EQ(EcatSlaveODPrepareCABuffers(f.Packed(), 1), 0u); },
       [](Fixture& f) { return EcatSlaveODPrepareCABuffers(f.Packed(), 3); }, 0},
      {"a client's description of an object not listed", true, nullptr,
       [](Fixture& f) {
         // The fixture lists only 0x1000, 0x1018 and 0x6000, so this index has no slot in the
         // cache.
         f.request.index = 0x2000;
         f.request.description = &f.out;
         return EcatSlaveODGetObjectDescription(f.box->slave, f.od, &f.request);
       },
       ECAT_S_QUEUED},
      {"a client's description of a listed object", true, nullptr,
       [](Fixture& f) {
         f.request.index = 0x1000;
         f.request.description = &f.out;
         return EcatSlaveODGetObjectDescription(f.box->slave, f.od, &f.request);
       },
       ECAT_S_QUEUED},
      {"a client's first entry of an object", true, nullptr,
       [](Fixture& f) {
         // 0x6000 has a description but no entry array yet, and subindex 2 is its highest, so the
         // request is in range.
         f.request.index = 0x6000;
         f.request.subIndex = 2;
         f.request.description = &f.out;
         return EcatSlaveODGetObjectEntryDescription(f.box->slave, f.od, &f.request);
       },
       ECAT_S_QUEUED},
  };
  for (const Case& c : cases) {
    uint32_t refused = 0;
    for (;; ++refused) {
      // Bounds the loop should a call report no memory in every round.
      ASSERT_LT(refused, 20u) << c.text;
      // A fresh fixture for each round keeps the effects of one refusal out of the next.
      Fixture f(c.withSlave);
      if (c.setup != nullptr) c.setup(f);
      const std::string before = Look(f);
      // Lets the given number of allocations pass and then refuses one. It is armed after setup
      // and snapshot, so only the call is affected.
      EcatTestFailAllocations(refused, 1);
      const uint32_t code = c.call(f);
      // Disarmed before the comparison and the fixture's destructor run.
      EcatTestFailAllocations(0, 0);
      // The first code other than 0x8001 ends the case, and it must be the one expected from an
      // unhindered call.
      if (code != ECAT_E_NOMEMORY) {
        EXPECT_EQ(code, c.done) << c.text << ", " << refused << " allocations allowed";
        break;
      }
      EXPECT_EQ(Look(f), before) << c.text << ", allocation " << refused << " refused";
    }
    // Zero here means the first attempt already got through, so no refusal was ever exercised.
    EXPECT_GT(refused, 0u) << c.text << ": allocates nothing";
  }
}

TEST(SlaveODNoMemory, RequestBuildersAllocateNothing) {
  uint8_t body[16];
  uint16_t length = 0;
  const uint64_t before = EcatTestAllocationCount();
  // Three rounds also catch an allocation made only on a repeated call, not just on the first.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(EcatCoEMasterODListBuild(1, body, sizeof body, &length), 0u);
    ASSERT_EQ(EcatCoEMasterODescriptionBuild(0x1018, body, sizeof body, &length), 0u);
    ASSERT_EQ(EcatCoEMasterOEntryDescriptionBuild(0x1018, 1, 0x78, body, sizeof body, &length), 0u);
  }
  EXPECT_EQ(EcatTestAllocationCount(), before);
}

}  // namespace
