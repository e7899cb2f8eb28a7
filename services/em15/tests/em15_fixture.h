// What the plug-in's tests share: the master's end-to-end fixture (the
// library opened by name, a threaded segment, Operational) with the
// plug-in's binding opening the same library, the server library loaded
// beside it, messages of every severity kept, and the host's memory lock
// and sleeps turned into records.
#ifndef SERVICES_EM15_TESTS_EM15_FIXTURE_H
#define SERVICES_EM15_TESTS_EM15_FIXTURE_H

#include <dlfcn.h>

#include <string>
#include <vector>

#include "host_os/qel_osal.h"
#include "message_ring/message_ring.h"
#include "qel_test_support/ecat_api_e2e_fixture.h"
#include "service_ecatmqel15/qel_ecatmqel15.h"
#include "qel_test_support/test_paths.h"

namespace em15_test {

// Messages of the ring with the given code (all others taken out too).
inline std::vector<QelMessageRecord> Messages(uint32_t code) {
  std::vector<QelMessageRecord> found;
  QelMessageRecord record{};
  for (int batch = 0; batch < 2; ++batch) {
    while (QelMessageBufferGet(&record) == 1) {
      if (record.code == code) found.push_back(record);
    }
  }
  return found;
}
inline void DrainMessages() { Messages(0); }

inline uint32_t Word(const QelMessageRecord& record, std::size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, record.payload + at, sizeof value);
  return value;
}

inline std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The host's hooks every test of the plug-in runs with.
inline void HostForTests() {
  QelOsalTestSkipMemLock(1);  // sanitizer and emulator runs must not lock their shadow memory
  QelMessageBufferSetup(QEL_MESSAGE_SEVERITY_MASK, QEL_MESSAGE_CATEGORY_MASK);
}

class Em15Master : public ecat_e2e::ApiEndToEnd {
 protected:
  void SetUp() override {
    HostForTests();
    ASSERT_NO_FATAL_FAILURE(ApiEndToEnd::SetUp());
    // Under the emulator the loader's path is its own: the server library
    // is loaded by its file, and then found by name.
    rpc_ = dlopen(EM15_RPC_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(rpc_, nullptr) << dlerror();
    DrainMessages();
  }
  void TearDown() override {
    if (pi_ != nullptr) QelEcatmqel15ProcessImageRelease(pi_);
    ApiEndToEnd::TearDown();
  }

  QelEcatmqel15ProcessImageInterface* pi_ = nullptr;
  void* rpc_ = nullptr;
};

}  // namespace em15_test

#endif
