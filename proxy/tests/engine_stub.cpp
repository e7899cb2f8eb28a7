// The recording motion engine (engine_stub.h).
#include "engine_stub.h"

#include <atomic>
#include <cstring>
#include <new>

#include "motion_engine/axo_cam_table.h"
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

namespace Qel::Proxy::Stub {
namespace {

// The one state behind all the functions here. Its fields are plain; only failCreates, liveBlocks
// and cycleTimeS are accessed through std::atomic_ref, so the others rely on the test not touching
// them while another thread calls in.
Engine g_engine;
// Only the address of this storage counts: it serves as the identity of the environment, and its
// bytes are not read here.
alignas(8) unsigned char g_environment[64];
// A second address, distinct from g_environment, so that the lookup in QelRefRegistryToAxoEnv
// fails for it.
alignas(8) unsigned char g_other[64];

// A record and the arrays its pointer fields refer to.
template <class R>
struct Block {
  // Must stay the first member: Release turns the record's address back into the block's address.
  R record{};
  double arrays[2][AXO_ENV_GROUP_MAX_AXES] = {};
};

// Only the address is kept in lastRun, so it may be compared with a record but not followed once
// that record has been released.
template <class R>
void Run(R* record) {
  ++g_engine.runs;
  g_engine.lastRun = record;
}

template <class R>
AXO_Result Create(QelRefRegistryEntity* entity, R** record) {
  if (entity == nullptr || record == nullptr) return AXO_E_NULL_ARGUMENT;
  // The two counters are also set and read by a test's own thread while
  // the server's threads create and release blocks.
  std::atomic_ref<std::uint32_t> fail(g_engine.failCreates);
  // A failed exchange reloads n, so concurrent creates each take one refusal and the count can't
  // drop below 0. With failCreates at 2, two creates refuse and the third goes on to allocate.
  for (std::uint32_t n = fail.load(); n > 0;) {
    if (fail.compare_exchange_weak(n, n - 1)) return AXO_E_NO_MEMORY;
  }
  // The nothrow form turns a failed allocation into a result code, as no exception should leave
  // through the C entry points. The member initializers zero the record and both arrays.
  auto* const block = new (std::nothrow) Block<R>;
  if (block == nullptr) return AXO_E_NO_MEMORY;
  block->record.Run = Run<R>;
  // The pointer fields the adapters fill or read.
  if constexpr (requires { block->record.Position = block->arrays[0]; }) block->record.Position = block->arrays[0];
  // The requires test fails for a record that lacks the field, or has it as a plain number rather
  // than a pointer, and the assignment is then dropped at compile time. That lets one template
  // serve every record type.
  if constexpr (requires { block->record.Distance = block->arrays[0]; }) block->record.Distance = block->arrays[0];
  // Row 0 is shared: in a record with several of these pointer fields, a value written through one
  // shows up through the others.
  if constexpr (requires { block->record.Velocity = block->arrays[0]; }) block->record.Velocity = block->arrays[0];
  if constexpr (requires { block->record.Acceleration = block->arrays[0]; }) {
    block->record.Acceleration = block->arrays[0];
  }
  // Row 1 is kept for this field, so transition parameters don't overwrite the positions or
  // distances in row 0.
  if constexpr (requires { block->record.TransitionParameter = block->arrays[1]; }) {
    block->record.TransitionParameter = block->arrays[1];
  }
  // Counted only once the block exists, so a refused create leaves liveBlocks as it was and needs
  // no release.
  std::atomic_ref<std::uint32_t>(g_engine.liveBlocks).fetch_add(1);
  *record = &block->record;
  return AXO_OK;
}

template <class R>
void Release(R* record) {
  if (record == nullptr) return;
  std::atomic_ref<std::uint32_t>(g_engine.liveBlocks).fetch_sub(1);
  // Frees the arrays along with the record, so pointers taken from its fields end here too. R must
  // be the type the block was created with.
  delete reinterpret_cast<Block<R>*>(record);
}

}  // namespace

Engine& TheEngine() { return g_engine; }
// Sets liveBlocks to 0 as well, without atomics: call it when no blocks are held and no server
// thread is running, since releasing an older block afterwards would wrap the count to 4294967295.
void Reset() { g_engine = Engine{}; }
QelRefRegistryEntity* Environment() { return reinterpret_cast<QelRefRegistryEntity*>(g_environment); }
QelRefRegistryEntity* NoEnvironment() { return reinterpret_cast<QelRefRegistryEntity*>(g_other); }

}  // namespace Qel::Proxy::Stub

