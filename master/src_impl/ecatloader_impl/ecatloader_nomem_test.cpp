// The loader and the post-initialisation when memory runs out: every
// allocation of a load fails once in turn; the load either completes or ends
// with its code at that chunk, and nothing is left behind (LeakSanitizer
// checks at exit).
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "qel_test_support/ecat_failing_memory.h"
#include "src_impl/ecatloader_impl/ecatloader_fixture.h"
#include "src_impl/ecatmaster_impl/ecatmasterload.h"

namespace {

using ecat_loader_test::LoadBench;

TEST(LoaderNoMemory, EveryAllocationOfALoadMayFail) {
  const std::string eni = ecat_loader_test::DataFile("three_slaves.xml");
  ASSERT_FALSE(eni.empty());
  const std::vector<size_t> chunks = {3000, 3000};
  bool callbackFailure = false;
  uint32_t skip = 0;
  for (;; ++skip) {
    LoadBench bench;
    ASSERT_TRUE(bench.Ready());
    EcatTestFailAllocations(skip, 1);
    const uint64_t before = EcatTestAllocationCount();
    const uint32_t code = bench.Load(eni, chunks);
    const uint64_t used = EcatTestAllocationCount() - before;
    EcatTestFailAllocations(0, 0);
    EXPECT_EQ(bench.Master()->loaderLoad, nullptr) << skip;
    if (used <= skip) {
      // Every allocation succeeded: the whole network is there.
      EXPECT_EQ(code, 0u);
      EXPECT_EQ(bench.Master()->slaveCount, 3u);
      break;
    }
    const std::vector<std::string> trace = bench.Trace();
    auto has = [&](const std::string& prefix) {
      return std::any_of(trace.begin(), trace.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    };
    if (code == ECAT_E_NOMEMORY && has("An error occurred while parsing ENI: 8001 (line ")) callbackFailure = true;
    // The parser's own memory fails as an XML error; a failed cache copy
    // or PDO list only warns or drops what it could not hold.
    EXPECT_TRUE(code == 0 || code == ECAT_E_NOMEMORY || (code == ECAT_E_XMLINVALID && has("Parser Error: out of memory")))
        << skip << " " << std::hex << code;
  }
  EXPECT_GT(skip, 50u);
  EXPECT_TRUE(callbackFailure);
}

// A user's password in the ENI: no block the master frees (or moves) while
// loading it through a file or a string, replacing it and clearing the
// master still holds the password in clear.
std::atomic<uint32_t> g_secretsFreed{0};
constexpr char kSecret[] = "Wiped-Secret-7f3a";

void LookForSecret(const void* block, size_t size) {
  const auto* bytes = static_cast<const char*>(block);
  const size_t n = sizeof kSecret - 1;
  for (size_t i = 0; i + n <= size; ++i) {
    if (memcmp(bytes + i, kSecret, n) == 0) {
      g_secretsFreed.fetch_add(1);
      return;
    }
  }
}

TEST(LoaderNoMemory, PasswordsOfTheEniAreWipedBeforeTheirMemoryIsFreed) {
  const std::string eni = ecat_loader_test::Config(
      ecat_loader_test::NamedMaster() + ecat_loader_test::Slave("Term", 1001) +
      "<Users><User><Name>Operator</Name><Roles>1</Roles><Password>" + kSecret + "</Password></User></Users>");
  ecat_loader_test::BenchOptions options;
  options.connected = true;
  options.segmentSlaves = 1;
  LoadBench bench(options);
  ASSERT_TRUE(bench.Ready());
  EcatMaster* master = bench.Master();
  bench.Dir().Write("eni.xml", eni);
  EcatTestObserveFrees(&LookForSecret);
  uint32_t cookie = 0;
  EXPECT_EQ(EcatMasterInitFromFileA(master, bench.Dir().File("eni.xml").c_str()), 0u);
  EXPECT_EQ(master->userCount, 1u);
  // Replaced: as one string, then in small chunks.
  EXPECT_EQ(EcatMasterLoadFromString(master, eni.data(), static_cast<uint32_t>(eni.size()), 1, &cookie), 0u);
  cookie = 0;
  for (size_t at = 0; at < eni.size(); at += 7) {
    const size_t length = std::min<size_t>(7, eni.size() - at);
    ASSERT_EQ(EcatMasterLoadFromString(master, eni.data() + at, static_cast<uint32_t>(length),
                                       at + length == eni.size() ? 1 : 0, &cookie),
              0u);
  }
  EXPECT_EQ(master->userCount, 1u);
  EcatMasterClear(master);
  EcatTestObserveFrees(nullptr);
  EXPECT_EQ(g_secretsFreed.load(), 0u) << "blocks freed with the password in them";
}

TEST(LoaderNoMemory, PostInitialisationFailsCleanly) {
  const std::string eni = ecat_loader_test::DataFile("three_slaves.xml");
  uint32_t skip = 0;
  uint32_t failures = 0;
  for (;; ++skip) {
    LoadBench bench;
    ASSERT_TRUE(bench.Ready());
    ASSERT_EQ(bench.Load(eni), 0u);
    EcatTestFailAllocations(skip, 1);
    const uint64_t before = EcatTestAllocationCount();
    const uint32_t code = EcatMasterPostInitSteps(bench.Master());
    const uint64_t used = EcatTestAllocationCount() - before;
    EcatTestFailAllocations(0, 0);
    if (used <= skip) {
      EXPECT_EQ(code, 0u);
      break;
    }
    // A slave without room for its state variable's name goes on without
    // it (the slave object's choice); anything else fails the step.
    EXPECT_TRUE(code == 0 || code == ECAT_E_NOMEMORY) << skip << " " << std::hex << code;
    if (code == ECAT_E_NOMEMORY) ++failures;
    // What a failed post-initialisation leaves goes with the clearing.
    EcatMasterClear(bench.Master());
  }
  EXPECT_GT(failures, 5u);
}

}  // namespace
