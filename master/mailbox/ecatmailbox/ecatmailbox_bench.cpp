// GetNextCommand and the parse of its answer for an idle and a busy slave
// (target: under 1 microsecond each on x86-64), and one mailbox period of
// 100 slaves, without a bus.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "mailbox/ecatmailbox/ecatmailbox.h"
#include "mailbox/ecatmailbox/ecatmailbox_testblock.h"

namespace {

using ecat_mailbox_test::Box;
using ecat_mailbox_test::Desc;

void BM_MailboxIdleSlave(benchmark::State& state) {
  Box box(Desc(128, 128, {3, 15}));
  if (box.init != ECAT_S_NOERROR) {
    state.SkipWithError("no mailbox");
    return;
  }
  EcatCommand* list[8];
  for (auto _ : state) {
    uint16_t count = 0;
    benchmark::DoNotOptimize(EcatMailBoxGetNextCommand(box.mb, list, 8, &count));
  }
}
BENCHMARK(BM_MailboxIdleSlave);

// One echo exchange: the client's message queued, the message and its read
// handed out, the write and the answer returned.
void BM_MailboxBusySlave(benchmark::State& state) {
  Box box(Desc(128, 128, {3, 15}));
  if (box.init != ECAT_S_NOERROR) {
    state.SkipWithError("no mailbox");
    return;
  }
  ecat_mailbox_test::TestBlock* block = ecat_mailbox_test::BlockOf(box.mb, 15);
  const std::vector<uint8_t> body = ecat_mailbox_test::VoeBody(1, 2, std::vector<uint8_t>(20, 7));
  std::vector<uint8_t> answer = ecat_mailbox_test::Message(15, 0, 26);
  EcatCommand* list[8];
  for (auto _ : state) {
    ecat_mailbox_test::Queue(block, body);  // the client's part, a copy under the lock
    uint16_t count = 0;
    EcatMailBoxGetNextCommand(box.mb, list, 8, &count);
    for (uint16_t i = 0; i < count; ++i) {
      list[i]->init.receivedWkc = 1;
      if (list[i]->init.cmd == ECAT_CMD_FPRD) std::copy(answer.begin(), answer.end(), box.mb->readBuffer);
      benchmark::DoNotOptimize(EcatMailBoxParseTelegram(box.mb, list[i], 0));
    }
  }
}
BENCHMARK(BM_MailboxBusySlave);

// A period of 100 slaves, each polled (poll time 1 ms) with an empty SM-in.
void BM_MailboxPeriod100(benchmark::State& state) {
  DescMailbox desc = Desc(128, 128, {3, 15});
  desc.recvPollTime = 1;
  desc.flags |= DESC_MBX_RECV_POLL_TIME;
  std::vector<std::unique_ptr<Box>> boxes;
  for (int i = 0; i < 100; ++i) {
    boxes.push_back(std::make_unique<Box>(desc));
    if (boxes.back()->init != ECAT_S_NOERROR) {
      state.SkipWithError("no mailbox");
      return;
    }
    EcatMailboxSetState(boxes.back()->mb, ECAT_MBX_STATE_READY);
  }
  std::vector<EcatCommand*> list(400);
  for (auto _ : state) {
    ecat_mailbox_test::gVirtualNs += 1000000;
    uint16_t count = 0;
    for (auto& box : boxes) EcatMailBoxGetNextCommand(box->mb, list.data(), 400, &count);
    std::size_t at = 0;
    for (auto& box : boxes) {
      for (uint16_t i = 0; i < box->mb->reads.count && at < count; ++i) {
        if (box->mb->reads.items[i].state != ECAT_MBX_FRAGMENT_HANDED_OUT) continue;
        list[at]->init.receivedWkc = 0;  // an empty mailbox
        benchmark::DoNotOptimize(EcatMailBoxParseTelegram(box->mb, list[at++], 0));
      }
    }
  }
}
BENCHMARK(BM_MailboxPeriod100);

}  // namespace
