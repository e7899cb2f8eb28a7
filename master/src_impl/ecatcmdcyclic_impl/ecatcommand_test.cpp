// EtherCAT commands: lifetime, parameters, transition results, owners,
// datagram building and answer validation.
#include "src_impl/ecatcmdcyclic_impl/ecatcommand.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "src_impl/ecatcmdcyclic_impl/ecatcommandcontainer.h"
#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "tests/ecat_command_builder.h"
#include "tests/ecat_trace_reader.h"

namespace {

using ecat_test::CommandPtr;
using ecat_test::CyclicCmd;
using ecat_test::InitCmd;
using ecat_test::TraceLine;
using ecat_test::TraceRing;
using Bytes = std::vector<uint8_t>;

// Command codes of the EtherCAT protocol. They form the first byte of a datagram, and the messages
// print them in decimal, as in "Cmd: 12".
constexpr uint8_t kFprd = 4;
constexpr uint8_t kFpwr = 5;
constexpr uint8_t kLrd = 10;
constexpr uint8_t kLrw = 12;

// A fresh command of the kind the row names, as the validation table uses.
CommandPtr MakeKind(int32_t kind) {
  // The validation table relies on these values: a valid cyclic answer has code 12, four data
  // bytes and a working counter of 3.
  if (kind == ECAT_CMD_KIND_CYCLIC) {
    return CyclicCmd().Cmd(kLrw).Addr(0x00010000).State(8).DataLength(4).Cnt(3).Comment("pd").Build();
  }
  // Init and acyclic commands share one description, so differences between their rows come from
  // the kind alone. A valid answer has code 4, the bytes 02 00 and a working counter of 1.
  return InitCmd()
      .Cmd(kFprd)
      .Adp(0x1001)
      .Ado(0x0130)
      .Transition(0x0102)
      .Data({0, 0})
      .Validate({0x02, 0x00})
      .Cnt(1)
      .Comment("state")
      .Build(kind);
}

TEST(Command, CreatedWithOneReferenceNoKindAndTheMasterAsParser) {
  EcatCommand* plain = nullptr;
  ASSERT_EQ(EcatCommandCreate(&plain), 0u);
  EXPECT_EQ(plain->refCount, 1u);
  // -1 stands for no kind yet. Such a command can be held and released, but validation turns its
  // answers down with 0x8016.
  EXPECT_EQ(plain->kind, -1);
  EXPECT_EQ(plain->slaveIndex, 0xFFFFu);
  EcatCommand* cyclic = nullptr;
  ASSERT_EQ(EcatCommandCyclicCreate(&cyclic), 0u);
  EXPECT_EQ(cyclic->refCount, 1u);
  EXPECT_EQ(cyclic->kind, 1);
  EXPECT_EQ(cyclic->slaveIndex, 0xFFFFu);
  EcatCommandDestroy(plain);
  EcatCommandDestroy(cyclic);
  EXPECT_EQ(EcatCommandCreate(nullptr), 0x8015u);
  EcatCommand* none = nullptr;
  // The init create call refuses the cyclic kind with 0x8002 and leaves a missing description to
  // 0x8015. The temporary builder lives until the end of the full expression, so the pointer into
  // it stays valid during the call.
  EXPECT_EQ(EcatCommandInitCreate(ECAT_CMD_KIND_CYCLIC, &InitCmd().Cmd(kFprd).Desc(), &none), 0x8002u);
  EXPECT_EQ(EcatCommandInitCreate(ECAT_CMD_KIND_INIT, nullptr, &none), 0x8015u);
}

// Under ASan: a use after the first release, or a leak after the second,
// fails the test.
TEST(Command, DestroyedOnlyWhenTheLastHolderReleasesIt) {
  EcatCommandContainer* referring = nullptr;
  ASSERT_EQ(EcatCommandContainerCreate(ECAT_CONTAINER_REFERS, &referring), 0u);
  CommandPtr made = InitCmd().Cmd(kFpwr).Adp(0x1001).Ado(0x0120).Data(Bytes(20, 7)).Build(ECAT_CMD_KIND_ACYCLIC);
  ASSERT_NE(made, nullptr);
  // From here the references are counted by hand. If made kept the pointer, its destructor would
  // release the command once more.
  EcatCommand* command = made.release();
  ASSERT_EQ(EcatCommandContainerAddCmd(referring, command), 0u);
  EXPECT_EQ(command->refCount, 2u);
  EcatCommandDestroy(command);  // the creator lets go; the container still holds it
  EXPECT_EQ(command->refCount, 1u);
  // Twenty bytes do not fit inline, so this read also shows that the separate data buffer outlived
  // the first release.
  EXPECT_EQ(command->init.data[19], 7);
  EcatCommandContainerDestroy(referring);  // the last holder frees it
}

TEST(Command, InitDataStayInlineUpToEightBytesAndTheBufferOnlyGrows) {
  CommandPtr command = InitCmd().Cmd(kFpwr).Adp(1).Ado(2).Data(Bytes(6, 1)).Build();
  ASSERT_NE(command, nullptr);
  // The reference stays good through the calls below, because new parameters are written into the
  // same record.
  EcatCommandInitPart& part = command->init;
  EXPECT_EQ(part.data, part.inlineData);
  EXPECT_EQ(part.dataLength, 6u);

  InitCmd grown;
  grown.Cmd(kFpwr).Adp(1).Ado(2).Data(Bytes(20, 2));
  ASSERT_EQ(EcatCommandInitSetParams(command.get(), &grown.Desc()), 0u);
  EXPECT_NE(part.data, part.inlineData);
  EXPECT_EQ(part.dataCapacity, 20u);
  EXPECT_EQ(Bytes(part.data, part.data + part.dataLength), Bytes(20, 2));
  // Kept to show that the shorter data reuse this buffer.
  const uint8_t* allocated = part.data;

  InitCmd shrunk;
  shrunk.Cmd(kFpwr).Adp(1).Ado(2).Data(Bytes(6, 3));
  ASSERT_EQ(EcatCommandInitSetParams(command.get(), &shrunk.Desc()), 0u);
  // Six bytes would fit inline again, but the pointer does not go back. The length drops to 6
  // while the capacity remains 20, so the capacity says nothing about how many bytes are valid.
  EXPECT_EQ(part.data, allocated);
  EXPECT_EQ(part.dataCapacity, 20u);
  EXPECT_EQ(Bytes(part.data, part.data + part.dataLength), Bytes(6, 3));
}

TEST(Command, CallerBufferIsUsedInPlaceAndLengthOnlySizesWithoutCopying) {
  // On the stack: a free of it would stop ASan.
  uint8_t callers[32];
  memset(callers, 0x5A, sizeof callers);
  CommandPtr command =
      InitCmd().Cmd(kFprd).Adp(1).Ado(0x0500).CallerBuffer(callers, 32).Build(ECAT_CMD_KIND_ACYCLIC);
  ASSERT_NE(command, nullptr);
  // The command points at the caller's memory and makes no copy, so the caller must keep the
  // buffer alive as long as the command uses it.
  EXPECT_EQ(command->init.data, callers);
  EXPECT_EQ(command->init.dataLength, 32u);
  EXPECT_EQ(command->init.flags & DESC_INITCMD_CALLER_BUFFER, DESC_INITCMD_CALLER_BUFFER);

  // The datagram carries the caller's bytes.
  uint8_t datagram[64];
  uint32_t length = 0;
  // No master is needed here, since the data come from the command itself. The call returns 1 for
  // a datagram built, not an error code.
  ASSERT_EQ(EcatCommandBuildEthercatTelegram(command.get(), nullptr, 0x81, datagram, sizeof datagram, &length, 1), 1u);
  // 10 header bytes, 32 data bytes and 2 bytes of working counter make 44.
  EXPECT_EQ(length, 44u);
  EXPECT_EQ(Bytes(datagram + 10, datagram + 42), Bytes(32, 0x5A));
  // Destroying the command must leave the caller's buffer alone; the next line still reads it.
  command.reset();
  EXPECT_EQ(callers[0], 0x5A);

  InitCmd lengthOnly;
  lengthOnly.Cmd(kFprd).Adp(1).Ado(0x0130).LengthOnly(12);
  // Works on a copy of the description, so that a data pointer can be added next to the
  // length-only setting.
  DescInitCmd desc = lengthOnly.Desc();
  const uint8_t ignored[12] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  // The field takes a pointer to writable bytes, hence the cast. The array is const, so the
  // command must neither write to it nor adopt it.
  desc.data = const_cast<uint8_t*>(ignored);
  EcatCommand* sized = nullptr;
  ASSERT_EQ(EcatCommandInitCreate(ECAT_CMD_KIND_ACYCLIC, &desc, &sized), 0u);
  EXPECT_EQ(sized->init.dataLength, 12u);
  EXPECT_NE(sized->init.data, ignored);
  // The command gets twelve zero bytes of its own. Had the pointer been followed, they would all
  // be 9.
  EXPECT_EQ(Bytes(sized->init.data, sized->init.data + 12), Bytes(12, 0));
  EcatCommandDestroy(sized);
}

TEST(Command, CopyParamsGivesTheSameDatagram) {
  CommandPtr source = InitCmd()
                          .Cmd(kFpwr)
                          .Adp(0x1002)
                          .Ado(0x0120)
                          .Transition(0x0102)
                          .Data({2, 0})
                          .Validate(Bytes(10, 1))
                          .Comment("to preop")
                          .Build();
  // The target starts with another command code and without transition, data or comment, so
  // whatever matches below was brought over by the copy.
  CommandPtr target = InitCmd().Cmd(kFprd).Build();
  ASSERT_NE(source, nullptr);
  ASSERT_NE(target, nullptr);
  ASSERT_EQ(EcatCommandInitCopyParams(target.get(), source.get()), 0u);
  uint8_t a[32], b[32];
  uint32_t la = 0, lb = 0;
  // Both datagrams get the same index and the same more-follows setting, which leaves the copied
  // parameters as the only possible source of a difference.
  ASSERT_EQ(EcatCommandBuildEthercatTelegram(source.get(), nullptr, 5, a, sizeof a, &la, 0), 1u);
  ASSERT_EQ(EcatCommandBuildEthercatTelegram(target.get(), nullptr, 5, b, sizeof b, &lb, 0), 1u);
  EXPECT_EQ(Bytes(a, a + la), Bytes(b, b + lb));
  EXPECT_EQ(target->init.flags, source->init.flags);
  EXPECT_STREQ(EcatCommandGetComment(target.get()), "to preop");
  // Ten bytes of validation data lie outside the record. Each command needs a buffer of its own,
  // or the second one destroyed would free it again.
  EXPECT_NE(target->init.validateData, source->init.validateData);
  EXPECT_EQ(EcatCommandInitVerifyParams(target.get()), 1u);
}

TEST(Command, CyclicErrorLimitIsThreeWhenTheConfigurationNamesNone) {
  CommandPtr without = CyclicCmd().Cmd(kLrd).Addr(0x10000).State(8).DataLength(2).Build();
  CommandPtr with = CyclicCmd().Cmd(kLrd).Addr(0x10000).State(8).DataLength(2).MaxErrors(7).Build();
  ASSERT_EQ(EcatCommandCyclicVerifyParams(without.get()), 1u);
  ASSERT_EQ(EcatCommandCyclicVerifyParams(with.get()), 1u);
  // The limit of 3 stands in only for a missing one; a configured 7 comes through verification
  // unchanged.
  EXPECT_EQ(without->cyclic.maxErrors, 3u);
  EXPECT_EQ(with->cyclic.maxErrors, 7u);
}

TEST(Command, VerifyNeedsEveryPartOfTheDatagram) {
  struct Case {
    const char* text;
    bool cyclic;
    uint32_t without;  // presence bits taken away
    uint32_t valid;
  };
  // Each failing row takes a single presence bit from a description that is otherwise complete, so
  // a result of 0 can be laid to that bit.
  const Case cases[] = {
      {"cyclic complete", true, 0, 1},
      {"cyclic without states", true, DESC_CMD_STATE, 0},
      {"cyclic without command", true, DESC_CMD_CMD, 0},
      {"cyclic ADP without ADO", true, DESC_CMD_ADO, 0},
      {"cyclic without data length", true, DESC_CMD_DATA_LENGTH, 0},
      {"init complete", false, 0, 1},
      {"init without command", false, DESC_INITCMD_CMD, 0},
      {"init ADP without ADO", false, DESC_INITCMD_ADO, 0},
      {"init without transition", false, DESC_INITCMD_TRANSITION, 0},
      {"init without data and length", false, DESC_INITCMD_DATA, 0},
  };
  for (const Case& c : cases) {
    if (c.cyclic) {
      CommandPtr command =
          CyclicCmd().Cmd(kLrd).Adp(0x1001).Ado(0x1100).State(4).State(8).DataLength(2).Without(c.without).Build();
      // Building an incomplete command succeeds. Missing parts are reported by the verify call
      // alone, so a caller cannot take a created command for a complete one.
      ASSERT_NE(command, nullptr) << c.text;
      EXPECT_EQ(EcatCommandCyclicVerifyParams(command.get()), c.valid) << c.text;
    } else {
      CommandPtr command =
          InitCmd().Cmd(kFpwr).Adp(0x1001).Ado(0x0120).Transition(0x0102).Data({2, 0}).Without(c.without).Build();
      ASSERT_NE(command, nullptr) << c.text;
      EXPECT_EQ(EcatCommandInitVerifyParams(command.get()), c.valid) << c.text;
    }
  }
  // A data length alone will do for an init command.
  CommandPtr lengthOnly = InitCmd().Cmd(kFprd).Adp(1).Ado(0x130).Transition(0x0102).DataLength(2).Build();
  EXPECT_EQ(EcatCommandInitVerifyParams(lengthOnly.get()), 1u);
  // A logical address alone will do for a cyclic one.
  CommandPtr logical = CyclicCmd().Cmd(kLrd).Addr(0x10000).State(8).DataLength(2).Build();
  EXPECT_EQ(EcatCommandCyclicVerifyParams(logical.get()), 1u);
}

TEST(Command, TransitionResultsAreStoredWalkedResetAndCleaned) {
  CommandPtr command =
      InitCmd().Cmd(kFpwr).Adp(1).Ado(0x120).Transition(0x0102).Transition(0x0204).Transition(0x0408).Data({1}).Build();
  ASSERT_NE(command, nullptr);
  EcatCommand* c = command.get();
  EXPECT_EQ(EcatCommandInitIsAvaliableTransition(c, 0x0204), 1u);
  // Both bytes of 0x0201 occur in the configured 0x0102, but the transition is matched as a whole
  // value.
  EXPECT_EQ(EcatCommandInitIsAvaliableTransition(c, 0x0201), 0u);

  struct Case {
    const char* text;
    uint32_t transition;
    uint16_t result;
    uint32_t code;
  };
  const Case cases[] = {
      {"done", 0x0102, 0, 0},
      {"time-out", 0x0204, 2, 0},
      {"retries exhausted", 0x0408, 4, 0},
      {"unknown transition", 0x0801, 2, 0x8002},
  };
  // Each transition has a result of its own. One that the command does not have is refused with
  // 0x8002 and must not disturb the walk below.
  for (const Case& c2 : cases) EXPECT_EQ(EcatCommandInitSetError(c, c2.transition, c2.result), c2.code) << c2.text;

  // The walk returns the two non-zero results in order, then 0x8805.
  uint32_t transition = 0;
  uint16_t result = 0;
  // The command remembers how far the walk has come. The first call passes over 0x0102, whose
  // result is 0, and stops at 0x0204.
  ASSERT_EQ(EcatCommandInitGetNextError(c, &transition, &result), 0u);
  EXPECT_EQ(transition, 0x0204u);
  EXPECT_EQ(result, 2u);
  ASSERT_EQ(EcatCommandInitGetNextError(c, &transition, &result), 0u);
  EXPECT_EQ(transition, 0x0408u);
  EXPECT_EQ(result, 4u);
  EXPECT_EQ(EcatCommandInitGetNextError(c, &transition, &result), 0x8805u);

  // Takes the walk back to its start and keeps the stored results, so 0x0204 comes up a second
  // time.
  ASSERT_EQ(EcatCommandInitResetError(c), 0u);
  ASSERT_EQ(EcatCommandInitGetNextError(c, &transition, &result), 0u);
  EXPECT_EQ(transition, 0x0204u);

  // Clears the results themselves. At this point the walk stands behind 0x0204, and without the
  // cleanup the next call would return 0x0408 with result 4.
  ASSERT_EQ(EcatCommandInitCleanupErrors(c), 0u);
  EXPECT_EQ(EcatCommandInitGetNextError(c, &transition, &result), 0x8805u);
  EXPECT_EQ(EcatCommandInitGetNextError(nullptr, &transition, &result), 0x8015u);
}

TEST(Command, OwnerIsOnlineWhenAnActiveSlaveOwnsItInOneOfItsStates) {
  CommandPtr free = CyclicCmd().Cmd(kLrd).Addr(0x10000).State(4).State(8).DataLength(2).Build();
  CommandPtr owned =
      CyclicCmd().Cmd(kLrd).Addr(0x10000).State(4).State(8).DataLength(2).Owner(1002).Owner(1003).Build();
  struct Case {
    const char* text;
    const EcatCommand* command;
    std::vector<EcatCommandOwnerState> active;
    uint32_t online;
  };
  // One matching owner is enough, as with 1003 in state 8 while 1002 is absent. The error bit is
  // left out of the comparison: 0x14 without 0x10 is 4, one of the command's states. A command
  // without an owner list counts as online even with no active slave.
  const Case cases[] = {
      {"no owner list", free.get(), {}, 1},
      {"owner in Op", owned.get(), {{1001, 8}, {1003, 8}}, 1},
      {"owner in SafeOp with an error bit", owned.get(), {{1002, 0x14}}, 1},
      {"owner in Init", owned.get(), {{1002, 1}, {1003, 1}}, 0},
      {"owner in PreOp", owned.get(), {{1002, 2}}, 0},
      {"owner absent", owned.get(), {{1001, 8}, {1004, 8}}, 0},
      {"no active slaves", owned.get(), {}, 0},
  };
  for (const Case& c : cases) {
    // For the rows without active slaves data() may be null, so the count of 0 has to keep the
    // list from being read.
    EXPECT_EQ(EcatCommandCyclicIsOwnerOnline(c.command, static_cast<uint32_t>(c.active.size()), c.active.data()),
              c.online)
        << c.text;
  }
}

// Every fault of the answer checks, per kind: its code, its message, its
// trace class, and whether the working-counter error count moved.
TEST(Command, ValidationFaultsGiveTheirCodeAndMessage) {
  struct Case {
    const char* text;
    int32_t kind;
    uint8_t command;  // received command code
    Bytes data;       // received data
    uint16_t wkc;
    uint32_t code;
    // 2 for a wrong working counter, 3 for the other faults. The valid rows carry 0, and their
    // class count is never compared.
    uint32_t errorClass;
    const char* message;
    // Only the cyclic kind counts working-counter faults here; the same fault leaves the count at
    // 0 for init and acyclic commands.
    uint16_t wkcErrors;
  };
  // Each faulty row departs from the valid answer in one point. The printed address joins both
  // halves: Ado 0x0130 above Adp 0x1001 gives 0x01301001. The acyclic working-counter message also
  // shows Adp by itself in decimal, 4097.
  const Case cases[] = {
      {"cyclic valid", 1, kLrw, Bytes(4), 3, 0, 0, nullptr, 0},
      {"cyclic command code", 1, 11, Bytes(4), 3, 0x8016, 3,
       "Process frame error: invalid received command type(value is 11) for cyclic command (Cmd: 12, pd).", 0},
      {"cyclic working counter", 1, kLrw, Bytes(4), 2, 0x801A, 2,
       "Process frame error: invalid working counter for cyclic command # (Cmd: 12, Addr: 0x00010000, pd) "
       "(received value is #2).",
       1},
      {"cyclic data size", 1, kLrw, Bytes(3), 3, 0x8037, 3,
       "Process frame error: validate data error: invalid data size cyclic command # (Cmd: 12, Addr: 0x00010000, "
       "pd).",
       0},
      {"init valid", 0, kFprd, {2, 0}, 1, 0, 0, nullptr, 0},
      {"init command code", 0, kFpwr, {2, 0}, 1, 0x8016, 3,
       "Process frame error: invalid received command type(value is 5) for init command (Cmd: 4, state).", 0},
      {"init working counter", 0, kFprd, {2, 0}, 2, 0x801A, 2,
       "Process frame error: invalid working counter for init command (Cmd: 4, Addr: 0x01301001, state) (received "
       "value is #2).",
       0},
      {"init data size", 0, kFprd, {2}, 1, 0x8037, 3,
       "Process frame error: invalid data size for init command (Cmd: 4, Addr: 0x01301001, state).", 0},
      {"init data byte", 0, kFprd, {2, 5}, 1, 0x8038, 3,
       "Process frame error: invalid byte at position #1 (received value is 0x05) for init command (Cmd: 4, Addr: "
       "0x01301001, state).",
       0},
      {"acyclic valid", 2, kFprd, {2, 0}, 1, 0, 0, nullptr, 0},
      {"acyclic command code", 2, kLrd, {2, 0}, 1, 0x8016, 3,
       "Process frame error: invalid received command type(value is 10) for acyclic command (Cmd: 4, state).", 0},
      {"acyclic working counter", 2, kFprd, {2, 0}, 2, 0x801A, 2,
       "Process frame error: invalid working counter for acyclic command (Addr: 4097, Cmd: 4, Phy.Addr: 0x01301001, "
       "state) (received value is #2).",
       0},
      {"acyclic data size", 2, kFprd, {2, 0, 0}, 1, 0x8037, 3,
       "Process frame error: invalid data size for acyclic command (Cmd: 4, Addr: 0x01301001, state).", 0},
      {"acyclic data byte", 2, kFprd, {4, 0}, 1, 0x8038, 3,
       "Process frame error: invalid byte at position #0 (received value is 0x04) for acyclic command (Cmd: 4, Addr: "
       "0x01301001, state).",
       0},
  };
  for (const Case& c : cases) {
    // A new ring for each row, so that the lines taken below belong to this row alone.
    TraceRing ring;
    CommandPtr command = MakeKind(c.kind);
    ASSERT_NE(command, nullptr) << c.text;
    command->errorSink = ring.get();
    // The other nine bytes are zero, the length field included. The size check therefore has to go
    // by the length passed as an argument, or the valid rows would fail.
    const uint8_t header[10] = {c.command};
    const uint32_t before = EcatErrorGetClassCount(ring.get(), c.errorClass);
    EXPECT_EQ(EcatCommandValidateEthercatTelegram(command.get(), header, c.data.data(),
                                                  static_cast<uint16_t>(c.data.size()), c.wkc),
              c.code)
        << c.text;
    EXPECT_EQ(command->wkcErrorCount, c.wkcErrors) << c.text;
    const std::vector<TraceLine> lines = ring.Take();
    if (c.message == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.text;
      continue;
    }
    // Stops the test before lines[0] is read from an empty vector.
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_EQ(lines[0].message, c.message) << c.text;
    EXPECT_EQ(lines[0].severity, 4u) << c.text;
    EXPECT_EQ(lines[0].location, ECAT_LOCATION_FRAME) << c.text;
    EXPECT_EQ(EcatErrorGetClassCount(ring.get(), c.errorClass), before + 1) << c.text;
  }
}

TEST(Command, MessagesOfACommandWithoutCommentEndInAnEmptyText) {
  TraceRing ring;
  // No comment is set. The message must still be formatted, with nothing between the last comma
  // and the bracket.
  CommandPtr command = CyclicCmd().Cmd(kLrd).Addr(0x10000).State(8).DataLength(1).Build();
  command->errorSink = ring.get();
  const uint8_t header[10] = {kLrw};
  const uint8_t data[1] = {0};
  EXPECT_EQ(EcatCommandValidateEthercatTelegram(command.get(), header, data, 1, 0), 0x8016u);
  const std::vector<TraceLine> lines = ring.Take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "Process frame error: invalid received command type(value is 12) for cyclic command (Cmd: 10, ).");
}

