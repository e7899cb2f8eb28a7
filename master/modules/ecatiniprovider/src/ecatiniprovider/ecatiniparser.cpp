/*
 * Reads INI text one character at a time and writes matching values straight into storage that
 * callers attached beforehand. Files, strings and caller-supplied chunks all go through Feed,
 * which keeps its position in the engine, so input may be cut anywhere. Each token is collected
 * first; its end action then makes it the current section, the current key or a value, and a
 * finished value goes to every matching table entry. Attach variables before their values are
 * parsed, since a value without a match is not kept.
 */
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparser.h"

#include <string.h>

#include "osal/ecat_osal.h"

namespace {

// One shared instance for the whole process: creating or destroying it wipes the variables and
// parse state of whoever holds it.
EcatIniParserEx g_staticEngine;
EcatIniLookUpVariable g_staticTable[ECAT_INI_STATIC_CAPACITY];

// A section name the engine could not hold: no key under it matches anything
// until the next section line (a cut name could match the wrong section).
constexpr char kUnmatchable = '\x01';

bool IsLineEnd(char c) { return c == '\n' || c == '\0'; }

// Malformed line: the rest of it is ignored.
void DropLine(EcatIniParserEx* e, char c) { e->state = IsLineEnd(c) ? ECAT_INI_LINE_START : ECAT_INI_LINE_SKIP; }

// Consumes nothing: the next character fed becomes the first one of the token. The terminators
// array holds four bytes, so count must not exceed 4.
void BeginToken(EcatIniParserEx* e, const char* terminators, uint32_t count, EcatIniEndAction action) {
  memcpy(e->terminators, terminators, count);
  e->terminatorCount = count;
  e->endAction = action;
  e->state = ECAT_INI_TOKEN_START;
}

bool IsTerminator(const EcatIniParserEx* e, char c) {
  for (uint32_t i = 0; i < e->terminatorCount; ++i)
    if (e->terminators[i] == c) return true;
  return false;
}

// Decimal with an optional sign; the digits wrap modulo 2^32 instead of
// overflowing, text after them is ignored.
uint32_t ToNumber(const char* text) {
  // Text without a leading digit gives 0, and so does "0x10", because the x stops the loop. "-42"
  // gives 2^32 - 42, whose low 32, 16 or 8 bits read as -42 when signed.
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10u + static_cast<uint32_t>(*text - '0');
  return negative ? 0u - value : value;
}

void Store(const EcatIniLookUpVariable& v, const char* text, uint32_t length) {
  if (v.kind == ECAT_INI_KIND_STRING) {
    // One byte is reserved for the zero: 16 bytes of storage keep at most 15 characters. The
    // subtraction relies on CheckAttach having refused size 0.
    const uint32_t n = length < v.size - 1 ? length : v.size - 1;
    memcpy(v.storage, text, n);
    static_cast<char*>(v.storage)[n] = '\0';
    return;
  }
  const uint32_t number = ToNumber(text);
  if (v.kind == ECAT_INI_KIND_INT) {
    // Narrowing by value picks the low 16 bits on any byte order, and memcpy also works for
    // unaligned storage.
    if (v.size == 2) {
      const uint16_t low = static_cast<uint16_t>(number);
      memcpy(v.storage, &low, sizeof low);
    } else {
      memcpy(v.storage, &number, sizeof number);
    }
  } else if (v.kind == ECAT_INI_KIND_BOOL) {
    *static_cast<uint8_t*>(v.storage) = number != 0 ? 1 : 0;
  } else {
    *static_cast<uint8_t*>(v.storage) = static_cast<uint8_t>(number);
  }
}

void ValueEnd(EcatIniParserEx* e, char c) {
  if (e->section[0] != kUnmatchable) {
    // The search does not stop at the first match, so several variables may share one section and
    // key, and each receives the value. Both comparisons are case-sensitive.
    for (uint32_t i = 0; i < e->count; ++i) {
      const EcatIniLookUpVariable& v = e->table[i];
      if (strcmp(v.section, e->section) == 0 && strcmp(v.key, e->key) == 0) Store(v, e->token, e->tokenLength);
    }
  }
  e->state = IsLineEnd(c) ? ECAT_INI_LINE_START : ECAT_INI_LINE_SKIP;
}

void FinishToken(EcatIniParserEx* e, char c) {
  // Trailing blanks are cut from unquoted text only. For "31 ; n" the token is "31 " when the ';'
  // arrives and becomes "31"; blanks inside quotes are content.
  if (e->wasQuoted == 0) {
    while (e->tokenLength > 0) {
      const char last = e->token[e->tokenLength - 1];
      if (last != ' ' && last != '\t' && last != '\r' && last != '\n') break;
      --e->tokenLength;
    }
  }
  e->token[e->tokenLength] = '\0';
  switch (e->endAction) {
    case ECAT_INI_END_SECTION:
      if (e->tokenLength < sizeof e->section) {
        memcpy(e->section, e->token, e->tokenLength + 1);
      } else {
        e->section[0] = kUnmatchable;
        e->section[1] = '\0';
      }
      e->state = IsLineEnd(c) ? ECAT_INI_LINE_START : ECAT_INI_LINE_SKIP;
      break;
    case ECAT_INI_END_KEY:
      // A rejected key has to drop its line here: e->key still holds an earlier key, and the value
      // would be stored under that one.
      if (e->tokenLength == 0 || e->tokenLength >= sizeof e->key) {
        DropLine(e, c);
      } else {
        memcpy(e->key, e->token, e->tokenLength + 1);
        e->state = ECAT_INI_KEY_DATA_START;
      }
      break;
    case ECAT_INI_END_VALUE:
      ValueEnd(e, c);
      break;
  }
}

void Append(EcatIniParserEx* e, char c) {
  // One byte stays free for the zero that FinishToken writes at token[tokenLength]. The 4096th
  // character drops the line, so an overlong value is not stored even in part.
  if (e->tokenLength >= ECAT_INI_TOKEN_SIZE - 1) {
    DropLine(e, c);
    return;
  }
  e->token[e->tokenLength++] = c;
  e->state = ECAT_INI_TOKEN;
}

void TokenChar(EcatIniParserEx* e, char c) {
  // Inside quotes, terminators and line ends are ordinary characters, so a quoted value may span
  // lines. The closing quote ends the token at once; empty quotes drop the line and leave the
  // variable unchanged.
  if (e->inQuotes != 0) {
    if (c == '"') {
      e->inQuotes = 0;
      e->wasQuoted = 1;
      if (e->tokenLength == 0)
        DropLine(e, c);
      else
        FinishToken(e, c);
    } else if (c == '\0') {
      DropLine(e, c);  // unclosed quotes end with the text
    } else {
      Append(e, c);  // a backslash is kept as it is; nothing is escaped
    }
    return;
  }
  if (c == '"' && e->tokenLength == 0 && e->wasQuoted == 0) {
    e->inQuotes = 1;
    e->state = ECAT_INI_TOKEN;
  } else if (IsTerminator(e, c)) {
    if (e->tokenLength == 0)
      DropLine(e, c);
    else
      FinishToken(e, c);
  } else if (IsLineEnd(c)) {
    // A section or key cut by the line end: the line is malformed, and the
    // next line must not become part of its name.
    DropLine(e, c);
  } else {
    Append(e, c);
  }
}

void Feed(EcatIniParserEx* e, char c) {
  switch (e->state) {
    case ECAT_INI_FRESH:
    case ECAT_INI_LINE_START:
      e->state = ECAT_INI_LINE_START;
      if (c == ' ' || c == '\t' || c == '\r' || IsLineEnd(c)) return;
      if (c == ';') {
        e->state = ECAT_INI_LINE_SKIP;
      } else if (c == '[') {
        BeginToken(e, " \t]", 3, ECAT_INI_END_SECTION);
      } else {
        BeginToken(e, " \t=", 3, ECAT_INI_END_KEY);
        // This character already belongs to the key, so it is fed again. The state is now
        // ECAT_INI_TOKEN_START, so the recursion goes one level deep.
        Feed(e, c);
      }
      return;
    case ECAT_INI_LINE_SKIP:
      if (IsLineEnd(c)) e->state = ECAT_INI_LINE_START;
      return;
    case ECAT_INI_TOKEN_START:
      // A line dropped inside quotes leaves inQuotes set, so the flags must be cleared before the
      // next token takes its first character.
      e->inQuotes = 0;
      e->wasQuoted = 0;
      e->tokenLength = 0;
      TokenChar(e, c);
      return;
    case ECAT_INI_TOKEN:
      TokenChar(e, c);
      return;
    case ECAT_INI_KEY_DATA_START:
      if (c == '=' || c == ' ' || c == '\t') return;
      // A blank value still counts: "Num=" stores 0 and "Str=" an empty string. ValueEnd is called
      // directly because TokenChar would drop the line on an empty token.
      if (c == '\r' || c == ';' || IsLineEnd(c)) {
        e->tokenLength = 0;
        e->token[0] = '\0';
        ValueEnd(e, c);
        return;
      }
      BeginToken(e, "\n\r;", 4, ECAT_INI_END_VALUE);  // the fourth terminator is the zero byte
      Feed(e, c);
      return;
  }
}

uint32_t CheckAttach(const EcatIniParserEx* engine, const char* section, const char* key, uint32_t kind,
                     const void* storage, uint32_t size) {
  if (engine == nullptr) return ECAT_E_INVALIDPOINTER;
  if (section == nullptr || key == nullptr || storage == nullptr || size == 0) return ECAT_E_INVALIDARG;
  if (kind < ECAT_INI_KIND_STRING || kind > ECAT_INI_KIND_BYTE) return ECAT_E_INVALIDARG;
  // An integer lands in 2 or 4 bytes; any other storage would be overrun.
  if (kind == ECAT_INI_KIND_INT && size != 2 && size != 4) return ECAT_E_INVALIDARG;
  return ECAT_S_NOERROR;
}

}  // namespace

