// Built-in frame driver over a fake device layer that records every call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ecat_osal_driver.h"
#include "qel_test_support/ecat_failing_memory.h"

namespace {

// Exercises a driver item through its function table while a fake stands in for the device calls
// and keeps what they were given. The fixture installs the fake, looks up a fresh item and deletes
// it afterwards, so a test sets results in the fake, calls the table and compares. Receive tests
// hand frames in with Push; the driver's thread picks them up in FakeRead and passes them to
// OnFrame, which stores them in a Received the test waits on. The lookup test at the end runs
// without the fixture.
std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }
const EcatDrvChar* Name(const std::u16string& text) { return reinterpret_cast<const EcatDrvChar*>(text.c_str()); }

// ---- Fake device layer ----

struct Fake {
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::string> entries;
  bool listFails = false;
  int openResult = 100;  // next descriptor; negative: open fails
  int ioctlResult = 0;
  ssize_t writeResult = 60;
  std::deque<std::vector<uint8_t>> frames;  // channel 0 frames for reads
  int readErrors = 0;                       // next reads that fail
  std::vector<std::string> calls;
  std::vector<std::string> opened;  // paths
  std::vector<int> closed;
  // Filled by blocking reads only, so its size tells whether one receive thread or several did the
  // waiting.
  std::set<std::thread::id> waitingReaders;
  EcatDrvFrameDescriptor lastDescriptor{};
  size_t lastWriteCount = 0;

  // Wakes a reader blocked in FakeRead at once instead of leaving it to the end of its 10 ms wait.
  void Push(std::vector<uint8_t> frame) {
    std::lock_guard<std::mutex> guard(lock);
    frames.push_back(std::move(frame));
    arrived.notify_all();
  }
};
// The layer's functions are plain function pointers without a context argument, so they reach the
// current test's fake through this global.
Fake* g_fake = nullptr;

int FakeList(void (*each)(const char*, void*), void* context) {
  if (g_fake->listFails) {
    errno = EACCES;
    return -1;
  }
  for (const std::string& entry : g_fake->entries) each(entry.c_str(), context);
  return 0;
}
int FakeOpen(const char* path, int flags) {
  std::lock_guard<std::mutex> guard(g_fake->lock);
  g_fake->calls.push_back(std::string("open ") + path + (flags == O_RDWR ? " O_RDWR" : " other"));
  g_fake->opened.push_back(path);
  // Successful opens hand out consecutive numbers, 100 and then 101 from the start value, so a
  // test can tell by number which channel was closed.
  return g_fake->openResult < 0 ? -1 : g_fake->openResult++;
}
int FakeIoctl(int fd, unsigned long request, unsigned long argument) {
  std::lock_guard<std::mutex> guard(g_fake->lock);
  char text[64];
  snprintf(text, sizeof text, "ioctl %d %#lx %lu", fd, request, argument);
  g_fake->calls.push_back(text);
  return g_fake->ioctlResult;
}
ssize_t FakeWrite(int, const void* descriptor, size_t count) {
  std::lock_guard<std::mutex> guard(g_fake->lock);
  // Copies the descriptor during the call because the record need not outlive it. The frame
  // address inside is kept as a value and not followed.
  memcpy(&g_fake->lastDescriptor, descriptor, sizeof g_fake->lastDescriptor);
  g_fake->lastWriteCount = count;
  return g_fake->writeResult;
}
ssize_t FakeRead(int, void* buffer, size_t size, int mode) {
  std::unique_lock<std::mutex> guard(g_fake->lock);
  // A blocking read waits at most 10 ms and then reports no frame, which returns control to the
  // driver's thread regularly. Only polled reads are logged; logging the repeated blocking ones
  // would make the call list depend on timing.
  if (mode == 1) {
    g_fake->waitingReaders.insert(std::this_thread::get_id());
    g_fake->arrived.wait_for(guard, std::chrono::milliseconds(10),
                             [] { return !g_fake->frames.empty() || g_fake->readErrors > 0; });
  } else {
    g_fake->calls.push_back("read mode 0");
  }
  // A pending error is used up before a queued frame is looked at, so the frame stays for the next
  // read.
  if (g_fake->readErrors > 0) {
    --g_fake->readErrors;
    return -1;
  }
  if (g_fake->frames.empty()) return 0;
  std::vector<uint8_t> frame = std::move(g_fake->frames.front());
  g_fake->frames.pop_front();
  // The frame has already left the queue here, so one that does not fit is lost and reported as a
  // read error.
  if (frame.size() > size) return -1;
  memcpy(buffer, frame.data(), frame.size());
  return static_cast<ssize_t>(frame.size());
}
int FakeClose(int fd) {
  std::lock_guard<std::mutex> guard(g_fake->lock);
  g_fake->closed.push_back(fd);
  return 0;
}
const EcatDrvDeviceLayer kFakeLayer = {FakeList, FakeOpen, FakeIoctl, FakeWrite, FakeRead, FakeClose};

