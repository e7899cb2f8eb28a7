// A process that loads libecatmqel.so by name picks the stand-in through the
// environment, without recompiling: the listing then shows the machine's
// interfaces ("qel_lo" at least), which no "/dev/" folder holds.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "ecatmqel/ecat_driver.h"
#include "qel_test_support/test_paths.h"

namespace {

using Lookup = uint32_t (*)(uint32_t, tagEcatDriver**);

bool ListsLoopback(const char* choice) {
  if (choice != nullptr)
    setenv("QEL_FRAME_DRIVER_STANDIN", choice, 1);
  else
    unsetenv("QEL_FRAME_DRIVER_STANDIN");
  // A fresh copy of the library each time: the layer is chosen once per load.
  void* library = dlopen(QEL_ECATMQEL_PATH, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(library, nullptr) << dlerror();
  if (library == nullptr) return false;
  auto lookup = reinterpret_cast<Lookup>(dlsym(library, "EcatDrvLookup"));
  EXPECT_NE(lookup, nullptr);
  tagEcatDriver* table = nullptr;
  bool found = false;
  if (lookup != nullptr && lookup(0, &table) == ECAT_S_NOERROR) {
    EcatDrvChar** names = nullptr;
    uint16_t count = 0;
    table->GetAdaptersList(table, &names, &count);
    const std::u16string loopback = u"qel_lo";
    for (uint16_t i = 0; i < count; ++i) found = found || reinterpret_cast<const char16_t*>(names[i]) == loopback;
  }
  dlclose(library);
  return found;
}

TEST(StandInByName, EnvironmentSelectsTheStandIn) {
  EXPECT_TRUE(ListsLoopback("1"));
  EXPECT_FALSE(ListsLoopback(nullptr));
  EXPECT_FALSE(ListsLoopback("0"));
}

}  // namespace
