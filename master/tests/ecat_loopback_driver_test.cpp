// Loopback driver: echo, order, statistics, callback thread, peer plug-in.
#include "tests/ecat_loopback_driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ecat_osal_driver.h"

namespace {

// Collects what the receive callback delivers. The callback runs in the driver's thread while the
// test waits in its own, so each access goes through lock. The three vectors grow together under
// it, so index i means the same frame in all of them.
struct Received {
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint16_t> channels;
  std::vector<std::thread::id> threads;

  // Copies the bytes, because the test looks at them after the callback has returned.
  static void On(void* user, uint8_t* frame, uint16_t length, uint16_t channel) {
    auto* self = static_cast<Received*>(user);
    std::lock_guard<std::mutex> guard(self->lock);
    self->frames.emplace_back(frame, frame + length);
    self->channels.push_back(channel);
    self->threads.push_back(std::this_thread::get_id());
    self->arrived.notify_all();
  }
  // Waits for at least count frames and returns false after ten seconds without them. The lock is
  // released on return, so a caller that reads the vectors while frames may still arrive has to
  // take it again.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    return arrived.wait_for(guard, std::chrono::seconds(10), [&] { return frames.size() >= count; });
  }
};

const EcatDrvChar kName[] = {'q', 'e', 'l', '_', 'l', 'o', 'o', 'p', 0};

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_ = EcatLoopbackDriverCreate();
    table_ = EcatLoopbackDriverTable(driver_);
    ASSERT_EQ(table_->Open(table_->UserData, kName, 0), ECAT_S_NOERROR);
    ASSERT_EQ(table_->Open(table_->UserData, kName, 1), ECAT_S_NOERROR);
  }
  // After the full-queue test driver_ is already null here.
  void TearDown() override { EcatLoopbackDriverDestroy(driver_); }
  // The buffer is gone when Send returns, though delivery happens later in another thread, so the
  // tests rely on the driver holding the bytes itself by then.
  uint32_t Send(uint8_t tag, uint16_t length, uint16_t channel) {
    std::vector<uint8_t> frame(length, tag);
    return table_->SendFrame(table_->UserData, frame.data(), length, channel);
  }

  EcatLoopbackDriver* driver_ = nullptr;
  tagEcatDriver* table_ = nullptr;
};

TEST_F(LoopbackTest, EchoesInOrderFromItsOwnThreadWithStatistics) {
  EXPECT_TRUE(EcatDrvTableIsComplete(table_));
  Received received;
  ASSERT_EQ(table_->SetCallback(table_->UserData, Received::On, &received), ECAT_S_NOERROR);
  // Tag, length and channel all follow from i: tag 5 is 65 bytes on channel 1. The 40 frames stay
  // below the 64 queue slots, so a slow thread cannot make a send fail.
  for (uint8_t i = 0; i < 40; ++i) ASSERT_EQ(Send(i, 60 + i, i % 2), ECAT_S_NOERROR);
  ASSERT_TRUE(received.WaitFor(40));
  std::lock_guard<std::mutex> guard(received.lock);
  // The next tag expected per channel: 0, 2, 4 and so on for channel 0, and 1, 3, 5 for channel 1.
  uint8_t next[2] = {0, 1};
  for (size_t i = 0; i < 40; ++i) {
    const uint16_t channel = received.channels[i];
    const std::vector<uint8_t>& frame = received.frames[i];
    ASSERT_EQ(frame.size(), 60u + frame[0]);
    EXPECT_EQ(frame[0], next[channel]) << i;  // in order per channel
    EXPECT_EQ(frame[0] % 2, channel);
    next[channel] = static_cast<uint8_t>(next[channel] + 2);
    EXPECT_NE(received.threads[i], std::this_thread::get_id());
    EXPECT_EQ(received.threads[i], received.threads[0]);
  }
  tagEcatDriverStatistics statistics;
  ASSERT_EQ(table_->GetStatistics(table_->UserData, &statistics), ECAT_S_NOERROR);
  EXPECT_EQ(statistics.framesSent, 40u);
  EXPECT_EQ(statistics.framesReceived, 40u);
  // The lengths are 60 + i, and 0 + 1 + ... + 39 is 780, so 3180 bytes in all.
  EXPECT_EQ(statistics.bytesSent, 40u * 60u + 780u);
  EXPECT_EQ(statistics.bytesReceived, statistics.bytesSent);
  ASSERT_EQ(table_->ResetStatistics(table_->UserData), ECAT_S_NOERROR);
  ASSERT_EQ(table_->GetStatistics(table_->UserData, &statistics), ECAT_S_NOERROR);
  EXPECT_EQ(statistics.framesSent, 0u);
}

