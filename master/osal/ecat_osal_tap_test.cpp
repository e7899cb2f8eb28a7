// TAP device of the EoE tunnel, in a private network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "ecat_osal_driver.h"
#include "qel_test_support/ecat_netns.h"

namespace {

using Clock = std::chrono::steady_clock;

// Drives the TAP device against the real kernel inside a private network namespace, and skips
// where that or the TUN device is unavailable. The fixture creates a temporary INI file, names it
// in the environment and registers Owner as the receiver of host frames. Owner stores them on the
// device's reader thread, and the test thread waits for them under the same mutex. The fixture
// tests write the INI file before Up, because the keys are read during that call, and finish by
// taking the device down.
struct Owner {
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::vector<uint8_t>> frames;  // EtherCAT frames only; the kernel sends its own too

  static void Send(void* owner, uint16_t length, uint8_t* frame) {
    auto* self = static_cast<Owner*>(owner);
    // The length is checked first, since the type field sits at bytes 12 and 13, behind two 6-byte
    // addresses.
    if (length < 14 || frame[12] != 0x88 || frame[13] != 0xA4) return;
    std::lock_guard<std::mutex> guard(self->lock);
    // Copies the bytes, because the reader overwrites its buffer with the next frame.
    self->frames.emplace_back(frame, frame + length);
    self->arrived.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    // The condition is tested before waiting as well, so a frame that came in earlier counts.
    // False after 5 seconds.
    return arrived.wait_for(guard, std::chrono::seconds(5), [&] { return frames.size() >= count; });
  }
};

// 60 bytes is the smallest Ethernet frame without its checksum. The broadcast destination makes it
// independent of the interface's MAC.
std::vector<uint8_t> Frame(uint8_t fill) {
  std::vector<uint8_t> frame(60, fill);
  for (int i = 0; i < 6; ++i) frame[i] = 0xFF;
  frame[12] = 0x88;
  frame[13] = 0xA4;
  return frame;
}

class TapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = EcatTestEnterPrivateNetns();
    if (!why.empty()) GTEST_SKIP() << why;
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun here";
    char path[] = "/tmp/qel_tap_ini_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the reserved file name is needed; WriteIni opens the file again by path.
    close(fd);
    ini_ = path;
    setenv("ECAT_MASTER_INI_FILE", ini_.c_str(), 1);
    device_ = EcatEthernetDeviceCreate();
    ASSERT_NE(device_, nullptr);
    EcatEthernetDeviceSetOwner(device_, &owner_);
    EcatEthernetDeviceSetSendCallBack(device_, Owner::Send);
  }
  void TearDown() override {
    // This also runs after a skipped SetUp: the device is then still null, which Destroy accepts,
    // and the path may be empty.
    EcatEthernetDeviceDestroy(device_);
    if (!ini_.empty()) unlink(ini_.c_str());
  }
  void WriteIni(const std::string& keys) {
    // Opening truncates the file, so nothing of an earlier configuration remains.
    std::ofstream ini(ini_);
    ini << "[QELMaster]\n" << keys;
  }
  static std::string Ip(const std::string& arguments) {
    std::string output;
    EcatTestRun("ip " + arguments, &output);
    return output;
  }
  // Counts by the "tap" in the kernel's default interface names. The private namespace keeps the
  // host's own interfaces out of the result.
  static int TapCount() {
    const std::string links = Ip("-br link");
    int count = 0;
    for (size_t at = links.find("tap"); at != std::string::npos; at = links.find("tap", at + 1)) ++count;
    return count;
  }
  // A frame from the host reaches the owner; one from the tunnel reaches the
  // host.
  void ExchangeFrames() {
    const char* name = EcatEthernetDeviceName(device_);
    // What is sent on this packet socket leaves through the interface and so reaches the reader;
    // what the device writes arrives here.
    const int host = EcatTestPacketSocket(name);  // the host's side
    ASSERT_GE(host, 0) << strerror(errno);
    const std::vector<uint8_t> out = Frame(0x21);
    ASSERT_EQ(send(host, out.data(), out.size(), 0), static_cast<ssize_t>(out.size())) << strerror(errno);
    ASSERT_TRUE(owner_.WaitFor(1));
    {
      std::lock_guard<std::mutex> guard(owner_.lock);
      EXPECT_EQ(owner_.frames[0], out);
    }
    const std::vector<uint8_t> in = Frame(0x42);
    EXPECT_EQ(EcatEthernetDeviceReceive(device_, in.data(), static_cast<uint16_t>(in.size())), 0);
    bool seen = false;
    uint8_t buffer[2048];
    // The socket may deliver other traffic first, so the loop reads on until the bytes match.
    // Polling in slices of 100 ms keeps the 5-second limit effective.
    for (const auto end = Clock::now() + std::chrono::seconds(5); !seen && Clock::now() < end;) {
      struct pollfd wait = {host, POLLIN, 0};
      if (poll(&wait, 1, 100) <= 0) continue;
      const ssize_t got = recv(host, buffer, sizeof buffer, 0);
      seen = got == static_cast<ssize_t>(in.size()) && memcmp(buffer, in.data(), in.size()) == 0;
    }
    EXPECT_TRUE(seen);
    close(host);
  }
  void DownPromptly() {
    const auto start = Clock::now();
    EXPECT_EQ(EcatEthernetDeviceDown(device_), 0);
    // The bound lies above the reader's 1000 ms poll timeout, so a stop that had to wait for that
    // timeout would still pass.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
    // The interface is not persistent and disappears when its descriptor is closed.
    EXPECT_EQ(TapCount(), 0);
  }

  std::string ini_;
  EcatEthernetDevice* device_ = nullptr;
  // Outlives the reader thread, since TearDown destroys the device before the fixture's members
  // go.
  Owner owner_;
};

