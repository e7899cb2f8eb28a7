/*
 * Keeps a bounded ring of formatted text lines plus a count of reports per class. A report is
 * counted first, then filtered by mode and masks, formatted on the stack, and copied under the
 * lock into the slot at writeIndex; the reader takes lines from readIndex. The entry array comes
 * with the first stored line and a text buffer with a slot's first use, and later lines reuse
 * both. Create must run first, and Destroy last, once no other thread uses the ring.
 */
#include "modules/ecaterror/src/ecaterror/ecaterror.h"

#include <string.h>

#include "common/ecat_format.h"

namespace {

// Room for the message after the prefix; the last byte stays the terminator.
constexpr int32_t kLastChar = static_cast<int32_t>(ECAT_TRACE_LINE_SIZE) - 1;

// Unused slots, and slots whose text moved to another array, hold null, so EcatFreeEx has to
// accept null.
void FreeTexts(EcatErrorEntry* entries, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) EcatFreeEx(entries[i].text);
}

EcatErrorEntry* NewEntries(uint32_t capacity) {
  auto* entries = static_cast<EcatErrorEntry*>(EcatMallocEx(capacity * sizeof(EcatErrorEntry)));
  // A null text marks a slot without a buffer, which makes EcatErrorSetErrorV allocate one.
  if (entries != nullptr) memset(entries, 0, capacity * sizeof(EcatErrorEntry));
  return entries;
}

}  // namespace

