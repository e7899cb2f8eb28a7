// The frame pipe over the fake reactor: cutting, sending in pieces, byte
// order, failures, and lying sizes that must cost nothing.
#include "pipe/ecat_pipe.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "fake_reactor.h"
#include "rpc_alloc_switch.h"
#include "rpc_client.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kChannel = 7;

// Builds the 16-byte frame header as four words: marker, type, tag, size. With swap, the marker is
// 0x01000000 instead of 0 and the other three words are byte-reversed, so a receiver learns the
// order from the first word.
Bytes Header(uint32_t type, uint32_t tag, uint32_t size, bool swap = false) {
  const uint32_t marker = swap ? 0x01000000u : 0;
  const uint32_t words[4] = {marker, swap ? __builtin_bswap32(type) : type, swap ? __builtin_bswap32(tag) : tag,
                             swap ? __builtin_bswap32(size) : size};
  Bytes out(16);
  memcpy(out.data(), words, 16);
  return out;
}

Bytes Frame(uint32_t tag, uint32_t size, uint8_t fill, bool swap = false) {
  Bytes out = Header(kPipeFrameData, tag, size, swap);
  // resize keeps the 16 header bytes and puts fill only into the bytes it adds. The swap flag
  // therefore reaches the header alone, and a size of 0 gives a bare header.
  out.resize(16 + size, fill);
  return out;
}

struct PipeFixture : ::testing::Test {
  PipeFixture() {
    reactor.Open(kChannel);
    pipe.SetSocketThread(&reactor);
  }
  // Bytes go into the fake channel first, and the pipe is then told what reactor.Feed returned.
  // The pipe takes what it wants from the channel, so bytes it leaves can be seen with
  // reactor.Waiting.
  uint32_t Feed(const Bytes& bytes) {
    return pipe.ProcessInputData(reactor.Feed(kChannel, bytes.data(), bytes.size()));
  }
  FakeReactor::Channel& channel() { return reactor.At(kChannel); }

  // Declared before pipe, so it is destroyed after it: the pipe holds a pointer to this reactor.
  FakeReactor reactor;
  CEcatPipe pipe{kChannel};
};

TEST_F(PipeFixture, AHeaderIsTakenOnlyWithABodyByteBehindIt) {
  Bytes frame = Frame(3, 4, 0xAB);
  // Exactly the 16 header bytes arrive. The pipe returns 0 and leaves all of them in the channel,
  // then takes header and body together once the 4 body bytes follow.
  EXPECT_EQ(Feed(Bytes(frame.begin(), frame.begin() + 16)), 0u);
  EXPECT_EQ(reactor.Waiting(kChannel), 16u);
  EXPECT_EQ(Feed(Bytes(frame.begin() + 16, frame.end())), 1u);
  EXPECT_EQ(reactor.Waiting(kChannel), 0u);
  ASSERT_EQ(pipe.GetFrameCount(), 1u);
  EXPECT_EQ(pipe.GetFrame(0).tag, 3u);
  EXPECT_EQ(pipe.GetFrame(0).body->Size(), 4u);
}

TEST_F(PipeFixture, TwoFramesInOneReadAreAppendedInOrderInEitherByteOrder) {
  Bytes bytes = Frame(1, 5, 0x11);
  // A size of 300 is 0x12C, which reads as 0x2C010000 (over 700 million) if the marker is ignored,
  // so a missed swap cannot pass unnoticed.
  const Bytes second = Frame(0x01020304, 300, 0x22, true);
  bytes.insert(bytes.end(), second.begin(), second.end());
  EXPECT_EQ(Feed(bytes), 1u);
  ASSERT_EQ(pipe.GetFrameCount(), 2u);
  uint32_t tag = 0;
  CEcatBlob* first = pipe.TakeFrame(0, &tag);
  EXPECT_EQ(tag, 1u);
  EXPECT_EQ(first->Size(), 5u);
  // The caller now holds the only reference, so each taken frame must be released here.
  EXPECT_EQ(first->RefCount(), 1u);
  first->Release();
  // Index 0 again: taking a frame removes it from the list and the next one moves up.
  CEcatBlob* swapped = pipe.TakeFrame(0, &tag);
  EXPECT_EQ(tag, 0x01020304u);
  EXPECT_EQ(swapped->Size(), 300u);
  EXPECT_EQ(swapped->Data()[299], 0x22);
  swapped->Release();
  EXPECT_EQ(pipe.TakeFrame(0, &tag), nullptr);
}

