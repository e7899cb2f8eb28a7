/*
 * Exercises the memory pool, the value list, the keyed map, the anchored linked list and the
 * notifier, checking both the result codes and the contents left behind. Calls that return a code
 * use 0 for success and hand results out through pointers, so a test creates its object, works on
 * it and destroys it at the end. The helpers Values and Entries turn a list or a map into a
 * vector, which lets a test compare a whole order at once. The notifier test watches its callbacks
 * through Recorder objects that share one vector.
 */
#include "common/ecat_containers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(MemoryPool, GrowsByChunksAndReusesLowestFreeUnit) {
  EcatMemoryPool* pool = nullptr;
  ASSERT_EQ(EcatMemoryPoolCreate(&pool), 0u);
  ASSERT_EQ(EcatMemoryPoolSetUnitSize(pool, 24), 0u);
  ASSERT_EQ(EcatMemoryPoolSetAllocationStep(pool, 10), 0u);
  // One unit more than the step of 10, so the last get forces a second chunk and the unit count
  // becomes 20, not 11.
  std::vector<void*> units(11);
  for (auto& u : units) {
    ASSERT_EQ(EcatMemoryPoolGetUnit(pool, &u), 0u);
    // Fills the whole unit with a non-zero pattern, so that the zero check after the reuse below
    // can't pass on memory that was never written.
    std::memset(u, 0xAB, 24);
  }
  EXPECT_EQ(pool->chunkCount, 2u);
  EXPECT_EQ(pool->unitCount, 20u);
  for (size_t i = 0; i < units.size(); ++i)
    for (size_t j = i + 1; j < units.size(); ++j) EXPECT_NE(units[i], units[j]);

  ASSERT_EQ(EcatMemoryPoolFreeUnit(pool, units[3]), 0u);
  // Unit 3 and the nine unused units of the second chunk are free here; the pool must pick the
  // lowest one and hand it out zeroed.
  void* again = nullptr;
  ASSERT_EQ(EcatMemoryPoolGetUnit(pool, &again), 0u);
  EXPECT_EQ(again, units[3]);
  const std::vector<uint8_t> zeros(24, 0);
  EXPECT_EQ(std::memcmp(again, zeros.data(), 24), 0);

  int foreign = 0;
  EXPECT_EQ(EcatMemoryPoolFreeUnit(pool, &foreign), 0x8002u);
  // An address inside a unit is refused as well: a free has to name the exact start of a unit.
  EXPECT_EQ(EcatMemoryPoolFreeUnit(pool, static_cast<char*>(units[0]) + 1), 0x8002u);
  ASSERT_EQ(EcatMemoryPoolFreeUnit(pool, units[5]), 0u);
  EXPECT_EQ(EcatMemoryPoolFreeUnit(pool, units[5]), 0x8002u);  // twice
  EcatMemoryPoolDestroy(pool);
}

TEST(MemoryPool, BadArguments) {
  EXPECT_EQ(EcatMemoryPoolCreate(nullptr), 0x8015u);
  EcatMemoryPool* pool = nullptr;
  ASSERT_EQ(EcatMemoryPoolCreate(&pool), 0u);
  // The defaults of a new pool, units of 4 bytes and 10 units a chunk. The two refused setters
  // below use 0, which would leave nothing to hand out.
  EXPECT_EQ(pool->unitSize, 4u);
  EXPECT_EQ(pool->step, 10u);
  EXPECT_EQ(EcatMemoryPoolSetUnitSize(pool, 0), 0x8002u);
  EXPECT_EQ(EcatMemoryPoolSetAllocationStep(pool, 0), 0x8002u);
  EXPECT_EQ(EcatMemoryPoolSetUnitSize(nullptr, 4), 0x8015u);
  EXPECT_EQ(EcatMemoryPoolSetAllocationStep(nullptr, 4), 0x8015u);
  void* unit = nullptr;
  EXPECT_EQ(EcatMemoryPoolGetUnit(nullptr, &unit), 0x8015u);
  EXPECT_EQ(EcatMemoryPoolGetUnit(pool, nullptr), 0x8015u);
  EXPECT_EQ(EcatMemoryPoolFreeUnit(pool, nullptr), 0x8015u);
  EXPECT_EQ(EcatMemoryPoolFreeUnit(pool, &unit), 0x8002u);  // nothing handed out yet
  ASSERT_EQ(EcatMemoryPoolGetUnit(pool, &unit), 0u);
  // Units already cut to the old size: the size can no longer change.
  EXPECT_EQ(EcatMemoryPoolSetUnitSize(pool, 64), 0x8002u);
  EcatMemoryPoolDestroy(pool);
  EcatMemoryPoolDestroy(nullptr);
}

