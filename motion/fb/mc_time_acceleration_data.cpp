// Time-acceleration tables: the registry objects of AXO_TA lists and their
// exported functions.
#include "fb/mc_data_table.h"

using Qel::Axo::AxoDataResolve;
using Qel::Axo::AxoTimeAccelerationData;

namespace {

// Generated names taken so far; 0 when the library is loaded.
std::atomic<std::uint32_t> number_of_ta{0};

}  // namespace

extern "C" {

// The name prefix and the counter go to the shared template. The counter belongs to this file, so
// time-position tables count their generated names separately.
AXO_Result AXO_TimeAccelerationDataRefCreate(QelRefRegistryEntity* entity, std::uint32_t* handle,
                                             AXO_DataRefCreateDesc* desc) {
  return Qel::Axo::AxoDataCreateTable<AxoTimeAccelerationData>(entity, handle, desc,
                                                               "__qel_genegated_time_acceleration_data_", number_of_ta);
}

AXO_Result AXO_TimeAccelerationDataRefRelease(QelRefRegistryEntity* entity, std::uint32_t handle) {
  if (entity == nullptr) return AXO_E_NULL_ARGUMENT;
  return Qel::Axo::AxoDataDetach<AxoTimeAccelerationData>(entity, handle, AXO_E_NOT_IN_REGISTRY,
                                                          AXO_E_TIME_ACCELERATION_IN_USE);
}

AXO_Result AXO_TimeAccelerationRefAt(QelRefRegistryEntity* entity, std::uint32_t handle, AXO_TA* entry,
                                     std::uint32_t index) {
  if (entry == nullptr) return AXO_E_NULL_ARGUMENT;
  const AxoTimeAccelerationData* table = AxoDataResolve<AxoTimeAccelerationData>(entity, handle);
  if (table == nullptr) return AXO_E_NOT_IN_REGISTRY;
  // Indices start at 0: with size 3, 0 to 2 pass and 3 is refused. An empty table refuses every
  // index, and a refused call leaves the caller's entry untouched.
  if (index >= table->size) return AXO_E_INVALID_VALUE;
  *entry = table->entries[index];
  return AXO_OK;
}

AXO_Result AXO_TimeAccelerationRefSize(QelRefRegistryEntity* entity, std::uint32_t handle, std::uint32_t* count) {
  // The handle is resolved before count is checked, so a bad handle together with a null count
  // answers AXO_E_NOT_IN_REGISTRY.
  const AxoTimeAccelerationData* table = AxoDataResolve<AxoTimeAccelerationData>(entity, handle);
  if (table == nullptr) return AXO_E_NOT_IN_REGISTRY;
  if (count == nullptr) return AXO_E_NULL_ARGUMENT;
  *count = table->size;
  return AXO_OK;
}

AXO_Result AXO_TimeAccelerationRefClear(QelRefRegistryEntity* entity, std::uint32_t handle) {
  AxoTimeAccelerationData* table = AxoDataResolve<AxoTimeAccelerationData>(entity, handle);
  if (table == nullptr) return AXO_E_NOT_IN_REGISTRY;
  if (table->useCount != 0) return AXO_E_TIME_ACCELERATION_IN_USE;
  // Only the size is reset; the old entries are not erased, but the size checks in the At function
  // keep them out of reach.
  table->size = 0;
  return AXO_OK;
}

// Later times must increase, as in the time-position tables: an equal time
// would make the profile's jerk 0/0.
AXO_Result AXO_TimeAccelerationRefPushBack(QelRefRegistryEntity* entity, std::uint32_t handle, const AXO_TA* entry) {
  if (entry == nullptr) return AXO_E_NULL_ARGUMENT;
  AxoTimeAccelerationData* table = AxoDataResolve<AxoTimeAccelerationData>(entity, handle);
  if (table == nullptr) return AXO_E_NOT_IN_REGISTRY;
  if (table->useCount != 0) return AXO_E_TIME_ACCELERATION_IN_USE;
  const AXO_TA* last = table->Last();
  // With no last entry this is the start of the profile, which must be exactly 0 in both fields.
  // Acceleration is tested first, so time 1 with acceleration 2 answers
  // AXO_E_PROFILE_ACCELERATION.
  if (last == nullptr) {
    if (entry->acceleration != 0.0) return AXO_E_PROFILE_ACCELERATION;
    if (entry->time != 0.0) return AXO_E_PROFILE_TIME;
  } else if (!(entry->time > last->time)) {
    // The negated comparison also refuses a NaN time. After 0.5, another 0.5 is refused and 0.6
    // passes.
    return AXO_E_PROFILE_TIME;
  }
  // Append's own result is passed on, so a push can be refused even after these checks.
  return table->Append(*entry);
}

}  // extern "C"