// Each test gets its own key, so items never carry state between tests.
uint32_t g_nextKey = 1000;

class DriverTest : public ::testing::Test {
 protected:
  // The fake and its layer go in before the lookup, so the new item works on the fake from its
  // first call. The missing INI file and the cleared variable leave the receive priority at its
  // default of 93 unless a test sets one.
  void SetUp() override {
    g_fake = &fake_;
    EcatDrvSetDeviceLayer(&kFakeLayer);
    unsetenv("ECAT_NETDRV_PRIORITY");
    setenv("ECAT_MASTER_INI_FILE", "/nonexistent/qel-test.ini", 1);
    ASSERT_EQ(EcatDrvLookup(g_nextKey++, &table_), ECAT_S_NOERROR);
    ASSERT_NE(table_, nullptr);
    user_ = table_->UserData;
  }
  // The delete comes first because it closes what the test left open, and those calls still go
  // through g_fake. The layer may be changed only once no item is open.
  void TearDown() override {
    EXPECT_EQ(EcatDrvDelete(user_), ECAT_S_NOERROR);
    EcatDrvSetDeviceLayer(nullptr);
    g_fake = nullptr;
  }
  // The temporary UTF-16 string lives until the end of the full expression, so the pointer stays
  // valid for the whole driver call but not beyond it.
  uint32_t Open(const char* name, uint16_t channel) { return table_->Open(user_, Name(U16(name)), channel); }
  tagEcatDriverStatistics Statistics() {
    tagEcatDriverStatistics statistics;
    // The fill pattern makes a field that GetStatistics fails to write show up as 0xA5A5A5A5
    // instead of passing for a zero counter.
    memset(&statistics, 0xA5, sizeof statistics);
    EXPECT_EQ(table_->GetStatistics(user_, &statistics), ECAT_S_NOERROR);
    return statistics;
  }

  Fake fake_;
  tagEcatDriver* table_ = nullptr;
  void* user_ = nullptr;
};

TEST_F(DriverTest, ListsOnlyAdapterEntriesWithinTheBuffers) {
  struct Case {
    std::vector<std::string> entries;
    std::vector<std::string> listed;
  } cases[] = {
      {{"qel_", "qel_eth0", "qelx_a", ".", "tty0"}, {"qel_eth0"}},
      // 15 characters fit, 16 are skipped.
      {{"qel_0123456789a", "qel_0123456789ab"}, {"qel_0123456789a"}},
      {{"qel_0", "qel_1", "qel_2", "qel_3", "qel_4", "qel_5", "qel_6", "qel_7", "qel_8", "qel_9", "qel_10"},
       {"qel_0", "qel_1", "qel_2", "qel_3", "qel_4", "qel_5", "qel_6", "qel_7", "qel_8"}},
  };
  // The last case offers eleven matching names and expects the first nine in folder order, the
  // limit of one listing.
  for (const Case& c : cases) {
    fake_.entries = c.entries;
    EcatDrvChar** names = nullptr;
    // The odd start value shows that the driver writes the count itself; the failing listing below
    // must likewise turn 77 into 0.
    uint16_t count = 77;
    ASSERT_EQ(table_->GetAdaptersList(table_, &names, &count), ECAT_S_NOERROR);
    ASSERT_EQ(count, c.listed.size());
    for (size_t i = 0; i < count; ++i)
      EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(names[i])), U16(c.listed[i]));
  }
  // An unreadable folder is reported as having no items, not as a failed system call.
  fake_.listFails = true;
  EcatDrvChar** names = nullptr;
  uint16_t count = 77;
  EXPECT_EQ(table_->GetAdaptersList(table_, &names, &count), ECAT_S_NOMOREITEMS);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(table_->GetAdaptersList(table_, nullptr, &count), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(table_->GetAdaptersList(table_, &names, nullptr), ECAT_E_INVALIDPOINTER);
}