// Returns the values from front to back. It also walks from the last item to the first and expects
// the same sequence, so each use checks the next and the previous links together. An empty list
// gives an empty vector.
std::vector<uintptr_t> Values(EcatList* list) {
  std::vector<uintptr_t> out;
  EcatListItem* item = nullptr;
  EcatListGetFirst(list, &item);
  while (item != nullptr) {
    uintptr_t v = 0;
    EcatListItemGetData(item, &v);
    out.push_back(v);
    EcatListItemGetNext(item, &item);
  }
  // The backward links must tell the same story.
  std::vector<uintptr_t> back;
  EcatListGetLast(list, &item);
  while (item != nullptr) {
    // Inserting at the front turns the backward walk into forward order, ready to compare with
    // out.
    back.insert(back.begin(), item->value);
    EcatListItemGetPrev(item, &item);
  }
  // EXPECT and not ASSERT, since a fatal gtest assertion returns without a value and can't be used
  // in a function that returns one.
  EXPECT_EQ(out, back);
  return out;
}

TEST(List, PushInsertPopErase) {
  EcatList* list = nullptr;
  ASSERT_EQ(EcatListCreate(&list), 0u);
  EcatListItem* item = nullptr;
  EXPECT_EQ(EcatListFind(list, 1, &item), 0x8805u);
  EXPECT_EQ(EcatListPopFront(list), 0x8805u);
  EXPECT_EQ(EcatListPopBack(list), 0x8805u);

  ASSERT_EQ(EcatListPushBack(list, 2), 0u);
  ASSERT_EQ(EcatListPushBack(list, 3), 0u);
  ASSERT_EQ(EcatListPushFront(list, 1), 0u);
  EcatListItem* first = nullptr;
  ASSERT_EQ(EcatListGetFirst(list, &first), 0u);
  ASSERT_EQ(EcatListInsert(list, first, 0), 0u);  // before the first: a push front
  ASSERT_EQ(EcatListFind(list, 3, &item), 0u);
  // Insert places the value before the given item, and a null item means the end. From 0, 1, 2, 3
  // this gives 0, 1, 2, 25, 3 and the next call appends 4.
  ASSERT_EQ(EcatListInsert(list, item, 25), 0u);
  ASSERT_EQ(EcatListInsert(list, nullptr, 4), 0u);
  EXPECT_EQ(Values(list), (std::vector<uintptr_t>{0, 1, 2, 25, 3, 4}));

  // An item that was not obtained from this list. Insert calls it an invalid argument, while erase
  // reports it as an entry that was not found.
  EcatListItem foreign{};
  EXPECT_EQ(EcatListInsert(list, &foreign, 9), 0x8002u);
  EXPECT_EQ(EcatListErase(list, &foreign), 0x8805u);
  ASSERT_EQ(EcatListFind(list, 25, &item), 0u);
  ASSERT_EQ(EcatListErase(list, item), 0u);
  ASSERT_EQ(EcatListPopFront(list), 0u);
  ASSERT_EQ(EcatListPopBack(list), 0u);
  EXPECT_EQ(Values(list), (std::vector<uintptr_t>{1, 2, 3}));
  EXPECT_EQ(EcatListFind(list, 42, &item), 0x8805u);
  EcatListDestroy(list);
}