TEST(Command, ValidationMaskKeepsOnlyTheMaskedBits) {
  // The mask 0x0F leaves the low four bits to compare. 0x18 becomes 0x08 and matches, while 0x19
  // becomes 0x09 and is rejected.
  CommandPtr command =
      InitCmd().Cmd(kFprd).Adp(1).Ado(0x130).Transition(0x0102).Data({0}).Validate({0x08}).Mask({0x0F}).Build();
  TraceRing ring;
  command->errorSink = ring.get();
  const uint8_t header[10] = {kFprd};
  const uint8_t passes[1] = {0x18};
  const uint8_t fails[1] = {0x19};
  EXPECT_EQ(EcatCommandValidateEthercatTelegram(command.get(), header, passes, 1, 1), 0u);
  EXPECT_EQ(EcatCommandValidateEthercatTelegram(command.get(), header, fails, 1, 1), 0x8038u);
  const std::vector<TraceLine> lines = ring.Take();
  // The answer that passed has written no line, so the single one belongs to the rejected byte.
  ASSERT_EQ(lines.size(), 1u);
  // The message shows the byte as it was received, 0x19, not its masked value 0x09.
  EXPECT_NE(lines[0].message.find("at position #0 (received value is 0x19)"), std::string::npos) << lines[0].message;
}