TEST_F(DriverTest, OpenAttachesTheDeviceOfTheName) {
  ASSERT_EQ(Open("qel_eth0", 0), ECAT_S_NOERROR);
  // The attach must follow the open, since it works on the descriptor that the open returned, here
  // 100.
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"open /dev/qel_eth0 O_RDWR", "ioctl 100 0x4004e565 0"}));
  uint8_t opened = 0;
  EXPECT_EQ(table_->IsOpened(user_, &opened), ECAT_S_NOERROR);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(table_->IsOpened(user_, nullptr), ECAT_E_INVALIDPOINTER);
  // A second open of an open channel keeps its descriptor.
  EXPECT_EQ(Open("qel_eth0", 0), ECAT_E_INVALIDARG);
  // The refusal comes before the device is touched: the path list still holds the single first
  // open.
  EXPECT_EQ(fake_.opened.size(), 1u);
}

TEST_F(DriverTest, OpenFailuresCloseTheChannelsButKeepTheItem) {
  // Refused attach.
  // The diagnostics go to stderr, and name the adapter and what one must be.
  fake_.ioctlResult = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Open("qel_eth0", 0), ECAT_E_SYSCALL);
  std::string said = testing::internal::GetCapturedStderr();
  // rfind with start position 0 matches only at the beginning, so comparing with 0 is a prefix
  // test; the text after the prefix is left open.
  EXPECT_EQ(said.rfind("attach network device failed\nAdapter 'qel_eth0' was refused by the frame driver: ", 0), 0u)
      << said;
  // The open had succeeded before the attach was refused, so descriptor 100 must be given back or
  // it would leak.
  EXPECT_EQ(fake_.closed, std::vector<int>{100});
  // Failed open.
  fake_.ioctlResult = 0;
  fake_.openResult = -1;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(Open("qel_eth0", 0), ECAT_E_SYSCALL);
  said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(said.rfind("open /dev/qel_eth0 fail, -1\nAdapter 'qel_eth0' ", 0), 0u) << said;
  EXPECT_NE(said.find("a device /dev/qel_<name> of the kernel frame driver"), std::string::npos) << said;
  // Null arguments.
  testing::internal::CaptureStderr();
  EXPECT_EQ(table_->Open(nullptr, Name(U16("qel_eth0")), 0), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(table_->Open(user_, nullptr, 0), ECAT_E_INVALIDPOINTER);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ecat_open error"), std::string::npos);

  // A failed second open after a good first one, then the master's close and
  // reuse of the same table: the item is still there (ASan checks).
  fake_.openResult = 200;
  ASSERT_EQ(Open("qel_eth0", 0), ECAT_S_NOERROR);
  fake_.openResult = -1;
  testing::internal::CaptureStdout();
  // Failing on channel 1 also closes channel 0, which was open and working, so IsOpened reports 0
  // for the whole item afterwards.
  EXPECT_EQ(Open("qel_eth1", 1), ECAT_E_SYSCALL);
  testing::internal::GetCapturedStdout();
  uint8_t opened = 1;
  EXPECT_EQ(table_->IsOpened(user_, &opened), ECAT_S_NOERROR);
  EXPECT_EQ(opened, 0);
  // Closing an item that has nothing open succeeds, so a caller may close after a failed open
  // without checking first.
  EXPECT_EQ(table_->Close(user_), ECAT_S_NOERROR);
  fake_.openResult = 300;
  EXPECT_EQ(Open("qel_eth0", 0), ECAT_S_NOERROR);
  tagEcatDriver* again = nullptr;
  // SetUp raised g_nextKey after using it, so one less is this test's own key, and the lookup must
  // find the existing item.
  ASSERT_EQ(EcatDrvLookup(g_nextKey - 1, &again), ECAT_S_NOERROR);
  EXPECT_EQ(again, table_);
}

