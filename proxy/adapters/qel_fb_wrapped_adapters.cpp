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

// Five flags of a motion command.
#define QEL_MOTION_FLAGS(R, first) \
  {QEL_AT(R, first), QEL_AT(R, Busy), QEL_AT(R, Active), QEL_AT(R, CommandAborted), QEL_AT(R, Error)}
#define QEL_DONE_FLAGS(R) {QEL_AT(R, Done), QEL_AT(R, Busy), QEL_AT(R, Error)}
#define QEL_VALID_FLAGS(R) {QEL_AT(R, Valid), QEL_AT(R, Busy), QEL_AT(R, Error)}

constexpr WrapSpec kReset = Basic(1, 5, QEL_DONE_FLAGS(AXO_FbReset), QEL_AT(AXO_FbReset, ErrorID), 4);
constexpr WrapSpec kPower =
    Basic(2, 7, {QEL_AT(AXO_FbPower, Status), QEL_AT(AXO_FbPower, Valid), QEL_AT(AXO_FbPower, Error)},
          QEL_AT(AXO_FbPower, ErrorID), 4);
constexpr WrapSpec kHome =
    Basic(3, 12,
          {QEL_AT(AXO_FbHome, Done), QEL_AT(AXO_FbHome, Busy), QEL_AT(AXO_FbHome, CommandAborted),
           QEL_AT(AXO_FbHome, Active), QEL_AT(AXO_FbHome, Error)},
          QEL_AT(AXO_FbHome, ErrorID), 8);
constexpr WrapSpec kMoveAbsolute =
    Basic(4, 56, QEL_MOTION_FLAGS(AXO_FbMoveAbsolute, Done), QEL_AT(AXO_FbMoveAbsolute, ErrorID), 8);
constexpr WrapSpec kReadActualPosition =
    WithOutput(Basic(5, 5, QEL_VALID_FLAGS(AXO_FbReadActualPosition), QEL_AT(AXO_FbReadActualPosition, ErrorID), 4),
               QEL_AT(AXO_FbReadActualPosition, Position), 8, 8);
constexpr WrapSpec kReadActualVelocity =
    WithOutput(Basic(6, 5, QEL_VALID_FLAGS(AXO_FbReadActualVelocity), QEL_AT(AXO_FbReadActualVelocity, ErrorID), 4),
               QEL_AT(AXO_FbReadActualVelocity, Velocity), 8, 8);
constexpr WrapSpec kReadAxisError =
    WithOutput(Basic(7, 5, QEL_VALID_FLAGS(AXO_FbReadAxisError), QEL_AT(AXO_FbReadAxisError, ErrorID), 4),
               QEL_AT(AXO_FbReadAxisError, AxisErrorID), 8, 4);
constexpr WrapSpec kAddAxisToGroup =
    WithOutput(Basic(13, 16, QEL_DONE_FLAGS(AXO_FbAddAxisToGroup), QEL_AT(AXO_FbAddAxisToGroup, ErrorID), 4),
               QEL_AT(AXO_FbAddAxisToGroup, AxesGroup), 8, 4);
constexpr WrapSpec kGroupEnable = Basic(14, 5, QEL_DONE_FLAGS(AXO_FbGroupEnable), QEL_AT(AXO_FbGroupEnable, ErrorID), 4);
constexpr WrapSpec kMoveVelocity =
    Basic(48, 40, QEL_MOTION_FLAGS(AXO_FbMoveVelocity, InVelocity), QEL_AT(AXO_FbMoveVelocity, ErrorID), 8);
constexpr WrapSpec kMoveRelative =
    Basic(49, 52, QEL_MOTION_FLAGS(AXO_FbMoveRelative, Done), QEL_AT(AXO_FbMoveRelative, ErrorID), 8);
constexpr WrapSpec kStop = Basic(
    50, 24,
    {QEL_AT(AXO_FbStop, Done), QEL_AT(AXO_FbStop, Busy), QEL_AT(AXO_FbStop, CommandAborted), QEL_AT(AXO_FbStop, Error)},
    QEL_AT(AXO_FbStop, ErrorID), 4);
constexpr WrapSpec kHalt =
    Basic(51, 28,
          {QEL_AT(AXO_FbHalt, Done), QEL_AT(AXO_FbHalt, Busy), QEL_AT(AXO_FbHalt, CommandAborted),
           QEL_AT(AXO_FbHalt, Active), QEL_AT(AXO_FbHalt, Error)},
          QEL_AT(AXO_FbHalt, ErrorID), 8);
// The status flags ErrorStop to SynchronizedMotion travel, Detached does not.
constexpr WrapSpec kReadStatus =
    WithOutput(Basic(52, 5, QEL_VALID_FLAGS(AXO_FbReadStatus), QEL_AT(AXO_FbReadStatus, ErrorID), 4),
               QEL_AT(AXO_FbReadStatus, ErrorStop), 8, 8);