TEST(Command, WorkingCounterZeroPassesOnlyAnAcyclicCommandWithoutExpectedCounter) {
  struct Case {
    const char* text;
    int32_t kind;
    bool expected;
    uint16_t wkc;
    uint32_t code;
  };
  // With an expected counter the received one has to equal it. Without one, an init command still
  // needs a counter other than 0, while an acyclic command accepts 0 as well.
  const Case cases[] = {
      {"acyclic without expected, 0", 2, false, 0, 0},
      {"acyclic without expected, 3", 2, false, 3, 0},
      {"acyclic expecting 1, 0", 2, true, 0, 0x801A},
      {"init without expected, 0", 0, false, 0, 0x801A},
      {"init without expected, 3", 0, false, 3, 0},
      {"init expecting 1, 1", 0, true, 1, 0},
      {"no kind", -1, false, 1, 0x8016},
  };
  for (const Case& c : cases) {
    CommandPtr command;
    if (c.kind < 0) {
      // The command is created directly, because the builder would give it a kind. Its answer
      // fails with 0x8016 though the working counter is 1.
      EcatCommand* raw = nullptr;
      ASSERT_EQ(EcatCommandCreate(&raw), 0u);
      command.reset(raw);
    } else {
      InitCmd desc;
      // There are two data bytes and no validation data, so in the rows with a kind nothing but
      // the working counter can cause a fault.
      desc.Cmd(kFprd).Adp(1).Ado(0x130).Transition(0x0102).DataLength(2);
      if (c.expected) desc.Cnt(1);
      command = desc.Build(c.kind);
    }
    ASSERT_NE(command, nullptr) << c.text;
    const uint8_t header[10] = {kFprd};
    const uint8_t data[2] = {0, 0};
    EXPECT_EQ(EcatCommandValidateEthercatTelegram(command.get(), header, data, 2, c.wkc), c.code) << c.text;
    if (c.kind == ECAT_CMD_KIND_ACYCLIC) {
      // The acyclic command keeps the counter as it was received; the row with 3 tells a stored
      // value from a field that is merely zero.
      EXPECT_EQ(command->init.receivedWkc, c.wkc) << c.text;
    }
  }
}

