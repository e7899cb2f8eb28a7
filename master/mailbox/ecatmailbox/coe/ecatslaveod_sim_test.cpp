// The object-dictionary cache end to end: a master in Pre-Operational whose
// mailbox thread reads the simulator's dictionary (200 objects and more,
// SDO information in 40-byte fragments) through the master's calls; the
// synchronous ones run on a client thread while the test runs the cycles.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mailbox/ecatmailbox/coe/ecatmailboxcoe_simbus.h"
#include "mailbox/ecatmailbox/coe/ecatslaveod_slave.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart.h"

namespace {

using ecat_coe_sim::Bytes;
using ecat_coe_sim::ClientBus;
using ecat_coe_sim::CycleUntil;
using ecat_coe_sim::Fired;
using ecat_coe_sim::kAddress;

// The filler objects take indexes 0x3000 to 0x30C7. Their indexes alone fill 400 bytes, so the
// list cannot fit into one 40-byte fragment.
constexpr uint16_t kObjects = 200;
constexpr uint16_t kFirst = 0x3000;
// 0x4000: 1, 1, 16 and 8 bits; 0x4100: a read-only byte, a write-only word;
// 0x4200: entries with unit type, default, minimum and maximum.
std::string Dictionary() {
  std::string d = "sdo_info_fragment 40\n";
  // The index is written in decimal here, 0x3000 as 12288, while the records below use
  // hexadecimal.
  for (uint16_t i = 0; i < kObjects; ++i) d += "object " + std::to_string(kFirst + i) + " var\nentry 0 USINT 8 rw 0\n";
  d += "object 0x4000 record Mixed\nentry 1 BOOL 1 rw 0\nentry 2 BOOL 1 rw 0\nentry 3 UINT 16 rw 0\n"
       "entry 4 USINT 8 rw 0\n";
  d += "object 0x4100 record Split\nentry 1 USINT 8 ro 0x11\nentry 2 UINT 16 wo 0\n";
  d += "object 0x4200 record Limits\n"
       "entry 1 UINT 16 rw 0 Speed unit 0x00270000 default 0x1000 min 0x10 max 0x2000\n"
       "entry 2 UINT 16 rw 0 Torque unit 0x00440000 default 5 min 1 max 0x0309\n"
       "entry 3 UDINT 32 rw 0 Limit unit 0x00440000 default 7 min 6 max 8\n";
  return d;
}

// A simulated bus with one cache for slave 0. Its two helpers cover both call styles: Sync for
// calls that block until the answer is there, Run for calls that queue a request and signal an
// event.
struct OdBus : ClientBus {
  EcatSlaveOD* od = nullptr;
  OdBus() : ClientBus(0, false, Dictionary()) {}
  // Runs before the base destructor, so the master still exists when the cache is released through
  // it. A test that destroys the cache itself must set od to null.
  ~OdBus() {
    if (od != nullptr) EcatMasterSlaveODDestroy(Master(), od);
  }
  // The cache is created only once the bus is up; if either step fails, the result is false.
  bool UpWithCache() { return Up() && EcatMasterSlaveODCreate(Master(), 0, 1, &od) == 0; }

