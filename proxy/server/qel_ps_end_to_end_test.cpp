// The server on the kernel's axis bench, a client on loopback.
// - The motion cycle on the bench's periodic thread (1 ms), the blocks on the
//   server's state thread: the client powers an axis, moves it through
//   MoveAbsolute and reads its position back through the output patches.
// - Two axes the client creates from an INI file, the motion cycle run by
//   the host at the start of each of the state's cycles: the environment
//   reconfigured to 2 ms, five relative moves and a halt, every cycle's
//   set-point as the client reads it through the accumulating reads checked
//   by the kinematic verifier, a cam table created and released, the axes
//   released.
// - An axis the client releases while its move runs: the move ends with
//   1205.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "adapters/qel_fb_adapter_info.h"
#include "axis_bench.h"
#include "drive_simulation/drive_sim.h"
#include "file_store/qel_file_store.h"
#include "kernel/mc_axis.h"
#include "kinematic_checks.h"
#include "motion_engine_types/axo_types.h"
#include "motion_gateway/qel_proxy_server.h"
#include "kept_log.h"
#include "ps_sm_client.h"

namespace {

using Qel::Axo::Test::AxisBench;
using Qel::Axo::Test::AxisSample;
using Qel::Axo::Test::VerifyAxis;
using Qel::Proxy::Test::KeptLog;
using Qel::Proxy::Test::ListEntry;
using Qel::Proxy::Test::SmClient;

int Quiet(const char*, va_list) { return 0; }

template <class T>
T At(const std::uint8_t* image, std::size_t offset) {
  T v;
  std::memcpy(&v, image + offset, sizeof v);
  return v;
}

// Input image: stop word, Power (7), MoveAbsolute (56), ReadActualPosition
// (5). Output image: Power (8), MoveAbsolute (12), ReadActualPosition (16).
constexpr std::size_t kPowerIn = 4, kMoveIn = 11, kReadIn = 67;
constexpr std::size_t kPowerOut = 0, kMoveOut = 8, kReadOut = 20;

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    QelProxySetLogCallback(Quiet);
    Qel::Axo::Test::AxisBenchConfig config;
    // Axes with their lock and locked command buffers: the blocks reach
    // them from the server's state thread, not from the motion cycle.
    config.createLock = 1;
    config.bufferLocks = 1;
    config.periodUs = 1000;
    ASSERT_EQ(bench_.Start(config), 0u);
    {
      // The bench's cycle exchanges with the drive under the axis's lock.
      const AxoAxisLockGuard lock(bench_.Axis(0));
      ASSERT_EQ(QelDriveSimSetScripted(bench_.Drive(0), 1), QEL_DRIVE_SIM_OK);
    }
    static const QelPsFbAdapter* adapters[3];
    adapters[0] = AXO_FbPowerAdapter();
    adapters[1] = AXO_FbMoveAbsoluteAdapter();
    adapters[2] = AXO_FbReadActualPositionAdapter();
    ASSERT_EQ(Qel::Proxy::Test::StartServer(&server_, "Host", adapters, 3, bench_.Registry(), &port_), 0u);
  }
  void TearDown() override {
    QelProxyServerStop(server_);
    client_.Close();
    QelProxyServerRelease(server_);
    QelProxySetLogCallback(vprintf);
  }

  // Reads output patches until done(image) holds; false after 20,000.
  template <class Done>
  bool Await(Done done, const std::uint8_t** last) {
    for (int k = 0; k < 20000; ++k) {
      const std::uint8_t* out = client_.NextOutput();
      if (out == nullptr) return false;
      *last = out;
      if (done(out)) return true;
    }
    return false;
  }

  AxisBench bench_;
  QelProxyServer* server_ = nullptr;
  std::uint32_t port_ = 0;
  SmClient client_;
};

