// Slave-to-slave copy: the connection list and its queries, the
// post-initialisation steps, and the copy in a running cycle against the
// simulated segment.
#include "src_impl/ecatmaster_impl/ecats2s.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart_fixture.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "tests/ecat_trace_reader.h"

namespace {

using ecat_start_test::BenchOptions;
using ecat_start_test::RunBench;

// A master without configuration whose image has inputs and outputs of the
// given sizes in bytes.
class ImageMaster {
 public:
  // Creating the image reports success as 1, unlike the S2S calls, which return 0. If the master
  // or the image can't be made, ready_ stays false, so each test asserts Ready() before it uses
  // get().
  ImageMaster(uint32_t inputs, uint32_t outputs) : master_(EcatMasterCreate(nullptr)) {
    if (master_ == nullptr) return;
    ecat_test::TraceEverything(&master_->trace);
    ready_ = EcatProcessImageCreateProcessImage(master_->processImage, inputs, outputs) == 1;
  }
  ~ImageMaster() { EcatMasterDestroy(master_); }
  // A copy would hold the same master_ pointer, and both destructors would then destroy that one
  // master.
  ImageMaster(const ImageMaster&) = delete;
  ImageMaster& operator=(const ImageMaster&) = delete;
  bool Ready() const { return ready_; }
  EcatMaster* get() { return master_; }