TEST(List, PopOfLastItemClearsEnds) {
  // Both pops have the same signature, so one body covers them. Removing the only item must reset
  // the first and the last pointer, whichever end it was taken from.
  for (auto pop : {EcatListPopBack, EcatListPopFront}) {
    EcatList* list = nullptr;
    ASSERT_EQ(EcatListCreate(&list), 0u);
    ASSERT_EQ(EcatListPushBack(list, 7), 0u);
    ASSERT_EQ(pop(list), 0u);
    // A non-null start value proves that the getter really writes null for an empty list. The
    // address is never dereferenced.
    EcatListItem* item = reinterpret_cast<EcatListItem*>(1);
    EXPECT_EQ(EcatListGetFirst(list, &item), 0u);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(EcatListGetLast(list, &item), 0u);
    EXPECT_EQ(item, nullptr);
    EcatListDestroy(list);
  }
}

// Comparison routine for values that are addresses of C strings. It returns 0 for a match and 1
// otherwise, the sense that EcatListFind expects.
uint32_t CompareText(uintptr_t stored, uintptr_t searched) {
  return std::strcmp(reinterpret_cast<const char*>(stored), reinterpret_cast<const char*>(searched)) == 0 ? 0 : 1;
}

TEST(List, RoutinesAndBadArguments) {
  EcatList* list = nullptr;
  ASSERT_EQ(EcatListCreate(&list), 0u);
  const std::string a = "alpha", b = "beta";
  ASSERT_EQ(EcatListPushBack(list, reinterpret_cast<uintptr_t>(a.c_str())), 0u);
  ASSERT_EQ(EcatListPushBack(list, reinterpret_cast<uintptr_t>(b.c_str())), 0u);
  const std::string key = "beta";  // equal text at another address
  EcatListItem* item = nullptr;
  // Without a routine of its own the list compares the stored values, here addresses, so equal
  // text in another string is not found.
  EXPECT_EQ(EcatListFind(list, reinterpret_cast<uintptr_t>(key.c_str()), &item), 0x8805u);
  ASSERT_EQ(EcatListSetComparisonRoutine(list, CompareText), 0u);
  ASSERT_EQ(EcatListFind(list, reinterpret_cast<uintptr_t>(key.c_str()), &item), 0u);
  EXPECT_EQ(item->value, reinterpret_cast<uintptr_t>(b.c_str()));  // the whole address, also on 64-bit

  EXPECT_EQ(EcatListSetComparisonRoutine(list, nullptr), 0x8015u);
  // Cleared directly in the struct because the setter refuses null; this is how the test reaches
  // the check inside find.
  list->compare = nullptr;
  EXPECT_EQ(EcatListFind(list, 1, &item), 0x8015u);
  EXPECT_EQ(EcatListFind(list, 1, nullptr), 0x8015u);
  EXPECT_EQ(EcatListCreate(nullptr), 0x8015u);
  EXPECT_EQ(EcatListPushBack(nullptr, 1), 0x8015u);
  EXPECT_EQ(EcatListSetAllocationStep(list, 0), 0x8002u);
  EXPECT_EQ(EcatListGetFirst(list, nullptr), 0x8015u);
  EXPECT_EQ(EcatListItemGetNext(nullptr, &item), 0x8015u);
  EXPECT_EQ(EcatListDestroy(nullptr), 0x8015u);
  EcatListDestroy(list);
}

// Returns the key and data pairs in the order the map walks them, so the tests can check the order
// as well as the contents. An empty map gives an empty vector.
std::vector<std::pair<uintptr_t, void*>> Entries(EcatMap* map) {
  std::vector<std::pair<uintptr_t, void*>> out;
  EcatMapItem* item = nullptr;
  for (EcatMapGetFirst(map, &item); item != nullptr; EcatMapItemGetNext(item, &item)) {
    uintptr_t key = 0;
    void* data = nullptr;
    EcatMapItemGetKey(item, &key);
    EcatMapItemGetData(item, &data);
    out.emplace_back(key, data);
  }
  return out;
}

