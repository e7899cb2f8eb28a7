// Connections set and deleted while the receive thread copies: the list the
// copy walks never changes under it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src_impl/ecatmaster_impl/ecats2s.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"

namespace {

TEST(SlaveCopyConcurrency, SetAndDeleteWhileTheCycleCopies) {
  EcatMaster* m = EcatMasterCreate(nullptr);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(EcatProcessImageCreateProcessImage(m->processImage, 32, 32), 1u);
  ASSERT_EQ(EcatS2SSetConnection(m, 0, 0, 8), 0u);  // the copy always has work
  std::atomic<bool> done{false};
  std::thread cycle([&] {
    while (!done.load(std::memory_order_acquire)) EcatS2SMapInputsToOutputs(m);
  });
  for (int round = 0; round < 300; ++round) {
    const uint32_t source = 8u * static_cast<uint32_t>(1 + round % 8);
    for (uint32_t out = 8; out < 64; out += 8) ASSERT_EQ(EcatS2SSetConnection(m, source, out, 8 + round % 3), 0u);
    for (uint32_t out = 8; out < 64; out += 8) ASSERT_EQ(EcatS2SDeleteConnection(m, source, out, 8 + round % 3), 0u);
  }
  done.store(true, std::memory_order_release);
  cycle.join();
  EXPECT_EQ(m->slaveCopyCount, 1u);
  EcatMasterDestroy(m);
}

}  // namespace
