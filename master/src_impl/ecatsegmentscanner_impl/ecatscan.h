/* Scan records: what the bus scan learnt about each position on the bus, and
 * which configured slave identification placed there. The worker's scan
 * fills them under ECAT_DIAGNOSTICS; identification, topology and the
 * diagnostics read them under the same lock. The master record holds the
 * array (scanRecords, scanCount positions, scanCapacity allocated). */
#ifndef ECAT_SRC_IMPL_ECATSCAN_H
#define ECAT_SRC_IMPL_ECATSCAN_H

#include <stdint.h>

#include "src_impl/ecatmaster_impl/ecatmaster.h"

/* Flags of a position. */
#define ECAT_SCAN_SII_IDENTITY 0x01u   /* vendor, product, revision read from the SII */
#define ECAT_SCAN_ADDRESS_USABLE 0x08u /* station address answered, not in Init */
#define ECAT_SCAN_DL_STATUS 0x20u      /* DL status answered */
#define ECAT_SCAN_AL_STATUS 0x40u      /* AL status answered */
/* Configured index of a position nobody was placed at. */
#define ECAT_SCAN_NO_SLAVE 0xFFFFu

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EcatScanRecord {
  uint8_t flags;
  uint8_t taken;          /* a configured slave was placed here */
  uint16_t slaveIndex;    /* that slave, ECAT_SCAN_NO_SLAVE otherwise */
  uint32_t vendorId;
  uint32_t productCode;
  uint32_t revisionNo;
  uint32_t serialNo;
  uint16_t alStatus;
  uint16_t stationAddress;
  uint16_t dlStatus;
} EcatScanRecord;

/* Room for count positions (kept records stay; new ones are zeroed with no
 * slave), and count becomes the number of positions. 0x8015 null, 0x8001
 * without memory (the records stay as they were). */
uint32_t EcatMasterScanResize(EcatMaster* master, uint16_t count);
/* Frees the records; no positions, not valid. */
void EcatMasterScanFree(EcatMaster* master);

#ifdef __cplusplus
}
#endif

#endif
