// Time-position tables: the registry objects of AXO_TP lists and their
// exported functions.
#include "fb/mc_data_table.h"

using Qel::Axo::AxoDataResolve;
using Qel::Axo::AxoTimePositionData;

namespace {

// Generated names taken so far; 0 when the library is loaded.
std::atomic<std::uint32_t> number_of_tp{0};

}  // namespace

extern "C" {

AXO_Result AXO_TimePositionDataRefCreate(QelRefRegistryEntity* entity, std::uint32_t* handle,
                                         AXO_DataRefCreateDesc* desc) {
  // The counter is passed to the template along with the prefix, and is shared by all creations of
  // this table type, whatever entity they name.
  return Qel::Axo::AxoDataCreateTable<AxoTimePositionData>(entity, handle, desc,
                                                           "__qel_genegated_time_position_data_", number_of_tp);
}

// A null entity is refused (257), not taken for a release done.
AXO_Result AXO_TimePositionDataRefRelease(QelRefRegistryEntity* entity, std::uint32_t handle) {
  if (entity == nullptr) return AXO_E_NULL_ARGUMENT;
  return Qel::Axo::AxoDataDetach<AxoTimePositionData>(entity, handle, AXO_E_NOT_IN_REGISTRY,
                                                      AXO_E_TIME_POSITION_IN_USE);
}

AXO_Result AXO_TimePositionRefAt(QelRefRegistryEntity* entity, std::uint32_t handle, AXO_TP* entry,
                                 std::uint32_t index) {
  if (entity == nullptr || entry == nullptr) return AXO_E_NULL_ARGUMENT;
  const AxoTimePositionData* table = AxoDataResolve<AxoTimePositionData>(entity, handle);
  if (table == nullptr) return AXO_E_NOT_IN_REGISTRY;
  // An index equal to the size is already past the end: a table of 2 entries answers 0 and 1 only.
  // The entry is copied out, so later changes to the table do not reach the caller's copy.
  if (index >= table->size) return AXO_E_INVALID_VALUE;
  *entry = table->entries[index];
  return AXO_OK;
}

AXO_Result AXO_TimePositionRefSize(QelRefRegistryEntity* entity, std::uint32_t handle, std::uint32_t* count) {
  if (entity == nullptr || count == nullptr) return AXO_E_NULL_ARGUMENT;
  const AxoTimePositionData* table = AxoDataResolve<AxoTimePositionData>(entity, handle);
  if (table == nullptr) return AXO_E_NULL_ARGUMENT;
  *count = table->size;
  return AXO_OK;
}

AXO_Result AXO_TimePositionRefClear(QelRefRegistryEntity* entity, std::uint32_t handle) {
  if (entity == nullptr) return AXO_E_NULL_ARGUMENT;
  AxoTimePositionData* table = AxoDataResolve<AxoTimePositionData>(entity, handle);
  if (table == nullptr) return AXO_E_NULL_ARGUMENT;
  // A table in use keeps its contents: clearing and appending both stop here while useCount is not
  // 0, before anything is changed.
  if (table->useCount != 0) return AXO_E_TIME_POSITION_IN_USE;
  table->size = 0;
  return AXO_OK;
}

AXO_Result AXO_TimePositionRefPushBack(QelRefRegistryEntity* entity, std::uint32_t handle, const AXO_TP* entry) {
  if (entity == nullptr || entry == nullptr) return AXO_E_NULL_ARGUMENT;
  AxoTimePositionData* table = AxoDataResolve<AxoTimePositionData>(entity, handle);
  if (table == nullptr) return AXO_E_NOT_IN_REGISTRY;
  if (table->useCount != 0) return AXO_E_TIME_POSITION_IN_USE;
  const AXO_TP* last = table->Last();
  if (last == nullptr) {
    // Only the time of the first entry is fixed, at exactly 0. Position and velocity are free, so
    // time 0, position 5, velocity 2 is a valid start.
    if (entry->time != 0.0) return AXO_E_PROFILE_TIME;
  } else {
    // Two neighbouring entries at the same position form a dwell, which needs velocity 0 at both
    // ends. After position 10 with velocity 0, position 10 with velocity 0 passes and with
    // velocity 3 is refused. The match is exact, and this test precedes the time test, so an entry
    // failing both answers AXO_E_PROFILE_DWELL_VELOCITY.
    if (entry->position == last->position && (last->velocity != 0.0 || entry->velocity != 0.0)) {
      return AXO_E_PROFILE_DWELL_VELOCITY;
    }
    // Written as a negation so that a NaN time is refused along with equal and earlier ones.
    if (!(entry->time > last->time)) return AXO_E_PROFILE_TIME;
  }
  return table->Append(*entry);
}

}  // extern "C"
