// The adapters against a recording motion engine: every wrapped block's
// Create, input copy, run and output copy, field by field against the
// block's public record; the own blocks; and axis creation from small INI
// texts.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "adapters/qel_axis_ini_schema.h"
#include "adapters/qel_fb_adapter_info.h"
#include "adapters/qel_fb_own_block.h"
#include "adapters/qel_param_batch.h"
#include "engine_stub.h"
#include "file_store/qel_file_store.h"
#include "host_os/qel_osal.h"
#include "motion_engine/axo_fb_admin.h"
#include "motion_engine/axo_fb_cam.h"
#include "motion_engine/axo_fb_combine_axes.h"
#include "motion_engine/axo_fb_gear_in.h"
#include "motion_engine/axo_fb_gear_in_pos.h"
#include "motion_engine/axo_fb_group.h"
#include "motion_engine/axo_fb_group_motion.h"
#include "motion_engine/axo_fb_group_read.h"
#include "motion_engine/axo_fb_halt.h"
#include "motion_engine/axo_fb_home.h"
#include "motion_engine/axo_fb_move_absolute.h"
#include "motion_engine/axo_fb_move_continuous.h"
#include "motion_engine/axo_fb_move_relative.h"
#include "motion_engine/axo_fb_move_velocity.h"
#include "motion_engine/axo_fb_power.h"
#include "motion_engine/axo_fb_read.h"
#include "motion_engine/axo_fb_reset.h"
#include "motion_engine/axo_fb_stop.h"
#include "motion_engine/axo_fb_unsync.h"
#include "motion_gateway/qel_ps_adapter.h"
#include "object_registry/qel_ref_registry.h"

// The file store's read, interposed by this program: with g_shortRead set a
// read gives one byte less than it asked for.
namespace {
// Every read in the program sees this flag, so a test that sets it must clear it again straight
// after the one cycle it wants cut short. Nothing in the fixtures resets it.
bool g_shortRead = false;
}  // namespace

// C linkage and the same name let this definition come before the shared library's in dynamic
// symbol lookup, so the adapters' calls arrive here without a change to them.
extern "C" uint32_t QelFileRead(QelFile* file, void* buffer, uint32_t n, uint32_t offset) {
  using Read = uint32_t (*)(QelFile*, void*, uint32_t, uint32_t);
  // RTLD_NEXT asks for the next definition after this one in the search order. A direct call by
  // name would come back to this function and recurse. The static keeps the lookup to the first
  // call.
  static const Read real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "QelFileRead"));
  const uint32_t got = real(file, buffer, n, offset);
  // The buffer is filled in full and just the returned count is lowered: a read of 8 bytes reports
  // 7. A count of 0 is passed on as it is, since 0 - 1 would wrap to the largest unsigned value.
  return g_shortRead && got > 0 ? got - 1 : got;
}