TEST_F(PipeFixture, ABodyLeavesInPiecesStraightFromItsBlob) {
  Bytes body(5000);
  // The pattern repeats every 256 bytes, and the piece offsets 0, 1440, 2880 and 4320 all differ
  // modulo 256, so a piece sent from the wrong offset changes the received bytes.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
  CEcatBlob* blob = CEcatBlob::FromBytes(body.data(), 5000);
  // A channel with room for the header and one piece: the rest waits,
  // counted as unsent, and goes on the write reports, as much as fits each.
  channel().room = 16 + 1440 + 1000;
  // The room is 2456: the header takes 16 and the first piece 1440, and the 1000 left are too few
  // for another full piece. The pipe does not cut a smaller piece to fill the gap.
  EXPECT_EQ(pipe.SendData(blob, 42), 1u);
  // One reference is the caller's and one belongs to the queued item, which drops it after the
  // last piece.
  EXPECT_EQ(blob->RefCount(), 2u);
  // Only body bytes are counted as unsent; the header is not part of the figure.
  EXPECT_EQ(pipe.GetUnsentBytes(), 5000u - 1440u);
  channel().room = 1440;
  EXPECT_EQ(pipe.SendData(), 1u);
  EXPECT_EQ(pipe.GetUnsentBytes(), 5000u - 2 * 1440u);
  channel().room = SIZE_MAX;
  EXPECT_EQ(pipe.SendData(), 1u);
  EXPECT_EQ(pipe.GetUnsentBytes(), 0u);
  EXPECT_EQ(pipe.SendData(), 0u);
  ASSERT_EQ(channel().posts.size(), 5u);
  const uint32_t lengths[] = {16, 1440, 1440, 1440, 680};
  uint32_t sent = 0;
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(channel().posts[i].length, lengths[i]);
    if (i == 0) continue;
    // Comparing addresses, not contents, proves that each piece is posted from the blob's own
    // memory. The blob must therefore stay alive and unchanged until it is sent.
    EXPECT_EQ(channel().posts[i].data, blob->Data() + sent) << "post " << i << " copied the body";
    sent += lengths[i];
  }
  EXPECT_EQ(Bytes(channel().sent.begin(), channel().sent.begin() + 16), Header(kPipeFrameData, 42, 5000));
  EXPECT_EQ(Bytes(channel().sent.begin() + 16, channel().sent.end()), body);
  EXPECT_EQ(blob->RefCount(), 1u);
  blob->Release();
}

TEST_F(PipeFixture, FramesNeverInterleaveAndAFullChannelRetries) {
  CEcatBlob* a = CEcatBlob::FromBytes(Bytes(3000, 0xA1).data(), 3000);
  CEcatBlob* b = CEcatBlob::FromBytes(Bytes(100, 0xB2).data(), 100);
  CEcatBlob* empty = CEcatBlob::Create(0);
  channel().room = 16 + 1000;  // the header goes, the first piece does not
  pipe.SendData(a, 1);
  pipe.SendData(b, 2);
  pipe.SendData(empty, 3);
  EXPECT_EQ(channel().sent.size(), 16u);
  // The 3000 bytes go as 1440, 1440 and 120, and a room of 2000 admits one full piece per report,
  // so several reports are needed. Twenty leave a margin and still end the loop if sending stalls.
  for (int report = 0; report < 20; ++report) {
    channel().room = 2000;
    pipe.SendData();
  }
  EXPECT_EQ(pipe.GetOutputCount(), 0u);
  Bytes expected = Frame(1, 3000, 0xA1);
  // An empty blob still produces a frame: its header with size 0 and nothing behind it.
  const Bytes second = Frame(2, 100, 0xB2), third = Header(kPipeFrameData, 3, 0);
  expected.insert(expected.end(), second.begin(), second.end());
  expected.insert(expected.end(), third.begin(), third.end());
  EXPECT_EQ(channel().sent, expected);
  for (CEcatBlob* blob : {a, b, empty}) {
    EXPECT_EQ(blob->RefCount(), 1u);
    blob->Release();
  }
}