  // A synchronous call on a client thread, the cycles here.
  template <typename Call>
  uint32_t Sync(Call call) {
    // The result needs no atomic of its own: the client writes it before setting done, and it is
    // read only after the join.
    std::atomic<bool> done{false};
    uint32_t code = 0;
    std::thread client([&] {
      code = call();
      done.store(true);
    });
    // The blocking call can finish only while cycles carry its mailbox traffic, so this thread
    // keeps cycling until the client reports back.
    const bool finished = CycleUntil(*this, [&] { return done.load(); });
    // The join comes before any check, because the client's lambda refers to locals of this
    // function.
    client.join();
    EXPECT_TRUE(finished);
    return code;
  }
  // A request with an event through call, run to its confirmation: its
  // result, or the call's code when it was not queued.
  template <typename Call>
  uint32_t Run(EcatCoEInfoObject* rec, Call call) {
    rec->event = EcatSyncCreateEvent();
    uint32_t code = call();
    // The record's result counts only after the event has fired. 0xFFFF stands for a confirmation
    // that did not arrive while cycling.
    if (code == ECAT_S_QUEUED) code = CycleUntil(*this, [&] { return Fired(rec->event); }) ? +rec->result : 0xFFFFu;
    EcatSyncDestroyEvent(rec->event);
    // The tests call again with the same record, so it must not keep a handle to the destroyed
    // event.
    rec->event = nullptr;
    return code;
  }
  std::vector<uint16_t> Indexes() {
    // The mailbox thread fills the list, so it is copied under the slaves lock and the caller can
    // search the copy without holding it.
    EcatMasterLockScope lock(Master()->slavesLock, ECAT_LOCK_RANK_SLAVES);
    return std::vector<uint16_t>(od->indexes, od->indexes + od->count);
  }
};

TEST(SlaveODOnTheBus, ListInFragmentsOnceThenDescriptionsFromTheCache) {
  OdBus bus;
  ASSERT_TRUE(bus.UpWithCache());
  // Before the list there is nothing to describe: 0x8002, nothing sent.
  EcatCoEInfoObject early{};
  early.index = 0x1018;
  EcatSlaveODObjectDesc* none = nullptr;
  early.description = &none;
  EXPECT_EQ(EcatMasterSlaveODGetObjectDescription(bus.Master(), 0, bus.od, &early),
            static_cast<uint32_t>(ECAT_E_INVALIDARG));
  EcatCoEInfoObject list{};
  list.od = bus.od;
  std::vector<Bytes> writes;
  ASSERT_EQ(bus.Run(&list, [&] { return EcatMasterSlaveODGetIndexes(bus.Master(), 0, &list); }), 0u);
  // Taking the frames also empties the record, which the later check for zero frames relies on.
  bus.MailboxFrames(&writes);
  EXPECT_EQ(writes.size(), 1u) << "one request, however many fragments";
  const std::vector<uint16_t> indexes = bus.Indexes();
  // Checks membership instead of comparing whole lists, because the slave also has objects of its
  // own, such as 0x1018.
  for (uint16_t i = 0; i < kObjects; ++i)
    EXPECT_NE(std::find(indexes.begin(), indexes.end(), kFirst + i), indexes.end()) << kFirst + i;
  EXPECT_NE(std::find(indexes.begin(), indexes.end(), 0x1018), indexes.end());
  // Cached: no mailbox traffic at all.
  EXPECT_EQ(EcatMasterSlaveODGetIndexes(bus.Master(), 0, &list), 0u);
  // Idle cycles give a request sent by mistake the time to appear on the bus.
  for (int i = 0; i < 20; ++i) bus.Bench().Cycle();
  EXPECT_EQ(bus.MailboxFrames(), 0u);

  struct Case {
    const char* text;
    bool entry;
    uint16_t index;
    uint8_t sub;
    uint32_t code;
    uint16_t bitLength;  // entries
    uint8_t maxSub;      // objects
  };
  // Row order matters. The object row of 0x4000 precedes its entries, so its maximum of 4 is
  // cached when subindex 5 is refused. The failing object comes last so that its event is the one
  // left after the loop.
  const Case cases[] = {
      {"identity object", false, 0x1018, 0, 0, 0, 4},
      {"identity vendor id", true, 0x1018, 1, 0, 32, 0},
      {"mixed record", false, 0x4000, 0, 0, 0, 4},
      {"a one-bit entry", true, 0x4000, 2, 0, 1, 0},
      {"subindex above the max", true, 0x4000, 5, ECAT_E_INVALIDARG, 0, 0},
      {"an object the slave does not have", false, 0x5000, 0, ECAT_E_COESDOINFO, 0, 0},
  };
  for (const Case& c : cases) {
    EcatCoEInfoObject rec{};
    rec.index = c.index;
    rec.subIndex = c.sub;
    EcatSlaveODObjectDesc* desc = nullptr;
    EcatSlaveODEntryDesc* entry = nullptr;
    // The output field is untyped: it takes the address of an entry pointer or of an object
    // pointer, depending on the call.
    rec.description = c.entry ? static_cast<void*>(&entry) : static_cast<void*>(&desc);
    auto call = [&] {
      return c.entry ? EcatMasterSlaveODGetObjectEntryDescription(bus.Master(), 0, bus.od, &rec)
                     : EcatMasterSlaveODGetObjectDescription(bus.Master(), 0, bus.od, &rec);
    };
    // Drops events of earlier rows, so after the loop only those of the last row remain.
    bus.Bench().TakeEvents();
    EXPECT_EQ(bus.Run(&rec, call), c.code) << c.text;
    // A refused request leaves nothing to compare or to ask for again.
    if (c.code != 0) continue;
    // Discards the frames of the first request, so the count below covers the repeated one alone.
    bus.MailboxFrames();
    // Asked again: from the cache, nothing on the bus.
    EXPECT_EQ(call(), 0u) << c.text;
    for (int i = 0; i < 5; ++i) bus.Bench().Cycle();
    EXPECT_EQ(bus.MailboxFrames(), 0u) << c.text;
    if (c.entry) {
      ASSERT_NE(entry, nullptr) << c.text;
      // The unary plus passes a promoted copy, so gtest binds its reference to a temporary and not
      // to the record's field, and a byte prints as a number.
      EXPECT_EQ(+entry->bitLength, c.bitLength) << c.text;
    } else {
      ASSERT_NE(desc, nullptr) << c.text;
      EXPECT_EQ(+desc->maxSubIndex, c.maxSub) << c.text;
    }
  }
  const auto errors = bus.Bench().EventsOf(ECAT_EVENT_COE_SDO_INFO);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].a1, kAddress);
  // The event carries the index in its upper 16 bits, so 0x5000 becomes 0x50000000.
  EXPECT_EQ(errors[0].a2, 0x5000u << 16);
  EXPECT_TRUE(bus.TraceHas("SDO information error responce."));
}

