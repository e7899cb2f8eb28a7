/* INI provider: one INI engine per master, bound to the section named after
 * the master's configuration name, and the per-master parse that lets every
 * module attach its keys first (OnIniParseStart) and check them after
 * (OnIniParseDone). */
#ifndef ECAT_MODULES_ECATINIPROVIDER_H
#define ECAT_MODULES_ECATINIPROVIDER_H

#include <stdint.h>

#include "ecatmqel/ecat_ini.h"
#include "modules/ecatcreator/src/ecatcreator/ecatmodules.h"
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparser.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EcatIniProvider {
  EcatObject* master;
  EcatIniParserEx* engine;
  char section[ECAT_INI_SECTION_SIZE];
} EcatIniProvider;

/* Service signatures (user data: the provider). */
typedef uint32_t (*EcatIniInitDefaultsFn)(void* user, EcatIniParams* params);
typedef uint32_t (*EcatIniAttachLookupFn)(void* user, const char* section, const char* key, uint32_t kind,
                                          void* storage, uint32_t size);
typedef uint32_t (*EcatIniParseFn)(void* user, const char* source);

/* 0x8002 a section of 256 characters or more, 0x8001 no memory. */
uint32_t EcatIniProviderCreate(EcatObject* master, const char* section, EcatIniProvider** provider);
uint32_t EcatIniProviderDestroy(EcatIniProvider* provider);

/* Service calls on a master object; 0x8004 without an INI provider. A null
 * section is the master's own. */
uint32_t EcatIniProviderCallAttach(EcatObject* master, const char* section, const char* key, uint32_t kind,
                                   void* storage, uint32_t size);
uint32_t EcatIniProviderCallParse(EcatObject* master, const char* source);

#ifdef __cplusplus
}
#endif

#endif