namespace Qel::Proxy {
namespace {

using Stub::TheEngine;

// Fill byte for wire buffers ahead of an output copy. It is neither 0 nor 1, so a flag written as
// either value can be told from a byte the adapter left alone.
constexpr unsigned char kUntouched = 0xA5;

// What the Part's table says of one wrapped block, in the names of its
// public record: the input bytes copied in place, the output flags in wire
// order from flagsAt, ErrorID's wire position, the extra fields.
struct Extra {
  // Position in the block's public record; wire is the position in the output record, and size
  // counts the bytes copied from one to the other.
  std::size_t record;
  std::size_t wire;
  std::size_t size;
};
// One table entry drives the whole create, copy, run and release sequence for its block. ROW fills
// the members by position, so a change to their order here must be made in ROW too.
struct Row {
  const char* name;
  const QelPsFbAdapter* (*getter)();
  std::uint32_t type;
  // The rows with 0 (types 59, 75 and 76) move or drop bytes between wire and record, so a plain
  // byte comparison cannot hold for them. Their inputSize still states the full wire size, 52 or
  // 92.
  std::size_t input;  // prefix copied in place; 0: a named row checks it
  // Also the upper bound of what the test may overwrite with patterns: the run entry itself has to
  // stay intact.
  std::size_t runAt;  // the run entry's position in the record
  // The index is the wire order: flags[i] is the record position of the byte that must appear at
  // wire position flagsAt + i. Record order and wire order need not agree.
  std::vector<std::size_t> flags;
  // 0 for every row but CombineAxes, whose output starts with three 4-byte axis references and so
  // has its flags at 12.
  std::size_t flagsAt;
  std::size_t errorRecord;
  std::size_t errorWire;
  std::vector<Extra> extras;
  std::size_t inputSize;
  std::size_t outputSize;
};

#define AT(R, f) offsetof(R, f)
// Name becomes the trace label and, pasted between AXO_Fb and Adapter, the getter. The record type
// is an argument of its own because GearOut and CamOut share AXO_FbUnsync. The lists come in
// parentheses so that the preprocessor does not split them at their commas; after expansion the
// parentheses form the vector's constructor call, and ({}) gives an empty one.
#define ROW(Name, R, type, input, flags, flagsAt, errorWire, extras, in, out)                                    \
  Row {                                                                                                          \
    #Name, AXO_Fb##Name##Adapter, type, input, offsetof(R, Run), std::vector<std::size_t> flags, flagsAt,        \
        offsetof(R, ErrorID), errorWire, std::vector<Extra> extras, in, out                                      \
  }
#define DONE3(R) ({AT(R, Done), AT(R, Busy), AT(R, Error)})
#define VALID3(R) ({AT(R, Valid), AT(R, Busy), AT(R, Error)})
// Active comes before CommandAborted here. Home, Halt and GearIn have these two the other way
// round on the wire, so their rows spell the list out and must not be switched to this macro.
#define MOTION5(R, first) ({AT(R, first), AT(R, Busy), AT(R, Active), AT(R, CommandAborted), AT(R, Error)})

// The output figures follow from the flags: three or four flags end before byte 4, so ErrorID sits
// at 4 and the record has 8 bytes; five or six flags push ErrorID to 8 and the size to 12.
// CombineAxes has five flags from 12 to 16, so ErrorID goes to the next multiple of 4, 20, and the
// record ends at 24. Extra values lie behind ErrorID, except for CombineAxes, where they lead.
std::vector<Row> Rows() {
  return {
      ROW(Reset, AXO_FbReset, 1, 5, DONE3(AXO_FbReset), 0, 4, ({}), 5, 8),
      ROW(Power, AXO_FbPower, 2, 7, ({AT(AXO_FbPower, Status), AT(AXO_FbPower, Valid), AT(AXO_FbPower, Error)}), 0, 4,
          ({}), 7, 8),
      ROW(Home, AXO_FbHome, 3, 12,
          ({AT(AXO_FbHome, Done), AT(AXO_FbHome, Busy), AT(AXO_FbHome, CommandAborted), AT(AXO_FbHome, Active),
            AT(AXO_FbHome, Error)}),
          0, 8, ({}), 12, 12),
      ROW(MoveAbsolute, AXO_FbMoveAbsolute, 4, 56, MOTION5(AXO_FbMoveAbsolute, Done), 0, 8, ({}), 56, 12),
      ROW(ReadActualPosition, AXO_FbReadActualPosition, 5, 5, VALID3(AXO_FbReadActualPosition), 0, 4,
          ({{AT(AXO_FbReadActualPosition, Position), 8, 8}}), 5, 16),
      ROW(ReadActualVelocity, AXO_FbReadActualVelocity, 6, 5, VALID3(AXO_FbReadActualVelocity), 0, 4,
          ({{AT(AXO_FbReadActualVelocity, Velocity), 8, 8}}), 5, 16),
      ROW(ReadAxisError, AXO_FbReadAxisError, 7, 5, VALID3(AXO_FbReadAxisError), 0, 4,
          ({{AT(AXO_FbReadAxisError, AxisErrorID), 8, 4}}), 5, 12),
      ROW(AddAxisToGroup, AXO_FbAddAxisToGroup, 13, 16, DONE3(AXO_FbAddAxisToGroup), 0, 4,
          ({{AT(AXO_FbAddAxisToGroup, AxesGroup), 8, 4}}), 16, 12),
      ROW(GroupEnable, AXO_FbGroupEnable, 14, 5, DONE3(AXO_FbGroupEnable), 0, 4, ({}), 5, 8),
      ROW(MoveVelocity, AXO_FbMoveVelocity, 48, 40, MOTION5(AXO_FbMoveVelocity, InVelocity), 0, 8, ({}), 40, 12),
      ROW(MoveRelative, AXO_FbMoveRelative, 49, 52, MOTION5(AXO_FbMoveRelative, Done), 0, 8, ({}), 52, 12),
      ROW(Stop, AXO_FbStop, 50, 24,
          ({AT(AXO_FbStop, Done), AT(AXO_FbStop, Busy), AT(AXO_FbStop, CommandAborted), AT(AXO_FbStop, Error)}), 0, 4,
          ({}), 24, 8),
      ROW(Halt, AXO_FbHalt, 51, 28,
          ({AT(AXO_FbHalt, Done), AT(AXO_FbHalt, Busy), AT(AXO_FbHalt, CommandAborted), AT(AXO_FbHalt, Active),
            AT(AXO_FbHalt, Error)}),
          0, 8, ({}), 28, 12),
      ROW(ReadStatus, AXO_FbReadStatus, 52, 5, VALID3(AXO_FbReadStatus), 0, 4,
          ({{AT(AXO_FbReadStatus, ErrorStop), 8, 1},
            {AT(AXO_FbReadStatus, Disabled), 9, 1},
            {AT(AXO_FbReadStatus, Stopping), 10, 1},
            {AT(AXO_FbReadStatus, Homing), 11, 1},
            {AT(AXO_FbReadStatus, StandStill), 12, 1},
            {AT(AXO_FbReadStatus, DiscreteMotion), 13, 1},
            {AT(AXO_FbReadStatus, ContinuousMotion), 14, 1},
            {AT(AXO_FbReadStatus, SynchronizedMotion), 15, 1}}),
          5, 16),
      ROW(CombineAxes, AXO_FbCombineAxes, 57, 48, MOTION5(AXO_FbCombineAxes, InSync), 12, 20,
          ({{AT(AXO_FbCombineAxes, Master1), 0, 4},
            {AT(AXO_FbCombineAxes, Master2), 4, 4},
            {AT(AXO_FbCombineAxes, Slave), 8, 4}}),
          48, 24),
      ROW(MoveContinuousAbsolute, AXO_FbMoveContinuousAbsolute, 58, 56,
          MOTION5(AXO_FbMoveContinuousAbsolute, InEndVelocity), 0, 8, ({}), 56, 12),
      ROW(MoveContinuousRelative, AXO_FbMoveContinuousRelative, 59, 0,
          MOTION5(AXO_FbMoveContinuousRelative, InEndVelocity), 0, 8, ({}), 52, 12),
      ROW(SetPosition, AXO_FbSetPosition, 60, 24, DONE3(AXO_FbSetPosition), 0, 4, ({}), 24, 8),
      ROW(GearIn, AXO_FbGearIn, 61, 44,
          ({AT(AXO_FbGearIn, InGear), AT(AXO_FbGearIn, Busy), AT(AXO_FbGearIn, CommandAborted),
            AT(AXO_FbGearIn, Active), AT(AXO_FbGearIn, Error)}),
          0, 8, ({}), 44, 12),
      ROW(GearInPos, AXO_FbGearInPos, 62, 80,
          ({AT(AXO_FbGearInPos, StartSync), AT(AXO_FbGearInPos, InSync), AT(AXO_FbGearInPos, Busy),
            AT(AXO_FbGearInPos, Active), AT(AXO_FbGearInPos, CommandAborted), AT(AXO_FbGearInPos, Error)}),
          0, 8, ({}), 80, 12),
      ROW(GearOut, AXO_FbUnsync, 63, 5, DONE3(AXO_FbUnsync), 0, 4, ({}), 5, 8),
      ROW(Attach, AXO_FbAttach, 64, 5, DONE3(AXO_FbAttach), 0, 4, ({}), 5, 8),
      ROW(Detach, AXO_FbDetach, 65, 5, DONE3(AXO_FbDetach), 0, 4, ({}), 5, 8),
      ROW(CamIn, AXO_FbCamIn, 66, 72,
          ({AT(AXO_FbCamIn, InSync), AT(AXO_FbCamIn, Busy), AT(AXO_FbCamIn, EndOfProfile), AT(AXO_FbCamIn, Active),
            AT(AXO_FbCamIn, CommandAborted), AT(AXO_FbCamIn, Error)}),
          0, 8, ({}), 72, 12),
      ROW(CamOut, AXO_FbUnsync, 67, 5, DONE3(AXO_FbUnsync), 0, 4, ({}), 5, 8),
      ROW(CamTableSelect, AXO_FbCamTableSelect, 68, 20, DONE3(AXO_FbCamTableSelect), 0, 4,
          ({{AT(AXO_FbCamTableSelect, CamTableID), 8, 4}}), 20, 12),
      ROW(GroupDisable, AXO_FbGroupDisable, 70, 5, DONE3(AXO_FbGroupDisable), 0, 4, ({}), 5, 8),
      ROW(UngroupAllAxes, AXO_FbUngroupAllAxes, 71, 5, DONE3(AXO_FbUngroupAllAxes), 0, 4, ({}), 5, 8),
      ROW(GroupReadActualPosition, AXO_FbGroupReadActualPosition, 72, 12, VALID3(AXO_FbGroupReadActualPosition), 0, 4,
          ({}), 12, 32),
      ROW(GroupReadActualVelocity, AXO_FbGroupReadActualVelocity, 73, 12, VALID3(AXO_FbGroupReadActualVelocity), 0, 4,
          ({}), 12, 32),
      ROW(GroupReadActualAcceleration, AXO_FbGroupReadActualAcceleration, 74, 12,
          VALID3(AXO_FbGroupReadActualAcceleration), 0, 4, ({}), 12, 32),
      ROW(MoveLinearAbsolute, AXO_FbMoveLinearAbsolute, 75, 0, MOTION5(AXO_FbMoveLinearAbsolute, Done), 0, 8, ({}),
          92, 12),
      ROW(MoveLinearRelative, AXO_FbMoveLinearRelative, 76, 0, MOTION5(AXO_FbMoveLinearRelative, Done), 0, 8, ({}),
          92, 12),
      ROW(ReadParameter, AXO_FbReadParameter, 91, 12,
          ({AT(AXO_FbReadParameter, Valid), AT(AXO_FbReadParameter, Busy), AT(AXO_FbReadParameter, Error)}), 0, 4,
          ({{AT(AXO_FbReadParameter, Value), 8, 8}}), 12, 16),
      ROW(WriteParameter, AXO_FbWriteParameter, 92, 24, DONE3(AXO_FbWriteParameter), 0, 4, ({}), 24, 8),
  };
}

// The record positions of a block's pointer fields (kept while a test
// writes patterns over the record).
std::vector<std::size_t> Pointers(std::uint32_t type) {
  // A block type with a pointer field that is not listed here would fail the zero check after the
  // input copy, or have its pointer replaced by pattern bytes that the output copy then follows.
  switch (type) {
    case 72: return {AT(AXO_FbGroupReadActualPosition, Position)};
    case 73: return {AT(AXO_FbGroupReadActualVelocity, Velocity)};
    case 74: return {AT(AXO_FbGroupReadActualAcceleration, Acceleration)};
    case 75: return {AT(AXO_FbMoveLinearAbsolute, Position), AT(AXO_FbMoveLinearAbsolute, TransitionParameter)};
    case 76: return {AT(AXO_FbMoveLinearRelative, Distance), AT(AXO_FbMoveLinearRelative, TransitionParameter)};
    default: return {};
  }
}

// Each test starts from a freshly reset engine, so its counters and injected results begin at
// their defaults. Tests that loop over a table call Stub::Reset() themselves between entries for
// the same reason.
class AdapterStub : public ::testing::Test {
 protected:
  void SetUp() override { Stub::Reset(); }
  QelRefRegistryEntity* Registry() const { return Stub::Environment(); }
};

// For each row the order matters: the refused creates come first, so that the live-block count
// afterwards proves they left nothing behind; the input check needs the record as Create left it;
// and the output check overwrites the record, so it comes last before Release.
TEST_F(AdapterStub, EveryWrappedBlockIsCreatedCopiedRunAndReleasedAsItsRecordSays) {
  const std::vector<Row> rows = Rows();
  // The loop below passes on any number of rows, so a row lost from the table would go unnoticed
  // without this count. With the six own adapters it makes the 41 types of the layout test.
  ASSERT_EQ(rows.size(), 35u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QelPsFbAdapter* const a = row.getter();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, row.type);
    std::uint32_t in = 0, out = 0;
    ASSERT_EQ(QelPsFbAdapterRecordSizes(a, &in, &out), QEL_PS_OK);
    EXPECT_EQ(in, row.inputSize);
    EXPECT_EQ(out, row.outputSize);

    // An injected create failure: 18, the handle untouched.
    void* handle = &TheEngine();
    // One injected failure is used up by the next create that reaches the engine: the later Create
    // in this pass succeeds without the field being reset. The handle starts as a known non-null
    // address, so an adapter that cleared it on failure would be caught as well.
    TheEngine().failCreates = 1;
    EXPECT_EQ(a->Create(Registry(), &handle), QEL_PS_E_FB_CREATE);
    EXPECT_EQ(handle, &TheEngine());
    EXPECT_EQ(a->Create(nullptr, &handle), QEL_PS_E_ARGUMENT);
    EXPECT_EQ(a->Create(Registry(), nullptr), QEL_PS_E_ARGUMENT);

    // ASSERT instead of EXPECT, because everything below writes through the handle.
    ASSERT_EQ(a->Create(Registry(), &handle), QEL_PS_OK);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(TheEngine().liveBlocks, 1u);
    // The handle is the address of the block's public record itself, not of a wrapper. The byte
    // comparisons, the casts in the other tests and the check of lastRun all rest on this.
    auto* const record = static_cast<unsigned char*>(handle);

    // Larger than any record in the table (the longest input is 92 bytes, the longest output 32),
    // so that a copy running past its record lands in checked bytes and not in other stack data.
    unsigned char wire[512];
    EXPECT_EQ(a->SetInputParam(handle, nullptr), QEL_PS_E_ARGUMENT);
    EXPECT_EQ(a->SetInputParam(nullptr, wire), QEL_PS_E_ARGUMENT);
    EXPECT_EQ(a->GetOutputParam(handle, nullptr), QEL_PS_E_ARGUMENT);
    EXPECT_EQ(a->GetOutputParam(nullptr, wire), QEL_PS_E_ARGUMENT);

    // Input: exactly the prefix, nothing behind it up to the run entry.
    for (std::size_t i = 0; i < sizeof wire; ++i) wire[i] = static_cast<unsigned char>(i + 1);
    // The wire holds 1, 2, 3 and so on, with no zero in its first 255 bytes. A copy that ran past
    // the prefix would therefore leave non-zero bytes in the record, which the scan below looks
    // for.
    if (row.input != 0) {
      ASSERT_EQ(a->SetInputParam(handle, wire), QEL_PS_OK);
      EXPECT_EQ(std::memcmp(record, wire, row.input), 0);
      std::vector<bool> pointer(row.runAt, false);
      for (std::size_t p : Pointers(row.type)) {
        for (std::size_t i = 0; i < sizeof(void*); ++i) pointer[p + i] = true;
      }
      // For Reset, with a prefix of 5, this covers record byte 5 up to the run entry: the outputs
      // and the block's own state must still be zero after an input copy. Bytes of pointer fields
      // are left out, since Create may have set them.
      for (std::size_t i = row.input; i < row.runAt; ++i) {
        if (!pointer[i]) {
          EXPECT_EQ(record[i], 0) << "record byte " << i;
        }
      }
    }

    // Run: the record's run entry with the record. A cycle allocates nothing.
    const std::uint64_t allocations = QelOsalTestThreadAllocations();
    // The allocation count was taken just before this line and is compared after the third call,
    // so copy in, run and copy out are all covered. The results are ignored here because the two
    // copies are checked on their own.
    a->SetInputParam(handle, wire);
    a->Run(handle);
    a->GetOutputParam(handle, wire);
    EXPECT_EQ(QelOsalTestThreadAllocations(), allocations);
    // Exactly one run is expected because the engine is reset at the end of each pass of the loop.
    EXPECT_EQ(TheEngine().runs, 1u);
    EXPECT_EQ(TheEngine().lastRun, handle);

    // Output: each named field from its record position, the rest untouched.
    std::vector<unsigned char> kept(record, record + row.runAt);
    // Each record byte gets a value that depends on its position, so a field copied from the wrong
    // place shows up as a wrong value. Zeros or equal bytes would hide such a mix-up.
    for (std::size_t i = 0; i < row.runAt; ++i) record[i] = static_cast<unsigned char>(0x40 + i);
    // The pattern has just overwritten the pointers too. They must be put back before
    // GetOutputParam, because the group reads fetch their values through them.
    for (std::size_t p : Pointers(row.type)) std::memcpy(record + p, kept.data() + p, sizeof(void*));
    std::memset(wire, kUntouched, sizeof wire);
    ASSERT_EQ(a->GetOutputParam(handle, wire), QEL_PS_OK);
    std::vector<bool> named(sizeof wire, false);
    // Compares one field and marks its wire bytes as accounted for. Whatever remains unmarked
    // after all fields must still hold the fill byte.
    auto expect = [&](std::size_t at, std::size_t from, std::size_t size) {
      for (std::size_t i = 0; i < size; ++i) {
        EXPECT_EQ(wire[at + i], record[from + i]) << "wire byte " << at + i;
        named[at + i] = true;
      }
    };
    // For Halt this checks Done, Busy, CommandAborted, Active and Error at wire bytes 0 to 4.
    // Bytes 5 to 7, ahead of ErrorID at 8, stay unmarked and so must be untouched.
    for (std::size_t i = 0; i < row.flags.size(); ++i) expect(row.flagsAt + i, row.flags[i], 1);
    expect(row.errorWire, row.errorRecord, 4);
    for (const Extra& e : row.extras) expect(e.wire, e.record, e.size);
    if (row.type >= 72 && row.type <= 74) {
      // The group reads' three values come from the block's array (a named
      // row checks them).
      for (std::size_t i = 8; i < 32; ++i) named[i] = true;
    }
    for (std::size_t i = 0; i < sizeof wire; ++i) {
      if (!named[i]) {
        EXPECT_EQ(wire[i], kUntouched) << "wire byte " << i << " written";
      }
      // Applied to marked bytes as well, so a table row that placed a field beyond its own
      // outputSize fails here even when the adapter copied it as the row says.
      if (i >= row.outputSize) {
        EXPECT_EQ(wire[i], kUntouched) << "past the output record: " << i;
      }
    }

    a->Release(handle);
    // Releasing null must be accepted and change nothing: the live count checked next has to be 0,
    // not below it.
    a->Release(nullptr);
    EXPECT_EQ(TheEngine().liveBlocks, 0u);
    Stub::Reset();
  }
}

// EXPECT is used because a fatal gtest assertion returns without a value, which a function with a
// result cannot do. The cast relies on the handle being the record's address. The caller has to
// release the handle before it reuses the variable for the next block.
template <class R>
R* Make(const QelPsFbAdapter* a, QelRefRegistryEntity* registry, void** handle) {
  EXPECT_EQ(a->Create(registry, handle), QEL_PS_OK);
  return static_cast<R*>(*handle);
}

// The row table could carry the same mistake as an adapter, so a few blocks are checked here
// against positions and values written out by hand. The blocks take turns with one handle and one
// wire buffer, each released before the next is made.
TEST_F(AdapterStub, NamedRowsLandWhereThePublicRecordHasThem) {
  unsigned char wire[128];
  void* handle = nullptr;

  // Halt: Done at byte 0, ErrorID at 8, bytes 5 to 7 as they were.
  auto* halt = Make<AXO_FbHalt>(AXO_FbHaltAdapter(), Registry(), &handle);
  halt->Done = 1;
  halt->ErrorID = 0x12345678;
  std::memset(wire, kUntouched, sizeof wire);
  AXO_FbHaltAdapter()->GetOutputParam(handle, wire);
  EXPECT_EQ(wire[0], 1);
  EXPECT_EQ(wire[5], kUntouched);
  EXPECT_EQ(wire[7], kUntouched);
  std::uint32_t id = 0;
  std::memcpy(&id, wire + 8, 4);
  EXPECT_EQ(id, 0x12345678u);
  AXO_FbHaltAdapter()->Release(handle);

  // GearIn: the fourth flag (CommandAborted) in byte 2, the third (Active) in 3.
  auto* gear = Make<AXO_FbGearIn>(AXO_FbGearInAdapter(), Registry(), &handle);
  gear->CommandAborted = 1;
  AXO_FbGearInAdapter()->GetOutputParam(handle, wire);
  EXPECT_EQ(wire[2], 1);
  EXPECT_EQ(wire[3], 0);
  AXO_FbGearInAdapter()->Release(handle);

  // CamIn: flags 1, 2, 6, 3, 4, 5: EndOfProfile third.
  auto* cam = Make<AXO_FbCamIn>(AXO_FbCamInAdapter(), Registry(), &handle);
  cam->EndOfProfile = 1;
  cam->Error = 1;
  AXO_FbCamInAdapter()->GetOutputParam(handle, wire);
  // EndOfProfile is third on the wire and Error sixth, hence ones at index 2 and 5. The other four
  // flags are zero because the test has not set them since Create.
  const unsigned char camFlags[6] = {0, 0, 1, 0, 0, 1};
  EXPECT_EQ(std::memcmp(wire, camFlags, 6), 0);
  AXO_FbCamInAdapter()->Release(handle);

  // ReadParameter: flags 2, 1, 3: Valid first, then Busy.
  auto* read = Make<AXO_FbReadParameter>(AXO_FbReadParameterAdapter(), Registry(), &handle);
  read->Valid = 1;
  read->Value = 2.5;
  AXO_FbReadParameterAdapter()->GetOutputParam(handle, wire);
  EXPECT_EQ(wire[0], 1);
  EXPECT_EQ(wire[1], 0);
  double value = 0;
  std::memcpy(&value, wire + 8, 8);
  EXPECT_EQ(value, 2.5);
  AXO_FbReadParameterAdapter()->Release(handle);

  // MoveContinuousRelative: the doubles at input 16 and 24 change places.
  auto* mcr = Make<AXO_FbMoveContinuousRelative>(AXO_FbMoveContinuousRelativeAdapter(), Registry(), &handle);
  std::memset(wire, 0, sizeof wire);
  // From the second on, each value equals the wire offset it is written to: 8 + 8 * 1 = 16, 8 + 8
  // * 2 = 24 and so on. A failing comparison thus names the place a field was taken from:
  // EndVelocity must read 24.0 and Velocity 16.0.
  const double d[5] = {1.0, 16.0, 24.0, 32.0, 40.0};
  for (int i = 0; i < 5; ++i) std::memcpy(wire + 8 + 8 * i, &d[i], 8);
  const std::uint32_t axis = 7, mode = 3;
  wire[4] = 1;
  std::memcpy(wire, &axis, 4);
  std::memcpy(wire + 48, &mode, 4);
  AXO_FbMoveContinuousRelativeAdapter()->SetInputParam(handle, wire);
  EXPECT_EQ(mcr->Axis, 7u);
  EXPECT_EQ(mcr->Execute, 1);
  // The unary plus passes a copied value to EXPECT_EQ, which otherwise binds a reference to the
  // field inside the record. That matters where a double in a record may lie at an address not
  // aligned for it.
  EXPECT_EQ(+mcr->Distance, 1.0);
  EXPECT_EQ(+mcr->EndVelocity, 24.0);
  EXPECT_EQ(+mcr->Velocity, 16.0);
  EXPECT_EQ(+mcr->Acceleration, 32.0);
  EXPECT_EQ(+mcr->Jerk, 40.0);
  EXPECT_EQ(static_cast<std::uint32_t>(mcr->BufferMode), 3u);
  AXO_FbMoveContinuousRelativeAdapter()->Release(handle);

  // Group reads: the block's three values at 8, 16, 24.
  auto* group = Make<AXO_FbGroupReadActualVelocity>(AXO_FbGroupReadActualVelocityAdapter(), Registry(), &handle);
  group->Velocity[0] = 1.5;
  group->Velocity[1] = -2.5;
  group->Velocity[2] = 3.5;
  // A fourth element that must not go out. Its place on the wire would be 8 + 3 * 8 = 32, the
  // first byte past the record, which is checked to be untouched.
  group->Velocity[3] = 99.0;
  std::memset(wire, kUntouched, sizeof wire);
  AXO_FbGroupReadActualVelocityAdapter()->GetOutputParam(handle, wire);
  double three[3];
  std::memcpy(three, wire + 8, sizeof three);
  EXPECT_EQ(three[0], 1.5);
  EXPECT_EQ(three[1], -2.5);
  EXPECT_EQ(three[2], 3.5);
  EXPECT_EQ(wire[32], kUntouched);
  AXO_FbGroupReadActualVelocityAdapter()->Release(handle);
}

// The group linear moves' 92-byte record, each value to its own field.
TEST_F(AdapterStub, GroupLinearMovesSpreadTheirRecordOverTheBlock) {
  // Exactly the 92 bytes of the input record: the last three doubles start at 68 and end at 68 +
  // 24 = 92.
  unsigned char wire[92];
  std::memset(wire, 0, sizeof wire);
  const std::uint32_t group = 9;
  std::memcpy(wire, &group, 4);
  wire[4] = 1;
  wire[5] = 1;
  // Nine doubles fill bytes 8 to 79, but just the first six, up to byte 55, keep their values. The
  // rest is overwritten by the three words at 56 and the doubles at 68, so those writes have to
  // come after this loop.
  for (int i = 0; i < 9; ++i) {
    const double v = 10.0 + i;
    std::memcpy(wire + 8 + 8 * i, &v, 8);  // 8..24 target, 32..48 dynamics
  }
  // These land at 56, 60 and 64 and are expected as CoordSystem, BufferMode and TransitionMode.
  // The doubles that follow start at 68, which is not a multiple of 8, so memcpy is used to write
  // them.
  const std::uint32_t words[3] = {2, 4, 5};
  std::memcpy(wire + 56, words, sizeof words);
  for (int i = 0; i < 3; ++i) {
    const double v = 100.0 + i;
    std::memcpy(wire + 68 + 8 * i, &v, 8);
  }
  struct Case {
    const QelPsFbAdapter* adapter;
    bool secondFlag;
  };
  // Both adapters get the same wire bytes, so a difference in the records comes from the adapters
  // alone.
  for (const Case& c : {Case{AXO_FbMoveLinearAbsoluteAdapter(), true}, Case{AXO_FbMoveLinearRelativeAdapter(), false}}) {
    SCOPED_TRACE(c.adapter->type);
    void* handle = nullptr;
    ASSERT_EQ(c.adapter->Create(Registry(), &handle), QEL_PS_OK);
    ASSERT_EQ(c.adapter->SetInputParam(handle, wire), QEL_PS_OK);
    // Both records share the layout up to their first array's name.
    auto check = [&](auto* r, double* target) {
      EXPECT_EQ(r->AxesGroup, 9u);
      EXPECT_EQ(r->Execute, 1);
      // Wire byte 5 is 1 for both moves, yet only the absolute move takes it into its record. For
      // the relative move the record byte has to stay 0.
      EXPECT_EQ(reinterpret_cast<unsigned char*>(r)[5], c.secondFlag ? 1 : 0);
      EXPECT_EQ(target[0], 10.0);
      EXPECT_EQ(target[1], 11.0);
      EXPECT_EQ(target[2], 12.0);
      // The wire carries three target values while the block's array has a fourth element, which
      // must stay at zero. The same holds for TransitionParameter below.
      EXPECT_EQ(target[3], 0.0);
      EXPECT_EQ(+r->Velocity, 13.0);
      EXPECT_EQ(+r->Acceleration, 14.0);
      EXPECT_EQ(+r->Jerk, 15.0);
      EXPECT_EQ(r->CoordSystem, 2u);
      EXPECT_EQ(static_cast<std::uint32_t>(r->BufferMode), 4u);
      EXPECT_EQ(r->TransitionMode, 5u);
      EXPECT_EQ(r->TransitionParameter[0], 100.0);
      EXPECT_EQ(r->TransitionParameter[2], 102.0);
      EXPECT_EQ(r->TransitionParameter[3], 0.0);
    };
    if (c.secondFlag) {
      auto* r = static_cast<AXO_FbMoveLinearAbsolute*>(handle);
      check(r, r->Position);
    } else {
      auto* r = static_cast<AXO_FbMoveLinearRelative*>(handle);
      check(r, r->Distance);
    }
    c.adapter->Release(handle);
  }
}

// The own blocks have no public record to compare with, so this test covers what they share: type,
// record sizes and refusal of null arguments. What each block does is checked in the tests that
// follow.
TEST_F(AdapterStub, EveryOwnAdapterStatesItsSizesAndRefusesNullArguments) {
  struct Case {
    const QelPsFbAdapter* adapter;
    std::uint32_t type, input, output;
  };
  const Case cases[] = {
      {QelFbAxisCreateAdapter(), 45, 136, 12},   {QelFbAxisReleaseAdapter(), 46, 8, 8},
      {QelFbEnvCreateAdapter(), 47, 16, 8},      {AXO_FbCamRefCreateAdapter(), 69, 9, 12},
      {AXO_FbCamRefReleaseAdapter(), 93, 5, 8},  {AXO_FbReadParameterAccumulativeAdapter(), 94, 12, 376},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(c.adapter->type, c.type);
    std::uint32_t in = 0, out = 0;
    ASSERT_EQ(QelPsFbAdapterRecordSizes(c.adapter, &in, &out), QEL_PS_OK);
    EXPECT_EQ(in, c.input);
    EXPECT_EQ(out, c.output);
    void* handle = nullptr;
    EXPECT_EQ(c.adapter->Create(nullptr, &handle), QEL_PS_E_ARGUMENT);
    EXPECT_EQ(c.adapter->Create(Registry(), nullptr), QEL_PS_E_ARGUMENT);
    ASSERT_EQ(c.adapter->Create(Registry(), &handle), QEL_PS_OK);
    // Must hold the largest own output record, the 376 bytes of type 94.
    unsigned char wire[400] = {};
    EXPECT_EQ(c.adapter->SetInputParam(handle, nullptr), QEL_PS_E_ARGUMENT);
    EXPECT_EQ(c.adapter->SetInputParam(nullptr, wire), QEL_PS_E_ARGUMENT);
    EXPECT_EQ(c.adapter->GetOutputParam(handle, nullptr), QEL_PS_E_ARGUMENT);
    EXPECT_EQ(c.adapter->GetOutputParam(nullptr, wire), QEL_PS_E_ARGUMENT);
    // Run has no result to report a null handle with, so returning normally is the whole check.
    c.adapter->Run(nullptr);
    c.adapter->Release(handle);
  }
  // A descriptor of the host's own has no sizes here.
  const QelPsFbAdapter host = *AXO_FbHaltAdapter();
  // The copy has the same type and the same entries as the library's descriptor. Just its address
  // differs, so the refusal shows that the lookup goes by address and not by content.
  std::uint32_t in = 0, out = 0;
  EXPECT_EQ(QelPsFbAdapterRecordSizes(&host, &in, &out), QEL_PS_E_ARGUMENT);
  // The accumulating read's inner block cannot be made: 2.
  TheEngine().failCreates = 1;
  // A wrapped block reports the same injected failure as QEL_PS_E_FB_CREATE. This own block
  // reports it as lack of memory, because the engine block is only a part of it.
  void* handle = nullptr;
  EXPECT_EQ(AXO_FbReadParameterAccumulativeAdapter()->Create(Registry(), &handle), QEL_PS_E_NO_MEMORY);
}

// Runs one own block: input, Run, output.
struct OwnBlock {
  const QelPsFbAdapter* adapter;
  // Owned by this object. Pass an OwnBlock by reference: a copy would release the same handle a
  // second time.
  void* handle = nullptr;
  unsigned char out[400];