TEST_F(EndToEnd, AClientPowersMovesAndReadsAnAxisThroughTheServer) {
  ASSERT_TRUE(client_.Enter(port_, 1, {{2, 7, 8}, {4, 56, 12}, {5, 5, 16}}));
  const std::uint32_t axis = bench_.Handle(0);
  std::uint8_t* in = client_.Input();
  std::memcpy(in + kPowerIn, &axis, 4);
  in[kPowerIn + 4] = in[kPowerIn + 5] = in[kPowerIn + 6] = 1;
  std::memcpy(in + kReadIn, &axis, 4);
  in[kReadIn + 4] = 1;
  std::memcpy(in + kMoveIn, &axis, 4);
  const double target = 5.0, velocity = 50.0, acceleration = 500.0, jerk = 5000.0;
  std::memcpy(in + kMoveIn + 8, &target, 8);
  std::memcpy(in + kMoveIn + 16, &velocity, 8);
  std::memcpy(in + kMoveIn + 24, &acceleration, 8);
  std::memcpy(in + kMoveIn + 32, &jerk, 8);
  std::memcpy(in + kMoveIn + 48, &acceleration, 8);
  ASSERT_TRUE(client_.Send());
  const std::uint8_t* out = nullptr;
  ASSERT_TRUE(Await([](const std::uint8_t* o) { return o[kPowerOut] == 1 && o[kPowerOut + 1] == 1; }, &out))
      << "powered";

  in[kMoveIn + 4] = 1;  // Execute's rising edge
  ASSERT_TRUE(client_.Send());
  ASSERT_TRUE(Await(
      [](const std::uint8_t* o) { return o[kMoveOut] == 1 || o[kMoveOut + 4] == 1; }, &out));
  EXPECT_EQ(out[kMoveOut], 1) << "Done; error " << At<std::uint32_t>(out, kMoveOut + 8);
  ASSERT_TRUE(Await([&](const std::uint8_t* o) { return std::abs(At<double>(o, kReadOut + 8) - target) < 1e-3; },
                    &out))
      << "position " << At<double>(out, kReadOut + 8);
  EXPECT_EQ(out[kReadOut], 1) << "Valid";

  // The stop word ends the state before the server stops.
  in[0] = 1;
  ASSERT_TRUE(client_.Send());
}

// Where a block's records lie in the images.
struct Placed {
  std::uint32_t in = 0, out = 0;
};

// The client's block list, each record as large as its adapter's.
class Layout {
 public:
  Placed Add(const QelPsFbAdapter* adapter) {
    std::uint32_t in = 0, out = 0;
    EXPECT_EQ(QelPsFbAdapterRecordSizes(adapter, &in, &out), 0u);
    entries_.push_back({adapter->type, in, out});
    const Placed placed{inputEnd_, outputEnd_};
    inputEnd_ += in;
    outputEnd_ += out;
    return placed;
  }
  const std::vector<ListEntry>& Entries() const { return entries_; }
  std::uint32_t OutputSize() const { return outputEnd_; }

 private:
  std::vector<ListEntry> entries_;
  std::uint32_t inputEnd_ = 4;  // behind the stop word
  std::uint32_t outputEnd_ = 0;
};

constexpr std::uint32_t kIniFile = 0x9100, kCamFile = 0x9101;
constexpr double kVelocity = 50.0, kAcceleration = 500.0, kJerk = 5000.0;

const char kAxesIni[] =
    "[Axis:AxisA]\nPositionScalingFactor = 1000\nVelocityScalingFactor = 1000\nConstraints_MaxVelocity = 100\n"
    "Constraints_MaxAcceleration = 1000\nConstraints_MaxJerk = 10000\nApplicationMode = 3\n"
    "PrimaryService = AxisBenchDrives\n"
    "[Axis:AxisB]\nPositionScalingFactor = 1000\nVelocityScalingFactor = 1000\nConstraints_MaxVelocity = 100\n"
    "Constraints_MaxAcceleration = 1000\nConstraints_MaxJerk = 10000\nApplicationMode = 3\n"
    "PrimaryService = AxisBenchDrives\n";
const char kCamCsv[] = "# cam\n0,2,0,0\n0, 0, POLYNOM, 0, 0\n90, 45, POLYNOM, 0.8, 0\n180, 90, POLYNOM, 0, 0\n";

// Two axes made from an INI file by the client's own create blocks. The
// host runs one motion cycle at the start of each of the state's cycles, so
// that the blocks see every motion cycle once: the accumulating reads of
// each axis's commanded position, velocity and acceleration then hand the
// client every cycle's set-point, which the kinematic verifier checks.
class IniAxesEndToEnd : public ::testing::Test {
 protected:
  // 45 cycles' set-points of an axis as the client read them.
  struct Batch {
    std::uint32_t counter;
    std::vector<AxisSample> samples;
  };
  struct Axis {
    Placed create, power, move, halt, read, release;
    Placed commanded[3];  // accumulating reads of position, velocity, acceleration
    std::uint32_t handle = 0;
    std::uint32_t counter = 0;
    std::vector<Batch> batches;
  };