 private:
  EcatMaster* master_;
  bool ready_ = false;
};

// Count goes in as the room for 16 offsets and comes back as the number written, so the resize
// leaves just the destinations found, in list order. The check is an EXPECT because a fatal ASSERT
// can't be used in a function that returns a value.
std::vector<uint32_t> Outputs(EcatMaster* m, uint32_t input) {
  uint32_t count = 16;
  std::vector<uint32_t> offsets(count);
  EXPECT_EQ(EcatS2SGetS2SConnectedOutputs(m, input, offsets.data(), &count), 0u);
  offsets.resize(count);
  return offsets;
}

TEST(SlaveCopy, ConnectionsGrowAndShrinkByDestination) {
  ImageMaster master(24, 18);  // 192 input bits, 144 output bits
  ASSERT_TRUE(master.Ready());
  EcatMaster* m = master.get();
  // A nonzero state is planted first; otherwise finding 0 after the call would not show that the
  // call had reset it.
  m->preparedState = ECAT_STATE_OP;
  ASSERT_EQ(EcatS2SSetConnection(m, 0, 8, 8), 0u);
  EXPECT_EQ(m->preparedState, 0) << "the first connection prepares the frames again";
  ASSERT_EQ(EcatS2SSetConnection(m, 0, 8, 8), 0u);
  EXPECT_EQ(Outputs(m, 0), (std::vector<uint32_t>{8})) << "the same connection twice";
  ASSERT_EQ(EcatS2SSetConnection(m, 0, 16, 8), 0u);
  EXPECT_EQ(m->slaveCopyCount, 1u);
  EXPECT_EQ(Outputs(m, 0), (std::vector<uint32_t>{8, 16}));
  // Neither delete matches: 24 is not among the destinations 8 and 16, and size 4 with offset 0
  // names a different source than size 8 with offset 0. Both return 0 and leave the two
  // destinations in place.
  EXPECT_EQ(EcatS2SDeleteConnection(m, 0, 24, 8), 0u) << "no such destination";
  EXPECT_EQ(EcatS2SDeleteConnection(m, 0, 8, 4), 0u) << "no such source";
  EXPECT_EQ(Outputs(m, 0).size(), 2u);
  ASSERT_EQ(EcatS2SDeleteConnection(m, 0, 8, 8), 0u);
  EXPECT_EQ(Outputs(m, 0), (std::vector<uint32_t>{16}));
  m->preparedState = ECAT_STATE_OP;
  ASSERT_EQ(EcatS2SDeleteConnection(m, 0, 16, 8), 0u);
  EXPECT_EQ(m->slaveCopyCount, 0u);
  EXPECT_EQ(m->preparedState, 0) << "the last connection gone";

  struct Case {
    uint32_t input, output, size;
    uint32_t code;
    const char* text;
  };
  // The ends are inclusive: 136 + 8 = 144 output bits and 184 + 8 = 192 input bits still fit, one
  // bit more does not. For the wrapping case, 0xFFFFFFF8 + 16 is 8 in 32 bits, so a sum kept in 32
  // bits would pass as inside the image.
  const Case cases[] = {
      {0, 136, 8, 0, "destination ends at the image's end"},
      {0, 137, 8, ECAT_E_INVALIDARG, "destination one bit beyond"},
      {184, 0, 8, 0, "source ends at the image's end"},
      {185, 0, 8, ECAT_E_INVALIDARG, "source one bit beyond"},
      {0xFFFFFFF8u, 0, 16, ECAT_E_INVALIDARG, "offset and size wrap 32 bits"},
      {0, 0, 0, ECAT_E_INVALIDARG, "no bits"},
  };
  for (const Case& c : cases) EXPECT_EQ(EcatS2SSetConnection(m, c.input, c.output, c.size), c.code) << c.text;
}

TEST(SlaveCopy, QueriesCountAndPageThroughPairs) {
  ImageMaster master(24, 18);
  ASSERT_TRUE(master.Ready());
  EcatMaster* m = master.get();
  // Two connections make five pairs, numbered from 0 in list order: 0 to 0, 0 to 8, then 64 to 16,
  // 64 to 32 and 64 to 48. The counts and start positions below rely on this order.
  for (uint32_t out : {0u, 8u}) ASSERT_EQ(EcatS2SSetConnection(m, 0, out, 8), 0u);
  for (uint32_t out : {16u, 32u, 48u}) ASSERT_EQ(EcatS2SSetConnection(m, 64, out, 16), 0u);
  uint32_t count = 0;
  EXPECT_EQ(EcatS2SGetS2SConnectedInputs(m, nullptr, nullptr), ECAT_E_INVALIDPOINTER);
  ASSERT_EQ(EcatS2SGetS2SConnectedInputs(m, nullptr, &count), 0u);
  EXPECT_EQ(count, 2u);
  uint32_t one = 0;
  // Room for one of three destinations: the first is written and count says 1, not the total.
  count = 1;
  ASSERT_EQ(EcatS2SGetS2SConnectedOutputs(m, 64, &one, &count), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(one, 16u);
  count = 0;
  ASSERT_EQ(EcatS2SGetS2SConnectedOutputs(m, 64, nullptr, &count), 0u);
  EXPECT_EQ(count, 3u);
  // Offset 72 lies within the source bits 64 to 79, but a connection is found only by the exact
  // offset where its source starts.
  count = 5;
  ASSERT_EQ(EcatS2SGetS2SConnectedOutputs(m, 72, &one, &count), 0u);
  EXPECT_EQ(count, 0u) << "no connection of that source";
  count = 0;
  ASSERT_EQ(EcatS2SGetS2SConnections(m, 0, nullptr, nullptr, nullptr, &count), 0u);
  EXPECT_EQ(count, 5u);
  std::vector<uint32_t> in(10), out(10), size(10);
  count = 10;
  // The refused call must leave count at 10, since the next call reuses it; a 0 there would turn
  // that call into a request for the total. Start 3 then skips both pairs of source 0 and the
  // first of source 64, leaving two.
  EXPECT_EQ(EcatS2SGetS2SConnections(m, 3, in.data(), nullptr, size.data(), &count), ECAT_E_INVALIDPOINTER);
  ASSERT_EQ(EcatS2SGetS2SConnections(m, 3, in.data(), out.data(), size.data(), &count), 0u);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ((std::vector<uint32_t>{in[0], out[0], size[0], in[1], out[1], size[1]}),
            (std::vector<uint32_t>{64, 32, 16, 64, 48, 16}));
  // A start equal to the number of pairs is no error: it yields count 0, which lets a caller page
  // until nothing comes back.
  count = 10;
  ASSERT_EQ(EcatS2SGetS2SConnections(m, 5, in.data(), out.data(), size.data(), &count), 0u);
  EXPECT_EQ(count, 0u);
}

// The pair holds the size first and the output offset second, and mappingCount counts pairs, not
// values.
EcatVariable Mapped(uint32_t bitOffset, uint32_t bitSize, uint32_t outputOffset) {
  EcatVariable v{};
  v.bitOffset = bitOffset;
  v.bitSize = bitSize;
  v.mapping = {bitSize, outputOffset};
  v.mappingCount = 1;
  return v;
}

TEST(SlaveCopy, PostInitSortsFramesChecksTheImagesAndAddsCopyItems) {
  struct Case {
    EcatVariable variable;
    uint32_t code;
    const char* trace;
    const char* text;
  };
  const Case cases[] = {
      {Mapped(0, 8, 8), 0, nullptr, "inside both images"},
      {Mapped(185, 8, 0), ECAT_E_LOADCONFIGVERIFY, "S2S invalid input vriable[0].", "source beyond"},
      {Mapped(0, 8, 137), ECAT_E_LOADCONFIGVERIFY, "S2S invalid output vriable[0][0].", "destination beyond"},
  };
  for (const Case& c : cases) {
    ImageMaster master(24, 18);
    ASSERT_TRUE(master.Ready());
    EcatMaster* m = master.get();
    // Two equal types show that the exchange sort does not keep the order of equals: swapping the
    // first and last frame gives C, B, A, where a stable sort would give C, A, B.
    const uint16_t types[] = {2, 2, 1};
    EcatFrame* frames[3] = {};
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(EcatFrameCreate(0, &frames[i]), 0u);
      frames[i]->type = types[i];
      ASSERT_EQ(EcatMasterAddFrame(m, frames[i]), 1u);
    }
    ASSERT_EQ(EcatS2SAddMappingOutputsVariables(m, &c.variable), 0u) << c.text;
    const DescCopyInfo item{16, 32, 4};
    ASSERT_EQ(EcatS2SAddCopyInfoItem(m, &item), 0u);
    // The frame order is checked for the failing cases too, because sorting comes before the range
    // check. The destination index in the trace text starts at 0, although that destination is
    // pair 1 of its connection.
    EXPECT_EQ(EcatS2SPostInitSteps(m), c.code) << c.text;
    // Types 2, 2, 1 in the order A, B, C end as C, B, A.
    EXPECT_EQ(m->frames[0], frames[2]) << c.text;
    EXPECT_EQ(m->frames[1], frames[1]) << c.text;
    EXPECT_EQ(m->frames[2], frames[0]) << c.text;
    const auto lines = ecat_test::TakeTrace(&m->trace);
    if (c.trace != nullptr) {
      ASSERT_EQ(lines.size(), 1u) << c.text;
      EXPECT_EQ(lines[0].message, c.trace) << c.text;
      EXPECT_EQ(lines[0].severity, ECAT_SEVERITY_ERROR) << c.text;
      // A failed range check ends the steps before copy items become connections, so there is no
      // copy item to look for.
      continue;
    }
    EXPECT_TRUE(lines.empty()) << c.text;
    EXPECT_EQ(Outputs(m, 16), (std::vector<uint32_t>{32})) << "the copy item";
    EXPECT_GE(m->s2sScratchSize, 2u);
  }
}

// ---- In a running cycle ----

TEST(SlaveCopy, InputBitsReachAnotherSlavesOutputsInTheSameCycle) {
  BenchOptions options;
  options.eni = ecat_test::ThreeSlaveEni("<SeparateIOUpdate>1</SeparateIOUpdate>");
  RunBench bench(options);
  ASSERT_TRUE(bench.Ready());
  EcatMaster* m = bench.Master();
  bench.SetState(ECAT_STATE_OP);
  // Slave 0's LRD inputs (image byte 12) to slave 2's LWR outputs (byte 16).
  ASSERT_EQ(EcatS2SSetConnection(m, 12 * 8, 16 * 8, 16), 0u);
  ASSERT_EQ(EcatMasterSetExternalCycleTime(m, 0, 1000000u), 0u);
  ASSERT_EQ(EcatMasterStart(m, 0, 1000), 0u);
  bench.SetRam(0, ecat_test::kInputRam, {0x12, 0x34});
  // One update takes the inputs in, copies them and then sends the outputs. Were the copy made
  // after sending, slave 2 would get 0x12 0x34 only with the next update.
  ASSERT_EQ(EcatMasterUpdate(m), 0u);
  EXPECT_EQ(bench.Ram(2, ecat_test::kLwrRam, 2), (std::vector<uint8_t>{0x12, 0x34})) << "separate I/O";
  // Outputs that leave before the inputs of the cycle arrive carry the
  // copy of the cycle before.
  bench.SetRam(0, ecat_test::kInputRam, {0x56, 0x78});
  // Argument 0 sends the outputs and 1 takes in the inputs, so 0x56 0x78 is read and copied only
  // after 0x12 0x34 has left again.
  ASSERT_EQ(EcatMasterUpdateSeparate(m, 0), 0u);
  ASSERT_EQ(EcatMasterUpdateSeparate(m, 1), 0u);
  EXPECT_EQ(bench.Ram(2, ecat_test::kLwrRam, 2), (std::vector<uint8_t>{0x12, 0x34})) << "outputs first";
  // This call only has to send: the new bytes were put in the output image by the input half
  // before it.
  ASSERT_EQ(EcatMasterUpdateSeparate(m, 0), 0u);
  EXPECT_EQ(bench.Ram(2, ecat_test::kLwrRam, 2), (std::vector<uint8_t>{0x56, 0x78}));
  EXPECT_EQ(EcatMasterStop(m), 0u);
}

}  // namespace