// Validation data longer than the command's data and masks shorter than the
// validation data come from the configuration as they are; the answer and
// the mask are read only as far as they go (ASan checks every read).
TEST(Command, ValidationReadsNothingBeyondTheAnswerOrTheMask) {
  struct Case {
    const char* text;
    Bytes data;      // the command's data
    Bytes validate;  // more than 8 bytes lie outside the record
    Bytes mask;
    Bytes answer;
    uint32_t code;
  };
  const Bytes twelve = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The answer matches as far as it goes, so only its length can stop the
  // comparison.
  const Bytes ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // In the first two rows the answer has the ten bytes the command asks for, so 0x8037 comes from
  // the validation data reaching beyond it. In the fourth row byte 11 lies behind the ten-byte
  // mask: 0x1C under 0x0F would equal 12 and pass, but compared whole it differs. In the last row
  // 0x11 under 0x0F is 1 and matches.
  const Case cases[] = {
      {"validation longer than the data", Bytes(10), twelve, {}, ten, 0x8037},
      {"validation longer than the data, with mask", Bytes(10), twelve, Bytes(12, 0xFF), ten, 0x8037},
      {"mask shorter: the rest compares unmasked", Bytes(12), twelve, Bytes(10, 0x0F), twelve, 0},
      {"mask shorter: a byte beyond it differs", Bytes(12),
       twelve,
       Bytes(10, 0x0F),
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x1C},
       0x8038},
      {"mask shorter: masked bits ignored", Bytes(12), twelve, Bytes(10, 0x0F),
       {0x11, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 0},
  };
  for (const Case& c : cases) {
    InitCmd desc;
    desc.Cmd(kFprd).Adp(1).Ado(0x130).Transition(0x0102).Data(c.data).Validate(c.validate);
    // An empty mask is not passed on, so the row tests a command without a mask and not one with a
    // mask of length zero.
    if (!c.mask.empty()) desc.Mask(c.mask);
    CommandPtr command = desc.Build(ECAT_CMD_KIND_ACYCLIC);
    ASSERT_NE(command, nullptr) << c.text;
    const uint8_t header[10] = {kFprd};
    // Exactly as long as it is, on the heap.
    const Bytes answer = c.answer;
    EXPECT_EQ(EcatCommandValidateEthercatTelegram(command.get(), header, answer.data(),
                                                  static_cast<uint16_t>(answer.size()), 1),
              c.code)
        << c.text;
  }
}