// A peer that answers every frame twice, changed, on the other channel.
void Doubler(void* user, EcatLoopbackDriver* driver, uint8_t* frame, uint16_t length, uint16_t channel) {
  ++*static_cast<int*>(user);
  frame[0] = static_cast<uint8_t>(frame[0] + 100);
  // Swaps 0 and 1, which works for the two channels opened in SetUp.
  EcatLoopbackDriverAnswer(driver, frame, length, static_cast<uint16_t>(1 - channel));
  EcatLoopbackDriverAnswer(driver, frame, length, static_cast<uint16_t>(1 - channel));
}

TEST_F(LoopbackTest, PeerAnswersWaitForPollingUntilACallbackIsSet) {
  int calls = 0;
  EcatLoopbackDriverSetPeer(driver_, Doubler, &calls);
  ASSERT_EQ(Send(1, 60, 0), ECAT_S_NOERROR);
  uint8_t buffer[1514];
  // RecvFrame is told which channel to poll. The frame goes out on 0 and Doubler answers on 1.
  uint16_t length = 0, channel = 1;
  // Starts as a failure so that the loop polls at least once.
  uint32_t rc = ECAT_E_CANTRECVFRAME;
  for (int i = 0; i < 5000 && rc != ECAT_S_NOERROR; ++i) {
    rc = table_->RecvFrame(table_->UserData, buffer, sizeof buffer, &length, &channel);
    if (rc != ECAT_S_NOERROR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(rc, ECAT_S_NOERROR);
  EXPECT_EQ(length, 60);
  EXPECT_EQ(buffer[0], 101);
  // Both answers went to channel 1, so polling channel 0 finds nothing.
  channel = 0;
  EXPECT_EQ(table_->RecvFrame(table_->UserData, buffer, sizeof buffer, &length, &channel), ECAT_E_CANTRECVFRAME);
  // The second answer is still queued and goes to the callback once set.
  Received received;
  ASSERT_EQ(table_->SetCallback(table_->UserData, Received::On, &received), ECAT_S_NOERROR);
  ASSERT_TRUE(received.WaitFor(1));
  EXPECT_EQ(received.channels[0], 1);
  EXPECT_EQ(calls, 1);
}

TEST_F(LoopbackTest, FullQueuesAndClosedChannelsFailCleanly) {
  // A peer that never returns until released keeps frames in the queue.
  struct Gate {
    std::mutex lock;
    std::condition_variable open;
    bool released = false;
  } gate;
  // The driver's thread calls the peer with the gate for every frame still
  // queued after the test's last line: the driver must go before the gate.
  struct DriverFirst {
    // A reference to the fixture's driver_: clearing it here keeps TearDown from destroying the
    // same driver again.
    EcatLoopbackDriver*& driver;
    ~DriverFirst() {
      EcatLoopbackDriverDestroy(driver);
      driver = nullptr;
    }
  } driverFirst{driver_};
  EcatLoopbackDriverSetPeer(
      driver_,
      [](void* user, EcatLoopbackDriver*, uint8_t*, uint16_t, uint16_t) {
        auto* g = static_cast<Gate*>(user);
        std::unique_lock<std::mutex> guard(g->lock);
        g->open.wait(guard, [&] { return g->released; });
      },
      &gate);
  uint32_t failures = 0;
  // 66 sends against 64 slots. At most one frame has left the queue and sits in the blocked peer,
  // so 65 can be taken and at least one send fails; two fail if the thread was slow.
  for (uint32_t i = 0; i < kEcatLoopbackQueueSlots + 2; ++i)
    if (Send(1, 60, 0) == ECAT_E_CANTSENDFRAME) ++failures;
  EXPECT_GE(failures, 1u);
  {
    std::lock_guard<std::mutex> guard(gate.lock);
    // Set under the lock, so a peer that has just tested the flag cannot miss the wake-up.
    gate.released = true;
  }
  gate.open.notify_all();
  ASSERT_EQ(table_->Close(table_->UserData), ECAT_S_NOERROR);
  EXPECT_EQ(Send(1, 60, 0), ECAT_E_CANTSENDFRAME);
  tagEcatDriverStatistics statistics;
  ASSERT_EQ(table_->GetStatistics(table_->UserData, &statistics), ECAT_S_NOERROR);
  // The extra error is the send after Close. The oversized send below comes after this snapshot.
  EXPECT_EQ(statistics.sendErrors, failures + 1);
  // One byte above kEcatLoopbackFrameSize.
  EXPECT_EQ(Send(1, 1515, 0), ECAT_E_INVALIDARG);
  EXPECT_EQ(table_->Open(table_->UserData, kName, 2), ECAT_E_INVALIDARG);
  EXPECT_EQ(EcatLoopbackDriverAnswer(driver_, nullptr, 60, 0), ECAT_E_INVALIDPOINTER);
}

}  // namespace
