/* Value conversions of the ENI reader: numbers, hex bytes and name tables. */
#include <string.h>

#include "ecatmprs/ecatxml.h"

static int IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/* Bounds of text without surrounding blanks. */
static void Trim(const char* text, const char** begin, const char** end) {
  const char* b = text;
  const char* e = text + strlen(text);
  while (b < e && IsBlank(*b)) ++b;
  while (e > b && IsBlank(e[-1])) --e;
  *begin = b;
  *end = e;
}

static int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Picks the base only; ParseUnsigned rejects bad characters later. "#x1F" gives 16 and "#x" alone
   0. Without the prefix a single letter from a to f makes the text hexadecimal, so "1A" is 26
   while "10" is ten. Text with no digit gives 0. */
static int BaseOf(const char* b, const char* e) {
  if (b == e) return 0;
  if (*b == '#') return (e - b >= 3 && (b[1] == 'x' || b[1] == 'X')) ? 16 : 0;
  int base = 0;
  for (const char* c = b; c < e; ++c) {
    if ((*c >= 'a' && *c <= 'f') || (*c >= 'A' && *c <= 'F')) return 16;
    if (*c >= '0' && *c <= '9') base = 10;
  }
  return base;
}

int EcatXmlStrGetBase(const char* text) {
  if (!text) return 0;
  const char *b, *e;
  Trim(text, &b, &e);
  return BaseOf(b, e);
}

/* Unsigned digits of [b, e) in the base of the text; every character must be
 * a digit and the value must fit 64 bits. *base receives the base. */
static int ParseUnsigned(const char* b, const char* e, uint64_t* value, int* base) {
  int bs = BaseOf(b, e);
  if (bs == 0) return 0;
  /* BaseOf accepts a leading # only if an x and at least one more character follow, so two can be
     skipped. */
  if (bs == 16 && *b == '#') b += 2;
  if (b == e) return 0;
  uint64_t v = 0;
  for (; b < e; ++b) {
    int d = HexDigit(*b);
    if (d < 0 || d >= bs) return 0;
    /* Tests before multiplying, as the product could wrap. For "18446744073709551616" the last
       step has v = 1844674407370955161 and d = 6; the limit is 1844674407370955160, so it fails,
       while a final 5 still fits. */
    if (v > (UINT64_MAX - (uint64_t)d) / (uint64_t)bs) return 0;
    v = v * (uint64_t)bs + (uint64_t)d;
  }
  *value = v;
  if (base) *base = bs;
  return 1;
}

/* A minus sign is refused, as it is no digit. *value stays unchanged on failure. */
int EcatCstoULL(const char* text, uint64_t* value) {
  if (!text || !value) return 0;
  const char *b, *e;
  Trim(text, &b, &e);
  uint64_t v;
  if (!ParseUnsigned(b, e, &v, NULL)) return 0;
  *value = v;
  return 1;
}

/* Signed text: an optional leading "-", then digits as for unsigned numbers.
 * *hex tells whether the digits were hexadecimal. */
static int ParseSigned(const char* text, int64_t* value, int* hex, uint64_t* magnitude) {
  if (!text) return 0;
  const char *b, *e;
  Trim(text, &b, &e);
  int negative = 0;
  if (b < e && *b == '-') {
    negative = 1;
    ++b;
  }
  uint64_t v;
  int base;
  if (!ParseUnsigned(b, e, &v, &base)) return 0;
  if (negative) {
    /* A negative number may reach 2^63, one more than a positive one. That magnitude does not fit
       a positive int64_t, so INT64_MIN is assigned outright instead of being negated. */
    if (v > (uint64_t)INT64_MAX + 1u) return 0;
    *value = v == (uint64_t)INT64_MAX + 1u ? INT64_MIN : -(int64_t)v;
  } else {
    if (v > (uint64_t)INT64_MAX) return 0;
    *value = (int64_t)v;
  }
  *hex = !negative && base == 16;
  *magnitude = v;
  return 1;
}

int EcatCstoLL(const char* text, int64_t* value) {
  int64_t v;
  int hex;
  uint64_t m;
  if (!value || !ParseSigned(text, &v, &hex, &m)) return 0;
  *value = v;
  return 1;
}