// The send side of the output image, for the output data of cyclic datagrams.
struct OutputMaster {
  // Has to stay the first member: Read turns the pointer to it back into a pointer to the whole
  // OutputMaster.
  EcatMaster master{};
  Bytes image = Bytes(16, 0);
  static uint32_t Read(EcatMaster* m, uint32_t offset, uint8_t* buffer, uint32_t length) {
    const Bytes& image = reinterpret_cast<OutputMaster*>(m)->image;
    // The offset is checked first, so the subtraction cannot wrap. Adding offset and length
    // instead could overflow 32 bits and let a bad range through. With 16 bytes, offset 14 and
    // length 4 fail because only 2 remain.
    if (offset > image.size() || length > image.size() - offset) return ECAT_E_INVALIDARG;
    memcpy(buffer, image.data() + offset, length);
    return 0;
  }
  EcatFrameHooks hooks{&Read, nullptr, nullptr};
  // The master points into this same object. A copy would still refer to the hooks of the object
  // it was made from, so the tests use it in place.
  OutputMaster() { master.frameHooks = &hooks; }
};

TEST(Command, SecondCyclicBuildRewritesOnlyIndexAndMoreFollows) {
  OutputMaster m;
  // Every byte tells its own position, so offset 2 must yield A2 A3 A4 A5.
  for (size_t i = 0; i < m.image.size(); ++i) m.image[i] = static_cast<uint8_t>(0xA0 + i);
  CommandPtr command = CyclicCmd().Cmd(kLrw).Addr(0x00012345).State(8).DataLength(4).OutputOffs(2).Build();
  uint8_t first[32], second[32];
  // The buffers start with different patterns. A byte that a build leaves unwritten would show up
  // as a difference between the two datagrams.
  memset(first, 0xEE, sizeof first);
  memset(second, 0x11, sizeof second);
  uint32_t length = 0;
  ASSERT_EQ(EcatCommandBuildEthercatTelegram(command.get(), &m.master, 3, first, sizeof first, &length, 0), 1u);
  ASSERT_EQ(length, 16u);
  // Code and index come first, then the address with its low byte first: 0x00012345 becomes 45 23
  // 01 00. Byte 6 is the length, and 0x80 in byte 7 says that another datagram follows, since the
  // last argument is 0. After two zero bytes come the four outputs and a working counter of zero.
  EXPECT_EQ(Bytes(first, first + 16), (Bytes{kLrw, 3, 0x45, 0x23, 0x01, 0x00, 4, 0x80, 0, 0, 0xA2, 0xA3, 0xA4, 0xA5,
                                             0, 0}));
  // The command remembers where its data lie in the frame buffer, right behind the ten header
  // bytes. The pointer is good only as long as that buffer is.
  EXPECT_EQ(command->dataPosition, first + 10);
  ASSERT_EQ(EcatCommandBuildEthercatTelegram(command.get(), &m.master, 70, second, sizeof second, &length, 1), 1u);
  // The second build goes into another buffer, so the unchanged bytes have to be written there
  // too. Only the index and the more-follows byte may differ.
  for (uint32_t i = 0; i < 16; ++i) {
    if (i == 1 || i == 7) continue;
    EXPECT_EQ(second[i], first[i]) << "byte " << i;
  }
  EXPECT_EQ(second[1], 70);
  EXPECT_EQ(second[7], 0x00);
  EXPECT_EQ(second[16], 0x11) << "nothing written past the datagram";
  // Too little space: not built.
  EXPECT_EQ(EcatCommandBuildEthercatTelegram(command.get(), &m.master, 3, first, 15, &length, 1), 0u);
}

