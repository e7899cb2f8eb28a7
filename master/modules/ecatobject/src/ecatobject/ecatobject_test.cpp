/*
 * Exercises the object framework through its public functions on a real object. A slot has to be
 * registered before a callback can be attached, attached entries are kept in priority order, and
 * the hook and service templates then walk that order or take its head. The callbacks write what
 * they saw into logs or counters owned by the test body, so the expected values show who ran and
 * in which order. Further tests cover module data, the parent and data fields, the module list and
 * the layout of the event ids.
 */
#include "modules/ecatobject/src/ecatobject/ecatobject.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each test starts with a new object that has no parent and no registered slots. Callbacks and
// module data that a test leaves in place must not make the destruction in TearDown fail.
class ObjectTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(EcatObjectCreate(nullptr, &data_, &object_), 0u); }
  void TearDown() override { EXPECT_EQ(EcatObjectDestroy(object_), 0u); }

  // Only its address matters: it is the data pointer of the object, compared in
  // ModuleDataAndFields.
  int data_ = 0;
  EcatObject* object_ = nullptr;
};

// A callback that records its tag and returns a chosen result.
struct Probe {
  // Shared by the probes of one test, so a single list shows the order across callbacks.
  std::vector<std::string>* log;
  std::string tag;
  uint32_t result;
};
using HookFn = uint32_t (*)(void*, int);
// With tag 127a and argument 1 this appends "127a:1". The user pointer selects the probe, so the
// same function can sit in a slot several times as separate entries.
uint32_t Record(void* user, int arg) {
  auto* p = static_cast<Probe*>(user);
  p->log->push_back(p->tag + ":" + std::to_string(arg));
  return p->result;
}
// For the slot bookkeeping test, which attaches it but makes no hook or service call.
uint32_t Other(void*, int) { return 0; }

// The attach order 127a, 127b, 200, 5 differs from the run order, so the test fails if entries are
// merely appended. The two entries of priority 127 show that a new entry goes behind those of
// equal priority.
TEST_F(ObjectTest, CallbacksRunByPriorityTiesInAttachOrder) {
  ASSERT_EQ(EcatObjectRegCallback(object_, ECAT_CREATOR_ONMASTERCREATE), 0u);
  std::vector<std::string> log;
  Probe a{&log, "127a", 0}, b{&log, "127b", 0}, c{&log, "200", 0}, d{&log, "5", 0};
  const auto cb = EcatObjectCallbackOf(&Record);
  ASSERT_EQ(EcatObjectAttach(object_, ECAT_CREATOR_ONMASTERCREATE, cb, &a, 127), 0u);
  ASSERT_EQ(EcatObjectAttach(object_, ECAT_CREATOR_ONMASTERCREATE, cb, &b, 127), 0u);
  ASSERT_EQ(EcatObjectAttach(object_, ECAT_CREATOR_ONMASTERCREATE, cb, &c, 200), 0u);
  ASSERT_EQ(EcatObjectAttach(object_, ECAT_CREATOR_ONMASTERCREATE, cb, &d, 5), 0u);
  EXPECT_EQ(EcatObjectHookCall<HookFn>(object_, ECAT_CREATOR_ONMASTERCREATE, 1), 0u);
  EXPECT_EQ(log, (std::vector<std::string>{"200:1", "127a:1", "127b:1", "5:1"}));

  // The same entry twice is refused; another priority is a second entry.
  EXPECT_EQ(EcatObjectAttach(object_, ECAT_CREATOR_ONMASTERCREATE, cb, &a, 127), 0x8509u);
  // Priority is part of an entry's identity: the same callback and user data are accepted at 100
  // although they are already attached at 127.
  EXPECT_EQ(EcatObjectAttach(object_, ECAT_CREATOR_ONMASTERCREATE, cb, &a, 100), 0u);
  log.clear();
  EXPECT_EQ(EcatObjectHookCall<HookFn>(object_, ECAT_CREATOR_ONMASTERCREATE, 2), 0u);
  // The second 127a is the entry of priority 100. The tag belongs to the probe, not to the entry,
  // so it keeps its text and runs between 127b and 5.
  EXPECT_EQ(log, (std::vector<std::string>{"200:2", "127a:2", "127b:2", "127a:2", "5:2"}));
  log.clear();
  EXPECT_EQ(EcatObjectServiceCall<HookFn>(object_, ECAT_CREATOR_ONMASTERCREATE, 3), 0u);
  EXPECT_EQ(log, (std::vector<std::string>{"200:3"}));  // a service runs the first only

  // Detach takes the first entry of that callback and user data.
  ASSERT_EQ(EcatObjectDetach(object_, ECAT_CREATOR_ONMASTERCREATE, cb, &a), 0u);
  log.clear();
  EXPECT_EQ(EcatObjectHookCall<HookFn>(object_, ECAT_CREATOR_ONMASTERCREATE, 4), 0u);
  // The entry of priority 127 was the first match and is gone; the one left at 100 now runs after
  // 127b.
  EXPECT_EQ(log, (std::vector<std::string>{"200:4", "127b:4", "127a:4", "5:4"}));
}

