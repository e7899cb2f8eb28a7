// Propagation-delay arithmetic: ports, the bus tree, hop delays and sums.
#include "src_impl/ecatdcsync/ecatdcdelay.h"

#include "ecatmqel/ecat_result.h"

namespace {

// Processing order of the ports and each port's rank in it.
constexpr uint8_t kOrder[ECAT_DC_PORTS] = {0, 3, 1, 2};
constexpr uint8_t kRank[ECAT_DC_PORTS] = {0, 2, 3, 1};
constexpr uint16_t kLinkBits[ECAT_DC_PORTS] = {0x0010u | 0x0200u, 0x0020u | 0x0800u, 0x0040u | 0x2000u,
                                               0x0080u | 0x8000u};

// The port at rank steps after the incoming one.
uint8_t PortAfter(uint8_t incoming, uint8_t steps) { return kOrder[(kRank[incoming & 3u] + steps) % ECAT_DC_PORTS]; }

uint32_t LoopTime(const EcatDCPortRecord& r) {
  uint32_t earliest = 0xFFFFFFFFu;
  uint32_t latest = 0;
  uint8_t links = 0;
  for (uint8_t port = 0; port < ECAT_DC_PORTS; ++port) {
    if (EcatSlaveIsPortConnected(r.dlStatus, port) == 0) continue;
    ++links;
    if (r.receiveTime[port] < earliest) earliest = r.receiveTime[port];
    if (r.receiveTime[port] > latest) latest = r.receiveTime[port];
  }
  if (links == 0) return 0;
  return links == 1 ? 1u : latest - earliest;
}

void Fail(EcatDCDelayFault* fault, uint16_t slave, uint8_t connected, uint32_t delta) {
  if (fault == nullptr) return;
  fault->slave = slave;
  fault->connected = connected;
  fault->delta = delta;
}

// The next outgoing port of node that still leads nowhere, moving its
// cursor past it; 0xFF when none is left.
uint8_t TakeOpenPort(EcatDCTopologyNode& node, uint16_t dlStatus) {
  while (node.cursor < ECAT_DC_PORTS) {
    const uint8_t port = PortAfter(node.incoming, node.cursor++);
    if (EcatSlaveIsPortConnected(dlStatus, port) != 0) return port;
  }
  return 0xFFu;
}

// Receive time of the parent's connected port before port in processing
// order (the incoming port's for the first one).
uint8_t PreviousPort(const EcatDCTopologyNode& parent, uint16_t dlStatus, uint8_t port) {
  uint8_t previous = parent.incoming;
  for (uint8_t steps = 1; steps < ECAT_DC_PORTS; ++steps) {
    const uint8_t p = PortAfter(parent.incoming, steps);
    if (p == port) break;
    if (EcatSlaveIsPortConnected(dlStatus, p) != 0) previous = p;
  }
  return previous;
}

}  // namespace