TEST_F(DriverTest, UnsafeNamesAndChannelsOpenNothing) {
  // Among the length cases, qel_ lacks the one further character it needs, and qel_abcdefg has 11
  // characters where 10 are allowed.
  const std::u16string bad[] = {
      u"watchdog", u"../x", u"qel_../x", u"qel_a..b", u"qel_", u"qel_abcdefg", u"qel_a/b", u"qel_a b",
      std::u16string(u"qel_a") + char16_t(0x012F) + u"x",  // low byte '/'
      std::u16string(u"qel_") + char16_t(0x00E9), u"QEL_eth0", u"",
  };
  for (const std::u16string& name : bad) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(table_->Open(user_, Name(name), 0), ECAT_E_INVALIDARG) << std::string(name.begin(), name.end());
    // Printed without control characters or bytes past ASCII.
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.rfind("Adapter '", 0), 0u) << said;
    EXPECT_NE(said.find("' is no adapter name: "), std::string::npos) << said;
    EXPECT_TRUE(std::all_of(said.begin(), said.end(), [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); }))
        << said;
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(Open("eth0", 0), ECAT_E_INVALIDARG);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Adapter 'eth0' is no adapter name: an adapter is a device /dev/qel_<name> of the kernel frame driver, "
            "named qel_<name> (at most 10 characters, EcatGetAdapterList lists them).\n");
  EXPECT_EQ(Open("qel_eth0", 2), ECAT_E_INVALIDARG);
  // Neither the bad names nor channel 2 led to an open or ioctl, so the checks run before the
  // first device call.
  EXPECT_TRUE(fake_.calls.empty());
  // The longest accepted name, with every allowed kind of character.
  EXPECT_EQ(Open("qel_aZ9_-.", 0), ECAT_S_NOERROR);
  EXPECT_EQ(fake_.opened, std::vector<std::string>{"/dev/qel_aZ9_-."});
}

