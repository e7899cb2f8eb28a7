// Master records of the started library: adapters bound through the broker
// client against the stand-in broker program (a busy adapter, resources
// released on failure and at disconnect), the built-in driver item a master
// used released at its destruction, and its variable handles dropped from the
// object storage.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ecat_segment_sim/sim_driver.h"
#include "modules/ecatcreator/src/ecatcreator/ecatcreator.h"
#include "modules/ecatobjectstorage/src/ecatobjectstorage/ecatobjectstorage.h"
#include "osal/ecat_osal_driver.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"
#include "tests/ecat_adapter_probe.h"
#include "tests/ecat_sim_exchange.h"
#include "tests/ecat_start_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// Widens each char to one EcatDrvChar, which suits the plain ASCII names used here. The zero is
// appended because callers pass only data(), without a length; they keep the vector in a local so
// that the pointer stays valid during the connect.
std::vector<EcatDrvChar> Wide(const std::string& text) {
  std::vector<EcatDrvChar> name(text.begin(), text.end());
  name.push_back(0);
  return name;
}

class MasterInLibrary : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    WriteIni("");
  }
  // Creates the master through the library and then looks its record up by the new handle; null
  // when either step fails. Tests keep the handle as well, since EcatFreeMaster takes the handle
  // and not the record.
  EcatMaster* NewMaster(const char* name, uint32_t* handle) {
    EcatMaster* master = nullptr;
    if (EcatCreateMasterEx(name, handle) != 0 || EcatMasterCreatorFindMaster(nullptr, *handle, &master) != 0)
      return nullptr;
    return master;
  }
  // The bind (3) and unbind (5) requests of adapters seen so far.
  Lines AdapterRequests(size_t minimum) {
    Lines found;
    for (const std::string& line : broker_.Requests(0, 0)) {
      if (line.find(" NIC:") != std::string::npos) found.push_back(line);
    }
    // Polls until the minimum is reached, at most 100 times 20 ms, about two seconds. On a
    // time-out the shorter list is returned, so the caller's comparison fails and shows what did
    // arrive. More lines than the minimum are returned too.
    for (int wait = 0; found.size() < minimum && wait < 100; ++wait) {
      usleep(20000);
      // The whole record is read again on each pass; without the clear, earlier lines would be
      // counted twice.
      found.clear();
      for (const std::string& line : broker_.Requests(0, 0))
        if (line.find(" NIC:") != std::string::npos) found.push_back(line);
    }
    return found;
  }
  // "request CODE INSTANCE NAME" without the instance.
  static Lines Codes(const Lines& lines) {
    Lines codes;
    for (const std::string& line : lines) {
      // For "request 3 1 NIC:qel_a" code is 8, instance 9 and name 11. The pieces "3" and "
      // NIC:qel_a" give "3 NIC:qel_a"; the space comes from the name part, which starts at its
      // separator.
      const size_t code = line.find(' ') + 1;
      const size_t instance = line.find(' ', code);
      const size_t name = line.find(' ', instance + 1);
      codes.push_back(line.substr(code, instance - code) + line.substr(name));
    }
    return codes;
  }

  ecat_test::SimExchange sim_{1};
};

TEST_F(MasterInLibrary, AnAdapterBoundByOneMasterIsBusyForAnother) {
  uint32_t first = 0;
  uint32_t second = 0;
  EcatMaster* a = NewMaster("first", &first);
  EcatMaster* b = NewMaster("second", &second);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ecatsim::SimDriver driverA(sim_.Segment(), ecatsim::Delivery::Immediate);
  ecatsim::SimDriver driverB(sim_.Segment(), ecatsim::Delivery::Immediate);
  const auto name = Wide("qel_a");

  ASSERT_EQ(EcatMasterConnect(a, 0, name.data(), nullptr, &driverA.Table()), 0u);
  EXPECT_EQ(EcatMasterConnect(b, 0, name.data(), nullptr, &driverB.Table()), ECAT_E_BUSY);
  EXPECT_EQ(b->driver, nullptr);  // the table is forgotten
  // Starts at 1 so that the 0 expected below must have been written by IsOpened.
  uint8_t opened = 1;
  driverB.Table().IsOpened(driverB.Table().UserData, &opened);
  EXPECT_EQ(opened, 0);

  EXPECT_EQ(EcatMasterDisconnect(a), 0u);
  EXPECT_EQ(EcatMasterConnect(b, 0, name.data(), nullptr, &driverB.Table()), 0u);
  // Destroying a master unregisters it, which frees what it had bound.
  EXPECT_EQ(EcatFreeMaster(second), 0u);
  // Succeeds only if freeing the second master gave up its binding, since that master never
  // disconnected.
  EXPECT_EQ(EcatMasterConnect(a, 0, name.data(), nullptr, &driverA.Table()), 0u);
  // The second "3" is the refused attempt, which also reaches the broker. The only "5" comes from
  // the explicit disconnect: freeing the second master adds none before the last bind.
  EXPECT_EQ(Codes(AdapterRequests(5)),
            (Lines{"3 NIC:qel_a", "3 NIC:qel_a", "5 NIC:qel_a", "3 NIC:qel_a", "3 NIC:qel_a"}));
  EXPECT_EQ(EcatFreeMaster(first), 0u);
}

