// The server on the kernel's axis bench: the motion cycle runs on the
// bench's periodic thread (1 ms) and the blocks on the server's state
// thread; a client on loopback powers an axis, moves it through
// MoveAbsolute and reads its position back through the output patches.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "axis_bench.h"
#include "drive_simulation/drive_sim.h"
#include "kernel/mc_axis.h"
#include "motion_gateway/qel_proxy_server.h"
#include "ps_sm_client.h"

namespace {

using Qel::Axo::Test::AxisBench;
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
    QelPsStateConfig host{};
    std::strcpy(host.name, "Host");
    host.adapters = adapters;
    host.adapterCount = 3;
    ASSERT_EQ(QelProxyServerCreate(&server_, &host, 1, bench_.Registry()), 0u);
    port_ = Qel::Proxy::Test::FreePort();
    ASSERT_EQ(QelProxyServerStart(server_, ("tcp://any:" + std::to_string(port_)).c_str(), 0), 0u);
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

}  // namespace
