// The cyclic exchange and the mailbox round trip allocate nothing once the
// slave's buffers are in use.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "ecat_segment_sim/segment.h"
#include "qel_test_support/counting_allocator.h"
#include "sm_test_support.h"

namespace ecatsim {
namespace {

using namespace smtest;

// Brings slave 0 to operational state, warms its buffers up, then counts allocations over 50
// rounds of process data and mailbox traffic.
TEST(SyncManagerAllocation, SteadyStateAllocatesNothing) {
  std::array<SlaveDescription, 2> d{};
  for (auto& s : d) {
    s.siiImage = SiiWithMailbox(0x1000, 128, 0x1080, 128);
    s.processDataSms = {{2, 0x1100, 4, true}, {3, 0x1180, 4, false}};
    s.strictSmChecks = true;
  }
  auto seg = Segment::Create(d);
  ASSERT_NE(seg, nullptr);
  Bytes sms;
  for (const Bytes& sm : {SmConfig(0x1000, 128, kSmModeMailbox | kSmDirWrite), SmConfig(0x1080, 128, kSmModeMailbox | kSmDirRead),
                          SmConfig(0x1100, 4, kSmDirWrite | kSmWatchdogTrigger), SmConfig(0x1180, 4, kSmDirRead)}) {
    sms.insert(sms.end(), sm.begin(), sm.end());
  }
  const Bytes fmmus = {0x00, 0x00, 0x01, 0x00, 4, 0, 0, 7, 0x00, 0x11, 0, 2, 1, 0, 0, 0,
                       0x04, 0x00, 0x01, 0x00, 4, 0, 0, 7, 0x80, 0x11, 0, 1, 1, 0, 0, 0};
  Exchange(*seg, {{kBwr, At(0, kRegSyncManager), sms}, {kApwr, At(0, kRegFmmu), fmmus}});
  // One state for each frame, because the slave has to pass through them in order.
  for (const uint8_t state : {kAlPreOp, kAlSafeOp}) Exchange(*seg, {kApwr, At(0, kRegAlControl), {state}});
  // Datagrams take effect in sequence, so the outputs have been written when the operational state
  // is requested.
  Exchange(*seg, {{kLrw, 0x10000, Bytes(8, 1)}, {kApwr, At(0, kRegAlControl), {kAlOp}}});
  ASSERT_EQ(ReadByte(*seg, 0, kRegAlStatus), kAlOp);

  // Frames are built ahead of the measurement so that their own vectors are not counted.
  Bytes cyclic = Frame({{kLrw, 0x10000, Bytes(8, 2)}});
  std::vector<Bytes> writes;
  for (uint8_t counter = 1; counter <= 7; ++counter) {
    // The mailbox counter sits in the upper four bits and changes from write to write, so no
    // message looks like a repeat of the one before. Writing 0x107F, the last of the 128 bytes,
    // completes the mailbox.
    writes.push_back(Frame({{kApwr, At(0, 0x1000), {4, 0, 0, 0, 0, static_cast<uint8_t>(0x03 | counter << 4), 1, 2, 3, 4}},
                            {kApwr, At(0, 0x107F), {0}}}));
  }
  Bytes read = Frame({{kAprd, At(0, 0x1080), Bytes(128, 0)}});
  auto round = [&](std::size_t i) {
    seg->Process(cyclic);
    seg->Process(writes[i % writes.size()]);
    seg->Process(read);
    seg->Advance(1000);
  };
  // Eight rounds use each of the seven writes at least once.
  for (std::size_t i = 0; i < 8; ++i) round(i);
  // First byte after the 6-byte mailbox header. Without a reply here, the count below would say
  // nothing about the mailbox path.
  ASSERT_EQ(read[16 + 10 + 6], 0x01) << "the default error reply arrived";
  const std::size_t before = qel_test::AllocationCount();
  for (std::size_t i = 0; i < 50; ++i) round(i);
  EXPECT_EQ(qel_test::AllocationCount() - before, 0u);
  // A slave that had left the operational state would have made the measurement meaningless.
  EXPECT_EQ(ReadByte(*seg, 0, kRegAlStatus), kAlOp);
}

}  // namespace
}  // namespace ecatsim