/* max is inclusive: for a byte, "255" passes and "256" fails rather than being cut to 0. */
static int ToUnsigned(const char* text, uint64_t max, uint64_t* value) {
  uint64_t v;
  if (!EcatCstoULL(text, &v) || v > max) return 0;
  *value = v;
  return 1;
}

int EcatXmlStrToDword(const char* text, uint32_t* value) {
  uint64_t v;
  if (!value || !ToUnsigned(text, UINT32_MAX, &v)) return 0;
  *value = (uint32_t)v;
  return 1;
}

int EcatXmlStrToWord(const char* text, uint16_t* value) {
  uint64_t v;
  if (!value || !ToUnsigned(text, UINT16_MAX, &v)) return 0;
  *value = (uint16_t)v;
  return 1;
}

int EcatXmlStrToByte(const char* text, uint8_t* value) {
  uint64_t v;
  if (!value || !ToUnsigned(text, UINT8_MAX, &v)) return 0;
  *value = (uint8_t)v;
  return 1;
}

/* Hexadecimal text in a signed field is the field's bit pattern (identity
 * values are written as "#x..."); decimal text must lie in the field's
 * range. */
static int ToSigned(const char* text, int64_t min, int64_t max, uint64_t mask, int64_t* value) {
  int64_t v;
  int hex;
  uint64_t m;
  if (!ParseSigned(text, &v, &hex, &m)) return 0;
  /* hex is 0 for text with a minus, so "-#x10" skips this branch and is held to the range as -16. */
  if (hex) {
    if (m > mask) return 0;
    /* The top bit of the field, 0x8000 for mask 0xFFFF. With it set, "#xFFFE" becomes 65534 -
       65535 - 1 = -2; without it, "#x7FFF" stays 32767. */
    uint64_t sign = (mask >> 1) + 1u;
    *value = (m & sign) ? (int64_t)m - (int64_t)mask - 1 : (int64_t)m;
    return 1;
  }
  if (v < min || v > max) return 0;
  *value = v;
  return 1;
}

/* min, max and mask must describe the same width, since either the mask or the range is applied,
   depending on the text. */
int EcatXmlStrToSDword(const char* text, int32_t* value) {
  int64_t v;
  if (!value || !ToSigned(text, INT32_MIN, INT32_MAX, UINT32_MAX, &v)) return 0;
  *value = (int32_t)v;
  return 1;
}

int EcatXmlStrToSWord(const char* text, int16_t* value) {
  int64_t v;
  if (!value || !ToSigned(text, INT16_MIN, INT16_MAX, UINT16_MAX, &v)) return 0;
  *value = (int16_t)v;
  return 1;
}

/* The two words must match exactly, without blanks or capitals. Other text is read as a number up
   to 255 and not reduced to 0 or 1, so "2" stores 2. */
int EcatXmlStrToFlagByte(const char* text, uint8_t* value) {
  if (!text || !value) return 0;
  if (strcmp(text, "true") == 0) {
    *value = 1;
    return 1;
  }
  if (strcmp(text, "false") == 0) {
    *value = 0;
    return 1;
  }
  return EcatXmlStrToByte(text, value);
}

/* Takes plain digit pairs without "#x". The whole text is checked before the first byte is
   written, so a failure leaves out untouched. Text longer than capacity is cut: "0A1B2C" with
   capacity 2 stores 0x0A and 0x1B and sets *length to 2. */
int EcatXmlStrToHexBin(const char* text, uint8_t* out, uint32_t capacity, uint32_t* length) {
  if (!text || !length || (!out && capacity)) return 0;
  const char *b, *e;
  Trim(text, &b, &e);
  size_t chars = (size_t)(e - b);
  if (chars == 0 || chars % 2u) return 0;
  for (const char* c = b; c < e; ++c)
    if (HexDigit(*c) < 0) return 0;
  uint32_t n = 0;
  for (; n < capacity && b < e; ++n, b += 2)
    out[n] = (uint8_t)(HexDigit(b[0]) << 4 | HexDigit(b[1]));
  *length = n;
  return 1;
}

typedef struct NameCode {
  const char* name;
  uint32_t code;
} NameCode;