extern "C" {

uint8_t EcatSlaveIsPortConnected(uint16_t dlStatus, uint8_t port) {
  return port < ECAT_DC_PORTS && (dlStatus & kLinkBits[port]) != 0 ? 1u : 0u;
}

uint8_t EcatSlaveGetLinkCnt(uint16_t dlStatus) {
  uint8_t links = 0;
  for (uint8_t port = 0; port < ECAT_DC_PORTS; ++port) links = static_cast<uint8_t>(links + EcatSlaveIsPortConnected(dlStatus, port));
  return links;
}

uint8_t EcatSlaveGetIncommingPort(uint16_t dlStatus, const uint32_t receiveTime[ECAT_DC_PORTS]) {
  uint8_t incoming = 0;
  bool found = false;
  for (uint8_t port = 0; port < ECAT_DC_PORTS; ++port) {
    if (EcatSlaveIsPortConnected(dlStatus, port) == 0) continue;
    if (!found || receiveTime[port] < receiveTime[incoming]) incoming = port;
    found = true;
  }
  return incoming;
}

uint32_t EcatSlaveCalcSlavesOnPorts(uint16_t count, const EcatDCPortRecord* ports, uint64_t cycleNs, uint16_t splitAt,
                                    EcatDCTopologyNode* nodes, EcatDCDelayFault* fault) {
  if (ports == nullptr || nodes == nullptr) return ECAT_E_INVALIDPOINTER;
  // Twice the cycle's low 32 bits; 0: no cycle, no check.
  const uint64_t limit = 2u * static_cast<uint64_t>(static_cast<uint32_t>(cycleNs));
  for (uint16_t k = 0; k < count; ++k) {
    EcatDCTopologyNode& n = nodes[k];
    n.parent = ECAT_DC_NO_SLAVE;
    for (uint16_t& c : n.child) c = ECAT_DC_NO_SLAVE;
    n.incoming = EcatSlaveGetIncommingPort(ports[k].dlStatus, ports[k].receiveTime);
    n.parentPort = 0;
    n.cursor = 1;
    n.loopTime = LoopTime(ports[k]);
    n.hop = 0;
    n.sum = 0;
    if (EcatSlaveGetLinkCnt(ports[k].dlStatus) == 0) {
      Fail(fault, k, 0, 0);
      return ECAT_E_DCDELAYCALC;
    }
    if (n.loopTime >= ECAT_DC_MAX_LOOP_NS || (limit != 0 && n.loopTime > limit)) {
      Fail(fault, k, 1, n.loopTime);
      return ECAT_E_DCDELAYCALC;
    }
  }
  // The deepest slave that may still have an open port; every slave passes
  // it at most once on the way up, so the walk is linear.
  uint16_t deepest = ECAT_DC_NO_SLAVE;
  for (uint16_t k = 0; k < count; ++k) {
    if (k == 0 || k == splitAt) {
      deepest = k;
      continue;
    }
    // The second adapter's frames pass the second segment unprocessed up to
    // the break and are processed on the way back: each slave there is
    // reached from port 1 of the one before it through its own port 0.
    if (splitAt != 0 && k > splitAt) {
      if (EcatSlaveIsPortConnected(ports[k].dlStatus, 0) == 0) {
        Fail(fault, k, 0, 0);
        return ECAT_E_DCDELAYCALC;
      }
      nodes[k].parent = static_cast<uint16_t>(k - 1u);
      nodes[k].parentPort = 1;
      nodes[k - 1u].child[1] = k;
      continue;
    }
    uint8_t port = 0xFFu;
    while (deepest != ECAT_DC_NO_SLAVE) {
      port = TakeOpenPort(nodes[deepest], ports[deepest].dlStatus);
      if (port != 0xFFu) break;
      deepest = nodes[deepest].parent;
    }
    if (deepest == ECAT_DC_NO_SLAVE) {
      Fail(fault, k, 0, 0);  // more slaves than the links lead to
      return ECAT_E_DCDELAYCALC;
    }
    nodes[deepest].child[port] = k;
    nodes[k].parent = deepest;
    nodes[k].parentPort = port;
    deepest = k;
  }
  return ECAT_S_NOERROR;
}

uint16_t EcatSlaveCalcConnectedSlaves(const EcatDCTopologyNode* nodes, uint16_t count, uint16_t slave) {
  if (nodes == nullptr || slave >= count) return 0;
  // Bus order is depth-first: the branches are the slaves after this one up
  // to the first that does not descend from it.
  uint16_t behind = 0;
  for (uint32_t k = uint32_t{slave} + 1; k < count; ++k) {
    uint16_t up = nodes[k].parent;
    while (up != ECAT_DC_NO_SLAVE && up > slave) up = nodes[up].parent;
    if (up != slave) break;
    ++behind;
  }
  return behind;
}

uint32_t EcatDCSyncHopDelay(uint32_t tP, uint32_t tI, uint32_t tQ, uint32_t loop) {
  if (tP == 0 || tI == 0 || loop == 0) return ECAT_DC_DEFAULT_HOP_NS;
  const int64_t d = static_cast<int64_t>(tP) - static_cast<int64_t>(tQ) - static_cast<int64_t>(loop);
  const uint64_t hop = static_cast<uint64_t>(d < 0 ? -d : d) / 2u;
  return hop > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(hop);
}

uint32_t EcatDCSyncCalcPropDelays(uint16_t count, const EcatDCPortRecord* ports, uint64_t cycleNs, uint16_t splitAt,
                                  uint32_t splitHopNs, EcatDCTopologyNode* nodes, EcatDCDelayFault* fault) {
  const uint32_t code = EcatSlaveCalcSlavesOnPorts(count, ports, cycleNs, splitAt, nodes, fault);
  if (code != ECAT_S_NOERROR) return code;
  for (uint16_t k = 0; k < count; ++k) {
    EcatDCTopologyNode& n = nodes[k];
    if (n.parent == ECAT_DC_NO_SLAVE) {
      n.hop = k == 0 ? 0u : splitHopNs;
      n.sum = n.hop;
      continue;
    }
    const EcatDCTopologyNode& p = nodes[n.parent];
    if (splitAt != 0 && k > splitAt) {
      // Only this slave's clock sees both passes: port 0's time less the
      // incoming port's is the round trip through the slaves before it.
      const EcatDCPortRecord& own = ports[k];
      n.hop = EcatDCSyncHopDelay(own.receiveTime[0], own.receiveTime[n.incoming], own.receiveTime[n.incoming],
                                 p.loopTime);
      n.sum = p.sum + n.hop;
      continue;
    }
    const EcatDCPortRecord& r = ports[n.parent];
    const uint8_t previous = PreviousPort(p, r.dlStatus, n.parentPort);
    const uint32_t tI = r.receiveTime[p.incoming];
    const uint32_t tQ = r.receiveTime[previous];
    n.hop = EcatDCSyncHopDelay(r.receiveTime[n.parentPort], tI, tQ, n.loopTime);
    // Time the frame spent in the parent's earlier branches: measured where
    // the parent latched both ends, else their hops both ways and loops.
    int64_t earlier = 0;
    if (tI != 0 && tQ != 0) {
      earlier = static_cast<int64_t>(tQ) - static_cast<int64_t>(tI);
    } else {
      for (uint8_t port = 0; port < ECAT_DC_PORTS; ++port) {
        const uint16_t sibling = p.child[port];
        if (sibling == ECAT_DC_NO_SLAVE || sibling >= k) continue;
        earlier += 2 * static_cast<int64_t>(nodes[sibling].hop) + nodes[sibling].loopTime;
      }
    }
    n.sum = p.sum + earlier + n.hop;
  }
  return ECAT_S_NOERROR;
}

uint32_t EcatDCSyncDelayOf(const EcatDCTopologyNode* nodes, uint16_t slave, uint16_t reference) {
  if (nodes == nullptr) return 0;
  const int64_t base = reference != ECAT_DC_NO_SLAVE ? nodes[reference].sum : 0;
  const int64_t delay = nodes[slave].sum - base;
  if (delay <= 0) return 0;
  return delay > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(delay);
}

}  // extern "C"
