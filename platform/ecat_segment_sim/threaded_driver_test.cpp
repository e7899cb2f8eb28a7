// The threaded driver: latency on monotonic time, polled and callback
// delivery, no callback after Close or a null callback, and two senders with
// faults at once (run under ThreadSanitizer too).
#include "ecat_segment_sim/threaded_driver.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "sim_test_frames.h"

namespace ecatsim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Bytes;
using test::MakeFrame;
using test::WkcOf;

const EcatDrvChar kName[] = {'x', 0};

// Two slaves behind a threaded driver with the given latency.
class Threaded : public ::testing::Test {
 protected:
  // splitRing: a ring broken between the two slaves, so each channel has a
  // slave of its own to answer through.
  void Make(std::chrono::nanoseconds latency, uint64_t transitionDelayNs = 0, bool splitRing = false) {
    std::array<SlaveDescription, 2> d{};
    d[0].transitionDelayNs = transitionDelayNs;
    seg = Segment::Create(d, TopologyDescription{.ring = splitRing});
    ASSERT_NE(seg, nullptr);
    if (splitRing) {
      ASSERT_EQ(seg->SetCable(1, false), SimStatus::Ok);
    }
    driver = std::make_unique<ThreadedDriver>(*seg, latency);
    t = &driver->Table();
    ASSERT_EQ(t->Open(t->UserData, kName, 0), ECAT_S_NOERROR);
  }
  void TearDown() override { driver.reset(); }
  uint32_t Send(const Bytes& f, uint16_t channel = 0) {
    Bytes copy = f;
    return t->SendFrame(t->UserData, copy.data(), static_cast<uint16_t>(copy.size()), channel);
  }
  static Bytes Probe(uint8_t index, uint8_t marker = 0) {
    Bytes f = MakeFrame({{kBrd, 0, kRegType, {0, 0}}}, index);
    f[10] = marker;
    return f;
  }
  std::unique_ptr<Segment> seg;
  std::unique_ptr<ThreadedDriver> driver;
  tagEcatDriver* t = nullptr;
};

// Collects answers from the receive thread.
struct Inbox {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Bytes> frames;
  std::vector<Clock::time_point> times;
  static void On(void* user, uint8_t* frame, uint16_t length, uint16_t) {
    auto* self = static_cast<Inbox*>(user);
    std::lock_guard<std::mutex> guard(self->lock);
    self->frames.emplace_back(frame, frame + length);
    self->times.push_back(Clock::now());
    self->changed.notify_all();
  }
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, limit, [&] { return frames.size() >= n; });
  }
};

TEST_F(Threaded, AnswersComeFromTheReceiveThreadNoEarlierThanTheLatency) {
  Make(3ms);
  Inbox inbox;
  ASSERT_EQ(t->SetCallback(t->UserData, &Inbox::On, &inbox), ECAT_S_NOERROR);
  const auto sent = Clock::now();
  ASSERT_EQ(Send(Probe(1)), ECAT_S_NOERROR);
  ASSERT_EQ(Send(Probe(2)), ECAT_S_NOERROR);
  ASSERT_TRUE(inbox.WaitFor(2));
  EXPECT_GE(inbox.times[0] - sent, 3ms);
  EXPECT_EQ(inbox.frames[0][17], 1);
  EXPECT_EQ(inbox.frames[1][17], 2);
  EXPECT_EQ(WkcOf(inbox.frames[0]), 2);
  tagEcatDriverStatistics s{};
  ASSERT_EQ(t->GetStatistics(t->UserData, &s), ECAT_S_NOERROR);
  EXPECT_EQ(s.framesSent, 2u);
  EXPECT_EQ(s.framesReceived, 2u);
}

// Whether this process may give a thread SCHED_FIFO (root, or CAP_SYS_NICE).
bool FifoAllowed() {
  bool allowed = false;
  std::thread([&] {
    sched_param param{};
    param.sched_priority = 1;
    allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  }).join();
  return allowed;
}

