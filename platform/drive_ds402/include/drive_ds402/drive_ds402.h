// Stand-in for the host framework's CiA 402 drive profile (libdrive_ds402):
// a drive-profile object of kind 24 made for one fieldbus service table of
// the registry, which moves CiA 402 drives through that table's process
// data. See README.md for what it models.
//
// Threads: create and release at set-up; attach and release of an axis
// binding at set-up (they resolve variables and allocate); read and write on
// the host's cycle thread between the cycle's hooks (flag 0 of the table),
// allocation-free.
#pragma once

#include <cstdint>

#include "motion_engine/axo_drive.h"
#include "object_registry/qel_ref_registry.h"

#define QEL_DRIVE_DS402_API __attribute__((visibility("default")))

// Results of create and of an axis binding's attach.
inline constexpr std::uint32_t QEL_DRIVE_DS402_OK = 0;
inline constexpr std::uint32_t QEL_DRIVE_DS402_E_NULL = 1;
inline constexpr std::uint32_t QEL_DRIVE_DS402_E_NOT_A_SERVICE = 2;  // size word not 40, or kind not 1 or 2
inline constexpr std::uint32_t QEL_DRIVE_DS402_E_NO_MEMORY = 3;
inline constexpr std::uint32_t QEL_DRIVE_DS402_E_VARIABLE = 4;  // the service refused a variable

// The profile object; it begins with AxoDriveProfile.
struct QelDriveDs402;

extern "C" {

// A profile for the service table at registry id serviceId. 0, or 1 (null
// argument), 2 (no service table there), 3; *profile is written on 0 only.
QEL_DRIVE_DS402_API std::uint32_t QelDriveDs402Create(QelRefRegistryEntity* registry, std::uint32_t serviceId,
                                                      QelDriveDs402** profile);
// The object to attach to the registry (null for null).
QEL_DRIVE_DS402_API AxoDriveProfile* QelDriveDs402Profile(QelDriveDs402* profile);
// Frees the object; its axis bindings must be released first. Null: nothing.
QEL_DRIVE_DS402_API void QelDriveDs402Release(QelDriveDs402* profile);

}  // extern "C"
