// A part brings its table in by defining its EcatMaster<Part>HooksOfBuild()
// function, as a feature folder does: here distributed clocks and external
// synchronisation (both absent from the reduced set), with tables that record
// what the master record asks of them. The other parts keep their null tables.
#include <gtest/gtest.h>

#include "src_impl/ecatexplicit/ecatexplicit.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"

namespace {

struct Calls {
  int dcCreate = 0;
  int dcClean = 0;
  int dcDestroy = 0;
  int extCreate = 0;
  int extDestroy = 0;
  bool failExt = false;
};
Calls g_calls;
// The parts' records: anything non-null the master must hand back.
uint8_t g_dcBlock;
uint8_t g_extRecord;
EcatDCSync* DcBlock() { return reinterpret_cast<EcatDCSync*>(&g_dcBlock); }
EcatEL6688ExtSync* Ext() { return reinterpret_cast<EcatEL6688ExtSync*>(&g_extRecord); }

}  // namespace

extern "C" const EcatDcHooks* EcatMasterDcHooksOfBuild(void) {
  static const EcatDcHooks table = [] {
    EcatDcHooks hooks = kEcatDcNullHooks;
    hooks.create = [](EcatMaster*, EcatDCSync** block) -> uint32_t {
      ++g_calls.dcCreate;
      *block = DcBlock();
      return 0;
    };
    hooks.clean = [](EcatDCSync* block) {
      EXPECT_EQ(block, DcBlock());
      ++g_calls.dcClean;
    };
    hooks.destroy = [](EcatDCSync* block) {
      EXPECT_EQ(block, DcBlock());
      ++g_calls.dcDestroy;
    };
    hooks.getDcTime = [](EcatDCSync*, uint64_t* time) -> uint32_t {
      *time = 42;
      return 0;
    };
    return hooks;
  }();
  return &table;
}

extern "C" const EcatEl6688Hooks* EcatMasterEl6688HooksOfBuild(void) {
  static const EcatEl6688Hooks table = [] {
    EcatEl6688Hooks hooks = kEcatEl6688NullHooks;
    hooks.create = [](EcatMaster*, EcatEL6688ExtSync** block) -> uint32_t {
      ++g_calls.extCreate;
      if (g_calls.failExt) return ECAT_E_NOMEMORY;
      *block = Ext();
      return 0;
    };
    hooks.destroy = [](EcatEL6688ExtSync* block) {
      if (block != nullptr) ++g_calls.extDestroy;
    };
    return hooks;
  }();
  return &table;
}

namespace {

TEST(MasterHooks, APartsTableReplacesTheNullOne) {
  g_calls = Calls{};
  EcatMaster* master = EcatMasterCreate(nullptr);
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(master->hooks->dc, EcatMasterDcHooksOfBuild());
  EXPECT_NE(master->hooks->dc, &kEcatDcNullHooks);
  EXPECT_EQ(master->hooks->el6688, EcatMasterEl6688HooksOfBuild());
  EXPECT_NE(master->hooks->el6688, &kEcatEl6688NullHooks);
  EXPECT_EQ(master->hooks->identification, &kEcatIdentificationExplicitHooks);
  EXPECT_EQ(master->dc, DcBlock());
  EXPECT_EQ(master->el6688, Ext());

  uint64_t time = 0;
  uint16_t length = sizeof time;
  EXPECT_EQ(EcatMasterGetTime(master, &time, &length), 0u);
  EXPECT_EQ(time, 42u);
  EcatMasterClear(master);
  EXPECT_EQ(g_calls.dcClean, 1);
  EcatMasterDestroy(master);
  EXPECT_EQ(g_calls.dcCreate, 1);
  EXPECT_EQ(g_calls.dcDestroy, 1);
  EXPECT_EQ(g_calls.extDestroy, 1);
}

// A part that cannot be created fails the master, and what was created
// before it is destroyed again.
TEST(MasterHooks, APartThatFailsUndoesTheMaster) {
  g_calls = Calls{};
  g_calls.failExt = true;
  EXPECT_EQ(EcatMasterCreate(nullptr), nullptr);
  EXPECT_EQ(g_calls.dcCreate, 1);
  EXPECT_EQ(g_calls.dcDestroy, 1);
  EXPECT_EQ(g_calls.extCreate, 1);
  EXPECT_EQ(g_calls.extDestroy, 0);
}

}  // namespace