// The SCHED_FIFO priorities of this process's threads (0 for the others).
std::vector<int> FifoPriorities() {
  std::vector<int> priorities;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return priorities;
  while (const dirent* entry = readdir(tasks)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
    sched_param param{};
    if (tid <= 0 || sched_getparam(tid, &param) != 0) continue;
    priorities.push_back(sched_getscheduler(tid) == SCHED_FIFO ? param.sched_priority : 0);
  }
  closedir(tasks);
  return priorities;
}

// The stand-in answers ahead of the master's threads (SCHED_FIFO, 95 and
// below) as hardware does: on ordinary threads a busy machine silenced it for
// tens of milliseconds, which the master rightly takes for a bus gone. The
// receive path runs at the priority of the master's own frame receive thread.
TEST_F(Threaded, SegmentAndReceiveThreadsRunAheadWhereAllowed) {
  if (!FifoAllowed()) GTEST_SKIP() << "SCHED_FIFO is not permitted here";
  Make(0ns);
  Inbox inbox;
  ASSERT_EQ(t->SetCallback(t->UserData, &Inbox::On, &inbox), ECAT_S_NOERROR);
  ASSERT_EQ(Send(Probe(1)), ECAT_S_NOERROR);
  ASSERT_TRUE(inbox.WaitFor(1));  // both threads ran by now
  const std::vector<int> priorities = FifoPriorities();
  EXPECT_EQ(std::count(priorities.begin(), priorities.end(), ThreadedDriver::kSegmentPriority), 1);
  EXPECT_EQ(std::count(priorities.begin(), priorities.end(), ThreadedDriver::kReceivePriority), 1);
  EXPECT_GT(ThreadedDriver::kSegmentPriority, 95);
}

// Polls channel `channel` until a frame comes or five seconds pass.
uint32_t Poll(tagEcatDriver* t, std::array<uint8_t, kMaxFrameSize>& buffer, uint16_t* length, uint16_t channel) {
  uint32_t r = ECAT_S_NOMOREITEMS;
  for (auto end = Clock::now() + 5s; r == ECAT_S_NOMOREITEMS && Clock::now() < end; std::this_thread::sleep_for(100us)) {
    uint16_t c = channel;
    r = t->RecvFrame(t->UserData, buffer.data(), static_cast<uint16_t>(buffer.size()), length, &c);
  }
  return r;
}

TEST_F(Threaded, ReceiveSlotServesChannelOneAndChannelZeroWithoutCallback) {
  Make(0ns, 0, true);
  ASSERT_EQ(t->Open(t->UserData, kName, 1), ECAT_S_NOERROR);
  ASSERT_EQ(Send(Probe(4)), ECAT_S_NOERROR);
  std::array<uint8_t, kMaxFrameSize> buffer{};
  uint16_t length = 0;
  ASSERT_EQ(Poll(t, buffer, &length, 0), ECAT_S_NOERROR);
  EXPECT_EQ(length, 60u);
  EXPECT_EQ(buffer[17], 4);
  uint16_t channel = 0;
  EXPECT_EQ(t->RecvFrame(t->UserData, buffer.data(), buffer.size(), &length, &channel), ECAT_S_NOMOREITEMS);
  channel = 2;
  EXPECT_EQ(t->RecvFrame(t->UserData, buffer.data(), buffer.size(), &length, &channel), ECAT_E_INVALIDARG);
  EXPECT_EQ(t->RecvFrame(t->UserData, nullptr, 10, &length, &channel), ECAT_E_INVALIDPOINTER);

  // With a callback, channel 0 goes there and channel 1 still to the slot.
  Inbox inbox;
  ASSERT_EQ(t->SetCallback(t->UserData, &Inbox::On, &inbox), ECAT_S_NOERROR);
  ASSERT_EQ(Send(Probe(5), 1), ECAT_S_NOERROR);
  ASSERT_EQ(Send(Probe(6), 0), ECAT_S_NOERROR);
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.frames[0][17], 6);
  ASSERT_EQ(Poll(t, buffer, &length, 1), ECAT_S_NOERROR);
  EXPECT_EQ(buffer[17], 5);
  channel = 0;
  EXPECT_EQ(t->RecvFrame(t->UserData, buffer.data(), buffer.size(), &length, &channel), ECAT_S_NOMOREITEMS);
}