TEST_F(TapTest, WithoutGatewayTheInterfaceComesUpUnconfigured) {
  WriteIni("Verbose=0\n");
  ASSERT_EQ(EcatEthernetDeviceUp(device_), 0);
  const std::string name = EcatEthernetDeviceName(device_);
  ASSERT_FALSE(name.empty());
  // Empty output means that the interface has no IPv4 address.
  EXPECT_EQ(Ip("-br -4 addr show dev " + name), "");
  EXPECT_EQ(Ip("-br link show dev " + name).find("UP"), std::string::npos);
  // The reader runs: once the host brings the link up, frames pass.
  ASSERT_EQ(EcatTestRun("ip link set dev " + name + " up"), 0);
  ExchangeFrames();
  DownPromptly();
}

TEST_F(TapTest, GatewayAddressMaskAndMacAreSet) {
  WriteIni("eoe.gateway.ip=192.168.10.1\neoe.gateway.mask=255.255.255.0\neoe.gateway.mac=02:11:22:33:44:5a\n");
  ASSERT_EQ(EcatEthernetDeviceUp(device_), 0);
  const std::string name = EcatEthernetDeviceName(device_);
  EXPECT_NE(Ip("-br addr show dev " + name).find("192.168.10.1/24"), std::string::npos);
  const std::string link = Ip("link show dev " + name);
  EXPECT_NE(link.find("02:11:22:33:44:5a"), std::string::npos) << link;
  // The comma ties the match to the flag list. It also shows that the link came back after being
  // taken down for the MAC.
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;

  uint8_t mac[15] = {};
  // 15 is one more than the kernel's address field holds.
  EXPECT_EQ(EcatEthernetDeviceGetHwAddr(device_, mac, 15), -1);
  ASSERT_EQ(EcatEthernetDeviceGetHwAddr(device_, mac, 6), 0);
  const uint8_t expected[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x5a};
  EXPECT_EQ(memcmp(mac, expected, 6), 0);
  ExchangeFrames();
  DownPromptly();
}

TEST_F(TapTest, ValuesThatCannotBeSetLeaveTheTunnelOff) {
  // The first four entries fail while their text is parsed. The last one parses, so the kernel
  // refuses it only after the link is up and has its address; closing the descriptor must undo
  // that too.
  const char* bad[] = {
      "eoe.gateway.ip=192.168.10.300\n",
      "eoe.gateway.ip=192.168.10.1\neoe.gateway.mask=255.255.0.x\n",
      "eoe.gateway.ip=192.168.10.1\neoe.gateway.mac=02:11:22:33:44\n",
      "eoe.gateway.ip=192.168.10.1\neoe.gateway.mac=zz:11:22:33:44:55\n",
      "eoe.gateway.ip=192.168.10.1\neoe.gateway.mac=01:11:22:33:44:55\n",  // multicast: refused
  };
  for (const char* keys : bad) {
    WriteIni(keys);
    EXPECT_EQ(EcatEthernetDeviceUp(device_), -1) << keys;
    EXPECT_STREQ(EcatEthernetDeviceName(device_), "") << keys;
    EXPECT_EQ(TapCount(), 0) << keys;
  }
  // The same record still works afterwards.
  WriteIni("eoe.gateway.ip=192.168.10.1\n");
  ASSERT_EQ(EcatEthernetDeviceUp(device_), 0);
  EXPECT_EQ(EcatEthernetDeviceUp(device_), -1);  // already up
  DownPromptly();
  // A second Down finds nothing to stop and still reports success.
  EXPECT_EQ(EcatEthernetDeviceDown(device_), 0);
}

// Needs neither namespace nor TUN device, because no call here gets as far as opening one.
TEST(TapDevice, NullArgumentsAreRefused) {
  EXPECT_EQ(EcatEthernetDeviceUp(nullptr), -1);
  EXPECT_EQ(EcatEthernetDeviceDown(nullptr), -1);
  EXPECT_EQ(EcatEthernetDeviceReceive(nullptr, nullptr, 0), -1);
  EcatEthernetDeviceDestroy(nullptr);
  EcatEthernetDevice* device = EcatEthernetDeviceCreate();
  ASSERT_NE(device, nullptr);
  const uint8_t frame[60] = {};
  EXPECT_EQ(EcatEthernetDeviceReceive(device, frame, sizeof frame), -1);  // not up
  uint8_t mac[6];
  EXPECT_EQ(EcatEthernetDeviceGetHwAddr(device, nullptr, 6), -1);
  EXPECT_EQ(EcatEthernetDeviceGetHwAddr(device, mac, 15), -1);
  EcatEthernetDeviceDestroy(device);
}

}  // namespace