constexpr WrapSpec CombineAxes() {
  WrapSpec s = Basic(57, 48, {}, QEL_AT(AXO_FbCombineAxes, ErrorID), 20);
  const std::uint16_t flags[] = QEL_MOTION_FLAGS(AXO_FbCombineAxes, InSync);
  for (std::uint16_t f : flags) s.flags[s.flagCount++] = f;
  s.flagsAt = 12;
  s = WithOutput(s, QEL_AT(AXO_FbCombineAxes, Master1), 0, 4);
  s = WithOutput(s, QEL_AT(AXO_FbCombineAxes, Master2), 4, 4);
  return WithOutput(s, QEL_AT(AXO_FbCombineAxes, Slave), 8, 4);
}
constexpr WrapSpec kCombineAxes = CombineAxes();

constexpr WrapSpec kMoveContinuousAbsolute =
    Basic(58, 56, QEL_MOTION_FLAGS(AXO_FbMoveContinuousAbsolute, InEndVelocity),
          QEL_AT(AXO_FbMoveContinuousAbsolute, ErrorID), 8);

// The doubles at input bytes 16 and 24 change places.
constexpr WrapSpec MoveContinuousRelative() {
  WrapSpec s = Basic(59, 52, QEL_MOTION_FLAGS(AXO_FbMoveContinuousRelative, InEndVelocity),
                     QEL_AT(AXO_FbMoveContinuousRelative, ErrorID), 8);
  s.inputs[0] = {0, 0, 16};
  s.inputs[1] = {16, 24, 8};
  s.inputs[2] = {24, 16, 8};
  s.inputs[3] = {32, 32, 20};
  return s;
}
constexpr WrapSpec kMoveContinuousRelative = MoveContinuousRelative();

constexpr WrapSpec kSetPosition = Basic(60, 24, QEL_DONE_FLAGS(AXO_FbSetPosition), QEL_AT(AXO_FbSetPosition, ErrorID), 4);
// The third and fourth flags change places.
constexpr WrapSpec kGearIn =
    Basic(61, 44,
          {QEL_AT(AXO_FbGearIn, InGear), QEL_AT(AXO_FbGearIn, Busy), QEL_AT(AXO_FbGearIn, CommandAborted),
           QEL_AT(AXO_FbGearIn, Active), QEL_AT(AXO_FbGearIn, Error)},
          QEL_AT(AXO_FbGearIn, ErrorID), 8);
constexpr WrapSpec kGearInPos =
    Basic(62, 80,
          {QEL_AT(AXO_FbGearInPos, StartSync), QEL_AT(AXO_FbGearInPos, InSync), QEL_AT(AXO_FbGearInPos, Busy),
           QEL_AT(AXO_FbGearInPos, Active), QEL_AT(AXO_FbGearInPos, CommandAborted), QEL_AT(AXO_FbGearInPos, Error)},
          QEL_AT(AXO_FbGearInPos, ErrorID), 8);
constexpr WrapSpec kGearOut = Basic(63, 5, QEL_DONE_FLAGS(AXO_FbUnsync), QEL_AT(AXO_FbUnsync, ErrorID), 4);
constexpr WrapSpec kAttach = Basic(64, 5, QEL_DONE_FLAGS(AXO_FbAttach), QEL_AT(AXO_FbAttach, ErrorID), 4);
constexpr WrapSpec kDetach = Basic(65, 5, QEL_DONE_FLAGS(AXO_FbDetach), QEL_AT(AXO_FbDetach, ErrorID), 4);
// EndOfProfile, the flag behind ErrorID, comes third.
constexpr WrapSpec kCamIn =
    Basic(66, 72,
          {QEL_AT(AXO_FbCamIn, InSync), QEL_AT(AXO_FbCamIn, Busy), QEL_AT(AXO_FbCamIn, EndOfProfile),
           QEL_AT(AXO_FbCamIn, Active), QEL_AT(AXO_FbCamIn, CommandAborted), QEL_AT(AXO_FbCamIn, Error)},
          QEL_AT(AXO_FbCamIn, ErrorID), 8);
constexpr WrapSpec kCamOut = Basic(67, 5, QEL_DONE_FLAGS(AXO_FbUnsync), QEL_AT(AXO_FbUnsync, ErrorID), 4);
constexpr WrapSpec kCamTableSelect =
    WithOutput(Basic(68, 20, QEL_DONE_FLAGS(AXO_FbCamTableSelect), QEL_AT(AXO_FbCamTableSelect, ErrorID), 4),
               QEL_AT(AXO_FbCamTableSelect, CamTableID), 8, 4);