TEST_F(Threaded, SendsThatCannotGoOut) {
  Make(0ns);
  EXPECT_EQ(Send(Probe(1), 1), ECAT_E_CANTSENDFRAME);  // channel 1 not open
  EXPECT_EQ(Send(Probe(1), 2), ECAT_E_INVALIDARG);
  driver->SetLink(false);
  uint8_t up = 1;
  ASSERT_EQ(t->GetLinkState(t->UserData, &up), ECAT_S_NOERROR);
  EXPECT_EQ(up, 0);
  EXPECT_EQ(Send(Probe(1)), ECAT_E_CANTSENDFRAME);
}

TEST_F(Threaded, TimedTransitionsFinishOnTheSegmentsOwnClock) {
  Make(0ns, 2000000);  // 2 ms to reach Pre-Op
  Inbox inbox;
  ASSERT_EQ(t->SetCallback(t->UserData, &Inbox::On, &inbox), ECAT_S_NOERROR);
  ASSERT_EQ(Send(MakeFrame({{kApwr, 0, kRegAlControl, {kAlPreOp, 0}}})), ECAT_S_NOERROR);
  ASSERT_TRUE(inbox.WaitFor(1));
  // No more frames: the segment's clock moves on by itself.
  uint8_t state = 0;
  for (auto end = Clock::now() + 5s; state != kAlPreOp && Clock::now() < end; std::this_thread::sleep_for(1ms)) {
    driver->WithSegment([&](Segment& s) { s.Read(0, kRegAlStatus, std::span(&state, 1)); });
  }
  EXPECT_EQ(state, kAlPreOp);
}

TEST_F(Threaded, CaptureStampsAnswersAfterTheLatency) {
  Make(1ms);
  const std::string path = ::testing::TempDir() + "/ecatsim_threaded_" + std::to_string(getpid()) + ".pcap";
  ASSERT_TRUE(driver->Capture(path.c_str()));
  Inbox inbox;
  ASSERT_EQ(t->SetCallback(t->UserData, &Inbox::On, &inbox), ECAT_S_NOERROR);
  ASSERT_EQ(Send(Probe(1)), ECAT_S_NOERROR);
  ASSERT_TRUE(inbox.WaitFor(1));
  ASSERT_TRUE(driver->StopCapture());
  std::ifstream in(path, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), {});
  std::remove(path.c_str());
  ASSERT_EQ(file.size(), 24u + 2 * (16 + 60));
  auto stamp = [&](std::size_t at) {
    auto le32 = [&](std::size_t i) {
      return file[i] | (file[i + 1] << 8) | (file[i + 2] << 16) | (static_cast<uint64_t>(file[i + 3]) << 24);
    };
    return le32(at) * 1000000000u + le32(at + 4);
  };
  EXPECT_GE(stamp(24 + 16 + 60), stamp(24) + 1000000u);
  EXPECT_EQ(Bytes(file.begin() + 24 + 16 + 60 + 16, file.end()), inbox.frames[0]);
}

