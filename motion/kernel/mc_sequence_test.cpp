// Shared transition sequences: position bookkeeping, identities, the
// capacity, invalidation with and without an attached request, copies,
// initialisation failures and the short trace record.
#include "kernel/mc_sequence.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_os/qel_osal.h"
#include "movable_test_support.h"

namespace {

using namespace movable_test;

// Fixture that gives each test two freshly initialised sequences: s_ without a lock and locked_
// with one. Tests write the fields of both directly to set up a state, then call the functions
// under test.
class Sequences : public ::testing::Test {
 protected:
  void SetUp() override {
    KeepAllMessages();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a sequence that
    // was not set up.
    ASSERT_EQ(AxoCommandSharedTransitionSequenceInitialize(&s_, 0), AXO_OK);
    ASSERT_EQ(AxoCommandSharedTransitionSequenceInitialize(&locked_, 1), AXO_OK);
  }
  // Uninitialize waits for a request that is still attached, so a test that sets requestId by hand
  // must have it back at 0 before it ends.
  void TearDown() override {
    AxoCommandSharedTransitionSequenceUninitialize(&s_);
    AxoCommandSharedTransitionSequenceUninitialize(&locked_);
  }

  // Three lines of base id 7, marked by their target x (1, 2, 3).
  void FillThree(tagAxoCommandSharedTransitionSequence* s, std::int32_t current) {
    // The base id goes to the upper 32 bits of an identity: the first item later reads back as
    // 0x701000000, which is 7 above and 0x01000000 below, with position 0 in the low byte.
    Fill(s, {Numbered(LineTo({1, 0, 0}), 7), Numbered(LineTo({2, 0, 0}), 7), Numbered(LineTo({3, 0, 0}), 7)},
         current);
  }