constexpr WrapSpec kGroupDisable =
    Basic(70, 5, QEL_DONE_FLAGS(AXO_FbGroupDisable), QEL_AT(AXO_FbGroupDisable, ErrorID), 4);
constexpr WrapSpec kUngroupAllAxes =
    Basic(71, 5, QEL_DONE_FLAGS(AXO_FbUngroupAllAxes), QEL_AT(AXO_FbUngroupAllAxes, ErrorID), 4);
constexpr WrapSpec kGroupReadActualPosition = WithOutputArray(
    Basic(72, 12, QEL_VALID_FLAGS(AXO_FbGroupReadActualPosition), QEL_AT(AXO_FbGroupReadActualPosition, ErrorID), 4),
    QEL_AT(AXO_FbGroupReadActualPosition, Position), 8);
constexpr WrapSpec kGroupReadActualVelocity = WithOutputArray(
    Basic(73, 12, QEL_VALID_FLAGS(AXO_FbGroupReadActualVelocity), QEL_AT(AXO_FbGroupReadActualVelocity, ErrorID), 4),
    QEL_AT(AXO_FbGroupReadActualVelocity, Velocity), 8);
constexpr WrapSpec kGroupReadActualAcceleration =
    WithOutputArray(Basic(74, 12, QEL_VALID_FLAGS(AXO_FbGroupReadActualAcceleration),
                          QEL_AT(AXO_FbGroupReadActualAcceleration, ErrorID), 4),
                    QEL_AT(AXO_FbGroupReadActualAcceleration, Acceleration), 8);

