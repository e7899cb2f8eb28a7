/* Slave-to-slave copy: bits of the input image (sent by one slave) copied
 * into the output image (for others) every cycle, in the post-read step after
 * the inputs arrived and before the outputs leave. Connections come from the
 * MappingOutputs of ENI input variables (at load), the ENI CopyInfo items (at
 * post-initialisation) and the interface at run time.
 *
 * A connection is identified by its source (bit size and input bit offset);
 * a destination by its output bit offset. The list lives in the master
 * record (slaveCopies, slaveCopyCount, copy items, scratch buffer).
 *
 * Locks: set, delete and the queries run under ECAT_MASTER_LOCK of their
 * callers; the copy runs on the receive thread under
 * "ECAT_PROCESS_IMG_CRIT_SECTION" only, so set and delete build the changed
 * list outside that lock and swap it in under it. The copy allocates
 * nothing. */
#ifndef ECAT_SRC_IMPL_ECATS2S_H
#define ECAT_SRC_IMPL_ECATS2S_H

#include <stdint.h>

#include "mprs/include/ecatmprs/ecatdesc.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"
#include "src_impl/ecatprocessimage_impl/ecatpi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One place of a connection: its bit size and bit offset. */
typedef struct EcatS2SPair {
  uint32_t bitSize;
  uint32_t bitOffset;
} EcatS2SPair;

/* Pair 0 the source in the input image, pairs 1..count-1 the destinations
 * in the output image. */
typedef struct EcatSlaveCopy {
  EcatS2SPair* pairs;
  uint16_t count;
} EcatSlaveCopy;

/* An ENI copy item, kept for post-initialisation; 0 or 0x8001 (0x8015 null). */
uint32_t EcatS2SAddCopyInfoItem(EcatMaster* master, const DescCopyInfo* desc);
/* A connection from an input variable to its MappingOutputs pairs (no range
 * check yet: the image is sized later). 0, 0x8001 with nothing added, 0x8015
 * null; a variable without pairs adds nothing. */
uint32_t EcatS2SAddMappingOutputsVariables(EcatMaster* master, const EcatVariable* variable);
/* After a load: with connections, the cyclic frames are sorted by type
 * (exchange sort, see the .cpp) and every connection must lie inside the
 * images ("S2S invalid input vriable[%d]." / "S2S invalid output
 * vriable[%d][%d]." and 0x802B); the scratch buffer is made anew (0x8001);
 * then every copy item is set as a connection (its first failure). */
uint32_t EcatS2SPostInitSteps(EcatMaster* master);
/* Adds the destination to the connection of that source, or a new
 * connection (the first one makes the cyclic frames be prepared again).
 * 0x8002 for a size 0 or a source or destination beyond its image; 0 also
 * when the destination exists; 0x8001 without memory (nothing changed). */
uint32_t EcatS2SSetConnection(EcatMaster* master, uint32_t inputOffset, uint32_t outputOffset, uint32_t bitSize);
/* Removes one destination; the last one removes the connection (and the
 * last connection makes the frames be prepared again). 0 also when nothing
 * matched; 0x8001 when a smaller list cannot be made (nothing changed). */
uint32_t EcatS2SDeleteConnection(EcatMaster* master, uint32_t inputOffset, uint32_t outputOffset, uint32_t bitSize);
/* Queries; 0x8015 without count. Inputs: with offsets and *count > 0 the
 * source offsets of up to *count connections (*count = written), else *count
 * = connections. Outputs: the destinations of the connection with that
 * source offset, likewise (none: *count 0). Connections: *count 0 asks for
 * the number of (source, destination) pairs; otherwise the three arrays
 * (0x8015 when one is null) get, from the start-th pair on, source offset,
 * destination offset and destination bit size, up to *count. */
uint32_t EcatS2SGetS2SConnectedInputs(EcatMaster* master, uint32_t* offsets, uint32_t* count);
uint32_t EcatS2SGetS2SConnectedOutputs(EcatMaster* master, uint32_t inputOffset, uint32_t* offsets, uint32_t* count);
uint32_t EcatS2SGetS2SConnections(EcatMaster* master, uint32_t start, uint32_t* inputs, uint32_t* outputs,
                                  uint32_t* sizes, uint32_t* count);
/* The per-cycle copy: each source from the receive input image to every
 * destination in the send output image and the application's output image
 * (a destination larger than its source takes the source's bits). Under
 * the image's lock; 0, or 0x8015 null. */
uint32_t EcatS2SMapInputsToOutputs(EcatMaster* master);
/* Frees the connections, the copy items and the scratch buffer (clear). */
void EcatS2SClear(EcatMaster* master);

#ifdef __cplusplus
}
#endif

#endif