  tagAxoCommandSharedTransitionSequence s_;
  tagAxoCommandSharedTransitionSequence locked_;
};

TEST_F(Sequences, InitializeEmptiesAndRefusesNull) {
  EXPECT_EQ(AxoCommandSharedTransitionSequenceInitialize(nullptr, 1), AXO_E_NULL_ARGUMENT);
  // -1 marks invalid content. It cannot be 0, because 0 is the valid state in which the first item
  // is current.
  EXPECT_EQ(s_.current, -1);
  EXPECT_EQ(s_.capacity, kAxoSequenceCapacity);
  EXPECT_EQ(AxoCommandSharedTransitionSequenceSize(&s_), 0u);
  EXPECT_EQ(s_.lock, 0u) << "no lock unless asked for";
  EXPECT_NE(locked_.lock, 0u);
  // The following transition sits behind a pointer and exists even while the sequence is empty;
  // the tests below write through it without checking.
  EXPECT_NE(s_.following, nullptr);
  EXPECT_EQ(s_.requestId.load(), 0u);
  EXPECT_EQ(s_.shared.load(), 0);
  EXPECT_EQ(s_.inFlight, 0);
  EXPECT_EQ(AxoCommandSharedTransitionSequenceFront(&s_), nullptr);
  EXPECT_EQ(AxoCommandSharedTransitionSequenceBack(&s_), nullptr);
}

// Arms one failure per case and expects Initialize to undo whatever it had already made: no
// allocation stays behind, and pointers and lock read as empty.
TEST_F(Sequences, InitializeFailuresLeaveNothing) {
  struct Case {
    const char* text;
    // The lambdas in the table capture nothing, so they convert to this plain function pointer.
    void (*arm)();
    std::uint8_t withLock;
  };
  const Case cases[] = {
      {"item array", [] { QelOsalTestFailNextAllocations(1); }, 0},
      {"item array of a locked one", [] { QelOsalTestFailNextAllocations(1); }, 1},
      {"host section", [] { QelOsalTestFailCreationAfter(QEL_OSAL_TEST_SECTION, 0); }, 1},
  };
  for (const Case& c : cases) {
    // The fixture's own sequences are alive too, so the count is compared with a reading taken
    // beforehand and not with 0.
    const std::int64_t live = QelOsalTestLiveAllocations();
    tagAxoCommandSharedTransitionSequence s;
    c.arm();
    EXPECT_EQ(AxoCommandSharedTransitionSequenceInitialize(&s, c.withLock), AXO_E_NO_MEMORY) << c.text;
    // Both hooks are disarmed whichever one was armed, so that a failure that was not used up
    // cannot hit a later case.
    QelOsalTestFailNextAllocations(0);
    QelOsalTestFailCreationAfter(QEL_OSAL_TEST_SECTION, QEL_OSAL_TEST_DISARM);
    EXPECT_EQ(QelOsalTestLiveAllocations(), live) << c.text;
    EXPECT_EQ(s.following, nullptr) << c.text;
    EXPECT_EQ(s.items, nullptr) << c.text;
    EXPECT_EQ(s.lock, 0u) << c.text;
    AxoCommandSharedTransitionSequenceUninitialize(&s);  // harmless on what a failure left
  }
}

// The number is padded to three digits, which is enough for the largest std::uint8_t: 1 gives 001,
// 42 gives 042 and 255 stays as it is.
TEST_F(Sequences, LockNamesCountOnTheirOwn) {
  struct Case {
    std::uint8_t number;
    const char* name;
  };
  const Case cases[] = {{1, "axoG001SharedCmdData"}, {42, "axoG042SharedCmdData"}, {255, "axoG255SharedCmdData"},
                        {0, "axoG000SharedCmdData"}};
  for (const Case& c : cases) {
    // The names are 20 characters long, so the buffer needs at least 21 bytes with the terminator
    // that EXPECT_STREQ relies on.
    char name[kAxoSequenceLockNameSize];
    AxoCommandSharedTransitionSequenceLockName(c.number, name);
    // Without the cast the std::uint8_t would be printed as a character.
    EXPECT_STREQ(name, c.name) << int(c.number);
  }
}

// Being optimizable and being valid are separate questions. At current -1 the content is invalid
// yet may be optimized; at 0 both hold; from 1 on an item has been consumed, so it is valid but no
// longer optimizable.
TEST_F(Sequences, CanBeOptimizedUntilSomethingIsConsumed) {
  struct Case {
    std::int32_t current;
    bool want;
  };
  const Case cases[] = {{-1, true}, {0, true}, {1, false}, {2, false}};
  for (const Case& c : cases) {
    FillThree(&locked_, c.current);
    EXPECT_EQ(AxoCommandSharedTransitionSequenceCanBeOptimized(&locked_), c.want) << c.current;
    EXPECT_EQ(AxoCommandSharedTransitionSequenceIsValid(&locked_), c.current != -1) << c.current;
  }
  EXPECT_FALSE(AxoCommandSharedTransitionSequenceCanBeOptimized(nullptr));
  EXPECT_FALSE(AxoCommandSharedTransitionSequenceIsValid(nullptr));
}

// A switch returns 1 and moves current by one if there is a next item, otherwise it returns 0 and
// leaves current alone. With 3 items, 1 becomes 2 and 2 stays 2. An index of -1 is not moved to 0,
// as that would turn invalid content into valid content.
TEST_F(Sequences, SwitchToNextStopsAtTheEndAndOnInvalidContent) {
  struct Case {
    const char* text;
    std::int32_t current;
    std::size_t items;
    std::uint8_t want;
    std::int32_t after;
  };
  const Case cases[] = {
      {"current 2 of 3: at the end", 2, 3, 0, 2},
      {"invalid", -1, 3, 0, -1},
      {"current 0 of 3", 0, 3, 1, 1},
      {"current 1 of 3", 1, 3, 1, 2},
      {"current 0 of 1", 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    Fill(&s_, {});
    for (std::size_t i = 0; i < c.items; ++i) {
      const AxoCommandTransitionData t = Numbered(LineTo({double(i), 0, 0}), 7);
      AxoCommandSharedTransitionSequencePushBack(&s_, &t);
    }
    // Set after the pushes, so that the case starts from its own index whatever filling left
    // there.
    s_.current = c.current;
    EXPECT_EQ(AxoCommandSharedTransitionSequenceSwitchToNext(&s_), c.want) << c.text;
    EXPECT_EQ(s_.current, c.after) << c.text;
  }
  EXPECT_EQ(AxoCommandSharedTransitionSequenceSwitchToNext(nullptr), 0);
  tagAxoCommandSharedTransitionSequence bare;  // never initialised: no array
  bare.current = 0;
  // Judged by the indices alone, 0 of 3 has a next item, so the refusal has to come from the
  // missing array.
  bare.end = 3;
  EXPECT_EQ(AxoCommandSharedTransitionSequenceSwitchToNext(&bare), 0);
  EXPECT_EQ(bare.current, 0);
}

// The low byte of a pushed identity is replaced by the item's position and the bytes above it are
// kept: 0x912345678 pushed at position 5 is stored as 0x912345605.
TEST_F(Sequences, PushBackNumbersByPositionAndStopsAtSixteen) {
  AxoCommandTransitionData t = LineTo({1, 0, 0});
  t.identity = 0x0000000912345678ull;
  // Runs one past the capacity, so the last push, with x 16, meets a full sequence.
  for (std::uint32_t i = 0; i < kAxoSequenceCapacity + 1; ++i) {
    t.targetPosition.x = i;
    AxoCommandSharedTransitionSequencePushBack(&s_, &t);
  }
  EXPECT_EQ(AxoCommandSharedTransitionSequenceSize(&s_), 16u) << "a 17th is dropped";
  for (std::uint32_t p = 0; p < 16; ++p) {
    const AxoCommandTransitionData* item = AxoCommandSharedTransitionSequenceAt(&s_, p);
    ASSERT_NE(item, nullptr) << p;
    EXPECT_EQ(item->identity, 0x0000000912345600ull | p) << "position in the low byte";
    EXPECT_EQ(item->targetPosition.x, p) << "a copy of what was pushed";
  }
  EXPECT_EQ(AxoCommandSharedTransitionSequenceAt(&s_, 16), nullptr);
  EXPECT_EQ(AxoCommandSharedTransitionSequenceAt(nullptr, 0), nullptr);
  EXPECT_EQ(AxoCommandSharedTransitionSequenceFront(&s_)->targetPosition.x, 0);
  // An x of 16 here would mean that the surplus push had overwritten the last item instead of
  // being dropped.
  EXPECT_EQ(AxoCommandSharedTransitionSequenceBack(&s_)->targetPosition.x, 15);
  EXPECT_EQ(t.identity, 0x0000000912345678ull) << "the source stays";

  // A refilled sequence holds what was pushed last, nothing of before.
  AxoCommandSharedTransitionSequenceClear(&s_);
  // The lookup is bounded by the current size and not by the capacity, so after a clear even
  // position 0 gives null.
  EXPECT_EQ(AxoCommandSharedTransitionSequenceAt(&s_, 0), nullptr);
  // Pushing null still takes up a position: it appends a zeroed item, whose identity is 0 because
  // its position is 0 as well.
  AxoCommandSharedTransitionSequencePushBack(&s_, nullptr);
  const AxoCommandTransitionData* zero = AxoCommandSharedTransitionSequenceFront(&s_);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->identity, 0u);
  EXPECT_EQ(zero->targetPosition.x, 0.0);
}

// An updated identity is made of three parts: the item's own upper 32 bits, the upper three bytes
// of identityWord, and the position. For item 5 that is 0xABCD, 0x030201 and 05, together
// 0x0000ABCD03020105.
TEST_F(Sequences, UpdateIdentityKeepsTheUpperBytesAndPutsThePosition) {
  for (std::uint32_t i = 0; i < 6; ++i) {
    const AxoCommandTransitionData t = Numbered(LineTo({double(i), 0, 0}), 0xABCD);
    AxoCommandSharedTransitionSequencePushBack(&s_, &t);
  }
  // The low byte 0xFF matches none of the positions 0 to 5, so it would show up if it were not
  // replaced.
  s_.identityWord = 0x030201FF;
  AxoCommandSharedTransitionSequenceUpdateIdentity(&s_);
  for (std::uint32_t p = 0; p < 6; ++p) {
    EXPECT_EQ(AxoCommandSharedTransitionSequenceAt(&s_, p)->identity, 0x0000ABCD03020100ull + p) << p;
  }
  EXPECT_EQ(AxoCommandSharedTransitionSequenceAt(&s_, 5)->identity & 0xFF, 5u);
}

// The worker appends to the items of the sequence it runs without the
// lock: while it holds the sequence they stay, also once its request was
// dropped by an earlier invalidation.
TEST_F(Sequences, InvalidateKeepsTheItemsOfARequestInFlight) {
  struct Case {
    const char* text;
    std::uint32_t requestId;
    std::uint8_t inFlight;
    bool itemsStay;
  };
  // The third case tells the two marks apart: requestId is already 0, yet the items must stay
  // because inFlight is still 1.
  const Case cases[] = {{"no request", 0, 0, false},
                        {"request attached", 12, 1, true},
                        {"request dropped, its run not ended", 0, 1, true}};
  for (const Case& c : cases) {
    FillThree(&locked_, 1);
    // Each field gets a value other than its reset value, so that a field the invalidation skips
    // is noticed.
    locked_.requestId = c.requestId;
    locked_.requestedBlending = 0x7;
    locked_.performedBlending = 0x8001;
    locked_.processingResult = 420;
    locked_.resultAck = 1;
    locked_.syncId = 99;
    locked_.syncExecutionTime = 5.0;
    locked_.following->identity = 0x500000001ull;
    locked_.bufferMode = AXO_BUFFER_MODE_BLENDING_HIGH;
    locked_.shared = 1;
    locked_.inFlight = c.inFlight;
    AxoCommandSharedTransitionSequenceInvalidate(&locked_);
    EXPECT_EQ(AxoCommandSharedTransitionSequenceSize(&locked_), c.itemsStay ? 3u : 0u) << c.text;
    // The content becomes invalid in every case, also where the three items are kept; a remaining
    // size therefore does not mean valid content.
    EXPECT_EQ(locked_.current, -1) << c.text;
    EXPECT_EQ(locked_.requestId.load(), 0u) << c.text;
    EXPECT_EQ(locked_.identityWord, 0u) << c.text;
    EXPECT_EQ(locked_.requestedBlending, 0u) << c.text;
    EXPECT_EQ(locked_.performedBlending, 0u) << c.text;
    EXPECT_EQ(locked_.processingResult, AXO_OK) << c.text;
    EXPECT_EQ(locked_.resultAck, 0) << c.text;
    EXPECT_EQ(locked_.syncId, 0u) << c.text;
    EXPECT_EQ(locked_.syncExecutionTime, 0.0) << c.text;
    EXPECT_EQ(locked_.following->identity, 0u) << c.text;
    EXPECT_EQ(locked_.bufferMode, AXO_BUFFER_MODE_BLENDING_HIGH) << c.text << ": stays";
    EXPECT_EQ(locked_.shared.load(), 1) << c.text << ": stays";
    EXPECT_EQ(locked_.inFlight, c.inFlight) << c.text << ": stays";
    // Invalidate leaves these two as they are, so they are put back by hand for the next case and
    // for TearDown.
    locked_.shared = 0;
    locked_.inFlight = 0;
  }
}

// With onlyValid set, invalid content answers 0; without it the stored identities are returned
// even at current -1.
TEST_F(Sequences, FirstAndFollowingIdentitiesOfValidContentOnly) {
  struct Case {
    const char* text;
    std::int32_t current;
    std::uint8_t onlyValid;
    bool identities;
  };
  const Case cases[] = {
      {"invalid, only valid ones", -1, 1, false},
      {"invalid, any", -1, 0, true},
      {"valid, only valid ones", 0, 1, true},
      {"valid and advanced", 2, 1, true},
  };
  for (const Case& c : cases) {
    FillThree(&locked_, c.current);
    locked_.following->identity = 0x800000003ull;
    // The identity is that of the first item and not of the current one: at current 2 the answer
    // is still 0x701000000, with position 0 in its low byte.
    EXPECT_EQ(AxoCommandSharedTransitionSequenceGetFirstIdentityId(&locked_, c.onlyValid),
              c.identities ? 0x700000000ull | 0x01000000 : 0u)
        << c.text;
    EXPECT_EQ(AxoCommandSharedTransitionSequenceGetFollowingIdentityId(&locked_, c.onlyValid),
              c.identities ? 0x800000003ull : 0u)
        << c.text;
  }
  AxoCommandSharedTransitionSequenceClear(&locked_);
  // Dropping the validity condition does not help here, since there is no first item to read.
  EXPECT_EQ(AxoCommandSharedTransitionSequenceGetFirstIdentityId(&locked_, 0), 0u) << "empty";
  EXPECT_EQ(AxoCommandSharedTransitionSequenceGetFirstIdentityId(nullptr, 0), 0u);
  EXPECT_EQ(AxoCommandSharedTransitionSequenceGetFollowingIdentityId(nullptr, 0), 0u);
}

TEST_F(Sequences, CopyToRenumbersAndResetsTheRequest) {
  // Source: a locked sequence with a request attached and every mark set;
  // its items carry low bytes that are not their positions.
  FillThree(&locked_, 1);
  // Gives the items the low bytes 0x40, 0x41 and 0x42, so a copy that took identities over
  // unchanged would fail the check for 0, 1 and 2.
  for (std::uint32_t p = 0; p < 3; ++p) AxoCommandSharedTransitionSequenceAt(&locked_, p)->identity |= 0x40 + p;
  locked_.identityWord = 0x02010000;
  locked_.following->identity = 0x900000000ull;
  locked_.following->targetPosition.x = 42;
  locked_.bufferMode = AXO_BUFFER_MODE_BLENDING_NEXT;
  locked_.requestId = 5;
  locked_.requestedBlending = 0x107;
  locked_.performedBlending = 0x5;
  locked_.processingResult = 423;
  locked_.resultAck = 1;
  locked_.syncId = 0x700000001ull;
  locked_.syncExecutionTime = 17.0;
  // Destination: five items of something else, a request of its own.
  Fill(&s_, {LineTo({9, 9, 9}), LineTo({9, 9, 9}), LineTo({9, 9, 9}), LineTo({9, 9, 9}), LineTo({9, 9, 9})}, 4);
  s_.requestId = 8;
  s_.requestedBlending = 0x1;

  AxoCommandSharedTransitionSequenceCopyTo(&locked_, &s_);
  ASSERT_EQ(AxoCommandSharedTransitionSequenceSize(&s_), 3u);
  for (std::uint32_t p = 0; p < 3; ++p) {
    const AxoCommandTransitionData* item = AxoCommandSharedTransitionSequenceAt(&s_, p);
    EXPECT_EQ(item->identity & 0xFF, p) << "renumbered from 0";
    // Shifting out the position byte compares everything the renumbering must leave alone.
    EXPECT_EQ(item->identity >> 8, AxoCommandSharedTransitionSequenceAt(&locked_, p)->identity >> 8) << p;
    EXPECT_EQ(item->targetPosition.x, p + 1.0) << p;
    EXPECT_NE(item, AxoCommandSharedTransitionSequenceAt(&locked_, p)) << "a copy, not the source's item";
  }
  // The destination held five items before, so a leftover from the longer content would appear at
  // this index.
  EXPECT_EQ(AxoCommandSharedTransitionSequenceAt(&s_, 3), nullptr);
  EXPECT_EQ(s_.current, 1);
  // A request belongs to one sequence and is not copied: neither the source's 5 nor the
  // destination's former 8 remains. The requested blending goes with it, while the performed
  // blending and the result are taken over.
  EXPECT_EQ(s_.requestId.load(), 0u);
  EXPECT_EQ(s_.requestedBlending, 0u);
  EXPECT_EQ(s_.performedBlending, 0x5u);
  EXPECT_EQ(s_.identityWord, 0x02010000u);
  EXPECT_EQ(s_.following->identity, 0x900000000ull);
  EXPECT_EQ(s_.following->targetPosition.x, 42);
  // The following transition is copied by content. Each sequence keeps its own object, so a later
  // write through one does not change the other.
  EXPECT_NE(s_.following, locked_.following);
  EXPECT_EQ(s_.bufferMode, AXO_BUFFER_MODE_BLENDING_NEXT);
  EXPECT_EQ(s_.processingResult, 423u);
  EXPECT_EQ(s_.resultAck, 1);
  EXPECT_EQ(s_.syncId, 0x700000001ull);
  EXPECT_EQ(s_.syncExecutionTime, 17.0);
  EXPECT_EQ(locked_.requestId.load(), 5u) << "the source keeps its request";
  locked_.requestId = 0;  // the request lets go, or Uninitialize would wait for it
  EXPECT_EQ(AxoCommandSharedTransitionSequenceSize(&locked_), 3u);

  // Null and self copies change nothing.
  AxoCommandSharedTransitionSequenceCopyTo(&s_, &s_);
  AxoCommandSharedTransitionSequenceCopyTo(nullptr, &s_);
  AxoCommandSharedTransitionSequenceCopyTo(&s_, nullptr);
  EXPECT_EQ(AxoCommandSharedTransitionSequenceSize(&s_), 3u);
  EXPECT_EQ(s_.current, 1);
}

// Backup keeps the end velocity and end acceleration of each item, and recover writes them back
// after they were overwritten. Two items are used so that handling just the first one would fail.
TEST_F(Sequences, BackupAndRecoverTargets) {
  AxoCommandTransitionData t = LineTo({1, 0, 0}, {1, 4, 40}, {0.5, 0, 0});
  t.endAcceleration = {0.25, 0, 0};
  AxoCommandSharedTransitionSequencePushBack(&s_, &t);
  AxoCommandSharedTransitionSequencePushBack(&s_, &t);
  AxoCommandSharedTransitionSequenceBackupTargets(&s_);
  for (std::uint32_t p = 0; p < 2; ++p) {
    AxoCommandTransitionData* item = AxoCommandSharedTransitionSequenceAt(&s_, p);
    item->endVelocity = {0, 0, 0};
    item->endAcceleration = {0, 0, 0};
  }
  AxoCommandSharedTransitionSequenceRecoverTargets(&s_);
  for (std::uint32_t p = 0; p < 2; ++p) {
    const AxoCommandTransitionData* item = AxoCommandSharedTransitionSequenceAt(&s_, p);
    // 0.5 and 0.25 are exact in binary, and the values are only stored and restored, so exact
    // comparison is right.
    EXPECT_EQ(item->endVelocity.x, 0.5) << p;
    EXPECT_EQ(item->endAcceleration.x, 0.25) << p;
  }
}

// Runs the accessors with and without a lock, and with the shared mark off and on; the outcome
// must be the same in all four combinations.
TEST_F(Sequences, MasksResultAndSyncValues) {
  for (tagAxoCommandSharedTransitionSequence* s : {&s_, &locked_}) {
    for (std::uint8_t shared : {0, 1}) {
      s->shared = shared;
      // Setting adds bits to the mask and resetting removes them: 0x5 and 0x100 give 0x105, and
      // taking away 0x4 leaves 0x101.
      AxoCommandSharedTransitionSequenceSetPerformedBlending(s, 0x5);
      AxoCommandSharedTransitionSequenceSetPerformedBlending(s, 0x100);
      AxoCommandSharedTransitionSequenceResetPerformedBlending(s, 0x4);
      EXPECT_EQ(AxoCommandSharedTransitionSequenceGetPerformedBlending(s), 0x101u);
      // Clears the bits set above, so the next round starts from an empty mask.
      AxoCommandSharedTransitionSequenceResetPerformedBlending(s, 0xFFFF);
      // Acknowledged first, so that the 0 read back below can only come from storing the new
      // result.
      AxoCommandSharedTransitionSequenceSetProcessingResultAck(s, 1);
      AxoCommandSharedTransitionSequenceSetProcessingResult(s, 416);
      EXPECT_EQ(AxoCommandSharedTransitionSequenceGetProcessingResult(s), 416u);
      EXPECT_EQ(AxoCommandSharedTransitionSequenceGetProcessingResultAck(s), 0) << "a new result is unacknowledged";
      AxoCommandSharedTransitionSequenceSetProcessingResultAck(s, 1);
      EXPECT_EQ(AxoCommandSharedTransitionSequenceGetProcessingResultAck(s), 1);
      s->syncId = 3;
      s->syncExecutionTime = 2.5;
      EXPECT_EQ(AxoCommandSharedTransitionSequenceGetSyncId(s), 3u);
      EXPECT_EQ(AxoCommandSharedTransitionSequenceGetSyncExecutionTime(s), 2.5);
      s->shared = 0;
    }
  }
  // For null, the result getter reports an error code, while the other getters called here answer
  // 0.
  EXPECT_EQ(AxoCommandSharedTransitionSequenceGetProcessingResult(nullptr), AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(AxoCommandSharedTransitionSequenceGetProcessingResultAck(nullptr), 0);
  EXPECT_EQ(AxoCommandSharedTransitionSequenceGetPerformedBlending(nullptr), 0u);
  EXPECT_EQ(AxoCommandSharedTransitionSequenceGetSyncId(nullptr), 0u);
  // These calls have nothing to check afterwards; they pass by returning without touching the null
  // pointer.
  AxoCommandSharedTransitionSequenceSetProcessingResult(nullptr, 1);
  AxoCommandSharedTransitionSequenceSetPerformedBlending(nullptr, 1);
  AxoCommandSharedTransitionSequenceInvalidate(nullptr);
  AxoCommandSharedTransitionSequenceUninitialize(nullptr);
}

// Whether the record is posted depends on the buffer's threshold, and the bound is inclusive: it
// appears at 0x60000000 as well as at 0x70000000, but not at 0x50000000. A null label posts
// nothing even at a threshold that would let the record through.
TEST_F(Sequences, DumpSequenceShortPostsAbove0x60000000Only) {
  FillThree(&locked_, -1);  // invalid content is traced as well
  // The halves differ, 0xB above and 0xC below, so swapping them in the record would be noticed.
  locked_.following->identity = 0x0000000B0000000Cull;
  const std::string longLabel(200, 'x');
  struct Case {
    const char* text;
    std::uint32_t threshold;
    const char* label;
    bool posted;
  };
  const Case cases[] = {
      {"threshold 0x60000000", 0x60000000u, "Applied", true},
      {"threshold 0x70000000", 0x70000000u, "Downgraded", true},
      {"a label of 200 characters", 0x70000000u, longLabel.c_str(), true},
      {"threshold 0x50000000", 0x50000000u, "Applied", false},
      {"null label", 0x70000000u, nullptr, false},
  };
  for (const Case& c : cases) {
    QelMessageBufferSetup(c.threshold, 0x0FFFFF00u);
    // Throws away what was recorded before, so that the count below concerns this one call.
    TakeMessages();
    AxoCommandSharedTransitionSequenceDumpSequenceShort("Axis7", &locked_, c.label);
    const std::vector<QelMessageRecord> messages = TakeMessages();
    ASSERT_EQ(messages.size(), c.posted ? 1u : 0u) << c.text;
    if (!c.posted) continue;
    const QelMessageRecord& m = messages[0];
    EXPECT_EQ(m.code, kAxoSequenceShortMessage) << c.text;
    EXPECT_STREQ(m.name, "Axis7") << c.text;
    // 20 bytes for the five numbers and 128 for the label.
    ASSERT_EQ(m.length, 148u) << c.text;
    AxoSequenceShortRecord r;
    std::memcpy(&r, m.payload, sizeof r);
    // No cycle is stamped in this test, so the counter still has the value it had when the record
    // was made.
    EXPECT_EQ(r.elapsedCycles, AXO_TimingGetElapsedCycles()) << c.text;
    EXPECT_EQ(r.firstHigh, 7u) << c.text;
    EXPECT_EQ(r.firstLow, 0x01000000u) << c.text;
    EXPECT_EQ(r.followingHigh, 0xBu) << c.text;
    EXPECT_EQ(r.followingLow, 0xCu) << c.text;
    // A label cut to 128 characters fills the field and leaves no room for a terminator, so its
    // length has to be bounded by the field size.
    const std::string label(r.label, strnlen(r.label, sizeof r.label));
    EXPECT_EQ(label, std::string(c.label).substr(0, 128)) << c.text;
    // The rest of the field must be zero, so no stale bytes end up in the trace. For the label of
    // 200 characters nothing is left over and the loop does not run.
    for (std::size_t i = label.size(); i < sizeof r.label; ++i) EXPECT_EQ(r.label[i], 0) << c.text << " " << i;
  }
  AxoCommandSharedTransitionSequenceDumpSequenceShort("Axis7", nullptr, "Applied");
  EXPECT_TRUE(TakeMessages().empty());
  // The loop left its last threshold in place, so the setting made in SetUp is restored.
  KeepAllMessages();
}

}  // namespace