TEST(SlaveODOnTheBus, EntryDescriptionsCarryTheValueInfoAskedFor) {
  OdBus bus;
  ASSERT_TRUE(bus.UpWithCache());
  EcatCoEInfoObject list{};
  list.od = bus.od;
  // The steps build on each other: the list gives the object its slot, and the object's
  // description gives the range of its entries.
  ASSERT_EQ(bus.Run(&list, [&] { return EcatMasterSlaveODGetIndexes(bus.Master(), 0, &list); }), 0u);
  EcatCoEInfoObject object{};
  object.index = 0x4200;
  EcatSlaveODObjectDesc* desc = nullptr;
  object.description = &desc;
  ASSERT_EQ(bus.Run(&object, [&] { return EcatMasterSlaveODGetObjectDescription(bus.Master(), 0, bus.od, &object); }),
            0u);

  // Values are little-endian, ceil(bit length / 8) bytes; the name follows
  // them on the wire, so a misplaced value shows in the name too.
  struct Case {
    const char* text;
    uint8_t sub;
    uint8_t asked;
    uint8_t held;
    uint32_t unit;
    Bytes defaultValue, minimum, maximum;  // empty: not held
    const char* name;
  };
  // The mask 0x60 selects minimum and maximum, and 0x78 adds unit type and default. Entries 2 and
  // 3 have all four in the simulator's dictionary, so whatever is missing from the cache was left
  // out because it was not asked for.
  const Case cases[] = {
      {"all four", 1, 0x78, 0x78, 0x00270000, {0x00, 0x10}, {0x10, 0x00}, {0x00, 0x20}, "Speed"},
      {"minimum and maximum only", 2, 0x60, 0x60, 0, {}, {0x01, 0x00}, {0x09, 0x03}, "Torque"},
      {"none asked", 3, 0x00, 0x00, 0, {}, {}, {}, "Limit"},
  };
  for (const Case& c : cases) {
    EcatCoEInfoObject rec{};
    rec.index = 0x4200;
    rec.subIndex = c.sub;
    rec.valueInfo = c.asked;
    EcatSlaveODEntryDesc* entry = nullptr;
    rec.description = &entry;
    ASSERT_EQ(bus.Run(&rec, [&] { return EcatMasterSlaveODGetObjectEntryDescription(bus.Master(), 0, bus.od, &rec); }),
              0u)
        << c.text;
    ASSERT_NE(entry, nullptr) << c.text;
    EXPECT_EQ(+entry->valueInfo, c.held) << c.text;
    EXPECT_EQ(+entry->unitType, c.unit) << c.text;
    // The 16-bit field mirrors the low half of the unit type. For 0x00270000 that half is 0, as
    // the unit sits in the upper one.
    EXPECT_EQ(+entry->unitType16, c.unit & 0xFFFFu) << c.text;
    const uint8_t* const held[] = {entry->defaultValue, entry->minimum, entry->maximum};
    // Must keep the same order as the held values above, since the loop pairs them by position.
    const Bytes* const want[] = {&c.defaultValue, &c.minimum, &c.maximum};
    for (int v = 0; v < 3; ++v) {
      if (want[v]->empty()) {
        EXPECT_EQ(held[v], nullptr) << c.text << " value " << v;
        continue;
      }
      ASSERT_NE(held[v], nullptr) << c.text << " value " << v;
      // The expected size sets how many bytes are read: a 16-bit entry has two, so the maximum
      // 0x0309 is held as 0x09, 0x03.
      EXPECT_EQ(Bytes(held[v], held[v] + want[v]->size()), *want[v]) << c.text << " value " << v;
    }
    ASSERT_NE(entry->name, nullptr) << c.text;
    EXPECT_STREQ(entry->name, c.name) << c.text;
  }
}

