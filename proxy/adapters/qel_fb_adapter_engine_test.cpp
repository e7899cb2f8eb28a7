// The adapters with the real motion engine on the kernel's axis bench
// (simulated drives, cycles stepped by hand): every adapter creates its real
// block; Power, MoveAbsolute and ReadActualPosition move an axis through
// their wire records; axes made from INI text move and outlive their parsed
// file; the own blocks against the real environment and cam tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "adapters/qel_axis_ini_schema.h"
#include "adapters/qel_fb_adapter_info.h"
#include "adapters/qel_fb_own_block.h"
#include "axis_bench.h"
#include "drive_simulation/drive_sim.h"
#include "file_store/qel_file_store.h"
#include "host_os/qel_osal.h"
#include "motion_gateway/qel_ps_adapter.h"

namespace Qel::Proxy {
namespace {

using Qel::Axo::Test::AxisBench;

// One block through its adapter, as a server state runs it.
class Block {
 public:
  Block(const QelPsFbAdapter* adapter, QelRefRegistryEntity* registry) : adapter_(adapter) {
    created_ = adapter->Create(registry, &handle_);
    std::memset(in_, 0, sizeof in_);
    std::memset(out_, 0, sizeof out_);
  }
  ~Block() { Release(); }
  void Release() {
    if (handle_ != nullptr) adapter_->Release(handle_);
    handle_ = nullptr;
  }
  std::uint32_t Created() const { return created_; }
  unsigned char* In() { return in_; }
  template <class T>
  void Put(std::size_t at, T value) {
    std::memcpy(in_ + at, &value, sizeof value);
  }
  void Cycle() {
    adapter_->SetInputParam(handle_, in_);
    adapter_->Run(handle_);
    adapter_->GetOutputParam(handle_, out_);
  }
  unsigned char Byte(std::size_t at) const { return out_[at]; }
  std::uint32_t Word(std::size_t at) const {
    std::uint32_t v;
    std::memcpy(&v, out_ + at, 4);
    return v;
  }
  double Double(std::size_t at) const {
    double v;
    std::memcpy(&v, out_ + at, 8);
    return v;
  }

 private:
  const QelPsFbAdapter* adapter_;
  void* handle_ = nullptr;
  std::uint32_t created_ = 0;
  unsigned char in_[512];
  unsigned char out_[512];
};

class AdapterEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    Qel::Axo::Test::AxisBenchConfig config;
    config.createLock = 1;
    ASSERT_EQ(bench_.Start(config), 0u);
  }
  void TearDown() override {
    for (std::uint32_t r : files_) QelFileTestUnregister(Registry(), r);
  }
  QelRefRegistryEntity* Registry() const { return bench_.Registry(); }
  void Step(std::uint32_t cycles = 1) { ASSERT_EQ(bench_.Step(cycles), 0u); }
  std::uint32_t File(const std::string& text) {
    const std::uint32_t reference = 0x9000 + static_cast<std::uint32_t>(files_.size());
    EXPECT_EQ(QelFileTestRegister(Registry(), reference, text.data(), static_cast<std::uint32_t>(text.size())),
              QEL_FILE_OK);
    files_.push_back(reference);
    return reference;
  }

  // Powers the axis through the Power adapter: Status and Valid. The drive
  // (attach data 0) answers as a scripted drive does, which confirms what the
  // power sequence writes.
  void PowerUp(Block& power, std::uint32_t axis) {
    ASSERT_EQ(power.Created(), QEL_PS_OK);
    ASSERT_EQ(QelDriveSimSetScripted(bench_.Drive(0), 1), QEL_DRIVE_SIM_OK);
    power.Put<std::uint32_t>(0, axis);
    power.In()[4] = power.In()[5] = power.In()[6] = 1;
    for (int k = 0; k < 200 && !(power.Byte(0) == 1 && power.Byte(1) == 1); ++k) {
      power.Cycle();
      Step();
    }
    ASSERT_EQ(power.Byte(0), 1) << "Status";
    ASSERT_EQ(power.Byte(1), 1) << "Valid";
    ASSERT_EQ(power.Byte(2), 0) << "Error " << power.Word(4);
  }

