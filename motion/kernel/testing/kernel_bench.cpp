// The kernel test bench (see kernel_bench.h).
#include "kernel_bench.h"

#include <cmath>
#include <cstring>

namespace Qel::Axo::Test {

namespace {

// Items the axis asks for in every cycle, with both request bytes.
constexpr std::uint32_t kEveryCycleInputs[] = {0, 2, 3, 4, 5, 6, 9, 10, 11, 12};

void Ask(AxoDriveItem& item) { item.request = item.request2 = 1; }

bool Valid(const AxoDriveItem& item) { return item.status == AXO_DRIVE_ITEM_VALID; }

// The raw 32-bit counter value of a position: the increments, wrapped.
std::int32_t RawPosition(double position, double scale) {
  // The detour through int64 and uint32 wraps the count modulo 2^32, as a 32-bit counter does:
  // 2147483.648 at scale 1000 is 2^31 and comes out as -2^31.
  const double increments = std::nearbyint(position * scale);
  // 9.0e18 lies below 2^63, so the cast to int64 stays defined; larger or non-finite positions
  // give 0.
  if (!std::isfinite(increments) || std::fabs(increments) > 9.0e18) return 0;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(increments)));
}

std::int32_t RawVelocity(double velocity, double scale) {
  const double v = std::trunc(velocity * scale);
  // A velocity is not wrapped but replaced by 0 when out of range. The negated test sends NaN to 0
  // as well.
  if (!(v > -2147483648.0 && v < 2147483647.0)) return 0;
  return static_cast<std::int32_t>(v);
}

}  // namespace

std::uint32_t KernelBench::Start(const BenchConfig& config) {
  // A running bench is torn down first, even if the new configuration is then refused. This also
  // sets cycles_ back to 0.
  Stop();
  if (config.axes == 0 || config.axes > kMaxAxes || !(config.cycleTimeS > 0.0 && config.cycleTimeS <= 1.0) ||
      !(config.positionScale != 0.0) || !(config.velocityScale != 0.0)) {
    return kBenchBadConfig;
  }
  config_ = config;
  QelMessageBufferSetup(0x70000000u, 0x0FFFFF00u);
  // Discards what was left in the ring, so later reads see only messages from this start on.
  Messages();

  env_ = {};
  env_.bench = this;
  if (QelCycleProcInit(&env_.header, 0, config.bufferLocks, config.priority) != 0) return kBenchRunnerRefused;
  // Set only once Init has accepted the entity, because Stop unregisters it on the strength of
  // this flag.
  running_ = true;
  // As the environment does: the callbacks go in after Init.
  env_.header.begin = Begin;
  env_.header.commit = Commit;
  env_.header.compute = Compute;

  if (QelDriveSimCreate(config.axes, config.recordedCycles, &sim_) != 0) {
    Stop();
    return kBenchNoDrives;
  }
  // Needs the entity set up above, since Registry() is reached through its header.
  if (QelRefRegistryAttachObject(Registry(), QelDriveSimProfile(sim_), kDriveName, &drive_handle_) != 0) {
    Stop();
    return kBenchRegistryRefused;
  }
  // The profile is found the way the axis finds it: by its handle and kind.
  auto* found = static_cast<AxoDriveProfile*>(QelRefRegistryAt(Registry(), drive_handle_));
  if (found == nullptr || found->kind != AXO_DRIVE_PROFILE_KIND || !found->attach || !found->release ||
      !found->read || !found->write) {
    Stop();
    return kBenchRegistryRefused;
  }
  // Set before axes_ gets its entries, so Stop never meets an attached context without the profile
  // that releases it.
  profile_ = found;
  axes_.resize(config.axes);
  for (std::uint32_t i = 0; i < config.axes; ++i) {
    Axis& a = axes_[i];
    a.records.reserve(config.recordedCycles);
    // If axis i is refused, Stop releases the contexts attached before it; the axes not reached
    // still hold null and are skipped.
    if (profile_->attach(profile_, &a.context, i) != 0) {
      Stop();
      return kBenchAttachRefused;
    }
    const QelDriveSimModel model{0, 0, config.cycleTimeS, 1};
    QelDriveSimSetModel(QelDriveSimDriveOf(sim_, a.context), &model);
  }
  return kBenchOk;
}

void KernelBench::Stop() {
  // Teardown runs against the order of Start: the runner lets go of the entity, the contexts are
  // released while profile_ is still set, and the object leaves the registry before its simulation
  // is released.
  if (running_) QelCycleProcUninit(&env_.header);
  running_ = false;
  for (Axis& a : axes_) {
    if (a.context != nullptr) profile_->release(&a.context);
  }
  axes_.clear();
  if (drive_handle_ != 0) QelRefRegistryDetachObject(Registry(), drive_handle_);
  drive_handle_ = 0;
  profile_ = nullptr;
  QelDriveSimRelease(sim_);
  sim_ = nullptr;
  cycles_ = 0;
}