// A slot without callbacks is a success for a hook, which has nothing to do, but 0x8004 for a
// service, which has nobody to answer.
TEST_F(ObjectTest, HookStopsAtFirstErrorServiceNeedsACallback) {
  ASSERT_EQ(EcatObjectRegCallback(object_, ECAT_MASTER_ONDESTROY), 0u);
  // Registered but empty, and not registered at all.
  EXPECT_EQ(EcatObjectServiceCall<HookFn>(object_, ECAT_MASTER_ONDESTROY, 0), 0x8004u);
  EXPECT_EQ(EcatObjectHookCall<HookFn>(object_, ECAT_MASTER_ONDESTROY, 0), 0u);
  // No slot of this class was registered, so the lookup already ends at the class and not at an
  // empty chain.
  EXPECT_EQ(EcatObjectServiceCall<HookFn>(object_, ECAT_OBJECTSTORAGE_FINDRELATED, 0), 0x8004u);
  EXPECT_EQ(EcatObjectHookCall<HookFn>(object_, ECAT_OBJECTSTORAGE_FINDRELATED, 0), 0u);
  EXPECT_EQ(EcatObjectServiceCall<HookFn>(object_, ECAT_MASTER_ONINIT, 0), 0x8004u);  // slot of a known class

  std::vector<std::string> log;
  // The descending priorities 9, 8 and 7 fix the order ok, bad, never. The failure code of bad
  // ends the walk before never is reached.
  Probe ok{&log, "ok", 7}, bad{&log, "bad", 0x8003}, never{&log, "never", 0};
  const auto cb = EcatObjectCallbackOf(&Record);
  ASSERT_EQ(EcatObjectAttach(object_, ECAT_MASTER_ONDESTROY, cb, &ok, 9), 0u);
  ASSERT_EQ(EcatObjectAttach(object_, ECAT_MASTER_ONDESTROY, cb, &bad, 8), 0u);
  ASSERT_EQ(EcatObjectAttach(object_, ECAT_MASTER_ONDESTROY, cb, &never, 7), 0u);
  EXPECT_EQ(EcatObjectHookCall<HookFn>(object_, ECAT_MASTER_ONDESTROY, 3), 0x8003u);
  EXPECT_EQ(log, (std::vector<std::string>{"ok:3", "bad:3"}));  // information (7) does not stop the run
  // A service hands back the callback's 7 unchanged, whereas a hook that runs to its end returns 0
  // and drops such values.
  EXPECT_EQ(EcatObjectServiceCall<HookFn>(object_, ECAT_MASTER_ONDESTROY, 4), 7u);
}

