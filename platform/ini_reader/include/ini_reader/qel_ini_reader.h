/* Stand-in for the host's INI reader (libini_reader): parses INI text
 * against a schema of modules and fills one record per section. Used by the
 * fieldbus plug-in for interface 2 (its axis sections) and the proxy
 * server's axis creation. One parser or tree belongs to one thread at a
 * time.
 *
 * Text syntax (ours; the schema fixes only the records):
 *   - one item per line, lines end with "\n" ("\r\n" accepted), at most 1023
 *     characters; blank lines and lines starting with ';' or '#' are skipped;
 *   - "[Schema:FullName]" opens a section of the schema section "Schema"
 *     named "FullName"; "[Name]" is short for "[Name:Name]". Full names are
 *     1 to 127 characters and unique in a text;
 *   - "Key = Value" sets a key of the open section; spaces around both are
 *     dropped. Keys the schema does not list are skipped. Values: type 0 text
 *     (as written, at most field size - 1 characters), 1 boolean ("1", "0",
 *     "true", "false", "yes", "no", "on", "off"), 3 an integer 0 to 255,
 *     4 an integer from -2^31 to 2^31-1, 5 an integer from 0 to 2^32-1
 *     (decimal or 0x-hexadecimal), 7 a finite floating-point number.
 * Anything else (a key outside a section, an unknown schema section, a
 * header without its ']', a value out of range, an over-long line, key or
 * text) fails the parse with QEL_INI_E_SYNTAX and writes nothing past a
 * record. */
#ifndef INI_READER_QEL_INI_READER_H
#define INI_READER_QEL_INI_READER_H

#include <stdint.h>

#define QEL_INI_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Results. */
#define QEL_INI_OK 0u
#define QEL_INI_E_ARGUMENT 1u /* null pointer or a schema that does not fit */
#define QEL_INI_E_MEMORY 2u
#define QEL_INI_E_SYNTAX 3u /* the text; the parser keeps failing after it */

/* Key types. */
#define QEL_INI_TEXT 0u
#define QEL_INI_BOOL 1u
#define QEL_INI_BYTE 3u
#define QEL_INI_INT32 4u
#define QEL_INI_UINT32 5u
#define QEL_INI_DOUBLE 7u

/* A key row: the key fills size bytes at position of the record (1 for
 * types 1 and 3, 4 for 4 and 5, 8 for 7, at least 1 for text). A row with a
 * null key ends a table. */
typedef struct QelIniKeyRow {
  const char* key;
  uint32_t type;
  uint32_t position;
  uint32_t size;
} QelIniKeyRow;

typedef const QelIniKeyRow* (*QelIniKeyTable)(void);

/* A schema section: its name, its key table and the size of its record. */
typedef struct QelIniSectionEntry {
  const char* name;
  QelIniKeyTable keys;
  uint32_t recordSize;
} QelIniSectionEntry;

typedef struct QelIniModule {
  uint32_t sectionCount;
  const QelIniSectionEntry* sections;
} QelIniModule;

/* A parsed section: its record (size bytes, zeroed before its keys) and
 * its full name. The root of a tree is a section with no record whose
 * full name is empty; every section is owned by its tree. */
typedef struct tagQelIniSection {
  uint32_t size;
  void* data;
  const char* fullName;
  void* tree; /* the reader's own */
} tagQelIniSection;

typedef struct tagQelIniParser tagQelIniParser;

/* A parser for modules (kept by reference, moduleCount of them): 0, 1 for
 * a null pointer or a key row outside its record or of the wrong size, 2. */
QEL_INI_API uint32_t QelIniParserCreate(const QelIniModule* modules, uint32_t moduleCount, tagQelIniParser** parser);
/* Feeds the next piece of text (pieces may split lines anywhere). */
QEL_INI_API uint32_t QelIniParserParse(tagQelIniParser* parser, const char* text, uint32_t length);
/* Ends the text and releases the parser; *root (when root is not null)
 * gets the root of the sections found, null when there are none or the
 * text failed. A parser with a last line without "\n" takes that line. */
QEL_INI_API uint32_t QelIniParserRelease(tagQelIniParser* parser, tagQelIniSection** root);
/* The section of that full name in the tree of any of its sections, or
 * null. */
QEL_INI_API tagQelIniSection* QelIniSectionFindByFullName(tagQelIniSection* section, const char* fullName);
/* Releases the tree of section (any of its sections) and every record. */
QEL_INI_API uint32_t QelIniSectionRelease(tagQelIniSection* section);

#ifdef __cplusplus
}
#endif

#endif
