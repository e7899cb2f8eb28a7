// A part brings its table in by defining its EcatMaster<Part>HooksOfBuild()
// function, as a feature folder does: here distributed clocks and the
// topology line, with tables that record what the master record asks of
// them. The other parts keep their null tables.
#include <gtest/gtest.h>

#include "src_impl/ecatexplicit/ecatexplicit.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"
#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"

namespace {

struct Calls {
  int dcCreate = 0;
  int dcClean = 0;
  int dcDestroy = 0;
  int lineCreate = 0;
  int lineDestroy = 0;
  bool failLine = false;
};
Calls g_calls;
// The parts' records: anything non-null the master must hand back.
uint8_t g_dcBlock;
uint8_t g_lineRecord;
EcatDCSync* DcBlock() { return reinterpret_cast<EcatDCSync*>(&g_dcBlock); }
EcatTopologyLine* Line() { return reinterpret_cast<EcatTopologyLine*>(&g_lineRecord); }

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

extern "C" const EcatTopologyHooks* EcatMasterTopologyHooksOfBuild(void) {
  static const EcatTopologyHooks table = [] {
    EcatTopologyHooks hooks = kEcatTopologyNullHooks;
    hooks.create = [](EcatMaster*, EcatTopologyLine** line) -> uint32_t {
      ++g_calls.lineCreate;
      if (g_calls.failLine) return ECAT_E_NOMEMORY;
      *line = Line();
      return 0;
    };
    hooks.destroy = [](EcatTopologyLine* line) {
      if (line != nullptr) ++g_calls.lineDestroy;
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
  EXPECT_EQ(master->hooks->el6688, &kEcatEl6688NullHooks);
  EXPECT_EQ(master->hooks->identification, &kEcatIdentificationExplicitHooks);
  EXPECT_EQ(master->dc, DcBlock());
  EXPECT_EQ(master->topology, Line());
  EXPECT_EQ(master->el6688, nullptr);

  uint64_t time = 0;
  uint16_t length = sizeof time;
  EXPECT_EQ(EcatMasterGetTime(master, &time, &length), 0u);
  EXPECT_EQ(time, 42u);
  EcatMasterClear(master);
  EXPECT_EQ(g_calls.dcClean, 1);
  EcatMasterDestroy(master);
  EXPECT_EQ(g_calls.dcCreate, 1);
  EXPECT_EQ(g_calls.dcDestroy, 1);
  EXPECT_EQ(g_calls.lineDestroy, 1);
}

// A part that cannot be created fails the master, and what was created
// before it is destroyed again.
TEST(MasterHooks, APartThatFailsUndoesTheMaster) {
  g_calls = Calls{};
  g_calls.failLine = true;
  EXPECT_EQ(EcatMasterCreate(nullptr), nullptr);
  EXPECT_EQ(g_calls.dcCreate, 1);
  EXPECT_EQ(g_calls.dcDestroy, 1);
  EXPECT_EQ(g_calls.lineCreate, 1);
  EXPECT_EQ(g_calls.lineDestroy, 0);
}

}  // namespace