TEST_F(MasterInLibrary, AFailedSecondAdapterReleasesBothResources) {
  uint32_t handle = 0;
  EcatMaster* master = NewMaster("redundant", &handle);
  ASSERT_NE(master, nullptr);
  ecatsim::SimDriver driver(sim_.Segment(), ecatsim::Delivery::Immediate);
  ecat_test::DriverProbe probe(driver.Table());
  // Index 1 is the second adapter, so the first one opens before the connect fails.
  probe.FailOpen(1, ECAT_E_ADAPTERNOTFOUND);
  const auto first = Wide("qel_a");
  const auto second = Wide("qel_b");
  EXPECT_EQ(EcatMasterConnect(master, 1, first.data(), second.data(), &probe.Table()), ECAT_E_ADAPTERNOTFOUND);
  EXPECT_FALSE(EcatMasterIsConnected(master));
  // Both names are bound before the open fails, so both must be released, including the one whose
  // adapter never opened.
  EXPECT_EQ(Codes(AdapterRequests(4)), (Lines{"3 NIC:qel_a", "3 NIC:qel_b", "5 NIC:qel_a", "5 NIC:qel_b"}));
  // An error of 0 lifts the injected failure; the same master must then connect with the same
  // names.
  probe.FailOpen(1, 0);
  EXPECT_EQ(EcatMasterConnect(master, 1, first.data(), second.data(), &probe.Table()), 0u);
  EXPECT_EQ(master->redundancyMode, 1);
  EXPECT_TRUE(probe.Open(0));
  EXPECT_TRUE(probe.Open(1));
  EXPECT_EQ(EcatMasterDisconnect(master), 0u);
  // The list is cumulative: four requests of the failed attempt, then four of the successful
  // connect and its disconnect.
  EXPECT_EQ(Codes(AdapterRequests(8)), (Lines{"3 NIC:qel_a", "3 NIC:qel_b", "5 NIC:qel_a", "5 NIC:qel_b",
                                               "3 NIC:qel_a", "3 NIC:qel_b", "5 NIC:qel_a", "5 NIC:qel_b"}));
}

// A device layer whose adapters open and never receive anything.
int OneAdapter(void (*each)(const char*, void*), void* context) {
  each("qel_x", context);
  return 0;
}
// Any non-negative descriptor will do, as the other functions of this layer ignore it.
int OpenAny(const char*, int) { return 42; }
int Attach(int, unsigned long, unsigned long) { return 0; }
ssize_t WriteAll(int, const void*, size_t count) { return static_cast<ssize_t>(count); }
ssize_t ReadNothing(int, void*, size_t, int mode) {
  // A waiting read sleeps 1 ms before reporting no data, so a reader that loops on it does not
  // spin.
  if (mode != 0) usleep(1000);
  return 0;
}
int CloseAny(int) { return 0; }
const EcatDrvDeviceLayer kQuietDevice = {OneAdapter, OpenAny, Attach, WriteAll, ReadNothing, CloseAny};

TEST_F(MasterInLibrary, DestroyReleasesTheBuiltInDriverItemItUsed) {
  EcatDrvSetDeviceLayer(&kQuietDevice);
  uint32_t handle = 0;
  EcatMaster* master = NewMaster(nullptr, &handle);
  ASSERT_NE(master, nullptr);
  tagEcatDriver* table = nullptr;
  ASSERT_EQ(EcatDrvLookup(handle, &table), 0u);
  // Saved before the master is freed, because the check afterwards needs the item's address.
  void* item = table->UserData;
  const auto name = Wide("qel_x");
  ASSERT_EQ(EcatMasterConnect(master, 0, name.data(), nullptr, table), 0u);
  EXPECT_EQ(EcatFreeMaster(handle), 0u);
  EXPECT_EQ(EcatDrvDelete(item), ECAT_E_INVALIDARG);  // already gone
  EcatDrvSetDeviceLayer(nullptr);
}

// Clear and destroy drop the master's entries of process-image variable
// handles (and only them) from the object storage.
TEST_F(MasterInLibrary, ClearAndDestroyDropTheVariableHandles) {
  uint32_t handle = 0;
  uint32_t other = 0;
  EcatMaster* master = NewMaster("one", &handle);
  EcatMaster* neighbour = NewMaster("two", &other);
  ASSERT_NE(master, nullptr);
  ASSERT_NE(neighbour, nullptr);
  EcatObject* storage = master->object->parent;
  auto add = [&](uint32_t key, uint32_t owner) {
    EXPECT_EQ(EcatStorageCallAdd(storage, key, ECAT_STORAGE_PIVARIABLES, owner), 0u) << key;
  };
  // Any error of the lookup counts as dropped; the owner it reports is not checked.
  auto kept = [&](uint32_t key) {
    uint32_t owner = 0;
    return EcatStorageCallFindRelated(storage, key, ECAT_STORAGE_PIVARIABLES, &owner) == 0;
  };
  add(0x7001, handle);
  add(0x7002, other);
  EcatMasterClear(master);
  EXPECT_FALSE(kept(0x7001));
  EXPECT_TRUE(kept(0x7002));
  // A fresh entry, because the clear already removed 0x7001 and the destruction needs one of its
  // own to drop.
  add(0x7003, handle);
  EXPECT_EQ(EcatFreeMaster(handle), 0u);
  EXPECT_FALSE(kept(0x7003));
  EXPECT_TRUE(kept(0x7002));
  EXPECT_EQ(EcatFreeMaster(other), 0u);
}

}  // namespace
