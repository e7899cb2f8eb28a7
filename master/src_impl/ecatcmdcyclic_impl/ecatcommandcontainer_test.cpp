// Command containers: positions, references by kind, the reserved lists.
#include "src_impl/ecatcmdcyclic_impl/ecatcommandcontainer.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/ecat_command_builder.h"

namespace {

using ecat_test::CommandPtr;
using ecat_test::CyclicCmd;

// The length serves as a mark by which a test can recognise a command later through
// cyclic.dataLength.
CommandPtr Cyclic(uint32_t length) { return CyclicCmd().Cmd(10).Addr(0x10000).State(8).DataLength(length).Build(); }

// Lets a unique_ptr destroy the container through the API, so a test that stops at a failed ASSERT
// still gives back its commands.
struct ContainerRelease {
  void operator()(EcatCommandContainer* container) const { EcatCommandContainerDestroy(container); }
};
using ContainerPtr = std::unique_ptr<EcatCommandContainer, ContainerRelease>;

ContainerPtr MakeContainer(int32_t kind) {
  EcatCommandContainer* container = nullptr;
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns one. If creation fails, the pointer stays null and the deleter is not run.
  EXPECT_EQ(EcatCommandContainerCreate(kind, &container), 0u);
  return ContainerPtr(container);
}

TEST(Container, AddRecordsPositionsAndTheKindDecidesTheReference) {
  // An owning container takes over the creator's reference; a referring one
  // takes one of its own. ASan reports a double free or a leak otherwise.
  ContainerPtr owning = MakeContainer(ECAT_CONTAINER_OWNS);
  ContainerPtr referring = MakeContainer(ECAT_CONTAINER_REFERS);
  std::vector<EcatCommand*> commands;
  // release() hands the creator's reference over to the owning container below. Five commands
  // exceed the first capacity of 4, so single adds grow the list to 8, while the bulk add raises 4
  // to 5 directly.
  for (uint32_t i = 0; i < 5; ++i) commands.push_back(Cyclic(i + 1).release());
  for (EcatCommand* c : commands) ASSERT_EQ(EcatCommandContainerAddCmd(owning.get(), c), 0u);
  // This writes each position a second time. Both containers list the commands in the same order,
  // so the values agree.
  ASSERT_EQ(EcatCommandContainerAddCmds(referring.get(), commands.data(), 5), 0u);
  EXPECT_EQ(owning->count, 5u);
  EXPECT_EQ(referring->count, 5u);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(owning->commands[i], commands[i]);
    EXPECT_EQ(commands[i]->position, i);
    // One reference is the creator's, now held by the owning container, and one was taken by the
    // referring container.
    EXPECT_EQ(commands[i]->refCount, 2u);
  }
  // The owning container goes first to show that the other's reference keeps the commands
  // readable. The last one was built with length 4 + 1 = 5.
  owning.reset();
  EXPECT_EQ(commands[4]->refCount, 1u);
  EXPECT_EQ(commands[4]->cyclic.dataLength, 5u);
  referring.reset();

  EXPECT_EQ(EcatCommandContainerAddCmd(nullptr, commands[0]), 0x8015u);
  ContainerPtr empty = MakeContainer(ECAT_CONTAINER_OWNS);
  EXPECT_EQ(EcatCommandContainerAddCmd(empty.get(), nullptr), 0x8015u);
  // The count is non-zero and the array itself valid, so the refusal comes from the check of the
  // entries.
  EcatCommand* some[2] = {nullptr, nullptr};
  EXPECT_EQ(EcatCommandContainerAddCmds(empty.get(), some, 2), 0x8015u);
  EXPECT_EQ(empty->count, 0u);
  EcatCommandContainer* none = nullptr;
  EXPECT_EQ(EcatCommandContainerCreate(2, &none), 0x8002u);
}

TEST(Container, ReadAndWriteListsPointWithoutReferences) {
  ContainerPtr container = MakeContainer(ECAT_CONTAINER_OWNS);
  CommandPtr a = Cyclic(1);
  CommandPtr b = Cyclic(2);
  // The same command may be listed repeatedly. Nine adds take the capacity through 4, 8 and 16, so
  // index 8 is the first entry written after the second growth.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(EcatCommandContainerAddCmdRead(container.get(), a.get()), 0u);
  ASSERT_EQ(EcatCommandContainerAddCmdWrite(container.get(), b.get()), 0u);
  EXPECT_EQ(container->readCount, 9u);
  EXPECT_EQ(container->readList[8], a.get());
  EXPECT_EQ(container->writeList[0], b.get());
  // Nine listings leave the count at the creator's 1. The commands are also destroyed before the
  // container, which is declared earlier; its Destroy frees the list without looking at the
  // entries.
  EXPECT_EQ(a->refCount, 1u);
  EXPECT_EQ(EcatCommandContainerAddCmdRead(container.get(), nullptr), 0x8015u);
}

TEST(Container, ReservedListsTakeUpToTheirCapacity) {
  // Pairs each add function with the counter it must raise, so one loop covers both lists.
  struct Case {
    const char* text;
    uint32_t (*add)(EcatCommandContainer*, EcatCommand*);
    uint16_t EcatCommandContainer::*count;
  };
  const Case cases[] = {
      {"read", &EcatCommandContainerAddReservedCmdRead, &EcatCommandContainer::readCount},
      {"write", &EcatCommandContainerAddReservedCmdWrite, &EcatCommandContainer::writeCount},
  };
  CommandPtr command = Cyclic(2);
  for (const Case& c : cases) {
    ContainerPtr container = MakeContainer(ECAT_CONTAINER_REFERS);
    EXPECT_EQ(c.add(container.get(), command.get()), 0x8026u) << c.text << ": before InitVector";
    ASSERT_EQ(EcatCommandContainerInitVector(container.get(), 2), 0u) << c.text;
    EXPECT_EQ(c.add(container.get(), command.get()), 0u) << c.text;
    // The null is tried between two good adds to show that it uses no slot: the next add still
    // fits in the capacity of 2.
    EXPECT_EQ(c.add(container.get(), nullptr), 0x8026u) << c.text << ": null command";
    EXPECT_EQ(c.add(container.get(), command.get()), 0u) << c.text;
    EXPECT_EQ(c.add(container.get(), command.get()), 0x8026u) << c.text << ": full";
    EXPECT_EQ((*container).*c.count, 2u) << c.text;
    EXPECT_EQ(c.add(nullptr, command.get()), 0x8015u) << c.text;
  }
  // Four successful adds, two for each list, took no reference.
  EXPECT_EQ(command->refCount, 1u);
}

TEST(Container, InitVectorRunsOnce) {
  ContainerPtr container = MakeContainer(ECAT_CONTAINER_REFERS);
  EXPECT_EQ(EcatCommandContainerInitVector(nullptr, 4), 0x8015u);
  EXPECT_EQ(EcatCommandContainerInitVector(container.get(), 4), 0u);
  EXPECT_EQ(EcatCommandContainerInitVector(container.get(), 4), 0x8002u);
  EXPECT_EQ(container->reservedCapacity, 4u);
  // A configuration without cyclic commands: nothing to reserve, still once.
  ContainerPtr empty = MakeContainer(ECAT_CONTAINER_REFERS);
  EXPECT_EQ(EcatCommandContainerInitVector(empty.get(), 0), 0u);
  // All list pointers are still null here, so only vectorReady can refuse the second call.
  EXPECT_EQ(EcatCommandContainerInitVector(empty.get(), 0), 0x8002u);
}

}  // namespace
