// Any receive times and DL status words of 1-64 slaves give either a tree
// whose links stay inside the table and agree both ways, or 0x9019 naming a
// slave of the table; never an index outside or a trap.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "ecatmqel/ecat_result.h"
#include "src_impl/ecatdcsync/ecatdcdelay.h"

namespace {

constexpr size_t kMaxSlaves = 64;
constexpr size_t kRecordBytes = 18;  // four times and a DL status

uint32_t Word(const uint8_t* p, size_t bytes) {
  uint32_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t count = 1 + data[0] % kMaxSlaves;
  const uint64_t cycle = data[1] % 4 == 0 ? 0 : uint64_t{data[1]} * 1000u;
  const auto splitAt = static_cast<uint16_t>(data[2] % (count + 1));
  const uint32_t splitHop = uint32_t{data[3]} * 97u;
  EcatDCPortRecord ports[kMaxSlaves];
  memset(ports, 0, sizeof ports);
  const uint8_t* in = data + 4;
  size_t left = size - 4;
  for (size_t k = 0; k < count && left >= kRecordBytes; ++k, in += kRecordBytes, left -= kRecordBytes) {
    for (size_t port = 0; port < ECAT_DC_PORTS; ++port) ports[k].receiveTime[port] = Word(in + 4 * port, 4);
    ports[k].dlStatus = static_cast<uint16_t>(Word(in + 16, 2));
  }
  EcatDCTopologyNode nodes[kMaxSlaves];
  EcatDCDelayFault fault{0xFFFF, 0, 0};
  const uint32_t code =
      EcatDCSyncCalcPropDelays(static_cast<uint16_t>(count), ports, cycle, splitAt, splitHop, nodes, &fault);
  if (code == ECAT_E_DCDELAYCALC) {
    if (fault.slave >= count || fault.connected > 1) __builtin_trap();
    return 0;
  }
  if (code != ECAT_S_NOERROR) __builtin_trap();
  for (size_t k = 0; k < count; ++k) {
    const EcatDCTopologyNode& n = nodes[k];
    if (n.incoming >= ECAT_DC_PORTS) __builtin_trap();
    if (n.parent != ECAT_DC_NO_SLAVE) {
      if (n.parent >= k || nodes[n.parent].child[n.parentPort] != k) __builtin_trap();
    } else if (k != 0 && k != splitAt) {
      __builtin_trap();
    }
    for (uint16_t c : n.child)
      if (c != ECAT_DC_NO_SLAVE && (c <= k || c >= count || nodes[c].parent != k)) __builtin_trap();
    if (EcatSlaveCalcConnectedSlaves(nodes, static_cast<uint16_t>(count), static_cast<uint16_t>(k)) >= count)
      __builtin_trap();
    (void)EcatDCSyncDelayOf(nodes, static_cast<uint16_t>(k), static_cast<uint16_t>(data[1] % count));
  }
  return 0;
}