TEST(Map, ReinsertMovesKeyToTheBack) {
  EcatMap* map = nullptr;
  ASSERT_EQ(EcatMapCreate(&map), 0u);
  int d1 = 0, d2 = 0, d3 = 0, d4 = 0;
  ASSERT_EQ(EcatMapInsert(map, 1, &d1), 0u);
  ASSERT_EQ(EcatMapInsert(map, 2, &d2), 0u);
  ASSERT_EQ(EcatMapInsert(map, 3, &d3), 0u);
  // Key 1 exists already: the count stays at 3, the data becomes &d4 and the key moves behind 3.
  ASSERT_EQ(EcatMapInsert(map, 1, &d4), 0u);
  uint32_t count = 0;
  ASSERT_EQ(EcatMapGetSize(map, &count), 0u);
  EXPECT_EQ(count, 3u);
  using E = std::vector<std::pair<uintptr_t, void*>>;
  EXPECT_EQ(Entries(map), (E{{2, &d2}, {3, &d3}, {1, &d4}}));

  EXPECT_EQ(EcatMapErase(map, 3), 0u);
  EXPECT_EQ(EcatMapErase(map, 3), 0x8805u);
  EcatMapItem* item = nullptr;
  ASSERT_EQ(EcatMapFind(map, 2, &item), 0u);
  ASSERT_EQ(EcatMapEraseItem(map, item), 0u);
  EXPECT_EQ(Entries(map), (E{{1, &d4}}));
  ASSERT_EQ(EcatMapGetSize(map, &count), 0u);
  EXPECT_EQ(count, 1u);
  // A null map reads as an entry that was not found, unlike the null output pointer on the next
  // line, which is an invalid pointer.
  EXPECT_EQ(EcatMapFind(nullptr, 1, &item), 0x8805u);
  EXPECT_EQ(EcatMapFind(map, 1, nullptr), 0x8015u);
  EXPECT_EQ(EcatMapSetAllocationStep(map, 0), 0x8002u);
  EXPECT_EQ(EcatMapSetComparisonRoutine(map, nullptr), 0x8015u);
  EXPECT_EQ(EcatMapCreate(nullptr), 0x8015u);
  EXPECT_EQ(EcatMapGetSize(map, nullptr), 0x8015u);
  EcatMapDestroy(map);
}

TEST(Map, ManyKeysAcrossChunks) {
  EcatMap* map = nullptr;
  ASSERT_EQ(EcatMapCreate(&map), 0u);
  ASSERT_EQ(EcatMapSetAllocationStep(map, 3), 0u);
  // The data is just a number in pointer form and is not dereferenced; key 0 stores null.
  for (uintptr_t k = 0; k < 100; ++k) ASSERT_EQ(EcatMapInsert(map, k, reinterpret_cast<void*>(k * 2)), 0u);
  // Frees 50 units scattered over the chunks for the next 50 inserts. The walk must still follow
  // insertion order, whatever units the new items land in.
  for (uintptr_t k = 0; k < 100; k += 2) ASSERT_EQ(EcatMapErase(map, k), 0u);
  for (uintptr_t k = 1000; k < 1050; ++k) ASSERT_EQ(EcatMapInsert(map, k, nullptr), 0u);
  const auto entries = Entries(map);
  ASSERT_EQ(entries.size(), 100u);
  // The odd keys that survived come first, index 49 being key 99. The new keys follow, from index
  // 50 for key 1000 to index 99 for key 1049.
  for (size_t i = 0; i < 50; ++i) EXPECT_EQ(entries[i].first, 2 * i + 1);
  for (size_t i = 50; i < 100; ++i) EXPECT_EQ(entries[i].first, 950 + i);
  EcatMapDestroy(map);
}

