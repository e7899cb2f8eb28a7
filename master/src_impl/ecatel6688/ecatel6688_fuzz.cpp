// Over arbitrary 24-byte terminal answers, taken in pairs as the step
// machine takes them, and an arbitrary DC cycle: the correction stays within
// +-3,000 and its offset term within +-100, none is computed unless both
// stamps moved forward, and an offset counted in cycles is a whole number of
// them whenever the external stamp is not the smaller in cycles.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "src_impl/ecatel6688/ecatel6688.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t cycle = 0;
  for (int i = 0; i < 8; ++i) cycle |= static_cast<uint64_t>(data[i]) << (8 * i);
  data += 8;
  size -= 8;
  EcatEL6688Status last{};
  int64_t offset = 0;
  // At most 32 answers: the arithmetic does not depend on how many.
  for (size_t n = 0; n < 32 && size >= ECAT_EL6688_STATUS_LENGTH; ++n) {
    uint8_t answer[ECAT_EL6688_STATUS_LENGTH];
    memcpy(answer, data, sizeof answer);
    data += sizeof answer;
    size -= sizeof answer;
    EcatEL6688Status s{};
    EcatEL6688ParseStatus(answer, &s);
    if (s.syncMode > 3 || s.toggle > 1 || s.invalid != ((answer[3] >> 7) & 1u)) __builtin_trap();
    const int64_t di = static_cast<int64_t>(s.internal - last.internal);
    const int64_t de = static_cast<int64_t>(s.external - last.external);
    const int64_t e = static_cast<int64_t>(s.external - static_cast<uint64_t>(offset) - s.internal);
    int32_t o = 0;
    int32_t c = 0;
    const uint8_t computed = EcatEL6688Correction(di, de, e, &o, &c);
    if (computed != ((di > 0 && de > 0) ? 1 : 0)) __builtin_trap();
    if (o < -ECAT_EL6688_OFFSET_TERM_LIMIT || o > ECAT_EL6688_OFFSET_TERM_LIMIT) __builtin_trap();
    if (c < -ECAT_EL6688_CORRECTION_LIMIT || c > ECAT_EL6688_CORRECTION_LIMIT) __builtin_trap();
    int64_t next = 0;
    const uint8_t set = EcatEL6688SystemTimeOffset(s.external, s.internal, cycle, &next);
    if (set != (cycle != 0 ? 1 : 0)) __builtin_trap();
    if (set != 0) {
      offset = next;
      if (s.external / cycle >= s.internal / cycle &&
          (static_cast<uint64_t>(next) % cycle != 0 || static_cast<uint64_t>(next) > s.external))
        __builtin_trap();
    }
    last = s;
  }
  return 0;
}
