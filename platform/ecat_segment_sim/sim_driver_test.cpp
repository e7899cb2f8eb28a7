/*
 * Exercises the simulated driver through its function table, as a master would use it. The fixture
 * builds a segment of two default slaves and a driver in the chosen delivery mode, then records
 * what the callback receives. Each test sends small broadcast reads whose index identifies the
 * answer and whose working counter shows that both slaves were reached. The tests cover the three
 * delivery modes, refused sends, statistics and closing.
 */
#include "ecat_segment_sim/sim_driver.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace ecatsim {
namespace {

using Bytes = std::vector<uint8_t>;

// One BRD of the station address with the frame's index: the answer's working
// counter tells how many slaves saw it.
Bytes Brd(uint8_t index) {
  // 30 bytes: a 14-byte Ethernet header, 2 bytes of EtherCAT header, a 10-byte datagram header, 2
  // data bytes and the working counter. The length of 14 counts what follows the EtherCAT header:
  // 10 + 2 + 2. The index lands at byte 17.
  Bytes f = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0x88, 0xA4, 14, 0x10,
             kBrd, index, 0, 0, 0x10, 0x00, 2, 0, 0, 0, 0, 0, 0, 0};
  return f;
}
// The counter follows the data: 16 + 10 + 2 = 28. This holds only for frames with 2 data bytes.
uint16_t Wkc(const uint8_t* f) { return static_cast<uint16_t>(f[28] | (f[29] << 8)); }

// Holds values copied out of the frame, because the bytes belong to the driver and its buffer is
// reused.
struct Received {
  uint8_t index;
  uint16_t wkc;
  uint16_t channel;
};

class SimDriverTest : public ::testing::Test {
 protected:
  // Each test calls this first, since driver and t are null until then. Only channel 0 is opened;
  // a test that needs channel 1 opens it itself.
  void Make(Delivery delivery) {
    std::array<SlaveDescription, 2> d{};
    segment = Segment::Create(d);
    ASSERT_NE(segment, nullptr);
    driver = std::make_unique<SimDriver>(*segment, delivery);
    t = &driver->Table();
    const EcatDrvChar name[] = {'x', 0};
    ASSERT_EQ(t->Open(t->UserData, name, 0), ECAT_S_NOERROR);
    ASSERT_EQ(t->SetCallback(t->UserData, &SimDriverTest::OnFrame, this), ECAT_S_NOERROR);
  }
  uint32_t Send(uint8_t index, uint16_t channel = 0) {
    Bytes f = Brd(index);
    return t->SendFrame(t->UserData, f.data(), static_cast<uint16_t>(f.size()), channel);
  }
  // Static because the table takes a plain function pointer; the fixture comes back through the
  // user pointer.
  static void OnFrame(void* user, uint8_t* frame, uint16_t length, uint16_t channel) {
    auto* self = static_cast<SimDriverTest*>(user);
    ASSERT_EQ(length, 30u);
    // The depth is 0 unless the driver calls back while an earlier callback is still running.
    EXPECT_EQ(self->depth++, 0) << "callback re-entered";
    self->received.push_back({frame[17], Wkc(frame), channel});
    // Sends from inside the callback, with the index raised by 10 to tell the new answer from its
    // trigger.
    if (self->resendsLeft > 0) {
      --self->resendsLeft;
      EXPECT_EQ(self->Send(static_cast<uint8_t>(frame[17] + 10)), ECAT_S_NOERROR);
    }
    --self->depth;
  }
  // Declared before the driver so that it is destroyed after it; the driver keeps a reference to
  // the segment.
  std::unique_ptr<Segment> segment;
  std::unique_ptr<SimDriver> driver;
  tagEcatDriver* t = nullptr;
  std::vector<Received> received;
  int depth = 0;
  int resendsLeft = 0;
};

