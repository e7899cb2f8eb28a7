/*
 * Describes the ini parameters in one table and uses it to fill a parameter record with defaults
 * and to attach each key to a parser engine, which later writes parsed values straight into the
 * record. Registration covers either the whole table on a caller's record or its last ten rows on
 * the library's static record. After parsing, a separate check completes the default folder and
 * limits one scheduler value. The order is therefore register, parse, check, and the record has to
 * live as long as the engine may parse into it.
 */
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparams.h"

#include <stddef.h>
#include <string.h>

namespace {

// One instance for the whole process: everyone who calls the getters sees the same values, and
// nothing here locks it.
EcatIniParams g_params;

// Field widths are part of the record's contract with clients.
static_assert(sizeof(EcatIniParams::defaultFolder) == 256 && sizeof(EcatIniParams::shareName) == 256);
static_assert(sizeof(EcatIniParams::processTaskList) == 512 && sizeof(EcatIniParams::piLayout) == 10);
static_assert(sizeof(EcatIniParams::eoeGatewayName) == 64 && sizeof(EcatIniParams::eoeGatewayMac) == 18);
static_assert(sizeof(EcatIniParams::eoeGatewayIp) == 16 && sizeof(EcatIniParams::eoeGatewayMask) == 16);
static_assert(sizeof(EcatIniParams::resourceManagerLocation) == 256);
static_assert(sizeof(EcatIniParams::aoeCmdQueueSize) == 2 && sizeof(EcatIniParams::soeCmdRxEmergencyQueueSize) == 2);
// Moving or resizing a field stops the build here instead of silently shifting what clients read.
static_assert(sizeof(EcatIniParams) == 1536 && offsetof(EcatIniParams, userMaskByte) == 1532 &&
                  offsetof(EcatIniParams, reserved) == 1534,
              "pointer-free record of fixed layout");

// One row of the table. The number is used for integer, boolean and byte kinds, the text for
// strings; the other one is filled with 0 or null.
struct Key {
  const char* section;
  const char* name;
  uint32_t kind;
  size_t offset;
  uint32_t size;
  int32_t number;     // default of a number
  const char* text;   // default of a string
};

// Offset and size come from the field itself, so a row cannot disagree with the record about where
// or how wide its value is.
#define ECAT_KEY(section, name, kind, field, number, text) \
  Key{section, name, kind, offsetof(EcatIniParams, field), sizeof(EcatIniParams::field), number, text}
#define QEL_I(name, field, def) ECAT_KEY(ECAT_INI_SECTION_MASTER, name, ECAT_INI_KIND_INT, field, def, nullptr)
#define QEL_B(name, field, def) ECAT_KEY(ECAT_INI_SECTION_MASTER, name, ECAT_INI_KIND_BOOL, field, def, nullptr)
#define QEL_Y(name, field, def) ECAT_KEY(ECAT_INI_SECTION_MASTER, name, ECAT_INI_KIND_BYTE, field, def, nullptr)
#define QEL_S(name, field, def) ECAT_KEY(ECAT_INI_SECTION_MASTER, name, ECAT_INI_KIND_STRING, field, 0, def)

// Registration order; the entries from DCAdjustment on form the Ex set.
const Key kKeys[] = {
    QEL_I("BaseTaskPriority", baseTaskPriority, 83),
    QEL_I("MemoryPoolSize", memoryPoolSize, 2097152),
    QEL_I("NumberOfNICs", numberOfNics, 0),
    QEL_S("DefaultFolder", defaultFolder, ""),
    QEL_S("ShareName", shareName, ""),
    QEL_B("ForcePreparedFrames", forcePreparedFrames, 0),
    QEL_I("NetworkType", networkType, 0),
    QEL_I("CoECompleteAccessTimeoutMs", coeCompleteAccessTimeoutMs, 7000),
    QEL_I("MailboxAoETimeoutMs", aoeTimeoutMs, 0),
    QEL_I("MailboxAoECmdQueueSize", aoeCmdQueueSize, 0),
    QEL_I("MailboxSoECmdTxQueueSize", soeCmdTxQueueSize, 0),
    QEL_I("MailboxSoECmdRxNotyfyQueueSize", soeCmdRxNotifyQueueSize, 0),
    QEL_I("MailboxSoECmdRxEmergencyQueueSize", soeCmdRxEmergencyQueueSize, 0),
    QEL_I("MailboxSoETimeoutMs", soeTimeoutMs, 0),
    QEL_B("SkipMasterSynchronization", skipMasterSynchronization, 0),
    QEL_Y("WrongConfigState", wrongConfigState, 0),
    QEL_I("CoECopmleteAccessTimeoutMs", coeCompleteAccessTimeoutMs, 0),
    ECAT_KEY(ECAT_INI_SECTION_RPC, "ProcessTaskList", ECAT_INI_KIND_STRING, processTaskList, 0, ""),
    QEL_I("Verbose", verbose, 0),
    QEL_B("ss.autoscan.count", autoscanCount, 0),
    QEL_B("ss.autoscan.DLInfo", autoscanDlInfo, 0),
    QEL_B("ss.autoscan.sii", autoscanSii, 0),
    QEL_I("scheduller.busload.bglimit", busloadBgLimit, 0),
    QEL_I("scheduler.busload.bglimit", busloadBgLimit, 0),
    QEL_I("scheduler.busload.bgsizelimit", busloadBgSizeLimit, 0),
    QEL_I("scheduller.busload.reservation", busloadReservation, 25000),
    QEL_I("scheduler.busload.reservation", busloadReservation, 25000),
    QEL_B("scheduler.autoseparateio", autoSeparateIo, 1),
    QEL_B("watchdog.resetrequired", watchdogResetRequired, 0),
    QEL_B("ss.openports", openPorts, 1),
    QEL_I("ss.eeprom.read_retries", eepromReadRetries, 30),
    QEL_I("ss.eeprom.write_retries", eepromWriteRetries, 30),
    QEL_I("ss.eeprom.validate_timeout", eepromValidateTimeout, 10),
    QEL_B("master.startup.openports", startupOpenPorts, 1),
    QEL_B("master.runtime.forcepiconsistency", forcePiConsistency, 1),
    QEL_B("mailbox.coe.sdo.expedited.enable", sdoExpeditedEnable, 1),
    QEL_I("mailbox.maxactiverequests", maxActiveRequests, 1000),
    QEL_B("mailbox.coe.sdo.skipabort", sdoSkipAbort, 0),
    QEL_I("master.statemachine.initcmdvalidationtimeout", initCmdValidationTimeout, 0),
    QEL_S("master.pi.layout", piLayout, "compact"),
    QEL_S("eoe.gateway.name", eoeGatewayName, ""),
    QEL_S("eoe.gateway.mac", eoeGatewayMac, ""),
    QEL_S("eoe.gateway.ip", eoeGatewayIp, ""),
    QEL_S("eoe.gateway.mask", eoeGatewayMask, ""),
    QEL_B("statistics.maxresptime", statisticsMaxRespTime, 0),
    QEL_B("statistics.cpuload", statisticsCpuLoad, 0),
    QEL_B("DefaultOutputsAfterBusErrors", defaultOutputsAfterBusErrors, 0),
    // Ex set.
    QEL_I("DCAdjustment", dcAdjustment, 150),
    QEL_I("RtPriority", rtPriority, 0),
    QEL_I("NormalPriority", normalPriority, 0),
    QEL_I("LowPriority", lowPriority, 0),
    QEL_I("TimerPriority", timerPriority, 0),
    QEL_I("VNAPriority", vnaPriority, 10),
    QEL_I("RPCAutoload", rpcAutoload, 0),
    QEL_I("DisablePerformanceMeasure", disablePerformanceMeasure, 0),
    QEL_S("ResourceManager.Location", resourceManagerLocation, "127.0.0.1:5100"),
    // ---- Masking byte of user credentials, shared with the remote-access server ----
    QEL_Y("users.maskbyte", userMaskByte, ECAT_USER_MASK_DEFAULT),
};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];
// With 57 rows this is index 47, the row of DCAdjustment. The set includes users.maskbyte as its
// last row. A row added at the end of the table needs the 10 raised, or DCAdjustment drops out of
// the set.
constexpr size_t kExFirst = kKeyCount - 10;

