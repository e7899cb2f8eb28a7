// The process image and the variable table when memory runs out: every
// allocation fails cleanly, nothing is half made (LeakSanitizer checks at
// exit); and the per-cycle work, which must not allocate at all.
#include <gtest/gtest.h>

#include "qel_test_support/ecat_failing_memory.h"
#include "src_impl/ecatprocessimage_impl/ecatpi.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage_fixture.h"

namespace {

using ecat_test::ImageTest;

// Calls make with the allocation number skip failing, for skip = 0, 1, ...
// until it succeeds; returns the number of failing runs.
template <class Make>
uint32_t FailEachAllocation(Make make) {
  // EcatTestFailAllocations(skip, 1) lets skip allocations through and fails the next one. Once
  // skip equals the number of allocations make needs, nothing fails and that number is returned: a
  // make with two allocations fails at 0 and 1, succeeds at 2 and yields 2. The limit of 32 ends
  // the loop for a make that keeps failing.
  for (uint32_t skip = 0; skip < 32; ++skip) {
    EcatTestFailAllocations(skip, 1);
    const bool made = make(skip);
    // In the succeeding run the failure is still armed, because make did not get that far; it is
    // disarmed here so that it cannot hit an allocation outside make.
    EcatTestFailAllocations(0, 0);
    if (made) return skip;
  }
  ADD_FAILURE() << "never succeeded";
  return 0;
}

// The image starts with 4-byte buffers, so a failing call must also drop the old ones: null
// pointers and zero sizes are expected after it, not the previous image.
TEST_F(ImageTest, BuffersAreAllOrNothing) {
  Size(4, 4);
  const uint32_t failures = FailEachAllocation([&](uint32_t skip) {
    const uint32_t made = EcatProcessImageCreateProcessImage(image_, 16, 8);
    if (made == 0) {
      EXPECT_EQ(image_->inputs, nullptr) << skip;
      EXPECT_EQ(image_->outputs, nullptr) << skip;
      EXPECT_EQ(image_->sendOutputs, nullptr) << skip;
      EXPECT_EQ(image_->inputSize, 0u) << skip;
      EXPECT_EQ(image_->outputSize, 0u) << skip;
    }
    return made != 0;
  });
  EXPECT_EQ(failures, 2u);  // one block per direction
  EXPECT_EQ(image_->inputSize, 16u);
  EXPECT_EQ(image_->outputSize, 8u);

  DescProcessImage desc{32, 32, DESC_PI_INPUT_BYTE_SIZE | DESC_PI_OUTPUT_BYTE_SIZE};
  // The first allocation succeeds and the second fails, so one direction already has its block
  // when the call gives up with 0x8001. Inputs must be null again, and the same descriptor must
  // work right afterwards.
  EcatTestFailAllocations(1, 1);
  EXPECT_EQ(EcatMasterCreateProcessImage(master_, &desc), 0x8001u);
  EcatTestFailAllocations(0, 0);
  EXPECT_EQ(image_->inputs, nullptr);
  EXPECT_EQ(EcatMasterCreateProcessImage(master_, &desc), 0u);
}

TEST(ProcessImageNoMemory, RecordAndTableFailCleanly) {
  // Only a lower bound is asked for here, while the two checks below pin exact counts. On failure
  // the out pointer must still be null, so a caller has nothing to destroy.
  EXPECT_GE(FailEachAllocation([](uint32_t) {
              EcatProcessImage* image = nullptr;
              const uint32_t code = EcatProcessImageCreate(nullptr, &image);
              if (code != 0) {
                EXPECT_EQ(code, 0x8001u);
                EXPECT_EQ(image, nullptr);
                return false;
              }
              EcatProcessImageDestroy(image);
              return true;
            }),
            1u);
  // Destroy runs before the result is looked at, so in the failing runs it is called with null and
  // has to accept that.
  EXPECT_EQ(FailEachAllocation([](uint32_t) {
              EcatPi* table = EcatPiCreate();
              EcatPiDestroy(table);
              return table != nullptr;
            }),
            2u);
  // A name, a comment and mapping pairs are all set so that a failure can also strike when part of
  // the variable already exists.
  DescMappingPair pairs[2] = {{8, 0}, {8, 8}};
  char name[] = "Var";
  char comment[] = "text";
  DescVariable desc{};
  desc.name = name;
  desc.comment = comment;
  desc.mappings = pairs;
  desc.mappingCount = 2;
  desc.flags = DESC_VAR_NAME | DESC_VAR_COMMENT | DESC_VAR_MAPPING;
  EXPECT_EQ(FailEachAllocation([&](uint32_t) {
              EcatVariable* variable = EcatVariableCreate(&desc);
              EcatVariableDestroy(variable);
              return variable != nullptr;
            }),
            4u);
}

TEST(ProcessImageNoMemory, AVariableIsAddedWholeOrNotAtAll) {
  EcatPi* table = EcatPiCreate();
  ASSERT_NE(table, nullptr);
  DescVariable desc{};
  char first[] = "Var70";
  char second[] = "Var1501";  // the same bucket: its entry array grows
  desc.flags = DESC_VAR_NAME | DESC_VAR_BITSIZE;
  desc.bitSize = 8;
  desc.name = first;
  EcatVariable* one = EcatVariableCreate(&desc);
  desc.name = second;
  EcatVariable* two = EcatVariableCreate(&desc);
  ASSERT_EQ(EcatPiAddVariable(table, 1, one), 0u);
  // Both names fall into bucket 3333, so the bucket's count must equal the table's total: 1 after
  // a refused add, 2 after the successful one. A mismatch would mean that one of the two was
  // updated without the other.
  const uint32_t failures = FailEachAllocation([&](uint32_t skip) {
    const uint32_t code = EcatPiAddVariable(table, 1, two);
    uint32_t count = 0;
    EcatPiGetVariablesCount(table, &count);
    EXPECT_EQ(count, code == 0 ? 2u : 1u) << skip;
    EXPECT_EQ(table->buckets[3333].count, count) << skip;
    EXPECT_TRUE(code == 0 || code == 0x8001u) << skip;
    return code == 0;
  });
  EXPECT_EQ(failures, 3u);  // name, info, entry array
  // The first variable must still be found after the bucket's entry array was refused and then
  // grown.
  EcatPiVariableInfo info{};
  EXPECT_EQ(EcatPiGetVariable(table, "Var70", &info), 0u);
  EcatVariableDestroy(one);
  EcatVariableDestroy(two);
  EcatPiDestroy(table);

  // The master's list, when the table cannot take the variable, is as before.
  EcatMaster* master = EcatMasterCreate(nullptr);
  ASSERT_NE(master, nullptr);
  EcatVariable* variable = EcatVariableCreate(&desc);
  EcatTestFailAllocations(1, 1);  // the list grows, the table's name copy fails
  EXPECT_EQ(EcatMasterAddVariable(master, variable, 1), 0x8001u);
  EcatTestFailAllocations(0, 0);
  EXPECT_EQ(master->inputVariableCount, 0);
  // This time the call's very first allocation fails; the answer is the same 0x8001.
  EcatTestFailAllocations(0, 1);
  EXPECT_EQ(EcatMasterAddVariable(master, variable, 1), 0x8001u);
  EcatTestFailAllocations(0, 0);
  // The refused variable did not go into the master's list, so the test still has to destroy it.
  EcatVariableDestroy(variable);
  EcatMasterDestroy(master);
}

TEST_F(ImageTest, TheCyclesWorkAllocatesNothing) {
  Size(1500, 1500);
  Started(true);
  const uint8_t ones[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Eight 64-bit fields per direction at offsets that are not on byte boundaries: outputs from bit
  // 5 to bit 1349, inputs from bit 3 to bit 899. This way the cycle runs with forcing active on
  // both sides.
  for (uint32_t bit = 0; bit < 64 * 8; bit += 64) {
    ASSERT_EQ(EcatProcessImageForceOutput(image_, bit * 3 + 5, ones, 64), 0u);
    ASSERT_EQ(EcatProcessImageForceInput(image_, bit * 2 + 3, ones, 64), 0u);
  }
  uint32_t samples[4] = {};
  EcatPiSnapshot request{};
  request.source = ECAT_PI_SNAPSHOT_INPUTS;
  request.bitOffset = 100;
  request.bitCount = 32;
  request.wanted = 4;
  request.results32 = samples;
  // Any value other than 0 would do; the 0 expected at the end then proves that the request was
  // completed.
  request.result = 7;
  master_->snapshotRequest = &request;
  master_->snapshotPending = 1;
  uint8_t frame[1500] = {};
  // Counted only after the buffers, the forcing and the request are set up, so the comparison
  // covers the cycles alone.
  const uint64_t before = EcatTestAllocationCount();
  for (uint32_t cycle = 0; cycle < 1000; ++cycle) {
    Cycle(static_cast<uint8_t>(cycle));
    EcatProcessImageStartReadInputs(image_, nullptr, nullptr);
    EcatProcessImageDoneReadInputs(image_);
    ASSERT_EQ(EcatProcessImageUpdateWithForcedOutputs(master_), 0u);
    EcatProcessImageStartWriteOutputs(image_, nullptr, nullptr);
    ASSERT_EQ(EcatProcessImageGetOutputs(image_, 0, frame, sizeof frame, 1), 1u);
    EcatProcessImageDoneWriteOutputs(image_, frame, sizeof frame, 0);
    // Four samples are wanted, so the request ends early in the run and the remaining cycles also
    // cover the case with no request pending.
    EcatMasterSnapshotServe(master_);
  }
  EXPECT_EQ(EcatTestAllocationCount(), before);
  EXPECT_EQ(request.result, 0u);
  EXPECT_EQ(master_->snapshotRequest, nullptr);
}

}  // namespace