// The group linear moves' 92-byte record: the target coordinates and the
// transition parameters travel as three doubles each, the scalars each to
// its own field (the record's pointers move them on 64-bit builds).
template <class R>
constexpr WrapSpec LinearMove(std::uint32_t type, std::uint16_t coords) {
  WrapSpec s = Basic(type, 92, QEL_MOTION_FLAGS(R, Done), QEL_AT(R, ErrorID), 8);
  s.inputs[0] = {0, QEL_AT(R, AxesGroup), 4};
  s.inputs[1] = {4, QEL_AT(R, Execute), 1};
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

constexpr WrapSpec MoveLinearAbsolute() {
  WrapSpec s = LinearMove<AXO_FbMoveLinearAbsolute>(75, QEL_AT(AXO_FbMoveLinearAbsolute, Position));
  // The second flag at byte 5 rides with Execute.
  s.inputs[1] = {4, QEL_AT(AXO_FbMoveLinearAbsolute, Execute), 2};
  return s;
}
// Byte 5 is not used.
constexpr WrapSpec kMoveLinearAbsolute = MoveLinearAbsolute();
constexpr WrapSpec kMoveLinearRelative =
    LinearMove<AXO_FbMoveLinearRelative>(76, QEL_AT(AXO_FbMoveLinearRelative, Distance));
static_assert(offsetof(AXO_FbMoveLinearAbsolute, ContinuousUpdate) == offsetof(AXO_FbMoveLinearAbsolute, Execute) + 1,
              "MoveLinearAbsolute's second flag follows Execute");

// Busy comes before Valid in the record; the client sees Valid first.
constexpr WrapSpec kReadParameter = WithOutput(
    Basic(91, 12, {QEL_AT(AXO_FbReadParameter, Valid), QEL_AT(AXO_FbReadParameter, Busy), QEL_AT(AXO_FbReadParameter, Error)},
          QEL_AT(AXO_FbReadParameter, ErrorID), 4),
    QEL_AT(AXO_FbReadParameter, Value), 8, 8);
constexpr WrapSpec kWriteParameter =
    Basic(92, 24, QEL_DONE_FLAGS(AXO_FbWriteParameter), QEL_AT(AXO_FbWriteParameter, ErrorID), 4);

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

template <class R, AXO_Result (*kCreate)(QelRefRegistryEntity*, R**), void (*kRelease)(R*), const WrapSpec& kSpec>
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

#define QEL_WRAPPED(Name, Record, Spec) \
  using Name##Wrap = Wrapped<Record, AXO_Fb##Name##Create, AXO_Fb##Name##Release, Spec>;

QEL_WRAPPED(Reset, AXO_FbReset, kReset)
QEL_WRAPPED(Power, AXO_FbPower, kPower)
QEL_WRAPPED(Home, AXO_FbHome, kHome)
QEL_WRAPPED(MoveAbsolute, AXO_FbMoveAbsolute, kMoveAbsolute)
QEL_WRAPPED(ReadActualPosition, AXO_FbReadActualPosition, kReadActualPosition)
QEL_WRAPPED(ReadActualVelocity, AXO_FbReadActualVelocity, kReadActualVelocity)
QEL_WRAPPED(ReadAxisError, AXO_FbReadAxisError, kReadAxisError)
QEL_WRAPPED(AddAxisToGroup, AXO_FbAddAxisToGroup, kAddAxisToGroup)
QEL_WRAPPED(GroupEnable, AXO_FbGroupEnable, kGroupEnable)
QEL_WRAPPED(MoveVelocity, AXO_FbMoveVelocity, kMoveVelocity)
QEL_WRAPPED(MoveRelative, AXO_FbMoveRelative, kMoveRelative)
QEL_WRAPPED(Stop, AXO_FbStop, kStop)
QEL_WRAPPED(Halt, AXO_FbHalt, kHalt)
QEL_WRAPPED(ReadStatus, AXO_FbReadStatus, kReadStatus)
QEL_WRAPPED(CombineAxes, AXO_FbCombineAxes, kCombineAxes)
QEL_WRAPPED(MoveContinuousAbsolute, AXO_FbMoveContinuousAbsolute, kMoveContinuousAbsolute)
QEL_WRAPPED(MoveContinuousRelative, AXO_FbMoveContinuousRelative, kMoveContinuousRelative)
QEL_WRAPPED(SetPosition, AXO_FbSetPosition, kSetPosition)
QEL_WRAPPED(GearIn, AXO_FbGearIn, kGearIn)
QEL_WRAPPED(GearInPos, AXO_FbGearInPos, kGearInPos)
QEL_WRAPPED(GearOut, AXO_FbUnsync, kGearOut)
QEL_WRAPPED(Attach, AXO_FbAttach, kAttach)
QEL_WRAPPED(Detach, AXO_FbDetach, kDetach)
QEL_WRAPPED(CamIn, AXO_FbCamIn, kCamIn)
QEL_WRAPPED(CamOut, AXO_FbUnsync, kCamOut)
QEL_WRAPPED(CamTableSelect, AXO_FbCamTableSelect, kCamTableSelect)
QEL_WRAPPED(GroupDisable, AXO_FbGroupDisable, kGroupDisable)
QEL_WRAPPED(UngroupAllAxes, AXO_FbUngroupAllAxes, kUngroupAllAxes)
QEL_WRAPPED(GroupReadActualPosition, AXO_FbGroupReadActualPosition, kGroupReadActualPosition)
QEL_WRAPPED(GroupReadActualVelocity, AXO_FbGroupReadActualVelocity, kGroupReadActualVelocity)
QEL_WRAPPED(GroupReadActualAcceleration, AXO_FbGroupReadActualAcceleration, kGroupReadActualAcceleration)
QEL_WRAPPED(MoveLinearAbsolute, AXO_FbMoveLinearAbsolute, kMoveLinearAbsolute)
QEL_WRAPPED(MoveLinearRelative, AXO_FbMoveLinearRelative, kMoveLinearRelative)
QEL_WRAPPED(ReadParameter, AXO_FbReadParameter, kReadParameter)
QEL_WRAPPED(WriteParameter, AXO_FbWriteParameter, kWriteParameter)

#define QEL_WRAPPED_ROWS(X)                                                                                          \
  X(Reset) X(Power) X(Home) X(MoveAbsolute) X(ReadActualPosition) X(ReadActualVelocity) X(ReadAxisError)             \
  X(AddAxisToGroup) X(GroupEnable) X(MoveVelocity) X(MoveRelative) X(Stop) X(Halt) X(ReadStatus) X(CombineAxes)      \
  X(MoveContinuousAbsolute) X(MoveContinuousRelative) X(SetPosition) X(GearIn) X(GearInPos) X(GearOut) X(Attach)     \
  X(Detach) X(CamIn) X(CamOut) X(CamTableSelect) X(GroupDisable) X(UngroupAllAxes) X(GroupReadActualPosition)        \
  X(GroupReadActualVelocity) X(GroupReadActualAcceleration) X(MoveLinearAbsolute) X(MoveLinearRelative)             \
  X(ReadParameter) X(WriteParameter)

#define QEL_INFO_OF(Name) &Name##Wrap::kInfo,
constexpr const QelPsFbAdapterInfo* kWrapped[] = {QEL_WRAPPED_ROWS(QEL_INFO_OF)};
#undef QEL_INFO_OF
static_assert(sizeof(kWrapped) / sizeof(kWrapped[0]) == 35);

}  // namespace

const QelPsFbAdapterInfo* const* QelPsWrappedAdapters(std::uint32_t* count) {
  if (count != nullptr) *count = sizeof(kWrapped) / sizeof(kWrapped[0]);
  return kWrapped;
}

extern "C" {
#define QEL_GETTER(Name) \
  const QelPsFbAdapter* AXO_Fb##Name##Adapter(void) { return &Name##Wrap::kInfo.adapter; }
QEL_WRAPPED_ROWS(QEL_GETTER)
#undef QEL_GETTER
}  // extern "C"