  // Moves the axis to target through MoveAbsolute and reads the position
  // back through ReadActualPosition.
  void MoveTo(std::uint32_t axis, double target) {
    Block power(AXO_FbPowerAdapter(), Registry());
    PowerUp(power, axis);
    Block move(AXO_FbMoveAbsoluteAdapter(), Registry());
    Block read(AXO_FbReadActualPositionAdapter(), Registry());
    ASSERT_EQ(move.Created(), QEL_PS_OK);
    ASSERT_EQ(read.Created(), QEL_PS_OK);
    move.Put<std::uint32_t>(0, axis);
    move.In()[4] = 1;
    move.Put(8, target);
    move.Put(16, 50.0);
    move.Put(24, 500.0);
    move.Put(32, 5000.0);
    move.Put(48, 500.0);
    read.Put<std::uint32_t>(0, axis);
    read.In()[4] = 1;
    int k = 0;
    for (; k < 5000 && move.Byte(0) == 0; ++k) {
      power.Cycle();
      move.Cycle();
      ASSERT_EQ(move.Byte(4), 0) << "MoveAbsolute error " << move.Word(8);
      Step();
    }
    EXPECT_EQ(move.Byte(0), 1) << "Done after " << k << " cycles";
    read.Cycle();
    EXPECT_EQ(read.Byte(0), 1) << "Valid";
    EXPECT_NEAR(read.Double(8), target, 1e-3);
  }

  AxisBench bench_;
  std::vector<std::uint32_t> files_;
};

TEST_F(AdapterEngine, EveryAdapterCreatesItsRealBlock) {
  std::set<std::uint32_t> types;
  for (auto list : {QelPsWrappedAdapters, QelPsOwnAdapters}) {
    std::uint32_t count = 0;
    const QelPsFbAdapterInfo* const* infos = list(&count);
    for (std::uint32_t i = 0; i < count; ++i) {
      const QelPsFbAdapter& a = infos[i]->adapter;
      SCOPED_TRACE(a.type);
      EXPECT_TRUE(types.insert(a.type).second) << "one adapter per type";
      EXPECT_LT(a.type, QEL_PS_FB_TYPES);
      void* handle = nullptr;
      ASSERT_EQ(a.Create(Registry(), &handle), QEL_PS_OK);
      ASSERT_NE(handle, nullptr);
      a.Release(handle);
    }
  }
  EXPECT_EQ(types.size(), 41u);
  // A registry entity that is no motion environment: the real create refuses.
  alignas(8) unsigned char other[512] = {};
  void* handle = nullptr;
  EXPECT_EQ(AXO_FbHaltAdapter()->Create(reinterpret_cast<QelRefRegistryEntity*>(other), &handle),
            QEL_PS_E_FB_CREATE);
  // An own block that cannot be allocated: 2.
  QelOsalTestFailNextAllocations(1);
  EXPECT_EQ(QelFbAxisReleaseAdapter()->Create(Registry(), &handle), QEL_PS_E_NO_MEMORY);
}

TEST_F(AdapterEngine, PowerMoveAbsoluteAndReadActualPositionMoveTheAxis) { MoveTo(bench_.Handle(0), 5.0); }