TEST(LinkedList, AnchorAndOrder) {
  EcatLinkedList* list = EcatLinkedListCreate();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(EcatLinkedListIsEmpty(list), 1);
  // The list handle is the anchor and carries no entry. A walk starts from it and ends with null
  // on coming back round to it.
  EXPECT_EQ(EcatLinkedListGetNext(list, list), nullptr);
  int a = 0, b = 0, c = 0;
  EcatLinkedList* na = EcatLinkedListAdd(list, &a, ECAT_LL_BEFORE);  // before the anchor: at the end
  EcatLinkedList* nc = EcatLinkedListAdd(list, &c, ECAT_LL_BEFORE);
  EcatLinkedList* nb = EcatLinkedListAdd(na, &b, ECAT_LL_AFTER);
  ASSERT_TRUE(na && nb && nc);
  std::vector<void*> seen;
  for (EcatLinkedList* n = EcatLinkedListGetNext(list, list); n != nullptr; n = EcatLinkedListGetNext(list, n))
    seen.push_back(EcatLinkedListGetData(n));
  EXPECT_EQ(seen, (std::vector<void*>{&a, &b, &c}));
  // Takes out the middle node, then the first, then the last one left, so unlinking is tried with
  // different neighbours.
  EcatLinkedListDel(nb);
  EcatLinkedListDel(na);
  EcatLinkedListDel(nc);
  EXPECT_EQ(EcatLinkedListIsEmpty(list), 1);
  EcatLinkedListFree(list);
}

// User data for Record: the vector shared by the callbacks, the number to log in it, and the
// result to return. The result is read at call time, so a test can change it after the entry was
// added.
struct Recorder {
  std::vector<int>* order;
  int id;
  uint32_t result;
};

uint32_t Record(void* user) {
  auto* r = static_cast<Recorder*>(user);
  r->order->push_back(r->id);
  return r->result;
}

TEST(Notifier, PriorityOrderAndStopOnError) {
  EcatNotifier* notifier = EcatNotifierCreate();
  ASSERT_NE(notifier, nullptr);
  std::vector<int> order;
  // The two entries of priority 50 log 51 and 52, which makes their relative order visible.
  Recorder r10{&order, 10, 0}, r50a{&order, 51, 0}, r50b{&order, 52, 0}, r20{&order, 20, 0};
  ASSERT_EQ(EcatNotifierAdd(notifier, Record, &r10, 10), 0u);
  ASSERT_EQ(EcatNotifierAdd(notifier, Record, &r50a, 50), 0u);
  ASSERT_EQ(EcatNotifierAdd(notifier, Record, &r50b, 50), 0u);
  ASSERT_EQ(EcatNotifierAdd(notifier, Record, &r20, 20), 0u);
  EXPECT_EQ(EcatNotifierNotify(notifier), 0u);
  // Higher priorities run first, and equal ones run in the order they were added.
  EXPECT_EQ(order, (std::vector<int>{51, 52, 20, 10}));

  order.clear();
  // A result with the error bit 0x8000 ends the walk and is returned, so 20 and 10 are not called.
  r50b.result = 0x8003;
  r50a.result = 0x0007;  // informational: the walk goes on
  EXPECT_EQ(EcatNotifierNotify(notifier), 0x8003u);
  EXPECT_EQ(order, (std::vector<int>{51, 52}));

  // An entry is matched by callback and user pointer together. The four entries share Record, so
  // the pointer alone tells them apart.
  EXPECT_EQ(EcatNotifierRemove(notifier, Record, &r50b), 0u);
  EXPECT_EQ(EcatNotifierRemove(notifier, Record, &r50b), 0x8047u);
  EXPECT_EQ(EcatNotifierRemove(notifier, Record, nullptr), 0x8047u);
  order.clear();
  EXPECT_EQ(EcatNotifierNotify(notifier), 0u);
  EXPECT_EQ(order, (std::vector<int>{51, 20, 10}));

  EXPECT_EQ(EcatNotifierAdd(notifier, nullptr, nullptr, 1), 0x8002u);
  EXPECT_EQ(EcatNotifierRemoveAll(notifier), 0u);
  order.clear();
  EXPECT_EQ(EcatNotifierNotify(notifier), 0u);
  EXPECT_TRUE(order.empty());
  // Entries still attached are freed with the notifier (checked by ASan).
  ASSERT_EQ(EcatNotifierAdd(notifier, Record, &r10, 10), 0u);
  EcatNotifierFree(notifier);
}

}  // namespace
