// Two FoE clients on their own threads, one blocking and one polling in
// no-wait mode, each writing and reading back a file of its slave while the
// test thread plays the mailbox thread; the ring and the transfer state are
// shared under "ECAT_FOE_LOCK" only.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mailbox/ecatmailbox/ecatmailbox_simbus.h"
#include "mailbox/ecatmailbox/ecatmailbox_test_helpers.h"
#include "mailbox/ecatmailbox/foe/ecatmailboxfoe.h"

namespace {

using ecat_mailbox_test::FoESet;
using Bytes = std::vector<uint8_t>;

// A call of a no-wait transfer until it stops answering 9.
template <typename Call>
uint32_t Poll(Call call) {
  uint32_t r = 9;
  while ((r = call()) == 9) std::this_thread::yield();
  return r;
}

// Writes the file, reads it back into *back; the first failure's code.
uint32_t RoundTrip(EcatMaster* master, uint16_t slave, uint32_t mode, const Bytes& file, Bytes* back) {
  uint32_t r = EcatMasterFoEOpen(master, slave, "image.bin", 0, ECAT_FOE_FLAG_WRITE | mode);
  std::size_t done = 0;
  while (r == 0 && done < file.size()) {
    uint32_t n = static_cast<uint32_t>(file.size() - done);
    r = Poll([&] {
      n = static_cast<uint32_t>(file.size() - done);
      return EcatMasterFoEWrite(master, slave, file.data() + done, &n);
    });
    done += n;
  }
  if (r == 0) r = Poll([&] { return EcatMasterFoEClose(master, slave); });
  if (r == 0) r = Poll([&] { return EcatMasterFoEOpen(master, slave, "image.bin", 0, ECAT_FOE_FLAG_READ | mode); });
  while (r == 0) {
    uint8_t buffer[200];
    uint32_t n = sizeof buffer;
    r = Poll([&] {
      n = sizeof buffer;
      return EcatMasterFoERead(master, slave, buffer, &n);
    });
    if (r != 0 || n == 0) break;
    back->insert(back->end(), buffer, buffer + n);
  }
  return r != 0 ? r : Poll([&] { return EcatMasterFoEClose(master, slave); });
}

TEST(FoEThreads, BlockingAndNoWaitClientsAgainstTheMailboxThread) {
  ecat_mailbox_test::SimBus bus(2, FoESet(), ECAT_MBX_TYPE_FOE);
  ASSERT_TRUE(bus.Ready());
  Bytes files[2];
  Bytes back[2];
  uint32_t results[2] = {0xDEAD, 0xDEAD};
  for (int i = 0; i < 2; ++i) {
    files[i].resize(3000 + 517 * i);
    for (std::size_t b = 0; b < files[i].size(); ++b) files[i][b] = static_cast<uint8_t>(b * (i + 3));
  }
  std::atomic<int> done{0};
  std::vector<std::thread> clients;
  for (uint16_t i = 0; i < 2; ++i) {
    clients.emplace_back([&, i] {
      results[i] = RoundTrip(bus.Master(), i, i == 0 ? 0u : ECAT_FOE_FLAG_NOWAIT, files[i], &back[i]);
      ++done;
    });
  }
  // Generous: a loaded machine may hold a client off for long.
  for (int period = 0; period < 200000 && done < 2; ++period) {
    bus.RunPeriod();
    if (period % 16 == 15) std::this_thread::yield();
  }
  if (done < 2) {
    // Release whatever still waits, so that the threads end.
    for (uint16_t i = 0; i < 2; ++i) EcatMailboxProcessTimeouts(bus.Mailbox(i), 1);
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i], 0u) << i;
    EXPECT_EQ(back[i], files[i]) << i;
  }
}

}  // namespace
