// Arbitrary sequences of update-command answers (lengths 0-16, any working
// counter), fills, resends, resets and time queries never crash the block,
// never move the DC time query backwards, and keep the deviation within the
// cycle.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "src_impl/ecatdcsync/ecatdcsync_testmaster.h"

namespace {

using ecat_dc_test::DcMaster;
using ecat_dc_test::kMs;

void NoSteering(uint64_t) {}

// Past the end Byte gives 0, so an operation whose operands are cut off still runs, with zeros.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool More() const { return at < size; }
  uint8_t Byte() { return at < size ? data[at++] : 0; }
};

}  // namespace

// The input is a script: one setup byte, then operation bytes, each followed by its operands. Both
// checks run after every operation, and a trap ends the process so that the fuzzer keeps the
// input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and kept for all inputs; the master start and tracking restart below set it up
  // again for each.
  static DcMaster* m = [] {
    EcatDCSyncSetClockAdjuster(NoSteering);
    auto* master = new DcMaster;
    master->Slave(1001, true, true);
    master->Slave(1002, true, false);
    master->Frame({{13, 0x0910}, {2, 0x0910}});
    EcatDCSyncHookPostInit(master->dc());
    return master;
  }();
  EcatDCSync* dc = m->dc();
  Reader in{data, size};
  // First byte: the cycle (0: none) in 100 µs steps and the mode.
  const uint8_t setup = in.Byte();
  // The low five bits give 0 to 3.1 ms; 0x0A gives 1 ms.
  m->master()->cycleTimeNs = uint64_t{setup & 0x1Fu} * 100000u;
  // The top three bits give modes 1 to 4, never OFF: 0xE0 gives 7 % 4 + 1 = 4.
  dc->mode = static_cast<uint8_t>(1 + (setup >> 5) % 4);
  const uint8_t mode = dc->mode;
  dc->mode = ECAT_DC_MODE_MASTER;  // binds nothing
  EcatDCSyncHookMasterStart(dc);
  dc->mode = mode;
  dc->adjustmentBound = 1;
  EcatDCSyncRestartTracking(dc, 4000 * kMs);
  uint8_t frame[10 + 16] = {};
  dc->updateCmd->dataPosition = frame + 10;
  uint64_t last = 0;
  while (in.More()) {
    const uint8_t op = in.Byte();
    switch (op % 6) {
      case 0:
      case 1: {
        const uint16_t length = static_cast<uint16_t>(in.Byte() % 17);
        const uint16_t wkc = static_cast<uint16_t>(in.Byte());
        uint8_t answer[16];
        for (uint16_t i = 0; i < length; ++i) answer[i] = in.Byte();
        ++m->master()->cycleCounter;
        // An empty answer is passed as a null pointer with length 0.
        EcatDCSyncHookParseCmd(dc, dc->updateCmd, length != 0 ? answer : nullptr, length, wkc);
        break;
      }
      case 2:
        EcatDCSyncHookFillCmd(dc, dc->updateCmd);
        break;
      case 3:
        EcatDCSyncHookBeforeResendSafetyFrame(dc);
        EcatDCSyncHookBeforeAfterSafetyFrame(dc);
        break;
      case 4:
        EcatDCSyncReset(dc, in.Byte());
        // The new start, 4000 to 4255 ms, can lie behind the time already reached, yet the query
        // must not step back.
        if ((op & 0x80u) != 0) EcatDCSyncRestartTracking(dc, 4000 * kMs + uint64_t{in.Byte()} * kMs);
        break;
      default:
        ecat_dc_test::g_now += uint64_t{in.Byte()} * 10000u;
        break;
    }
    uint64_t time = 0;
    if (EcatDCSyncGetDCTime(dc, &time) == 0) {
      // last starts at 0 for each input, so times are compared only within one input.
      if (time < last) __builtin_trap();
      last = time;
    }
    int64_t deviation = 0;
    const uint64_t t = EcatDCSyncGetDCCycleTime(dc);
    // Without a cycle there is no bound; a deviation of exactly one cycle passes.
    if (EcatDCSyncGetError(dc, &deviation) == 0 && t != 0 &&
        (deviation > static_cast<int64_t>(t) || deviation < -static_cast<int64_t>(t)))
      __builtin_trap();
  }
  EcatDCSyncHookMasterStop(dc);
  return 0;
}
