// The exchange on the host's cycle processor with an interface of the
// test's own (its buffers, lock functions that count and can fail): one
// QelCycleProcStep is one cycle. The bit functions are the master's, bound
// by name as in the plug-in.
#ifndef SERVICES_EM15_TESTS_EM15_EXCHANGE_BENCH_H
#define SERVICES_EM15_TESTS_EM15_EXCHANGE_BENCH_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "cycle_runner/qel_cycle_proc.h"
#include "em15_fixture.h"
#include "exchange/qel_exchange.h"
#include "service/qel_service_fieldbus.h"

namespace em15_test {

// The interface record first: the lock functions find the bench from it.
struct TestInterface {
  QelEcatmqel15ProcessImageInterface record{};
  std::vector<uint8_t> inputs;   // the "master's" input image
  std::vector<uint8_t> outputs;  // what the last output unlock handed back
  uint32_t failInputLock = 0, failOutputLock = 0;  // results of the locks
  int inputUnlocks = 0, outputUnlocks = 0;

  static TestInterface& Of(QelEcatmqel15ProcessImageInterface* pi) { return *reinterpret_cast<TestInterface*>(pi); }
  static uint32_t InputLock(QelEcatmqel15ProcessImageInterface* pi) {
    TestInterface& self = Of(pi);
    if (self.failInputLock != 0) return self.failInputLock;
    if (pi->inputBuffer != nullptr) std::memcpy(pi->inputBuffer, self.inputs.data(), pi->inputSize);
    return 0;
  }
  static uint32_t InputUnlock(QelEcatmqel15ProcessImageInterface* pi) {
    ++Of(pi).inputUnlocks;
    return 0;
  }
  static uint32_t OutputLock(QelEcatmqel15ProcessImageInterface* pi) {
    TestInterface& self = Of(pi);
    if (self.failOutputLock != 0) return self.failOutputLock;
    if (pi->outputBuffer != nullptr) std::memcpy(pi->outputBuffer, self.outputs.data(), pi->outputSize);
    return 0;
  }
  static uint32_t OutputUnlock(QelEcatmqel15ProcessImageInterface* pi) {
    TestInterface& self = Of(pi);
    ++self.outputUnlocks;
    if (pi->outputBuffer != nullptr) std::memcpy(self.outputs.data(), pi->outputBuffer, pi->outputSize);
    return 0;
  }

  TestInterface(uint16_t inputSize, uint16_t outputSize) {
    record.master = 0;
    record.inputLock = &InputLock;
    record.inputUnlock = &InputUnlock;
    record.outputLock = &OutputLock;
    record.outputUnlock = &OutputUnlock;
    Resize(inputSize, outputSize);
  }
  ~TestInterface() {
    QelOsalMemFree(record.inputBuffer);
    QelOsalMemFree(record.outputBuffer);
  }
  // A new configuration: buffers of the new sizes (on the cycle thread; the
  // size words are read by other threads).
  void Resize(uint16_t inputSize, uint16_t outputSize) {
    inputs.assign(inputSize, 0);
    outputs.assign(outputSize, 0);
    QelOsalMemFree(record.inputBuffer);
    QelOsalMemFree(record.outputBuffer);
    record.inputBuffer = inputSize ? static_cast<uint8_t*>(QelOsalMemAlloc(inputSize)) : nullptr;
    record.outputBuffer = outputSize ? static_cast<uint8_t*>(QelOsalMemAlloc(outputSize)) : nullptr;
    if (record.inputBuffer != nullptr) std::memset(record.inputBuffer, 0, inputSize);
    if (record.outputBuffer != nullptr) std::memset(record.outputBuffer, 0, outputSize);
    std::atomic_ref<uint16_t>(record.inputSize).store(inputSize, std::memory_order_relaxed);
    record.outputSize = outputSize;
  }
};

// A manual cycle entity with the exchange subscribed, and the table over it.
class ExchangeBench : public testing::Test {
 protected:
  void SetUp() override {
    HostForTests();
    DrainMessages();
    ASSERT_EQ(QelCycleProcInit(&entity_, 0, 0, 0), 0u);
    ASSERT_EQ(QelCycleProcToRefRegistry(&entity_), reinterpret_cast<QelRefRegistryEntity*>(&entity_))
        << "the cycle entity is the registry entity";
    ASSERT_EQ(QelCycleProcSubscribe(&entity_, &exchange_.hooks.record), 0u);
    exchange_.pi = &pi_.record;
  }
  void TearDown() override { QelCycleProcUninit(&entity_); }

  void Step(uint32_t cycles = 1) { ASSERT_EQ(QelCycleProcStep(&entity_, cycles), 0u); }
  QelFieldbusService* Table() { return &service_.table; }

  static QelBusVarHeader Header(uint32_t bitOffset, uint32_t bitSize, uint32_t dataType, uint8_t isInput) {
    return QelBusVarHeader{QEL_BUS_VAR_HEADER_SIZE, bitOffset, bitSize, dataType, isInput, {}};
  }

  QelCycleProcEntity entity_{};
  TestInterface pi_{64, 64};
  Qel::ExchangeEM1 exchange_;
  Qel::FieldbusEM1 service_{&exchange_};
};

}  // namespace em15_test

#endif