TEST_F(DriverTest, SendRewritesTheAddressesAndHandsTheFrameOver) {
  ASSERT_EQ(Open("qel_eth0", 0), ECAT_S_NOERROR);
  uint8_t frame[60];
  // Bytes count up from 1, so an untouched byte i still holds i + 1 and a rewritten one stands
  // out.
  for (size_t i = 0; i < sizeof frame; ++i) frame[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(table_->SendFrame(user_, frame, sizeof frame, 0), ECAT_S_NOERROR);
  // The driver writes into the caller's buffer: bytes 0 to 5, the destination, become broadcast,
  // and bytes 6 to 11, the source, become zero. From byte 12, the EtherType, the frame stays as it
  // was.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(frame[i], 0xFF);
  for (int i = 6; i < 12; ++i) EXPECT_EQ(frame[i], 0x00);
  for (size_t i = 12; i < sizeof frame; ++i) EXPECT_EQ(frame[i], i + 1);
  // The count given to write is 3 although the frame has 60 bytes; the real length travels in the
  // descriptor.
  EXPECT_EQ(fake_.lastWriteCount, 3u);
  EXPECT_EQ(fake_.lastDescriptor.zero, 0u);
  EXPECT_EQ(fake_.lastDescriptor.length, sizeof frame);
  EXPECT_EQ(fake_.lastDescriptor.frame, frame);  // no copy

  fake_.writeResult = 0;
  EXPECT_EQ(table_->SendFrame(user_, frame, sizeof frame, 0), ECAT_E_CANTSENDFRAME);
  fake_.writeResult = -1;  // a failing write is no frame taken either
  EXPECT_EQ(table_->SendFrame(user_, frame, sizeof frame, 0), ECAT_E_CANTSENDFRAME);
  // Both refused writes count as send errors, the one returning 0 and the one returning -1, while
  // framesSent keeps the single success.
  EXPECT_EQ(Statistics().sendErrors, 2u);
  EXPECT_EQ(Statistics().framesSent, 1u);
  // Too short for the address rewrite, bad channel, closed channel.
  EXPECT_EQ(table_->SendFrame(user_, frame, 13, 0), ECAT_E_INVALIDARG);
  EXPECT_EQ(table_->SendFrame(user_, frame, sizeof frame, 2), ECAT_E_INVALIDARG);
  EXPECT_EQ(table_->SendFrame(user_, nullptr, sizeof frame, 0), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(table_->SendFrame(user_, frame, sizeof frame, 1), ECAT_E_CANTSENDFRAME);
  // Of the four refusals above only the send on the closed channel 1 raises the counter, from 2 to
  // 3. Invalid arguments leave it alone.
  EXPECT_EQ(Statistics().sendErrors, 3u);
}

TEST_F(DriverTest, PolledReceiveUsesModeZero) {
  ASSERT_EQ(Open("qel_eth0", 0), ECAT_S_NOERROR);
  uint8_t buffer[1514];
  uint16_t length = 0, channel = 0;
  EXPECT_EQ(table_->RecvFrame(user_, buffer, sizeof buffer, &length, &channel), ECAT_E_CANTRECVFRAME);
  EXPECT_EQ(fake_.calls.back(), "read mode 0");
  // An empty poll and a failed read return the same code to the caller; only the failed read is
  // counted as a receive error.
  EXPECT_EQ(Statistics().receiveErrors, 0u);
  fake_.readErrors = 1;
  EXPECT_EQ(table_->RecvFrame(user_, buffer, sizeof buffer, &length, &channel), ECAT_E_CANTRECVFRAME);
  EXPECT_EQ(Statistics().receiveErrors, 1u);
  fake_.Push(std::vector<uint8_t>(64, 0x5A));
  EXPECT_EQ(table_->RecvFrame(user_, buffer, sizeof buffer, &length, &channel), ECAT_S_NOERROR);
  EXPECT_EQ(length, 64);
  EXPECT_EQ(buffer[63], 0x5A);
  // Room for less than a whole frame, or a bad channel: the device is not asked.
  const size_t reads = fake_.calls.size();
  // The minimum room is 1514 bytes, so 1513 misses it by one. Polled reads are logged, which lets
  // the unchanged call count prove that the device was not asked.
  EXPECT_EQ(table_->RecvFrame(user_, buffer, 1513, &length, &channel), ECAT_E_INVALIDARG);
  // The channel variable is also an input: its value on entry selects the channel to read, so it
  // must be set before each call.
  channel = 2;
  EXPECT_EQ(table_->RecvFrame(user_, buffer, sizeof buffer, &length, &channel), ECAT_E_INVALIDARG);
  EXPECT_EQ(table_->RecvFrame(user_, buffer, sizeof buffer, nullptr, &channel), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(fake_.calls.size(), reads);
}

TEST_F(DriverTest, StatisticsSumBothChannelsSinceTheLastReset) {
  ASSERT_EQ(Open("qel_eth0", 0), ECAT_S_NOERROR);
  uint8_t frame[60] = {};
  ASSERT_EQ(table_->SendFrame(user_, frame, sizeof frame, 0), ECAT_S_NOERROR);
  // Every successful open starts the statistics anew; channel 0 stays open.
  ASSERT_EQ(Open("qel_eth1", 1), ECAT_S_NOERROR);
  const uint32_t zero[11] = {};
  tagEcatDriverStatistics statistics = Statistics();
  // The frame sent before the second open is gone from the counters, although channel 0 kept its
  // descriptor and can send again at once.
  EXPECT_EQ(memcmp(&statistics, zero, sizeof zero), 0);
  ASSERT_EQ(table_->SendFrame(user_, frame, sizeof frame, 0), ECAT_S_NOERROR);
  ASSERT_EQ(table_->SendFrame(user_, frame, sizeof frame, 1), ECAT_S_NOERROR);
  fake_.Push(std::vector<uint8_t>(64, 1));
  uint8_t buffer[1514];
  uint16_t length = 0, channel = 0;
  ASSERT_EQ(table_->RecvFrame(user_, buffer, sizeof buffer, &length, &channel), ECAT_S_NOERROR);
  statistics = Statistics();
  // One received frame of 64 bytes and two sent frames of 60 bytes, one per channel, give 1, 2, 64
  // and 2 x 60 = 120 in fields 1 to 4.
  const uint32_t expected[11] = {0, 1, 2, 64, 120, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(&statistics, expected, sizeof expected), 0);
  ASSERT_EQ(table_->ResetStatistics(user_), ECAT_S_NOERROR);
  statistics = Statistics();
  EXPECT_EQ(memcmp(&statistics, zero, sizeof zero), 0);
  ASSERT_EQ(table_->SendFrame(user_, frame, sizeof frame, 0), ECAT_S_NOERROR);
  EXPECT_EQ(Statistics().framesSent, 1u);
  // Reopening after a close starts from nothing.
  ASSERT_EQ(table_->Close(user_), ECAT_S_NOERROR);
  ASSERT_EQ(Open("qel_eth0", 0), ECAT_S_NOERROR);
  statistics = Statistics();
  EXPECT_EQ(memcmp(&statistics, zero, sizeof zero), 0);
  EXPECT_EQ(table_->GetStatistics(user_, nullptr), ECAT_E_INVALIDPOINTER);
}

// Collects what the callback saw. OnFrame fills it on the receive thread under the lock, and it
// must outlive its use as callback context, so the tests close the item or replace the callback
// before it goes away.
struct Received {
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint16_t> channels;
  std::thread::id thread;
  int policy = -1;
  int priority = -1;
  const char* tag = "";
  std::vector<std::string> tags;

  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate also covers frames that arrived before the wait began, and the limit of 10
    // seconds turns a lost frame into a failed test instead of a hang.
    return arrived.wait_for(guard, std::chrono::seconds(10), [&] { return frames.size() >= count; });
  }
};

void OnFrame(void* user, uint8_t* frame, uint16_t length, uint16_t channel) {
  auto* received = static_cast<Received*>(user);
  struct sched_param param;
  int policy = 0;
  // Runs on the delivering thread, so this reads the policy and priority in force there, not those
  // of the test's thread.
  pthread_getschedparam(pthread_self(), &policy, &param);
  std::lock_guard<std::mutex> guard(received->lock);
  received->frames.emplace_back(frame, frame + length);
  received->channels.push_back(channel);
  received->thread = std::this_thread::get_id();
  received->policy = policy;
  received->priority = param.sched_priority;
  received->tags.push_back(received->tag);
  received->arrived.notify_all();
}

TEST_F(DriverTest, ReceiveThreadDeliversChannelZeroFrames) {
  ASSERT_EQ(Open("qel_eth0", 0), ECAT_S_NOERROR);
  ASSERT_EQ(Open("qel_eth1", 1), ECAT_S_NOERROR);
  Received first, second;
  first.tag = "first";
  second.tag = "second";
  ASSERT_EQ(table_->SetCallback(user_, OnFrame, &first), ECAT_S_NOERROR);
  fake_.Push({1, 2, 3});
  ASSERT_TRUE(first.WaitFor(1));
  EXPECT_EQ(first.frames[0], (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(first.channels[0], 0);
  EXPECT_NE(first.thread, std::this_thread::get_id());
  // A second call replaces the callback, the thread stays the same.
  ASSERT_EQ(table_->SetCallback(user_, OnFrame, &second), ECAT_S_NOERROR);
  // SetCallback has returned by now, so the frame belongs to the new context; if it still went to
  // the old one, the wait below would run out.
  fake_.Push({4, 5});
  ASSERT_TRUE(second.WaitFor(1));
  EXPECT_EQ(second.tags, std::vector<std::string>{"second"});
  {
    std::lock_guard<std::mutex> guard(fake_.lock);
    // Two channels are open and SetCallback ran twice, yet a single thread has done the blocking
    // reads. The lock is needed because that thread keeps inserting its id.
    EXPECT_EQ(fake_.waitingReaders.size(), 1u);
  }
  {
    std::lock_guard<std::mutex> guard(fake_.lock);
    fake_.readErrors = 1;
    // The reader's wait also ends on a pending error, so the notification lets it fail promptly.
    fake_.arrived.notify_all();
  }
  // The driver counts the error only after FakeRead has returned, so the test polls for up to 1000
  // steps of about 1 ms.
  for (int i = 0; i < 1000 && Statistics().receiveErrors == 0; ++i) usleep(1000);
  EXPECT_EQ(Statistics().receiveErrors, 1u);
  EXPECT_EQ(Statistics().framesReceived, 2u);
  EXPECT_EQ(table_->SetCallback(user_, nullptr, nullptr), ECAT_E_INVALIDPOINTER);

  // Close joins the thread and closes both descriptors.
  ASSERT_EQ(table_->Close(user_), ECAT_S_NOERROR);
  // The descriptors go in channel order, 100 for channel 0 and then 101 for channel 1.
  EXPECT_EQ(fake_.closed, (std::vector<int>{100, 101}));
  uint8_t flag = 0;
  // The link state still reads 1 here, after the close, so it does not depend on an open channel.
  EXPECT_EQ(table_->GetLinkState(user_, &flag), ECAT_S_NOERROR);
  EXPECT_EQ(flag, 1);
  flag = 0;
  EXPECT_EQ(table_->IsAvailable(table_, &flag), ECAT_S_NOERROR);
  EXPECT_EQ(flag, 1);
}

TEST_F(DriverTest, ReceivePriorityComesFromIniThenEnvironment) {
  char path[] = "/tmp/qel_drv_ini_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique file name is wanted; the stream below opens the file again by path to write
  // it.
  close(fd);
  {
    std::ofstream ini(path);
    ini << "[QELMaster]\nDrvRxPriority=70\n";
  }
  struct Case {
    const char* variable;
    const char* ini;
    int priority;
  } cases[] = {{"80", path, 70}, {"80", "/nonexistent/qel.ini", 80}, {nullptr, "/nonexistent/qel.ini", 93}};
  for (const Case& c : cases) {
    if (c.variable != nullptr)
      setenv("ECAT_NETDRV_PRIORITY", c.variable, 1);
    else
      unsetenv("ECAT_NETDRV_PRIORITY");
    setenv("ECAT_MASTER_INI_FILE", c.ini, 1);
    ASSERT_EQ(Open("qel_eth0", 0), ECAT_S_NOERROR);
    Received received;
    ASSERT_EQ(table_->SetCallback(user_, OnFrame, &received), ECAT_S_NOERROR);
    fake_.Push({9});
    // The priority reads -1 until the receive thread has chosen it, so the test first waits for a
    // delivered frame, which proves that the choice was made.
    ASSERT_TRUE(received.WaitFor(1));
    EXPECT_EQ(EcatDrvItemRxPriority(user_), c.priority);
    // Without real-time rights the thread only warns and keeps its policy.
    if (received.policy == SCHED_FIFO) {
      EXPECT_EQ(received.priority, c.priority);
    }
    // Closing ends the receive thread, so the next case starts a new one that picks its priority
    // from the new settings. It also has to happen before received goes out of scope.
    ASSERT_EQ(table_->Close(user_), ECAT_S_NOERROR);
  }
  unlink(path);
}

TEST(DriverLookup, OneItemPerKeyAndFailuresGiveNoTable) {
  tagEcatDriver* a = nullptr;
  tagEcatDriver* b = nullptr;
  tagEcatDriver* c = nullptr;
  ASSERT_EQ(EcatDrvLookup(0, &a), ECAT_S_NOERROR);
  ASSERT_EQ(EcatDrvLookup(0, &b), ECAT_S_NOERROR);
  EXPECT_EQ(a, b);
  ASSERT_EQ(EcatDrvLookup(7, &b), ECAT_S_NOERROR);
  ASSERT_EQ(EcatDrvLookup(7, &c), ECAT_S_NOERROR);
  EXPECT_EQ(b, c);
  EXPECT_NE(a, b);
  // Checked on the key-0 item, whose table a caller gets without having opened an adapter.
  EXPECT_TRUE(EcatDrvTableIsComplete(a));
  EXPECT_EQ(b->UserData != nullptr && b->UserData != a->UserData, true);

  // Starts out as a valid table so that the null afterwards must come from the failed lookup.
  tagEcatDriver* failed = b;
  EcatTestFailAllocations(0, 1);
  EXPECT_EQ(EcatDrvLookup(8, &failed), ECAT_E_NOMEMORY);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(EcatDrvLookup(8, nullptr), ECAT_E_INVALIDPOINTER);

  int foreign = 0;
  EXPECT_EQ(EcatDrvDelete(nullptr), ECAT_E_INVALIDPOINTER);
  EXPECT_EQ(EcatDrvDelete(&foreign), ECAT_E_INVALIDARG);
  void* item = b->UserData;
  EXPECT_EQ(EcatDrvDelete(item), ECAT_S_NOERROR);
  EXPECT_EQ(EcatDrvDelete(item), ECAT_E_INVALIDARG);  // already gone, not touched
  EXPECT_EQ(EcatDrvDelete(a->UserData), ECAT_S_NOERROR);     // key 0 only closes
  // The key-0 item outlived its delete, so the lookup gives back the same table, whereas the item
  // of key 7 was freed.
  ASSERT_EQ(EcatDrvLookup(0, &b), ECAT_S_NOERROR);
  EXPECT_EQ(a, b);
  ASSERT_EQ(EcatDrvLookup(9, &c), ECAT_S_NOERROR);
  EcatDrvDeleteAll();  // frees key 9; ASan reports a leak otherwise
}

}  // namespace