// Classes and slots both run from 0 to 31. An id beyond either limit is refused with 0x8001, and a
// second registration of the same id with 0x8509.
TEST_F(ObjectTest, RegistrationLimitsAndMissingSlots) {
  struct Case {
    uint32_t id;
    uint32_t reg;
  };
  // The order matters: the last case repeats the first and is a duplicate only because that one
  // has succeeded.
  const Case cases[] = {
      {ECAT_EVENT_ID(3, 31), 0},      {ECAT_EVENT_ID(3, 32), 0x8001},  {ECAT_EVENT_ID(31, 0), 0},
      {ECAT_EVENT_ID(32, 0), 0x8001}, {ECAT_EVENT_ID(0, 0x8000), 0x8001}, {ECAT_EVENT_ID(3, 31), 0x8509},
  };
  for (const Case& c : cases) EXPECT_EQ(EcatObjectRegCallback(object_, c.id), c.reg) << std::hex << c.id;

  const auto cb = EcatObjectCallbackOf(&Other);
  // Starts at a value that is neither 0 nor 1, so the check below proves that the call wrote it.
  uint8_t flag = 9;
  // Slot 30 lies below the registered slot 31 of the same class, so the class has a table but this
  // slot has no chain. Class 20 further down has no table at all; attaching gives 0x8002 in both
  // cases.
  EXPECT_EQ(EcatObjectIsCallbackRegistered(object_, ECAT_EVENT_ID(3, 30), &flag), 0u);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(EcatObjectAttach(object_, ECAT_EVENT_ID(3, 30), cb, nullptr, 1), 0x8002u);
  EXPECT_EQ(EcatObjectAttach(object_, ECAT_EVENT_ID(20, 0), cb, nullptr, 1), 0x8002u);
  EXPECT_EQ(EcatObjectDetach(object_, ECAT_EVENT_ID(3, 31), cb, nullptr), 0x8002u);  // nothing attached
  EXPECT_EQ(EcatObjectUnregCallback(object_, ECAT_EVENT_ID(3, 30)), 0x8002u);
  EXPECT_EQ(EcatObjectUnregCallback(object_, ECAT_EVENT_ID(25, 1)), 0x8002u);
  EcatObjectCallbackEntry* first = nullptr;
  // The enumerator reports an unregistered slot as 0x8004, unlike attach, detach and unregister,
  // which use 0x8002.
  EXPECT_EQ(EcatObjectCreateCallbackEnumerator(object_, ECAT_EVENT_ID(3, 30), &first), 0x8004u);

  EXPECT_EQ(EcatObjectIsCallbackEmpty(object_, ECAT_EVENT_ID(3, 31), &flag), 0u);
  EXPECT_EQ(flag, 1);
  // The address of flag is just some user data here; the callback never looks at it.
  ASSERT_EQ(EcatObjectAttach(object_, ECAT_EVENT_ID(3, 31), cb, &flag, 1), 0u);
  EXPECT_EQ(EcatObjectIsCallbackEmpty(object_, ECAT_EVENT_ID(3, 31), &flag), 0u);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(EcatObjectCreateCallbackEnumerator(object_, ECAT_EVENT_ID(3, 31), &first), 0u);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->next, nullptr);
  // Unregistering frees what is still attached (ASan checks), and the slot
  // can be registered again.
  EXPECT_EQ(EcatObjectUnregCallback(object_, ECAT_EVENT_ID(3, 31)), 0u);
  EXPECT_EQ(EcatObjectIsCallbackRegistered(object_, ECAT_EVENT_ID(3, 31), &flag), 0u);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(EcatObjectRegCallback(object_, ECAT_EVENT_ID(3, 31)), 0u);
  // Callbacks left attached at destruction are freed with the object.
  EXPECT_EQ(EcatObjectAttach(object_, ECAT_EVENT_ID(3, 31), cb, nullptr, 1), 0u);
}