/* Case and blanks count, as the text is not trimmed; *value is left alone when nothing matches. */
static int Lookup(const NameCode* table, size_t n, const char* text, uint32_t* value) {
  if (!text || !value) return 0;
  for (size_t i = 0; i < n; ++i)
    if (strcmp(table[i].name, text) == 0) {
      *value = table[i].code;
      return 1;
    }
  return 0;
}

#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

/* The high byte is the state left and the low byte the state entered, with I = 1, P = 2, B = 3, S
   = 4 and O = 8: "PS" is 0x204. P, S and O agree with the codes in EcatXmlStrToState. */
int EcatXmlStrToTransition(const char* text, uint32_t* value) {
  static const NameCode kTable[] = {
      {"II", 0x101}, {"IP", 0x102}, {"IB", 0x103}, {"PI", 0x201}, {"PP", 0x202},
      {"PS", 0x204}, {"BI", 0x301}, {"SI", 0x401}, {"SP", 0x402}, {"SS", 0x404},
      {"SO", 0x408}, {"OI", 0x801}, {"OP", 0x802}, {"OS", 0x804}};
  return Lookup(kTable, COUNT(kTable), text, value);
}

int EcatXmlStrToState(const char* text, uint32_t* value) {
  static const NameCode kTable[] = {{"PREOP", 2}, {"SAFEOP", 4}, {"OP", 8}};
  return Lookup(kTable, COUNT(kTable), text, value);
}

int EcatXmlStrToRequiries(const char* text, uint32_t* value) {
  static const NameCode kTable[] = {{"frame", 1}, {"cycle", 2}};
  return Lookup(kTable, COUNT(kTable), text, value);
}

int EcatXmlStrToProtocol(const char* text, uint32_t* value) {
  static const NameCode kTable[] = {{"AoE", 1}, {"EoE", 2},  {"CoE", 3}, {"CANopen", 3},
                                    {"FoE", 4}, {"SoE", 5}, {"VoE", 15}};
  return Lookup(kTable, COUNT(kTable), text, value);
}

/* Unlike the lookups above, an unknown name succeeds with code 0; only null or empty text, or a
   null value, fails. Callers that need a known type must test for 0. */
int EcatXmlStrToDataType(const char* text, uint32_t* value) {
  static const NameCode kTable[] = {
      {"BOOL", 1},     {"BYTE", 2},         {"WORD", 3},    {"DWORD", 4},   {"SINT", 5},
      {"USINT", 6},    {"INT", 7},          {"UINT", 8},    {"DINT", 9},    {"UDINT", 10},
      {"REAL", 11},    {"LREAL", 12},       {"STRING", 13}, {"TIME", 14},   {"TIME_OF_DAY", 15},
      {"TOD", 15},     {"DATE", 16},        {"DATE_AND_TIME", 17},          {"DT", 17},
      {"BIT1", 18},    {"BIT2", 19},        {"BIT3", 20},   {"BIT4", 21},   {"BIT5", 22},
      {"BIT6", 23},    {"BIT7", 24},        {"BIT8", 25},   {"INT24", 26},  {"UINT24", 27},
      {"INT40", 28},   {"UINT40", 29},      {"INT48", 30},  {"UINT48", 31}, {"INT56", 32},
      {"UINT56", 33},  {"LINT", 34},        {"ULINT", 35},  {"GUID", 42},   {"BITARR8", 43},
      {"BITARR16", 44}, {"BITARR32", 45}};
  /* The leading "] OF " keeps INT from matching inside UINT or DINT. The bounds are ignored, so
     "ARRAY [0..9] OF BYTE" gives 36 whatever its length. */
  static const NameCode kArrays[] = {{"] OF BYTE", 36}, {"] OF UINT", 37}, {"] OF INT", 38},
                                     {"] OF SINT", 39}, {"] OF DINT", 40}, {"] OF UDINT", 41}};
  if (!text || !value || !*text) return 0;
  if (strncmp(text, "ARRAY [", 7) == 0) {
    uint32_t code = 0;
    for (size_t i = 0; i < COUNT(kArrays) && !code; ++i)
      if (strstr(text, kArrays[i].name)) code = kArrays[i].code;
    *value = code;
    return 1;
  }
  if (!Lookup(kTable, COUNT(kTable), text, value)) *value = 0;
  return 1;
}
