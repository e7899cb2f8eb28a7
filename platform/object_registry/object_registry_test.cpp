/*
 * Exercises the reference registry through its C functions: attach, lookup by handle and name,
 * detach, chosen handles, a full table, and registries made by QelRefRegistryCreate. The first
 * group of tests shares the process's one table, so each test must detach what it attached; a
 * leftover would take a name or a place from the tests after it. Those tests also leave the
 * generations of the places raised, which is why they compare handles with each other and not with
 * fixed numbers. Created registries start with fresh generations and are released at the end of
 * their test.
 */
#include "object_registry/qel_ref_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "qel_test_support/counting_allocator.h"

namespace {

// Put into an output variable before a call that must fail; finding it unchanged afterwards shows
// that the refusal wrote nothing.
constexpr uint32_t kUntouched = 0xA5A5A5A5u;

// Two entities of one host; the registry does not look inside them.
struct FakeEntity {
  int word;
};
FakeEntity g_first{1}, g_second{2};
// The registry only compares this address with those of the created registries. It matches none of
// them, so both entities fall through to the process's table.
QelRefRegistryEntity* const kFirst = reinterpret_cast<QelRefRegistryEntity*>(&g_first);
QelRefRegistryEntity* const kSecond = reinterpret_cast<QelRefRegistryEntity*>(&g_second);

TEST(Registry, AttachedObjectIsFoundByHandleAndNameUntilDetached) {
  int object = 7;
  uint32_t h = 0;
  ASSERT_EQ(QelRefRegistryAttachObject(kFirst, &object, "axis_1", &h), 0u);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(QelRefRegistryAt(kFirst, h), &object);
  EXPECT_EQ(QelRefRegistryAt(kSecond, h), &object) << "every entity sees one registry";
  uint32_t found = 0;
  EXPECT_EQ(QelRefRegistryFind(kSecond, "axis_1", &found), 0u);
  EXPECT_EQ(found, h);

  EXPECT_EQ(QelRefRegistryDetachObject(kFirst, h), 0u);
  EXPECT_EQ(object, 7) << "the object is not touched";
  EXPECT_EQ(QelRefRegistryAt(kFirst, h), nullptr);
  // found still holds h from the successful Find, so without this reset a stray write of the same
  // handle would go unnoticed.
  found = kUntouched;
  EXPECT_EQ(QelRefRegistryFind(kFirst, "axis_1", &found), QEL_REF_REGISTRY_E_NOT_ATTACHED);
  EXPECT_EQ(found, kUntouched);
  EXPECT_EQ(QelRefRegistryDetachObject(kFirst, h), QEL_REF_REGISTRY_E_NOT_ATTACHED) << "second detach";
}

TEST(Registry, LookupsOfHandlesThatNameNothingAreNull) {
  int object = 0;
  uint32_t h = 0;
  ASSERT_EQ(QelRefRegistryAttachObject(kFirst, &object, "lookup", &h), 0u);
  struct Case {
    const char* text;
    QelRefRegistryEntity* registry;
    uint32_t handle;
  };
  // A handle's low 10 bits are its place and the rest its generation. 0x7FFFFC01 is place 1 at
  // generation 2097151, far beyond what this program reaches, and h + (1u << 10) is h's own place
  // one generation later. Both pick a place inside the table and must fail on the comparison of
  // the full handle.
  const Case cases[] = {
      {"handle 0", kFirst, 0},
      {"made-up handle", kFirst, 0x7FFFFC01u},
      {"same place, other generation", kFirst, h + (1u << 10)},
      {"null registry", nullptr, h},
  };
  for (const Case& c : cases) EXPECT_EQ(QelRefRegistryAt(c.registry, c.handle), nullptr) << c.text;
  // The codes differ by row, E_ARGUMENT for the null registry and E_NOT_ATTACHED for the rest, so
  // only a non-zero result is asked for. None of these calls may remove h, as the lookup after
  // them confirms.
  for (const Case& c : cases) EXPECT_NE(QelRefRegistryDetachObject(c.registry, c.handle), 0u) << c.text;
  EXPECT_EQ(QelRefRegistryAt(kFirst, h), &object) << "still attached";
  EXPECT_EQ(QelRefRegistryDetachObject(kFirst, h), 0u);
}

TEST(Registry, TakenNameIsRefusedUntilDetached) {
  int a = 0, b = 0;
  uint32_t ha = 0;
  ASSERT_EQ(QelRefRegistryAttachObject(kFirst, &a, "same name", &ha), 0u);
  // Stays preset through both refusals below, so one check after them covers the two.
  uint32_t hb = kUntouched;
  EXPECT_EQ(QelRefRegistryAttachObject(kSecond, &b, "same name", &hb), QEL_REF_REGISTRY_E_NAME_TAKEN);
  EXPECT_EQ(QelRefRegistryAttachObject(kFirst, &a, "same name", &hb), QEL_REF_REGISTRY_E_NAME_TAKEN)
      << "also for the same object";
  EXPECT_EQ(hb, kUntouched);
  // Names compare exactly.
  ASSERT_EQ(QelRefRegistryAttachObject(kFirst, &b, "Same name", &hb), 0u);
  // One object under a second name is allowed.
  uint32_t ha2 = 0;
  ASSERT_EQ(QelRefRegistryAttachObject(kFirst, &a, "alias", &ha2), 0u);
  EXPECT_EQ(QelRefRegistryAt(kFirst, ha2), &a);
  EXPECT_EQ(QelRefRegistryDetachObject(kFirst, ha), 0u);
  uint32_t again = 0;
  ASSERT_EQ(QelRefRegistryAttachObject(kFirst, &b, "same name", &again), 0u);
  EXPECT_NE(again, ha) << "a new handle, never the detached one";
  EXPECT_EQ(QelRefRegistryAt(kFirst, again), &b);
  for (uint32_t h : {hb, ha2, again}) EXPECT_EQ(QelRefRegistryDetachObject(kFirst, h), 0u);
}

TEST(Registry, BadArgumentsGiveOneAndWriteNothing) {
  int object = 0;
  const std::string longest(QEL_REF_REGISTRY_NAME_MAX, 'n');
  // One character over the limit: 64, where a name may have 63.
  const std::string too_long(QEL_REF_REGISTRY_NAME_MAX + 1, 'n');
  struct Case {
    const char* text;
    QelRefRegistryEntity* registry;
    void* object;
    const char* name;
    bool handle_pointer;
  };
  const Case cases[] = {
      {"null registry", nullptr, &object, "x", true},
      {"null object", kFirst, nullptr, "x", true},
      {"null name", kFirst, &object, nullptr, true},
      {"null handle pointer", kFirst, &object, "x", false},
      {"empty name", kFirst, &object, "", true},
      {"name over the limit", kFirst, &object, too_long.c_str(), true},
  };
  for (const Case& c : cases) {
    uint32_t h = kUntouched;
    EXPECT_EQ(QelRefRegistryAttachObject(c.registry, c.object, c.name, c.handle_pointer ? &h : nullptr),
              QEL_REF_REGISTRY_E_ARGUMENT)
        << c.text;
    EXPECT_EQ(h, kUntouched) << c.text;
    // Find takes no object, so the row with the null object would be a valid search for "x" and
    // give E_NOT_ATTACHED instead.
    if (c.object != nullptr) {
      h = kUntouched;
      EXPECT_EQ(QelRefRegistryFind(c.registry, c.name, c.handle_pointer ? &h : nullptr), QEL_REF_REGISTRY_E_ARGUMENT)
          << c.text;
      EXPECT_EQ(h, kUntouched) << c.text;
    }
  }
  // The over-long name was refused, not cut: its first 63 characters are free.
  uint32_t h = 0;
  EXPECT_EQ(QelRefRegistryFind(kFirst, longest.c_str(), &h), QEL_REF_REGISTRY_E_NOT_ATTACHED);
  // 63 characters and the terminator fill the 64-byte name field exactly.
  ASSERT_EQ(QelRefRegistryAttachObject(kFirst, &object, longest.c_str(), &h), 0u);
  uint32_t found = 0;
  EXPECT_EQ(QelRefRegistryFind(kFirst, longest.c_str(), &found), 0u);
  EXPECT_EQ(found, h);
  EXPECT_EQ(QelRefRegistryDetachObject(kFirst, h), 0u);
}

TEST(Registry, HandlesAreNeverReused) {
  int object = 0;
  // The search for a free place starts after the one used last, so with the table otherwise empty
  // the 3072 rounds take each of the 1024 places three times. Each visit raises the place's
  // generation: place 5 would give 1029 at generation 1, then 2053 at generation 2.
  std::set<uint32_t> seen;
  // More rounds than places, so every place is taken again.
  for (uint32_t i = 0; i < 3 * QEL_REF_REGISTRY_CAPACITY; ++i) {
    uint32_t h = 0;
    ASSERT_EQ(QelRefRegistryAttachObject(kFirst, &object, "churn", &h), 0u) << i;
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(seen.insert(h).second) << "handle " << h << " came back at round " << i;
    ASSERT_EQ(QelRefRegistryDetachObject(kFirst, h), 0u);
  }
}

// An object re-published at the handle its clients hold: refused while the
// handle (or its place) is in use, found under it afterwards, and a handle
// given out that way never comes back from the ordinary attach.
TEST(Registry, AttachAtAChosenHandle) {
  int first = 1, second = 2;
  uint32_t h = 0;
  ASSERT_EQ(QelRefRegistryAttachObject(kFirst, &first, "at_id", &h), 0u);
  EXPECT_EQ(QelRefRegistryAttachObjectAtId(kFirst, &second, "at_id_2", h), QEL_REF_REGISTRY_E_ID_TAKEN);
  // Adding 1 << 10 leaves the low 10 bits alone, so this asks for the place that h still occupies.
  // The name is free in both calls; the occupied place alone causes the refusal.
  EXPECT_EQ(QelRefRegistryAttachObjectAtId(kFirst, &second, "at_id_2", h + (1u << 10)), QEL_REF_REGISTRY_E_ID_TAKEN)
      << "same place, other handle";
  ASSERT_EQ(QelRefRegistryDetachObject(kFirst, h), 0u);
  struct Case {
    const char* text;
    QelRefRegistryEntity* registry;
    void* object;
    const char* name;
    uint32_t handle;
  };
  // The handle h is detached by now and "at_id" is free again, so the one bad argument in each row
  // is the sole reason for its refusal. Masking h with 1023 keeps its place and clears its
  // generation.
  const Case refused[] = {
      {"null registry", nullptr, &second, "at_id", h},
      {"null object", kFirst, nullptr, "at_id", h},
      {"null name", kFirst, &second, nullptr, h},
      {"empty name", kFirst, &second, "", h},
      {"handle 0", kFirst, &second, "at_id", 0},
      {"generation 0", kFirst, &second, "at_id", h & 1023u},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(QelRefRegistryAttachObjectAtId(c.registry, c.object, c.name, c.handle), QEL_REF_REGISTRY_E_ARGUMENT)
        << c.text;
  }
  int other = 3;
  uint32_t taken = 0;
  ASSERT_EQ(QelRefRegistryAttachObject(kFirst, &other, "taken name", &taken), 0u);
  // The place of h is free, so the call passes that check and fails on the name.
  EXPECT_EQ(QelRefRegistryAttachObjectAtId(kFirst, &second, "taken name", h), QEL_REF_REGISTRY_E_NAME_TAKEN);
  EXPECT_EQ(QelRefRegistryAt(kFirst, h), nullptr) << "nothing attached by a refusal";

  // Far ahead in the place's generations: later attaches go beyond it.
  const uint32_t ahead = h + (100u << 10);
  ASSERT_EQ(QelRefRegistryAttachObjectAtId(kFirst, &second, "at_id", ahead), 0u);
  EXPECT_EQ(QelRefRegistryAt(kFirst, ahead), &second);
  uint32_t found = 0;
  EXPECT_EQ(QelRefRegistryFind(kFirst, "at_id", &found), 0u);
  EXPECT_EQ(found, ahead);
  ASSERT_EQ(QelRefRegistryDetachObject(kFirst, ahead), 0u);
  // "taken name" still holds one place, so 2048 rounds over the 1023 free ones come to the place
  // of ahead at least twice.
  for (uint32_t i = 0; i < 2 * QEL_REF_REGISTRY_CAPACITY; ++i) {
    uint32_t next = 0;
    ASSERT_EQ(QelRefRegistryAttachObject(kFirst, &first, "churn_at_id", &next), 0u);
    ASSERT_NE(next, ahead) << "round " << i;
    ASSERT_EQ(QelRefRegistryDetachObject(kFirst, next), 0u);
  }
  EXPECT_EQ(QelRefRegistryDetachObject(kFirst, taken), 0u);
}

TEST(Registry, FullTableRefusesAndRecovers) {
  int object = 0;
  std::vector<uint32_t> handles;
  uint32_t result = 0;
  // Allows 1025 attaches, one more than there are places, and stops at the first refusal.
  for (uint32_t i = 0; i <= QEL_REF_REGISTRY_CAPACITY && result == 0; ++i) {
    uint32_t h = 0;
    // Each name must differ, because a repeated one would give E_NAME_TAKEN before the search for
    // a place begins.
    result = QelRefRegistryAttachObject(kFirst, &object, ("full_" + std::to_string(i)).c_str(), &h);
    if (result == 0) handles.push_back(h);
  }
  EXPECT_EQ(result, QEL_REF_REGISTRY_E_FULL);
  // Holds only if the table was empty at the start, so an object left attached by an earlier test
  // shows up here.
  EXPECT_EQ(handles.size(), QEL_REF_REGISTRY_CAPACITY);
  for (uint32_t h : handles) ASSERT_EQ(QelRefRegistryDetachObject(kFirst, h), 0u);
  uint32_t h = 0;
  EXPECT_EQ(QelRefRegistryAttachObject(kFirst, &object, "after full", &h), 0u);
  EXPECT_EQ(QelRefRegistryDetachObject(kFirst, h), 0u);
}

TEST(Registry, EntityIsItsOwnCycleProcessor) {
  // The two pointer types are unrelated, so the addresses are compared as void pointers.
  EXPECT_EQ(static_cast<void*>(QelRefRegistryToCycleProc(kFirst)), static_cast<void*>(&g_first));
  EXPECT_EQ(QelRefRegistryToCycleProc(nullptr), nullptr);
}

TEST(Registry, LookupAllocatesNothing) {
  int object = 0;
  uint32_t h = 0;
  ASSERT_EQ(QelRefRegistryAttachObject(kFirst, &object, "no heap", &h), 0u);
  const std::size_t before = qel_test::AllocationCount();
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(QelRefRegistryAt(kFirst, h), &object);
    // Normally the neighbouring place at the same generation; nothing is attached there, so the
    // loop covers a miss as well as a hit.
    EXPECT_EQ(QelRefRegistryAt(kFirst, h + 1), nullptr);
  }
  EXPECT_EQ(qel_test::AllocationCount(), before);
  EXPECT_EQ(QelRefRegistryDetachObject(kFirst, h), 0u);
}

