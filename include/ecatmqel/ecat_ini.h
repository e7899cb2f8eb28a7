/* INI engine of the EtherCAT master for clients, and the library's parameter
 * record.
 *
 * Attach "lookup variables" (section, key, kind, your storage), then feed INI
 * text; each complete key of a matching section is converted and stored
 * straight into the storage. Text may arrive in chunks. Section and key names
 * compare exactly (case-sensitive). */
#ifndef ECATMQEL_ECAT_INI_H
#define ECATMQEL_ECAT_INI_H

#include <stdint.h>

#include "ecatmqel/ecat_result.h"

/* Value kinds. Numbers are decimal with an optional sign; text after the
 * digits is ignored and text without digits reads 0. */
#define ECAT_INI_KIND_STRING 1u /* at most size - 1 characters, always terminated */
#define ECAT_INI_KIND_INT 2u    /* storage of 4 bytes, or 2 for the low 16 bits */
#define ECAT_INI_KIND_BOOL 3u   /* one byte: 1 for any non-zero number */
#define ECAT_INI_KIND_BYTE 4u   /* one byte: the number's low 8 bits */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EcatIniParserEx EcatIniParserEx;

/* A new engine, or null without memory. */
ECAT_API EcatIniParserEx* EcatIniParserExCreate(void);
/* Null is ignored. Returns 0. */
ECAT_API uint32_t EcatIniParserExDestroy(EcatIniParserEx* engine);
/* Names and storage must outlive the engine's use. 0x8015 null engine; 0x8002
 * null section, key or storage, size 0, a kind outside 1..4, or kind 2 with a
 * size other than 2 or 4; 0x8001 table full or no memory. */
ECAT_API uint32_t EcatIniParserExAttachLookUpVariable(EcatIniParserEx* engine, const char* section, const char* key,
                                                      uint32_t kind, void* storage, uint32_t size);
/* Feeds length characters. 0x8015 null engine, 0x8002 null text; the text's
 * content never gives an error (malformed lines are dropped). */
ECAT_API uint32_t EcatIniParserExParse(EcatIniParserEx* engine, const char* text, uint32_t length);

/* The same engine through result codes. */
ECAT_API uint32_t EcatMasterIniParserCreate(EcatIniParserEx** engine);
ECAT_API uint32_t EcatMasterIniParserDestroy(EcatIniParserEx* engine);
ECAT_API uint32_t EcatMasterIniParserAttachLookUpVariable(EcatIniParserEx* engine, const char* section,
                                                          const char* key, uint32_t kind, void* storage,
                                                          uint32_t size);
ECAT_API uint32_t EcatMasterIniParserParse(EcatIniParserEx* engine, const char* text, uint32_t length);

/* Library-wide parameters, read from sections "QELMaster" and "QELMasterRPC"
 * at library start and read-only afterwards. */
typedef struct EcatIniParams {
  uint32_t memoryPoolSize;
  int32_t baseTaskPriority;
  char defaultFolder[256];
  char shareName[256];
  uint32_t numberOfNics;
  uint8_t forcePreparedFrames;
  uint8_t defaultOutputsAfterBusErrors;
  uint32_t coeCompleteAccessTimeoutMs;
  uint32_t aoeTimeoutMs;
  uint16_t aoeCmdQueueSize;
  uint16_t soeCmdTxQueueSize;
  uint16_t soeCmdRxNotifyQueueSize;
  uint16_t soeCmdRxEmergencyQueueSize;
  uint32_t soeTimeoutMs;
  int32_t verbose;
  int32_t networkType;
  uint8_t wrongConfigState;
  uint8_t skipMasterSynchronization;
  char processTaskList[512];
  uint8_t autoscanCount;
  uint8_t autoscanDlInfo;
  uint8_t autoscanSii;
  uint8_t openPorts;
  uint32_t eepromReadRetries;
  uint32_t eepromWriteRetries;
  uint32_t eepromValidateTimeout;
  uint8_t startupOpenPorts;
  uint32_t initCmdValidationTimeout;
  uint8_t sdoSkipAbort;
  uint8_t sdoExpeditedEnable;
  uint8_t forcePiConsistency;
  uint32_t maxActiveRequests;
  uint32_t busloadBgLimit;
  uint32_t busloadBgSizeLimit;
  uint32_t busloadReservation;
  uint8_t autoSeparateIo;
  uint8_t watchdogResetRequired;
  char piLayout[10];
  char eoeGatewayName[64];
  char eoeGatewayMac[18];
  char eoeGatewayIp[16];
  char eoeGatewayMask[16];
  uint8_t statisticsMaxRespTime;
  uint8_t statisticsCpuLoad;
  int32_t dcAdjustment;
  int32_t rtPriority;
  int32_t normalPriority;
  int32_t lowPriority;
  int32_t timerPriority;
  int32_t vnaPriority;
  int32_t rpcAutoload;
  int32_t disablePerformanceMeasure;
  char resourceManagerLocation[256];
  /* ---- Users (in former reserved room: the record keeps its size) ---- */
  /* Every byte of the credentials clients pass is XOR-ed with it
   * ("users.maskbyte"; default ECAT_USER_MASK_DEFAULT). */
  uint8_t userMaskByte;
  uint8_t reservedByte;
  uint16_t reserved;
} EcatIniParams;

/* Masking byte of user credentials of the master and the remote-access
 * server, unless the INI file sets another. */
#define ECAT_USER_MASK_DEFAULT 0xA5u

/* The library's record; valid also before the start (it then holds what was
 * stored so far). */
ECAT_API EcatIniParams* EcatGetINIParamsEx(void);

#ifdef __cplusplus
}
#endif

#endif