#undef QEL_I
#undef QEL_B
#undef QEL_Y
#undef QEL_S
#undef ECAT_KEY

// Handles the rows from first up to but not including last. Two rows may share a field, and the
// later default then wins: CoECompleteAccessTimeoutMs stores 7000, but the row of its second
// spelling overwrites it with 0, while both names stay attached.
uint32_t Register(EcatIniParserEx* engine, EcatIniParams* record, size_t first, size_t last) {
  auto* base = reinterpret_cast<char*>(record);
  for (size_t i = first; i < last; ++i) {
    const Key& k = kKeys[i];
    void* field = base + k.offset;
    if (k.kind == ECAT_INI_KIND_STRING) {
      // strncpy fills the rest with zeros, so no old bytes remain behind a short default:
      // "compact" in the 10-byte layout field is followed by three zero bytes.
      strncpy(static_cast<char*>(field), k.text, k.size - 1);
      static_cast<char*>(field)[k.size - 1] = '\0';
    } else if (k.size == 4) {
      memcpy(field, &k.number, 4);
    } else if (k.size == 2) {
      const auto v = static_cast<uint16_t>(k.number);
      memcpy(field, &v, 2);
    } else {
      *static_cast<uint8_t*>(field) = static_cast<uint8_t>(k.number);
    }
    // The default is stored before the key is attached, so a key that is absent from the ini text
    // simply keeps it.
    const uint32_t result = EcatIniParserExAttachLookUpVariable(engine, k.section, k.name, k.kind, field, k.size);
    // Rows after a failing one get neither a default nor an attachment.
    if (result != ECAT_S_NOERROR) return result;
  }
  return ECAT_S_NOERROR;
}

}  // namespace