  static void MotionCycle(void* user) {
    auto* self = static_cast<IniAxesEndToEnd*>(user);
    if (self->bench_.Step(1) != 0) self->stepFailures_.fetch_add(1);
  }

  void SetUp() override {
    KeptLog::Clear();
    QelProxySetLogCallback(KeptLog::Keep);
    Qel::Axo::Test::AxisBenchConfig config;
    config.axes = 2;
    config.createLock = 1;
    config.bufferLocks = 1;
    ASSERT_EQ(bench_.Start(config), 0u);
    // The INI axes take the bench axes' places (and drives).
    for (std::uint32_t i = 0; i < 2; ++i) {
      ASSERT_EQ(AXO_AxisRefRelease(bench_.Registry(), bench_.Handle(i)), AXO_OK);
      bench_.Forget(i);
    }
    ASSERT_EQ(QelFileTestRegister(bench_.Registry(), kIniFile, kAxesIni, sizeof kAxesIni - 1), QEL_FILE_OK);
    ASSERT_EQ(QelFileTestRegister(bench_.Registry(), kCamFile, kCamCsv, sizeof kCamCsv - 1), QEL_FILE_OK);

    static const QelPsFbAdapter* adapters[10];
    const QelPsFbAdapter* const list[] = {
        QelFbAxisCreateAdapter(),          QelFbAxisReleaseAdapter(),
        QelFbEnvCreateAdapter(),           AXO_FbPowerAdapter(),
        AXO_FbMoveRelativeAdapter(),       AXO_FbHaltAdapter(),
        AXO_FbReadActualPositionAdapter(), AXO_FbReadParameterAccumulativeAdapter(),
        AXO_FbCamRefCreateAdapter(),       AXO_FbCamRefReleaseAdapter()};
    std::copy(std::begin(list), std::end(list), adapters);
    for (Axis& a : axes_) {
      a.create = layout_.Add(QelFbAxisCreateAdapter());
      a.power = layout_.Add(AXO_FbPowerAdapter());
      a.move = layout_.Add(AXO_FbMoveRelativeAdapter());
      a.halt = layout_.Add(AXO_FbHaltAdapter());
      a.read = layout_.Add(AXO_FbReadActualPositionAdapter());
      a.release = layout_.Add(QelFbAxisReleaseAdapter());
      for (Placed& read : a.commanded) read = layout_.Add(AXO_FbReadParameterAccumulativeAdapter());
    }
    env_ = layout_.Add(QelFbEnvCreateAdapter());
    camCreate_ = layout_.Add(AXO_FbCamRefCreateAdapter());
    camRelease_ = layout_.Add(AXO_FbCamRefReleaseAdapter());
    last_.assign(layout_.OutputSize(), 0);

    ASSERT_EQ(Qel::Proxy::Test::StartServer(&server_, "Host", adapters, 10, bench_.Registry(), &port_, MotionCycle,
                                            this),
              0u);
  }
  void TearDown() override {
    QelProxyServerStop(server_);
    client_.Close();
    QelProxyServerRelease(server_);
    QelFileTestUnregister(bench_.Registry(), kIniFile);
    QelFileTestUnregister(bench_.Registry(), kCamFile);
    QelProxySetLogCallback(vprintf);
  }

  template <class T>
  void Put(std::uint32_t at, T value) {
    std::memcpy(client_.Input() + at, &value, sizeof value);
  }
  std::uint8_t Byte(std::uint32_t at) const { return last_[at]; }
  std::uint32_t Word(std::uint32_t at) const { return At<std::uint32_t>(last_.data(), at); }
  double Double(std::uint32_t at) const { return At<double>(last_.data(), at); }