using namespace Qel::Proxy::Stub;

extern "C" {

// Name and record type are separate parameters because two blocks can share a record: GearOut and
// CamOut both use AXO_FbUnsync.
#define QEL_STUB_BLOCK(Name, Record)                                                              \
  AXO_Result AXO_Fb##Name##Create(QelRefRegistryEntity* entity, Record** record) {               \
    return Create<Record>(entity, record);                                                        \
  }                                                                                               \
  void AXO_Fb##Name##Release(Record* record) { Release<Record>(record); }

QEL_STUB_BLOCK(Reset, AXO_FbReset)
QEL_STUB_BLOCK(Power, AXO_FbPower)
QEL_STUB_BLOCK(Home, AXO_FbHome)
QEL_STUB_BLOCK(MoveAbsolute, AXO_FbMoveAbsolute)
QEL_STUB_BLOCK(ReadActualPosition, AXO_FbReadActualPosition)
QEL_STUB_BLOCK(ReadActualVelocity, AXO_FbReadActualVelocity)
QEL_STUB_BLOCK(ReadAxisError, AXO_FbReadAxisError)
QEL_STUB_BLOCK(AddAxisToGroup, AXO_FbAddAxisToGroup)
QEL_STUB_BLOCK(GroupEnable, AXO_FbGroupEnable)
QEL_STUB_BLOCK(MoveVelocity, AXO_FbMoveVelocity)
QEL_STUB_BLOCK(MoveRelative, AXO_FbMoveRelative)
QEL_STUB_BLOCK(Stop, AXO_FbStop)
QEL_STUB_BLOCK(Halt, AXO_FbHalt)
QEL_STUB_BLOCK(ReadStatus, AXO_FbReadStatus)
QEL_STUB_BLOCK(CombineAxes, AXO_FbCombineAxes)
QEL_STUB_BLOCK(MoveContinuousAbsolute, AXO_FbMoveContinuousAbsolute)
QEL_STUB_BLOCK(MoveContinuousRelative, AXO_FbMoveContinuousRelative)
QEL_STUB_BLOCK(SetPosition, AXO_FbSetPosition)
QEL_STUB_BLOCK(GearIn, AXO_FbGearIn)
QEL_STUB_BLOCK(GearInPos, AXO_FbGearInPos)
QEL_STUB_BLOCK(GearOut, AXO_FbUnsync)
QEL_STUB_BLOCK(Attach, AXO_FbAttach)
QEL_STUB_BLOCK(Detach, AXO_FbDetach)
QEL_STUB_BLOCK(CamIn, AXO_FbCamIn)
QEL_STUB_BLOCK(CamOut, AXO_FbUnsync)
QEL_STUB_BLOCK(CamTableSelect, AXO_FbCamTableSelect)
QEL_STUB_BLOCK(GroupDisable, AXO_FbGroupDisable)
QEL_STUB_BLOCK(UngroupAllAxes, AXO_FbUngroupAllAxes)
QEL_STUB_BLOCK(GroupReadActualPosition, AXO_FbGroupReadActualPosition)
QEL_STUB_BLOCK(GroupReadActualVelocity, AXO_FbGroupReadActualVelocity)
QEL_STUB_BLOCK(GroupReadActualAcceleration, AXO_FbGroupReadActualAcceleration)
QEL_STUB_BLOCK(MoveLinearAbsolute, AXO_FbMoveLinearAbsolute)
QEL_STUB_BLOCK(MoveLinearRelative, AXO_FbMoveLinearRelative)
QEL_STUB_BLOCK(ReadParameter, AXO_FbReadParameter)
QEL_STUB_BLOCK(WriteParameter, AXO_FbWriteParameter)

AxoEnvEntity* QelRefRegistryToAxoEnv(QelRefRegistryEntity* entity) {
  // The null test matters because environmentRegistry is null by default, and a null entity would
  // otherwise match it.
  if (entity != nullptr && entity == g_engine.environmentRegistry) return reinterpret_cast<AxoEnvEntity*>(Environment());
  return entity == Environment() ? reinterpret_cast<AxoEnvEntity*>(entity) : nullptr;
}

double AXO_EnvGetCycleTimeS(AxoEnvEntity* environment) {
  return environment != nullptr ? std::atomic_ref<double>(g_engine.cycleTimeS).load() : 0.0;
}

