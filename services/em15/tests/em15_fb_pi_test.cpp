// The process-image blocks on the exchange bench (one step, one cycle): reads
// of the input front buffer, writes through the request queue, the binding
// and input checks, the answers the cycle gives, a full queue, and requests
// still queued when a block is disabled or released.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "em15_exchange_bench.h"
#include "object_registry/qel_ref_registry.h"
#include "service_ecatmqel15/qel_fb_pi.h"

namespace {

class PiBlocks : public em15_test::ExchangeBench {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ExchangeBench::SetUp());
    ASSERT_EQ(QelRefRegistryAttachObject(Registry(), Table(), "EM15 pi blocks", &id_), 0u);
  }
  void TearDown() override {
    QelRefRegistryDetachObject(Registry(), id_);
    ExchangeBench::TearDown();
  }
  QelRefRegistryEntity* Registry() { return QelCycleProcToRefRegistry(&entity_); }
  // A 2-byte input image {0xA5, 0x3C} in the front buffer.
  void SmallInputs() {
    pi_.Resize(2, 2);
    pi_.inputs = {0xA5, 0x3C};
    Step();
  }

  uint32_t id_ = 0;
};

template <class T>
struct Block {
  using Create = uint32_t (*)(QelRefRegistryEntity*, T**);
  using Release = void (*)(T*);
  Block(QelRefRegistryEntity* registry, Create create, Release release) : release_(release) {
    EXPECT_EQ(create(registry, &r), 0u);
  }
  ~Block() { release_(r); }
  T* operator->() { return r; }
  void Run(uint8_t enable = 1) {
    r->Enable = enable;
    r->Run(r);
  }
  T* r = nullptr;
  Release release_;
};

