/*
 * Serves fixed-size units from chunks that grow on demand and are released together when the pool
 * is destroyed. The units table holds an address and a free flag per unit; taking a unit starts at
 * firstFree, and freeing one may move firstFree back. Only the tables are reallocated, never a
 * chunk, so unit addresses stay valid as the pool grows. The unit size is fixed from the first
 * chunk on. No locking is done here.
 */
#include <string.h>

#include "ecat_containers.h"

namespace {

constexpr uint32_t kDefaultUnitSize = 4;
constexpr uint32_t kDefaultStep = 10;
// Units sit back to back in a chunk; keep each one aligned for 64-bit fields.
constexpr uint32_t kUnitAlign = 8;

// Rounds the unit size up to a multiple of 8: 4 becomes 8, 12 becomes 16 and 24 stays 24.
uint32_t Stride(const EcatMemoryPool* pool) { return (pool->unitSize + kUnitAlign - 1) & ~(kUnitAlign - 1); }

// Adds one chunk of step units; on any failure the pool stays as it was.
uint32_t Grow(EcatMemoryPool* pool) {
  const uint64_t bytes = static_cast<uint64_t>(pool->step) * Stride(pool);
  if (bytes > SIZE_MAX || static_cast<uint64_t>(pool->unitCount) + pool->step > UINT32_MAX ||
      (static_cast<uint64_t>(pool->unitCount) + pool->step) * sizeof(EcatPoolEntry) > SIZE_MAX)
    return ECAT_E_NOMEMORY;
  auto* chunk = static_cast<uint8_t*>(EcatMallocEx(static_cast<size_t>(bytes)));
  if (chunk == nullptr) return ECAT_E_NOMEMORY;
  auto* chunks = static_cast<void**>(EcatReallocEx(pool->chunks, (pool->chunkCount + 1) * sizeof(void*)));
  if (chunks == nullptr) {
    EcatFreeEx(chunk);
    return ECAT_E_NOMEMORY;
  }
  pool->chunks = chunks;  // a larger table is harmless if the next step fails
  auto* units = static_cast<EcatPoolEntry*>(
      EcatReallocEx(pool->units, static_cast<size_t>(pool->unitCount + pool->step) * sizeof(EcatPoolEntry)));
  if (units == nullptr) {
    EcatFreeEx(chunk);
    return ECAT_E_NOMEMORY;
  }
  pool->units = units;
  memset(chunk, 0, static_cast<size_t>(bytes));
  for (uint32_t i = 0; i < pool->step; ++i) {
    units[pool->unitCount + i].free = 1;
    units[pool->unitCount + i].unit = chunk + static_cast<size_t>(i) * Stride(pool);
  }
  // The counts rise only now, when nothing can fail any more.
  pool->chunks[pool->chunkCount++] = chunk;
  pool->unitCount += pool->step;
  return ECAT_S_NOERROR;
}

}  // namespace

extern "C" {

uint32_t EcatMemoryPoolCreate(EcatMemoryPool** holder) {
  if (holder == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* pool = static_cast<EcatMemoryPool*>(EcatMallocEx(sizeof(EcatMemoryPool)));
  if (pool == nullptr) return ECAT_E_NOMEMORY;
  memset(pool, 0, sizeof *pool);
  pool->unitSize = kDefaultUnitSize;
  pool->step = kDefaultStep;
  *holder = pool;
  return ECAT_S_NOERROR;
}

uint32_t EcatMemoryPoolSetUnitSize(EcatMemoryPool* pool, uint32_t size) {
  if (pool == nullptr) return ECAT_E_INVALIDPOINTER;
  // Units already carved out of chunks have the old size.
  if (size == 0 || pool->chunkCount != 0 || size > UINT32_MAX - kUnitAlign) return ECAT_E_INVALIDARG;
  pool->unitSize = size;
  return ECAT_S_NOERROR;
}

uint32_t EcatMemoryPoolSetAllocationStep(EcatMemoryPool* pool, uint32_t step) {
  if (pool == nullptr) return ECAT_E_INVALIDPOINTER;
  if (step == 0) return ECAT_E_INVALIDARG;
  pool->step = step;
  return ECAT_S_NOERROR;
}

uint32_t EcatMemoryPoolGetUnit(EcatMemoryPool* pool, void** unit) {
  if (pool == nullptr || unit == nullptr) return ECAT_E_INVALIDPOINTER;
  // firstFree is the lowest free index, or unitCount when all units are taken; after Grow the same
  // index i is then the first unit of the new chunk.
  const uint32_t i = pool->firstFree;
  if (i >= pool->unitCount) {
    const uint32_t result = Grow(pool);
    if (result != ECAT_S_NOERROR) return result;
  }
  pool->units[i].free = 0;
  // With units 0 to 9 in use except 3 and 7, taking 3 moves firstFree to 7; taking 7 moves it to
  // 10, and the next request grows the pool.
  uint32_t next = i + 1;
  while (next < pool->unitCount && pool->units[next].free == 0) ++next;
  pool->firstFree = next;
  if (i > pool->highest) pool->highest = i;
  *unit = pool->units[i].unit;
  return ECAT_S_NOERROR;
}

uint32_t EcatMemoryPoolFreeUnit(EcatMemoryPool* pool, void* unit) {
  if (pool == nullptr || unit == nullptr) return ECAT_E_INVALIDPOINTER;
  // highest is the largest index ever handed out and bounds the search; the second test covers a
  // pool without units, where highest is 0 as well.
  for (uint32_t i = 0; i <= pool->highest && i < pool->unitCount; ++i) {
    if (pool->units[i].unit != unit) continue;
    if (pool->units[i].free != 0) return ECAT_E_INVALIDARG;  // freed twice
    // Zeroing here and in Grow means that a unit is handed out with its bytes cleared.
    memset(unit, 0, pool->unitSize);
    pool->units[i].free = 1;
    if (i < pool->firstFree) pool->firstFree = i;
    return ECAT_S_NOERROR;
  }
  return ECAT_E_INVALIDARG;
}

void EcatMemoryPoolDestroy(EcatMemoryPool* pool) {
  if (pool == nullptr) return;
  for (uint32_t i = 0; i < pool->chunkCount; ++i) EcatFreeEx(pool->chunks[i]);
  EcatFreeEx(pool->chunks);
  EcatFreeEx(pool->units);
  EcatFreeEx(pool);
}

}  // extern "C"