// A parse hook that removes (and frees) its own entry on its first run.
struct SelfDetach {
  // The callback receives nothing but its user pointer, so the object to detach from has to travel
  // in here.
  EcatObject* object;
  int runs;
};
// Once the detach returns, the entry is freed, but s belongs to the test body and stays valid.
// Returning the detach result makes a failed removal stop the walk, which would show in the run
// count.
uint32_t DetachMyself(void* user, int) {
  auto* s = static_cast<SelfDetach*>(user);
  ++s->runs;
  return EcatObjectDetach(s->object, ECAT_INIPROVIDER_ONINIPARSESTART, EcatObjectCallbackOf(&DetachMyself), s);
}

// One callback with three different user pointers gives three entries. The walk has to fetch the
// next entry before each call, since the current one no longer exists afterwards.
TEST_F(ObjectTest, HooksThatDetachThemselvesDuringTheWalk) {
  ASSERT_EQ(EcatObjectRegCallback(object_, ECAT_INIPROVIDER_ONINIPARSESTART), 0u);
  SelfDetach s1{object_, 0}, s2{object_, 0}, s3{object_, 0};
  for (SelfDetach* s : {&s1, &s2, &s3})
    ASSERT_EQ(EcatObjectAttach(object_, ECAT_INIPROVIDER_ONINIPARSESTART, EcatObjectCallbackOf(&DetachMyself), s,
                               ECAT_OBJECT_DEFAULT_PRIORITY),
              0u);
  EXPECT_EQ(EcatObjectHookCall<HookFn>(object_, ECAT_INIPROVIDER_ONINIPARSESTART, 0), 0u);
  EXPECT_EQ(EcatObjectHookCall<HookFn>(object_, ECAT_INIPROVIDER_ONINIPARSESTART, 0), 0u);  // none left
  // Three runs over two walks: the first ran and removed all entries, the second found none.
  EXPECT_EQ(s1.runs + s2.runs + s3.runs, 3);
  uint8_t empty = 0;
  EXPECT_EQ(EcatObjectIsCallbackEmpty(object_, ECAT_INIPROVIDER_ONINIPARSESTART, &empty), 0u);
  EXPECT_EQ(empty, 1);
}

// A module number holds one pointer. A second set is refused with 0x906E and keeps the first
// value; taking the value empties the number, so it can be set again.
TEST_F(ObjectTest, ModuleDataAndFields) {
  int first = 1, second = 2;
  void* out = nullptr;
  EXPECT_EQ(EcatObjectSetModuleData(object_, ECAT_MODULE_MASTER, &first), 0u);
  EXPECT_EQ(EcatObjectSetModuleData(object_, ECAT_MODULE_MASTER, &second), 0x906Eu);
  ASSERT_EQ(EcatObjectGetModuleData(object_, ECAT_MODULE_MASTER, &out), 0u);
  EXPECT_EQ(out, &first);
  EXPECT_EQ(EcatObjectTakeModuleData(object_, ECAT_MODULE_MASTER, &out), 0u);
  EXPECT_EQ(out, &first);
  EXPECT_TRUE(ECAT_FAILED(EcatObjectGetModuleData(object_, ECAT_MODULE_MASTER, &out)));
  EXPECT_TRUE(ECAT_FAILED(EcatObjectTakeModuleData(object_, ECAT_MODULE_MASTER, &out)));
  EXPECT_EQ(EcatObjectSetModuleData(object_, ECAT_MODULE_MASTER, &second), 0u);
  // More numbers than one allocation step; values are never touched.
  for (uint32_t m = 10; m < 40; ++m) EXPECT_EQ(EcatObjectSetModuleData(object_, m, &second), 0u);

  EcatObject* child = nullptr;
  ASSERT_EQ(EcatObjectCreate(object_, nullptr, &child), 0u);
  EcatObject* parent = nullptr;
  // Starts non-null, so the null read from the child below must have been written by the call.
  void* data = &first;
  EXPECT_EQ(EcatObjectGetParentObject(child, &parent), 0u);
  EXPECT_EQ(parent, object_);
  EXPECT_EQ(EcatObjectGetData(child, &data), 0u);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(EcatObjectGetData(object_, &data), 0u);
  EXPECT_EQ(data, &data_);
  EXPECT_EQ(EcatObjectGetContext(child), 0u);
  // The child goes before its parent, which TearDown destroys.
  EXPECT_EQ(EcatObjectDestroy(child), 0u);
}

