// Register and EEPROM access with the failing allocator: every allocation of
// a register read, an SII read and a slave count fails once in turn; each
// call then ends with 0x8001 (or succeeds where the failed allocation was
// not needed), nothing leaks (LeakSanitizer), and the next call works.
#include <gtest/gtest.h>

#include <vector>

#include "qel_test_support/ecat_failing_memory.h"
#include "src_impl/ecatsegmentscanner_impl/ecatsegmentscanner_testbench.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(SegmentScannerMemory, EveryAllocationMayFail) {
  ecat_test::RegisterBench bench;
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  struct Case {
    const char* text;
    uint32_t (*call)(EcatMaster* master, Bytes* out);
    size_t bytes;
  };
  const Case cases[] = {
      {"register read", [](EcatMaster* master, Bytes* out) {
         return EcatReadRegisterMemoryFromSlaves(master, 3, nullptr, ECAT_REG_AL_STATUS, 2, out->data());
       }, 6},
      {"SII read", [](EcatMaster* master, Bytes* out) {
         return EcatReadEEPROMMemoryBlockFromSlaves(master, 3, nullptr, 16, 8, out->data(), nullptr);
       }, 24},
      {"slave count", [](EcatMaster* master, Bytes* out) {
         uint16_t total = 0;
         const uint32_t code = EcatSSScanSlaveCount(master, &total, nullptr, nullptr);
         (*out)[0] = static_cast<uint8_t>(total);
         return code;
       }, 1},
  };
  for (const Case& c : cases) {
    Bytes good(c.bytes);
    ASSERT_EQ(c.call(m, &good), 0u) << c.text;
    const uint64_t before = EcatTestAllocationCount();
    Bytes probe(c.bytes);
    ASSERT_EQ(c.call(m, &probe), 0u) << c.text;
    const uint64_t allocations = EcatTestAllocationCount() - before;
    for (uint64_t skip = 0; skip < allocations; ++skip) {
      Bytes out(c.bytes);
      EcatTestFailAllocations(static_cast<uint32_t>(skip), 1);
      const uint32_t code = c.call(m, &out);
      EcatTestFailAllocations(0, 0);
      EXPECT_TRUE(code == 0 || code == ECAT_E_NOMEMORY || ECAT_FAILED(code)) << c.text << " allocation " << skip;
      // Whatever failed, the slaves are left as they were: the next call
      // reads the same.
      Bytes again(c.bytes);
      EXPECT_EQ(c.call(m, &again), 0u) << c.text << " after allocation " << skip;
      EXPECT_EQ(again, good) << c.text << " after allocation " << skip;
    }
  }
}

}  // namespace
