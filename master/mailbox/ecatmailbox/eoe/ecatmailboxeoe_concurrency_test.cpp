// The tunnel's reader thread hands host frames to EcatMasterEoESend while the
// mailbox thread receives, switches and sends fragments of three slaves:
// every frame that was queued arrives whole, nothing is lost between the two
// (ThreadSanitizer watches the rings, tables and the tunnel). And while the
// reader sends, EoE slaves are added and the master cleared, round after
// round.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mailbox/ecatmailbox/eoe/ecateoe_memtap.h"
#include "mailbox/ecatmailbox/eoe/ecateoe_testbus.h"

namespace {

using namespace ecat_eoe_test;

TEST(EoEConcurrency, ReaderThreadAndMailboxThreadShareTheRings) {
  MemTap tap;
  Bus bus(3, kMailbox, true);
  ASSERT_EQ(bus.slaves.size(), 3u);
  const Bytes behindFirst = Mac(0x51);
  EcatEoEAddMacAddress(bus.Block(0), behindFirst.data(), 1);
  const Bytes hostFrame = Frame(behindFirst, Bytes(kTapMac.begin(), kTapMac.end()), 400, 4);
  const Bytes slaveFrame = Frame(kBroadcastMac, Mac(0x52), 200, 6);
  constexpr int kFrames = 200;
  std::atomic<int> injected{0};
  std::thread reader([&] {
    for (int i = 0; i < kFrames; ++i)
      if (tap.Inject(hostFrame)) injected.fetch_add(1);
  });
  // The mailbox thread: slave 2 sends broadcasts, every slave's ring is
  // drained, all under the slaves' lock as the engine holds it.
  std::size_t toFirst = 0, toSecond = 0;
  bool wrong = false;
  for (int period = 0; period < 4 * kFrames; ++period) {
    if (period % 8 == 0) bus.Receive(2, Fragment(0, 0, true, 0, 7, static_cast<uint8_t>(period % 16), slaveFrame));
    EcatMasterLockScope held(bus.master->slavesLock, ECAT_LOCK_RANK_SLAVES);
    for (const Bytes& f : bus.Drain(0)) {
      wrong = wrong || (f != hostFrame && f != slaveFrame);
      toFirst += f == hostFrame ? 1u : 0u;
    }
    for (const Bytes& f : bus.Drain(1)) {
      wrong = wrong || f != slaveFrame;
      ++toSecond;
    }
  }
  reader.join();
  EcatMasterLockScope held(bus.master->slavesLock, ECAT_LOCK_RANK_SLAVES);
  for (const Bytes& f : bus.Drain(0)) toFirst += f == hostFrame ? 1u : 0u;
  EXPECT_FALSE(wrong);
  // A full ring refuses a host frame (0x8001): the ones taken all arrive.
  EXPECT_EQ(injected.load(), kFrames);
  EXPECT_GT(toFirst, 0u);
  EXPECT_LE(toFirst, static_cast<std::size_t>(kFrames));
  EXPECT_EQ(toSecond, static_cast<std::size_t>(4 * kFrames / 8));
  EXPECT_EQ(tap.TakeWritten().size(), static_cast<std::size_t>(4 * kFrames / 8)) << "every broadcast reached the host";
}

// The reader walks the master's slaves: adding one (the first brings the
// tunnel up) must not move the table under it, and clearing the master must
// not destroy slaves under it. Each round the reader gets frames through
// before the master is cleared; the device goes up and down once a round.
TEST(EoEConcurrency, SlavesComeAndGoWhileTheReaderSends) {
  MemTap tap;
  Bus bus(0, kMailbox, true);
  ASSERT_NE(bus.master, nullptr);
  const Bytes tapMac(kTapMac.begin(), kTapMac.end());
  const Bytes frames[] = {Frame(kBroadcastMac, tapMac, 100, 1), Frame(Mac(0x71), tapMac, 300, 2)};
  std::atomic<bool> stop{false};
  std::atomic<int> handed{0};
  std::thread reader([&] {
    for (std::size_t i = 0; !stop.load(); ++i) {
      if (tap.Inject(frames[i % 2])) handed.fetch_add(1);
      std::this_thread::yield();
    }
  });
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    // More than one slave, so that the table grows while the tunnel is up.
    bus.AddSlaves(4);
    ASSERT_EQ(bus.slaves.size(), 4u) << round;
    const int before = handed.load();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (handed.load() < before + 3 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_GE(handed.load(), before + 3) << round;
    {
      EcatMasterLockScope held(bus.master->slavesLock, ECAT_LOCK_RANK_SLAVES);
      for (std::size_t i = 0; i < bus.slaves.size(); ++i) bus.Drain(i);
    }
    EcatMasterClear(bus.master);
    bus.slaves.clear();
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(tap.Counts().ups, kRounds);
  EXPECT_EQ(tap.Counts().downs, kRounds);
}

}  // namespace
