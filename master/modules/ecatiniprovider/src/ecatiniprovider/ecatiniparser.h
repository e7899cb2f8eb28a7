/* INI engine of the master: static engine of the library start and dynamic
 * engines, the character state machine and the sources it reads. */
#ifndef ECAT_MODULES_ECATINIPARSER_H
#define ECAT_MODULES_ECATINIPARSER_H

#include <stdint.h>

#include "ecatmqel/ecat_ini.h"

#define ECAT_INI_STATIC_CAPACITY 128u
#define ECAT_INI_TOKEN_SIZE 4096u   /* 4095 characters and the terminator */
#define ECAT_INI_SECTION_SIZE 256u  /* configuration names of 255 characters name sections */
#define ECAT_INI_KEY_SIZE 256u
#define ECAT_INI_SCHEME_SIZE 256u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EcatIniLookUpVariable {
  const char* section;
  const char* key;
  uint32_t kind;
  void* storage;
  uint32_t size;
} EcatIniLookUpVariable;

typedef enum EcatIniState {
  ECAT_INI_FRESH = 0,
  ECAT_INI_LINE_START,
  ECAT_INI_LINE_SKIP,
  ECAT_INI_TOKEN_START,
  ECAT_INI_TOKEN,
  ECAT_INI_KEY_DATA_START,
} EcatIniState;

typedef enum EcatIniEndAction {
  ECAT_INI_END_SECTION = 0,
  ECAT_INI_END_KEY,
  ECAT_INI_END_VALUE,
} EcatIniEndAction;

struct EcatIniParserEx {
  uint32_t capacity; /* fixed table size; 0 for a dynamic engine */
  uint32_t count;
  EcatIniLookUpVariable* table;
  EcatIniState state;
  char token[ECAT_INI_TOKEN_SIZE];
  char section[ECAT_INI_SECTION_SIZE];
  char key[ECAT_INI_KEY_SIZE];
  char terminators[4];
  uint32_t terminatorCount;
  uint8_t inQuotes;
  uint8_t wasQuoted;
  uint32_t tokenLength;
  EcatIniEndAction endAction;
};

/* Resets the library's static engine (128 variables) and returns it. */
EcatIniParserEx* EcatIniParserExCreateStatic(void);

/* Reads a whole source: a file path, "scheme://host/path" (the path keeps its
 * leading "/"), or "embedded://host/" followed by INI text. 0x8015 null source
 * or engine, 0x905F no "/" after the host or a scheme of 256 characters or
 * more, 0x8050 a file that cannot be opened. */
uint32_t EcatIniParserParse(const char* source, EcatIniParserEx* engine);
/* Feeds the file and then one zero byte. */
uint32_t EcatIniParserParseFile(const char* path, uint32_t reserved, EcatIniParserEx* engine);
/* Feeds the text including its terminating zero byte. */
uint32_t EcatIniParserParseString(const char* text, uint32_t reserved, EcatIniParserEx* engine);

#ifdef __cplusplus
}
#endif

#endif
