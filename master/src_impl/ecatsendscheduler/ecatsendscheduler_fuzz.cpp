// A script of sends, waits, cycles, delayed sends, preparations and sends of
// the prepared frames (index 65..127), with and without cable redundancy,
// and answers (arbitrary bytes, lengths and adapters, or sent frames changed)
// never crashes the scheduler, reads past an answer (each lies in a buffer of
// its own length) or loses a command reference: once the queues and the
// prepared frames are emptied every command is held by its owner alone.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <array>
#include <vector>

#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "src_impl/ecatsendscheduler/ecatcyclicframes.h"
#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "tests/ecat_command_builder.h"

namespace {

using ecat_test::CommandPtr;
using ecat_test::CyclicCmd;
using ecat_test::InitCmd;

// Turns the input bytes into a master setup and then a script of scheduler calls, one opcode byte
// per step taken modulo 9. Frames the scheduler sends are kept in Wire, and a later step hands
// them back as altered answers. The commands, the wait records still open and the driver's failure
// switch live across steps, so a step works on what earlier ones left behind. After the script the
// open waits are asked for, the scheduler is cleaned, and only then are the reference counts
// compared.
constexpr size_t kMaxInput = 8192;
constexpr uint16_t kPriorities[] = {255, 254, 253, 128, 127};
constexpr uint8_t kStates[] = {ECAT_STATE_INIT, ECAT_STATE_PREOP, ECAT_STATE_SAFEOP, ECAT_STATE_OP};
constexpr uint8_t kSendFlags[] = {ECAT_SEND_FLAGS_INPUTS, ECAT_SEND_FLAGS_OUTPUTS, ECAT_SEND_FLAGS_BOTH,
                                  ECAT_SEND_FLAGS_OUTPUTS_RX};

void Step(void*, uint32_t) {}

// Two configuration frames: an LRW and a status read, and an output-only
// LWR in a group of its own. Returns the commands (the frames own them).
std::vector<EcatCommand*> AddFrames(EcatMaster* master, uint8_t factor) {
  std::vector<EcatCommand*> commands;
  // The offsets keep the commands apart in the process image: the status read's input starts at
  // 12, right behind the LRW's 12 bytes, and the LWR's output at 12 lies behind the LRW's output.
  CommandPtr lrw = CyclicCmd().Cmd(ECAT_CMD_LRW).Addr(0x10000).State(8).DataLength(12).Cnt(9).InputOffs(0).OutputOffs(0).Build();
  CommandPtr fprd = CyclicCmd().Cmd(ECAT_CMD_FPRD).Adp(0x1001).Ado(0x130).State(8).State(2).DataLength(2).Cnt(1).InputOffs(12).Build();
  CommandPtr lwr = CyclicCmd().Cmd(ECAT_CMD_LWR).Addr(0x30000).State(8).DataLength(6).Cnt(3).OutputOffs(12).Build();
  EcatFrame* first = nullptr;
  EcatFrame* second = nullptr;
  if (EcatFrameCreate(ECAT_CONTAINER_OWNS, &first) != 0 || EcatFrameCreate(ECAT_CONTAINER_OWNS, &second) != 0)
    __builtin_trap();
  // The factor is the top three bits of the setup byte, so 0 to 7, with 0 passed on as it is.
  second->cycleTimeFactor = factor;
  second->flags = DESC_FRAME_CYCLE_TIME_FACTOR;
  for (CommandPtr* c : {&lrw, &fprd}) {
    // The raw pointer is noted first, because release() leaves the CommandPtr empty.
    commands.push_back(c->get());
    if (EcatCommandContainerAddCmd(first->container, c->release()) != 0) __builtin_trap();
  }
  commands.push_back(lwr.get());
  if (EcatCommandContainerAddCmd(second->container, lwr.release()) != 0) __builtin_trap();
  // Success is the other way round here: 0 traps, while creating a frame and adding a command
  // return 0 when they worked.
  if (EcatMasterAddFrame(master, first) == 0 || EcatMasterAddFrame(master, second) == 0) __builtin_trap();
  return commands;
}

// A driver that takes every frame and keeps the last few.
struct Wire {
  std::array<std::vector<uint8_t>, 8> sent;
  // Counts every frame taken and never wraps to the ring size; the newest frame is at (count - 1)
  // % 8.
  size_t count = 0;
  bool failing = false;
};

// The lambdas capture nothing so that they convert to plain function pointers; their state comes
// through UserData. The Wire must therefore outlive the table.
tagEcatDriver MakeTable(Wire* wire) {
  tagEcatDriver t{};
  t.Open = [](void*, const EcatDrvChar*, uint16_t) -> uint32_t { return 0; };
  t.Close = [](void*) -> uint32_t { return 0; };
  t.IsOpened = [](void*, uint8_t* opened) -> uint32_t {
    *opened = 1;
    return 0;
  };
  t.SendFrame = [](void* user, uint8_t* frame, uint16_t length, uint16_t) -> uint32_t {
    auto* w = static_cast<Wire*>(user);
    // A refused frame is neither stored nor counted, so the ring holds only frames the scheduler
    // saw accepted.
    if (w->failing) return ECAT_E_CANTSENDFRAME;
    w->sent[w->count++ % w->sent.size()].assign(frame, frame + length);
    return 0;
  };
  t.RecvFrame = [](void*, uint8_t*, uint16_t, uint16_t* length, uint16_t*) -> uint32_t {
    *length = 0;
    return ECAT_S_NOMOREITEMS;
  };
  t.GetStatistics = [](void*, tagEcatDriverStatistics*) -> uint32_t { return 0; };
  t.ResetStatistics = [](void*) -> uint32_t { return 0; };
  t.GetLinkState = [](void*, uint8_t*) -> uint32_t { return 0; };
  t.GetAdaptersList = [](tagEcatDriver*, EcatDrvChar***, uint16_t*) -> uint32_t { return 0; };
  t.IsAvailable = [](tagEcatDriver*, uint8_t*) -> uint32_t { return 0; };
  t.SetCallback = [](void*, EcatDrvRecvCallback, void*) -> uint32_t { return 0; };
  t.UserData = wire;
  return t;
}

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool More() const { return at < size; }
  // Past the end it returns 0 instead of failing, so a step cut off in the middle still gets all
  // its parameters and the script loop then ends.
  uint8_t Byte() { return at < size ? data[at++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t input[kMaxInput];
  if (size > kMaxInput) size = kMaxInput;
  memcpy(input, data, size);
  Reader in{input, size};

  std::vector<CommandPtr> owned;
  // Three commands of 600 bytes need 16 + 3 * 612 = 1852 bytes, more than one 1514-byte frame, so
  // a request can also spread over several frames.
  for (uint32_t length : {2u, 8u, 100u, 600u})
    owned.push_back(InitCmd().Cmd(ECAT_CMD_BRD).Adp(0).Ado(static_cast<uint16_t>(length)).DataLength(length).Build(
        ECAT_CMD_KIND_ACYCLIC));
  Wire wire;
  tagEcatDriver table = MakeTable(&wire);
  EcatIniParams params{};
  params.busloadReservation = 25000;
  params.busloadBgLimit = in.Byte() % 4;
  params.busloadBgSizeLimit = in.Byte() % 2 != 0 ? 200 : 0;
  EcatMaster* master = EcatMasterCreate(nullptr);
  if (master == nullptr) return 0;
  master->params = &params;
  master->state = ECAT_STATE_OP;
  __atomic_store_n(&master->driver, &table, __ATOMIC_RELEASE);
  // One byte holds seven switches or less: 0x25, for example, sets redundancy (bit 0) and the 1000
  // µs cycle time (bit 2) and gives the second frame the factor 1 (bits 5 to 7).
  const uint8_t setup = in.Byte();
  master->redundancyMode = setup & 1;
  master->separateIoUpdate = (setup >> 1) & 1;
  master->cycleTimeUs = (setup & 4) != 0 ? 1000 : 0;
  params.forcePreparedFrames = (setup >> 3) & 1;
  params.autoSeparateIo = (setup >> 4) & 1;
  const std::vector<EcatCommand*> cyclic = AddFrames(master, static_cast<uint8_t>(setup >> 5));
  if (EcatProcessImageCreateProcessImage(master->processImage, 64, 64) != 1) __builtin_trap();
  EcatSendScheduler* s = master->scheduler;
  if (EcatSendSchedulerAttach(s, master) != 0 || EcatSendSchedulerInitialize(s, in.Word(), 3) != 0) __builtin_trap();

  std::vector<EcatSendWaitRecord*> waits;
  while (in.More()) {
    switch (in.Byte() % 9) {
      case 0: {  // send
        const uint8_t pick = in.Byte();
        EcatCommand* commands[3];
        const uint16_t count = static_cast<uint16_t>(1 + pick % 3);
        // Bits 2 to 7 of pick choose the commands, two bits each. With 0x92 (146) the count is 1 +
        // 146 % 3 = 3, the indexes are 0, 1 and 2 (2, 8 and 100 bytes), and bit 7 asks for a wait.
        for (uint16_t i = 0; i < count; ++i) commands[i] = owned[(pick >> (2 + 2 * i)) % owned.size()].get();
        const uint16_t priority = kPriorities[in.Byte() % 5];
        // The bound is one above the number of wait records, so a wait can also be asked for when
        // all of them are taken.
        const bool wait = (pick & 0x80) != 0 && waits.size() < ECAT_SCHEDULER_WAIT_RECORDS + 1;
        EcatSendWaitRecord* record = nullptr;
        const uint32_t code = EcatSendSchedulerSendFrame(s, commands, count, static_cast<int16_t>(in.Byte() % 4 - 1),
                                                         wait ? 1000 : 0, priority, wait ? &record : nullptr);
        if (code == 0 && record != nullptr) waits.push_back(record);
        break;
      }
      case 1: {  // arbitrary bytes
        // Lengths run from 0 to 1599 and thus go past the largest frame of 1514 bytes.
        const uint16_t length = static_cast<uint16_t>(in.Word() % 1600);
        std::vector<uint8_t> answer(length);
        for (uint8_t& b : answer) b = in.Byte();
        EcatSendSchedulerReceive(s, answer.data(), length, static_cast<uint16_t>(in.Byte() % 3));
        break;
      }
      case 2: {  // a sent frame, changed
        if (wire.count == 0) break;
        // With few frames sent the subtraction wraps, which does no harm since 8 divides the range
        // of size_t: count 1 and a step back of 3 give slot 5, still empty, and the step ends.
        std::vector<uint8_t> answer = wire.sent[(wire.count - 1 - in.Byte() % 8) % wire.sent.size()];
        if (answer.empty()) break;
        for (uint8_t changes = in.Byte() % 4; changes > 0; --changes) answer[in.Word() % answer.size()] = in.Byte();
        // The length changes by -2 to +2 bytes, so that it may disagree with the lengths written
        // inside the frame.
        answer.resize(answer.size() + in.Byte() % 5 - 2);
        EcatSendSchedulerReceive(s, answer.data(), static_cast<uint16_t>(answer.size()), 0);
        break;
      }
      case 3: {  // cycles pass
        master->cycleCounter += in.Byte();
        EcatSendQueueProcessReceiveTimeouts(s, &s->cyclicQueue);
        EcatSendQueueProcessReceiveTimeouts(s, &s->acyclicQueue);
        break;
      }
      case 4: {  // the RT thread
        // Bit 0 says whether the RT thread runs, bit 1 whether this is the pass at the cycle's
        // end.
        const uint8_t b = in.Byte();
        master->rtThread.started = b & 1;
        EcatSendSchedulerStartSendPeriod(s, 0, uint64_t{in.Word()} * 100);
        EcatSendSchedulerSendDelayedFrames(s, (b >> 1) & 1);
        break;
      }
      case 5: {  // a waiting sender asks
        if (waits.empty()) break;
        const size_t k = in.Byte() % waits.size();
        EcatSendSchedulerGetSendFrameResult(s, waits[k], nullptr);
        // Asking for the result gives the record back to the scheduler, so it must leave the list
        // and not be asked for twice.
        waits.erase(waits.begin() + static_cast<long>(k));
        break;
      }
      case 6: {  // a state change: the frames prepared afresh
        master->state = kStates[in.Byte() % 4];
        EcatSendSchedulerPrepareCyclicFramesForSending(s, Step, nullptr, Step, nullptr);
        break;
      }
      case 7:  // a cycle of prepared frames
        EcatSendSchedulerSendPreparedFrames(s, kSendFlags[in.Byte() % 4]);
        break;
      default:
        wire.failing = !wire.failing;
        break;
    }
  }
  for (EcatSendWaitRecord* record : waits) EcatSendSchedulerGetSendFrameResult(s, record, nullptr);
  master->rtThread.started = 0;
  EcatSendSchedulerCleanData(s);
  for (const CommandPtr& command : owned)
    if (command->refCount != 1) __builtin_trap();
  // These commands belong to the master's frames, so they have to be checked before
  // EcatMasterDestroy.
  for (const EcatCommand* command : cyclic)
    if (command->refCount != 1) __builtin_trap();
  EcatMasterDestroy(master);
  return 0;
}
