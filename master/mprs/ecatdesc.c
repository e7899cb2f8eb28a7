/* Owner's part of the descriptor records, and their field widths. */
#include <stddef.h>

#include "ecatmprs/ecatdesc.h"
#include "ecatmprs_mem.h"

/* sizeof does not evaluate its operand, so the null pointer is never followed. A mismatch stops
   the build and names the field, for example "DescSlave.physAddr". Only the size is tested: signed
   and unsigned 4-byte fields pass alike, and offsets or padding go unseen. */
#define FIELD_SIZE(T, f, n) _Static_assert(sizeof(((T*)0)->f) == (n), #T "." #f)

FIELD_SIZE(DescTransition, transition, 4);
FIELD_SIZE(DescTransition, result, 2);
/* logical fills all 4 bytes of a 4-byte type, so adp and ado must share its storage. */
FIELD_SIZE(DescAddress, logical, 4);
FIELD_SIZE(DescAddress, physical.adp, 2);
FIELD_SIZE(DescAddress, physical.ado, 2);
_Static_assert(sizeof(DescAddress) == 4, "DescAddress");
/* On a little-endian host this puts adp in bits 0 to 15 of logical: 0x00021001 reads as adp 0x1001
   and, with ado in the two bytes after it, as ado 0x0002. */
_Static_assert(offsetof(DescAddress, physical.adp) == 0, "position in the low half");

/* The first three sizes are those of an Ethernet header, 6 + 6 + 2 = 14 bytes. */
FIELD_SIZE(DescMaster, destination, 6);
FIELD_SIZE(DescMaster, source, 6);
FIELD_SIZE(DescMaster, etherType, 2);
FIELD_SIZE(DescMaster, mailboxStatesStartAddr, 4);
FIELD_SIZE(DescMaster, mailboxStatesCount, 4);
FIELD_SIZE(DescMaster, eoeMaxPorts, 4);
FIELD_SIZE(DescMaster, eoeMaxFrames, 4);
FIELD_SIZE(DescMaster, eoeMaxMacs, 4);
FIELD_SIZE(DescMaster, dcTimeout, 4);
FIELD_SIZE(DescMaster, dcType, 2);
/* The sizes listed for a record need not add up to its sizeof, since padding may follow a narrow
   field such as this one. */
FIELD_SIZE(DescMaster, dcReferenceClock, 1);
FIELD_SIZE(DescMaster, dcMasterTimeAsRef, 1);
FIELD_SIZE(DescMaster, maxFrameSize, 2);
FIELD_SIZE(DescMaster, separateIoUpdate, 1);
FIELD_SIZE(DescMaster, dcUserShiftTime, 4);
FIELD_SIZE(DescMaster, cycleTime, 4);
FIELD_SIZE(DescMaster, flags, 4);

FIELD_SIZE(DescSlave, physAddr, 2);
FIELD_SIZE(DescSlave, autoIncAddr, 2);
FIELD_SIZE(DescSlave, vendorId, 4);
FIELD_SIZE(DescSlave, productCode, 4);
FIELD_SIZE(DescSlave, revisionNo, 4);
FIELD_SIZE(DescSlave, recvLength, 4);
FIELD_SIZE(DescSlave, serialNo, 4);
FIELD_SIZE(DescSlave, hotPlugGroup, 2);
FIELD_SIZE(DescSlave, segment, 2);
FIELD_SIZE(DescSlave, segmentSubIndex, 2);
FIELD_SIZE(DescSlave, alias, 2);
FIELD_SIZE(DescSlave, dcReferenceClock, 1);
FIELD_SIZE(DescSlave, dcCycleTime0, 4);
FIELD_SIZE(DescSlave, dcCycleTime1, 4);
FIELD_SIZE(DescSlave, dcShiftTime, 4);
FIELD_SIZE(DescSlave, externalDriverDataLength, 4);
FIELD_SIZE(DescSlave, identificationValue, 2);
FIELD_SIZE(DescSlave, identificationAdo, 2);
FIELD_SIZE(DescSlave, flags, 4);

