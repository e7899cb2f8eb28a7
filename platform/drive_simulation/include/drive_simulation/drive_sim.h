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

// How a scripted drive answers one item (see QelDriveSimSetScripted).
struct QelDriveSimItemScript {
  std::uint32_t confirmAfter;  // exchanges with the item requested that read status 0 before the answer
  std::uint8_t fail;           // 1: the answer is status 3 (the transfer failed), else 1
  std::uint8_t hasValue;       // input items: report value once valueAfter reads have passed
  std::uint8_t reserved[2];
  std::int32_t value;
  std::uint32_t valueAfter;  // reads of the drive since the script was set
};

// One confirmed transfer of an on-request item (request byte 1, second
// request byte 0) of a scripted drive.
struct QelDriveSimTransfer {
  std::uint8_t output;  // 1 an output item, 0 an input item
  std::uint8_t item;    // its number in its record
  std::int32_t value;   // written (output) or reported (input)
  std::uint64_t cycle;  // the drive's writes before the exchange
};

// Transfers kept per drive: the last ones.
inline constexpr std::uint32_t QEL_DRIVE_SIM_TRANSFERS = 128;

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

// Scripted items, on per drive (off after attach: every requested input item
// reads status 1, output items' status is left as written, an unrequested
// item's status as it was). A scripted drive answers every item by its
// script (all zero unless set: confirmed in the first exchange):
// - an item whose request byte is not 1 reads status 0 (idle);
// - a requested item reads status 0 for its first confirmAfter exchanges in a
//   row, then 1, or 3 when its script fails; a pause in the requests starts
//   the count again;
// - a confirmed applicationModeTarget (homingMethodTarget) becomes the value
//   of applicationModeActual (homingMethodActual);
// - an input item with a value reports it once valueAfter reads have passed,
//   in place of the model's;
// - forced statuses of QelDriveSimSetFaults still win over the script.
// Setting scripted mode or a script forgets the counts and the log.
QEL_DRIVE_SIM_API std::uint32_t QelDriveSimSetScripted(QelDriveSimDrive* drive, std::uint8_t scripted);
// Scripts of one input (output) item by its number in the record; 1 for a
// number outside the record.
QEL_DRIVE_SIM_API std::uint32_t QelDriveSimScriptInput(QelDriveSimDrive* drive, std::uint32_t item,
                                                       const QelDriveSimItemScript* script);
QEL_DRIVE_SIM_API std::uint32_t QelDriveSimScriptOutput(QelDriveSimDrive* drive, std::uint32_t item,
                                                        const QelDriveSimItemScript* script);
// Confirmed transfers since scripting was set, and transfer number index (0
// the first), or null when not made yet or no longer kept.
QEL_DRIVE_SIM_API std::uint64_t QelDriveSimTransferCount(const QelDriveSimDrive* drive);
QEL_DRIVE_SIM_API const QelDriveSimTransfer* QelDriveSimTransferAt(const QelDriveSimDrive* drive,
                                                                   std::uint64_t index);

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
