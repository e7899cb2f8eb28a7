// Library start, master creation, queues and handlers with one allocation
// failing at every position in turn: each step reports a failure code or
// succeeds, nothing leaks (the sanitizer build checks), and the library
// starts cleanly afterwards.
#include <gtest/gtest.h>

#include <string>

#include "ecatmqel/ecatmqel.h"
#include "modules/ecatcreator/src/ecatcreator/ecatcreator.h"
#include "qel_test_support/broker_fixture.h"
#include "qel_test_support/ecat_failing_memory.h"

namespace {

std::string g_ini;

// Runs every step; returns true when all succeeded.
bool Scenario() {
  if (EcatMqelInit(g_ini.c_str()) != 0) {
    EXPECT_EQ(EcatMasterCreatorGet(), nullptr);  // a failed start leaves nothing
    return false;
  }
  bool ok = true;
  uint32_t master = 0, named = 0, queue = 0, handler = 0, provider = 0, number = 0, received = 0;
  ok = EcatCreateMaster(&master) == 0 && ok;
  ok = EcatCreateMasterEx("a", &named) == 0 && ok;
  if (ok) {
    ok = EcatSyncQueueCreate(master, 8, &queue) == 0 && ok;
    ok = ok && EcatMasterEventHandlerCreate(master, queue, &handler) == 0;
    ok = ok && EcatMasterEventHandlerSetCapacity(handler, 4) == 0;
    ok = ok && EcatMasterEventHandlerAddFilter(handler, 0x40000000u, 0) == 0;
    ok = ok && EcatMasterEventHandlerAttach(handler) == 0;
    ok = ok && EcatMasterEventProviderCreate(master, &provider, &number) == 0;
    ok = ok && EcatMasterEventProviderGenerateEvent(provider, 0x40000000u | (number << 16), 1, 2, 3) == 0;
    ok = ok && EcatSyncQueueWait(queue, 0, &received) == 0 && received == handler;
  }
  if (master == 0) {
    EXPECT_EQ(EcatFreeMaster(master), 0x8002u);
  }
  EXPECT_EQ(EcatMqelDestroy(), 0u);
  return ok;
}

TEST(StartNoMemory, EveryAllocationMayFail) {
  qel_test::BrokerProcess broker;
  ASSERT_TRUE(broker.Start());
  g_ini = "embedded://host/[QELMaster]\nResourceManager.Location=" + broker.Location() +
          "\nMasters=a\n[a]\nBaseTaskPriority=60\n";
  // A clean run makes fewer allocations than this.
  int failed = 0;
  for (uint32_t skip = 0; skip < 1000; ++skip) {
    EcatTestFailAllocations(skip, 1);
    failed += Scenario() ? 0 : 1;
  }
  EXPECT_GT(failed, 20);
  EcatTestFailAllocations(999, 1);
  EXPECT_TRUE(Scenario());  // the bound covers a whole run
  EcatTestFailAllocations(0, 0);
  EXPECT_TRUE(Scenario());
}

}  // namespace
