// Test support: the kernel's environment as the host provides it, in one
// object. The bench registers an entity with the manual cycle runner, puts a
// simulation drive-profile object into the registry under kDriveName and
// binds one drive of it to each of its axes (attach data word = axis
// number), steps the cycle and records every cycle of every axis. It sets the
// message ring to keep every severity and category and reads it back.
//
// Until the kernel's axis exists, each bench axis plays the axis's drive side
// itself: in Begin it requests the items the axis requests every cycle,
// reads the drive and converts the raw values with the scales; in Commit it
// writes the set-point of the set-point source (default: hold the first
// actual position) as raw target position and velocity, with targetPower.
// Its state is Disabled while the drive reports no power or a power inhibit,
// ErrorStop while it reports a fault or an error, else StandStill.
//
// Not thread-safe: one test thread starts, steps and reads the bench.
#pragma once

#include <cstdint>
#include <vector>

#include "cycle_runner/qel_cycle_proc.h"
#include "drive_simulation/drive_sim.h"
#include "message_ring/message_ring.h"
#include "motion_engine/axo_drive.h"
#include "motion_engine_types/axo_types.h"
#include "object_registry/qel_ref_registry.h"

namespace Qel::Axo::Test {

struct BenchConfig {
  std::uint32_t axes = 1;
  double cycleTimeS = 0.001;
  double positionScale = 1000.0;  // increments per user unit
  double velocityScale = 1000.0;  // drive velocity units per user unit per second
  std::int32_t priority = 0;
  std::uint8_t bufferLocks = 0;
  std::uint32_t recordedCycles = 4096;  // kept per axis; later cycles run unrecorded
};

// What one axis did in one cycle.
struct CycleRecord {
  std::uint64_t cycle;
  AxoDriveInputRecord input;    // as the drive filled it
  AxoDriveOutputRecord output;  // as it was written
  AXO_StateOfMotion3d setPoint;
  AXO_StateOfMotion3d actual;
  AXO_AxisState state;
  std::uint32_t readResult;
  std::uint32_t writeResult;
};

// The set-point of one axis for one cycle, in user units (x only).
using SetPointSource = void (*)(void* context, std::uint32_t axis, std::uint64_t cycle, AXO_StateOfMotion3d* setPoint);

// Results of Start.
inline constexpr std::uint32_t kBenchOk = 0;
inline constexpr std::uint32_t kBenchBadConfig = 1;
inline constexpr std::uint32_t kBenchRunnerRefused = 2;
inline constexpr std::uint32_t kBenchNoDrives = 3;
inline constexpr std::uint32_t kBenchRegistryRefused = 4;
inline constexpr std::uint32_t kBenchAttachRefused = 5;

class KernelBench {
 public:
  static constexpr const char* kDriveName = "BenchDriveSim";
  static constexpr std::uint32_t kMaxAxes = 64;

  KernelBench() = default;
  ~KernelBench() { Stop(); }
  KernelBench(const KernelBench&) = delete;
  KernelBench& operator=(const KernelBench&) = delete;

  // Sets everything up; a failure leaves nothing behind.
  std::uint32_t Start(const BenchConfig& config);
  // Undoes Start (also done by the destructor).
  void Stop();
  // Runs cycles through the manual runner; its result.
  std::uint32_t Step(std::uint32_t cycles);

  void SetSetPoints(SetPointSource source, void* context);
  // The targetPower value written for the axis from the next cycle on.
  void SetPower(std::uint32_t axis, std::int32_t power);

  QelCycleProcEntity* Entity() { return &env_.header; }
  QelRefRegistryEntity* Registry() { return QelCycleProcToRefRegistry(&env_.header); }
  QelDriveSim* Drives() { return sim_; }
  std::uint32_t DriveHandle() const { return drive_handle_; }
  QelDriveSimDrive* Drive(std::uint32_t axis);
  const std::vector<CycleRecord>& Records(std::uint32_t axis) const { return axes_[axis].records; }
  std::uint32_t Axes() const { return static_cast<std::uint32_t>(axes_.size()); }
  std::uint64_t Cycles() const { return cycles_; }

  // Every message in the ring, oldest first; the ring is empty afterwards.
  static std::vector<QelMessageRecord> Messages();

 private:
  struct Environment {
    QelCycleProcEntity header;
    KernelBench* bench;
  };
  struct Axis {
    void* context = nullptr;
    AxoDriveInputRecord input{};
    AxoDriveOutputRecord output{};
    AXO_StateOfMotion3d setPoint{};
    AXO_StateOfMotion3d actual{};
    AXO_AxisState state = AXO_AXIS_STATE_DISABLED;
    std::int32_t power = 0;
    bool holding = true;
    std::uint32_t readResult = 0;
    std::uint32_t writeResult = 0;
    std::vector<CycleRecord> records;
  };

  static void Begin(QelCycleProcEntity* e);
  static void Commit(QelCycleProcEntity* e);
  static void Compute(QelCycleProcEntity* e);
  void ReadDrive(Axis& a);
  void WriteDrive(std::uint32_t index, Axis& a);

  BenchConfig config_{};
  Environment env_{};
  bool running_ = false;
  QelDriveSim* sim_ = nullptr;
  AxoDriveProfile* profile_ = nullptr;
  std::uint32_t drive_handle_ = 0;
  std::vector<Axis> axes_;
  std::uint64_t cycles_ = 0;
  SetPointSource source_ = nullptr;
  void* source_context_ = nullptr;
};

// The recorded messages with one code.
inline std::vector<QelMessageRecord> WithCode(std::uint32_t code) {
  std::vector<QelMessageRecord> out;
  for (const QelMessageRecord& m : KernelBench::Messages()) {
    if (m.code == code) out.push_back(m);
  }
  return out;
}

}  // namespace Qel::Axo::Test
