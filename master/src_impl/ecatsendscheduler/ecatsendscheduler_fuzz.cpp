// A script of sends, waits, cycles, delayed sends and answers (arbitrary
// bytes, lengths and adapters, or sent frames changed) never crashes the
// scheduler, reads past an answer (each lies in a buffer of its own length)
// or loses a command reference: once the queues are emptied every command is
// held by its owner alone.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <array>
#include <vector>

#include "src_impl/ecatsendscheduler/ecatsendscheduler.h"
#include "tests/ecat_command_builder.h"

namespace {

using ecat_test::CommandPtr;
using ecat_test::InitCmd;

constexpr size_t kMaxInput = 8192;
constexpr uint16_t kPriorities[] = {255, 254, 253, 128, 127};

// A driver that takes every frame and keeps the last few.
struct Wire {
  std::array<std::vector<uint8_t>, 8> sent;
  size_t count = 0;
  bool failing = false;
};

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
  EcatSendScheduler* s = master->scheduler;
  if (EcatSendSchedulerAttach(s, master) != 0 || EcatSendSchedulerInitialize(s, in.Word(), 0) != 0) __builtin_trap();

  std::vector<EcatSendWaitRecord*> waits;
  while (in.More()) {
    switch (in.Byte() % 7) {
      case 0: {  // send
        const uint8_t pick = in.Byte();
        EcatCommand* commands[3];
        const uint16_t count = static_cast<uint16_t>(1 + pick % 3);
        for (uint16_t i = 0; i < count; ++i) commands[i] = owned[(pick >> (2 + 2 * i)) % owned.size()].get();
        const uint16_t priority = kPriorities[in.Byte() % 5];
        const bool wait = (pick & 0x80) != 0 && waits.size() < ECAT_SCHEDULER_WAIT_RECORDS + 1;
        EcatSendWaitRecord* record = nullptr;
        const uint32_t code = EcatSendSchedulerSendFrame(s, commands, count, static_cast<int16_t>(in.Byte() % 4 - 1),
                                                         wait ? 1000 : 0, priority, wait ? &record : nullptr);
        if (code == 0 && record != nullptr) waits.push_back(record);
        break;
      }
      case 1: {  // arbitrary bytes
        const uint16_t length = static_cast<uint16_t>(in.Word() % 1600);
        std::vector<uint8_t> answer(length);
        for (uint8_t& b : answer) b = in.Byte();
        EcatSendSchedulerReceive(s, answer.data(), length, static_cast<uint16_t>(in.Byte() % 3));
        break;
      }
      case 2: {  // a sent frame, changed
        if (wire.count == 0) break;
        std::vector<uint8_t> answer = wire.sent[(wire.count - 1 - in.Byte() % 8) % wire.sent.size()];
        if (answer.empty()) break;
        for (uint8_t changes = in.Byte() % 4; changes > 0; --changes) answer[in.Word() % answer.size()] = in.Byte();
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
        waits.erase(waits.begin() + static_cast<long>(k));
        break;
      }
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
  EcatMasterDestroy(master);
  return 0;
}