// A sender keeps the line busy while the main thread shuts the callback off;
// the callback notes any call that starts after the shut-off returned.
TEST_F(Threaded, NoCallbackOnceCloseOrANullCallbackReturned) {
  for (const bool useClose : {true, false}) {
    SCOPED_TRACE(useClose ? "Close" : "null callback");
    Make(0ns);
    struct Watch {
      std::atomic<bool> off{false};
      std::atomic<int> calls{0};
      std::atomic<int> late{0};
    } watch;
    auto on = [](void* user, uint8_t*, uint16_t, uint16_t) {
      auto* w = static_cast<Watch*>(user);
      if (w->off.load()) ++w->late;
      ++w->calls;
      std::this_thread::sleep_for(200us);  // widen the window for a late call
    };
    ASSERT_EQ(t->SetCallback(t->UserData, on, &watch), ECAT_S_NOERROR);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      for (uint8_t i = 0; !stop.load(); ++i) {
        Send(Probe(i));
        std::this_thread::sleep_for(50us);
      }
    });
    while (watch.calls.load() < 20) std::this_thread::sleep_for(100us);
    if (useClose) {
      ASSERT_EQ(t->Close(t->UserData), ECAT_S_NOERROR);
    } else {
      ASSERT_EQ(t->SetCallback(t->UserData, nullptr, nullptr), ECAT_S_NOERROR);
    }
    watch.off = true;
    std::this_thread::sleep_for(20ms);
    stop = true;
    sender.join();
    EXPECT_EQ(watch.late.load(), 0);
    driver.reset();
  }
}

TEST_F(Threaded, CallbackMaySendAndClose) {
  Make(0ns);
  struct State {
    tagEcatDriver* t;
    std::atomic<int> calls{0};
    std::atomic<uint32_t> sendResult{1};
    std::atomic<bool> closed{false};  // set once the second call's Close returned
  } state{t};
  auto on = [](void* user, uint8_t* frame, uint16_t length, uint16_t) {
    auto* st = static_cast<State*>(user);
    if (++st->calls == 1) {
      frame[17] = 2;
      st->sendResult = st->t->SendFrame(st->t->UserData, frame, length, 0);
    } else {
      st->t->Close(st->t->UserData);
      st->closed = true;
    }
  };
  ASSERT_EQ(t->SetCallback(t->UserData, on, &state), ECAT_S_NOERROR);
  ASSERT_EQ(Send(Probe(1)), ECAT_S_NOERROR);
  // The count rises before the callback closes: the wait is for the close.
  for (auto end = Clock::now() + 5s; !state.closed.load() && Clock::now() < end;) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(state.sendResult.load(), ECAT_S_NOERROR);
  EXPECT_EQ(state.calls.load(), 2);
  uint8_t opened = 1;
  ASSERT_EQ(t->IsOpened(t->UserData, &opened), ECAT_S_NOERROR);
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(Send(Probe(3)), ECAT_E_CANTSENDFRAME);
}