// Undoes the cast only: an environment found through environmentRegistry comes back as
// Environment(), not as that registry.
QelRefRegistryEntity* AXO_EnvToRefRegistry(AxoEnvEntity* environment) {
  return reinterpret_cast<QelRefRegistryEntity*>(environment);
}

AxoEnvResult AXO_EnvReconfigure(AxoEnvEntity* environment, int16_t commandSlots, int16_t forwardCycles,
                                double cycleTimeS) {
  if (environment == nullptr) return AXO_ENV_E_NULL;
  // The arguments are recorded even when envResult is set to a failure; only a null environment
  // leaves them unchanged.
  g_engine.commandSlots = commandSlots;
  g_engine.forwardCycles = forwardCycles;
  std::atomic_ref<double>(g_engine.cycleTimeS).store(cycleTimeS);
  return static_cast<AxoEnvResult>(g_engine.envResult);
}

AXO_Result AXO_AxisRefCreate(uint32_t* handle, const AxoFullAxisConfiguration* configuration, uint8_t createLock,
                             QelRefRegistryEntity* environment) {
  // Counting and recording come before the argument checks, so a test can also inspect a call that
  // is refused.
  ++g_engine.axisCreates;
  g_engine.configurationNull = configuration == nullptr;
  if (configuration != nullptr) {
    g_engine.configuration = *configuration;
#if UINTPTR_MAX == 0xFFFFFFFFu
    const auto& link = configuration->primaryProfile;
    if (link.data != 0) {
      // The configuration copy holds just the address, so the bytes themselves are copied while
      // the caller's buffer is still valid, with the reserved field as their count. With a zero
      // data word, primaryData keeps what an earlier call left.
      const auto* bytes = reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(link.data));
      g_engine.primaryData.assign(bytes, bytes + link.reserved);
    }
#endif
  }
  if (handle == nullptr || configuration == nullptr || environment == nullptr || createLock != 1) {
    return AXO_E_NULL_ARGUMENT;
  }
  // A set failure returns before a handle is taken, so the numbering has no gaps: after a refused
  // call, the first success still gets 0x401 and the next 0x402.
  if (g_engine.axisResult != AXO_OK) return g_engine.axisResult;
  *handle = g_engine.nextAxis++;
  return AXO_OK;
}

AXO_Result AXO_AxisRefRelease(QelRefRegistryEntity* environment, uint32_t handle) {
  if (environment == nullptr) return AXO_E_NULL_ARGUMENT;
  // The handle is recorded without checking that it was ever handed out; the answer depends on
  // releaseResult alone.
  g_engine.releasedAxis = handle;
  return g_engine.releaseResult;
}

// Shared by the binary and CSV creates, which differ only in the csv flag. Unlike the axis create,
// a call with a null argument is neither counted nor recorded.
static AXO_Result CamCreate(QelRefRegistryEntity* entity, const void* bytes, uint32_t size, uint32_t* handle,
                            bool csv) {
  if (entity == nullptr || bytes == nullptr || handle == nullptr) return AXO_E_NULL_ARGUMENT;
  ++g_engine.camCreates;
  g_engine.camCsv = csv;
  g_engine.camBytes.assign(static_cast<const unsigned char*>(bytes), static_cast<const unsigned char*>(bytes) + size);
  // The bytes are already stored at this point, so a refused create can still be inspected. Each
  // success hands out the same handle, 0x801.
  if (g_engine.camResult != AXO_OK) return g_engine.camResult;
  *handle = 0x801;
  return AXO_OK;
}

AXO_Result AXO_CamRefCreate(QelRefRegistryEntity* entity, const std::uint8_t* image, std::uint32_t size,
                            std::uint32_t* handle) {
  return CamCreate(entity, image, size, handle, false);
}

AXO_Result AXO_CamRefCreateFromCsv(QelRefRegistryEntity* entity, const char* text, std::uint32_t length,
                                   std::uint32_t* handle) {
  return CamCreate(entity, text, length, handle, true);
}

AXO_Result AXO_CamRefRelease(QelRefRegistryEntity* entity, std::uint32_t handle) {
  if (entity == nullptr) return AXO_E_NULL_ARGUMENT;
  g_engine.camReleased = handle;
  // No record of live cams is kept, so releasing 0x801 succeeds however often it is done, even
  // before a create.
  return handle == 0x801 ? AXO_OK : AXO_E_NOT_IN_REGISTRY;
}

}  // extern "C"