// A server state's cycle of MoveAbsolute and ReadActualPosition through
// their adapters takes nothing from the host allocator once the move runs.
TEST_F(AdapterEngine, AdapterCyclesAllocateNothing) {
  Block move(AXO_FbMoveAbsoluteAdapter(), Registry());
  Block read(AXO_FbReadActualPositionAdapter(), Registry());
  move.Put(0, bench_.Handle(0));
  move.In()[4] = 1;
  move.Put(8, 2.0);
  move.Put(16, 50.0);
  move.Put(24, 500.0);
  move.Put(32, 5000.0);
  move.Put(48, 500.0);
  read.Put(0, bench_.Handle(0));
  read.In()[4] = 1;
  bench_.PowerAll();
  Step(2);
  move.Cycle();
  read.Cycle();
  Step();
  std::uint64_t taken = 0;
  for (int k = 0; k < 100; ++k) {
    const std::uint64_t before = QelOsalTestThreadAllocations();
    move.Cycle();
    read.Cycle();
    taken += QelOsalTestThreadAllocations() - before;
    Step();
  }
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(move.Byte(4), 0) << "ErrorID " << move.Word(8);
}

std::string AxisIni(const char* service, const std::string& extra = "") {
  return std::string("[Axis:IniAxis]\n"
                     "PositionScalingFactor = 1000\n"
                     "VelocityScalingFactor = 1000\n"
                     "Constraints_MaxVelocity = 100\n"
                     "Constraints_MaxAcceleration = 1000\n"
                     "Constraints_MaxJerk = 10000\n"
                     "ApplicationMode = 3\n"
                     "PrimaryService = ") +
         service + "\n" + extra;
}

// Creates the axis of section through adapter 45: the axis, or 0 with the
// ErrorID in *errorId.
std::uint32_t CreateAxis(Block& create, std::uint32_t file, const char* section, std::uint32_t* errorId) {
  create.In()[0] = 1;
  create.Put(4, file);
  std::strncpy(reinterpret_cast<char*>(create.In() + 8), section, 128);
  for (int k = 0; k < 3 && create.Byte(4) == 0 && create.Byte(6) == 0; ++k) create.Cycle();
  *errorId = create.Word(8);
  return create.Byte(4) != 0 ? create.Word(0) : 0;
}

// A primary service in the registry (the bench's drives) gives an axis that
// moves. The bench's own axis goes first, so the new axis takes its drive.
TEST_F(AdapterEngine, AnIniAxisOnTheBenchDrivesMoves) {
  ASSERT_EQ(AXO_AxisRefRelease(Registry(), bench_.Handle(0)), AXO_OK);
  bench_.Forget(0);
  Block create(QelFbAxisCreateAdapter(), Registry());
  std::uint32_t errorId = 0;
  const std::uint32_t axis = CreateAxis(create, File(AxisIni(AxisBench::kDriveName)), "IniAxis", &errorId);
  ASSERT_NE(axis, 0u) << "ErrorID " << errorId;
  bench_.Replace(0, axis);
  MoveTo(axis, -3.0);
}

// The data records linked into an axis are the axis's own copies: the axis
// runs on after its parsed file and its create block are gone, and its
// release through adapter 46 frees them.
TEST_F(AdapterEngine, AnIniAxisOutlivesItsFileAndBlock) {
  const std::uint32_t file = File(AxisIni(AxisBench::kDriveName,
                                          "PrimaryServiceData = Drive\n[CiA402Axis:Drive]\nControlWord = cw\n"));
  const std::uint32_t kept = KeptAxisDataCount();
  std::uint32_t axis = 0;
  {
    Block create(QelFbAxisCreateAdapter(), Registry());
    std::uint32_t errorId = 0;
    axis = CreateAxis(create, file, "IniAxis", &errorId);
    ASSERT_NE(axis, 0u) << "ErrorID " << errorId;
    EXPECT_EQ(KeptAxisDataCount(), kept + 1);
    create.In()[0] = 0;
    create.Cycle();
    EXPECT_EQ(create.Byte(4), 0);
  }
  Step(1000);
  Block release(QelFbAxisReleaseAdapter(), Registry());
  release.In()[0] = 1;
  release.Put(4, axis);
  release.Cycle();
  EXPECT_EQ(release.Byte(0), 1) << "ErrorID " << release.Word(4);
  EXPECT_EQ(KeptAxisDataCount(), kept);
  Step(10);
}

