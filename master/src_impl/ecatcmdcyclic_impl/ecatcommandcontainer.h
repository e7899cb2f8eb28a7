/* Command containers: the commands of a frame (or of a slave's init
 * commands) with two sub-lists, read and write, into which the cyclic
 * exchange sorts the commands of a cycle.
 *
 * A container of kind 1 owns its commands: adding one takes over the caller's
 * reference, and destroying the container destroys them (releases that
 * reference). A container of kind 0 refers to commands owned elsewhere: adding
 * one takes a reference of its own, which destroying the container releases.
 * The read and write lists hold no reference: they point at commands that the
 * caller keeps alive while listed. The reserved lists have a fixed capacity
 * (EcatCommandContainerInitVector) and never allocate, for the per-cycle path.
 *
 * No lock: the owner of the container (frame, master, send scheduler) guards
 * it. */
#ifndef ECAT_SRC_IMPL_ECATCOMMANDCONTAINER_H
#define ECAT_SRC_IMPL_ECATCOMMANDCONTAINER_H

#include <stdint.h>

#include "src_impl/ecatcmdcyclic_impl/ecatcommand.h"

#define ECAT_CONTAINER_REFERS 0
#define ECAT_CONTAINER_OWNS 1

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EcatCommandContainer {
  int32_t kind;
  EcatCommand** commands;
  uint16_t count;
  uint16_t capacity;
  EcatCommand** readList;
  uint16_t readCount;
  uint16_t readCapacity;
  EcatCommand** writeList;
  uint16_t writeCount;
  uint16_t writeCapacity;
  uint16_t reservedCapacity; /* of the read and the write list */
  uint8_t vectorReady;       /* InitVector ran */
} EcatCommandContainer;

/* An empty container of kind 0 or 1. 0x8015 null out, 0x8002 another kind,
 * 0x8001 no memory. */
uint32_t EcatCommandContainerCreate(int32_t kind, EcatCommandContainer** container);
/* Destroys (kind 1) or releases (kind 0) every command, then frees the lists
 * and the container. Null is ignored. */
void EcatCommandContainerDestroy(EcatCommandContainer* container);

/* Appends a command and records its position in it. 0x8015 null, 0x8002 when
 * the list is full (65535), 0x8001 no memory (nothing taken). */
uint32_t EcatCommandContainerAddCmd(EcatCommandContainer* container, EcatCommand* command);
/* Append to the read or the write list, growing it. Codes as AddCmd. */
uint32_t EcatCommandContainerAddCmdRead(EcatCommandContainer* container, EcatCommand* command);
uint32_t EcatCommandContainerAddCmdWrite(EcatCommandContainer* container, EcatCommand* command);
/* Appends a whole array (count 0 does nothing). 0x8015 null container, array
 * or entry (nothing added), 0x8002 when the list would pass 65535; 0x8001
 * when memory runs out: nothing of the array is taken and the list is
 * emptied (its commands destroyed or released as by Destroy). */
uint32_t EcatCommandContainerAddCmds(EcatCommandContainer* container, EcatCommand* const* commands, uint32_t count);
/* Allocates, once, the command list and the read and write lists with room
 * for capacity commands each; the reserved lists then take up to capacity.
 * 0x8015 null, 0x8002 already done (or commands added before), 0x8001 no
 * memory (nothing allocated). */
uint32_t EcatCommandContainerInitVector(EcatCommandContainer* container, uint16_t capacity);
/* Append to the reserved read or write list without allocating. 0x8015 null
 * container; 0x8026 null command or the capacity reached. */
uint32_t EcatCommandContainerAddReservedCmdRead(EcatCommandContainer* container, EcatCommand* command);
uint32_t EcatCommandContainerAddReservedCmdWrite(EcatCommandContainer* container, EcatCommand* command);

#ifdef __cplusplus
}
#endif

#endif
