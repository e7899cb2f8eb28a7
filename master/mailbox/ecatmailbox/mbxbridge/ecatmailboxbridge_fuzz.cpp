// Property: any sequence of telegrams from outside (any length, any header),
// returned slave-addressed messages and writes, fetches into any room,
// state writes and expiries between three slaves' slots never reads past a
// message or writes past a buffer, and every slot stays consistent: its
// state is 0, 2 or 5 and its length inside its buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mailbox/ecatmailbox/mbxbridge/ecatmailboxbridge.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

namespace {

constexpr std::size_t kSlaves = 3;

struct Line {
  EcatMaster* master = nullptr;
  EcatSlave slaves[kSlaves]{};
  EcatSlave* list[kSlaves]{};
  EcatMailBox boxes[kSlaves]{};
  EcatMailboxBlockSet set{};
};

Line& TheLine() {
  static Line* line = [] {
    auto* l = new Line;
    l->master = EcatMasterCreate(nullptr);
    if (l->master == nullptr) __builtin_trap();
    l->set.bridge = EcatMailboxBridgeOfBuild();
    for (std::size_t i = 0; i < kSlaves; ++i) {
      l->slaves[i].fixedAddress = static_cast<uint16_t>(0x1001 + i);
      l->slaves[i].mailbox = &l->boxes[i];
      l->list[i] = &l->slaves[i];
    }
    l->master->slaves = l->list;
    l->master->slaveCount = kSlaves;
    return l;
  }();
  return *line;
}

void CheckSlot(const EcatMailboxBridge* b) {
  const bool state = b->state == ECAT_MBX_BRIDGE_IDLE || b->state == ECAT_MBX_BRIDGE_PENDING ||
                     b->state == ECAT_MBX_BRIDGE_ANSWER;
  if (!state || b->length > b->size) __builtin_trap();
}

// Exactly the bytes given, so that a read past them is caught.
std::vector<uint8_t> Take(const uint8_t* data, std::size_t size, std::size_t* at) {
  const std::size_t want = *at < size ? data[(*at)++] : 0u;
  const std::size_t n = want < size - *at ? want : size - *at;
  std::vector<uint8_t> bytes(data + *at, data + *at + n);
  *at += n;
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < kSlaves) return 0;
  Line& line = TheLine();
  EcatMailboxBridge* slots[kSlaves] = {};
  for (std::size_t i = 0; i < kSlaves; ++i) {
    EcatMailBox& mb = line.boxes[i];
    mb = EcatMailBox{};
    mb.master = line.master;
    mb.slave = &line.slaves[i];
    mb.blockSet = &line.set;
    // SM-out and SM-in of 8 to 135 bytes, differing between the slaves.
    mb.cfgOutSize = static_cast<uint16_t>(8 + (data[i] & 0x7Fu));
    mb.cfgInSize = static_cast<uint16_t>(8 + ((data[i] >> 1) & 0x7Fu));
    mb.outSize = mb.cfgOutSize;
    mb.inSize = mb.cfgInSize;
    if (EcatMbxBridgeInitiateObject(&mb, &slots[i]) != ECAT_S_NOERROR) __builtin_trap();
    mb.bridge = slots[i];
  }
  const EcatMailboxBridgeOps* ops = EcatMailboxBridgeOfBuild();
  const uint64_t start = EcatMailboxNowNs(&line.boxes[0]);
  std::size_t at = kSlaves;
  while (at < size) {
    const uint8_t op = data[at++];
    EcatMailboxBridge* b = slots[(op >> 3) % kSlaves];
    const uint8_t arg = at < size ? data[at++] : 0u;
    uint32_t result = 0;
    switch (op & 7u) {
      case 0: {
        const std::vector<uint8_t> t = Take(data, size, &at);
        EcatMbxBridgeInit(b, t.data(), static_cast<uint16_t>(t.size()), arg);
        break;
      }
      case 1:
      case 2: {
        // A message as the engine hands it over: at least a header, its
        // header's length + 6 long.
        std::vector<uint8_t> m = Take(data, size, &at);
        if (m.size() < ECAT_MBX_HEADER_SIZE) break;
        m[0] = static_cast<uint8_t>(m.size() - ECAT_MBX_HEADER_SIZE);
        m[1] = 0;
        EcatMbxBridgeCmdParse(b, m.data(), static_cast<uint16_t>(m.size()),
                              (op & 7u) == 1 ? ECAT_MBX_PARSE_READ : ECAT_MBX_PARSE_WRITE, &result);
        break;
      }
      case 3: {
        std::vector<uint8_t> room(arg);
        uint16_t length = 0;
        if (EcatMbxBridgeGetData(b, arg, room.data(), &length) == ECAT_S_NOERROR && length > arg) __builtin_trap();
        break;
      }
      case 4:
        EcatMbxBridgeSetState(b, arg);
        break;
      case 5: {
        // The engine takes a waiting telegram into SM-out.
        uint8_t priority = 0;
        if (ops->pending(b, &priority) == 0) break;
        std::vector<uint8_t> out(b->mailbox->outSize);
        uint16_t length = 0;
        if (ops->take(b, out.data(), static_cast<uint16_t>(out.size()), &length) == ECAT_S_NOERROR &&
            length > out.size())
          __builtin_trap();
        break;
      }
      default:
        ops->expire(b, start + uint64_t{arg} * 100'000'000u);
        break;
    }
    for (EcatMailboxBridge* s : slots) CheckSlot(s);
  }
  for (EcatMailboxBridge* s : slots) EcatMbxBridgeFreeBuffers(s);
  return 0;
}
