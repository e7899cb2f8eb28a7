// The slave-side filter of the variable listing on masters of the started
// library, whose object storage finds a handle's master.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ecatmqel/ecatmqel.h"
#include "modules/ecatcreator/src/ecatcreator/ecatcreator.h"
#include "src_impl/ecatslave_impl/ecatslave_fixture.h"
#include "tests/ecat_start_fixture.h"

namespace {

using ecat_slave_test::Entry;
using ecat_slave_test::MappedSlave;
using ecat_slave_test::Regions;
using ecat_slave_test::SlaveXml;

// Runs the slave-side variable filter against a master that the library itself created and
// registered. Each test starts from a fresh master holding two slaves, Drive (1001) with one
// output and one input entry and Aux (1002) without any, plus two image variables that belong to
// no entry. The first test calls the filter on single handles, the second reaches it through the
// listing. The master is freed before the base fixture shuts the library down.
class SlaveFilter : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    WriteIni("");
    ASSERT_EQ(EcatCreateMasterEx("one", &handle_), 0u);
    ASSERT_EQ(EcatMasterCreatorFindMaster(nullptr, handle_, &master_), 0u);
    master_->maxFrameSize = ECAT_SLAVE_FRAME_LIMIT;
    // Both variables sit at bits 200 and 208, clear of the mapped regions (8 to 23 and 32 to 47),
    // so no PDO entry covers them. Drive.x carries a slave's name as its prefix, Master.y carries
    // none.
    const std::string image =
        "<Inputs><Variable><Name>Drive.x</Name><DataType>UINT</DataType><BitSize>8</BitSize><BitOffs>200</BitOffs>"
        "</Variable><Variable><Name>Master.y</Name><DataType>UINT</DataType><BitSize>8</BitSize><BitOffs>208</BitOffs>"
        "</Variable></Inputs>";
    ecat_slave_test::LoadEni(master_,
                             ecat_slave_test::Eni(MappedSlave(Regions(8, 16, 32, 16), Entry("Control", 0x7000, 16),
                                                              Entry("Status", 0x6000, 16)) +
                                                      SlaveXml("<Name>Aux</Name><PhysAddr>1002</PhysAddr>"),
                                                  image),
                             true);
    // The loader's result is dropped above, so this count is what catches an ENI that failed to
    // load.
    ASSERT_EQ(master_->slaveCount, 2);
    for (uint16_t i = 0; i < master_->slaveCount; ++i) ASSERT_EQ(EcatSlavePostInit(master_->slaves[i]), 0u) << i;
  }
  void TearDown() override {
    EXPECT_EQ(EcatFreeMaster(handle_), 0u);
    LibraryTest::TearDown();
  }
  // A failed lookup is recorded but does not stop the test; the caller then gets null.
  const EcatPiVariableInfo* Handle(const char* name) {
    const EcatPiVariableInfo* handle = nullptr;
    EXPECT_EQ(EcatPiGetVariableHandle(master_->pi, name, &handle), 0u) << name;
    return handle;
  }

  uint32_t handle_ = 0;
  EcatMaster* master_ = nullptr;
};

TEST_F(SlaveFilter, FirstClaimingSlaveDecides) {
  // The two filters are signed ints so that -1 can mean "none" while 0 stays a real filter value,
  // which the fixed address 0 row needs.
  struct Case {
    const char* text;
    const char* variable;
    int fixedAddress;  // -1: no filter
    int index;         // -1: no filter
    uint8_t subIndex;
    uint32_t kindMask;
    uint32_t result;
  };
  // Entries pass with mask bit 4, the other two variables with bit 8. Mask 12 lets both kinds
  // through, so in those rows the index filter alone decides: subindex 2 is refused because
  // Entry() writes subindex 1.
  const Case cases[] = {
      {"entry, kind 4", "Drive.Out.Control", -1, -1, 0, 4, 0},
      {"entry, kind 8 only", "Drive.Out.Control", -1, -1, 0, 8, 0x8002},
      {"entry, its fixed address", "Drive.Out.Control", 1001, -1, 0, 4, 0},
      {"entry, another fixed address", "Drive.Out.Control", 1002, -1, 0, 4, 0x8002},
      {"entry, its index and subindex", "Drive.Out.Control", -1, 0x7000, 1, 12, 0},
      {"entry, another subindex", "Drive.Out.Control", -1, 0x7000, 2, 12, 0x8002},
      {"entry, another index", "Drive.Out.Control", -1, 0x6000, 1, 12, 0x8002},
      {"named after the slave, kind 8", "Drive.x", 1001, -1, 0, 8, 0},
      {"named after the slave, kind 4 only", "Drive.x", -1, -1, 0, 4, 0x8002},
      {"named after the slave, an index filter", "Drive.x", -1, 0x7000, 1, 12, 0x8002},
      {"unclaimed, kind 8", "Master.y", -1, -1, 0, 8, 0},
      {"unclaimed, fixed address 0", "Master.y", 0, -1, 0, 8, 0},
      {"unclaimed, kind 4 only", "Master.y", -1, -1, 0, 4, 0x8002},
      {"unclaimed, a fixed address", "Master.y", 1001, -1, 0, 8, 0x8002},
      {"unclaimed, an index filter", "Master.y", -1, 0x7000, 1, 8, 0x8002},
  };
  for (const Case& c : cases) {
    const uint16_t fixedAddress = static_cast<uint16_t>(c.fixedAddress);
    const uint16_t index = static_cast<uint16_t>(c.index);
    // For -1 the casts above yield 65535, but that value is never passed on: the filter gets a
    // null pointer instead.
    EXPECT_EQ(EcatSlaveFilterPiVarHandle(Handle(c.variable), c.fixedAddress < 0 ? nullptr : &fixedAddress,
                                         c.index < 0 ? nullptr : &index, c.subIndex, c.kindMask),
              c.result)
        << c.text;
  }
  // A record no master registered.
  const EcatPiVariableInfo stranger{};
  // Even without filters and with both kinds allowed, the empty record is refused with the
  // ordinary mismatch code.
  EXPECT_EQ(EcatSlaveFilterPiVarHandle(&stranger, nullptr, nullptr, 0, 12), 0x8002u);
}

TEST_F(SlaveFilter, TheListingUsesIt) {
  const EcatPiVariableInfo* handles[8] = {};
  // Capacity on the way in, number of handles on the way out.
  uint32_t count = 8;
  const uint16_t drive = 1001;
  ASSERT_EQ(EcatPiVariableList(master_->pi, handles, &count, &drive, nullptr, 0, ECAT_PI_LIST_PDO_ENTRIES), 0u);
  ASSERT_EQ(count, 2u);
  std::vector<const EcatPiVariableInfo*> listed(handles, handles + count);
  EXPECT_NE(std::find(listed.begin(), listed.end(), Handle("Drive.Out.Control")), listed.end());
  EXPECT_NE(std::find(listed.begin(), listed.end(), Handle("Drive.In.Status")), listed.end());
  // The first listing left 2 here, so the capacity must be set again.
  count = 8;
  ASSERT_EQ(EcatPiVariableList(master_->pi, handles, &count, nullptr, nullptr, 0, ECAT_PI_LIST_SLAVE_NAMED), 0u);
  EXPECT_EQ(count, 2u) << "Drive.x and the unclaimed Master.y";
}

}  // namespace