  OwnBlock(const QelPsFbAdapter* a, QelRefRegistryEntity* registry) : adapter(a) {
    EXPECT_EQ(a->Create(registry, &handle), QEL_PS_OK);
  }
  // Tests use braces around an OwnBlock to choose when the block goes away. The release also
  // happens when a failed ASSERT leaves the test early.
  ~OwnBlock() { adapter->Release(handle); }
  // One host cycle in the order the adapters need: inputs, Run, outputs. The fill comes right
  // before the output copy, so out never shows bytes of an earlier cycle, and gaps between fields
  // read as kUntouched.
  const unsigned char* Cycle(const void* in) {
    adapter->SetInputParam(handle, in);
    adapter->Run(handle);
    std::memset(out, kUntouched, sizeof out);
    adapter->GetOutputParam(handle, out);
    return out;
  }
  // Reads the result of the last Cycle, so it has no meaning before the first one.
  std::uint32_t Word(std::size_t at) const {
    std::uint32_t v;
    std::memcpy(&v, out + at, 4);
    return v;
  }
};

TEST_F(AdapterStub, AxisReleaseDoneSticksAndErrorsCarryTheKernelCode) {
  OwnBlock release(QelFbAxisReleaseAdapter(), Registry());
  // Execute is byte 0 and the axis reference is the word at 4, low byte first: 05 04 gives 0x405.
  unsigned char in[8] = {1, 0, 0, 0, 0x05, 0x04, 0, 0};
  TheEngine().releaseResult = 259;
  release.Cycle(in);
  EXPECT_EQ(release.out[2], 1);
  EXPECT_EQ(release.Word(4), 259u);
  TheEngine().releaseResult = 0;
  // Execute has stayed high since the refused attempt, so this shows that the block tries again in
  // the next Run and drops the error once the engine accepts. The cam create block, by contrast,
  // holds its error until Execute falls.
  release.Cycle(in);
  EXPECT_EQ(TheEngine().releasedAxis, 0x405u);
  EXPECT_EQ(release.out[0], 1);
  EXPECT_EQ(release.out[2], 0);
  in[0] = 0;
  release.Cycle(in);
  EXPECT_EQ(release.out[0], 1) << "Done sticks";
  EXPECT_EQ(release.out[1], 0);
  EXPECT_EQ(release.out[3], kUntouched);
}

TEST_F(AdapterStub, EnvironmentReconfigureForwardsTheKernelsValues) {
  unsigned char in[16] = {};
  in[0] = 1;
  // Two different values, one of them negative, so that swapped fields or a lost sign would show.
  // They go to bytes 2 and 4 as 16-bit values, and the cycle time to byte 8 as a double.
  const std::int16_t slots = 7, forward = -3;
  const double cycle = 0.002;
  std::memcpy(in + 2, &slots, 2);
  std::memcpy(in + 4, &forward, 2);
  std::memcpy(in + 8, &cycle, 8);
  {
    // Without an environment the block answers with an error of its own. The braces release this
    // block before the next one is made.
    OwnBlock none(QelFbEnvCreateAdapter(), Stub::NoEnvironment());
    none.Cycle(in);
    EXPECT_EQ(none.out[2], 1);
    EXPECT_EQ(none.Word(4), QEL_PS_FB_E_NO_ENVIRONMENT);
  }
  OwnBlock env(QelFbEnvCreateAdapter(), Registry());
  // The engine refuses, yet the forwarded values are compared in this cycle: they must have
  // reached it unchanged before it answered. The next cycle, with Execute still high, is accepted.
  TheEngine().envResult = 10;
  env.Cycle(in);
  EXPECT_EQ(env.Word(4), 10u);
  EXPECT_EQ(TheEngine().commandSlots, 7);
  EXPECT_EQ(TheEngine().forwardCycles, -3);
  EXPECT_EQ(+TheEngine().cycleTimeS, 0.002);
  TheEngine().envResult = 0;
  env.Cycle(in);
  EXPECT_EQ(env.out[0], 1);
  EXPECT_EQ(env.out[2], 0);
}

// Adds files that live in the registry for the length of one test. Blocks declared in a test body
// are destroyed before TearDown, so a file is still registered while a block that names it exists.
class FileFixture : public AdapterStub {
 protected:
  void TearDown() override {
    for (std::uint32_t r : files_) QelFileTestUnregister(Registry(), r);
  }
  std::uint32_t File(const std::string& text) {
    // References count up from 0x7000 and the count is not restarted by Stub::Reset(), so files of
    // one test do not collide. The tests use 0x6FFF, just below this range, as a reference that
    // names nothing.
    const std::uint32_t reference = 0x7000 + static_cast<std::uint32_t>(files_.size());
    EXPECT_EQ(QelFileTestRegister(Registry(), reference, text.data(), static_cast<std::uint32_t>(text.size())),
              QEL_FILE_OK);
    files_.push_back(reference);
    return reference;
  }
  std::vector<std::uint32_t> files_;
};

TEST_F(FileFixture, CamCreateReadsTheFileInItsFormat) {
  struct Case {
    const char* text;
    const char* content;  // null: no file
    std::uint32_t format;
    std::uint32_t errorId;
    bool csv;
  };
  const Case cases[] = {
      {"unresolved reference", nullptr, 1, QEL_PS_FB_E_CAM_FILE, false},
      {"empty file", "", 1, QEL_PS_FB_E_CAM_FILE, false},
      {"format 1 is CSV text", "0,0\n1,1\n", 1, 0, true},
      {"format 0 is the image", "\x01\x02\x03", 0, 0, false},
      {"format 7 is the image", "\x01\x02\x03", 7, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Stub::Reset();
    const std::uint32_t reference = c.content != nullptr ? File(c.content) : 0x6FFF;
    OwnBlock cam(AXO_FbCamRefCreateAdapter(), Registry());
    // The reference is at 0, the format at 4 and Execute at 8, which makes the 9-byte input
    // record. The output has Done at 0, Error at 1, ErrorID at 4 and the cam reference at 8.
    unsigned char in[9] = {};
    std::memcpy(in, &reference, 4);
    std::memcpy(in + 4, &c.format, 4);
    in[8] = 1;
    cam.Cycle(in);
    EXPECT_EQ(cam.Word(4), c.errorId);
    EXPECT_EQ(cam.out[0], c.errorId == 0);
    EXPECT_EQ(cam.out[1], c.errorId != 0);
    if (c.errorId != 0) continue;
    EXPECT_EQ(cam.Word(8), 0x801u);
    // Format 1 alone selects the CSV path; 0 and 7 both go the image path. The bytes must arrive
    // unchanged in either case.
    EXPECT_EQ(TheEngine().camCsv, c.csv);
    EXPECT_EQ(std::string(TheEngine().camBytes.begin(), TheEngine().camBytes.end()), c.content);
    // Execute low clears the outputs and the reference.
    in[8] = 0;
    cam.Cycle(in);
    EXPECT_EQ(cam.out[0], 0);
    EXPECT_EQ(cam.Word(8), 0u);
  }
  // A short read: 308.
  {
    Stub::Reset();
    const std::uint32_t reference = File("0,0\n1,1\n");
    OwnBlock cam(AXO_FbCamRefCreateAdapter(), Registry());
    unsigned char in[9] = {};
    std::memcpy(in, &reference, 4);
    in[8] = 1;
    // Raised for this single cycle. The file has 8 bytes and the read reports 7, so the block must
    // stop with its read error before it calls the engine, which the create count of 0 confirms.
    g_shortRead = true;
    cam.Cycle(in);
    g_shortRead = false;
    EXPECT_EQ(cam.Word(4), QEL_PS_FB_E_CAM_READ);
    EXPECT_EQ(TheEngine().camCreates, 0u);
  }
  // A refusal of the cam table stays until Execute falls.
  Stub::Reset();
  const std::uint32_t reference = File("x");
  OwnBlock cam(AXO_FbCamRefCreateAdapter(), Registry());
  unsigned char in[9] = {};
  std::memcpy(in, &reference, 4);
  in[8] = 1;
  TheEngine().camResult = 322;
  cam.Cycle(in);
  // The second cycle keeps Execute high. A create count of 1 afterwards shows that the refusal was
  // held and not tried again.
  cam.Cycle(in);
  EXPECT_EQ(cam.Word(4), 322u);
  EXPECT_EQ(TheEngine().camCreates, 1u);
}

TEST_F(AdapterStub, CamReleaseReleasesTheReference) {
  OwnBlock release(AXO_FbCamRefReleaseAdapter(), Registry());
  unsigned char in[5] = {0x01, 0x08, 0, 0, 1};
  release.Cycle(in);
  EXPECT_EQ(release.out[0], 1);
  EXPECT_EQ(TheEngine().camReleased, 0x801u);
  // Selects reference 0x802, which the engine does not know. Execute goes low for one cycle first,
  // which clears Done and gives the block a new rising edge for the second request.
  in[0] = 0x02;
  in[4] = 0;
  release.Cycle(in);
  EXPECT_EQ(release.out[0], 0);
  in[4] = 1;
  release.Cycle(in);
  EXPECT_EQ(release.out[1], 1);
  EXPECT_EQ(release.Word(4), 259u);
}

// The accumulating read against a scripted inner block (the stub's record,
// found through its run entry).
TEST_F(AdapterStub, AccumulatingReadBatchesFortyFiveReadingsAndNeverMore) {
  OwnBlock acc(AXO_FbReadParameterAccumulativeAdapter(), Registry());
  // Axis 3 at byte 0, Enable at 4 and parameter number 7 at 8. The first cycle has to run before
  // the inner block can be found, since lastRun is set by a run; its Valid is still 0 then, so no
  // reading is collected.
  unsigned char in[12] = {3, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0};
  acc.Cycle(in);
  auto* inner = static_cast<AXO_FbReadParameter*>(const_cast<void*>(TheEngine().lastRun));
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->Axis, 3u);
  EXPECT_EQ(inner->ParameterNumber, 7u);
  EXPECT_EQ(acc.out[1], 1) << "Busy mirrors Enable";
  inner->Valid = 1;
  for (int i = 0; i < 45; ++i) {
    // Readings 0 to 44 make one batch. The batch counter at wire position 8 stays 0 for the first
    // 44 and turns 1 in the same cycle as the 45th.
    inner->Value = i;
    acc.Cycle(in);
    EXPECT_EQ(acc.Word(8), i < 44 ? 0u : 1u) << "reading " << i;
  }
  EXPECT_EQ(acc.out[0], 1);
  double sample = 0;
  // The samples start at 16, so the last one is at 16 + 8 * 44 = 368 and ends at 376, the end of
  // the output record.
  std::memcpy(&sample, acc.out + 16 + 8 * 44, 8);
  EXPECT_EQ(sample, 44.0);
  EXPECT_EQ(acc.Word(12), 0u);

  // A changed parameter restarts the batch from zero samples.
  for (int i = 0; i < 20; ++i) acc.Cycle(in);
  // 20 readings of parameter 7 are waiting at this point. If they were kept, 20 + 44 = 64 readings
  // would have completed a batch below; the counter instead moves to 2 only with the 45th reading
  // of parameter 8.
  in[8] = 8;
  for (int i = 0; i < 44; ++i) acc.Cycle(in);
  EXPECT_EQ(acc.Word(8), 1u);
  acc.Cycle(in);
  EXPECT_EQ(acc.Word(8), 2u);

  // Valid with errors: the batch stays at 45 and goes out with the first
  // clean reading, holding the first 45 values.
  inner->Error = 1;
  inner->ErrorID = 1205;
  // The values run from 1000 to 1099. The first 45, 1000 to 1044, fill the batch and the other 55
  // must be dropped without overrunning it. The counter stays at 2 because nothing goes out while
  // the error lasts.
  for (int i = 0; i < 100; ++i) {
    inner->Value = 1000 + i;
    acc.Cycle(in);
  }
  EXPECT_EQ(acc.out[2], 1);
  EXPECT_EQ(acc.Word(4), 1205u);
  EXPECT_EQ(acc.Word(8), 2u);
  inner->Error = 0;
  inner->ErrorID = 0;
  // A value that could not come from the loop above. The last sample of the batch must still be
  // 1044, so this reading triggers the output without entering the full batch.
  inner->Value = -1;
  acc.Cycle(in);
  EXPECT_EQ(acc.Word(8), 3u);
  EXPECT_EQ(acc.out[2], 0);
  std::memcpy(&sample, acc.out + 16 + 8 * 44, 8);
  EXPECT_EQ(sample, 1044.0);

  // Enable low clears Valid and the batch.
  in[4] = 0;
  acc.Cycle(in);
  EXPECT_EQ(acc.out[0], 0);
  EXPECT_EQ(acc.out[1], 0);
  EXPECT_EQ(inner->Enable, 0);
}

TEST(ParameterBatch, CountStaysWithinTheBound) {
  ParameterBatch batch;
  for (int i = 0; i < 200; ++i) {
    batch.Reading(1, 1, 7, i);
    // Checked after every reading and not just at the end, so a count that overshoots and later
    // falls back is seen too.
    ASSERT_LE(batch.Count(), ParameterBatch::kSamples);
  }
}

// ---- Axis creation from INI texts ----

TEST(AxisIniSchema, TablesHaveTheirSizesAndTheReaderTakesThem) {
  const QelIniModule* m = AxisIniModules();
  struct Case {
    std::uint32_t module, section;
    const char* name;
    std::uint32_t size;
  };
  // Module and section are indexes into the schema, so the order of its tables is fixed along with
  // the sizes. 680 and 356 are the figures the layout test ties to the C++ records.
  const Case cases[] = {{0, 0, "Axis", 680},      {0, 1, "Axises_List", 4}, {1, 0, "CiA402Axis", 5984},
                        {2, 0, "ECATMQEL15", 356}, {3, 0, "VREP", 104},      {3, 1, "VREPAxis", 80}};
  for (const Case& c : cases) {
    ASSERT_LT(c.section, m[c.module].sectionCount);
    EXPECT_STREQ(m[c.module].sections[c.section].name, c.name);
    EXPECT_EQ(m[c.module].sections[c.section].recordSize, c.size) << c.name;
  }
  tagQelIniParser* parser = nullptr;
  ASSERT_EQ(QelIniParserCreate(m, kAxisModules, &parser), QEL_INI_OK);
  QelIniParserRelease(parser, nullptr);
}

// kGoodAxis spells this name out in its PrimaryService line, so the two must be changed together,
// or the good axis no longer finds its service.
constexpr const char* kDrives = "ProxyTestDrives";

class AxisIni : public FileFixture {
 protected:
  // The base SetUp resets the stub first, and only then is the object attached to the stub's
  // registry. The attachment has to outlast later calls of Stub::Reset(), because the table tests
  // compare with drivesHandle_ after them.
  void SetUp() override {
    FileFixture::SetUp();
    ASSERT_EQ(QelRefRegistryAttachObject(Registry(), &drives_, kDrives, &drivesHandle_), QEL_REF_REGISTRY_OK);
  }
  void TearDown() override {
    QelRefRegistryDetachObject(Registry(), drivesHandle_);
    FileFixture::TearDown();
  }
  // Input record of the create adapter.
  static std::vector<unsigned char> Input(std::uint8_t execute, std::uint32_t file, const std::string& section) {
    // 8 bytes of header and 128 for the section name. The zero fill terminates a shorter name; one
    // of exactly 128 characters leaves no terminator, which one case below uses.
    std::vector<unsigned char> in(136, 0);
    in[0] = execute;
    std::memcpy(in.data() + 4, &file, 4);
    std::memcpy(in.data() + 8, section.data(), std::min<std::size_t>(section.size(), 128));
    return in;
  }