extern "C" {

uint32_t EcatIniParserInitDefaultParameters(EcatIniParserEx* engine, EcatIniParams* record) {
  if (engine == nullptr || record == nullptr) return ECAT_E_INVALIDPOINTER;
  // The reserved field has no row in the table and would otherwise keep whatever the caller's
  // memory held.
  record->reserved = 0;
  return Register(engine, record, 0, kKeyCount);
}

// Touches only the fields of the Ex rows and the reserved one; the rest of the library's record
// keeps its present values.
uint32_t EcatIniParserInitDefaultExParameters(EcatIniParserEx* engine) {
  if (engine == nullptr) return ECAT_E_INVALIDPOINTER;
  g_params.reserved = 0;
  return Register(engine, &g_params, kExFirst, kKeyCount);
}

// Both checks always run: a folder without room for its slash sets the result, and the limit is
// still corrected.
uint32_t EcatIniParamsPostCheck(EcatIniParams* record) {
  if (record == nullptr) return ECAT_E_INVALIDPOINTER;
  uint32_t result = ECAT_S_NOERROR;
  char* folder = record->defaultFolder;
  const size_t length = strnlen(folder, sizeof record->defaultFolder);
  if (length > 0 && folder[length - 1] != '/' && folder[length - 1] != '\\') {
    // With 254 characters the slash goes to index 254 and the terminator to 255, the last byte.
    // With 255 characters the terminator would fall outside the field.
    if (length + 1 < sizeof record->defaultFolder) {
      folder[length] = '/';
      folder[length + 1] = '\0';
    } else {
      result = ECAT_E_BUFFERSIZE;
    }
  }
  // A reference, so the corrections below write into the record.
  uint32_t& limit = record->busloadBgSizeLimit;
  // The signed view makes a parsed -3, stored as 4294967293, count as too small and become 60
  // rather than 1514. Zero is left alone, and 2000 is cut to 1514 by the next line.
  if (limit != 0 && static_cast<int32_t>(limit) < 60) limit = 60;
  if (static_cast<int32_t>(limit) > 1514) limit = 1514;
  return result;
}

EcatIniParams* EcatGetINIParams(void) { return &g_params; }

// Returns the same record as EcatGetINIParams; the two names are interchangeable.
EcatIniParams* EcatGetINIParamsEx(void) { return &g_params; }

}  // extern "C"