  // Reads the next output patch and keeps each new batch of set-points.
  bool Cycle() {
    const std::uint8_t* out = client_.NextOutput();
    if (out == nullptr) return false;
    std::memcpy(last_.data(), out, last_.size());
    for (Axis& a : axes_) {
      const std::uint32_t counter = Word(a.commanded[0].out + 8);
      if (!reading_ || Byte(a.commanded[0].out) != 1 || counter == a.counter) continue;
      a.counter = counter;
      // The three reads were enabled together: their batches are of the
      // same cycles.
      if (Word(a.commanded[1].out + 8) != counter || Word(a.commanded[2].out + 8) != counter) ++misaligned_;
      Batch batch{counter, std::vector<AxisSample>(45)};
      for (std::uint32_t k = 0; k < 45; ++k) {
        const std::uint32_t at = 16 + 8 * k;
        batch.samples[k] = {Double(a.commanded[0].out + at), Double(a.commanded[1].out + at),
                            Double(a.commanded[2].out + at), 0, false, 0};
      }
      a.batches.push_back(std::move(batch));
    }
    return true;
  }
  // Cycles until done() holds; false after `most` patches or when none came.
  template <class Done>
  bool Await(Done done, int most = 20000) {
    for (int k = 0; k < most; ++k) {
      if (!Cycle()) return false;
      if (done()) return true;
    }
    return false;
  }
  // Both axes' blocks at the record offset of member, flag at byte.
  bool Both(Placed Axis::*member, std::uint32_t byte) const {
    return Byte((axes_[0].*member).out + byte) == 1 && Byte((axes_[1].*member).out + byte) == 1;
  }

  AxisBench bench_;
  Layout layout_;
  Axis axes_[2];
  Placed env_, camCreate_, camRelease_;
  QelProxyServer* server_ = nullptr;
  std::uint32_t port_ = 0;
  SmClient client_;
  std::vector<std::uint8_t> last_;
  bool reading_ = false;
  std::uint32_t misaligned_ = 0;
  std::atomic<std::uint32_t> stepFailures_{0};
};

