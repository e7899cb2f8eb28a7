// Arbitrary received bytes never make the acceptance check or the frame walk
// read or write outside the frame or a command's buffers, an accepted frame
// holds its datagrams, and the walk answers with one of its codes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "src_impl/ecatmaster_impl/ecatframe.h"
#include "tests/ecat_command_builder.h"

namespace {

using ecat_test::CommandPtr;
using ecat_test::CyclicCmd;
using ecat_test::InitCmd;

// Where the frame under test lies, for the hooks' bounds checks.
const uint8_t* g_frameBegin = nullptr;
const uint8_t* g_frameEnd = nullptr;

void CheckInFrame(const uint8_t* data, uint16_t length) {
  if (data < g_frameBegin || data > g_frameEnd || length > g_frameEnd - data) __builtin_trap();
}

uint32_t ParseSlave(EcatMaster* master, uint16_t slave, EcatCommand*, const uint8_t*, const uint8_t* data,
                    uint16_t length, uint16_t) {
  if (slave >= master->slaveCount) __builtin_trap();
  CheckInFrame(data, length);
  return ECAT_S_NOERROR;
}

uint32_t CyclicAnswer(EcatMaster*, EcatCommand*, const uint8_t* data, uint16_t length, uint16_t, uint32_t code) {
  CheckInFrame(data, length);
  return code;
}

// The master and the commands of one frame: init, cyclic, acyclic (caller's
// buffer, validation with a short mask), and two slave commands, the second
// past the slave count.
struct Setup {
  EcatMaster master{};
  EcatFrameHooks hooks{nullptr, &ParseSlave, &CyclicAnswer};
  uint8_t callers[16] = {};
  std::vector<CommandPtr> owned;
  std::vector<EcatCommand*> commands;

  Setup() {
    EcatErrorCreate(&master.trace);
    EcatErrorSetTraceMode(&master.trace, ECAT_TRACE_MODE_ON, 1);
    EcatErrorSetTraceCategories(&master.trace, 0xFFFF, 0xFFFF);
    master.frameHooks = &hooks;
    master.slaveCount = 2;
    owned.push_back(InitCmd()
                        .Cmd(4)
                        .Adp(0x1001)
                        .Ado(0x0130)
                        .Transition(0x0102)
                        .DataLength(10)
                        .Validate({2, 0, 0, 0, 0, 0, 0, 0, 0, 0})
                        .Mask({0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})
                        .Comment("init")
                        .Build(ECAT_CMD_KIND_INIT));
    owned.push_back(CyclicCmd().Cmd(12).Addr(0x10000).State(8).DataLength(4).Cnt(3).Comment("pd").Build());
    owned.push_back(InitCmd()
                        .Cmd(4)
                        .Adp(0x1002)
                        .Ado(0x0500)
                        .CallerBuffer(callers, sizeof callers)
                        .Cnt(1)
                        .Build(ECAT_CMD_KIND_ACYCLIC));
    owned.push_back(
        InitCmd().Cmd(7).Adp(0).Ado(0x0130).DataLength(2).Validate({8}).Mask({0x0F}).Build(ECAT_CMD_KIND_ACYCLIC));
    for (uint16_t slave : {1, 7}) {
      owned.push_back(InitCmd().Cmd(4).Adp(0x1001).Ado(0x0130).DataLength(2).Build(ECAT_CMD_KIND_ACYCLIC));
      if (owned.back() != nullptr) owned.back()->slaveIndex = slave;
    }
    for (const CommandPtr& c : owned) {
      if (c == nullptr) __builtin_trap();
      commands.push_back(c.get());
    }
  }
};

bool IsWalkCode(uint32_t code) {
  switch (code) {
    case ECAT_S_NOERROR:
    case ECAT_E_INVALIDCMDTYPE:
    case ECAT_E_INVALIDWKC:
    case ECAT_E_INVALIDLENGTH:
    case ECAT_E_INVALIDDATA:
    case ECAT_E_INVALIDFRAMESIZE:
    case ECAT_E_FRAMEUNKNOWNCMD:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size > 4096) return 0;
  // Exactly as long as the input, so that any read past it is caught.
  std::vector<uint8_t> frame(data, data + size);
  g_frameBegin = frame.data();
  g_frameEnd = frame.data() + size;
  const uint32_t length = static_cast<uint32_t>(size);
  uint8_t index = 0;
  if (EcatFrameGetCommandIndex(frame.data(), length, &index) != 0) {
    const uint32_t ethercatLength = (frame[14] | (frame[15] << 8)) & ECAT_FRAME_LENGTH_MASK;
    if (ECAT_FRAME_HEADER_SIZE + ethercatLength > length || index != frame[17]) __builtin_trap();
  }
  const uint32_t code = EcatMasterProcessFrame(&setup.master, frame.data(), length, setup.commands.data(),
                                               static_cast<uint32_t>(setup.commands.size()));
  // An empty input has no frame pointer at all.
  if (!IsWalkCode(code) && !(frame.data() == nullptr && code == ECAT_E_INVALIDPOINTER)) __builtin_trap();
  return 0;
}