struct Outputs {
  uint8_t doneOrValid, busy, error;
  uint32_t errorId;
  bool operator==(const Outputs&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Outputs& o) {
  return os << "{" << int{o.doneOrValid} << "," << int{o.busy} << "," << int{o.error} << "," << o.errorId << "}";
}
template <class T>
Outputs Of(const T* r) {
  if constexpr (requires { r->Valid; }) {
    return {r->Valid, r->Busy, r->Error, r->ErrorID};
  } else {
    return {r->Done, r->Busy, r->Error, r->ErrorID};
  }
}

constexpr Outputs kValid{1, 0, 0, 0};
constexpr Outputs kBusy{0, 1, 0, 0};
Outputs Failed(uint32_t id) { return {0, 0, 1, id}; }

TEST_F(PiBlocks, CreateAndReleaseCheckTheirArguments) {
  // Each create with a null registry, a null out, and no memory.
  const auto check = [&](auto create, auto release, auto* out, const char* what) {
    EXPECT_EQ(create(nullptr, &out), 1u) << what;
    EXPECT_EQ(create(Registry(), nullptr), 1u) << what;
    const int64_t live = QelOsalTestLiveAllocations();
    QelOsalTestFailNextAllocations(1);
    EXPECT_EQ(create(Registry(), &out), 2u) << what;
    QelOsalTestFailNextAllocations(0);
    EXPECT_EQ(QelOsalTestLiveAllocations(), live) << what;
    ASSERT_EQ(create(Registry(), &out), 0u) << what;
    EXPECT_NE(out->Run, nullptr) << what;
    release(out);
    release(nullptr);
    EXPECT_EQ(QelOsalTestLiveAllocations(), live) << what;
  };
  check(&QelFbReadPiBlobCreate, &QelFbReadPiBlobRelease, static_cast<QelFbReadPiBlob*>(nullptr), "read blob");
  check(&QelFbReadPiCreate, &QelFbReadPiRelease, static_cast<QelFbReadPi*>(nullptr), "read");
  check(&QelFbWritePiBlobCreate, &QelFbWritePiBlobRelease, static_cast<QelFbWritePiBlob*>(nullptr), "write blob");
  check(&QelFbWritePiCreate, &QelFbWritePiRelease, static_cast<QelFbWritePi*>(nullptr), "write");
}

// Reads of the 2-byte image {0xA5, 0x3C}: each row on a fresh enable.
TEST_F(PiBlocks, ReadsCheckTheirInputsAgainstTheInputImage) {
  SmallInputs();
  struct Row {
    const char* what;
    bool known;
    uint16_t bitOffset, bitSize;
    Outputs expected;
    uint8_t first;  // data[0] afterwards (0xEE where nothing was read)
  };
  const Row rows[] = {
      {"8 bits at bit 4", true, 4, 8, kValid, 0xCA},
      {"the whole image", true, 0, 16, kValid, 0xA5},
      {"one bit: bit 13 into bit 0, the byte's other bits kept", true, 13, 1, kValid, 0xEF},
      {"8 bits at bit 9", true, 9, 8, Failed(8), 0xEE},
      {"size 0", true, 0, 0, Failed(7), 0xEE},
      {"size 1025", true, 0, 1025, Failed(7), 0xEE},
      {"no service at the handle", false, 0, 8, Failed(3), 0xEE},
  };
  Block<QelFbReadPiBlob> read(Registry(), &QelFbReadPiBlobCreate, &QelFbReadPiBlobRelease);
  for (const Row& row : rows) {
    read->handle = row.known ? id_ : id_ + 77;
    read->bitOffset = row.bitOffset;
    read->bitSize = row.bitSize;
    read->data[0] = 0xEE;
    read->data[1] = 0xEE;
    read.Run(1);
    EXPECT_EQ(Of(read.r), row.expected) << row.what;
    EXPECT_EQ(read->data[0], row.first) << row.what;
    if (row.bitSize == 8 || row.bitSize == 1) {
      EXPECT_EQ(read->data[1], 0xEE) << row.what << ": later bytes kept";
    }
    read.Run(0);
    EXPECT_EQ(Of(read.r), (Outputs{0, 0, 0, 0})) << row.what;
  }
  // An unknown handle is looked up again on the next call.
  read->handle = id_ + 77;
  read->bitOffset = 0;
  read->bitSize = 8;
  read.Run(1);
  EXPECT_EQ(Of(read.r), Failed(3));
  read->handle = id_;
  read.Run(1);
  EXPECT_EQ(Of(read.r), kValid);
  // A changed handle while enabled: 9 until Enable falls.
  read->handle = id_ + 1;
  read.Run(1);
  EXPECT_EQ(Of(read.r), Failed(9));
  read->handle = id_;
  read.Run(1);
  EXPECT_EQ(Of(read.r), kValid) << "the bound handle again";
  read->handle = id_ + 1;
  read.Run(1);
  read.Run(0);
  read->handle = id_;
  read.Run(1);
  EXPECT_EQ(Of(read.r), kValid);
}

TEST_F(PiBlocks, ThirtyTwoBitBlocksForwardToTheirBlobBlock) {
  pi_.inputs[0] = 0x11, pi_.inputs[1] = 0x22, pi_.inputs[2] = 0x33, pi_.inputs[3] = 0x44, pi_.inputs[4] = 0x55;
  Step();
  Block<QelFbReadPi> read(Registry(), &QelFbReadPiCreate, &QelFbReadPiRelease);
  read->handle = id_;
  read->bitSize = 33;
  read.Run(1);
  EXPECT_EQ(Of(read.r), Failed(7));
  read->bitSize = 32;
  read->bitOffset = 8;
  read.Run(1);
  EXPECT_EQ(Of(read.r), kValid);
  EXPECT_EQ(read->value, 0x55443322u);
  read->handle = id_ + 1;
  read.Run(1);
  EXPECT_EQ(Of(read.r), Failed(9)) << "the inner block's result";
  read.Run(0);
  EXPECT_EQ(Of(read.r), (Outputs{0, 0, 0, 0}));

  Block<QelFbWritePi> write(Registry(), &QelFbWritePiCreate, &QelFbWritePiRelease);
  write->handle = id_;
  write->bitSize = 33;
  write.Run(1);
  EXPECT_EQ(Of(write.r), Failed(7));
  write->bitSize = 20;
  write->bitOffset = 4;
  write->value = 0xFFABCDEFu;
  write.Run(1);
  EXPECT_EQ(Of(write.r), kBusy);
  Step();
  write.Run(1);
  EXPECT_EQ(Of(write.r), kValid) << "Done";
  EXPECT_EQ(pi_.outputs[0], 0xF0);
  EXPECT_EQ(pi_.outputs[1], 0xDE);
  EXPECT_EQ(pi_.outputs[2], 0xBC);
  EXPECT_EQ(pi_.outputs[3], 0x00) << "20 bits only";
}

// What a write block queues is what the next cycle hands the bus; unchanged
// inputs after a done request queue nothing.
TEST_F(PiBlocks, WritesReachTheImageInTheNextCycleOnce) {
  Block<QelFbWritePiBlob> write(Registry(), &QelFbWritePiBlobCreate, &QelFbWritePiBlobRelease);
  write->handle = id_;
  write->bitSize = 12;
  write->data[0] = 0x34;
  write->data[1] = 0xF2;
  write->data[2] = 0x77;  // beyond the size: not sent
  write.Run(1);
  EXPECT_EQ(Of(write.r), kBusy);
  write.Run(1);
  EXPECT_EQ(Of(write.r), kBusy) << "until the cycle answers";
  EXPECT_EQ(pi_.outputs[0], 0);
  Step();
  EXPECT_EQ(pi_.outputs[0], 0x34);
  EXPECT_EQ(pi_.outputs[1], 0x02) << "12 bits: two bytes, the upper nibble untouched";
  EXPECT_EQ(pi_.outputs[2], 0x00);
  write.Run(1);
  EXPECT_EQ(Of(write.r), kValid);
  // Same inputs: Done, and the next cycle does not write them again.
  pi_.outputs[0] = 0;
  write.Run(1);
  EXPECT_EQ(Of(write.r), kValid);
  Step();
  EXPECT_EQ(pi_.outputs[0], 0) << "nothing queued";
  // New data: queued again.
  write->data[0] = 0x35;
  write.Run(1);
  EXPECT_EQ(Of(write.r), kBusy);
  Step();
  write.Run(1);
  EXPECT_EQ(Of(write.r), kValid);
  EXPECT_EQ(pi_.outputs[0], 0x35);
  // Checks against the output image: nothing queued.
  std::fill(pi_.outputs.begin(), pi_.outputs.end(), 0);
  write->bitOffset = 64 * 8 - 8;
  write->bitSize = 9;
  write.Run(1);
  EXPECT_EQ(Of(write.r), Failed(8));
  write->bitSize = 0;
  write.Run(1);
  EXPECT_EQ(Of(write.r), Failed(7));
  Step();
  EXPECT_EQ(pi_.outputs, std::vector<uint8_t>(64, 0));
}

// A request the cycle refuses (the image shrank between queueing and the
// commit) gives 10, and the same inputs are then queued again.
TEST_F(PiBlocks, AFailedRequestIsNotRememberedAsDone) {
  Block<QelFbWritePiBlob> write(Registry(), &QelFbWritePiBlobCreate, &QelFbWritePiBlobRelease);
  write->handle = id_;
  write->bitOffset = 8;
  write->bitSize = 8;
  write->data[0] = 0x5A;
  write.Run(1);
  ASSERT_EQ(Of(write.r), kBusy);
  pi_.Resize(64, 1);
  Step();
  write.Run(1);
  EXPECT_EQ(Of(write.r), Failed(10));
  pi_.Resize(64, 2);
  write.Run(1);
  EXPECT_EQ(Of(write.r), kBusy) << "queued again, not Done";
  Step();
  write.Run(1);
  EXPECT_EQ(Of(write.r), kValid);
  EXPECT_EQ(pi_.outputs[1], 0x5A);
}

// A full request queue: Error 19, nothing queued; the next run queues.
TEST_F(PiBlocks, AFullQueueIsAnErrorNotBusyForEver) {
  std::vector<Qel::PIRequest<128>> fillers(64);
  for (auto& filler : fillers) {
    filler = {{}, 0, 1, 8, 0, Qel::kRequestQueued};
    filler.data[0] = 0x11;
    ASSERT_EQ(exchange_.writer.SetRequest(&filler), 0u);
  }
  Block<QelFbWritePiBlob> write(Registry(), &QelFbWritePiBlobCreate, &QelFbWritePiBlobRelease);
  write->handle = id_;
  write->bitSize = 8;
  write->data[0] = 0x22;
  write.Run(1);
  EXPECT_EQ(Of(write.r), Failed(19));
  Step();
  EXPECT_EQ(pi_.outputs[0], 0x11) << "only the fillers";
  write.Run(1);
  EXPECT_EQ(Of(write.r), kBusy);
  Step();
  write.Run(1);
  EXPECT_EQ(Of(write.r), kValid);
  EXPECT_EQ(pi_.outputs[0], 0x22);
}

// A block disabled while its request is queued waits for the answer before
// it queues again, and the old request lands once.
TEST_F(PiBlocks, ARequestQueuedAcrossADisableStaysTheBlocks) {
  Block<QelFbWritePiBlob> write(Registry(), &QelFbWritePiBlobCreate, &QelFbWritePiBlobRelease);
  write->handle = id_;
  write->bitSize = 8;
  write->data[0] = 0x01;
  write.Run(1);
  write.Run(0);
  EXPECT_EQ(Of(write.r), (Outputs{0, 0, 0, 0}));
  write->data[0] = 0x02;
  write.Run(1);
  EXPECT_EQ(Of(write.r), kBusy) << "the first request is still the cycle's";
  Step();
  EXPECT_EQ(pi_.outputs[0], 0x01);
  write.Run(1);
  EXPECT_EQ(Of(write.r), kBusy) << "now the new one is queued";
  Step();
  write.Run(1);
  EXPECT_EQ(Of(write.r), kValid);
  EXPECT_EQ(pi_.outputs[0], 0x02);
}

// Release right after queueing, with the cycle on its own thread: the
// cycle never answers into a released block (ASan, TSan).
TEST_F(PiBlocks, ReleaseRightAfterQueueingWaitsForTheAnswer) {
  Step();  // the input buffers are built
  const int64_t live = QelOsalTestLiveAllocations();
  std::atomic<bool> stop{false};
  std::thread cycle([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      EXPECT_EQ(QelCycleProcStep(&entity_, 1), 0u);
      QelOsalSleep(50);
    }
  });
  for (int i = 0; i < 1000; ++i) {
    QelFbWritePiBlob* write = nullptr;
    ASSERT_EQ(QelFbWritePiBlobCreate(Registry(), &write), 0u);
    write->handle = id_;
    write->bitSize = 8;
    write->data[0] = static_cast<uint8_t>(i);
    write->Enable = 1;
    write->Run(write);
    EXPECT_EQ(write->Busy, 1) << i;
    QelFbWritePiBlobRelease(write);
  }
  stop = true;
  cycle.join();
  EXPECT_EQ(QelOsalTestLiveAllocations(), live) << "every request was answered and freed";
}

}  // namespace
