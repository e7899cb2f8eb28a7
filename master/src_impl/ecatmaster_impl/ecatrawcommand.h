/* Raw datagrams: EtherCAT datagrams that applications and remote tools build
 * themselves (any command code, address and data), sent as a list through a
 * running master with their answers and working counters read back. Each
 * record is turned into an acyclic command for one synchronous send.
 *
 * The master numbers every datagram it sends by its own frame slot: the
 * caller's index byte is never sent (index 0 would never be answered, and
 * 1..127 would be matched to cyclic frames), and the answer header shows the
 * index used. The record's data length decides what is sent and copied; the
 * request header's length word is rewritten from it.
 *
 * Users: the master's interface. A list is used by the calling thread only,
 * which the send blocks until the answer or the time-out. */
#ifndef ECAT_SRC_IMPL_ECATRAWCOMMAND_H
#define ECAT_SRC_IMPL_ECATRAWCOMMAND_H

#include <stdint.h>

#include "ecatmqel/ecat_bus.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"

/* Creation flags and the selectors of Set/GetCommandData are in
 * ecatmqel/ecat_bus.h. Largest data length the header's length word carries: */
#define ECAT_RAW_MAX_DATA 0x7FFu

#ifdef __cplusplus
extern "C" {
#endif

struct EcatMasterCommand {
  uint16_t dataLength;
  uint8_t requestHeader[10]; /* command, index, address, length word, interrupt */
  uint8_t* requestData;      /* dataLength bytes; null for 0 */
  uint16_t requestWkc;       /* with expectedWkc: what the answer must show */
  uint8_t answerHeader[10];
  uint8_t* answerData;       /* only with ECAT_RAW_KEEP_ANSWER */
  uint16_t answerWkc;
  uint32_t flags;
  uint8_t expectedWkc;       /* a working counter was written */
};

/* A zeroed record with header {command, index 0, address, length word: data
 * length in bits 0..10, bit 15 with ECAT_RAW_ENDS_FRAME} and zeroed data
 * buffers. 0x8015 without out, 0x8002 a data length above 2047, 0x8001
 * without memory (nothing kept). */
uint32_t EcatMasterCommandCreateCommand(uint32_t address, uint8_t command, uint16_t dataLength, uint32_t flags,
                                       EcatMasterCommand** out);
/* Frees buffers and record; null is ignored. */
void EcatMasterCommandDestroyCommand(EcatMasterCommand* command);
/* Writes length bytes of one part (selector: block 0x2 request or 0x1
 * answer; part 0x4 header, 0x8 data, 0x10 working counter). 0x8015 null
 * command or source; 0x8002 length 0, no block or part selected, or the
 * answer data of a command without ECAT_RAW_KEEP_ANSWER; 0x8027 length above
 * the part's size (10, the data length, 2). A working counter of either
 * block sets the expected working counter; a request header gets its length
 * word rewritten from the data length. */
uint32_t EcatMasterCommandSetCommandData(EcatMasterCommand* command, const void* source, uint32_t length,
                                        uint32_t which);
/* Reads one part: 0x8015 null pointers; the selection as above; data of a
 * command of data length 0: *length 0, 0; *length below the part's size:
 * *length = the size and 0x8027; else the part and *length = its size. */
uint32_t EcatMasterCommandGetCommandData(EcatMasterCommand* command, void* target, uint32_t* length, uint32_t which);
/* Sends the list in groups (up to and including a command with
 * ECAT_RAW_ENDS_FRAME, the list's end or a null entry; a null entry at a
 * group's start ends the walk), each with one synchronous send of priority
 * 127; answers of commands created with ECAT_RAW_KEEP_ANSWER are filled.
 * Returns the first failing send's code (the walk ends there), else 0.
 * 0x8015 null master or list, 0x8001 without memory. */
uint32_t EcatMasterCommandSendCommands(EcatMaster* master, EcatMasterCommand* const* commands, uint32_t count);

/* The master's list of its clients' datagrams, so that a datagram the master
 * did not create, or one destroyed, is refused and never touched. The
 * caller holds ECAT_MASTER_LOCK (not for ReleaseAll: master destroy). */
/* Adds a created datagram; 0x8001 when the list cannot grow. */
uint32_t EcatMasterCommandAdopt(EcatMaster* master, EcatMasterCommand* command);
/* Whether the master lists it. */
int EcatMasterCommandIsListed(const EcatMaster* master, const EcatMasterCommand* command);
/* Removes it from the list and destroys it; 0x8002 when not listed. */
uint32_t EcatMasterCommandRelease(EcatMaster* master, EcatMasterCommand* command);
/* Destroys every listed datagram and the list (master destroy). */
void EcatMasterCommandReleaseAll(EcatMaster* master);

#ifdef __cplusplus
}
#endif

#endif