// Two senders, answer and slave faults, a reader of the segment and the
// statistics, all at once. Every answer that arrives must be one that was
// sent, whole, at most twice.
TEST_F(Threaded, TwoSendersWithFaults) {
  Make(20us);
  const FaultRule rules[] = {
      {.kind = FaultKind::Drop, .times = kAlways, .chancePpm = 50000},
      {.kind = FaultKind::Duplicate, .times = kAlways, .chancePpm = 50000},
      {.kind = FaultKind::Delay, .times = kAlways, .chancePpm = 100000, .value = 100000},
      {.kind = FaultKind::LateReuse, .times = kAlways, .chancePpm = 20000, .value = 3},
      {.kind = FaultKind::WrongChannel, .times = kAlways, .chancePpm = 50000},
      {.kind = FaultKind::PowerOff, .from = 200, .times = 100, .slave = 1},
      {.kind = FaultKind::LinkDown, .from = 500, .times = 20},
      {.kind = FaultKind::FrameLoss, .from = 700, .times = 30, .every = 3, .slave = 1},
  };
  for (const FaultRule& r : rules) ASSERT_EQ(driver->AddFault(r), SimStatus::Ok);
  driver->SeedFaults(42);
  ASSERT_EQ(t->Open(t->UserData, kName, 1), ECAT_S_NOERROR);

  constexpr int kPerSender = 1500;
  struct Tally {
    std::array<std::array<std::atomic<int>, kPerSender>, 2> seen{};
    std::atomic<int> bad{0};
    std::atomic<int> nops{0};
  } tally;
  auto on = [](void* user, uint8_t* f, uint16_t length, uint16_t channel) {
    auto* tl = static_cast<Tally*>(user);
    if (length == 60 && f[16] == kNop) {  // the frames that release held answers
      ++tl->nops;
      return;
    }
    const int sender = f[10] - 1;
    const int seq = f[17] | (f[11] << 8);
    const uint16_t wkc = static_cast<uint16_t>(f[28] | (f[29] << 8));
    if (length != 60 || f[12] != 0x88 || f[13] != 0xA4 || sender < 0 || sender > 1 || seq >= kPerSender ||
        wkc < 1 || wkc > 2 || channel > 1) {
      ++tl->bad;
      return;
    }
    ++tl->seen[static_cast<std::size_t>(sender)][static_cast<std::size_t>(seq)];
  };
  ASSERT_EQ(t->SetCallback(t->UserData, on, &tally), ECAT_S_NOERROR);

  std::atomic<int> sent{0};
  auto sendAll = [&](uint8_t marker) {
    for (int seq = 0; seq < kPerSender; ++seq) {
      Bytes f = MakeFrame({{kBrd, 0, kRegType, {0, 0}}}, static_cast<uint8_t>(seq));
      f[10] = marker;
      f[11] = static_cast<uint8_t>(seq >> 8);
      // A full queue or a link down: try again a little later.
      for (int tries = 0; tries < 1000 && Send(f, static_cast<uint16_t>(seq & 1)) != ECAT_S_NOERROR; ++tries) {
        std::this_thread::sleep_for(20us);
      }
      ++sent;
      std::this_thread::sleep_for(20us);  // a cycle of sorts, so the queues need not overflow
    }
  };
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::array<uint8_t, kMaxFrameSize> buffer{};
    while (!stop.load()) {
      // Channel 1's answers are polled, as a master does.
      uint16_t length = 0, channel = 1;
      while (t->RecvFrame(t->UserData, buffer.data(), buffer.size(), &length, &channel) == ECAT_S_NOERROR) {
        on(&tally, buffer.data(), length, 1);
      }
      tagEcatDriverStatistics s{};
      t->GetStatistics(t->UserData, &s);
      uint8_t up = 0;
      t->GetLinkState(t->UserData, &up);
      driver->WithSegment([](Segment& seg) {
        uint8_t b[2];
        seg.Read(1, kRegAlStatus, b);
      });
      std::this_thread::sleep_for(50us);
    }
  });
  std::thread a(sendAll, 1), b(sendAll, 2);
  a.join();
  b.join();
  // Frames past the end release the held answers.
  for (int i = 0; i < 8; ++i) Send(MakeFrame({{kNop, 0, 0, {0, 0}}}));
  for (auto end = Clock::now() + 10s; driver->InFlight() > 0 && Clock::now() < end;) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(5ms);  // the reader's last round
  stop = true;
  reader.join();
  EXPECT_EQ(driver->InFlight(), 0u);
  std::array<uint8_t, kMaxFrameSize> buffer{};
  uint16_t length = 0, channel = 1;
  while (t->RecvFrame(t->UserData, buffer.data(), buffer.size(), &length, &channel) == ECAT_S_NOERROR) {
    on(&tally, buffer.data(), length, 1);
  }
  tagEcatDriverStatistics stats{};
  ASSERT_EQ(t->GetStatistics(t->UserData, &stats), ECAT_S_NOERROR);
  driver.reset();  // no callback after this

  int arrived = 0, twice = 0, handed = 0;
  for (auto& perSender : tally.seen) {
    for (auto& n : perSender) {
      EXPECT_LE(n.load(), 2);
      arrived += n.load() > 0 ? 1 : 0;
      twice += n.load() == 2 ? 1 : 0;
      handed += n.load();
    }
  }
  EXPECT_EQ(tally.bad.load(), 0);
  // What the driver counts as received is exactly what reached the master.
  EXPECT_EQ(stats.framesReceived, static_cast<uint32_t>(handed + tally.nops.load()));
  EXPECT_GT(arrived, 0);
  EXPECT_LT(arrived, 2 * kPerSender);  // some were dropped or lost
  EXPECT_GT(twice, 0);
}

}  // namespace
}  // namespace ecatsim