TEST_F(AdapterEngine, AnIniAxisWithoutItsServiceGetsTheKernelsAnswer) {
  Block create(QelFbAxisCreateAdapter(), Registry());
  std::uint32_t errorId = 0;
  EXPECT_EQ(CreateAxis(create, File(AxisIni("NoSuchService")), "IniAxis", &errorId), 0u);
  EXPECT_EQ(errorId, AXO_E_NULL_ARGUMENT);
  EXPECT_EQ(create.Byte(6), 1);
}

TEST_F(AdapterEngine, EnvironmentReconfigureGivesTheEnvironmentsCodes) {
  struct Case {
    const char* text;
    std::int16_t slots, forward;
    double cycle;
    std::uint32_t errorId;
  };
  const Case cases[] = {
      {"good", 6, 2, 0.001, 0},
      {"zero slots", 0, 2, 0.001, AXO_ENV_E_SIZES},
      {"cycle time not above 0", 4, 2, 0.0, AXO_ENV_E_CYCLE_TIME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Block env(QelFbEnvCreateAdapter(), Registry());
    env.In()[0] = 1;
    env.Put(2, c.slots);
    env.Put(4, c.forward);
    env.Put(8, c.cycle);
    env.Cycle();
    EXPECT_EQ(env.Byte(0), c.errorId == 0);
    EXPECT_EQ(env.Byte(2), c.errorId != 0);
    EXPECT_EQ(env.Word(4), c.errorId);
    Step(2);
  }
}

TEST_F(AdapterEngine, CamCreateAndReleaseThroughTheRealTables) {
  const std::uint32_t file = File("# cam\n0,2,0,0\n0, 0, POLYNOM, 0, 0\n90, 45, POLYNOM, 0.8, 0\n180, 90, POLYNOM, 0, 0\n");
  Block create(AXO_FbCamRefCreateAdapter(), Registry());
  create.Put(0, file);
  create.Put<std::uint32_t>(4, 1);
  create.In()[8] = 1;
  create.Cycle();
  ASSERT_EQ(create.Byte(0), 1) << "ErrorID " << create.Word(4);
  const std::uint32_t cam = create.Word(8);
  EXPECT_NE(cam, 0u);
  // The same text as an image is refused by the table's reader.
  Block image(AXO_FbCamRefCreateAdapter(), Registry());
  image.Put(0, file);
  image.In()[8] = 1;
  image.Cycle();
  EXPECT_EQ(image.Byte(1), 1);
  EXPECT_NE(image.Word(4), 0u);

  Block release(AXO_FbCamRefReleaseAdapter(), Registry());
  release.Put(0, cam);
  release.In()[4] = 1;
  release.Cycle();
  EXPECT_EQ(release.Byte(0), 1) << "ErrorID " << release.Word(4);
}

TEST_F(AdapterEngine, AccumulatingReadHandsOverItsFirstBatchAfterFortyFiveReadings) {
  Block acc(AXO_FbReadParameterAccumulativeAdapter(), Registry());
  ASSERT_EQ(acc.Created(), QEL_PS_OK);
  acc.Put(0, bench_.Handle(0));
  acc.In()[4] = 1;
  acc.Put<std::uint32_t>(8, AXO_PARAM_ActualPosition);
  for (int k = 0; k < 44; ++k) {
    acc.Cycle();
    ASSERT_EQ(acc.Byte(2), 0) << "ErrorID " << acc.Word(4);
    Step();
  }
  EXPECT_EQ(acc.Word(8), 0u);
  acc.Cycle();
  EXPECT_EQ(acc.Word(8), 1u);
  EXPECT_EQ(acc.Byte(0), 1);
  EXPECT_EQ(acc.Byte(1), 1);
}

}  // namespace
}  // namespace Qel::Proxy