// A registry of its own keeps its names and handles apart from the process's
// and from another created one; the size counts what is attached, and ObjAt
// describes each place that holds an object.
TEST(OwnRegistry, NamesHandlesSizeAndRecordsStayWithTheirRegistry) {
  QelRefRegistryEntity* a = nullptr;
  QelRefRegistryEntity* b = nullptr;
  // Places run from 1 in a created registry, so capacity 4 leaves room for three objects.
  ASSERT_EQ(QelRefRegistryCreate(4, &a), 0u);
  ASSERT_EQ(QelRefRegistryCreate(4, &b), 0u);
  // These numbers serve as the objects themselves: ObjAt copies the first four bytes of an object
  // into its record, so an attached object must have at least that many readable.
  uint32_t kinds[3] = {160, 952, 40};
  uint32_t handles[3] = {};
  const char* names[3] = {"env", "axis", "service"};
  // A new table has all generations at 0 and hands out places in order, so the handles are 1025,
  // 1026 and 1027, that is (1 << 10) | 1 to 3.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(QelRefRegistryAttachObject(a, &kinds[i], names[i], &handles[i]), 0u);
  uint32_t more = 0;
  EXPECT_EQ(QelRefRegistryAttachObject(a, &kinds[0], "fourth", &more), QEL_REF_REGISTRY_E_FULL)
      << "capacity 4 holds ids 1 to 3";
  EXPECT_EQ(QelRefRegistrySize(a), 3u);
  EXPECT_EQ(QelRefRegistrySize(b), 0u);
  uint32_t found = kUntouched;
  EXPECT_EQ(QelRefRegistryFind(b, "axis", &found), QEL_REF_REGISTRY_E_NOT_ATTACHED);
  EXPECT_EQ(QelRefRegistryFind(kFirst, "axis", &found), QEL_REF_REGISTRY_E_NOT_ATTACHED) << "not the process's";
  EXPECT_EQ(QelRefRegistryAt(b, handles[1]), nullptr);
  EXPECT_EQ(QelRefRegistryAt(kFirst, handles[1]), nullptr);
  EXPECT_EQ(QelRefRegistryAt(a, handles[1]), &kinds[1]);
  uint32_t in_b = 0;
  // This takes place 1 of b at generation 1 and so gets 1025, the same number as handles[0] in a.
  // A handle means something only together with its registry.
  EXPECT_EQ(QelRefRegistryAttachObject(b, &kinds[1], "axis", &in_b), 0u) << "the same name in another registry";

  struct Row {
    uint32_t id;
    uint32_t result;
  };
  // Id 0 is inside the table but is not handed out by a created registry, so it stays free. Id 4
  // is the first beyond the capacity, and the largest 32-bit value must be refused before it is
  // used as an index.
  const Row rows[] = {{0, QEL_REF_REGISTRY_E_NOT_ATTACHED}, {1, 0}, {2, 0}, {3, 0},
                      {4, QEL_REF_REGISTRY_E_NOT_ATTACHED}, {0xFFFFFFFFu, QEL_REF_REGISTRY_E_NOT_ATTACHED}};
  int described = 0;
  for (const Row& r : rows) {
    // The four extra bytes keep the 0xEE fill and reveal a write past the end of the record.
    uint8_t record[QEL_REF_REGISTRY_OBJ_RECORD + 4];
    std::memset(record, 0xEE, sizeof record);
    ASSERT_EQ(QelRefRegistryObjAt(a, r.id, record), r.result) << r.id;
    if (r.result != 0) {
      EXPECT_EQ(record[0], 0xEE) << "not written for id " << r.id;
      continue;
    }
    uint32_t handle = 0, first_word = 0;
    std::memcpy(&handle, record + 64, 4);
    std::memcpy(&first_word, record + 68, 4);
    // Finds which attached object the record describes; a handle that matches neither of the first
    // two is taken as the third, and the next check fails if it is not.
    const int i = static_cast<int>(handle == handles[0] ? 0 : handle == handles[1] ? 1 : 2);
    EXPECT_EQ(handle, handles[i]);
    EXPECT_EQ(handle & 1023u, r.id);
    EXPECT_STREQ(reinterpret_cast<const char*>(record), names[i]);
    EXPECT_EQ(first_word, kinds[i]);
    // The name takes 64 bytes, the handle and the first word four each, so the zeros begin at 72.
    for (uint32_t k = 72; k < QEL_REF_REGISTRY_OBJ_RECORD; ++k) ASSERT_EQ(record[k], 0) << k;
    EXPECT_EQ(record[QEL_REF_REGISTRY_OBJ_RECORD], 0xEE) << "128 bytes, no more";
    ++described;
  }
  EXPECT_EQ(described, 3);
  EXPECT_EQ(QelRefRegistryObjAt(a, 1, nullptr), QEL_REF_REGISTRY_E_ARGUMENT);
  EXPECT_EQ(QelRefRegistryDetachObject(a, handles[1]), 0u);
  EXPECT_EQ(QelRefRegistrySize(a), 2u);
  // Two objects are still attached here and one in b; releasing frees the tables only, and the
  // objects are locals of this test.
  QelRefRegistryRelease(a);
  QelRefRegistryRelease(b);
  // Released: the entity is no registry of its own any more, so it falls to
  // the process's table, where the name was never attached.
  EXPECT_EQ(QelRefRegistryFind(kFirst, "env", &found), QEL_REF_REGISTRY_E_NOT_ATTACHED);
}

