/* Propagation-delay arithmetic of distributed clocks: which ports of a slave
 * have a link, where the frame enters it, the bus tree that follows from the
 * DL status words and the latched receive times, the hop delay of every slave
 * and the delays accumulated along the frame's path.
 *
 * Used by the DC block's delay measurement in the worker thread; pure
 * functions of their arguments, no lock, no allocation (the caller owns the
 * arrays). Register answers are outside input: any DL status and receive
 * time gives a node table or 0x9019 with the slave at fault, never an index
 * outside the arrays. Absent from the reduced build. */
#ifndef ECAT_SRC_IMPL_ECATDCDELAY_H
#define ECAT_SRC_IMPL_ECATDCDELAY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ECAT_DC_PORTS 4u
#define ECAT_DC_NO_SLAVE 0xFFFFu
/* Hop delay where the formula has no data (a time or the child's loop 0). */
#define ECAT_DC_DEFAULT_HOP_NS 250u
/* Loop times and time differences above this are answers out of order. */
#define ECAT_DC_MAX_LOOP_NS 0x80000000u

/* One slave's answers: receive times of ports 0-3 (0x0900-0x090F) and its DL
 * status (0x0110). */
typedef struct EcatDCPortRecord {
  uint32_t receiveTime[ECAT_DC_PORTS];
  uint16_t dlStatus;
} EcatDCPortRecord;

/* One slave of the computed tree, by bus position. */
typedef struct EcatDCTopologyNode {
  uint16_t parent;                 /* ECAT_DC_NO_SLAVE: a segment's first slave */
  uint16_t child[ECAT_DC_PORTS];   /* by port; ECAT_DC_NO_SLAVE none */
  uint8_t incoming;                /* port the frame enters by */
  uint8_t parentPort;              /* parent's port this slave hangs on */
  uint8_t cursor;                  /* rank of the next outgoing port to fill */
  uint32_t loopTime;               /* latest - earliest receive time; 1 with one port */
  uint32_t hop;                    /* delay from the parent */
  int64_t sum;                     /* accumulated from the segment's start */
} EcatDCTopologyNode;

/* The slave behind a 0x9019: its position, Connected (1: loop time too long
 * or out of order, 0: no port with link) and the loop time as Delta. */
typedef struct EcatDCDelayFault {
  uint16_t slave;
  uint8_t connected;
  uint32_t delta;
} EcatDCDelayFault;

/* 1 when port (0-3) has its link or communication bit in dlStatus (port 0:
 * 0x0010 or 0x0200; 1: 0x0020 or 0x0800; 2: 0x0040 or 0x2000; 3: 0x0080 or
 * 0x8000), else 0 (also for a port above 3). */
uint8_t EcatSlaveIsPortConnected(uint16_t dlStatus, uint8_t port);
/* Number of connected ports (0-4). */
uint8_t EcatSlaveGetLinkCnt(uint16_t dlStatus);
/* The connected port with the earliest receive time, port 0 on ties and when
 * no port is connected. */
uint8_t EcatSlaveGetIncommingPort(uint16_t dlStatus, const uint32_t receiveTime[ECAT_DC_PORTS]);

/* Tree of count slaves in bus order (the frame's processing order, ports 0
 * -> 3 -> 1 -> 2 from the incoming port): every slave after the first hangs
 * on the next connected port of the deepest slave that still has one.
 * splitAt (0: none) starts a second segment there (cable redundancy: the
 * second adapter's frames pass it unprocessed up to the break and are
 * processed on the way back, so in processing order each slave after the
 * split hangs on port 1 of the one before, reached through its own port 0,
 * which must have a link; no branches there). Fills nodes[0..count)
 * (incoming ports, loop times, parents and children; hop and sum 0).
 * 0x9019 with *fault for a slave without connected port, a loop time at or
 * above 2^31 or, with cycleNs non-zero, above twice its low 32 bits, and for
 * a slave that no port is left for; 0x8015 null arrays. */
uint32_t EcatSlaveCalcSlavesOnPorts(uint16_t count, const EcatDCPortRecord* ports, uint64_t cycleNs, uint16_t splitAt,
                                    EcatDCTopologyNode* nodes, EcatDCDelayFault* fault);
/* Number of slaves behind slave's ports other than the incoming one (its
 * branches, all levels); 0 for a leaf or a slave outside the table. */
uint16_t EcatSlaveCalcConnectedSlaves(const EcatDCTopologyNode* nodes, uint16_t count, uint16_t slave);

/* Hop delay of a child on the parent's port P: |(tP - tI - B) - loop| / 2
 * rounded down, B = tQ - tI (tQ: receive time of the parent's previous
 * connected port in processing order, tI for the first after the incoming
 * one), when tP, tI and loop are non-zero; else 250 ns. Saturates at
 * 0xFFFFFFFF. */
uint32_t EcatDCSyncHopDelay(uint32_t tP, uint32_t tI, uint32_t tQ, uint32_t loop);

/* Tree, hop delays and sums: EcatSlaveCalcSlavesOnPorts, then every slave's
 * hop from its parent's receive times (splitHopNs for the second segment's
 * first slave) and its sum = parent's sum + the time the frame spent in the
 * parent's earlier branches + hop. Behind the split a slave's hop is
 * |(t0 - tI) - loop of the slave before| / 2 from its own receive times
 * (250 ns where one is 0), and its sum the previous sum + hop. Codes as
 * EcatSlaveCalcSlavesOnPorts. */
uint32_t EcatDCSyncCalcPropDelays(uint16_t count, const EcatDCPortRecord* ports, uint64_t cycleNs, uint16_t splitAt,
                                  uint32_t splitHopNs, EcatDCTopologyNode* nodes, EcatDCDelayFault* fault);

/* The delay a slave gets in 0x0928: its sum minus the reference's, 0 for a
 * slave the frame reaches before the reference; beyond 32 bits saturates. */
uint32_t EcatDCSyncDelayOf(const EcatDCTopologyNode* nodes, uint16_t slave, uint16_t reference);

#ifdef __cplusplus
}
#endif

#endif