TEST(Command, WatchdogExpiredOutputsAreTheSafeValues) {
  struct Case {
    const char* text;
    bool expired;
    Bytes defaults;
    Bytes mask;
    Bytes expected;
  };
  // The outputs at the command's offset are A5 5A FF.
  const Case cases[] = {
      {"watchdog running: the outputs", false, {1, 2, 3}, {}, {0xA5, 0x5A, 0xFF}},
      {"no defaults: zeros", true, {}, {}, {0, 0, 0}},
      {"defaults, shorter than the data", true, {1, 2}, {}, {1, 2, 0}},
      {"defaults and mask: mask AND output OR default", true, {0x01, 0x02, 0x03}, {0xF0, 0xFF}, {0xA1, 0x5A, 0x03}},
      {"mask alone", true, {}, {0xFF, 0x0F, 0xF0}, {0xA5, 0x0A, 0xF0}},
  };
  // In the row with defaults and mask, 0xF0 AND 0xA5 is 0xA0, and OR 0x01 gives 0xA1. In the
  // second byte 0x5A already contains the bit of 0x02 and stays 0x5A. The third byte has no mask
  // byte, which counts as 0, so its default 0x03 stands alone.
  for (const Case& c : cases) {
    OutputMaster m;
    m.image[5] = 0xA5;
    m.image[6] = 0x5A;
    m.image[7] = 0xFF;
    m.master.watchdogExpired = c.expired ? 1 : 0;
    CyclicCmd desc;
    desc.Cmd(kLrw).Addr(0x10000).State(8).DataLength(3).OutputOffs(5);
    // Empty rows leave the parameter out altogether; absent defaults and an absent mask are what
    // the zeros row is about.
    if (!c.defaults.empty()) desc.OutputDefault(c.defaults);
    if (!c.mask.empty()) desc.OutputMask(c.mask);
    CommandPtr command = desc.Build();
    ASSERT_NE(command, nullptr) << c.text;
    // Exactly 10 + 3 + 2 bytes, so that ASan notices a write behind the datagram.
    uint8_t datagram[15];
    uint32_t length = 0;
    ASSERT_EQ(EcatCommandBuildEthercatTelegram(command.get(), &m.master, 1, datagram, sizeof datagram, &length, 1), 1u)
        << c.text;
    EXPECT_EQ(Bytes(datagram + 10, datagram + 13), c.expected) << c.text;
  }
}

