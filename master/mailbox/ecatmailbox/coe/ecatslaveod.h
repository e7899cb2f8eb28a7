/* The object-dictionary cache of a slave (records in ecatmqel/ecat_slaveod.h):
 * creation and destruction of the records, the SDO-information request
 * bodies and the parsing of their answers, and the complete-access layout
 * of a described object with its single-entry values.
 *
 * The CoE block calls the builders and parsers under the slave's mailbox
 * lock; they allocate (index lists, names, value buffers) on the mailbox
 * thread, never in the cyclic path. The complete-access functions touch
 * only the description they are given; the caller serialises them with
 * whatever else writes that description. */
#ifndef ECAT_MAILBOX_ECATSLAVEOD_H
#define ECAT_MAILBOX_ECATSLAVEOD_H

#include <stdint.h>

#include "ecatmqel/ecat_slaveod.h"

/* SDO-information opcodes (bits 0-6 of the first byte after the CoE
 * header); bit 7 marks a fragment with more to follow. */
#define ECAT_COE_INFO_LIST_REQUEST 1u
#define ECAT_COE_INFO_LIST_RESPONSE 2u
#define ECAT_COE_INFO_OBJECT_REQUEST 3u
#define ECAT_COE_INFO_OBJECT_RESPONSE 4u
#define ECAT_COE_INFO_ENTRY_REQUEST 5u
#define ECAT_COE_INFO_ENTRY_RESPONSE 6u
#define ECAT_COE_INFO_ERROR 7u
#define ECAT_COE_INFO_INCOMPLETE 0x80u
/* CoE header and SDO-information header in front of the service data. */
#define ECAT_COE_INFO_HEADER 6u
/* Most service data collected over the fragments of one answer. */
#define ECAT_COE_INFO_MAX_COLLECT 0xFFFFu
/* Internal result of an answer that cannot be taken (short object
 * description, fragments that do not count down). */
#define ECAT_COE_INFO_INTERNAL 0x90C7u
/* Event of an SDO-information error: (fixed address, index << 16 |
 * subindex, error code). */
#define ECAT_EVENT_COE_SDO_INFO 0x100F0002u

