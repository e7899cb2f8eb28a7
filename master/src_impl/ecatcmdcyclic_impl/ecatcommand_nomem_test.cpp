// Commands and containers when memory runs out: 0x8001, fields left unset,
// nothing leaked (ASan's leak check runs at exit).
#include <gtest/gtest.h>

#include <vector>

#include "src_impl/ecatcmdcyclic_impl/ecatcommandcontainer.h"
#include "tests/ecat_command_builder.h"
#include "qel_test_support/ecat_failing_memory.h"

namespace {

using ecat_test::CommandPtr;
using ecat_test::CyclicCmd;
using ecat_test::InitCmd;
using Bytes = std::vector<uint8_t>;

// Fails the next allocation for the duration of one call.
struct FailNext {
  // skip counts the allocations that still succeed, so the tests pass 0 for the first one and walk
  // upwards to reach the later ones.
  explicit FailNext(uint32_t skip) { EcatTestFailAllocations(skip, 1); }
  // Ends the failure with the scope. The guards stand in braces of their own wherever the test
  // must allocate again afterwards.
  ~FailNext() { EcatTestFailAllocations(0, 0); }
};

TEST(CommandNoMemory, MasterBuiltCommandsReportNoMemoryAtEveryAllocation) {
  // Record, comment, data, validation data, mask: five allocations.
  InitCmd desc;
  // Data of 20 and validation data of 12 bytes are too long for the eight bytes kept inside the
  // record, so each needs its own allocation. Shorter ones would leave some skip values with
  // nothing to fail.
  desc.Cmd(4).Adp(0x1001).Ado(0x0130).Data(Bytes(20, 1)).Validate(Bytes(12, 1)).Mask(Bytes(12, 0xFF)).Comment("read");
  for (uint32_t skip = 0; skip < 5; ++skip) {
    EcatCommand* command = nullptr;
    {
      FailNext fail(skip);
      EXPECT_EQ(EcatCommandInitCreate(ECAT_CMD_KIND_ACYCLIC, &desc.Desc(), &command), 0x8001u) << skip;
    }
    // For skip 1 to 4 the record already exists when the failure comes. The caller gets no pointer
    // to it, so the create call itself has to free it and whatever it had attached.
    EXPECT_EQ(command, nullptr) << skip;
  }
  EcatCommand* command = nullptr;
  // The same description succeeds once memory is back, which shows that the failures above came
  // from the allocations and not from its contents.
  ASSERT_EQ(EcatCommandInitCreate(ECAT_CMD_KIND_ACYCLIC, &desc.Desc(), &command), 0u);
  EcatCommandDestroy(command);

  FailNext fail(0);
  EXPECT_EQ(EcatCommandCreate(&command), 0x8001u);
}

TEST(CommandNoMemory, AFieldThatCannotBeAllocatedStaysUnset) {
  struct Case {
    const char* text;
    uint32_t bit;
  };
  const Case cases[] = {
      {"data", DESC_INITCMD_DATA},
      {"validation data", DESC_INITCMD_VALIDATE_DATA},
  };
  for (const Case& c : cases) {
    // The command starts with its data bit set. In the first case the bit must therefore be
    // cleared by the failure, not merely left alone.
    CommandPtr command = InitCmd().Cmd(4).Adp(1).Ado(0x130).Data({1, 2}).Build(ECAT_CMD_KIND_ACYCLIC);
    ASSERT_NE(command, nullptr) << c.text;
    InitCmd bigger;
    bigger.Cmd(4).Adp(1).Ado(0x130);
    if (c.bit == DESC_INITCMD_DATA) {
      bigger.Data(Bytes(30, 1));
    } else {
      // The two data bytes stay inline, so the first allocation of this call is the one for the
      // validation data.
      bigger.Data({1, 2}).Validate(Bytes(30, 1));
    }
    {
      FailNext fail(0);
      EXPECT_EQ(EcatCommandInitSetParams(command.get(), &bigger.Desc()), 0x8001u) << c.text;
    }
    EXPECT_EQ(command->init.flags & c.bit, 0u) << c.text;
    EXPECT_EQ(command->init.flags & DESC_INITCMD_CMD, DESC_INITCMD_CMD) << c.text;
  }

  CommandPtr cyclic = CyclicCmd().Cmd(10).Addr(0x10000).State(8).DataLength(8).Build();
  CyclicCmd defaults;
  // The owner comes in the same call as the default outputs and is kept, though the call returns
  // 0x8001.
  defaults.OutputDefault(Bytes(8, 1)).Owner(1001);
  {
    FailNext fail(0);
    EXPECT_EQ(EcatCommandCyclicSetParams(cyclic.get(), &defaults.Desc()), 0x8001u);
  }
  EXPECT_EQ(cyclic->cyclic.flags & DESC_CMD_OUTPUT_DEFAULT, 0u);
  EXPECT_EQ(cyclic->cyclic.flags & DESC_CMD_OWNER, DESC_CMD_OWNER);
}

TEST(ContainerNoMemory, AddingAnArrayEmptiesTheList) {
  for (int32_t kind : {ECAT_CONTAINER_REFERS, ECAT_CONTAINER_OWNS}) {
    EcatCommandContainer* container = nullptr;
    ASSERT_EQ(EcatCommandContainerCreate(kind, &container), 0u);
    CommandPtr held = CyclicCmd().Cmd(10).Addr(0x10000).State(8).DataLength(2).Build();
    EcatCommand* first = held.get();
    // Without the release, both the container and held would give up the same single reference.
    if (kind == ECAT_CONTAINER_OWNS) held.release();  // the container takes it over
    ASSERT_EQ(EcatCommandContainerAddCmd(container, first), 0u);
    std::vector<CommandPtr> more;
    std::vector<EcatCommand*> array;
    for (uint32_t i = 0; i < 8; ++i) {
      more.push_back(CyclicCmd().Cmd(10).Addr(0x10000).State(8).DataLength(2).Build());
      array.push_back(more.back().get());
    }
    {
      FailNext fail(0);
      EXPECT_EQ(EcatCommandContainerAddCmds(container, array.data(), 8), 0x8001u) << kind;
    }
    // The command added before the failed call is gone from the list too.
    EXPECT_EQ(container->count, 0u) << kind;
    for (EcatCommand* c : array) EXPECT_EQ(c->refCount, 1u) << kind << ": nothing of the array taken";
    // An owning container has given up the only reference by now, so first may be read only where
    // held still keeps it alive.
    if (kind == ECAT_CONTAINER_REFERS) {
      EXPECT_EQ(first->refCount, 1u);
    }
    EcatCommandContainerDestroy(container);
  }
}

TEST(ContainerNoMemory, CreateAndInitVectorReportNoMemory) {
  EcatCommandContainer* container = nullptr;
  {
    FailNext fail(0);
    EXPECT_EQ(EcatCommandContainerCreate(ECAT_CONTAINER_REFERS, &container), 0x8001u);
  }
  ASSERT_EQ(EcatCommandContainerCreate(ECAT_CONTAINER_REFERS, &container), 0u);
  // Each round works on the same container, so a failed attempt must leave it fit for the next one
  // and for the successful call below.
  for (uint32_t skip = 0; skip < 3; ++skip) {
    {
      FailNext fail(skip);
      EXPECT_EQ(EcatCommandContainerInitVector(container, 4), 0x8001u) << skip;
    }
    EXPECT_EQ(container->commands, nullptr);
  }
  EXPECT_EQ(EcatCommandContainerInitVector(container, 4), 0u);
  EcatCommandContainerDestroy(container);
}

}  // namespace
