#include "host_os/qel_osal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

TEST(HostOsMemory, FailureHookFailsExactlyTheNextNAllocations) {
  QelOsalTestFailNextAllocations(3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(QelOsalMemAlloc(16), nullptr) << i;
  void* p = QelOsalMemAlloc(16);
  ASSERT_NE(p, nullptr);
  QelOsalMemFree(p);
}

TEST(HostOsMemory, ZeroSizeGivesADistinctBlock) {
  void* a = QelOsalMemAlloc(0);
  void* b = QelOsalMemAlloc(0);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(a, b);
  QelOsalMemFree(a);
  QelOsalMemFree(b);
  QelOsalMemFree(nullptr);
}

TEST(HostOsFile, ReadsAFileInPiecesUntilZero) {
  char path[] = "/tmp/host_os_testXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text(3000, 'g');
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);

  void* f = QelOsalFileOpen(path, "rb");
  ASSERT_NE(f, nullptr);
  std::string got;
  char buf[1024];
  int32_t n;
  while ((n = QelOsalFileRead(f, buf, sizeof buf)) > 0) got.append(buf, n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(got, text);
  EXPECT_EQ(QelOsalFileClose(f), 0);
  std::remove(path);

  EXPECT_EQ(QelOsalFileOpen("/nonexistent/dir/file", "rb"), nullptr);
  EXPECT_LT(QelOsalFileRead(nullptr, buf, 1), 0);
  EXPECT_LT(QelOsalFileClose(nullptr), 0);
}

TEST(HostOsMemory, FailsTheAllocationAfterTheSkippedOnesAndCountsLiveBlocks) {
  const int64_t live = QelOsalTestLiveAllocations();
  QelOsalTestFailAllocationAfter(2);
  void* a = QelOsalMemAlloc(8);
  void* b = QelOsalMemAlloc(8);
  EXPECT_EQ(QelOsalMemAlloc(8), nullptr);
  void* c = QelOsalMemAlloc(8);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(QelOsalTestLiveAllocations(), live + 3);
  QelOsalMemFree(a);
  QelOsalMemFree(b);
  QelOsalMemFree(c);
  QelOsalMemFree(nullptr);
  EXPECT_EQ(QelOsalTestLiveAllocations(), live);

  // Arming and disarming again leaves every allocation intact.
  QelOsalTestFailAllocationAfter(0);
  QelOsalTestFailNextAllocations(0);
  void* d = QelOsalMemAlloc(8);
  EXPECT_NE(d, nullptr);
  QelOsalMemFree(d);
}

TEST(HostOsFile, InjectedReadFailuresComeFirst) {
  void* f = QelOsalFileOpen("/dev/zero", "rb");
  ASSERT_NE(f, nullptr);
  char buf[4];
  QelOsalTestFailNextReads(2);
  EXPECT_EQ(QelOsalFileRead(f, buf, sizeof buf), -1);
  EXPECT_EQ(QelOsalFileRead(f, buf, sizeof buf), -1);
  EXPECT_EQ(QelOsalFileRead(f, buf, sizeof buf), 4);
  EXPECT_EQ(QelOsalFileClose(f), 0);
}