TEST(Command, CyclicDataOutsideTheImageOrWithoutOutputOffsetAreZero) {
  OutputMaster m;
  // No byte of the image is zero, so zeros in the datagram cannot have been read from it.
  m.image.assign(16, 0x77);
  struct Case {
    const char* text;
    bool offset;
    uint32_t at;
  };
  // Offset 14 with length 4 would end at 18 in an image of 16. The two bytes still inside are not
  // sent either; the whole data field becomes zero.
  const Case cases[] = {{"no output offset", false, 0}, {"offset past the image", true, 14}};
  for (const Case& c : cases) {
    CyclicCmd desc;
    desc.Cmd(kLrw).Addr(0x10000).State(8).DataLength(4);
    if (c.offset) desc.OutputOffs(c.at);
    CommandPtr command = desc.Build();
    uint8_t datagram[16];
    // The pattern shows any data or working-counter byte that the build fails to clear.
    memset(datagram, 0xCC, sizeof datagram);
    uint32_t length = 0;
    ASSERT_EQ(EcatCommandBuildEthercatTelegram(command.get(), &m.master, 1, datagram, sizeof datagram, &length, 1), 1u);
    // Covers the four data bytes and the two bytes of the working counter behind them.
    EXPECT_EQ(Bytes(datagram + 10, datagram + 16), Bytes(6, 0)) << c.text;
  }
}

