// The binding of an axis to its primary and secondary drive profile, and the
// exchange of the drive records through them. A profile is a registry object
// of kind 24 with four operations (axo_drive.h); binding calls its attach,
// ending the binding its release.
//
// Threads: none of these takes a lock. The axis calls read and write from the
// cycle under its own lock, and swaps a binding under the same lock.
#pragma once

#include <cstdint>

#include "motion_engine/axo_axis.h"
#include "motion_engine/axo_drive.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

// The binding block inside the axis: seven words, pointer-sized on 64-bit.
struct AxoDriveBinding {
  QelRefRegistryEntity* registry;
  AxoDriveProfile* primary;  // null while unbound
  void* primaryContext;      // what the profile's attach wrote
  std::uintptr_t primaryHandle;
  AxoDriveProfile* secondary;
  void* secondaryContext;
  std::uintptr_t secondaryHandle;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AxoDriveBinding) == 28, "seven words on the target");
#endif

// Binds one profile of the block to the object named by profile.handle in
// registry (the primary also stores registry in the block). Results: 1 a null
// block; 7 the handle names nothing, an object of another kind, or one that
// lacks an operation; otherwise the profile's attach result (0 bound). A
// failure leaves that profile unbound. Messages go out under axisName: the
// primary posts 0x30000155 {profile name, handle} for a missing profile and
// 0x30000156 {profile name, handle, result} for a refused attach; both post
// 0x70000155 {"primary" or "secondary", profile name, handle} on success.
std::uint32_t AxoCreatePrimaryDriveRef(AxoDriveBinding* binding, QelRefRegistryEntity* registry,
                                       AxoDriveProfileBinding profile, const char* axisName);
std::uint32_t AxoCreateSecondaryDriveRef(AxoDriveBinding* binding, QelRefRegistryEntity* registry,
                                         AxoDriveProfileBinding profile, const char* axisName);

// Ends one binding: 1 a null block or an unbound profile; 7 (with message
// 0x3FFFFFFF) when the handle no longer names the bound object of kind 24;
// otherwise the profile's release result, and 0 clears the profile's words.
std::uint32_t AxoTerminatePrimaryDriveRef(AxoDriveBinding* binding);
std::uint32_t AxoTerminateSecondaryDriveRef(AxoDriveBinding* binding);

// Reads (writes) the drive: the secondary profile, when bound, first gets a
// copy of the record, so it sees the same data but cannot change the axis's
// record, and its result is not looked at; then the primary gets the record.
// 1 a null argument or no primary, else the primary's result.
std::uint32_t AxoGetGenericProfileBusal(AxoDriveBinding* binding, AxoDriveInputRecord* record);
std::uint32_t AxoSetGenericProfileBusal(AxoDriveBinding* binding, AxoDriveOutputRecord* record);