// The job thread queues responses while the reactor thread sends on write
// reports: the output lock keeps every frame whole and in queue order.
TEST_F(PipeFixture, QueuingAndSendingOnTwoThreadsKeepFramesWhole) {
  // Bodies run from 100 to 7463 bytes, that is from one piece to six. With fewer than 256 frames
  // each also has its own fill byte, so mixed frames would show.
  constexpr uint32_t kFrames = 200;
  std::atomic<bool> queued{false};
  std::thread job([&] {
    for (uint32_t tag = 0; tag < kFrames; ++tag) {
      const Bytes body(100 + tag * 37, static_cast<uint8_t>(tag));
      CEcatBlob* blob = CEcatBlob::FromBytes(body.data(), static_cast<uint32_t>(body.size()));
      pipe.SendData(blob, tag);
      blob->Release();  // the record lets go; the queued item still holds it
    }
    // Set only after the last SendData. The sending loop reads this flag before the output count,
    // so once it sees true, a count of 0 means that nothing more can be queued.
    queued = true;
  });
  while (!queued.load() || pipe.GetOutputCount() != 0) pipe.SendData();
  job.join();
  Bytes expected;
  for (uint32_t tag = 0; tag < kFrames; ++tag) {
    const Bytes frame = Frame(tag, 100 + tag * 37, static_cast<uint8_t>(tag));
    expected.insert(expected.end(), frame.begin(), frame.end());
  }
  EXPECT_EQ(channel().sent, expected);
}

TEST_F(PipeFixture, KeepAliveAndRelease) {
  EXPECT_EQ(pipe.SendDummy(), kFsOk);
  EXPECT_EQ(channel().sent, Header(kPipeFrameKeepAlive, 0, 0));
  CEcatBlob* blob = CEcatBlob::FromBytes("abc", 3);
  // With no room the blob stays queued and keeps its second reference, which ReleaseAll has to
  // drop.
  channel().room = 0;
  pipe.SendData(blob, 9);
  Feed(Frame(4, 10, 1));
  const Bytes partial = Frame(5, 100, 2);
  // 40 of 116 bytes: the header and 24 body bytes. ReleaseAll now faces a finished frame, a
  // half-read body and a queued blob at once.
  Feed(Bytes(partial.begin(), partial.begin() + 40));
  pipe.ReleaseAll();
  EXPECT_EQ(pipe.GetFrameCount(), 0u);
  EXPECT_EQ(pipe.GetOutputCount(), 0u);
  EXPECT_EQ(pipe.GetBodyCapacity(), 0u);
  EXPECT_EQ(blob->RefCount(), 1u);
  blob->Release();
}

// Each failure closes the channel, loses the partly read frame and reads
// nothing more.
TEST_F(PipeFixture, AFailedTakeOrAllocationClosesTheChannel) {
  // Both numbers count the calls that still succeed before one fails: 0 fails the first take or
  // allocation, 1 lets the first through and fails the second.
  struct Case {
    const char* name;
    int failGetAfter;    // -1: none
    int failAllocAfter;  // -1: none
  } cases[] = {
      {"header take", 0, -1},
      {"body take", 1, -1},
      {"body buffer", -1, 0},
      {"frame blob", -1, 1},
  };
  for (const Case& c : cases) {
    FakeReactor fake;
    fake.Open(kChannel).failGetAfter = c.failGetAfter;
    CEcatPipe failing(kChannel);
    failing.SetSocketThread(&fake);
    const Bytes frame = Frame(1, 64, 3);
    if (c.failAllocAfter >= 0) rpc_test::FailAllocationAfter(c.failAllocAfter);
    EXPECT_EQ(failing.ProcessInputData(fake.Feed(kChannel, frame.data(), frame.size())), 0u) << c.name;
    // The switch is global, not tied to this pipe, so it is turned off before the checks and the
    // next case.
    rpc_test::StopFailingAllocations();
    EXPECT_TRUE(fake.At(kChannel).closed) << c.name;
    EXPECT_EQ(failing.GetFrameCount(), 0u) << c.name;
    // The closed mark is cleared by hand and the same frame fed again. In the allocation cases
    // nothing is set to fail any more, so a result of 0 shows that the pipe itself stays stopped.
    fake.At(kChannel).closed = false;
    EXPECT_EQ(failing.ProcessInputData(fake.Feed(kChannel, frame.data(), frame.size())), 0u) << c.name;
  }
}