std::uint32_t KernelBench::Step(std::uint32_t cycles) { return QelCycleProcStep(&env_.header, cycles); }

void KernelBench::SetSetPoints(SetPointSource source, void* context) {
  // The source outlives Stop and a new Start, unlike the power values, which go with axes_. After
  // a change back to null, an axis that had already held once keeps the last set-point it was
  // given.
  source_ = source;
  source_context_ = context;
}

void KernelBench::SetPower(std::uint32_t axis, std::int32_t power) {
  if (axis < axes_.size()) axes_[axis].power = power;
}

QelDriveSimDrive* KernelBench::Drive(std::uint32_t axis) {
  return axis < axes_.size() ? QelDriveSimDriveOf(sim_, axes_[axis].context) : nullptr;
}

std::vector<QelMessageRecord> KernelBench::Messages() {
  std::vector<QelMessageRecord> out;
  QelMessageRecord m;
  // A batch ends with one 0; a second 0 means the ring is empty.
  for (;;) {
    // The second Get runs only if the first brought nothing, so m holds the message of whichever
    // call succeeded.
    if (QelMessageBufferGet(&m) == 1 || QelMessageBufferGet(&m) == 1) {
      out.push_back(m);
    } else {
      break;
    }
  }
  return out;
}

void KernelBench::ReadDrive(Axis& a) {
  AxoDriveInputRecord& in = a.input;
  for (std::uint32_t i : kEveryCycleInputs) Ask(AxoDriveInputItem(in, i));
  Ask(a.output.targetPower);
  a.readResult = profile_->read(profile_->argument, a.context, &in);
  // After a failed read the axis keeps its last actual values and state; the record shows the
  // failure in readResult.
  if (a.readResult != 0) return;
  if (Valid(in.actualPositionRaw)) a.actual.position.x = in.actualPositionRaw.value / config_.positionScale;
  if (Valid(in.actualVelocityRaw)) a.actual.velocity.x = in.actualVelocityRaw.value / config_.velocityScale;
  // Faults are tested before power, so a faulty drive shows ErrorStop whether powered or not.
  if ((Valid(in.faultState) && in.faultState.value != 0) || (Valid(in.errorState) && in.errorState.value != 0)) {
    a.state = AXO_AXIS_STATE_ERROR_STOP;
  } else if (in.actualPower.value == 0 || in.powerInhibit.value != 0) {
    a.state = AXO_AXIS_STATE_DISABLED;
  } else {
    a.state = AXO_AXIS_STATE_STAND_STILL;
  }
}

void KernelBench::WriteDrive(std::uint32_t index, Axis& a) {
  if (source_ != nullptr) {
    source_(source_context_, index, cycles_, &a.setPoint);
  } else if (a.holding) {
    a.setPoint = {};
    a.setPoint.position.x = a.actual.position.x;
    a.holding = false;
  }
  AxoDriveOutputRecord& out = a.output;
  out.targetPositionRaw.value = RawPosition(a.setPoint.position.x, config_.positionScale);
  out.targetVelocityRaw.value = RawVelocity(a.setPoint.velocity.x, config_.velocityScale);
  out.targetPower.value = a.power;
  Ask(out.targetPositionRaw);
  Ask(out.targetVelocityRaw);
  Ask(out.targetPower);
  a.writeResult = profile_->write(profile_->argument, a.context, &out);
  // Recorded after the write so that the entry includes its result.
  if (a.records.size() < config_.recordedCycles) {
    a.records.push_back({cycles_, a.input, out, a.setPoint, a.actual, a.state, a.readResult, a.writeResult});
  }
}

void KernelBench::Begin(QelCycleProcEntity* e) {
  KernelBench* b = reinterpret_cast<Environment*>(e)->bench;
  for (Axis& a : b->axes_) b->ReadDrive(a);
}

void KernelBench::Commit(QelCycleProcEntity* e) {
  KernelBench* b = reinterpret_cast<Environment*>(e)->bench;
  for (std::uint32_t i = 0; i < b->axes_.size(); ++i) b->WriteDrive(i, b->axes_[i]);
}

// cycles_ counts up here and not in Commit, so a cycle's source calls and records all carry the
// same number, starting at 0.
void KernelBench::Compute(QelCycleProcEntity* e) { ++reinterpret_cast<Environment*>(e)->bench->cycles_; }

}  // namespace Qel::Axo::Test
