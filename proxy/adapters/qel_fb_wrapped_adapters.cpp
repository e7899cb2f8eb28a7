// The adapters that wrap one motion block each: one description per block
// (which input bytes land where in the block's public record, which output
// flags go to the client in which order, where ErrorID and the extra words
// go) and one template that turns a description into a descriptor.
//
// The wire layout is the target's 32-bit record layout. Every copy names a
// record position by offsetof, so on 64-bit builds, where a record's
// pointer-sized fields move what follows them, the bytes still land in the
// right field; pointer fields themselves are never copied: the arrays they
// refer to are written or read element by element.
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "adapters/qel_fb_adapter_info.h"
#include "motion_engine/axo_env.h"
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

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "wire records are copied in the host's byte order");

namespace {

// Bytes of the wire record and of the public record.
struct Copy {
  std::uint16_t wire;
  std::uint16_t record;
  std::uint16_t size;  // 0 ends a list
};

// A record field that points to the block's array of coordinates: three
// doubles of it travel at wire.
struct ArrayCopy {
  std::uint16_t wire;
  std::uint16_t pointer;  // record position of the pointer
  std::uint8_t used;
};

constexpr std::uint32_t kArrayElements = 3;
static_assert(AXO_ENV_GROUP_MAX_AXES >= kArrayElements, "the blocks' coordinate arrays hold three values");

struct WrapSpec {
  std::uint32_t type = 0;
  std::uint16_t inputSize = 0;
  std::uint16_t outputSize = 0;
  Copy inputs[8] = {};
  ArrayCopy inputArrays[2] = {};
  std::uint8_t flagCount = 0;
  std::uint16_t flagsAt = 0;  // wire position of the first flag
  std::uint16_t flags[9] = {};  // record positions, in wire order
  std::uint16_t errorRecord = 0;
  std::uint16_t errorWire = 0;
  Copy outputs[3] = {};
  ArrayCopy outputArray = {};
};

#define QEL_AT(Record, field) static_cast<std::uint16_t>(offsetof(Record, field))

constexpr std::uint16_t End(std::uint16_t at, std::uint16_t size) { return static_cast<std::uint16_t>(at + size); }

// The output record ends behind the last byte any output copy writes.
constexpr WrapSpec Sized(WrapSpec s) {
  std::uint16_t end = End(s.errorWire, 4);
  if (End(s.flagsAt, s.flagCount) > end) end = End(s.flagsAt, s.flagCount);
  for (const Copy& c : s.outputs) {
    if (c.size != 0 && End(c.wire, c.size) > end) end = End(c.wire, c.size);
  }
  if (s.outputArray.used != 0 && End(s.outputArray.wire, 8 * kArrayElements) > end) {
    end = End(s.outputArray.wire, 8 * kArrayElements);
  }
  s.outputSize = end;
  return s;
}

// The common shape: the first input bytes copied in place, the flags from
// wire byte 0, ErrorID at errorWire.
constexpr WrapSpec Basic(std::uint32_t type, std::uint16_t input, std::initializer_list<std::uint16_t> flags,
                         std::uint16_t errorRecord, std::uint16_t errorWire) {
  WrapSpec s;
  s.type = type;
  s.inputSize = input;
  s.inputs[0] = {0, 0, input};
  for (std::uint16_t f : flags) s.flags[s.flagCount++] = f;
  s.errorRecord = errorRecord;
  s.errorWire = errorWire;
  return Sized(s);
}

constexpr WrapSpec WithOutput(WrapSpec s, std::uint16_t record, std::uint16_t wire, std::uint16_t size) {
  for (Copy& c : s.outputs) {
    if (c.size == 0) {
      c = {wire, record, size};
      break;
    }
  }
  return Sized(s);
}

constexpr WrapSpec WithOutputArray(WrapSpec s, std::uint16_t pointer, std::uint16_t wire) {
  s.outputArray = {wire, pointer, 1};
  return Sized(s);
}

// Every input copy stays in front of the run entry and inside the wire
// record.
constexpr bool InputsFit(const WrapSpec& s, std::size_t runAt) {
  for (const Copy& c : s.inputs) {
    if (c.size != 0 && (c.record + c.size > runAt || c.wire + c.size > s.inputSize)) return false;
  }
  for (const ArrayCopy& a : s.inputArrays) {
    if (a.used != 0 && (a.pointer + sizeof(double*) > runAt || a.wire + 8 * kArrayElements > s.inputSize)) {
      return false;
    }
  }
  return true;
}

// The shapes of the blocks' descriptions, each for the block's record R.

// Flags in the order given from wire byte 0, ErrorID at errorWire.
template <class R>
constexpr WrapSpec Flagged(std::uint32_t type, std::uint16_t input, std::initializer_list<std::uint16_t> flags,
                           std::uint16_t errorWire) {
  return Basic(type, input, flags, QEL_AT(R, ErrorID), errorWire);
}

// Done, Busy, Error; ErrorID at 4.
template <class R>
constexpr WrapSpec Done(std::uint32_t type, std::uint16_t input) {
  return Flagged<R>(type, input, {QEL_AT(R, Done), QEL_AT(R, Busy), QEL_AT(R, Error)}, 4);
}

// Done as above, and a number of the block's (4 bytes at `value`) at 8.
template <class R>
constexpr WrapSpec DoneWith(std::uint32_t type, std::uint16_t input, std::uint16_t value) {
  return WithOutput(Done<R>(type, input), value, 8, 4);
}

// Valid, Busy, Error; ErrorID at 4, the value of `size` bytes at 8.
template <class R>
constexpr WrapSpec Read(std::uint32_t type, std::uint16_t input, std::uint16_t value, std::uint16_t size) {
  return WithOutput(Flagged<R>(type, input, {QEL_AT(R, Valid), QEL_AT(R, Busy), QEL_AT(R, Error)}, 4), value, 8,
                    size);
}

// A group's read: Valid, Busy, Error; ErrorID at 4, the three coordinates
// of the array at `pointer` from byte 8.
template <class R>
constexpr WrapSpec GroupRead(std::uint32_t type, std::uint16_t pointer) {
  return WithOutputArray(Flagged<R>(type, 12, {QEL_AT(R, Valid), QEL_AT(R, Busy), QEL_AT(R, Error)}, 4), pointer, 8);
}

// A motion command: its first flag, Busy, Active, CommandAborted, Error;
// ErrorID at 8.
template <class R>
constexpr WrapSpec Motion(std::uint32_t type, std::uint16_t input, std::uint16_t first) {
  return Flagged<R>(type, input,
                    {first, QEL_AT(R, Busy), QEL_AT(R, Active), QEL_AT(R, CommandAborted), QEL_AT(R, Error)}, 8);
}

// A motion command whose third and fourth flags change places:
// CommandAborted comes before Active.
template <class R>
constexpr WrapSpec AbortedFirst(std::uint32_t type, std::uint16_t input, std::uint16_t first) {
  WrapSpec s = Motion<R>(type, input, first);
  std::swap(s.flags[2], s.flags[3]);
  return s;
}

// The three axes' numbers first (master 1, master 2, slave), the motion
// flags from byte 12, ErrorID at 20.
template <class R>
constexpr WrapSpec Combine(std::uint32_t type, std::uint16_t input) {
  WrapSpec s = Motion<R>(type, input, QEL_AT(R, InSync));
  s.flagsAt = 12;
  s.errorWire = 20;
  s = WithOutput(s, QEL_AT(R, Master1), 0, 4);
  s = WithOutput(s, QEL_AT(R, Master2), 4, 4);
  return WithOutput(s, QEL_AT(R, Slave), 8, 4);
}

// A motion command whose doubles at input bytes 16 and 24 change places.
template <class R>
constexpr WrapSpec Swapped(std::uint32_t type, std::uint16_t input, std::uint16_t first) {
  WrapSpec s = Motion<R>(type, input, first);
  s.inputs[0] = {0, 0, 16};
  s.inputs[1] = {16, 24, 8};
  s.inputs[2] = {24, 16, 8};
  s.inputs[3] = {32, 32, static_cast<std::uint16_t>(input - 32)};
  return s;
}

// The group linear moves' 92-byte record: the target coordinates and the
// transition parameters travel as three doubles each, the scalars each to
// its own field (the record's pointers move them on 64-bit builds).
// `executeBytes` 2: a second flag at byte 5 rides with Execute.
template <class R>
constexpr WrapSpec LinearMove(std::uint32_t type, std::uint16_t coords, std::uint16_t executeBytes) {
  WrapSpec s = Motion<R>(type, 92, QEL_AT(R, Done));
  s.inputs[0] = {0, QEL_AT(R, AxesGroup), 4};
  s.inputs[1] = {4, QEL_AT(R, Execute), executeBytes};
  s.inputs[2] = {32, QEL_AT(R, Velocity), 8};
  s.inputs[3] = {40, QEL_AT(R, Acceleration), 8};
  s.inputs[4] = {48, QEL_AT(R, Jerk), 8};
  s.inputs[5] = {56, QEL_AT(R, CoordSystem), 4};
  s.inputs[6] = {60, QEL_AT(R, BufferMode), 4};
  s.inputs[7] = {64, QEL_AT(R, TransitionMode), 4};
  s.inputArrays[0] = {8, coords, 1};
  s.inputArrays[1] = {68, QEL_AT(R, TransitionParameter), 1};
  return s;
}
static_assert(offsetof(AXO_FbMoveLinearAbsolute, ContinuousUpdate) == offsetof(AXO_FbMoveLinearAbsolute, Execute) + 1,
              "MoveLinearAbsolute's second flag follows Execute");

// One row a block: its name (AXO_Fb<Name>Create and Release make it,
// AXO_Fb<Name>Adapter gives its adapter), its record, and the shape and
// arguments of its description.
#define QEL_WRAPPED_BLOCKS(X)                                                                                         \
  X(Reset, AXO_FbReset, Done, 1, 5)                                                                                   \
  X(Power, AXO_FbPower, Flagged, 2, 7,                                                                                \
    {QEL_AT(AXO_FbPower, Status), QEL_AT(AXO_FbPower, Valid), QEL_AT(AXO_FbPower, Error)}, 4)                         \
  X(Home, AXO_FbHome, AbortedFirst, 3, 12, QEL_AT(AXO_FbHome, Done))                                                  \
  X(MoveAbsolute, AXO_FbMoveAbsolute, Motion, 4, 56, QEL_AT(AXO_FbMoveAbsolute, Done))                                \
  X(ReadActualPosition, AXO_FbReadActualPosition, Read, 5, 5, QEL_AT(AXO_FbReadActualPosition, Position), 8)          \
  X(ReadActualVelocity, AXO_FbReadActualVelocity, Read, 6, 5, QEL_AT(AXO_FbReadActualVelocity, Velocity), 8)          \
  X(ReadAxisError, AXO_FbReadAxisError, Read, 7, 5, QEL_AT(AXO_FbReadAxisError, AxisErrorID), 4)                      \
  X(AddAxisToGroup, AXO_FbAddAxisToGroup, DoneWith, 13, 16, QEL_AT(AXO_FbAddAxisToGroup, AxesGroup))                \
  X(GroupEnable, AXO_FbGroupEnable, Done, 14, 5)                                                                      \
  X(MoveVelocity, AXO_FbMoveVelocity, Motion, 48, 40, QEL_AT(AXO_FbMoveVelocity, InVelocity))                         \
  X(MoveRelative, AXO_FbMoveRelative, Motion, 49, 52, QEL_AT(AXO_FbMoveRelative, Done))                               \
  X(Stop, AXO_FbStop, Flagged, 50, 24,                                                                                \
    {QEL_AT(AXO_FbStop, Done), QEL_AT(AXO_FbStop, Busy), QEL_AT(AXO_FbStop, CommandAborted),                          \
     QEL_AT(AXO_FbStop, Error)},                                                                                      \
    4)                                                                                                                \
  X(Halt, AXO_FbHalt, AbortedFirst, 51, 28, QEL_AT(AXO_FbHalt, Done))                                                 \
  /* The status flags ErrorStop to SynchronizedMotion travel, Detached does not. */                                   \
  X(ReadStatus, AXO_FbReadStatus, Read, 52, 5, QEL_AT(AXO_FbReadStatus, ErrorStop), 8)                                \
  X(CombineAxes, AXO_FbCombineAxes, Combine, 57, 48)                                                                  \
  X(MoveContinuousAbsolute, AXO_FbMoveContinuousAbsolute, Motion, 58, 56,                                             \
    QEL_AT(AXO_FbMoveContinuousAbsolute, InEndVelocity))                                                              \
  X(MoveContinuousRelative, AXO_FbMoveContinuousRelative, Swapped, 59, 52,                                            \
    QEL_AT(AXO_FbMoveContinuousRelative, InEndVelocity))                                                              \
  X(SetPosition, AXO_FbSetPosition, Done, 60, 24)                                                                     \
  X(GearIn, AXO_FbGearIn, AbortedFirst, 61, 44, QEL_AT(AXO_FbGearIn, InGear))                                         \
  X(GearInPos, AXO_FbGearInPos, Flagged, 62, 80,                                                                      \
    {QEL_AT(AXO_FbGearInPos, StartSync), QEL_AT(AXO_FbGearInPos, InSync), QEL_AT(AXO_FbGearInPos, Busy),              \
     QEL_AT(AXO_FbGearInPos, Active), QEL_AT(AXO_FbGearInPos, CommandAborted), QEL_AT(AXO_FbGearInPos, Error)},       \
    8)                                                                                                                \
  X(GearOut, AXO_FbUnsync, Done, 63, 5)                                                                               \
  X(Attach, AXO_FbAttach, Done, 64, 5)                                                                                \
  X(Detach, AXO_FbDetach, Done, 65, 5)                                                                                \
  /* EndOfProfile, the flag behind ErrorID, comes third. */                                                           \
  X(CamIn, AXO_FbCamIn, Flagged, 66, 72,                                                                              \
    {QEL_AT(AXO_FbCamIn, InSync), QEL_AT(AXO_FbCamIn, Busy), QEL_AT(AXO_FbCamIn, EndOfProfile),                       \
     QEL_AT(AXO_FbCamIn, Active), QEL_AT(AXO_FbCamIn, CommandAborted), QEL_AT(AXO_FbCamIn, Error)},                   \
    8)                                                                                                                \
  X(CamOut, AXO_FbUnsync, Done, 67, 5)                                                                                \
  X(CamTableSelect, AXO_FbCamTableSelect, DoneWith, 68, 20, QEL_AT(AXO_FbCamTableSelect, CamTableID))                 \
  X(GroupDisable, AXO_FbGroupDisable, Done, 70, 5)                                                                    \
  X(UngroupAllAxes, AXO_FbUngroupAllAxes, Done, 71, 5)                                                                \
  X(GroupReadActualPosition, AXO_FbGroupReadActualPosition, GroupRead, 72,                                            \
    QEL_AT(AXO_FbGroupReadActualPosition, Position))                                                                  \
  X(GroupReadActualVelocity, AXO_FbGroupReadActualVelocity, GroupRead, 73,                                            \
    QEL_AT(AXO_FbGroupReadActualVelocity, Velocity))                                                                  \
  X(GroupReadActualAcceleration, AXO_FbGroupReadActualAcceleration, GroupRead, 74,                                    \
    QEL_AT(AXO_FbGroupReadActualAcceleration, Acceleration))                                                          \
  /* Byte 5 is not used. */                                                                                           \
  X(MoveLinearAbsolute, AXO_FbMoveLinearAbsolute, LinearMove, 75, QEL_AT(AXO_FbMoveLinearAbsolute, Position), 2)      \
  X(MoveLinearRelative, AXO_FbMoveLinearRelative, LinearMove, 76, QEL_AT(AXO_FbMoveLinearRelative, Distance), 1)      \
  /* Busy comes before Valid in the record; the client sees Valid first. */                                           \
  X(ReadParameter, AXO_FbReadParameter, Read, 91, 12, QEL_AT(AXO_FbReadParameter, Value), 8)                          \
  X(WriteParameter, AXO_FbWriteParameter, Done, 92, 24)

void SetInput(const WrapSpec& s, void* handle, const void* input) {
  auto* const record = static_cast<unsigned char*>(handle);
  const auto* const wire = static_cast<const unsigned char*>(input);
  for (const Copy& c : s.inputs) {
    if (c.size != 0) std::memcpy(record + c.record, wire + c.wire, c.size);
  }
  for (const ArrayCopy& a : s.inputArrays) {
    if (a.used == 0) continue;
    double* values = nullptr;
    std::memcpy(&values, record + a.pointer, sizeof values);
    if (values != nullptr) std::memcpy(values, wire + a.wire, 8 * kArrayElements);
  }
}

void GetOutput(const WrapSpec& s, const void* handle, void* output) {
  const auto* const record = static_cast<const unsigned char*>(handle);
  auto* const wire = static_cast<unsigned char*>(output);
  for (std::uint32_t i = 0; i < s.flagCount; ++i) wire[s.flagsAt + i] = record[s.flags[i]];
  std::memcpy(wire + s.errorWire, record + s.errorRecord, 4);
  for (const Copy& c : s.outputs) {
    if (c.size != 0) std::memcpy(wire + c.wire, record + c.record, c.size);
  }
  if (s.outputArray.used != 0) {
    const double* values = nullptr;
    std::memcpy(&values, record + s.outputArray.pointer, sizeof values);
    if (values != nullptr) std::memcpy(wire + s.outputArray.wire, values, 8 * kArrayElements);
  }
}

template <class R, AXO_Result (*kCreate)(QelRefRegistryEntity*, R**), void (*kRelease)(R*), WrapSpec kSpec>
struct Wrapped {
  static_assert(InputsFit(kSpec, offsetof(R, Run)), "input copies stay in front of the run entry");
  static_assert(kSpec.type < QEL_PS_FB_TYPES);