extern "C" {

uint32_t EcatErrorCreate(EcatErrorTrace* ring) {
  if (ring == nullptr) return ECAT_E_INVALIDPOINTER;
  memset(ring, 0, sizeof *ring);
  ring->capacity = ECAT_TRACE_DEFAULT_CAPACITY;
  return EcatInitializeCriticalSection(&ring->lock, "ECAT_ERROR_LOCK") == 0 ? ECAT_S_NOERROR : ECAT_E_NOMEMORY;
}

uint32_t EcatErrorClear(EcatErrorTrace* ring) {
  if (ring == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatEnterCriticalSection(ring->lock);
  if (ring->entries != nullptr) {
    FreeTexts(ring->entries, ring->capacity);
    EcatFreeEx(ring->entries);
    ring->entries = nullptr;
  }
  ring->inUse = 0;
  EcatLeaveCriticalSection(ring->lock);
  return ECAT_S_NOERROR;
}

uint32_t EcatErrorDestroy(EcatErrorTrace* ring) {
  if (ring == nullptr) return ECAT_E_INVALIDPOINTER;
  // Clear takes the lock, so it has to run before the lock is deleted.
  EcatErrorClear(ring);
  EcatDeleteCriticalSection(ring->lock);
  ring->lock = nullptr;
  return ECAT_S_NOERROR;
}

uint32_t EcatErrorSetTraceMode(EcatErrorTrace* ring, uint16_t mode, uintptr_t confirmation) {
  if (ring == nullptr || confirmation == 0) return ECAT_E_INVALIDPOINTER;
  __atomic_store_n(&ring->traceMode, mode, __ATOMIC_RELAXED);
  return ECAT_S_NOERROR;
}

uint16_t EcatErrorGetMaxTraceCount(EcatErrorTrace* ring) {
  EcatEnterCriticalSection(ring->lock);
  const uint16_t capacity = ring->capacity;
  EcatLeaveCriticalSection(ring->lock);
  return capacity;
}

uint32_t EcatErrorSetMaxTraceCount(EcatErrorTrace* ring, uint32_t capacity) {
  if (ring == nullptr || capacity == 0 || capacity > 0xFFFFu) return ECAT_E_INVALIDARG;
  EcatEnterCriticalSection(ring->lock);
  const uint32_t current = ring->capacity;
  EcatLeaveCriticalSection(ring->lock);
  if (capacity == current) return ECAT_S_NOERROR;
  // Allocated outside the lock so that reporters do not wait for it; a failure leaves the ring
  // unchanged.
  EcatErrorEntry* fresh = NewEntries(capacity);
  if (fresh == nullptr) return ECAT_E_NOMEMORY;

  EcatEnterCriticalSection(ring->lock);
  EcatErrorEntry* old = ring->entries;
  // Read again, because another resize may have run while the lock was free.
  const uint32_t oldCapacity = ring->capacity;
  uint32_t moved = 0;
  if (old != nullptr) {
    // The newest lines, oldest of them first; their texts move along.
    moved = ring->inUse < capacity ? ring->inUse : capacity;
    // Lines dropped from the old end. With 127 lines from readIndex 3 in 128 slots and a new
    // capacity of 10, skipped is 117: the copy starts at slot (3 + 117) % 128 = 120 and wraps to
    // slot 0 at i = 8.
    const uint32_t skipped = ring->inUse - moved;
    for (uint32_t i = 0; i < moved; ++i) {
      EcatErrorEntry& from = old[(ring->readIndex + skipped + i) % oldCapacity];
      fresh[i] = from;
      // The buffer now belongs to fresh; FreeTexts on the old array would otherwise free it.
      from.text = nullptr;
    }
    ring->entries = fresh;
    fresh = nullptr;
  }
  ring->readIndex = 0;
  // Ten lines in ten slots give 0, the oldest line and next to be overwritten; ten in twenty give
  // 10, the first free slot.
  ring->writeIndex = static_cast<uint16_t>(moved % capacity);
  ring->inUse = static_cast<uint16_t>(moved);
  ring->capacity = static_cast<uint16_t>(capacity);
  EcatLeaveCriticalSection(ring->lock);

  if (old != nullptr) {
    FreeTexts(old, oldCapacity);
    EcatFreeEx(old);
  }
  EcatFreeEx(fresh);  // no line recorded yet: the array comes with the first
  return ECAT_S_NOERROR;
}

// Compares whole values, so combined bits such as 3 give an empty string; the result is not null
// and can go straight to %s.
const char* EcatErrorGetSeverityStrById(uint32_t severity) {
  switch (severity) {
    case ECAT_SEVERITY_TRACE: return "T";
    case ECAT_SEVERITY_WARNING: return "W";
    case ECAT_SEVERITY_ERROR: return "E";
    default: return "";
  }
}

const char* EcatErrorGetLocationStrById(uint32_t location) {
  switch (location) {
    case ECAT_LOCATION_MASTER: return "Master";
    case ECAT_LOCATION_SLAVE: return "Slave";
    case ECAT_LOCATION_FRAME: return "Frame";
    case ECAT_LOCATION_COMMAND: return "Command";
    case ECAT_LOCATION_MASTERTHREAD: return "MasterThread";
    case ECAT_LOCATION_LOADER: return "Loader";
    case ECAT_LOCATION_MAILBOX: return "Mailbox";
    case ECAT_LOCATION_COE: return "CoE";
    case ECAT_LOCATION_AOE: return "AoE";
    case ECAT_LOCATION_SOE: return "SoE";
    default: return "";
  }
}

uint32_t EcatErrorSetErrorV(EcatErrorTrace* ring, uint32_t severity, uint32_t location, uint32_t errorClass,
                            const char* format, va_list args) {
  if (ring == nullptr) return 0;
  // Counting comes before the mode and mask tests, so the statistics also work with recording off.
  const bool counted = errorClass < ECAT_TRACE_CLASSES;
  if (counted) __atomic_fetch_add(&ring->counters[errorClass], 1u, __ATOMIC_RELAXED);
  if ((__atomic_load_n(&ring->traceMode, __ATOMIC_RELAXED) & ECAT_TRACE_MODE_ON) == 0 ||
      (__atomic_load_n(&ring->severityMask, __ATOMIC_RELAXED) & severity) == 0 ||
      (__atomic_load_n(&ring->locationMask, __ATOMIC_RELAXED) & location) == 0)
    return counted ? 1 : 0;

  // Formatted before the lock so that reporters hold it only for the copy.
  char line[ECAT_TRACE_LINE_SIZE];
  memset(line, 0, sizeof line);
  const uint64_t now = EcatGetSystemTimeNs();
  const int32_t prefix = EcatFormat(line, sizeof line, "[%08X][%s][%08X%08X]%s: ",
                                    static_cast<uint32_t>(EcatMasterThreadGetCurrentThreadId()),
                                    EcatErrorGetSeverityStrById(severity), static_cast<uint32_t>(now >> 32),
                                    static_cast<uint32_t>(now), EcatErrorGetLocationStrById(location));
  // A "Master" prefix takes 39 characters, leaving 255 - 39 = 216 bytes for the message. If the
  // prefix fails or fills the line, the message is left out.
  if (prefix >= 1 && prefix < kLastChar) {
    // The formatter may overwrite these dots; a shorter message ends at a zero before them, so
    // strlen does not reach them.
    line[kLastChar - 3] = line[kLastChar - 2] = line[kLastChar - 1] = '.';
    va_list copy;
    va_copy(copy, args);
    EcatFormatV(line + prefix, static_cast<uint32_t>(kLastChar - prefix), format != nullptr ? format : "", copy);
    va_end(copy);
  }
  line[kLastChar] = '\0';
  const size_t length = strlen(line) + 1;

  bool stored = false;
  EcatEnterCriticalSection(ring->lock);
  // Clear keeps the indexes, for example write 3 and read 0 after three lines. Without this reset
  // the new line would go to slot 3 while the reader looks at the empty slot 0.
  if (ring->inUse == 0) ring->writeIndex = ring->readIndex = 0;
  if (ring->entries == nullptr) ring->entries = NewEntries(ring->capacity);
  if (ring->entries != nullptr) {
    EcatErrorEntry& entry = ring->entries[ring->writeIndex];
    if (entry.text == nullptr) entry.text = static_cast<char*>(EcatMallocEx(ECAT_TRACE_LINE_SIZE));
    if (entry.text != nullptr) {
      entry.severity = static_cast<uint16_t>(severity);
      entry.location = static_cast<uint16_t>(location);
      // A reused slot may still hold the offset of a line that was read in pieces.
      entry.readOffset = 0;
      memcpy(entry.text, line, length);
      ring->writeIndex = static_cast<uint16_t>((ring->writeIndex + 1u) % ring->capacity);
      // With 10 slots, the fifteenth line goes into slot 4 and both indexes become 5.
      if (ring->inUse == ring->capacity)
        ring->readIndex = ring->writeIndex;  // the oldest line was overwritten
      else
        ++ring->inUse;
      stored = true;
    }
  }
  EcatLeaveCriticalSection(ring->lock);
  return stored || counted ? 1 : 0;
}

uint32_t EcatErrorSetError(EcatErrorTrace* ring, uint32_t severity, uint32_t location, uint32_t errorClass,
                           const char* format, ...) {
  va_list args;
  va_start(args, format);
  const uint32_t result = EcatErrorSetErrorV(ring, severity, location, errorClass, format, args);
  va_end(args);
  return result;
}

uint32_t EcatErrorGetErrorDesc(EcatErrorTrace* ring, uint16_t* severity, uint16_t* location, char* buffer,
                               uint32_t size, uint32_t* length) {
  if (ring == nullptr || buffer == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatEnterCriticalSection(ring->lock);
  if (ring->inUse == 0 || ring->entries == nullptr) {
    EcatLeaveCriticalSection(ring->lock);
    return ECAT_S_NOMOREITEMS;
  }
  EcatErrorEntry& entry = ring->entries[ring->readIndex];
  if (severity != nullptr) *severity = entry.severity;
  if (location != nullptr) *location = entry.location;
  const char* rest = entry.text + entry.readOffset;
  const uint32_t remaining = static_cast<uint32_t>(strlen(rest));
  if (length != nullptr) *length = remaining;
  // A line of 100 read with size 40 leaves readOffset at 40, then 80; the third read finds 20 left
  // and removes the line. Size 0 just reports the length of unread text. If new reports overwrite
  // this slot between pieces, the next read starts at a newer line.
  if (size < remaining) {
    memcpy(buffer, rest, size);
    entry.readOffset = static_cast<uint16_t>(entry.readOffset + size);
  } else {
    memcpy(buffer, rest, remaining);
    ring->readIndex = static_cast<uint16_t>((ring->readIndex + 1u) % ring->capacity);
    --ring->inUse;
  }
  EcatLeaveCriticalSection(ring->lock);
  return ECAT_S_NOERROR;
}

}  // extern "C"