FIELD_SIZE(DescProcessData, flags, 4);
FIELD_SIZE(DescProcessData, sendBitStart, 4);
FIELD_SIZE(DescProcessData, sendBitLength, 4);
FIELD_SIZE(DescProcessData, recvBitStart, 4);
FIELD_SIZE(DescProcessData, recvBitLength, 4);

FIELD_SIZE(DescSyncMgrSettings, direction, 1);
FIELD_SIZE(DescSyncMgrSettings, minSize, 4);
FIELD_SIZE(DescSyncMgrSettings, maxSize, 4);
FIELD_SIZE(DescSyncMgrSettings, defaultSize, 4);
FIELD_SIZE(DescSyncMgrSettings, startAddress, 4);
FIELD_SIZE(DescSyncMgrSettings, controlByte, 4);
FIELD_SIZE(DescSyncMgrSettings, enable, 1);
FIELD_SIZE(DescSyncMgrSettings, isVirtual, 1);
/* The [0] tests an element, not the pointer: the list is a block of its own, and the pointer's
   size would differ between 32-bit and 64-bit builds. */
FIELD_SIZE(DescSyncMgrSettings, pdoIndices[0], 4);
FIELD_SIZE(DescSyncMgrSettings, pdoCount, 2);

FIELD_SIZE(DescRxTxPdo, fixed, 1);
FIELD_SIZE(DescRxTxPdo, mandatory, 1);
FIELD_SIZE(DescRxTxPdo, isVirtual, 1);
FIELD_SIZE(DescRxTxPdo, sm, 4);
FIELD_SIZE(DescRxTxPdo, su, 4);
FIELD_SIZE(DescRxTxPdo, pdoOrder, 4);
FIELD_SIZE(DescRxTxPdo, osFac, 4);
FIELD_SIZE(DescRxTxPdo, osMin, 4);
FIELD_SIZE(DescRxTxPdo, osMax, 4);
FIELD_SIZE(DescRxTxPdo, osIndexInc, 4);
FIELD_SIZE(DescRxTxPdo, index, 4);
FIELD_SIZE(DescRxTxPdo, excludes[0], 4);
FIELD_SIZE(DescRxTxPdo, excludeCount, 2);
/* Bounds the loop in EcatDescRxTxPdoFreeOwned, whose 32-bit index covers the whole 2-byte range. */
FIELD_SIZE(DescRxTxPdo, entryCount, 2);

FIELD_SIZE(DescPdoEntry, index, 2);
FIELD_SIZE(DescPdoEntry, subIndex, 2);
FIELD_SIZE(DescPdoEntry, bitLen, 4);
FIELD_SIZE(DescPdoEntry, dataType, 4);
FIELD_SIZE(DescPdoEntry, varHandle, 4);
FIELD_SIZE(DescPdoEntry, flags, 4);

FIELD_SIZE(DescMailbox, sendStart, 4);
FIELD_SIZE(DescMailbox, sendLength, 4);
FIELD_SIZE(DescMailbox, recvStart, 4);
FIELD_SIZE(DescMailbox, recvLength, 4);
FIELD_SIZE(DescMailbox, recvPollTime, 4);
FIELD_SIZE(DescMailbox, recvStatusBitAddr, 4);
/* Held inside the record: 32 places of 4 bytes, 128 in all. The one-byte protocolCount can express
   more than 32, so code that fills the array must check the limit itself. */
FIELD_SIZE(DescMailbox, protocols, 32 * 4);
FIELD_SIZE(DescMailbox, protocolCount, 1);
FIELD_SIZE(DescMailbox, bootSendStart, 4);
FIELD_SIZE(DescMailbox, bootSendLength, 4);
FIELD_SIZE(DescMailbox, bootRecvStart, 4);
FIELD_SIZE(DescMailbox, bootRecvLength, 4);
FIELD_SIZE(DescMailbox, flags, 4);