  static std::uint32_t Create(QelRefRegistryEntity* registry, void** handle) {
    if (registry == nullptr || handle == nullptr) return QEL_PS_E_ARGUMENT;
    R* record = nullptr;
    if (kCreate(registry, &record) != AXO_OK || record == nullptr) return QEL_PS_E_FB_CREATE;
    *handle = record;
    return QEL_PS_OK;
  }
  static void Release(void* handle) {
    if (handle != nullptr) kRelease(static_cast<R*>(handle));
  }
  static std::uint32_t Set(void* handle, const void* input) {
    if (handle == nullptr || input == nullptr) return QEL_PS_E_ARGUMENT;
    SetInput(kSpec, handle, input);
    return QEL_PS_OK;
  }
  static std::uint32_t Get(void* handle, void* output) {
    if (handle == nullptr || output == nullptr) return QEL_PS_E_ARGUMENT;
    GetOutput(kSpec, handle, output);
    return QEL_PS_OK;
  }
  static void Run(void* handle) {
    R* const record = static_cast<R*>(handle);
    if (record != nullptr && record->Run != nullptr) record->Run(record);
  }

  static constexpr QelPsFbAdapterInfo kInfo{{kSpec.type, Create, Release, Set, Get, Run}, kSpec.inputSize,
                                            kSpec.outputSize};
};

#define QEL_WRAP(Name, Record, Shape, ...) \
  using Name##Wrap = Wrapped<Record, AXO_Fb##Name##Create, AXO_Fb##Name##Release, Shape<Record>(__VA_ARGS__)>;
QEL_WRAPPED_BLOCKS(QEL_WRAP)
#undef QEL_WRAP

#define QEL_INFO_OF(Name, ...) &Name##Wrap::kInfo,
constexpr const QelPsFbAdapterInfo* kWrapped[] = {QEL_WRAPPED_BLOCKS(QEL_INFO_OF)};
#undef QEL_INFO_OF
static_assert(sizeof(kWrapped) / sizeof(kWrapped[0]) == 35);

}  // namespace

const QelPsFbAdapterInfo* const* QelPsWrappedAdapters(std::uint32_t* count) {
  if (count != nullptr) *count = sizeof(kWrapped) / sizeof(kWrapped[0]);
  return kWrapped;
}

extern "C" {
#define QEL_GETTER(Name, ...) \
  const QelPsFbAdapter* AXO_Fb##Name##Adapter(void) { return &Name##Wrap::kInfo.adapter; }
QEL_WRAPPED_BLOCKS(QEL_GETTER)
#undef QEL_GETTER
}  // extern "C"
