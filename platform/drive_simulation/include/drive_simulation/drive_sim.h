// Stand-in for the host framework's simulation drive profile
// (libdrive_simulation): a drive-profile object of kind 24 that gives every
// axis attached to it a drive model of its own. See README.md for what the
// model does.
//
// The object is created with a fixed number of drives and a fixed number of
// recorded writes per drive, in one block from the host allocator; attach,
// release, read and write allocate nothing. One thread at a time: the cycle
// thread reads and writes, tests configure between cycles.
#pragma once

#include <cstdint>

#include "motion_engine/axo_drive.h"

#define QEL_DRIVE_SIM_API __attribute__((visibility("default")))

// The profile object; it begins with AxoDriveProfile, so its pointer is what
// goes into the registry.
struct QelDriveSim;
// One drive model; its first bytes are the 56-byte context record whose
// address attach writes into the context word.
struct QelDriveSimDrive;

// How a drive moves. Applying a model restarts the drive at its start
// position.
struct QelDriveSimModel {
  std::int32_t startPositionRaw;  // raw counter after attach or a new model
  std::uint32_t lagCycles;        // 0 to QEL_DRIVE_SIM_MAX_LAG writes between a target and its actual value
  double cycleTimeS;              // > 0: time of one write, for derived and integrated values
  std::uint8_t powerEcho;         // 1: a requested targetPower becomes actualPower
};

// What a drive reports beside its motion; applied from the next read or write.
struct QelDriveSimFaults {
  std::int32_t actualPower;   // without power echo: the value of actualPower (and the start value with it)
  std::int32_t faultState;
  std::int32_t errorState;
  std::int32_t powerInhibit;
  // Per input item: 0 reports status 1 for a requested item; another value is
  // reported instead (3: the transfer failed).
  std::uint8_t forcedStatus[AXO_DRIVE_INPUT_ITEMS];
  std::uint32_t readResult;   // non-zero: read returns it and fills nothing
  std::uint32_t writeResult;  // non-zero: write returns it, takes and records nothing
};

inline constexpr std::uint32_t QEL_DRIVE_SIM_MAX_LAG = 15;

// Results.
inline constexpr std::uint32_t QEL_DRIVE_SIM_OK = 0;
inline constexpr std::uint32_t QEL_DRIVE_SIM_E_ARGUMENT = 1;  // null or out-of-range argument
inline constexpr std::uint32_t QEL_DRIVE_SIM_E_NO_DRIVE = 2;  // every drive is attached
inline constexpr std::uint32_t QEL_DRIVE_SIM_E_CONTEXT = 3;   // a context that is no attached drive of this object
inline constexpr std::uint32_t QEL_DRIVE_SIM_E_NO_MEMORY = 4;

extern "C" {

// Creates a profile object for up to drives drives, each keeping its last
// records written output records. Defaults of every drive: start position 0,
// no lag, 1 ms cycle, power echo on, all faults 0.
QEL_DRIVE_SIM_API std::uint32_t QelDriveSimCreate(std::uint32_t drives, std::uint32_t records, QelDriveSim** sim);
// Frees the object; its drives and their context records go with it.
QEL_DRIVE_SIM_API void QelDriveSimRelease(QelDriveSim* sim);
// The object as the kernel sees it (the same address).
QEL_DRIVE_SIM_API AxoDriveProfile* QelDriveSimProfile(QelDriveSim* sim);

// The attached drive whose attach got data (the first of them), or null.
QEL_DRIVE_SIM_API QelDriveSimDrive* QelDriveSimFind(QelDriveSim* sim, std::uint32_t data);
// The drive of a context word, or null when it is no attached drive of sim.
QEL_DRIVE_SIM_API QelDriveSimDrive* QelDriveSimDriveOf(QelDriveSim* sim, void* context);

QEL_DRIVE_SIM_API std::uint32_t QelDriveSimSetModel(QelDriveSimDrive* drive, const QelDriveSimModel* model);
QEL_DRIVE_SIM_API std::uint32_t QelDriveSimSetFaults(QelDriveSimDrive* drive, const QelDriveSimFaults* faults);
// The next attach returns result (non-zero) and writes nothing; 0 disarms.
QEL_DRIVE_SIM_API void QelDriveSimRefuseNextAttach(QelDriveSim* sim, std::uint32_t result);

// Successful attaches and releases of the object so far.
QEL_DRIVE_SIM_API std::uint32_t QelDriveSimAttachCount(const QelDriveSim* sim);
QEL_DRIVE_SIM_API std::uint32_t QelDriveSimReleaseCount(const QelDriveSim* sim);

// Writes the drive took since its attach.
QEL_DRIVE_SIM_API std::uint64_t QelDriveSimWriteCount(const QelDriveSimDrive* drive);
// The output record of write number index (0 is the first since the attach),
// or null when it is not taken yet or no longer kept.
QEL_DRIVE_SIM_API const AxoDriveOutputRecord* QelDriveSimWrittenRecord(const QelDriveSimDrive* drive,
                                                                       std::uint64_t index);

}  // extern "C"