/* Written with sizeof because padding counts: where transition is aligned to 4, its 4 bytes and
   the 2 of result round up to 8, giving 16 * 8 = 128 bytes. */
FIELD_SIZE(DescInitCmd, transitions, 16 * sizeof(DescTransition));
FIELD_SIZE(DescInitCmd, transitionCount, 1);
FIELD_SIZE(DescInitCmd, resultCursor, 1);
FIELD_SIZE(DescInitCmd, beforeSlave, 1);
FIELD_SIZE(DescInitCmd, requiresWhat, 1);
FIELD_SIZE(DescInitCmd, cmd, 1);
FIELD_SIZE(DescInitCmd, idx, 1);
FIELD_SIZE(DescInitCmd, address, 4);
FIELD_SIZE(DescInitCmd, dataLength, 4);
FIELD_SIZE(DescInitCmd, validateDataLength, 2);
FIELD_SIZE(DescInitCmd, validateMaskLength, 2);
FIELD_SIZE(DescInitCmd, validateTimeout, 4);
FIELD_SIZE(DescInitCmd, cnt, 2);
FIELD_SIZE(DescInitCmd, retries, 2);
FIELD_SIZE(DescInitCmd, flags, 4);

FIELD_SIZE(DescMbxInitCmdHead, transitions, 16 * sizeof(DescTransition));
FIELD_SIZE(DescMbxInitCmdHead, transitionCount, 1);
FIELD_SIZE(DescCanInitCmd, timeout, 2);
FIELD_SIZE(DescCanInitCmd, completeAccess, 1);
FIELD_SIZE(DescCanInitCmd, ccs, 1);
FIELD_SIZE(DescCanInitCmd, index, 2);
FIELD_SIZE(DescCanInitCmd, subIndex, 2);
FIELD_SIZE(DescCanInitCmd, dataLength, 2);
FIELD_SIZE(DescCanInitCmd, disabled, 1);
FIELD_SIZE(DescCanInitCmd, flags, 4);
FIELD_SIZE(DescEoEInitCmd, type, 1);
FIELD_SIZE(DescEoEInitCmd, dataLength, 2);
FIELD_SIZE(DescEoEInitCmd, flags, 4);
FIELD_SIZE(DescAoEInitCmd, timeout, 2);
FIELD_SIZE(DescAoEInitCmd, dataLength, 2);
FIELD_SIZE(DescAoEInitCmd, fixed, 1);
FIELD_SIZE(DescAoEInitCmd, flags, 4);
FIELD_SIZE(DescSoEInitCmd, timeout, 2);
FIELD_SIZE(DescSoEInitCmd, dataLength, 2);
FIELD_SIZE(DescSoEInitCmd, opCode, 1);
FIELD_SIZE(DescSoEInitCmd, driveNo, 1);
FIELD_SIZE(DescSoEInitCmd, idn, 2);
FIELD_SIZE(DescSoEInitCmd, elements, 1);
FIELD_SIZE(DescSoEInitCmd, attribute, 2);
FIELD_SIZE(DescSoEInitCmd, fixed, 1);
FIELD_SIZE(DescSoEInitCmd, flags, 4);

FIELD_SIZE(DescHotConnect, groupMemberCnt, 2);
FIELD_SIZE(DescCyclic, cycleTime, 4);
FIELD_SIZE(DescCyclic, flags, 4);
FIELD_SIZE(DescFrame, type, 2);
FIELD_SIZE(DescFrame, cycleTimeFactor, 2);
FIELD_SIZE(DescFrame, cycleTimeShiftFactor, 2);
FIELD_SIZE(DescFrame, flags, 4);

/* Four places inside the record, 16 bytes in all, whereas ownerPhysAddrs below is a separate block
   and is tested by its element. */