  // Two Runs with Execute high (parse, create): Done.
  static bool Created(OwnBlock& create, const std::vector<unsigned char>& in) {
    create.Cycle(in.data());
    create.Cycle(in.data());
    // In the create record the axis reference comes first, at 0, followed by Done at 4, Busy at 5,
    // Error at 6 and ErrorID at 8.
    return create.out[4] == 1;
  }

  // Stands in as the drive service: the registry gets its address, and its value is not used in
  // these tests.
  int drives_ = 0;
  std::uint32_t drivesHandle_ = 0;
};

const std::string kGoodAxis =
    "[Axis:X1]\n"
    "PositionScalingFactor = 1000\n"
    "VelocityScalingFactor = 1000\n"
    "Constraints_MaxVelocity = 100\n"
    "Constraints_MaxAcceleration = 1000\n"
    "Constraints_MaxJerk = 10000\n"
    "Belt_Enable = true\n"
    "ApplicationMode = 3\n"
    "PositionWindowTime = 7\n"
    "PrimaryService = ProxyTestDrives\n";

TEST_F(AxisIni, ErrorIdsAndResultsOverSmallTexts) {
  struct Case {
    const char* text;
    std::string ini;     // registered as the file
    std::uint32_t file;  // 0: the registered file; 1: reference 0; 2: a reference naming nothing
    std::string section;
    // 1 for what the parsing Run finds, such as a missing file or bad text, and 2 for what shows
    // only in the creating Run, such as a section that is not there or a service that cannot be
    // resolved.
    int runs;             // Runs with Execute high
    std::uint32_t errorId;  // 0: Done
  };
  const std::string name128(128, 'N');
  const Case cases[] = {
      {"good axis", kGoodAxis, 0, "X1", 2, 0},
      {"file reference 0", kGoodAxis, 1, "X1", 1, 6},
      {"unresolved reference", kGoodAxis, 2, "X1", 1, 6},
      {"empty file", "", 0, "X1", 1, 6},
      {"comments only", "; nothing\n", 0, "X1", 1, 6},
      {"section not in the file", kGoodAxis, 0, "X2", 2, 6},
      {"CiA402 section named as the axis", kGoodAxis + "[CiA402Axis:D]\nControlWord = cw\n", 0, "D", 2, 6},
      {"128-character name without a terminator", kGoodAxis, 0, name128, 2, 6},
      {"value out of range", kGoodAxis + "Constraints_PositionLimits = 99999999999\n", 0, "X1", 1, 6},
      {"over-long text", kGoodAxis + "PrimaryServiceData = " + std::string(200, 'x') + "\n", 0, "X1", 1, 6},
      {"over-long key", kGoodAxis + std::string(1100, 'K') + " = 1\n", 0, "X1", 1, 6},
      {"truncated header", kGoodAxis + "[Axis:X3", 0, "X1", 1, 6},
      {"unknown schema section", "[Motor:M]\nA = 1\n", 0, "M", 1, 6},
      {"primary service not in the registry", "[Axis:X1]\nPrimaryService = Nobody\n", 0, "X1", 2,
       AXO_E_NULL_ARGUMENT},
      {"no primary service", "[Axis:X1]\nPositionScalingFactor = 1\n", 0, "X1", 2, AXO_E_NULL_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Stub::Reset();
    const std::uint32_t registered = File(c.ini);
    const std::uint32_t file = c.file == 0 ? registered : c.file == 1 ? 0 : 0x6FFF;
    OwnBlock create(QelFbAxisCreateAdapter(), Registry());
    const std::vector<unsigned char> in = Input(1, file, c.section);
    for (int i = 0; i < c.runs; ++i) {
      create.Cycle(in.data());
      // The Runs before the last must be free of errors, so a fault reported one Run too early
      // fails the case just as a missing one does.
      if (i + 1 < c.runs) {
        EXPECT_EQ(create.out[6], 0) << "run " << i;
      }
    }
    EXPECT_EQ(create.out[4], c.errorId == 0);
    EXPECT_EQ(create.out[5], 0);
    EXPECT_EQ(create.out[6], c.errorId != 0);
    EXPECT_EQ(create.out[7], kUntouched);
    EXPECT_EQ(create.Word(8), c.errorId);
    if (c.errorId == 0) {
      EXPECT_EQ(create.Word(0), 0x401u);
      const AxoFullAxisConfiguration& cfg = TheEngine().configuration;
      EXPECT_STREQ(cfg.name, "X1");
      EXPECT_EQ(+cfg.positionScale, 1000.0);
      EXPECT_EQ(+cfg.maxJerk, 10000.0);
      // Filled by the key Belt_Enable, as windowCycles below is filled by PositionWindowTime: the
      // key names of the file differ from the field names, and the text "true" becomes 1.
      EXPECT_EQ(cfg.moduloEnabled, 1);
      EXPECT_EQ(cfg.applicationMode, 3u);
      EXPECT_EQ(cfg.windowCycles, 7u);
      EXPECT_STREQ(cfg.primaryProfile.name, kDrives);
      EXPECT_EQ(cfg.primaryProfile.handle, drivesHandle_);
      // The text names no data record for the service, so both the size word and the data word of
      // the link must be zero.
      EXPECT_EQ(cfg.primaryProfile.reserved, 0u);
      EXPECT_EQ(cfg.primaryProfile.data, 0u);
      EXPECT_EQ(cfg.secondaryProfile.handle, 0u);
    }
    // The block does not stop on its own when the primary service is missing or unresolved: it
    // calls the engine with a null configuration and passes the engine's refusal on as the error.
    if (c.errorId == AXO_E_NULL_ARGUMENT) {
      EXPECT_TRUE(TheEngine().configurationNull);
    }
    // The error stays while Execute is high: no new parse, no new create.
    const std::uint32_t creates = TheEngine().axisCreates;
    // One more cycle with Execute unchanged. The create count from before it must not move.
    create.Cycle(in.data());
    EXPECT_EQ(TheEngine().axisCreates, creates);
  }
}

TEST_F(AxisIni, PrimaryProfileAndPrimaryServiceFillOneField) {
  // Each pass writes the secondary link with the other spelling: PrimaryService goes with
  // SecondaryProfile, and PrimaryProfile with SecondaryService. Both names of both links are thus
  // covered in two passes.
  for (const char* key : {"PrimaryService", "PrimaryProfile"}) {
    SCOPED_TRACE(key);
    Stub::Reset();
    const std::uint32_t file =
        File(std::string("[Axis:P]\nPositionScalingFactor = 1\n") + key + " = " + kDrives + "\n" +
             (std::string(key) == "PrimaryService" ? "SecondaryProfile" : "SecondaryService") + " = Other\n");
    OwnBlock create(QelFbAxisCreateAdapter(), Registry());
    EXPECT_TRUE(Created(create, Input(1, file, "P")));
    EXPECT_STREQ(TheEngine().configuration.primaryProfile.name, kDrives);
    EXPECT_EQ(TheEngine().configuration.primaryProfile.handle, drivesHandle_);
    EXPECT_STREQ(TheEngine().configuration.secondaryProfile.name, "Other");
    // The name is kept while the handle is 0, and the axis is still created. Only a primary
    // service that cannot be resolved makes the creation fail.
    EXPECT_EQ(TheEngine().configuration.secondaryProfile.handle, 0u) << "not in the registry";
  }
}

TEST_F(AxisIni, ExecuteLowClearsDoneAndARisingEdgeParsesAnew) {
  const std::uint32_t file = File(kGoodAxis);
  OwnBlock create(QelFbAxisCreateAdapter(), Registry());
  std::vector<unsigned char> in = Input(1, file, "X1");
  ASSERT_TRUE(Created(create, in));
  in[0] = 0;
  create.Cycle(in.data());
  EXPECT_EQ(create.out[4], 0);
  EXPECT_EQ(create.Word(8), 0u);
  // The file changes: the next edge reads it again.
  QelFileTestUnregister(Registry(), file);
  // The file comes back under the same reference, so the block's input stays the same and TearDown
  // still unregisters it. 24 is the length of the appended line with its newline and has to follow
  // any change to that text. MaxJerk now appears twice in the section, 10000 and then 5, and the
  // later value is the one expected.
  ASSERT_EQ(QelFileTestRegister(Registry(), file, (kGoodAxis + "Constraints_MaxJerk = 5\n").data(),
                                static_cast<std::uint32_t>(kGoodAxis.size() + 24)),
            QEL_FILE_OK);
  in[0] = 1;
  create.Cycle(in.data());
  EXPECT_EQ(create.out[4], 0) << "parsing takes its own Run";
  create.Cycle(in.data());
  EXPECT_EQ(create.out[4], 1);
  EXPECT_EQ(TheEngine().axisCreates, 2u);
  EXPECT_EQ(+TheEngine().configuration.maxJerk, 5.0);
}

// The data records linked into an axis are copies owned by the axis: they
// outlive the tree (released when Execute falls) and the block, and go with
// the axis's release through adapter 46.
TEST_F(AxisIni, LinkedDataRecordsAreCopiesKeptUntilTheAxisIsReleased) {
  const std::uint32_t file = File(kGoodAxis + "PrimaryServiceData = D1\nSecondaryService = ProxyTestDrives\n"
                                              "SecondaryServiceData = V1\n"
                                              "[CiA402Axis:D1]\nControlWord = cw\nSetHomingMethodObjSize = 9\n"
                                              "[VREPAxis:V1]\nModelID = m\nScalingFactor = 2.5\n");
  // Taken as a baseline, because axes created by earlier tests in this program may still have
  // records kept.
  const std::uint32_t kept = KeptAxisDataCount();
  {
    OwnBlock create(QelFbAxisCreateAdapter(), Registry());
    std::vector<unsigned char> in = Input(1, file, "X1");
    ASSERT_TRUE(Created(create, in));
    // Execute must fall inside the braces: first the parsed tree goes, then the block itself at
    // the closing brace. The records have to survive both.
    in[0] = 0;
    create.Cycle(in.data());
  }
  // One more, although the axis has two linked records: the count rises once for the axis, not
  // once for each record.
  EXPECT_EQ(KeptAxisDataCount(), kept + 1);
  const AxoFullAxisConfiguration& cfg = TheEngine().configuration;
  // The link's size word carries the size of the linked section's record, the same 5984 and 80
  // that the schema test expects for CiA402Axis and VREPAxis.
  EXPECT_EQ(cfg.primaryProfile.reserved, 5984u);
  EXPECT_EQ(cfg.secondaryProfile.reserved, 80u);
  EXPECT_EQ(cfg.secondaryProfile.handle, drivesHandle_);
#if UINTPTR_MAX == 0xFFFFFFFFu
  // On the target the link carries the copy's address.
  ASSERT_NE(cfg.primaryProfile.data, 0u);
  const auto* copy = reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(cfg.primaryProfile.data));
  std::uint32_t size = 0, objSize = 0;
  std::memcpy(&size, copy, 4);
  std::memcpy(&objSize, copy + 4924, 4);
  EXPECT_EQ(size, 5984u);
  EXPECT_STREQ(reinterpret_cast<const char*>(copy + 4), "cw");
  EXPECT_EQ(objSize, 9u);
  ASSERT_EQ(TheEngine().primaryData.size(), 5984u);
#else
  // An address does not fit the 32-bit data word here: 0 is passed.
  EXPECT_EQ(cfg.primaryProfile.data, 0u);
  EXPECT_EQ(cfg.secondaryProfile.data, 0u);
#endif
  OwnBlock release(QelFbAxisReleaseAdapter(), Registry());
  // 01 04 is 0x401, the reference the engine gave the axis created above. The release must name
  // this axis for its kept records to go.
  unsigned char in[8] = {1, 0, 0, 0, 0x01, 0x04, 0, 0};
  release.Cycle(in);
  EXPECT_EQ(release.out[0], 1);
  EXPECT_EQ(KeptAxisDataCount(), kept);
}

// Files longer than one 512-byte piece, cut anywhere.
TEST_F(AxisIni, LongFilesAreReadInPieces) {
  std::string ini;
  for (int i = 0; i < 40; ++i) ini += "; padding line " + std::to_string(i) + " ....................\n";
  // The axis section comes last, so the values checked below can be found only if reading goes on
  // past the first pieces.
  ini += kGoodAxis;
  // More than 1024 bytes means that two pieces of 512 are not enough, so at least one full piece
  // lies between the first and the last.
  ASSERT_GT(ini.size(), 1024u);
  const std::uint32_t file = File(ini);
  OwnBlock create(QelFbAxisCreateAdapter(), Registry());
  EXPECT_TRUE(Created(create, Input(1, file, "X1")));
  EXPECT_EQ(+TheEngine().configuration.maxVelocity, 100.0);
}

}  // namespace
}  // namespace Qel::Proxy