TEST_F(SimDriverTest, TableIsCompleteAndListsOneAdapter) {
  Make(Delivery::Deferred);
  EXPECT_TRUE(EcatDrvTableIsComplete(t));
  EcatDrvChar** names = nullptr;
  uint16_t count = 0;
  // The adapter functions take the table itself, unlike the calls that take UserData.
  ASSERT_EQ(t->GetAdaptersList(t, &names, &count), ECAT_S_NOERROR);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(names[0][0], 'e');
  uint8_t flag = 0;
  EXPECT_EQ(t->IsAvailable(t, &flag), ECAT_S_NOERROR);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(t->IsOpened(t->UserData, &flag), ECAT_S_NOERROR);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(t->GetLinkState(t->UserData, &flag), ECAT_S_NOERROR);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(t->IsOpened(t->UserData, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(t->GetStatistics(t->UserData, nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(t->GetAdaptersList(t, nullptr, &count), ECAT_E_INVALIDPOINTER);
}

TEST_F(SimDriverTest, DeferredAnswersComeInOrderOnTheCallersThread) {
  Make(Delivery::Deferred);
  ASSERT_EQ(Send(1), ECAT_S_NOERROR);
  ASSERT_EQ(Send(2), ECAT_S_NOERROR);
  EXPECT_TRUE(received.empty());
  resendsLeft = 2;  // each answer triggers a send from inside the callback
  // Answers 1 and 2 queue frames 11 and 12 while the loop is running, and the same call delivers
  // those too.
  EXPECT_EQ(driver->DeliverPending(), 4u);
  ASSERT_EQ(received.size(), 4u);
  const uint8_t order[] = {1, 2, 11, 12};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(received[i].index, order[i]);
    EXPECT_EQ(received[i].wkc, 2);
    EXPECT_EQ(received[i].channel, 0);
  }
  tagEcatDriverStatistics s{};
  ASSERT_EQ(t->GetStatistics(t->UserData, &s), ECAT_S_NOERROR);
  EXPECT_EQ(s.framesSent, 4u);
  EXPECT_EQ(s.framesReceived, 4u);
  // Four frames of 30 bytes each.
  EXPECT_EQ(s.bytesSent, 120u);
  EXPECT_EQ(s.bytesReceived, 120u);
  ASSERT_EQ(t->ResetStatistics(t->UserData), ECAT_S_NOERROR);
  ASSERT_EQ(t->GetStatistics(t->UserData, &s), ECAT_S_NOERROR);
  EXPECT_EQ(s.framesSent, 0u);
}

TEST_F(SimDriverTest, ImmediateAnswersInsideTheSend) {
  Make(Delivery::Immediate);
  ASSERT_EQ(Send(7), ECAT_S_NOERROR);
  // The answer is already there when the send returns, without a call to DeliverPending.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].index, 7);
  EXPECT_EQ(received[0].wkc, 2);
}

TEST_F(SimDriverTest, PolledAnswersThroughTheReceiveSlot) {
  Make(Delivery::Polled);
  std::array<uint8_t, kMaxFrameSize> buffer{};
  // Non-zero start values show that an empty receive really writes the length.
  uint16_t length = 99, channel = 9;
  EXPECT_EQ(t->RecvFrame(t->UserData, buffer.data(), buffer.size(), &length, &channel), ECAT_S_NOMOREITEMS);
  EXPECT_EQ(length, 0u);
  const EcatDrvChar name[] = {'x', 0};
  ASSERT_EQ(t->Open(t->UserData, name, 1), ECAT_S_NOERROR);
  // A ring broken before the first slave: channel 1 reaches both slaves.
  ASSERT_EQ(segment->SetCable(segment->SlaveCount(), true), SimStatus::Ok);
  // The cable closing the ring goes in first, so that cutting cable 0 leaves the slaves reachable
  // from the other end.
  ASSERT_EQ(segment->SetCable(0, false), SimStatus::Ok);
  ASSERT_EQ(Send(3, 1), ECAT_S_NOERROR);
  // One byte less than the 30-byte answer. The receive that follows gets the same answer, so the
  // failed one did not use it up.
  EXPECT_EQ(t->RecvFrame(t->UserData, buffer.data(), 29, &length, &channel), ECAT_E_BUFFERSIZE);
  ASSERT_EQ(t->RecvFrame(t->UserData, buffer.data(), buffer.size(), &length, &channel), ECAT_S_NOERROR);
  EXPECT_EQ(length, 30u);
  EXPECT_EQ(channel, 1u);
  EXPECT_EQ(buffer[17], 3);
  EXPECT_EQ(Wkc(buffer.data()), 2);
  // This byte of the source address was sent as 0; the changed bit marks a frame that has passed
  // through a slave.
  EXPECT_EQ(buffer[6], 0x02);
  // Polled answers bypass the callback, although one is registered.
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(t->RecvFrame(t->UserData, buffer.data(), buffer.size(), nullptr, &channel), ECAT_E_INVALIDPOINTER);
}

TEST_F(SimDriverTest, SendsThatCannotGoOut) {
  Make(Delivery::Deferred);
  EXPECT_EQ(Send(1, 1), ECAT_E_CANTSENDFRAME);  // channel 1 not opened
  EXPECT_EQ(Send(1, 2), ECAT_E_INVALIDARG);
  EXPECT_EQ(t->SendFrame(t->UserData, nullptr, 30, 0), ECAT_E_INVALIDPOINTER);
  driver->SetLink(false);
  EXPECT_EQ(Send(1), ECAT_E_CANTSENDFRAME);
  driver->SetLink(true);
  for (std::size_t i = 0; i < SimDriver::kQueueDepth; ++i) ASSERT_EQ(Send(static_cast<uint8_t>(i)), ECAT_S_NOERROR);
  EXPECT_EQ(Send(0xFF), ECAT_E_CANTSENDFRAME);
  tagEcatDriverStatistics s{};
  ASSERT_EQ(t->GetStatistics(t->UserData, &s), ECAT_S_NOERROR);
  // The four are the unopened channel, channel 2, the link that was down and the full queue. The
  // null frame is refused without being counted.
  EXPECT_EQ(s.sendErrors, 4u);
  EXPECT_EQ(driver->DeliverPending(), SimDriver::kQueueDepth);

  // A malformed frame goes out but is lost on the segment.
  Bytes bad = Brd(5);
  // The header now claims 60 bytes while only 14 follow.
  bad[14] = 60;
  ASSERT_EQ(t->SendFrame(t->UserData, bad.data(), static_cast<uint16_t>(bad.size()), 0), ECAT_S_NOERROR);
  // The slot picked for the lost frame was never marked used.
  EXPECT_EQ(driver->Pending(), 0u);
  EXPECT_EQ(segment->Counters().invalid, 1u);
}

TEST_F(SimDriverTest, NothingArrivesAfterClose) {
  Make(Delivery::Deferred);
  ASSERT_EQ(Send(1), ECAT_S_NOERROR);
  ASSERT_EQ(t->Close(t->UserData), ECAT_S_NOERROR);
  EXPECT_EQ(driver->DeliverPending(), 0u);
  EXPECT_TRUE(received.empty());
  uint8_t opened = 1;
  ASSERT_EQ(t->IsOpened(t->UserData, &opened), ECAT_S_NOERROR);
  EXPECT_EQ(opened, 0);
  // Closing also closed the channel, so a send fails until it is opened again.
  EXPECT_EQ(Send(1), ECAT_E_CANTSENDFRAME);
}

}  // namespace
}  // namespace ecatsim