TEST(OwnRegistry, CreateRefusesBadArgumentsAndTheHook) {
  QelRefRegistryEntity* r = nullptr;
  struct Row {
    const char* text;
    uint32_t capacity;
    bool out;
    uint32_t fail;
    uint32_t result;
  };
  // The argument checks come before the hook's counter is looked at, so a count set in one of
  // those rows would not be used up. Capacity 1 is refused because ids start at 1 and none would
  // be left.
  const Row rows[] = {
      {"null out", 32, false, 0, QEL_REF_REGISTRY_E_ARGUMENT},
      {"capacity 0", 0, true, 0, QEL_REF_REGISTRY_E_ARGUMENT},
      {"capacity 1 (no id)", 1, true, 0, QEL_REF_REGISTRY_E_ARGUMENT},
      {"above the handle's places", QEL_REF_REGISTRY_CAPACITY + 1, true, 0, QEL_REF_REGISTRY_E_ARGUMENT},
      {"refused by the hook", 32, true, 1, QEL_REF_REGISTRY_E_NO_MEMORY},
  };
  for (const Row& row : rows) {
    QelRefRegistryTestFailNextCreates(row.fail);
    EXPECT_EQ(QelRefRegistryCreate(row.capacity, row.out ? &r : nullptr), row.result) << row.text;
    // r is shared by all rows and must stay null throughout, since the pointer is written only on
    // success.
    EXPECT_EQ(r, nullptr) << row.text;
  }
  // The last row's call used up the count of 1, so this one succeeds, at the largest capacity
  // allowed.
  ASSERT_EQ(QelRefRegistryCreate(QEL_REF_REGISTRY_CAPACITY, &r), 0u) << "the hook fires once";
  EXPECT_EQ(QelRefRegistrySize(r), 0u);
  QelRefRegistryRelease(r);
  QelRefRegistryRelease(nullptr);
  QelRefRegistryRelease(kFirst) /* not a created one: nothing */;
  // The release of kFirst must not have disturbed the process's table, so one attach and detach is
  // run on it.
  int object = 0;
  uint32_t h = 0;
  EXPECT_EQ(QelRefRegistryAttachObject(kFirst, &object, "still works", &h), 0u);
  EXPECT_EQ(QelRefRegistryDetachObject(kFirst, h), 0u);
}

}  // namespace