extern "C" {

EcatIniParserEx* EcatIniParserExCreateStatic(void) {
  // Zeroing also sets the state to ECAT_INI_FRESH and the section to "", so keys ahead of the
  // first section line match variables attached with an empty section name.
  memset(&g_staticEngine, 0, sizeof g_staticEngine);
  memset(g_staticTable, 0, sizeof g_staticTable);
  g_staticEngine.capacity = ECAT_INI_STATIC_CAPACITY;
  g_staticEngine.table = g_staticTable;
  return &g_staticEngine;
}

EcatIniParserEx* EcatIniParserExCreate(void) {
  auto* engine = static_cast<EcatIniParserEx*>(EcatMallocEx(sizeof(EcatIniParserEx)));
  if (engine != nullptr) memset(engine, 0, sizeof *engine);
  return engine;
}

uint32_t EcatIniParserExDestroy(EcatIniParserEx* engine) {
  if (engine == nullptr) return ECAT_S_NOERROR;
  if (engine == &g_staticEngine) {
    EcatIniParserExCreateStatic();
    return ECAT_S_NOERROR;
  }
  EcatFreeEx(engine->table);
  EcatFreeEx(engine);
  return ECAT_S_NOERROR;
}

uint32_t EcatIniParserExAttachLookUpVariable(EcatIniParserEx* engine, const char* section, const char* key,
                                             uint32_t kind, void* storage, uint32_t size) {
  const uint32_t check = CheckAttach(engine, section, key, kind, storage, size);
  if (check != ECAT_S_NOERROR) return check;
  if (engine->capacity != 0) {
    if (engine->count >= engine->capacity) return ECAT_E_NOMEMORY;
  } else {
    void* grown = EcatReallocEx(engine->table, (engine->count + 1) * sizeof(EcatIniLookUpVariable));
    // On failure the table pointer and the count are left as they were.
    if (grown == nullptr) return ECAT_E_NOMEMORY;
    engine->table = static_cast<EcatIniLookUpVariable*>(grown);
  }
  // Only the pointers are kept: the names and the storage must stay valid for as long as the
  // engine parses.
  engine->table[engine->count++] = EcatIniLookUpVariable{section, key, kind, storage, size};
  return ECAT_S_NOERROR;
}

uint32_t EcatIniParserExParse(EcatIniParserEx* engine, const char* text, uint32_t length) {
  if (engine == nullptr) return ECAT_E_INVALIDPOINTER;
  if (text == nullptr) return ECAT_E_INVALIDARG;
  // No line end is added: a value still open after the last character is stored only when later
  // input ends it.
  for (uint32_t i = 0; i < length; ++i) Feed(engine, text[i]);
  return ECAT_S_NOERROR;
}

uint32_t EcatIniParserParseFile(const char* path, uint32_t /*reserved*/, EcatIniParserEx* engine) {
  if (path == nullptr || engine == nullptr) return ECAT_E_INVALIDPOINTER;
  void* file = EcatGenericFileOpen(path, "rb");
  if (file == nullptr) return ECAT_E_FILEOPEN;
  char chunk[512];
  for (;;) {
    const uint32_t n = EcatGenericFileRead(file, chunk, sizeof chunk);
    for (uint32_t i = 0; i < n; ++i) Feed(engine, chunk[i]);
    // A short read marks the end; a file of exactly 512 bytes takes a second read that returns 0.
    if (n < sizeof chunk) break;
  }
  Feed(engine, '\0');
  EcatGenericFileClose(file);
  return ECAT_S_NOERROR;
}

uint32_t EcatIniParserParseString(const char* text, uint32_t /*reserved*/, EcatIniParserEx* engine) {
  if (text == nullptr || engine == nullptr) return ECAT_E_INVALIDPOINTER;
  const char* p = text;
  do Feed(engine, *p);
  while (*p++ != '\0');
  return ECAT_S_NOERROR;
}

uint32_t EcatIniParserParse(const char* source, EcatIniParserEx* engine) {
  if (source == nullptr || engine == nullptr) return ECAT_E_INVALIDPOINTER;
  // First "://", matched left to right without going back.
  static const char kSeparator[] = "://";
  const char* separator = nullptr;
  uint32_t matched = 0;
  for (const char* p = source; *p != '\0'; ++p) {
    // The mismatching character is not tried again as a first ':'. In "x:://p" the second ':'
    // resets the match, no separator is found and the whole string is taken as a path.
    if (*p != kSeparator[matched]) {
      matched = 0;
      continue;
    }
    if (++matched == 3) {
      separator = p - 2;
      break;
    }
  }
  if (separator == nullptr) return EcatIniParserParseFile(source, 0, engine);

  const size_t schemeLength = static_cast<size_t>(separator - source);
  if (schemeLength >= ECAT_INI_SCHEME_SIZE) return ECAT_E_INISOURCE;
  const char* slash = strchr(separator + 3, '/');  // past the host part
  if (slash == nullptr) return ECAT_E_INISOURCE;
  static const char kEmbedded[] = "embedded";
  if (schemeLength == sizeof kEmbedded - 1 && memcmp(source, kEmbedded, schemeLength) == 0)
    return EcatIniParserParseString(slash + 1, 0, engine);
  // A file path keeps its leading "/": "file:///etc/x" is /etc/x, not a path
  // relative to the working directory.
  return EcatIniParserParseFile(slash, 0, engine);
}

uint32_t EcatMasterIniParserCreate(EcatIniParserEx** engine) {
  if (engine == nullptr) return ECAT_E_INVALIDPOINTER;
  *engine = EcatIniParserExCreate();
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterIniParserDestroy(EcatIniParserEx* engine) {
  if (engine == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatIniParserExDestroy(engine);
}

uint32_t EcatMasterIniParserAttachLookUpVariable(EcatIniParserEx* engine, const char* section, const char* key,
                                                 uint32_t kind, void* storage, uint32_t size) {
  return EcatIniParserExAttachLookUpVariable(engine, section, key, kind, storage, size);
}

uint32_t EcatMasterIniParserParse(EcatIniParserEx* engine, const char* text, uint32_t length) {
  return EcatIniParserExParse(engine, text, length);
}

}  // extern "C"
