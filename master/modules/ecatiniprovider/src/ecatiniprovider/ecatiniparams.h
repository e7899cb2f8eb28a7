/* The library-wide parameter record and its keys. */
#ifndef ECAT_MODULES_ECATINIPARAMS_H
#define ECAT_MODULES_ECATINIPARAMS_H

#include <stdint.h>

#include "ecatmqel/ecat_ini.h"

#define ECAT_INI_SECTION_MASTER "QELMaster"
#define ECAT_INI_SECTION_RPC "QELMasterRPC"

#ifdef __cplusplus
extern "C" {
#endif

/* Stores every key's default into record and attaches the key to engine, in
 * table order (a key registered under two names keeps the later default).
 * Returns the first attach error. */
uint32_t EcatIniParserInitDefaultParameters(EcatIniParserEx* engine, EcatIniParams* record);
/* The same for the keys DCAdjustment to ResourceManager.Location, on the
 * library's record. */
uint32_t EcatIniParserInitDefaultExParameters(EcatIniParserEx* engine);
/* After parsing: a slash after a DefaultFolder that ends in neither "/" nor
 * "\"; scheduler.busload.bgsizelimit, when not 0, into 60..1514. A folder of
 * 255 characters has no room for the slash: it stays as it is and the result
 * is 0x8027. Running it again changes nothing. */
uint32_t EcatIniParamsPostCheck(EcatIniParams* record);
/* The library's record. */
EcatIniParams* EcatGetINIParams(void);

#ifdef __cplusplus
}
#endif

#endif