// Modules are numbered from 1 here, so a fail_at of 0 means that none fails.
struct Order {
  std::vector<int>* log;
  int fail_at;
};
// A module function is a plain pointer and can't carry its number, so each N yields a function of
// its own.
template <int N>
uint32_t Module(void* user, EcatObject* object) {
  auto* o = static_cast<Order*>(user);
  o->log->push_back(N);
  EXPECT_NE(object, nullptr);
  return N == o->fail_at ? 0x8001u : 0u;
}

// The count of 4 includes the null entry, which is skipped without ending the list. With fail_at
// 2, the third module is not called and the error of the second becomes the result.
TEST_F(ObjectTest, ModulesAttachInOrderAndStopAtTheFirstError) {
  const EcatObjectModuleFn modules[] = {Module<1>, nullptr, Module<2>, Module<3>};
  std::vector<int> log;
  Order all{&log, 0};
  EXPECT_EQ(EcatInitModuleList(object_, &all, modules, 4), 0u);
  EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
  log.clear();
  Order stop{&log, 2};
  EXPECT_EQ(EcatInitModuleList(object_, &stop, modules, 4), 0x8001u);
  EXPECT_EQ(log, (std::vector<int>{1, 2}));
  EXPECT_EQ(EcatObjectAttachModule(object_, Module<5>, &all), 0u);
  // Detaching passes the module function's own result through, just as attaching does.
  EXPECT_EQ(EcatObjectDetachModule(object_, Module<2>, &stop), 0x8001u);
  // The library's own modules attach to an object that has the creator's slots.
  EXPECT_EQ(EcatInitModules(object_, nullptr), 0x8002u);
  // Relies on the creator ids being consecutive, 0x00010001 to 0x00010005.
  for (uint32_t id = ECAT_CREATOR_START1; id <= ECAT_CREATOR_ONFINALIZE; ++id) {
    ASSERT_EQ(EcatObjectRegCallback(object_, id), 0u);
  }
  EXPECT_EQ(EcatInitModules(object_, nullptr), 0u);
}

// Most checks run at compile time, so a changed id already breaks the build. For 0x000A0003 the
// upper half gives class 10 and the lower half slot 3.
TEST(ObjectIds, ClassInTheUpperSlotInTheLowerHalf) {
  static_assert(ECAT_CREATOR_ONMASTERCREATE == 0x10004u && ECAT_MASTER_ONDESTROY == 0x30005u &&
                ECAT_OBJECTSTORAGE_FINDRELATED == 0xA0002u);
  static_assert(ECAT_EVENTHANDLER_PROVIDERGENERATEEVENT == ECAT_EVENT_ID(ECAT_CLASS_EVENTHANDLER, 11));
  static_assert(ECAT_SYNCQUEUE_ONQUEUEMESSAGEGETCALLARG == ECAT_EVENT_ID(ECAT_CLASS_SYNCQUEUE, 7));
  static_assert(ECAT_EXTDRIVER_ONSTOP == ECAT_EVENT_ID(ECAT_CLASS_EXTDRIVER, 3));
  static_assert(ECAT_INIPROVIDER_ONPARSE == ECAT_EVENT_ID(ECAT_CLASS_INIPROVIDER, 4));
  EXPECT_EQ(ECAT_EVENT_CLASS(ECAT_OBJECTSTORAGE_CLEAR), 10u);
  EXPECT_EQ(ECAT_EVENT_SLOT(ECAT_OBJECTSTORAGE_CLEAR), 3u);
}

}  // namespace