#ifdef __cplusplus
extern "C" {
#endif

/* The service data of an answer, collected over its fragments. */
typedef struct EcatCoEInfoCollect {
  uint8_t* data;         /* owned, grows with each fragment */
  uint32_t length;
  uint32_t fragmentsLeft; /* of the last fragment taken */
  uint8_t started;       /* a fragment was taken */
} EcatCoEInfoCollect;

/* ---- Records ---- */

/* A zeroed cache record with reference count 1: 0, 0x8015 a null output,
 * 0x8001. */
uint32_t EcatSlaveODCreate(uint16_t slaveIndex, uint16_t listType, EcatSlaveOD** od);
/* With free set: the descriptions (also the retired ones) with their
 * entries and buffers, the index list and the record; else nothing. */
void EcatSlaveODDestroy(EcatSlaveOD* od, uint8_t free);
/* A description with its entries, name and buffers. */
void EcatSlaveODescDestroy(EcatSlaveODObjectDesc* desc);
/* The entries of a description (the array and every entry). */
void EcatSlaveODEntryDescriptionsDestroy(EcatSlaveODObjectDesc* desc);
/* A zeroed entry with both bit offsets ECAT_OD_NO_OFFSET: 0, 0x8015, 0x8001. */
uint32_t EcatSlaveOEntryDescCreate(EcatSlaveODEntryDesc** entry);
void EcatSlaveOEntryDescDestroy(EcatSlaveODEntryDesc* entry);

/* ---- SDO-information bodies ---- */

/* Request bodies (CoE header first) into body of space bytes: object list
 * (8 bytes), object description (8), entry description (10). 0, 0x8015
 * null, 0x8002 no room. */
uint32_t EcatCoEMasterODListBuild(uint16_t listType, uint8_t* body, uint16_t space, uint16_t* length);
uint32_t EcatCoEMasterODescriptionBuild(uint16_t index, uint8_t* body, uint16_t space, uint16_t* length);
uint32_t EcatCoEMasterOEntryDescriptionBuild(uint16_t index, uint8_t subIndex, uint8_t valueInfo, uint8_t* body,
                                             uint16_t space, uint16_t* length);
/* One answer fragment (the CoE body, CoE header first, length bytes; its
 * opcode already checked by the caller): appends the service data and sets
 * *complete when no more fragments follow. 0; 0x8015 null; 0x840C a body
 * under 6 bytes; 0x8001 beyond 65,535 collected bytes or no memory;
 * ECAT_COE_INFO_INTERNAL when "fragments left" does not count down. A
 * failed fragment leaves the collection as it was. */
uint32_t EcatCoEMasterODInfoCollect(EcatCoEInfoCollect* collect, const uint8_t* body, uint16_t length,
                                    uint8_t* complete);
/* Frees the collected data and starts over. */
void EcatCoEMasterODInfoCollectReset(EcatCoEInfoCollect* collect);
/* Complete answers (the collected service data). Object list: list type,
 * then 16-bit indexes; replaces the index list and keeps the description
 * of every index still listed (the others are retired, not freed). 0;
 * 0x8015; 0x840C under 2 bytes; 0x8001 (the list stays as it was). */
uint32_t EcatCoEMasterODListParse(EcatSlaveOD* od, const uint8_t* data, uint32_t length);
/* Object description: index, data type, max subindex, object code, name.
 * ECAT_COE_INFO_INTERNAL under 6 bytes; 0x8001. A described object keeps
 * what it has (a client may hold its name). */
uint32_t EcatCoEMasterODescriptionParse(EcatSlaveODObjectDesc* desc, const uint8_t* data, uint32_t length);
/* Entry description: index, subindex, value info, data type, bit length,
 * access, then what the value info flags and the data hold in full (unit
 * type, default, minimum, maximum), then the name. 0x840C under 10 bytes;
 * 0x8001. A described entry keeps what it has. */
uint32_t EcatCoEMasterOEntryDescriptionParse(EcatSlaveODEntryDesc* entry, const uint8_t* data, uint32_t length);

/* ---- Complete access ---- */

/* Lays out subindexes 1..count of a described object in the upload and
 * download buffers (both reallocated and zeroed, the upload one with 2
 * spare bytes; freed when empty; kept with their contents when their size
 * stays, as another client or a transfer may be using them) and sets the
 * complete-access entry count.
 * 0x8015 null; 0x8002 count 0 or above the max subindex, or buffers above
 * 65,533 bytes; 0x8103 an entry missing or undescribed; 0x8001. Nothing
 * changes on failure. */
uint32_t EcatSlaveODPrepareCABuffers(EcatSlaveODObjectDesc* desc, uint8_t count);
/* Writes an entry's value (ceil(bit length / 8) bytes, least significant
 * first) into the download buffer: 0x8015, 0x8002 subindex 0 or above the
 * max subindex, 0x8103 not described or not laid out, 0x8101 not
 * writable. */
uint32_t EcatSlaveODSetCDValue(EcatSlaveODObjectDesc* desc, uint8_t subIndex, const uint8_t* value);
/* Reads an entry's value from the upload buffer into buffer (*length bytes
 * in, ceil(bit length / 8) out): 0x8015, 0x8002 subindex 0 or above the
 * complete-access entry count or *length 0, 0x8103 not described or not
 * laid out, 0x8001 no upload buffer or too small a buffer, 0x8102 not
 * readable. */
uint32_t EcatSlaveODGetCAValue(const EcatSlaveODObjectDesc* desc, uint8_t subIndex, uint8_t* buffer,
                               uint32_t* length);
/* The bits [bitOffset, bitOffset + bitLength) of buffer, least significant
 * first, into value (ceil(bitLength / 8) bytes, the last one's unused high
 * bits cleared); and back, leaving every other bit of buffer as it was. */
void CAGetValue(const uint8_t* buffer, uint8_t* value, uint32_t bitLength, uint32_t bitOffset);
void CASetValue(uint8_t* buffer, const uint8_t* value, uint32_t bitLength, uint32_t bitOffset);

#ifdef __cplusplus
}
#endif

#endif