// Sizes up to the ceiling cost only the bytes that came; above it the
// connection closes before anything is allocated.
TEST_F(PipeFixture, AnnouncedSizesAreNeverAllocatedAhead) {
  struct Case {
    uint32_t size;
    // The ceiling is inclusive: kPipeMaxBodySize itself is accepted and one byte more closes the
    // channel.
    bool closes;
  } cases[] = {{0xFFFFFFFFu, true}, {kPipeMaxBodySize + 1, true}, {kPipeMaxBodySize, false}, {60u << 20, false}};
  for (const Case& c : cases) {
    FakeReactor fake;
    fake.Open(kChannel);
    CEcatPipe lied(kChannel);
    lied.SetSocketThread(&fake);
    Bytes bytes = Header(kPipeFrameData, 1, c.size);
    // 16 header bytes and 10 body bytes, because the pipe does not take a header, and so does not
    // judge its size, until a body byte is waiting.
    bytes.resize(26, 0x5A);
    const size_t allocations = rpc_test::AllocationCount();
    lied.ProcessInputData(fake.Feed(kChannel, bytes.data(), bytes.size()));
    EXPECT_EQ(fake.At(kChannel).closed, c.closes) << c.size;
    if (c.closes) {
      EXPECT_EQ(rpc_test::AllocationCount(), allocations) << c.size;
    }
    EXPECT_LE(lied.GetBodyCapacity(), kPipeBodyStartSize) << c.size;
  }
}

// Returns the first statm field, the process's whole address space in pages, or 0 when it cannot
// be read.
long VirtualPages() {
  long size = 0, resident = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (fscanf(statm, "%ld %ld", &size, &resident) != 2) size = 0;
  fclose(statm);
  return size;
}

TEST(PipeMemory, FiftyConnectionsAnnouncing60MiBStayFlat) {
  FakeReactor fake;
  std::vector<std::unique_ptr<CEcatPipe>> pipes;
  const long before = VirtualPages();
  Bytes bytes = Header(kPipeFrameData, 1, 60u << 20);
  bytes.resize(26, 0x33);
  for (uint32_t id = 1; id <= 50; ++id) {
    fake.Open(id);
    pipes.push_back(std::make_unique<CEcatPipe>(id));
    pipes.back()->SetSocketThread(&fake);
    // A result of 1 for an unfinished frame: waiting for the rest of a body is not a failure.
    EXPECT_EQ(pipes.back()->ProcessInputData(fake.Feed(id, bytes.data(), bytes.size())), 1u);
    EXPECT_FALSE(fake.At(id).closed);
    EXPECT_LE(pipes.back()->GetBodyCapacity(), kPipeBodyStartSize);
  }
  // Address space, not only touched pages: a block of the announced size
  // would add 3000 MiB here even while untouched.
  EXPECT_LT((VirtualPages() - before) * sysconf(_SC_PAGESIZE), 64l << 20);
}

TEST(PipeMemory, ARealTwoMiBBodyGoesThroughAndItsBufferIsLetGo) {
  rpc_test::RpcEchoServer server;
  Bytes body(2u << 20);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i >> 8);
  const Bytes frame = rpc_test::RpcFrameBytes(kPipeFrameData, 11, body.data(), static_cast<uint32_t>(body.size()));
  // As the reactor hands it over: at most 64 KiB per read report.
  for (size_t at = 0; at < frame.size(); at += kFsMaxIo) {
    // The header makes the frame 16 bytes longer than 2 MiB, so 32 full reads are followed by a
    // last one of 16 bytes, and body and read boundaries do not line up.
    const size_t piece = std::min<size_t>(kFsMaxIo, frame.size() - at);
    server.pipe.ProcessInputData(server.reactor.Feed(server.kChannel, frame.data() + at, piece));
  }
  ASSERT_EQ(server.pipe.GetFrameCount(), 1u);
  uint32_t tag = 0;
  CEcatBlob* blob = server.pipe.TakeFrame(0, &tag);
  EXPECT_EQ(tag, 11u);
  ASSERT_EQ(blob->Size(), body.size());
  EXPECT_EQ(memcmp(blob->Data(), body.data(), body.size()), 0);
  // The pipe keeps no buffer after a finished frame, so one large request does not hold memory for
  // the life of the connection.
  EXPECT_EQ(server.pipe.GetBodyCapacity(), 0u);
  blob->Release();
}

}  // namespace