TEST(SlaveODOnTheBus, CompleteAccessRoundTripTouchesOnlyItsEntries) {
  OdBus bus;
  ASSERT_TRUE(bus.UpWithCache());
  EcatMaster* m = bus.Master();
  uint8_t count = 0;
  // No list or description was requested before, so preparing has to fetch everything from the
  // slave, which takes cycles and therefore Sync.
  ASSERT_EQ(bus.Sync([&] { return EcatMasterSlaveODPrepareObjectForCA(m, bus.od, 0x4000, &count); }), 0u);
  EXPECT_EQ(count, 4u);
  ASSERT_EQ(bus.Sync([&] { return EcatMasterSlaveODPrepareObjectForCA(m, bus.od, 0x4100, &count); }), 0u);
  EXPECT_EQ(count, 2u);

  // Offsets are in bits, one for each direction. ECAT_OD_NO_OFFSET marks an entry that has no
  // place in that direction.
  struct Layout {
    uint16_t index;
    uint8_t sub;
    uint32_t up, down;
  };
  // In 0x4000 the two single bits share byte 0, the 16-bit entry starts at the next byte, bit 8,
  // and the last byte at bit 24, which makes 32 bits or 4 bytes. In 0x4100 the read-only byte is
  // only in the upload and the write-only word only in the download, hence sizes 1 and 2.
  const Layout layouts[] = {{0x4000, 1, 0, 0},  {0x4000, 2, 1, 1},  {0x4000, 3, 8, 8},
                            {0x4000, 4, 24, 24}, {0x4100, 1, 0, ECAT_OD_NO_OFFSET}, {0x4100, 2, ECAT_OD_NO_OFFSET, 0}};
  {
    // The test reads the cache's arrays directly here, so it holds the lock the mailbox thread's
    // updates are made under.
    EcatMasterLockScope lock(m->slavesLock, ECAT_LOCK_RANK_SLAVES);
    for (const Layout& l : layouts) {
      // The search has no end check; it relies on the successful prepare calls having listed both
      // indexes.
      uint16_t at = 0;
      while (bus.od->indexes[at] != l.index) ++at;
      const EcatSlaveODObjectDesc* desc = bus.od->descriptions[at];
      EXPECT_EQ(+desc->entries[l.sub]->uploadBitOffset, l.up) << l.index << ":" << +l.sub;
      EXPECT_EQ(+desc->entries[l.sub]->downloadBitOffset, l.down) << l.index << ":" << +l.sub;
      if (l.index == 0x4000) {
        EXPECT_EQ(+desc->uploadSize, 4u);
        EXPECT_EQ(+desc->downloadSize, 4u);
      } else {
        EXPECT_EQ(+desc->uploadSize, 1u);
        EXPECT_EQ(+desc->downloadSize, 2u);
      }
    }
  }

  // The slave's values: bit 1 set, 0x1234, 0x56; set entry 1 and 4 only.
  auto& dict = bus.Bench().Server(0)->Dictionary();
  ASSERT_TRUE(dict.SetValue(0x4000, 2, Bytes{1}));
  ASSERT_TRUE(dict.SetValue(0x4000, 3, Bytes{0x34, 0x12}));
  ASSERT_TRUE(dict.SetValue(0x4000, 4, Bytes{0x56}));
  // By the offsets above, these values pack to 02 34 12 56: entry 2 is bit 1 of byte 0.
  ASSERT_EQ(bus.Sync([&] { return EcatMasterSlaveODObjectCAUploadRequest(m, bus.od, 0x4000); }), 0u);
  struct Read {
    uint8_t sub;
    Bytes value;
  };
  // Subindex 0 has no offset in the layout, yet reading it gives the entry count, 4.
  const Read reads[] = {{0, {4}}, {1, {0}}, {2, {1}}, {3, {0x34, 0x12}}, {4, {0x56}}};
  for (const Read& r : reads) {
    uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // Goes in as the buffer's capacity and comes back as the value's size, so it is set anew for
    // every read.
    uint32_t length = sizeof(buffer);
    ASSERT_EQ(EcatMasterSlaveODObjectCAGetValue(m, bus.od, 0x4000, r.sub, buffer, &length), 0u) << +r.sub;
    EXPECT_EQ(Bytes(buffer, buffer + length), r.value) << +r.sub;
  }
  const uint8_t one = 1, byte = 0x9A;
  // Setting a value only fills the download buffer. It runs on the test thread with no cycles, so
  // nothing reaches the slave before the download request.
  ASSERT_EQ(EcatMasterSlaveODObjectCASetValue(m, bus.od, 0x4000, 1, &one), 0u);
  ASSERT_EQ(EcatMasterSlaveODObjectCASetValue(m, bus.od, 0x4000, 4, &byte), 0u);
  // The download buffer starts zeroed: write back what was read for 2 and 3.
  const uint8_t word[2] = {0x34, 0x12};
  ASSERT_EQ(EcatMasterSlaveODObjectCASetValue(m, bus.od, 0x4000, 2, &one), 0u);
  ASSERT_EQ(EcatMasterSlaveODObjectCASetValue(m, bus.od, 0x4000, 3, word), 0u);
  // The buffer now holds 03 34 12 9A, with entries 1 and 2 both set in byte 0.
  ASSERT_EQ(bus.Sync([&] { return EcatMasterSlaveODObjectCADownloadRequest(m, bus.od, 0x4000); }), 0u);
  EXPECT_EQ(bus.Value(0x4000, 1), Bytes{1});
  EXPECT_EQ(bus.Value(0x4000, 2), Bytes{1});
  EXPECT_EQ(bus.Value(0x4000, 3), (Bytes{0x34, 0x12}));
  EXPECT_EQ(bus.Value(0x4000, 4), Bytes{0x9A});
  // Reads come from what was last uploaded, so the new value is fetched again before it is
  // compared.
  ASSERT_EQ(bus.Sync([&] { return EcatMasterSlaveODObjectCAUploadRequest(m, bus.od, 0x4000); }), 0u);
  uint8_t got = 0;
  uint32_t length = 1;
  ASSERT_EQ(EcatMasterSlaveODObjectCAGetValue(m, bus.od, 0x4000, 4, &got, &length), 0u);
  EXPECT_EQ(got, 0x9A);

  // Access checks of the split object.
  uint8_t buffer[2] = {0, 0};
  length = 2;
  EXPECT_EQ(EcatMasterSlaveODObjectCASetValue(m, bus.od, 0x4100, 1, buffer), static_cast<uint32_t>(ECAT_E_COEREADONLY));
  EXPECT_EQ(EcatMasterSlaveODObjectCAGetValue(m, bus.od, 0x4100, 2, buffer, &length),
            static_cast<uint32_t>(ECAT_E_COEWRITEONLY));
  ASSERT_EQ(bus.Sync([&] { return EcatMasterSlaveODObjectCAUploadRequest(m, bus.od, 0x4100); }), 0u);
  length = 2;
  ASSERT_EQ(EcatMasterSlaveODObjectCAGetValue(m, bus.od, 0x4100, 1, buffer, &length), 0u);
  // The capacity of 2 has been cut to the single byte the entry occupies.
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(buffer[0], 0x11);
  // Not prepared, or no object: 0x8002.
  EXPECT_EQ(EcatMasterSlaveODObjectCAUploadRequest(m, bus.od, 0x3000), static_cast<uint32_t>(ECAT_E_INVALIDARG));
  EXPECT_EQ(EcatMasterSlaveODObjectCASetValue(m, bus.od, 0x3000, 1, buffer), static_cast<uint32_t>(ECAT_E_INVALIDARG));
}

