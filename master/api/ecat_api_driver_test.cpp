// Adapter listing and driver availability: library start, built-in and
// client tables, the driver lookup that start installs and stop removes.
#include <gtest/gtest.h>

#include <string>

#include "ecatmqel/ecat_driver.h"
#include "modules/ecatcreator/src/ecatcreator/ecatcreator.h"
#include "osal/ecat_osal_driver.h"
#include "tests/ecat_loopback_driver.h"
#include "tests/ecat_start_fixture.h"

namespace {

// Three devices are offered but the test expects a count of 2: tty0 sits in the middle, so the
// listing must leave it out and close the gap.
int TwoAdapters(void (*each)(const char*, void*), void* context) {
  each("qel_eth0", context);
  each("tty0", context);
  each("qel_eth1", context);
  return 0;
}
// Opening always fails, so the listing and the availability of 1 expected below must come about
// without an opened device.
int NoOpen(const char*, int) { return -1; }
int NoIoctl(int, unsigned long, unsigned long) { return -1; }
ssize_t NoWrite(int, const void*, size_t) { return -1; }
ssize_t NoRead(int, void*, size_t, int) { return -1; }
int NoClose(int) { return 0; }
const EcatDrvDeviceLayer kTwoAdapters = {TwoAdapters, NoOpen, NoIoctl, NoWrite, NoRead, NoClose};

std::string Narrow(const EcatDrvChar* name) {
  std::string text;
  for (; *name != 0; ++name) text += static_cast<char>(*name);
  return text;
}

class DriverApiTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    EcatDrvSetDeviceLayer(&kTwoAdapters);
  }
  // Reverse order of SetUp: the base tear-down runs while the device layer is still installed.
  void TearDown() override {
    LibraryTest::TearDown();
    EcatDrvSetDeviceLayer(nullptr);
  }
};

TEST_F(DriverApiTest, BuiltInDriverListsAfterStartingTheLibrary) {
  EcatDrvChar** names = nullptr;
  uint16_t count = 0;
  // No INI file yet: the start fails and the library stays down.
  EXPECT_EQ(EcatGetAdapterList(nullptr, &names, &count), ECAT_E_FILEOPEN);
  uint8_t available = 0;
  EXPECT_EQ(EcatDriverIsAvailable(nullptr, &available), ECAT_E_FILEOPEN);
  EXPECT_EQ(EcatMasterCreatorGet(), nullptr);
  EXPECT_EQ(EcatMqelGetDriverLookup(), nullptr);

  // An empty INI file is enough for a start. The same call now succeeds, so the earlier failure
  // does not stick.
  WriteIni("");
  ASSERT_EQ(EcatGetAdapterList(nullptr, &names, &count), ECAT_S_NOERROR);
  EXPECT_NE(EcatMasterCreatorGet(), nullptr);
  EXPECT_EQ(EcatMqelGetDriverLookup(), &EcatDrvLookup);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(Narrow(names[0]), "qel_eth0");
  EXPECT_EQ(Narrow(names[1]), "qel_eth1");
  ASSERT_EQ(EcatDriverIsAvailable(nullptr, &available), ECAT_S_NOERROR);
  EXPECT_EQ(available, 1);
  // Null outputs, before anything else.
  EXPECT_EQ(EcatGetAdapterList(nullptr, nullptr, &count), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatGetAdapterList(nullptr, &names, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatDriverIsAvailable(nullptr, nullptr), ECAT_E_INVALIDPOINTER);

  // Stop removes the lookup and frees the items masters left behind.
  tagEcatDriver* left = nullptr;
  ASSERT_EQ(EcatDrvLookup(12345, &left), ECAT_S_NOERROR);
  // Read before the library ends, because the table that left points to may not outlive
  // EcatMqelDestroy. EcatDrvDelete takes this pointer, not the table.
  void* item = left->UserData;
  ASSERT_EQ(EcatMqelDestroy(), ECAT_S_NOERROR);
  EXPECT_EQ(EcatMqelGetDriverLookup(), nullptr);
  EXPECT_EQ(EcatDrvDelete(item), ECAT_E_INVALIDARG);  // already gone
}

TEST_F(DriverApiTest, ClientTablesNeedAllElevenOperations) {
  WriteIni("");
  EcatLoopbackDriver* loopback = EcatLoopbackDriverCreate();
  tagEcatDriver* complete = EcatLoopbackDriverTable(loopback);
  EcatDrvChar** names = nullptr;
  uint16_t count = 0;
  ASSERT_EQ(EcatGetAdapterList(complete, &names, &count), ECAT_S_NOERROR);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(Narrow(names[0]), "qel_loop");
  uint8_t available = 0;
  ASSERT_EQ(EcatDriverIsAvailable(complete, &available), ECAT_S_NOERROR);
  EXPECT_EQ(available, 1);

  // Each operation missing in turn.
  constexpr size_t kOperations = 11;
  // Guards the slot loop: with eleven operations the table is twelve pointers wide, so a twelfth
  // operation breaks the build instead of going untested.
  static_assert(sizeof(tagEcatDriver) == (kOperations + 1) * sizeof(void*), "eleven operations and user data");
  for (size_t slot = 0; slot < kOperations; ++slot) {
    // A fresh copy each round keeps exactly one operation missing and leaves the loopback's table
    // intact.
    tagEcatDriver partial = *complete;
    // Treats the table as an array of pointers, which needs the operations in slots 0 to 10 and
    // the user data last; the assertion above checks the size, not this order.
    void** operations = reinterpret_cast<void**>(&partial);
    operations[slot] = nullptr;
    // Even with GetAdaptersList itself missing the code is ECAT_E_INVALIDARG, as the completeness
    // check comes before the test of the single operation.
    EXPECT_EQ(EcatGetAdapterList(&partial, &names, &count), ECAT_E_INVALIDARG) << slot;
    EXPECT_EQ(EcatDriverIsAvailable(&partial, &available), ECAT_E_INVALIDARG) << slot;
  }
  EcatLoopbackDriverDestroy(loopback);
}

}  // namespace