TEST(Command, InitDatagramUsesItsConfiguredIndexAndItsData) {
  struct Case {
    const char* text;
    InitCmd desc;
    Bytes expected;  // the whole datagram built with index 0x90, not last
  };
  // A configured index of 7 takes the place of the 0x90 passed in. Addr 0x01300000 goes out as 00
  // 00 30 01, the same bytes as Adp 0 with Ado 0x0130.
  Case cases[] = {
      {"data and frame index", InitCmd().Cmd(kFpwr).Adp(0x1001).Ado(0x0120).Data({2, 0}),
       {kFpwr, 0x90, 0x01, 0x10, 0x20, 0x01, 2, 0x80, 0, 0, 2, 0, 0, 0}},
      {"configured index", InitCmd().Cmd(kFpwr).Adp(0x1001).Ado(0x0120).Idx(7).Data({4, 0}),
       {kFpwr, 7, 0x01, 0x10, 0x20, 0x01, 2, 0x80, 0, 0, 4, 0, 0, 0}},
      {"data length only: zeros", InitCmd().Cmd(kFprd).Addr(0x01300000).DataLength(2),
       {kFprd, 0x90, 0x00, 0x00, 0x30, 0x01, 2, 0x80, 0, 0, 0, 0, 0, 0}},
  };
  for (Case& c : cases) {
    CommandPtr command = c.desc.Build(ECAT_CMD_KIND_ACYCLIC);
    ASSERT_NE(command, nullptr) << c.text;
    uint8_t datagram[20];
    uint32_t length = 0;
    ASSERT_EQ(EcatCommandBuildEthercatTelegram(command.get(), nullptr, 0x90, datagram, sizeof datagram, &length, 0), 1u)
        << c.text;
    // The comparison takes the length from the build, so a wrong length fails it as well as a
    // wrong byte.
    EXPECT_EQ(Bytes(datagram, datagram + length), c.expected) << c.text;
  }
  uint8_t header[10];
  const uint8_t address[4] = {0, 0, 0, 0};
  // The length field of a datagram has 11 bits, so 0x7FF is the largest value it can hold. 0x800
  // would spill into the flag bits above and is refused with 0x8002.
  EXPECT_EQ(EcatCommandBuildEthercatHeader(header, 1, 1, address, 0x800, 1), 0x8002u);
  EXPECT_EQ(EcatCommandBuildEthercatHeader(nullptr, 1, 1, address, 2, 1), 0x8015u);
}

}  // namespace