// A cache is released through the slave it names: one whose slave index
// equals the slave count names none.
TEST(SlaveODOnTheBus, DestroyRefusesACacheBeyondTheSlaves) {
  OdBus bus;
  ASSERT_TRUE(bus.UpWithCache());
  const uint16_t own = bus.od->slaveIndex;
  // Valid slave indexes end at count minus one, so the count itself is the first value out of
  // range.
  bus.od->slaveIndex = bus.Master()->slaveCount;
  EXPECT_EQ(EcatMasterSlaveODDestroy(bus.Master(), bus.od), 0x800Au);
  // The refused call must have left the cache alive, since it is used again and then released
  // under its real index.
  bus.od->slaveIndex = own;
  EXPECT_EQ(EcatMasterSlaveODDestroy(bus.Master(), bus.od), 0u);
  // Keeps the bus destructor from releasing the cache a second time.
  bus.od = nullptr;
}

// A complete-access step whose request the engine gives up (the forced
// time-out pass of a stopping master; no cycle runs, so the slave never sees
// it) ends with 0x8018 and frees its client.
TEST(SlaveODOnTheBus, AStepGivenUpEndsWith8018) {
  OdBus bus;
  ASSERT_TRUE(bus.UpWithCache());
  EcatMaster* m = bus.Master();
  uint8_t count = 0;
  // Preparing needs a working bus, so it is finished before the cycles stop.
  ASSERT_EQ(bus.Sync([&] { return EcatMasterSlaveODPrepareObjectForCA(m, bus.od, 0x4000, &count); }), 0u);
  std::atomic<bool> done{false};
  uint32_t code = 0;
  // A bare thread in place of Sync: without cycles the upload stays pending until the time-out
  // pass below.
  std::thread client([&] {
    code = EcatMasterSlaveODObjectCAUploadRequest(m, bus.od, 0x4000);
    done.store(true);
  });
  EcatMailboxCoE* block = bus.Block();
  bool queued = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits until the request is really queued, as an earlier time-out pass would find nothing to
  // give up. It also stops if the client returns early or ten seconds pass.
  while (!queued && !done.load() && std::chrono::steady_clock::now() < end) {
    {
      EcatMasterLockScope lock(m->slavesLock, ECAT_LOCK_RANK_SLAVES);
      // Different head and tail positions mean a client is waiting; both are read under the lock.
      queued = block->clientHead != block->clientTail;
    }
    if (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // EXPECT and not ASSERT, because returning with the thread still joinable would terminate the
  // program.
  EXPECT_TRUE(queued);
  // The 1 forces the pass, so the request ends now without its time-out having to run down.
  EcatMasterProcessMailboxTimeouts(m, 1);
  client.join();
  EXPECT_EQ(code, 0x8018u);
}

}  // namespace
