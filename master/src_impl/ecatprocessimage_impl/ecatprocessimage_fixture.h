// Test support: a master record with a process image, a cycle the test plays
// by hand (the cycle counter and the receive-side store), and the master's
// "configured" and "started" marks set without a configuration or threads.
#ifndef ECAT_SRC_IMPL_ECATPROCESSIMAGE_FIXTURE_H
#define ECAT_SRC_IMPL_ECATPROCESSIMAGE_FIXTURE_H

#include <gtest/gtest.h>

#include <vector>

#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"

namespace ecat_test {

class ImageTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(master_, nullptr); }
  void TearDown() override {
    __atomic_store_n(&master_->rtThread.started, uint8_t{0}, __ATOMIC_RELEASE);
    EcatMasterDestroy(master_);
  }
  // Buffers of the given sizes; marks the master configured.
  void Size(uint32_t inputs, uint32_t outputs) {
    ASSERT_EQ(EcatProcessImageCreateProcessImage(image_, inputs, outputs), 1u);
    master_->configFlags |= ECAT_MASTER_CFG_NAME;
  }
  void Started(bool on) { __atomic_store_n(&master_->rtThread.started, static_cast<uint8_t>(on ? 1 : 0), __ATOMIC_RELEASE); }
  // One cycle: the counter moves on and every input byte becomes value.
  void Cycle(uint8_t value) {
    __atomic_store_n(&master_->cycleCounter, master_->cycleCounter + 1u, __ATOMIC_RELAXED);
    const std::vector<uint8_t> data(image_->inputSize, value);
    ASSERT_EQ(EcatProcessImageSetInputs(image_, 0, data.data(), image_->inputSize), 1u);
  }
  uint16_t Writers() {
    EcatMasterLockEnter(image_->lock, ECAT_LOCK_RANK_PROCESS_IMAGE);
    const uint16_t count = image_->writerCount;
    EcatMasterLockLeave(image_->lock, ECAT_LOCK_RANK_PROCESS_IMAGE);
    return count;
  }
  // A start and done read; the start's code.
  uint32_t Read() {
    const uint32_t code = EcatProcessImageStartReadInputs(image_, nullptr, nullptr);
    EcatProcessImageDoneReadInputs(image_);
    return code;
  }

  EcatMaster* master_ = EcatMasterCreate(nullptr);
  EcatProcessImage* image_ = master_ != nullptr ? master_->processImage : nullptr;
};

}  // namespace ecat_test

#endif