TEST_F(IniAxesEndToEnd, TwoIniAxesMoveFiveTimesHaltAndTheOwnBlocksAnswer) {
  ASSERT_TRUE(client_.Enter(port_, 1, layout_.Entries()));
  // The environment goes to a 2 ms cycle while the state runs: the state's
  // timer follows at its next tick. First, as a client sets up its
  // environment: an axis keeps the cycle time it was created with.
  Put<std::uint8_t>(env_.in, 1);
  Put<std::int16_t>(env_.in + 2, 4);
  Put<std::int16_t>(env_.in + 4, 2);
  Put(env_.in + 8, 0.002);
  ASSERT_TRUE(client_.Send());
  ASSERT_TRUE(Await([&] { return (Byte(env_.out) | Byte(env_.out + 2)) != 0; }));
  ASSERT_EQ(Byte(env_.out), 1) << "ErrorID " << Word(env_.out + 4);
  ASSERT_TRUE(Await([] { return KeptLog::Has("PsStateRun cycle time was changed to 2 ms.\n"); }));
  constexpr double kT = 0.002;

  const char* const sections[2] = {"AxisA", "AxisB"};
  for (int i = 0; i < 2; ++i) {
    Put<std::uint8_t>(axes_[i].create.in, 1);
    Put(axes_[i].create.in + 4, kIniFile);
    std::strcpy(reinterpret_cast<char*>(client_.Input() + axes_[i].create.in + 8), sections[i]);
  }
  ASSERT_TRUE(client_.Send());
  ASSERT_TRUE(Await([&] {
    return (Byte(axes_[0].create.out + 4) | Byte(axes_[0].create.out + 6)) != 0 &&
           (Byte(axes_[1].create.out + 4) | Byte(axes_[1].create.out + 6)) != 0;
  }));
  for (std::uint32_t i = 0; i < 2; ++i) {
    Axis& a = axes_[i];
    ASSERT_EQ(Byte(a.create.out + 4), 1) << sections[i] << " ErrorID " << Word(a.create.out + 8);
    a.handle = Word(a.create.out);
    ASSERT_NE(a.handle, 0u);
    bench_.Replace(i, a.handle);
    // The drive answers the power sequence (set under the axis's lock: the
    // state's cycles run the motion cycle).
    const AxoAxis* axis = bench_.Axis(i);
    const AxoAxisLockGuard lock(axis);
    ASSERT_EQ(QelDriveSimSetScripted(QelDriveSimDriveOf(bench_.Drives(), axis->driveBinding.primaryContext), 1),
              QEL_DRIVE_SIM_OK);
  }
  ASSERT_NE(axes_[0].handle, axes_[1].handle);


  // Power both; read both positions, and each axis's commanded set-point
  // in batches.
  const std::uint32_t parameters[3] = {AXO_PARAM_CommandedPosition, AXO_PARAM_CommandedVelocity,
                                       AXO_PARAM_CommandedAcceleration};
  for (const Axis& a : axes_) {
    Put(a.power.in, a.handle);
    Put<std::uint8_t>(a.power.in + 4, 1);
    Put<std::uint8_t>(a.power.in + 5, 1);
    Put<std::uint8_t>(a.power.in + 6, 1);
    Put(a.read.in, a.handle);
    Put<std::uint8_t>(a.read.in + 4, 1);
    for (int r = 0; r < 3; ++r) {
      Put(a.commanded[r].in, a.handle);
      Put<std::uint8_t>(a.commanded[r].in + 4, 1);
      Put(a.commanded[r].in + 8, parameters[r]);
    }
  }
  reading_ = true;
  ASSERT_TRUE(client_.Send());
  ASSERT_TRUE(Await([&] { return Both(&Axis::power, 0) && Both(&Axis::power, 1); })) << "powered";

  // Five relative moves in a row, axis A forward and axis B back; each
  // ends Done at its target.
  const double direction[2] = {1.0, -1.0};
  const auto moveInputs = [&](double distance, std::uint8_t execute) {
    for (int i = 0; i < 2; ++i) {
      const Axis& a = axes_[i];
      Put(a.move.in, a.handle);
      Put(a.move.in + 4, execute);
      Put(a.move.in + 8, direction[i] * distance);
      Put(a.move.in + 16, kVelocity);
      Put(a.move.in + 24, kAcceleration);
      Put(a.move.in + 32, kJerk);
      Put(a.move.in + 44, kAcceleration);
    }
    return client_.Send();
  };
  const auto failed = [&](const Axis& a) { return Byte(a.move.out + 4) == 1 || Byte(a.move.out + 3) == 1; };
  for (int k = 1; k <= 5; ++k) {
    SCOPED_TRACE("move " + std::to_string(k));
    ASSERT_TRUE(moveInputs(1.0, 1));
    ASSERT_TRUE(Await([&] { return Both(&Axis::move, 0) || failed(axes_[0]) || failed(axes_[1]); }));
    for (const Axis& a : axes_) ASSERT_EQ(Byte(a.move.out), 1) << "Done; ErrorID " << Word(a.move.out + 8);
    ASSERT_TRUE(Await([&] {
      return std::fabs(Double(axes_[0].read.out + 8) - k) < 1e-3 && std::fabs(Double(axes_[1].read.out + 8) + k) < 1e-3;
    })) << Double(axes_[0].read.out + 8) << " " << Double(axes_[1].read.out + 8);
    // Execute falls, and the blocks have seen it once Done has fallen.
    ASSERT_TRUE(moveInputs(1.0, 0));
    ASSERT_TRUE(Await([&] { return Byte(axes_[0].move.out) == 0 && Byte(axes_[1].move.out) == 0; }));
  }

  // A long move, halted on its way.
  ASSERT_TRUE(moveInputs(100.0, 1));
  ASSERT_TRUE(Await([&] { return std::fabs(Double(axes_[0].read.out + 8) - 5.0) > 1.0; }));
  ASSERT_EQ(Byte(axes_[0].move.out + 2), 1) << "Active";
  for (const Axis& a : axes_) {
    Put(a.halt.in, a.handle);
    Put<std::uint8_t>(a.halt.in + 4, 1);
    Put(a.halt.in + 8, kAcceleration);
    Put(a.halt.in + 16, kJerk);
  }
  ASSERT_TRUE(client_.Send());
  ASSERT_TRUE(Await([&] {
    return (Byte(axes_[0].halt.out) | Byte(axes_[0].halt.out + 4)) != 0 &&
           (Byte(axes_[1].halt.out) | Byte(axes_[1].halt.out + 4)) != 0;
  }));
  for (const Axis& a : axes_) {
    EXPECT_EQ(Byte(a.halt.out), 1) << "Halt Done; ErrorID " << Word(a.halt.out + 8);
    EXPECT_EQ(Byte(a.move.out + 3), 1) << "the move CommandAborted";
  }
  // At rest: two whole batches later the set-point stands still, and the
  // drive's position read is where it stands.
  const std::size_t halted[2] = {axes_[0].batches.size(), axes_[1].batches.size()};
  ASSERT_TRUE(Await([&] { return axes_[0].batches.size() > halted[0] + 1 && axes_[1].batches.size() > halted[1] + 1; }));
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(Cycle());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("axis " + std::to_string(i));
    const Axis& a = axes_[i];
    const std::vector<AxisSample>& last = a.batches.back().samples;
    for (const AxisSample& sample : last) {
      EXPECT_EQ(sample.position, last.front().position);
      EXPECT_EQ(sample.velocity, 0.0);
      EXPECT_EQ(sample.acceleration, 0.0);
    }
    EXPECT_NEAR(Double(a.read.out + 8), last.back().position, 1e-9);
    EXPECT_GT(std::fabs(last.back().position), 6.0) << "halted beyond the fifth target";
    EXPECT_LT(std::fabs(last.back().position), 50.0) << "halted before the long move's end";

    // Batches of 45 with a rising counter; every run of batches without a
    // gap (the client may miss one on a loaded machine) within the moves'
    // limits and without a jump. Axis A only moves forward.
    ASSERT_GE(a.batches.size(), 4u);
    std::vector<AxisSample> run;
    for (std::size_t b = 0; b < a.batches.size(); ++b) {
      SCOPED_TRACE("batch " + std::to_string(b));
      if (b > 0) {
        EXPECT_GT(a.batches[b].counter, a.batches[b - 1].counter);
        if (a.batches[b].counter != a.batches[b - 1].counter + 1) {
          EXPECT_EQ(VerifyAxis(run, {kVelocity, kAcceleration, kJerk}, kT, 0), "");
          run.clear();
        }
      }
      run.insert(run.end(), a.batches[b].samples.begin(), a.batches[b].samples.end());
    }
    EXPECT_EQ(VerifyAxis(run, {kVelocity, kAcceleration, kJerk}, kT, 0), "");
  }
  EXPECT_EQ(misaligned_, 0u) << "the three reads of an axis handed over batches of different cycles";
  for (std::size_t k = 1; k < axes_[0].batches.size() * 45; ++k) {
    const AxisSample& now = axes_[0].batches[k / 45].samples[k % 45];
    const AxisSample& before = axes_[0].batches[(k - 1) / 45].samples[(k - 1) % 45];
    ASSERT_GE(now.position, before.position) << "sample " << k;
  }
  EXPECT_GT(axes_[0].batches.back().samples.back().position, axes_[0].batches.front().samples.front().position);

  // A cam table from its file, then released.
  Put(camCreate_.in, kCamFile);
  Put<std::uint32_t>(camCreate_.in + 4, 1);
  Put<std::uint8_t>(camCreate_.in + 8, 1);
  ASSERT_TRUE(client_.Send());
  ASSERT_TRUE(Await([&] { return (Byte(camCreate_.out) | Byte(camCreate_.out + 1)) != 0; }));
  ASSERT_EQ(Byte(camCreate_.out), 1) << "ErrorID " << Word(camCreate_.out + 4);
  const std::uint32_t cam = Word(camCreate_.out + 8);
  ASSERT_NE(cam, 0u);
  Put(camRelease_.in, cam);
  Put<std::uint8_t>(camRelease_.in + 4, 1);
  ASSERT_TRUE(client_.Send());
  ASSERT_TRUE(Await([&] { return (Byte(camRelease_.out) | Byte(camRelease_.out + 1)) != 0; }));
  EXPECT_EQ(Byte(camRelease_.out), 1) << "ErrorID " << Word(camRelease_.out + 4);

  // Power off, then both axes released by the client's release blocks.
  reading_ = false;
  for (const Axis& a : axes_) {
    Put<std::uint8_t>(a.power.in + 4, 0);
    Put<std::uint8_t>(a.release.in, 1);
    Put(a.release.in + 4, a.handle);
  }
  ASSERT_TRUE(client_.Send());
  ASSERT_TRUE(Await([&] {
    return (Byte(axes_[0].release.out) | Byte(axes_[0].release.out + 2)) != 0 &&
           (Byte(axes_[1].release.out) | Byte(axes_[1].release.out + 2)) != 0;
  }));
  for (std::uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(Byte(axes_[i].release.out), 1) << "ErrorID " << Word(axes_[i].release.out + 4);
    if (Byte(axes_[i].release.out) == 1) bench_.Forget(i);
  }

  Put<std::uint32_t>(0, 1);
  ASSERT_TRUE(client_.Send());
  ASSERT_TRUE(client_.Idle());
  EXPECT_EQ(stepFailures_.load(), 0u);
}

