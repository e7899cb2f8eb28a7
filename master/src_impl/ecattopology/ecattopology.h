/* The topology line: the master's memory of which configured slave was seen
 * at which bus position, and of each position's DL status, as of the last
 * change. After every bus scan the worker updates it: the new picture is
 * built from the scan records (ecatscan.h), compared position by position
 * with the stored one, and each difference is raised as a master event
 * (slave missing or appeared, link lost or regained); a summary line status
 * (redundancy, missing mandatory or hot-plug slaves, master diagnostics) is
 * raised whenever it changes. When anything differed the new picture is
 * stored.
 *
 * This build's topology hook table (EcatMasterTopologyHooksOfBuild), in every
 * feature set. Worker thread only, after the scan and under its locks; no
 * lock of its own. The arrays grow to the largest bus seen and are kept, so
 * an update of an unchanged bus allocates nothing. */
#ifndef ECAT_SRC_IMPL_ECATTOPOLOGY_H
#define ECAT_SRC_IMPL_ECATTOPOLOGY_H

#include <stdint.h>

#include "src_impl/ecatmaster_impl/ecatmaster_hooks.h"

/* Events (arguments in the comments). */
#define ECAT_EVENT_TOPOLOGY_SLAVE_MISSING 0x2028001Eu  /* position, vendor, product */
#define ECAT_EVENT_TOPOLOGY_SLAVE_FOUND 0x4028001Eu    /* address << 16 | position, vendor, product */
#define ECAT_EVENT_TOPOLOGY_LINK_LOST 0x10070007u      /* position, 0, 0 */
#define ECAT_EVENT_TOPOLOGY_LINK_UP 0x40070007u        /* position, 0, 0 */
/* Line status: (old << 16 | new) main-port count, the same of the redundant
 * port, the status word. Error when any of bits 16-31 is set, warning when
 * any other bit is, information when none. */
#define ECAT_EVENT_TOPOLOGY_STATUS_ERROR 0x10280020u
#define ECAT_EVENT_TOPOLOGY_STATUS_WARNING 0x20280020u
#define ECAT_EVENT_TOPOLOGY_STATUS_OK 0x40280020u
/* Line status bits. */
#define ECAT_TOPOLOGY_REDUNDANCY_BROKEN 0x1u  /* network state 2 or 3 */
#define ECAT_TOPOLOGY_REDUNDANCY_ACTIVE 0x2u  /* network state 1, 2 or 3 */
#define ECAT_TOPOLOGY_HOTPLUG_MISSING 0x4u
#define ECAT_TOPOLOGY_SLAVE_MISSING 0x10000u
#define ECAT_TOPOLOGY_MASTER_DIAGNOSTIC 0x20000u
/* The master diagnostic bit that sets ECAT_TOPOLOGY_MASTER_DIAGNOSTIC. */
#define ECAT_TOPOLOGY_DIAG_BIT 0x8u
/* A position without a configured slave. */
#define ECAT_TOPOLOGY_NO_SLAVE 0xFFFFu

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EcatTopologyLine {
  /* The stored line. */
  uint16_t count;
  uint16_t capacity;       /* of addresses */
  uint16_t* addresses;     /* fixed address per position, 0xFFFF none */
  uint16_t* dlStatus;      /* register 0x0110 per position */
  uint16_t dlCapacity;
  /* The line being built. */
  uint16_t newCount;
  uint16_t newCapacity;
  uint16_t* newAddresses;
  uint32_t status;         /* last raised line status */
} EcatTopologyLine;

extern const EcatTopologyHooks kEcatTopologyLineHooks;

/* A zeroed line. 0, 0x8015 null out, 0x8001. */
uint32_t EcatTopologyLineCreate(EcatMaster* master, EcatTopologyLine** line);
/* Frees the arrays, zeroes counts and status. Null is ignored. */
void EcatTopologyLineCleanup(EcatTopologyLine* line);
/* Cleans up and frees. Null is ignored. */
void EcatTopologyLineDestroy(EcatTopologyLine* line);
/* The update after a scan (see the top). 0, 0x8015 null, 0x8001 when an
 * array cannot grow (nothing raised, the stored line kept). */
uint32_t EcatTopologyLineUpdate(EcatMaster* master, EcatTopologyLine* line);

#ifdef __cplusplus
}
#endif

#endif