FIELD_SIZE(DescCyclicCmd, states, 4 * 4);
FIELD_SIZE(DescCyclicCmd, stateCount, 1);
FIELD_SIZE(DescCyclicCmd, cmd, 1);
FIELD_SIZE(DescCyclicCmd, address, 4);
FIELD_SIZE(DescCyclicCmd, dataLength, 4);
FIELD_SIZE(DescCyclicCmd, cnt, 2);
FIELD_SIZE(DescCyclicCmd, maxErrors, 2);
FIELD_SIZE(DescCyclicCmd, inputOffs, 4);
FIELD_SIZE(DescCyclicCmd, outputOffs, 4);
FIELD_SIZE(DescCyclicCmd, ownerCount, 2);
FIELD_SIZE(DescCyclicCmd, ownerPhysAddrs[0], 2);
FIELD_SIZE(DescCyclicCmd, flags, 4);
FIELD_SIZE(DescCyclicCmd, inputDefaultDataLength, 4);
FIELD_SIZE(DescCyclicCmd, outputDefaultDataLength, 4);

FIELD_SIZE(DescCopyInfo, srcBitOffs, 4);
FIELD_SIZE(DescCopyInfo, dstBitOffs, 4);
FIELD_SIZE(DescCopyInfo, bitSize, 4);
FIELD_SIZE(DescProcessImage, inputByteSize, 4);
FIELD_SIZE(DescProcessImage, outputByteSize, 4);
FIELD_SIZE(DescProcessImage, flags, 4);

FIELD_SIZE(DescMappingPair, bitSize, 4);
FIELD_SIZE(DescMappingPair, bitOffs, 4);
FIELD_SIZE(DescVariable, dataType, 4);
FIELD_SIZE(DescVariable, bitSize, 4);
FIELD_SIZE(DescVariable, bitOffs, 4);
FIELD_SIZE(DescVariable, mappingCount, 2);
FIELD_SIZE(DescVariable, flags, 4);
FIELD_SIZE(DescUser, roles, 2);
FIELD_SIZE(DescUser, flags, 4);

/* Clears the pointer after freeing, so a second pass over the record does not free the same block
   again. field is evaluated twice, so the argument must have no side effects. The do-while makes
   the macro one statement, which keeps it usable in an if without braces. */
#define Release(field) \
  do {                    \
    EcatFree(*(field));   \
    *(field) = NULL;      \
  } while (0)

/* Frees what the record points to but not the record, which stays with the caller. Each pointer
   must be null or hold a block that EcatFree can take, so a fresh record has to be zeroed before
   it gets here. The length is reset together with its buffer. */
void EcatDescSlaveFreeOwned(DescSlave* d) {
  if (!d) return;
  Release(&d->physics);
  Release(&d->driver);
  Release(&d->driverConfigFile);
  Release(&d->externalDriverData);
  d->externalDriverDataLength = 0;
}

/* pdoCount falls to 0 with the array, so a later loop over the count does not touch freed indices. */
void EcatDescSyncMgrSettingsFreeOwned(DescSyncMgrSettings* d) {
  if (!d) return;
  Release(&d->pdoIndices);
  d->pdoCount = 0;
}

/* Works from the inside out, because the strings can be reached only through entries: with
   entryCount 2, two times four strings go first, then the array. A null entries skips the loop
   even if the count is not 0. */
void EcatDescRxTxPdoFreeOwned(DescRxTxPdo* d) {
  if (!d) return;
  for (uint32_t i = 0; d->entries && i < d->entryCount; ++i) {
    DescPdoEntry* e = &d->entries[i];
    Release(&e->name);
    Release(&e->comment);
    Release(&e->dataTypeName);
    Release(&e->dScale);
  }
  Release(&d->entries);
  d->entryCount = 0;
  Release(&d->excludes);
  d->excludeCount = 0;
  Release(&d->name);
}

/* states lies inside the record and needs no release, unlike the owner list. */
void EcatDescCyclicCmdFreeOwned(DescCyclicCmd* d) {
  if (!d) return;
  Release(&d->ownerPhysAddrs);
  d->ownerCount = 0;
}

void EcatDescVariableFreeOwned(DescVariable* d) {
  if (!d) return;
  Release(&d->mappings);
}