// The client releases its axis while its MoveRelative runs: the move ends
// with `Error` 1205 and leaves `Busy`, and a new edge answers 1205 again,
// without a read of the freed axis (ASan) and without a hang.
TEST_F(IniAxesEndToEnd, AnAxisReleasedUnderItsRunningMoveEndsTheMoveWith1205) {
  ASSERT_TRUE(client_.Enter(port_, 1, layout_.Entries()));
  Axis& a = axes_[0];
  Put<std::uint8_t>(a.create.in, 1);
  Put(a.create.in + 4, kIniFile);
  std::strcpy(reinterpret_cast<char*>(client_.Input() + a.create.in + 8), "AxisA");
  ASSERT_TRUE(client_.Send());
  ASSERT_TRUE(Await([&] { return (Byte(a.create.out + 4) | Byte(a.create.out + 6)) != 0; }));
  ASSERT_EQ(Byte(a.create.out + 4), 1) << "ErrorID " << Word(a.create.out + 8);
  a.handle = Word(a.create.out);
  bench_.Replace(0, a.handle);
  {
    const AxoAxis* axis = bench_.Axis(0);
    const AxoAxisLockGuard lock(axis);
    ASSERT_EQ(QelDriveSimSetScripted(QelDriveSimDriveOf(bench_.Drives(), axis->driveBinding.primaryContext), 1),
              QEL_DRIVE_SIM_OK);
  }
  Put(a.power.in, a.handle);
  Put<std::uint8_t>(a.power.in + 4, 1);
  Put<std::uint8_t>(a.power.in + 5, 1);
  Put<std::uint8_t>(a.power.in + 6, 1);
  ASSERT_TRUE(client_.Send());
  ASSERT_TRUE(Await([&] { return Byte(a.power.out) == 1 && Byte(a.power.out + 1) == 1; })) << "powered";

  const auto move = [&](std::uint8_t execute) {
    Put(a.move.in, a.handle);
    Put(a.move.in + 4, execute);
    Put(a.move.in + 8, 100.0);
    Put(a.move.in + 16, kVelocity);
    Put(a.move.in + 24, kAcceleration);
    Put(a.move.in + 32, kJerk);
    Put(a.move.in + 44, kAcceleration);
    return client_.Send();
  };
  ASSERT_TRUE(move(1));
  ASSERT_TRUE(Await([&] { return Byte(a.move.out + 2) == 1 || Byte(a.move.out + 4) == 1; }));
  ASSERT_EQ(Byte(a.move.out + 2), 1) << "Active; ErrorID " << Word(a.move.out + 8);

  Put<std::uint8_t>(a.release.in, 1);
  Put(a.release.in + 4, a.handle);
  ASSERT_TRUE(client_.Send());
  ASSERT_TRUE(Await([&] { return (Byte(a.release.out) | Byte(a.release.out + 2)) != 0; }));
  ASSERT_EQ(Byte(a.release.out), 1) << "ErrorID " << Word(a.release.out + 4);
  bench_.Forget(0);
  // The failure shows in the state's next cycles; a hundred patches
  // tell a block that stays busy from one that is slow.
  ASSERT_TRUE(Await([&] { return Byte(a.move.out + 4) == 1 || Byte(a.move.out + 1) == 0; }, 100))
      << "the move stays busy";
  EXPECT_EQ(Byte(a.move.out + 4), 1);
  EXPECT_EQ(Word(a.move.out + 8), static_cast<std::uint32_t>(AXO_E_NO_AXIS));
  EXPECT_EQ(Byte(a.move.out + 1), 0) << "Busy";

  // Execute falls, then a new edge on the old handle.
  ASSERT_TRUE(move(0));
  ASSERT_TRUE(Await([&] { return Byte(a.move.out + 4) == 0; }));
  ASSERT_TRUE(move(1));
  ASSERT_TRUE(Await([&] { return Byte(a.move.out + 4) == 1 || Byte(a.move.out + 1) == 1; }));
  EXPECT_EQ(Word(a.move.out + 8), static_cast<std::uint32_t>(AXO_E_NO_AXIS));
  EXPECT_EQ(Byte(a.move.out + 1), 0) << "Busy";

  Put<std::uint32_t>(0, 1);
  ASSERT_TRUE(client_.Send());
  ASSERT_TRUE(client_.Idle());
  EXPECT_EQ(stepFailures_.load(), 0u);
}

}  // namespace
