/* ENI reader: expat element stream -> section stack -> descriptor records. */
#include <expat.h>
#include <sodium.h>
#include <stddef.h>
#include <string.h>

#include "ecatmprs/ecatxml.h"
#include "ecatmprs_mem.h"
#include "ecatmqel/ecat_result.h"

/* Section identifiers; 47 and up are internal to the reader. */
enum {
  /* Zero serves twice: ids[0] is zeroed at creation and so stands for the document itself, and
     FindChild returns 0 for "no such child". No section that can be opened may use this value. */
  SEC_ROOT = 0,
  SEC_ECATCONFIG = 1,
  SEC_CONFIG = 2,
  SEC_MASTER = 3,
  SEC_SLAVE = 4,
  SEC_INFO = 5,
  SEC_IDENTIFICATION = 6,
  SEC_PROCESSDATA = 7,
  /* The four sync manager ids run from 8 to 11 without a gap. SetParameter, OpenSection and
     CloseSection test for the range, and CloseSection derives the index as id - SEC_SM0, so Sm2
     gives 10 - 8 = 2. AcceptsParameters relies in the same way on SEC_MASTER to SEC_ENTRY being
     one run. */
  SEC_SM0 = 8,
  SEC_SM3 = 11,
  SEC_RXPDO = 12,
  SEC_TXPDO = 13,
  SEC_ENTRY = 14,
  SEC_INITCMDS = 15,
  SEC_INITCMD = 16,
  SEC_HOTCONNECT = 17,
  SEC_IDENTIFYCMD = 18,
  SEC_CYCLIC = 19,
  SEC_CYCLETIME = 20,
  SEC_FRAME = 21,
  SEC_CMD = 22,
  SEC_PROCESSIMAGE = 23,
  SEC_INPUTS = 24,
  SEC_OUTPUTS = 25,
  SEC_VARIABLE = 26,
  SEC_MAPPINGOUTPUTS = 27,
  SEC_COPYINFO = 28,
  SEC_COPYINFOS = 29,
  SEC_MAILBOX = 30,
  SEC_COE = 31,
  SEC_COE_INITCMDS = 32,
  SEC_COE_INITCMD = 33,
  SEC_EOE = 34,
  SEC_EOE_INITCMDS = 35,
  SEC_EOE_INITCMD = 36,
  SEC_AOE = 37,
  SEC_AOE_INITCMDS = 38,
  SEC_AOE_INITCMD = 39,
  SEC_SOE = 40,
  SEC_SOE_INITCMDS = 41,
  SEC_SOE_INITCMD = 42,
  SEC_USERS = 43,
  SEC_USER = 44,
  /* An element below a section that is not a section itself. Nested parameter elements carry this
     same id at each of their levels; p->path is what tells them apart. */
  SEC_PARAM = 45,
  /* Used for elements with no place in kChildren whose parent takes no parameters, and as the
     answer of CurrentId for levels too deep to be recorded. */
  SEC_UNKNOWN = 46,
  SEC_SILENT = 47 /* refused parameter or MappingOutputs "Variable" */
};

/* Levels 1 to 31 are recorded in ids. Deeper elements are still counted, so that start and end
   tags stay balanced, but they are treated as unknown. */
#define MAX_LEVEL 31u
/* Longest parameter path without its terminator; the buffer in the parser has one byte more. */
#define MAX_PATH 255u
/* Largest value of the 16-bit list counters. A list that holds 65,535 elements refuses the next
   one, because counting it would wrap the counter to 0. */
#define MAX_LIST 0xFFFFu

/* Callbacks registered by the user of the parser. Each may be NULL; for the end callbacks that
   receive a record with memory of its own, NULL also means that CloseSection has to release all of
   it. */
typedef struct Handlers {
  EcatXmlStartCb masterStart, slaveStart, pdStart, smStart, mbxStart, coeStart, eoeStart,
      aoeStart, soeStart, cyclicStart, frameStart, cmdStart, initCmdStart, hcStart,
      identifyStart, piStart, inputsStart, outputsStart, varStart, mapStart, copyStart,
      userStart;
  EcatXmlRxTxPdoStartCb pdoStart;
  EcatXmlMasterEndCb masterEnd;
  EcatXmlSlaveEndCb slaveEnd;
  EcatXmlProcessDataEndCb pdEnd;
  EcatXmlSyncMgrEndCb smEnd;
  EcatXmlRxTxPdoEndCb pdoEnd;
  EcatXmlMailboxEndCb mbxEnd;
  EcatXmlCoEInitCmdEndCb coeEnd;
  EcatXmlEoEInitCmdEndCb eoeEnd;
  EcatXmlAoEInitCmdEndCb aoeEnd;
  EcatXmlSoEInitCmdEndCb soeEnd;
  EcatXmlCyclicEndCb cyclicEnd;
  EcatXmlFrameEndCb frameEnd;
  EcatXmlCyclicCmdEndCb cmdEnd;
  EcatXmlInitCmdEndCb initCmdEnd, identifyEnd;
  EcatXmlHotConnectEndCb hcEnd;
  EcatXmlProcessImageEndCb piEnd;
  EcatXmlPlainEndCb inputsEnd, outputsEnd;
  EcatXmlVariableEndCb varEnd, mapEnd;
  EcatXmlCopyInfoEndCb copyEnd;
  EcatXmlUserEndCb userEnd;
  EcatXmlUnknownStartCb unknownStart;
  EcatXmlUnknownEndCb unknownEnd;
  EcatXmlCrcCb crc;
  EcatXmlErrorCb error;
  EcatXmlCharDataCb charData;
  EcatXmlElementCb element;
} Handlers;

/* One record per kind of section is enough, because kChildren lets no section occur inside itself;
   siblings such as RxPdo and TxPdo take turns with the same record. Strings and arrays hang on a
   record only while its section is open. Closing the section frees them or leaves them to the end
   callback, so opening one may clear the record without releasing anything. */
struct EcatXmlParser {
  XML_Parser xml;
  void* user;
  Handlers h;
  uint32_t level;            /* current nesting level, 0 = document */
  uint8_t ids[MAX_LEVEL + 1]; /* section id of levels 1..31 */
  /* While this is set, start tags only raise the level, text is dropped, and end tags only lower
     the level. The end tag that closes this very level resets it to 0. */
  uint32_t silentFrom;       /* level of a refused element, 0 when none */
  /* Set between the start and end of a CDATA section, where AppendValue keeps leading blanks that
     it would skip in ordinary text. */
  int cdata;
  /* Makes EndParameter discard what it has collected, since a value cut off by the end of the
     input may be only half there. */
  int closing; /* inside EcatXmlParserFree */
  /* Names of the open parameter elements, joined by '/', relative to the enclosing section. For
     <DC><ReferenceClock> inside Slave this is "DC/ReferenceClock". */
  char path[MAX_PATH + 1];
  size_t pathLen;
  /* Text of the parameter being read, zero-terminated once something has been appended. The buffer
     is reused from one parameter to the next and stays NULL until the first text arrives. */
  char* value;
  size_t valueLen;
  size_t valueCap;
  /* Set when the buffer could not grow. Further text is then ignored and EndParameter delivers
     nothing; WipeValue clears the flag for the next value. */
  int valueFailed;
  /* Kept apart from expat's own error. It records failures, such as lack of memory, that do not
     stop expat, together with the position at which they occurred. */
  uint32_t errCode;
  long errLine;
  long errColumn;
  DescMaster master;
  DescSlave slave;
  DescProcessData pd;
  DescSyncMgrSettings sm;
  DescRxTxPdo pdo;
  /* An index rather than a pointer, because adding an entry may move the array. */
  long entryIndex; /* entry being filled, -1 when none */
  DescMailbox mbx;
  DescInitCmd initCmd;
  DescInitCmd identifyCmd;
  DescCanInitCmd coe;
  DescEoEInitCmd eoe;
  DescAoEInitCmd aoe;
  DescSoEInitCmd soe;
  DescHotConnect hc;
  DescCyclic cyclic;
  DescFrame frame;
  DescCyclicCmd cmd;
  DescCopyInfo copyInfo;
  DescProcessImage pi;
  DescVariable var;
  DescUser userDesc;
};

typedef EcatXmlParser P;

/* ---------------------------------------------------------------- memory */

/* Clears memory that held secrets (never dropped as a dead store). */
static void Wipe(void* block, size_t size) { sodium_memzero(block, size); }

/* The XML library's blocks carry their size in front, so that the document
 * text they held (user passwords among it) is wiped when they are freed or
 * moved. */
typedef union MemHead {
  /* The union with max_align_t makes the header a multiple of the strictest alignment, so the
     block that starts right behind it is aligned for any ordinary type. */
  size_t size;
  max_align_t align;
} MemHead;

void* EcatXmlParserMemSuiteMalloc(size_t size) {
  /* Without this test the sum below could wrap and yield a block smaller than the one asked for. */
  if (size > SIZE_MAX - sizeof(MemHead)) return NULL;
  MemHead* head = (MemHead*)EcatMalloc(sizeof(MemHead) + size);
  if (!head) return NULL;
  head->size = size;
  return head + 1;
}

/* Steps back from the caller's pointer to the header to learn the size, then wipes header and
   contents before releasing them. Only blocks from the matching allocation functions may be
   passed, as others have no header in front. */
void EcatXmlParserMemSuiteFree(void* block) {
  if (!block) return;
  MemHead* head = (MemHead*)block - 1;
  Wipe(head, sizeof(MemHead) + head->size);
  EcatFree(head);
}

/* Allocates, copies and frees instead of resizing in place, so that the old block is wiped as
   well. On failure the old block stays valid and unchanged, as realloc callers expect. When
   shrinking, only the new size is copied: from 100 bytes down to 40, 40 are kept. */
void* EcatXmlParserMemSuiteRealloc(void* block, size_t size) {
  if (!block) return EcatXmlParserMemSuiteMalloc(size);
  void* moved = EcatXmlParserMemSuiteMalloc(size);
  if (!moved) return NULL;
  const size_t kept = ((MemHead*)block - 1)->size;
  memcpy(moved, block, kept < size ? kept : size);
  EcatXmlParserMemSuiteFree(block);
  return moved;
}

/* Clearing the pointer as well keeps a record that is closed twice, or handed on afterwards, from
   referring to freed memory. */
static void FreeStr(char** s) {
  EcatFree(*s);
  *s = NULL;
}

static void FreeBytes(uint8_t** b) {
  EcatFree(*b);
  *b = NULL;
}

static char* CopyStr(const char* text) {
  size_t n = strlen(text);
  char* s = (char*)EcatMalloc(n + 1);
  if (s) memcpy(s, text, n + 1);
  return s;
}

/* Makes room for one more element of an array whose capacity follows from
 * its count (4, then doubling), so no capacity field is needed. */
static int GrowFor(void** array, uint32_t count, size_t elemSize) {
  /* A count of 0 allocates 4 elements, 4 grows to 8 and 8 to 16; at 1 to 3 or 5 to 7 there is
     still room and nothing happens. This holds only if the count rises by one at a time and the
     first block had four elements. After a failed attempt the count is unchanged, so the next
     append tries the same step again. */
  size_t cap;
  if (count == 0)
    cap = 4;
  else if (count >= 4 && (count & (count - 1u)) == 0)
    cap = (size_t)count * 2u;
  else
    return 1;
  /* The result goes into a separate variable first, so that the caller still has its old array
     when there is no memory. */
  void* grown = EcatRealloc(*array, cap * elemSize);
  if (!grown) return 0;
  *array = grown;
  return 1;
}

/* ------------------------------------------------------------- reporting */

static long Line(P* p) { return p->xml ? (long)XML_GetCurrentLineNumber(p->xml) : -1; }
static long Column(P* p) { return p->xml ? (long)XML_GetCurrentColumnNumber(p->xml) : -1; }

/* Matches "Password" itself or a path whose last component is exactly that, such as
   "User/Password". A longer word such as "OldPassword" does not match, because the character
   before the eight matched ones must be '/'. */
static int IsPasswordName(const char* name) {
  size_t n = strlen(name);
  return n >= 8 && strcmp(name + n - 8, "Password") == 0 && (n == 8 || name[n - 9] == '/');
}

/* Sends one problem to the error callback with the current position in the document. A missing
   value becomes an empty string, so the callback need not expect NULL from here. */
static void Report(P* p, const char* name, const char* value, int kind) {
  if (!p->h.error) return;
  /* A password never leaves the reader through an error report. */
  if (!value || IsPasswordName(name)) value = "";
  p->h.error(p->user, name, value, kind, Line(p), Column(p));
}

/* -------------------------------------------------------------- settings */

enum Conv {
  CV_BYTE,
  CV_FLAG,
  CV_FLAG01, /* flag byte stored as 0 or 1 */
  CV_U16,
  CV_U32,
  CV_S32,
  CV_STR,
  CV_HEX16, /* data up to 1,486 bytes, 16-bit length */
  CV_HEX32, /* data up to 1,486 bytes, 32-bit length */
  CV_HEXANY,
  CV_MAC, /* first 6 bytes into an inline array */
  CV_REQUIRES,
  CV_DATATYPE,
  CV_PRESENT /* the value only sets the presence bit */
};

/* What happens when a parameter occurs again: the later value replaces the earlier one, or the
   first one stays and the repeat is reported or silently dropped. The two "once" rules depend on
   the presence bit, so they have no effect for a field whose bit is 0 or a record without flags. */
enum Rule { RL_OVERWRITE, RL_ONCE_REPORT, RL_ONCE_SILENT };

/* One row of a parameter table: the path below the section, how to convert the text, and where in
   the record the result and, for hex data, its length belong. A bit of 0 means that the record
   does not note whether the parameter was present. */
typedef struct Field {
  const char* path;
  uint8_t conv;
  uint8_t rule;
  uint16_t off;
  uint16_t lenOff;
  uint32_t bit;
} Field;

/* The offsets are stored without type information, so conv must fit the type of the named field;
   the compiler cannot catch a mismatch. */
#define F(path, conv, rule, T, field, bit) {path, conv, rule, offsetof(T, field), 0, bit}
#define FL(path, conv, rule, T, field, len, bit) \
  {path, conv, rule, offsetof(T, field), offsetof(T, len), bit}

/* Compares the full path, case-sensitively, and returns the first match. The tables are small
   enough for a linear search. */
static const Field* FindField(const Field* table, size_t n, const char* path) {
  for (size_t i = 0; i < n; ++i)
    if (strcmp(table[i].path, path) == 0) return &table[i];
  return NULL;
}

static int IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/* Hex bytes into a new buffer: 1 stored, 0 bad value, -1 no memory. */
static int HexCopy(const char* value, uint32_t max, uint8_t** out, uint32_t* len) {
  /* Blanks at both ends do not count towards the size: "0A1B" with a line break behind it has 4
     digits and needs 2 bytes. */
  const char* end = value + strlen(value);
  while (value < end && IsBlank(*value)) ++value;
  while (end > value && IsBlank(end[-1])) --end;
  size_t chars = (size_t)(end - value);
  /* Checked before the narrowing to 32 bits below, so that an oversized value is refused and not
     truncated. */
  if (chars / 2u > max) return 0;
  uint32_t n = (uint32_t)(chars / 2u);
  /* At least one byte is requested, so that NULL from the allocator can only mean that there is no
     memory. */
  uint8_t* buf = (uint8_t*)EcatMalloc(n ? n : 1u);
  if (!buf) return -1;
  if (!EcatXmlStrToHexBin(value, buf, n, len)) {
    EcatFree(buf);
    return 0;
  }
  *out = buf;
  return 1;
}

/* Fixed-size conversions straight into the field (written only on
 * success). */
static int ConvertScalar(uint8_t conv, const char* value, void* at) {
  switch ((enum Conv)conv) {
    case CV_BYTE:
      return EcatXmlStrToByte(value, (uint8_t*)at);
    case CV_FLAG:
      return EcatXmlStrToFlagByte(value, (uint8_t*)at);
    /* Converts into a local byte first, so that a value that fails to convert leaves the field
       alone. */
    case CV_FLAG01: {
      uint8_t b;
      if (!EcatXmlStrToFlagByte(value, &b)) return 0;
      *(uint8_t*)at = b ? 1 : 0;
      return 1;
    }
    case CV_U16:
      return EcatXmlStrToWord(value, (uint16_t*)at);
    case CV_U32:
      return EcatXmlStrToDword(value, (uint32_t*)at);
    case CV_S32:
      return EcatXmlStrToSDword(value, (int32_t*)at);
    /* The converter delivers 32 bits but the field is a single byte; writing through a local keeps
       the neighbouring fields intact. */
    case CV_REQUIRES: {
      uint32_t r;
      if (!EcatXmlStrToRequiries(value, &r)) return 0;
      *(uint8_t*)at = (uint8_t)r;
      return 1;
    }
    case CV_DATATYPE:
      return EcatXmlStrToDataType(value, (uint32_t*)at);
    case CV_PRESENT:
      return 1;
    /* The address is converted aside and copied only on success. Clearing all six bytes first
       means that a shorter value leaves zeros at the end and not remains of an earlier address. */
    case CV_MAC: {
      uint8_t mac[6];
      uint32_t n = 0;
      if (!EcatXmlStrToHexBin(value, mac, sizeof mac, &n)) return 0;
      memset(at, 0, sizeof mac);
      memcpy(at, mac, n);
      return 1;
    }
    default:
      return 0;
  }
}

/* Converts and stores one field; reports what fails. */
static void SetField(P* p, void* desc, uint32_t* flags, const Field* f, const char* path,
                     const char* value) {
  char* base = (char*)desc;
  void* at = base + f->off;
  /* Applies the repeat rule before any conversion, so a repeated "once" parameter is dropped
     whether or not its text is valid. */
  if (f->rule != RL_OVERWRITE && flags && f->bit && (*flags & f->bit)) {
    if (f->rule == RL_ONCE_REPORT) Report(p, path, value, ECAT_XML_ERR_UNKNOWN_PARAM);
    return;
  }
  int ok = 0;
  switch ((enum Conv)f->conv) {
    default:
      ok = ConvertScalar(f->conv, value, at);
      break;
    case CV_STR: {
      /* The copy is made before the old string is released, so the field keeps its previous value
         when memory runs out. */
      char* s = CopyStr(value);
      if (!s) {
        Report(p, path, value, ECAT_XML_ERR_ALLOC);
        return;
      }
      char** slot = (char**)at;
      /* Replacing a password must not leave the earlier one readable in freed memory. */
      if (*slot && IsPasswordName(path)) Wipe(*slot, strlen(*slot));
      EcatFree(*slot);
      *slot = s;
      ok = 1;
      break;
    }
    case CV_HEX16:
    case CV_HEX32:
    case CV_HEXANY: {
      /* The new bytes are complete before the old buffer is freed. Pointer and length are then
         changed together, so the record does not pair one value's data with another's length. */
      uint8_t* data = NULL;
      uint32_t len = 0;
      int r = HexCopy(value, f->conv == CV_HEXANY ? UINT32_MAX : ECAT_DESC_MAX_DATA, &data, &len);
      if (r < 0) {
        Report(p, path, value, ECAT_XML_ERR_ALLOC);
        return;
      }
      ok = r;
      if (ok) {
        uint8_t** slot = (uint8_t**)at;
        EcatFree(*slot);
        *slot = data;
        /* The width of the length field differs between records; storing 32 bits into a 16-bit
           length would overwrite whatever follows it. CV_HEX16 is limited to a size that fits 16
           bits. */
        if (f->conv == CV_HEX16)
          *(uint16_t*)(base + f->lenOff) = (uint16_t)len;
        else
          *(uint32_t*)(base + f->lenOff) = len;
      }
      break;
    }
  }
  if (!ok) {
    Report(p, path, value, ECAT_XML_ERR_VALUE);
    return;
  }
  /* The bit is set only after the value has been stored, so it can be relied on to mean that the
     field is valid. */
  if (flags) *flags |= f->bit;
}

/* Looks the path up in a table; unknown paths are reported with kind 3 when
 * reportUnknown is set. Returns 1 when the path was known. */
static int SetFromTable(P* p, const Field* table, size_t n, void* desc, uint32_t* flags,
                        const char* path, const char* value, int reportUnknown) {
  const Field* f = FindField(table, n, path);
  if (!f) {
    if (reportUnknown) Report(p, path, value, ECAT_XML_ERR_UNKNOWN_PARAM);
    return 0;
  }
  SetField(p, desc, flags, f, path, value);
  return 1;
}

#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

/* Appends a value to a list with a 16-bit count. */
static void AppendU32(P* p, uint32_t** list, uint16_t* count, uint32_t v, const char* path,
                      const char* value) {
  /* The limit is tested before growing, since the counter could not take another element anyway. */
  if (*count == MAX_LIST) {
    Report(p, path, value, ECAT_XML_ERR_ALLOC);
    return;
  }
  if (!GrowFor((void**)list, *count, sizeof **list)) {
    Report(p, path, value, ECAT_XML_ERR_NO_MEMORY);
    return;
  }
  (*list)[(*count)++] = v;
}

/* Adds one state transition to a fixed-size array in the record. An unreadable name and a full
   array are reported differently, and both leave array, count and presence bit as they were. */
static void AppendTransition(P* p, DescTransition* t, uint8_t* count, uint32_t* flags,
                             uint32_t bit, const char* path, const char* value) {
  uint32_t code;
  if (!EcatXmlStrToTransition(value, &code)) {
    Report(p, path, value, ECAT_XML_ERR_VALUE);
    return;
  }
  if (*count >= ECAT_DESC_MAX_TRANSITIONS) {
    Report(p, path, value, ECAT_XML_ERR_STRUCTURE);
    return;
  }
  t[*count].transition = code;
  t[*count].result = 0;
  ++*count;
  *flags |= bit;
}

/* Logical address versus position/offset: the later one of a conflicting
 * pair is dropped. Returns 1 when the value may be stored. */
static int AddressAllowed(P* p, uint32_t flags, uint32_t addrBit, uint32_t adpBit,
                          uint32_t adoBit, const char* path, const char* value) {
  /* Only the opposite form of addressing counts as a conflict. Adp followed by Ado is fine, as is
     a second Adp; an Addr after either of them is reported and dropped, and so is Adp or Ado after
     Addr. */
  int conflict = 0;
  if (strcmp(path, "Addr") == 0)
    conflict = (flags & (adpBit | adoBit)) != 0;
  else if (strcmp(path, "Adp") == 0 || strcmp(path, "Ado") == 0)
    conflict = (flags & addrBit) != 0;
  if (conflict) Report(p, path, value, ECAT_XML_ERR_STRUCTURE);
  return !conflict;
}

/* Master has no Info section in kChildren, so its name arrives here with the path "Info/Name". A
   slave's Info is a section, and SetInfo therefore sees plain "Name". Paths missing from this
   table are reported as unknown parameters. */
static void SetMaster(P* p, const char* path, const char* value) {
  static const Field kFields[] = {
      F("Info/Name", CV_STR, RL_OVERWRITE, DescMaster, name, DESC_MASTER_NAME),
      F("Info/Destination", CV_MAC, RL_OVERWRITE, DescMaster, destination, DESC_MASTER_DESTINATION),
      F("Info/Source", CV_MAC, RL_OVERWRITE, DescMaster, source, DESC_MASTER_SOURCE),
      F("Info/EtherType", CV_U16, RL_OVERWRITE, DescMaster, etherType, DESC_MASTER_ETHERTYPE),
      F("MailboxStates/StartAddr", CV_U32, RL_OVERWRITE, DescMaster, mailboxStatesStartAddr,
        DESC_MASTER_MBXSTATES_START),
      F("MailboxStates/Count", CV_U32, RL_OVERWRITE, DescMaster, mailboxStatesCount,
        DESC_MASTER_MBXSTATES_COUNT),
      F("EoE/MaxPorts", CV_U32, RL_OVERWRITE, DescMaster, eoeMaxPorts, DESC_MASTER_EOE),
      F("EoE/MaxFrames", CV_U32, RL_OVERWRITE, DescMaster, eoeMaxFrames, DESC_MASTER_EOE),
      F("EoE/MaxMACs", CV_U32, RL_OVERWRITE, DescMaster, eoeMaxMacs, DESC_MASTER_EOE),
      F("DC/TimeOut", CV_U32, RL_OVERWRITE, DescMaster, dcTimeout, DESC_MASTER_DC_TIMEOUT),
      F("DC/Type", CV_U16, RL_OVERWRITE, DescMaster, dcType, DESC_MASTER_DC_TYPE),
      F("DC/ReferenceClock", CV_FLAG, RL_OVERWRITE, DescMaster, dcReferenceClock,
        DESC_MASTER_DC_REFCLOCK),
      F("DC/MasterTimeAsRef", CV_BYTE, RL_OVERWRITE, DescMaster, dcMasterTimeAsRef,
        DESC_MASTER_DC_MASTER_TIME_AS_REF),
      F("MaxFrameSize", CV_U16, RL_OVERWRITE, DescMaster, maxFrameSize,
        DESC_MASTER_MAX_FRAME_SIZE),
      F("SeparateIOUpdate", CV_BYTE, RL_OVERWRITE, DescMaster, separateIoUpdate,
        DESC_MASTER_SEPARATE_IO),
      F("DCUserShiftTime", CV_U32, RL_OVERWRITE, DescMaster, dcUserShiftTime,
        DESC_MASTER_DC_USER_SHIFT),
      F("CycleTime", CV_U32, RL_OVERWRITE, DescMaster, cycleTime, DESC_MASTER_CYCLE_TIME),
  };
  SetFromTable(p, kFields, COUNT(kFields), &p->master, &p->master.flags, path, value, 1);
}

/* Takes parameters directly below Slave. Most may be set once, with repeats reported; unknown
   paths are ignored without a report. */
static void SetSlave(P* p, const char* path, const char* value) {
  static const Field kFields[] = {
      F("Recv/Length", CV_U32, RL_ONCE_REPORT, DescSlave, recvLength, DESC_SLAVE_RECV_LENGTH),
      F("DC", CV_PRESENT, RL_ONCE_REPORT, DescSlave, flags, DESC_SLAVE_DC),
      F("DC/ReferenceClock", CV_FLAG, RL_OVERWRITE, DescSlave, dcReferenceClock,
        DESC_SLAVE_DC_REFCLOCK),
      F("DC/CycleTime0", CV_U32, RL_ONCE_REPORT, DescSlave, dcCycleTime0,
        DESC_SLAVE_DC_CYCLE_TIME0),
      F("DC/CycleTime1", CV_U32, RL_ONCE_REPORT, DescSlave, dcCycleTime1,
        DESC_SLAVE_DC_CYCLE_TIME1),
      F("DC/ShiftTime", CV_U32, RL_ONCE_REPORT, DescSlave, dcShiftTime, DESC_SLAVE_DC_SHIFT_TIME),
      FL("ExternalDriverData", CV_HEXANY, RL_ONCE_REPORT, DescSlave, externalDriverData,
         externalDriverDataLength, DESC_SLAVE_EXTERNAL_DATA),
  };
  SetFromTable(p, kFields, COUNT(kFields), &p->slave, &p->slave.flags, path, value, 0);
}

/* Writes into the slave record and its flags, not into one of its own, so these values are
   delivered by the slave's end callback. */
static void SetInfo(P* p, const char* path, const char* value) {
  static const Field kFields[] = {
      F("Name", CV_STR, RL_ONCE_REPORT, DescSlave, name, DESC_SLAVE_NAME),
      F("PhysAddr", CV_U16, RL_ONCE_REPORT, DescSlave, physAddr, DESC_SLAVE_PHYS_ADDR),
      F("AutoIncAddr", CV_U16, RL_ONCE_REPORT, DescSlave, autoIncAddr, DESC_SLAVE_AUTOINC_ADDR),
      F("VendorId", CV_S32, RL_ONCE_REPORT, DescSlave, vendorId, DESC_SLAVE_VENDOR_ID),
      F("ProductCode", CV_S32, RL_ONCE_REPORT, DescSlave, productCode, DESC_SLAVE_PRODUCT_CODE),
      F("RevisionNo", CV_S32, RL_ONCE_REPORT, DescSlave, revisionNo, DESC_SLAVE_REVISION_NO),
      F("SerialNo", CV_S32, RL_ONCE_REPORT, DescSlave, serialNo, DESC_SLAVE_SERIAL_NO),
  };
  SetFromTable(p, kFields, COUNT(kFields), &p->slave, &p->slave.flags, path, value, 0);
}

/* Handles the second half of the identification pair, whose first half is the element's Value
   attribute. If the Ado does not convert, the presence bit is withdrawn again, so the owner does
   not act on a value without a usable Ado. */
static void SetIdentification(P* p, const char* path, const char* value) {
  if (strcmp(path, "Ado") != 0) return;
  /* Only meaningful with the identification value the element carried. */
  if (!(p->slave.flags & DESC_SLAVE_IDENTIFICATION)) {
    Report(p, path, value, ECAT_XML_ERR_UNKNOWN_PARAM);
    return;
  }
  if (!EcatXmlStrToWord(value, &p->slave.identificationAdo)) {
    p->slave.flags &= ~DESC_SLAVE_IDENTIFICATION;
    Report(p, path, value, ECAT_XML_ERR_VALUE);
  }
}

/* The first value for each path stays and repeats are dropped without a report, as are unknown
   paths. */
static void SetProcessData(P* p, const char* path, const char* value) {
  static const Field kFields[] = {
      F("Send/BitStart", CV_U32, RL_ONCE_SILENT, DescProcessData, sendBitStart,
        DESC_PD_SEND_BIT_START),
      F("Send/BitLength", CV_U32, RL_ONCE_SILENT, DescProcessData, sendBitLength,
        DESC_PD_SEND_BIT_LENGTH),
      F("Recv/BitStart", CV_U32, RL_ONCE_SILENT, DescProcessData, recvBitStart,
        DESC_PD_RECV_BIT_START),
      F("Recv/BitLength", CV_U32, RL_ONCE_SILENT, DescProcessData, recvBitLength,
        DESC_PD_RECV_BIT_LENGTH),
  };
  SetFromTable(p, kFields, COUNT(kFields), &p->pd, &p->pd.flags, path, value, 0);
}

/* The record has no presence flags: a parameter that does not occur reads as 0. That includes the
   direction, where 0 means outputs, so a missing "Type" looks the same as "Outputs". */
static void SetSyncManager(P* p, const char* path, const char* value) {
  static const Field kFields[] = {
      F("MinSize", CV_U32, RL_OVERWRITE, DescSyncMgrSettings, minSize, 0),
      F("MaxSize", CV_U32, RL_OVERWRITE, DescSyncMgrSettings, maxSize, 0),
      F("DefaultSize", CV_U32, RL_OVERWRITE, DescSyncMgrSettings, defaultSize, 0),
      F("StartAddress", CV_U32, RL_OVERWRITE, DescSyncMgrSettings, startAddress, 0),
      F("ControlByte", CV_U32, RL_OVERWRITE, DescSyncMgrSettings, controlByte, 0),
      F("Enable", CV_FLAG, RL_OVERWRITE, DescSyncMgrSettings, enable, 0),
      F("Virtual", CV_FLAG, RL_OVERWRITE, DescSyncMgrSettings, isVirtual, 0),
  };
  if (strcmp(path, "Type") == 0) {
    if (strcmp(value, "Inputs") == 0)
      p->sm.direction = 1;
    else if (strcmp(value, "Outputs") == 0)
      p->sm.direction = 0;
    else
      Report(p, path, value, ECAT_XML_ERR_VALUE);
  } else if (strcmp(path, "Pdo") == 0) {
    uint32_t v;
    if (EcatXmlStrToDword(value, &v))
      AppendU32(p, &p->sm.pdoIndices, &p->sm.pdoCount, v, path, value);
    else
      Report(p, path, value, ECAT_XML_ERR_VALUE);
  } else {
    SetFromTable(p, kFields, COUNT(kFields), &p->sm, NULL, path, value, 0);
  }
}

/* "Exclude" may be repeated and collects into a list, while the table's fields keep the last value
   given. */
static void SetPdo(P* p, const char* path, const char* value) {
  static const Field kFields[] = {
      F("Index", CV_U32, RL_OVERWRITE, DescRxTxPdo, index, 0),
      F("Name", CV_STR, RL_OVERWRITE, DescRxTxPdo, name, 0),
  };
  if (strcmp(path, "Exclude") == 0) {
    uint32_t v;
    if (EcatXmlStrToDword(value, &v))
      AppendU32(p, &p->pdo.excludes, &p->pdo.excludeCount, v, path, value);
    else
      Report(p, path, value, ECAT_XML_ERR_VALUE);
    return;
  }
  SetFromTable(p, kFields, COUNT(kFields), &p->pdo, NULL, path, value, 0);
}

/* Called with the text of an entry's child elements and, from OnStart, with the attributes of
   those children. Except for DataType the first value for a path wins, so an attribute, which is
   seen at the start tag, comes before the text of a later element of the same name. */
static void SetEntry(P* p, const char* path, const char* value) {
  static const Field kFields[] = {
      F("Index", CV_U16, RL_ONCE_SILENT, DescPdoEntry, index, DESC_ENTRY_INDEX),
      F("SubIndex", CV_U16, RL_ONCE_SILENT, DescPdoEntry, subIndex, DESC_ENTRY_SUBINDEX),
      F("BitLen", CV_U32, RL_ONCE_SILENT, DescPdoEntry, bitLen, DESC_ENTRY_BITLEN),
      F("Name", CV_STR, RL_ONCE_SILENT, DescPdoEntry, name, DESC_ENTRY_NAME),
      F("Comment", CV_STR, RL_ONCE_SILENT, DescPdoEntry, comment, DESC_ENTRY_COMMENT),
      F("DScale", CV_STR, RL_ONCE_SILENT, DescPdoEntry, dScale, DESC_ENTRY_DSCALE),
  };
  /* The entry could not be created; its parameters have nowhere to go, and OpenEntry has already
     reported the failure. */
  if (p->entryIndex < 0) return;
  DescPdoEntry* e = &p->pdo.entries[p->entryIndex];
  if (strcmp(path, "DataType") == 0) {
    char* s = CopyStr(value);
    if (!s) {
      Report(p, path, value, ECAT_XML_ERR_ALLOC);
      return;
    }
    EcatFree(e->dataTypeName);
    e->dataTypeName = s;
    /* The result is deliberately not checked: a type name the converter does not know is still
       kept as text in dataTypeName, and the presence bit is set either way. */
    EcatXmlStrToDataType(value, &e->dataType);
    e->flags |= DESC_ENTRY_DATATYPE;
    return;
  }
  SetFromTable(p, kFields, COUNT(kFields), e, &e->flags, path, value, 0);
}

/* Send, Recv and Bootstrap are not sections in kChildren, so their values arrive here as paths of
   up to three components. */
static void SetMailbox(P* p, const char* path, const char* value) {
  static const Field kFields[] = {
      F("Send/Start", CV_U32, RL_OVERWRITE, DescMailbox, sendStart, DESC_MBX_SEND_START),
      F("Send/Length", CV_U32, RL_OVERWRITE, DescMailbox, sendLength, DESC_MBX_SEND_LENGTH),
      F("Recv/Start", CV_U32, RL_OVERWRITE, DescMailbox, recvStart, DESC_MBX_RECV_START),
      F("Recv/Length", CV_U32, RL_OVERWRITE, DescMailbox, recvLength, DESC_MBX_RECV_LENGTH),
      F("Recv/PollTime", CV_U32, RL_OVERWRITE, DescMailbox, recvPollTime,
        DESC_MBX_RECV_POLL_TIME),
      F("Recv/StatusBitAddr", CV_U32, RL_OVERWRITE, DescMailbox, recvStatusBitAddr,
        DESC_MBX_RECV_STATUS_BIT_ADDR),
      F("Bootstrap/Send/Start", CV_U32, RL_OVERWRITE, DescMailbox, bootSendStart,
        DESC_MBX_BOOT_SEND_START),
      F("Bootstrap/Send/Length", CV_U32, RL_OVERWRITE, DescMailbox, bootSendLength,
        DESC_MBX_BOOT_SEND_LENGTH),
      F("Bootstrap/Recv/Start", CV_U32, RL_OVERWRITE, DescMailbox, bootRecvStart,
        DESC_MBX_BOOT_RECV_START),
      F("Bootstrap/Recv/Length", CV_U32, RL_OVERWRITE, DescMailbox, bootRecvLength,
        DESC_MBX_BOOT_RECV_LENGTH),
  };
  /* Protocols accumulate in a fixed array; a name that is not recognised or does not fit is
     reported and skipped, and those already stored stay. */
  if (strcmp(path, "Protocol") == 0) {
    uint32_t v;
    if (!EcatXmlStrToProtocol(value, &v)) {
      Report(p, path, value, ECAT_XML_ERR_VALUE);
    } else if (p->mbx.protocolCount >= ECAT_DESC_MAX_PROTOCOLS) {
      Report(p, path, value, ECAT_XML_ERR_ALLOC);
    } else {
      p->mbx.protocols[p->mbx.protocolCount++] = v;
      p->mbx.flags |= DESC_MBX_PROTOCOL;
    }
    return;
  }
  SetFromTable(p, kFields, COUNT(kFields), &p->mbx, &p->mbx.flags, path, value, 0);
}

/* Shared by InitCmd and IdentifyCmd, which use separate records: an IdentifyCmd belongs to a
   HotConnect section and is delivered through its own callback. */
static void SetInitCmd(P* p, DescInitCmd* d, const char* path, const char* value) {
  static const Field kFields[] = {
      F("BeforeSlave", CV_FLAG, RL_OVERWRITE, DescInitCmd, beforeSlave, DESC_INITCMD_BEFORE_SLAVE),
      F("BeforeSlaves", CV_FLAG, RL_OVERWRITE, DescInitCmd, beforeSlave,
        DESC_INITCMD_BEFORE_SLAVE),
      F("Comment", CV_STR, RL_OVERWRITE, DescInitCmd, comment, DESC_INITCMD_COMMENT),
      F("Requires", CV_REQUIRES, RL_OVERWRITE, DescInitCmd, requiresWhat, DESC_INITCMD_REQUIRES),
      F("Cmd", CV_BYTE, RL_OVERWRITE, DescInitCmd, cmd, DESC_INITCMD_CMD),
      F("Idx", CV_BYTE, RL_OVERWRITE, DescInitCmd, idx, DESC_INITCMD_IDX),
      F("Addr", CV_U32, RL_OVERWRITE, DescInitCmd, address.logical, DESC_INITCMD_ADDR),
      F("Adp", CV_U16, RL_OVERWRITE, DescInitCmd, address.physical.adp, DESC_INITCMD_ADP),
      F("Ado", CV_U16, RL_OVERWRITE, DescInitCmd, address.physical.ado, DESC_INITCMD_ADO),
      FL("Data", CV_HEX32, RL_OVERWRITE, DescInitCmd, data, dataLength, DESC_INITCMD_DATA),
      F("DataLength", CV_U32, RL_OVERWRITE, DescInitCmd, dataLength, DESC_INITCMD_DATA_LENGTH),
      FL("Validate/Data", CV_HEX16, RL_OVERWRITE, DescInitCmd, validateData, validateDataLength,
         DESC_INITCMD_VALIDATE_DATA),
      FL("Validate/DataMask", CV_HEX16, RL_OVERWRITE, DescInitCmd, validateMask,
         validateMaskLength, DESC_INITCMD_VALIDATE_MASK),
      F("Validate/Timeout", CV_U32, RL_OVERWRITE, DescInitCmd, validateTimeout,
        DESC_INITCMD_VALIDATE_TIMEOUT),
      F("Cnt", CV_U16, RL_OVERWRITE, DescInitCmd, cnt, DESC_INITCMD_CNT),
      F("Retries", CV_U16, RL_OVERWRITE, DescInitCmd, retries, DESC_INITCMD_RETRIES),
  };
  if (strcmp(path, "Transition") == 0) {
    AppendTransition(p, d->transitions, &d->transitionCount, &d->flags, DESC_INITCMD_TRANSITION,
                     path, value);
    return;
  }
  /* Must come before the table lookup, which would store the second form of address without
     looking at the first. */
  if (!AddressAllowed(p, d->flags, DESC_INITCMD_ADDR, DESC_INITCMD_ADP, DESC_INITCMD_ADO, path,
                      value))
    return;
  /* Storing Data also sets dataLength, so an explicit DataLength would contradict the bytes
     present, and Data after DataLength would silently replace the stated length. Whichever of the
     two comes second is dropped and reported. */
  if ((strcmp(path, "Data") == 0 && (d->flags & DESC_INITCMD_DATA_LENGTH)) ||
      (strcmp(path, "DataLength") == 0 && (d->flags & DESC_INITCMD_DATA))) {
    Report(p, path, value, ECAT_XML_ERR_STRUCTURE);
    return;
  }
  SetFromTable(p, kFields, COUNT(kFields), d, &d->flags, path, value, 1);
}

/* Mailbox init commands: the shared head first, then the kind's table. */
static void SetMbxInitCmd(P* p, DescMbxInitCmdHead* head, uint32_t* flags, const Field* table,
                          size_t n, void* desc, const char* path, const char* value) {
  static const Field kHead[] = {
      F("Comment", CV_STR, RL_OVERWRITE, DescMbxInitCmdHead, comment, DESC_MBXCMD_COMMENT),
  };
  if (strcmp(path, "Transition") == 0) {
    AppendTransition(p, head->transitions, &head->transitionCount, flags,
                     DESC_MBXCMD_TRANSITION, path, value);
    return;
  }
  /* The first lookup stays quiet about an unknown path, because the kind's own table may still
     know it; only the second one reports. Both write their presence bits into the same flags word,
     so the bits of the head and of each kind must not overlap. */
  if (SetFromTable(p, kHead, COUNT(kHead), head, flags, path, value, 0)) return;
  SetFromTable(p, table, n, desc, flags, path, value, 1);
}

static void SetCoE(P* p, const char* path, const char* value) {
  static const Field kFields[] = {
      F("Timeout", CV_U16, RL_OVERWRITE, DescCanInitCmd, timeout, DESC_COE_TIMEOUT),
      F("Ccs", CV_BYTE, RL_OVERWRITE, DescCanInitCmd, ccs, DESC_COE_CCS),
      F("Index", CV_U16, RL_OVERWRITE, DescCanInitCmd, index, DESC_COE_INDEX),
      F("SubIndex", CV_U16, RL_OVERWRITE, DescCanInitCmd, subIndex, DESC_COE_SUBINDEX),
      FL("Data", CV_HEX16, RL_OVERWRITE, DescCanInitCmd, data, dataLength, DESC_COE_DATA),
      F("Disabled", CV_FLAG, RL_OVERWRITE, DescCanInitCmd, disabled, 0),
  };
  SetMbxInitCmd(p, &p->coe.head, &p->coe.flags, kFields, COUNT(kFields), &p->coe, path, value);
}

/* This kind and the three like it differ only in their tables; transitions and the comment are
   handled by SetMbxInitCmd. */
static void SetEoE(P* p, const char* path, const char* value) {
  static const Field kFields[] = {
      F("Type", CV_BYTE, RL_OVERWRITE, DescEoEInitCmd, type, DESC_EOE_TYPE),
      FL("Data", CV_HEX16, RL_OVERWRITE, DescEoEInitCmd, data, dataLength, DESC_EOE_DATA),
  };
  SetMbxInitCmd(p, &p->eoe.head, &p->eoe.flags, kFields, COUNT(kFields), &p->eoe, path, value);
}

static void SetAoE(P* p, const char* path, const char* value) {
  static const Field kFields[] = {
      F("Timeout", CV_U16, RL_OVERWRITE, DescAoEInitCmd, timeout, DESC_AOE_TIMEOUT),
      FL("Data", CV_HEX16, RL_OVERWRITE, DescAoEInitCmd, data, dataLength, DESC_AOE_DATA),
  };
  SetMbxInitCmd(p, &p->aoe.head, &p->aoe.flags, kFields, COUNT(kFields), &p->aoe, path, value);
}

static void SetSoE(P* p, const char* path, const char* value) {
  static const Field kFields[] = {
      F("Timeout", CV_U16, RL_OVERWRITE, DescSoEInitCmd, timeout, DESC_SOE_TIMEOUT),
      FL("Data", CV_HEX16, RL_OVERWRITE, DescSoEInitCmd, data, dataLength, DESC_SOE_DATA),
      F("OpCode", CV_BYTE, RL_OVERWRITE, DescSoEInitCmd, opCode, DESC_SOE_OPCODE),
      F("DriveNo", CV_BYTE, RL_OVERWRITE, DescSoEInitCmd, driveNo, DESC_SOE_DRIVE_NO),
      F("IDN", CV_U16, RL_OVERWRITE, DescSoEInitCmd, idn, DESC_SOE_IDN),
      F("Elements", CV_BYTE, RL_OVERWRITE, DescSoEInitCmd, elements, DESC_SOE_ELEMENTS),
      F("Attribute", CV_U16, RL_OVERWRITE, DescSoEInitCmd, attribute, DESC_SOE_ATTRIBUTE),
  };
  SetMbxInitCmd(p, &p->soe.head, &p->soe.flags, kFields, COUNT(kFields), &p->soe, path, value);
}

static const Field kFrameFields[] = {
    F("Type", CV_U16, RL_OVERWRITE, DescFrame, type, DESC_FRAME_TYPE),
    F("CycleTimeFactor", CV_U16, RL_OVERWRITE, DescFrame, cycleTimeFactor,
      DESC_FRAME_CYCLE_TIME_FACTOR),
    F("CycleTimeShiftFactor", CV_U16, RL_OVERWRITE, DescFrame, cycleTimeShiftFactor,
      DESC_FRAME_CYCLE_TIME_SHIFT_FACTOR),
};

/* State and OwnerPhysAddr may be repeated and are collected here; all other parameters are single
   fields, with Addr excluding Adp and Ado as in SetInitCmd. */
static void SetCyclicCmd(P* p, const char* path, const char* value) {
  static const Field kFields[] = {
      F("Comment", CV_STR, RL_OVERWRITE, DescCyclicCmd, comment, DESC_CMD_COMMENT),
      F("Cmd", CV_BYTE, RL_OVERWRITE, DescCyclicCmd, cmd, DESC_CMD_CMD),
      F("Addr", CV_U32, RL_OVERWRITE, DescCyclicCmd, address.logical, DESC_CMD_ADDR),
      F("Adp", CV_U16, RL_OVERWRITE, DescCyclicCmd, address.physical.adp, DESC_CMD_ADP),
      F("Ado", CV_U16, RL_OVERWRITE, DescCyclicCmd, address.physical.ado, DESC_CMD_ADO),
      F("DataLength", CV_U32, RL_OVERWRITE, DescCyclicCmd, dataLength, DESC_CMD_DATA_LENGTH),
      F("Cnt", CV_U16, RL_OVERWRITE, DescCyclicCmd, cnt, DESC_CMD_CNT),
      F("MaxErrors", CV_U16, RL_OVERWRITE, DescCyclicCmd, maxErrors, DESC_CMD_MAX_ERRORS),
      F("InputOffs", CV_U32, RL_OVERWRITE, DescCyclicCmd, inputOffs, DESC_CMD_INPUT_OFFS),
      F("OutputOffs", CV_U32, RL_OVERWRITE, DescCyclicCmd, outputOffs, DESC_CMD_OUTPUT_OFFS),
      FL("InputDefaultData", CV_HEX32, RL_OVERWRITE, DescCyclicCmd, inputDefaultData,
         inputDefaultDataLength, DESC_CMD_INPUT_DEFAULT),
      FL("OutputDefaultData", CV_HEX32, RL_OVERWRITE, DescCyclicCmd, outputDefaultData,
         outputDefaultDataLength, DESC_CMD_OUTPUT_DEFAULT),
      FL("InputDefaultDataMask", CV_HEX32, RL_OVERWRITE, DescCyclicCmd, inputDefaultDataMask,
         inputDefaultDataMaskLength, DESC_CMD_INPUT_DEFAULT_MASK),
      FL("OutputDefaultDataMask", CV_HEX32, RL_OVERWRITE, DescCyclicCmd, outputDefaultDataMask,
         outputDefaultDataMaskLength, DESC_CMD_OUTPUT_DEFAULT_MASK),
  };
  DescCyclicCmd* d = &p->cmd;
  if (strcmp(path, "State") == 0) {
    uint32_t s;
    if (!EcatXmlStrToState(value, &s)) {
      Report(p, path, value, ECAT_XML_ERR_VALUE);
    } else if (d->stateCount >= ECAT_DESC_MAX_CYCLIC_STATES) {
      Report(p, path, value, ECAT_XML_ERR_STRUCTURE);
    } else {
      d->states[d->stateCount++] = s;
      d->flags |= DESC_CMD_STATE;
    }
    return;
  }
  if (strcmp(path, "OwnerPhysAddr") == 0) {
    uint16_t a;
    if (!EcatXmlStrToWord(value, &a)) {
      Report(p, path, value, ECAT_XML_ERR_VALUE);
    } else if (d->ownerCount == MAX_LIST) {
      Report(p, path, value, ECAT_XML_ERR_ALLOC);
    } else if (!GrowFor((void**)&d->ownerPhysAddrs, d->ownerCount, sizeof(uint16_t))) {
      Report(p, path, value, ECAT_XML_ERR_ALLOC);
    } else {
      d->ownerPhysAddrs[d->ownerCount++] = a;
      d->flags |= DESC_CMD_OWNER;
    }
    return;
  }
  if (!AddressAllowed(p, d->flags, DESC_CMD_ADDR, DESC_CMD_ADP, DESC_CMD_ADO, path, value)) return;
  SetFromTable(p, kFields, COUNT(kFields), d, &d->flags, path, value, 1);
}

static void SetVariable(P* p, const char* path, const char* value) {
  static const Field kFields[] = {
      F("DataType", CV_DATATYPE, RL_OVERWRITE, DescVariable, dataType, DESC_VAR_DATATYPE),
      F("BitSize", CV_U32, RL_OVERWRITE, DescVariable, bitSize, DESC_VAR_BITSIZE),
      F("BitOffs", CV_U32, RL_OVERWRITE, DescVariable, bitOffs, DESC_VAR_BITOFFS),
      F("Comment", CV_STR, RL_OVERWRITE, DescVariable, comment, DESC_VAR_COMMENT),
  };
  /* Kept out of the table because lack of memory must also set the internal error code here, which
     SetField does not do. */
  if (strcmp(path, "Name") == 0) {
    char* s = CopyStr(value);
    if (!s) {
      /* A variable without its name cannot be addressed: fail the load. */
      Report(p, path, value, ECAT_XML_ERR_ALLOC);
      EcatXmlSetErrorCodeInternal(p, ECAT_E_NOMEMORY);
      return;
    }
    EcatFree(p->var.name);
    p->var.name = s;
    p->var.flags |= DESC_VAR_NAME;
    return;
  }
  SetFromTable(p, kFields, COUNT(kFields), &p->var, &p->var.flags, path, value, 1);
}

static void SetUser(P* p, const char* path, const char* value) {
  static const Field kFields[] = {
      F("Name", CV_STR, RL_OVERWRITE, DescUser, name, DESC_USER_NAME),
      F("Roles", CV_U16, RL_OVERWRITE, DescUser, roles, DESC_USER_ROLES),
      F("Password", CV_STR, RL_OVERWRITE, DescUser, password, DESC_USER_NAME | DESC_USER_ROLES),
  };
  SetFromTable(p, kFields, COUNT(kFields), &p->userDesc, &p->userDesc.flags, path, value, 1);
}

/* Hands a delivered parameter to the section that collects it. */
static void SetParameter(P* p, uint8_t section, const char* path, const char* value) {
  static const Field kHotConnect[] = {
      F("GroupMemberCnt", CV_U16, RL_OVERWRITE, DescHotConnect, groupMemberCnt, 0),
  };
  static const Field kCopyInfo[] = {
      F("SrcBitOffs", CV_U32, RL_OVERWRITE, DescCopyInfo, srcBitOffs, 0),
      F("DstBitOffs", CV_U32, RL_OVERWRITE, DescCopyInfo, dstBitOffs, 0),
      F("BitSize", CV_U32, RL_OVERWRITE, DescCopyInfo, bitSize, 0),
  };
  static const Field kInputs[] = {
      F("ByteSize", CV_U32, RL_OVERWRITE, DescProcessImage, inputByteSize,
        DESC_PI_INPUT_BYTE_SIZE),
  };
  static const Field kOutputs[] = {
      F("ByteSize", CV_U32, RL_OVERWRITE, DescProcessImage, outputByteSize,
        DESC_PI_OUTPUT_BYTE_SIZE),
  };
  static const Field kCycleTime[] = {
      F("CycleTime", CV_U32, RL_OVERWRITE, DescCyclic, cycleTime, DESC_CYCLIC_CYCLE_TIME),
  };
  switch (section) {
    case SEC_ECATCONFIG:
      /* The checksum text is passed on as it stands, without conversion. Other parameters directly
         below EtherCATConfig are ignored. */
      if (strcmp(path, "CRC") == 0 && p->h.crc) p->h.crc(p->user, value);
      break;
    case SEC_MASTER:
      SetMaster(p, path, value);
      break;
    case SEC_SLAVE:
      SetSlave(p, path, value);
      break;
    case SEC_INFO:
      SetInfo(p, path, value);
      break;
    case SEC_IDENTIFICATION:
      SetIdentification(p, path, value);
      break;
    case SEC_PROCESSDATA:
      SetProcessData(p, path, value);
      break;
    case SEC_RXPDO:
    case SEC_TXPDO:
      SetPdo(p, path, value);
      break;
    case SEC_ENTRY:
      SetEntry(p, path, value);
      break;
    case SEC_INITCMD:
      SetInitCmd(p, &p->initCmd, path, value);
      break;
    case SEC_IDENTIFYCMD:
      SetInitCmd(p, &p->identifyCmd, path, value);
      break;
    case SEC_HOTCONNECT:
      SetFromTable(p, kHotConnect, COUNT(kHotConnect), &p->hc, NULL, path, value, 1);
      break;
    /* CycleTime is opened as a section holding a parameter of the same name, which is why its
       value is looked up under its own name here. */
    case SEC_CYCLETIME:
      SetFromTable(p, kCycleTime, COUNT(kCycleTime), &p->cyclic, &p->cyclic.flags, path, value, 0);
      break;
    case SEC_FRAME:
      SetFromTable(p, kFrameFields, COUNT(kFrameFields), &p->frame, &p->frame.flags, path, value, 0);
      break;
    case SEC_CMD:
      SetCyclicCmd(p, path, value);
      break;
    case SEC_INPUTS:
      SetFromTable(p, kInputs, COUNT(kInputs), &p->pi, &p->pi.flags, path, value, 1);
      break;
    case SEC_OUTPUTS:
      SetFromTable(p, kOutputs, COUNT(kOutputs), &p->pi, &p->pi.flags, path, value, 1);
      break;
    case SEC_VARIABLE:
      SetVariable(p, path, value);
      break;
    case SEC_COPYINFO:
      SetFromTable(p, kCopyInfo, COUNT(kCopyInfo), &p->copyInfo, NULL, path, value, 1);
      break;
    case SEC_MAILBOX:
      SetMailbox(p, path, value);
      break;
    case SEC_COE_INITCMD:
      SetCoE(p, path, value);
      break;
    case SEC_EOE_INITCMD:
      SetEoE(p, path, value);
      break;
    case SEC_AOE_INITCMD:
      SetAoE(p, path, value);
      break;
    case SEC_SOE_INITCMD:
      SetSoE(p, path, value);
      break;
    case SEC_USER:
      SetUser(p, path, value);
      break;
    default:
      if (section >= SEC_SM0 && section <= SEC_SM3) SetSyncManager(p, path, value);
      break;
  }
}

/* ------------------------------------------------------------ attributes */

typedef struct AttrSpec {
  const char* name;
  uint8_t conv;
  uint16_t off;
  uint32_t bit;
} AttrSpec;

#define A(name, conv, T, field, bit) {name, conv, offsetof(T, field), bit}

/* Reads the listed attributes; a value that does not convert is reported and
 * ends the scan when stopOnError is set. */
static void ReadAttributes(P* p, const char** atts, const AttrSpec* specs, size_t n, void* desc,
                           uint32_t* flags, int stopOnError) {
  /* Expat passes names and values alternately and ends the list with a NULL name. Attributes
     missing from the specs are skipped without a report. */
  for (; atts && atts[0]; atts += 2) {
    for (size_t i = 0; i < n; ++i) {
      if (strcmp(specs[i].name, atts[0]) != 0) continue;
      if (ConvertScalar(specs[i].conv, atts[1], (char*)desc + specs[i].off)) {
        if (flags) *flags |= specs[i].bit;
      } else {
        Report(p, atts[0], atts[1], ECAT_XML_ERR_VALUE);
        if (stopOnError) return;
      }
      break;
    }
  }
}

/* Collects the hot plug group, segment and sub-index as a set that counts only when complete, and
   the alias and the driver strings one by one. The set is gathered in locals, so an incomplete one
   leaves no partial values in the record. */
static void ReadSlaveAttributes(P* p, const char** atts) {
  static const char* const kGroup[] = {"HotPlug", "Segment", "SegmentSubIndex", "Alias"};
  uint16_t v[4] = {0, 0, 0, 0};
  int has[4] = {0, 0, 0, 0};
  DescSlave* s = &p->slave;
  for (; atts && atts[0]; atts += 2) {
    int i = 0;
    while (i < 4 && strcmp(atts[0], kGroup[i]) != 0) ++i;
    if (i < 4) {
      if (has[i]) continue;
      if (!EcatXmlStrToWord(atts[1], &v[i])) {
        Report(p, atts[0], atts[1], ECAT_XML_ERR_VALUE);
        /* An unreadable number ends the whole scan, so attributes behind it, driver strings
           included, are not read. */
        break;
      }
      has[i] = 1;
      continue;
    }
    char** slot = NULL;
    uint32_t bit = 0;
    if (strcmp(atts[0], "Physics") == 0) {
      slot = &s->physics;
    } else if (strcmp(atts[0], "Driver") == 0) {
      slot = &s->driver;
      bit = DESC_SLAVE_DRIVER;
    } else if (strcmp(atts[0], "DriverConfiguratioFile") == 0) {
      slot = &s->driverConfigFile;
      bit = DESC_SLAVE_DRIVER_CONFIG_FILE;
    }
    /* Unlisted attributes end here, as does a string that is already set. The slots start out NULL
       because OpenSection clears the record first. */
    if (!slot || *slot) continue;
    *slot = CopyStr(atts[1]);
    if (*slot)
      s->flags |= bit;
    else
      Report(p, atts[0], atts[1], ECAT_XML_ERR_ALLOC);
  }
  /* HotPlug, Segment and SegmentSubIndex must all be present. With only two of them, or with none,
     the flag stays clear and a missing attribute is reported. */
  if (has[0] && has[1] && has[2]) {
    s->hotPlugGroup = v[0];
    s->segment = v[1];
    s->segmentSubIndex = v[2];
    s->flags |= DESC_SLAVE_HOTPLUG;
  } else {
    Report(p, "Slave", "", ECAT_XML_ERR_MISSING_ATTRIBUTE);
  }
  if (has[3]) {
    s->alias = v[3];
    s->flags |= DESC_SLAVE_ALIAS;
  }
}

static void ReadIdentificationAttributes(P* p, const char** atts) {
  for (; atts && atts[0]; atts += 2) {
    if (strcmp(atts[0], "Value") != 0) continue;
    if (EcatXmlStrToWord(atts[1], &p->slave.identificationValue))
      p->slave.flags |= DESC_SLAVE_IDENTIFICATION;
    else
      Report(p, atts[0], atts[1], ECAT_XML_ERR_VALUE);
    /* The scan ends at the first "Value", good or bad, so the report below is reached only when
       the attribute is absent. */
    return;
  }
  Report(p, "Identification", "", ECAT_XML_ERR_MISSING_ATTRIBUTE);
}

static void ReadPdoAttributes(P* p, const char** atts) {
  static const AttrSpec kAttrs[] = {
      A("Fixed", CV_FLAG, DescRxTxPdo, fixed, 0),
      A("Mandatory", CV_FLAG, DescRxTxPdo, mandatory, 0),
      A("Virtual", CV_FLAG, DescRxTxPdo, isVirtual, 0),
      A("Sm", CV_U32, DescRxTxPdo, sm, 0),
      A("Su", CV_U32, DescRxTxPdo, su, 0),
      A("PdoOrder", CV_U32, DescRxTxPdo, pdoOrder, 0),
      A("OSFac", CV_U32, DescRxTxPdo, osFac, 0),
      A("OSMin", CV_U32, DescRxTxPdo, osMin, 0),
      A("OSMax", CV_U32, DescRxTxPdo, osMax, 0),
      A("OSIndexInc", CV_U32, DescRxTxPdo, osIndexInc, 0),
  };
  /* The record is passed without flags, so fields without an attribute keep what OpenSection put
     there. A value that does not convert ends the scan. */
  ReadAttributes(p, atts, kAttrs, COUNT(kAttrs), &p->pdo, NULL, 1);
}

/* The mapping pair of a MappingOutputs "Variable", appended to the
 * enclosing variable. */
static void ReadMappingPair(P* p, const char** atts) {
  const char* size = NULL;
  const char* offs = NULL;
  for (; atts && atts[0]; atts += 2) {
    if (!size && strcmp(atts[0], "BitSize") == 0) size = atts[1];
    if (!offs && strcmp(atts[0], "BitOffs") == 0) offs = atts[1];
  }
  if (!size || !offs) {
    Report(p, "Variable", "", ECAT_XML_ERR_MISSING_ATTRIBUTE);
    return;
  }
  /* Filled completely before the variable is touched, so a bad second number does not leave half a
     pair behind. */
  DescMappingPair pair;
  if (!EcatXmlStrToDword(size, &pair.bitSize)) {
    Report(p, "BitSize", size, ECAT_XML_ERR_VALUE);
    return;
  }
  if (!EcatXmlStrToDword(offs, &pair.bitOffs)) {
    Report(p, "BitOffs", offs, ECAT_XML_ERR_VALUE);
    return;
  }
  DescVariable* v = &p->var;
  if (v->mappingCount == MAX_LIST) {
    Report(p, "Variable", "", ECAT_XML_ERR_ALLOC);
    return;
  }
  /* A single pair is stored inside the record and needs no allocation. */
  if (v->mappingCount == 0) {
    v->mapping = pair;
  } else {
    /* From the second pair on, all pairs live in the array. */
    if (v->mappingCount == 1) {
      v->mappings = (DescMappingPair*)EcatMalloc(4u * sizeof pair);
      if (v->mappings) v->mappings[0] = v->mapping;
    } else if (!GrowFor((void**)&v->mappings, v->mappingCount, sizeof pair)) {
      Report(p, "Variable", "", ECAT_XML_ERR_ALLOC);
      return;
    }
    /* Covers the allocation for the second pair. The count stays at 1 and the first pair remains
       usable in its inline place. */
    if (!v->mappings) {
      Report(p, "Variable", "", ECAT_XML_ERR_ALLOC);
      return;
    }
    v->mappings[v->mappingCount] = pair;
  }
  ++v->mappingCount;
}

static void OpenEntry(P* p) {
  DescRxTxPdo* d = &p->pdo;
  /* Reset before anything can fail, so parameters of a refused entry are dropped by SetEntry and
     do not land in the previous entry. */
  p->entryIndex = -1;
  if (d->entryCount == MAX_LIST) {
    Report(p, "Entry", "", ECAT_XML_ERR_ALLOC);
    return;
  }
  if (!GrowFor((void**)&d->entries, d->entryCount, sizeof *d->entries)) {
    Report(p, "Entry", "", ECAT_XML_ERR_NO_MEMORY);
    return;
  }
  /* Fresh array space is not cleared, and SetField would otherwise free whatever happened to be in
     the string pointers. */
  memset(&d->entries[d->entryCount], 0, sizeof *d->entries);
  p->entryIndex = d->entryCount++;
}

/* -------------------------------------------------------------- sections */

static void StartCb(P* p, EcatXmlStartCb cb) {
  if (cb) cb(p->user);
}

/* Clears the section's record, reads its attributes, then calls the start callback. The clearing
   has to come first, since it would erase what the attributes set. Sections without a case, such
   as Info or InitCmds, need no preparation. */
static void OpenSection(P* p, uint8_t id, const char** atts) {
  static const AttrSpec kFrameAttrs[] = {
      A("Type", CV_U16, DescFrame, type, DESC_FRAME_TYPE),
      A("CycleTimeFactor", CV_U16, DescFrame, cycleTimeFactor, DESC_FRAME_CYCLE_TIME_FACTOR),
      A("CycleTimeShiftFactor", CV_U16, DescFrame, cycleTimeShiftFactor,
        DESC_FRAME_CYCLE_TIME_SHIFT_FACTOR),
  };
  static const AttrSpec kCoEAttrs[] = {A("CompleteAccess", CV_FLAG01, DescCanInitCmd, completeAccess, 0)};
  static const AttrSpec kAoEAttrs[] = {A("Fixed", CV_FLAG, DescAoEInitCmd, fixed, 0)};
  static const AttrSpec kSoEAttrs[] = {A("Fixed", CV_FLAG, DescSoEInitCmd, fixed, 0)};
  switch (id) {
    case SEC_MASTER:
      memset(&p->master, 0, sizeof p->master);
      StartCb(p, p->h.masterStart);
      break;
    case SEC_SLAVE:
      memset(&p->slave, 0, sizeof p->slave);
      ReadSlaveAttributes(p, atts);
      StartCb(p, p->h.slaveStart);
      break;
    case SEC_IDENTIFICATION:
      ReadIdentificationAttributes(p, atts);
      break;
    case SEC_PROCESSDATA:
      memset(&p->pd, 0, sizeof p->pd);
      StartCb(p, p->h.pdStart);
      break;
    case SEC_RXPDO:
    case SEC_TXPDO:
      memset(&p->pdo, 0, sizeof p->pdo);
      /* Lets the owner tell a missing "Sm" attribute from an explicit sync manager 0; it must be
         set before the attributes are read. */
      p->pdo.sm = DESC_PDO_NO_SM;
      p->entryIndex = -1;
      ReadPdoAttributes(p, atts);
      if (p->h.pdoStart) p->h.pdoStart(p->user, id == SEC_RXPDO);
      break;
    case SEC_ENTRY:
      OpenEntry(p);
      break;
    case SEC_INITCMD:
      memset(&p->initCmd, 0, sizeof p->initCmd);
      StartCb(p, p->h.initCmdStart);
      break;
    case SEC_HOTCONNECT:
      p->hc.groupMemberCnt = 0;
      StartCb(p, p->h.hcStart);
      break;
    case SEC_IDENTIFYCMD:
      memset(&p->identifyCmd, 0, sizeof p->identifyCmd);
      StartCb(p, p->h.identifyStart);
      break;
    case SEC_CYCLIC: /* kept across Cyclic sections of one document */
      StartCb(p, p->h.cyclicStart);
      break;
    case SEC_FRAME:
      memset(&p->frame, 0, sizeof p->frame);
      /* The same three values may also come as child elements. These are read later and overwrite
         the attributes, as the frame table uses RL_OVERWRITE. */
      ReadAttributes(p, atts, kFrameAttrs, COUNT(kFrameAttrs), &p->frame, &p->frame.flags, 0);
      StartCb(p, p->h.frameStart);
      break;
    case SEC_CMD:
      memset(&p->cmd, 0, sizeof p->cmd);
      StartCb(p, p->h.cmdStart);
      break;
    case SEC_PROCESSIMAGE:
      memset(&p->pi, 0, sizeof p->pi);
      StartCb(p, p->h.piStart);
      break;
    case SEC_INPUTS:
      StartCb(p, p->h.inputsStart);
      break;
    case SEC_OUTPUTS:
      StartCb(p, p->h.outputsStart);
      break;
    case SEC_VARIABLE:
      memset(&p->var, 0, sizeof p->var);
      StartCb(p, p->h.varStart);
      break;
    case SEC_MAPPINGOUTPUTS:
      StartCb(p, p->h.mapStart);
      break;
    case SEC_COPYINFO:
      memset(&p->copyInfo, 0, sizeof p->copyInfo);
      StartCb(p, p->h.copyStart);
      break;
    case SEC_MAILBOX:
      memset(&p->mbx, 0, sizeof p->mbx);
      StartCb(p, p->h.mbxStart);
      break;
    case SEC_COE_INITCMD:
      memset(&p->coe, 0, sizeof p->coe);
      ReadAttributes(p, atts, kCoEAttrs, COUNT(kCoEAttrs), &p->coe, NULL, 0);
      StartCb(p, p->h.coeStart);
      break;
    case SEC_EOE_INITCMD:
      memset(&p->eoe, 0, sizeof p->eoe);
      StartCb(p, p->h.eoeStart);
      break;
    case SEC_AOE_INITCMD:
      memset(&p->aoe, 0, sizeof p->aoe);
      ReadAttributes(p, atts, kAoEAttrs, COUNT(kAoEAttrs), &p->aoe, NULL, 0);
      StartCb(p, p->h.aoeStart);
      break;
    case SEC_SOE_INITCMD:
      memset(&p->soe, 0, sizeof p->soe);
      ReadAttributes(p, atts, kSoEAttrs, COUNT(kSoEAttrs), &p->soe, NULL, 0);
      StartCb(p, p->h.soeStart);
      break;
    case SEC_USER:
      memset(&p->userDesc, 0, sizeof p->userDesc);
      StartCb(p, p->h.userStart);
      break;
    default:
      if (id >= SEC_SM0 && id <= SEC_SM3) {
        memset(&p->sm, 0, sizeof p->sm);
        StartCb(p, p->h.smStart);
      }
      break;
  }
}

/* Releases everything the record owns and clears it, so the end callback must copy what it wants
   to keep. */
static void FreeInitCmdOwn(DescInitCmd* d) {
  FreeStr(&d->comment);
  FreeBytes(&d->data);
  FreeBytes(&d->validateData);
  FreeBytes(&d->validateMask);
  memset(d, 0, sizeof *d);
}

/* The head lies inside the record described by desc and size, so its comment has to be freed
   before the record is cleared. */
static void FreeMbxCmdOwn(DescMbxInitCmdHead* head, uint8_t** data, void* desc, size_t size) {
  FreeStr(&head->comment);
  FreeBytes(data);
  memset(desc, 0, size);
}

/* Calls the section's end callback, then releases what the reader owns. When
 * no callback took the owner's part, it is released as well. */
static void CloseSection(P* p, uint8_t id) {
  Handlers* h = &p->h;
  void* u = p->user;
  switch (id) {
    case SEC_MASTER:
      if (h->masterEnd) h->masterEnd(u, &p->master);
      FreeStr(&p->master.name);
      break;
    case SEC_SLAVE:
      /* With a callback, only the name is still released here; the other allocations become the
         callback's responsibility. The memset then drops the reader's pointers to them, so they
         cannot be used or freed a second time. */
      if (h->slaveEnd)
        h->slaveEnd(u, &p->slave);
      else
        EcatDescSlaveFreeOwned(&p->slave);
      FreeStr(&p->slave.name);
      memset(&p->slave, 0, sizeof p->slave);
      break;
    case SEC_PROCESSDATA:
      if (h->pdEnd) h->pdEnd(u, &p->pd);
      break;
    case SEC_RXPDO:
    case SEC_TXPDO:
      /* The callback takes over the whole record here, including the entries and the exclude list;
         nothing of it is freed afterwards. */
      if (h->pdoEnd)
        h->pdoEnd(u, id == SEC_RXPDO, &p->pdo);
      else
        EcatDescRxTxPdoFreeOwned(&p->pdo);
      memset(&p->pdo, 0, sizeof p->pdo);
      p->entryIndex = -1;
      break;
    case SEC_ENTRY:
      p->entryIndex = -1;
      break;
    case SEC_INITCMD:
      if (h->initCmdEnd) h->initCmdEnd(u, &p->initCmd);
      FreeInitCmdOwn(&p->initCmd);
      break;
    case SEC_HOTCONNECT:
      if (h->hcEnd) h->hcEnd(u, &p->hc);
      break;
    case SEC_IDENTIFYCMD:
      if (h->identifyEnd) h->identifyEnd(u, &p->identifyCmd);
      FreeInitCmdOwn(&p->identifyCmd);
      break;
    case SEC_CYCLIC:
      if (h->cyclicEnd) h->cyclicEnd(u, &p->cyclic);
      break;
    case SEC_FRAME:
      if (h->frameEnd) h->frameEnd(u, &p->frame);
      break;
    case SEC_CMD:
      /* Owner addresses pass to the callback, whereas the comment and the four default data
         buffers are freed below once it has returned. The memset removes the pointer that was
         handed over. */
      if (h->cmdEnd)
        h->cmdEnd(u, &p->cmd);
      else
        EcatDescCyclicCmdFreeOwned(&p->cmd);
      FreeStr(&p->cmd.comment);
      FreeBytes(&p->cmd.inputDefaultData);
      FreeBytes(&p->cmd.outputDefaultData);
      FreeBytes(&p->cmd.inputDefaultDataMask);
      FreeBytes(&p->cmd.outputDefaultDataMask);
      memset(&p->cmd, 0, sizeof p->cmd);
      break;
    case SEC_PROCESSIMAGE:
      if (h->piEnd) h->piEnd(u, &p->pi);
      break;
    case SEC_INPUTS:
      if (h->inputsEnd) h->inputsEnd(u);
      break;
    case SEC_OUTPUTS:
      if (h->outputsEnd) h->outputsEnd(u);
      break;
    case SEC_VARIABLE:
      /* The callback takes over the mapping array but not the two strings, which live only until
         it returns. */
      if (h->varEnd)
        h->varEnd(u, &p->var);
      else
        EcatDescVariableFreeOwned(&p->var);
      FreeStr(&p->var.name);
      FreeStr(&p->var.comment);
      memset(&p->var, 0, sizeof p->var);
      break;
    case SEC_MAPPINGOUTPUTS:
      /* Passes the enclosing variable, which is still open: its strings and mappings stay in place
         until the Variable section itself closes. */
      if (h->mapEnd) h->mapEnd(u, &p->var);
      break;
    case SEC_COPYINFO:
      if (h->copyEnd) h->copyEnd(u, &p->copyInfo);
      break;
    case SEC_MAILBOX:
      if (h->mbxEnd) h->mbxEnd(u, &p->mbx);
      break;
    case SEC_COE_INITCMD:
      if (h->coeEnd) h->coeEnd(u, &p->coe);
      FreeMbxCmdOwn(&p->coe.head, &p->coe.data, &p->coe, sizeof p->coe);
      break;
    case SEC_EOE_INITCMD:
      if (h->eoeEnd) h->eoeEnd(u, &p->eoe);
      FreeMbxCmdOwn(&p->eoe.head, &p->eoe.data, &p->eoe, sizeof p->eoe);
      break;
    case SEC_AOE_INITCMD:
      if (h->aoeEnd) h->aoeEnd(u, &p->aoe);
      FreeMbxCmdOwn(&p->aoe.head, &p->aoe.data, &p->aoe, sizeof p->aoe);
      break;
    case SEC_SOE_INITCMD:
      if (h->soeEnd) h->soeEnd(u, &p->soe);
      FreeMbxCmdOwn(&p->soe.head, &p->soe.data, &p->soe, sizeof p->soe);
      break;
    case SEC_USER:
      if (h->userEnd) h->userEnd(u, &p->userDesc);
      /* The password is valid only during the callback. It has to be wiped before FreeStr, which
         releases the memory as it is. */
      if (p->userDesc.password) Wipe(p->userDesc.password, strlen(p->userDesc.password));
      FreeStr(&p->userDesc.password);
      FreeStr(&p->userDesc.name);
      memset(&p->userDesc, 0, sizeof p->userDesc);
      break;
    default:
      if (id >= SEC_SM0 && id <= SEC_SM3) {
        /* The index handed over is 0 to 3. With a callback the list of PDO indices becomes its
           property; otherwise it is released here. */
        if (h->smEnd)
          h->smEnd(u, &p->sm, (uint32_t)(id - SEC_SM0));
        else
          EcatDescSyncMgrSettingsFreeOwned(&p->sm);
        memset(&p->sm, 0, sizeof p->sm);
      }
      break;
  }
}

/* ------------------------------------------------------------ the stream */

static const struct {
  /* The grammar of the document as parent and child pairs. A name is looked up only below its
     parent, so "InitCmds" can lead to five different sections. No section may be reachable from
     itself, because each kind has just one record in the parser. */
  uint8_t parent;
  uint8_t id;
  const char* name;
} kChildren[] = {
    {SEC_ROOT, SEC_ECATCONFIG, "EtherCATConfig"},
    {SEC_ECATCONFIG, SEC_CONFIG, "Config"},
    {SEC_CONFIG, SEC_MASTER, "Master"},
    {SEC_CONFIG, SEC_SLAVE, "Slave"},
    {SEC_CONFIG, SEC_CYCLIC, "Cyclic"},
    {SEC_CONFIG, SEC_PROCESSIMAGE, "ProcessImage"},
    {SEC_CONFIG, SEC_USERS, "Users"},
    {SEC_SLAVE, SEC_INFO, "Info"},
    {SEC_INFO, SEC_IDENTIFICATION, "Identification"},
    {SEC_SLAVE, SEC_PROCESSDATA, "ProcessData"},
    {SEC_PROCESSDATA, SEC_SM0, "Sm0"},
    {SEC_PROCESSDATA, SEC_SM0 + 1, "Sm1"},
    {SEC_PROCESSDATA, SEC_SM0 + 2, "Sm2"},
    {SEC_PROCESSDATA, SEC_SM3, "Sm3"},
    {SEC_PROCESSDATA, SEC_RXPDO, "RxPdo"},
    {SEC_PROCESSDATA, SEC_TXPDO, "TxPdo"},
    {SEC_RXPDO, SEC_ENTRY, "Entry"},
    {SEC_TXPDO, SEC_ENTRY, "Entry"},
    {SEC_MASTER, SEC_INITCMDS, "InitCmds"},
    {SEC_SLAVE, SEC_INITCMDS, "InitCmds"},
    {SEC_INITCMDS, SEC_INITCMD, "InitCmd"},
    {SEC_SLAVE, SEC_HOTCONNECT, "HotConnect"},
    {SEC_HOTCONNECT, SEC_IDENTIFYCMD, "IdentifyCmd"},
    {SEC_CYCLIC, SEC_CYCLETIME, "CycleTime"},
    {SEC_CYCLIC, SEC_FRAME, "Frame"},
    {SEC_FRAME, SEC_CMD, "Cmd"},
    {SEC_CMD, SEC_COPYINFOS, "CopyInfos"},
    {SEC_COPYINFOS, SEC_COPYINFO, "CopyInfo"},
    {SEC_PROCESSIMAGE, SEC_INPUTS, "Inputs"},
    {SEC_PROCESSIMAGE, SEC_OUTPUTS, "Outputs"},
    {SEC_INPUTS, SEC_VARIABLE, "Variable"},
    {SEC_OUTPUTS, SEC_VARIABLE, "Variable"},
    {SEC_VARIABLE, SEC_MAPPINGOUTPUTS, "MappingOutputs"},
    {SEC_SLAVE, SEC_MAILBOX, "Mailbox"},
    {SEC_MAILBOX, SEC_COE, "CoE"},
    {SEC_COE, SEC_COE_INITCMDS, "InitCmds"},
    {SEC_COE_INITCMDS, SEC_COE_INITCMD, "InitCmd"},
    {SEC_MAILBOX, SEC_EOE, "EoE"},
    {SEC_EOE, SEC_EOE_INITCMDS, "InitCmds"},
    {SEC_EOE_INITCMDS, SEC_EOE_INITCMD, "InitCmd"},
    {SEC_MAILBOX, SEC_AOE, "AoE"},
    {SEC_AOE, SEC_AOE_INITCMDS, "InitCmds"},
    {SEC_AOE_INITCMDS, SEC_AOE_INITCMD, "InitCmd"},
    {SEC_MAILBOX, SEC_SOE, "SoE"},
    {SEC_SOE, SEC_SOE_INITCMDS, "InitCmds"},
    {SEC_SOE_INITCMDS, SEC_SOE_INITCMD, "InitCmd"},
    {SEC_USERS, SEC_USER, "User"},
};

/* Returns 0 when the parent has no such child section; the element may then still be a parameter. */
static uint8_t FindChild(uint8_t parent, const char* name) {
  for (size_t i = 0; i < COUNT(kChildren); ++i)
    if (kChildren[i].parent == parent && strcmp(kChildren[i].name, name) == 0)
      return kChildren[i].id;
  return 0;
}

/* Decides the fate of an element that is not a child section. Below Master it is collected as a
   parameter, and reported there if its path is unknown; below Config or Users, which take none, it
   goes to the unknown element callbacks. */
static int AcceptsParameters(uint8_t id) {
  switch (id) {
    case SEC_ECATCONFIG:
    case SEC_INITCMD:
    case SEC_HOTCONNECT:
    case SEC_IDENTIFYCMD:
    case SEC_FRAME:
    case SEC_CMD:
    case SEC_INPUTS:
    case SEC_OUTPUTS:
    case SEC_VARIABLE:
    case SEC_COPYINFO:
    case SEC_MAILBOX:
    case SEC_COE_INITCMD:
    case SEC_EOE_INITCMD:
    case SEC_AOE_INITCMD:
    case SEC_SOE_INITCMD:
    case SEC_USER:
    /* Lets parameters nest, which is how paths such as "Validate/Data" come about. */
    case SEC_PARAM:
      return 1;
    default:
      return id >= SEC_MASTER && id <= SEC_ENTRY;
  }
}

/* Levels beyond the recorded range count as unknown, so ids is not read past its end. */
static uint8_t CurrentId(const P* p) {
  return p->level <= MAX_LEVEL ? p->ids[p->level] : (uint8_t)SEC_UNKNOWN;
}

/* Empties the value but keeps the buffer. Only the used length needs clearing, as the bytes behind
   it are already zero. */
static void WipeValue(P* p) {
  if (p->value) memset(p->value, 0, p->valueLen);
  p->valueLen = 0;
  p->valueFailed = 0;
}

static void AppendValue(P* p, const char* s, size_t len) {
  if (p->valueFailed) return;
  /* Skips the line breaks and indentation in front of a value. Blanks within it or at its end are
     kept, as is everything inside CDATA. Expat may deliver one text in several pieces, so the test
     is on the length collected so far. */
  if (p->valueLen == 0 && !p->cdata) {
    while (len && IsBlank(*s)) {
      ++s;
      --len;
    }
  }
  if (!len) return;
  /* Asks for one byte more than the text, for the terminator. The subtraction cannot wrap, because
     valueLen does not exceed the capacity. */
  if (len >= p->valueCap - p->valueLen) {
    /* Capacity grows in 256-byte steps, by at least half of itself so that a
     * long value arriving in small pieces is not copied over and over. */
    size_t cap = p->valueCap;
    size_t next = 0;
    /* If the sizes below could overflow, next stays 0 and the case is treated like a failed
       allocation. */
    if (cap <= SIZE_MAX / 2u - 512u && len <= SIZE_MAX - cap - 1u - 512u) {
      /* The first 5 bytes give (5 + 0 + 1) / 256 * 256 + 256 = 256. With a capacity of 1,024 and
         10 more bytes this line gives 1,280, but the growth by half gives 1,536, and the larger
         one is used. */
      next = (len + cap + 1u) / 256u * 256u + 256u;
      size_t half = (cap + cap / 2u + 255u) / 256u * 256u;
      if (next < half) next = half;
    }
    /* Moved by hand: the old block is wiped, it may hold a password. */
    char* grown = next ? (char*)EcatMalloc(next) : NULL;
    if (grown && p->value) {
      memcpy(grown, p->value, cap);
      Wipe(p->value, cap);
      EcatFree(p->value);
    }
    if (!grown) {
      /* The value is incomplete: drop it and fail the load. */
      WipeValue(p);
      /* Has to follow WipeValue, which resets this flag. The old buffer stays with the parser for
         later values. */
      p->valueFailed = 1;
      Report(p, p->path, "", ECAT_XML_ERR_ALLOC);
      EcatXmlSetErrorCodeInternal(p, ECAT_E_NOMEMORY);
      return;
    }
    /* Keeps the rule that bytes behind the value are zero, on which WipeValue relies. */
    memset(grown + cap, 0, next - cap);
    p->value = grown;
    p->valueCap = next;
  }
  memcpy(p->value + p->valueLen, s, len);
  p->valueLen += len;
  p->value[p->valueLen] = '\0';
}

static void UnknownStart(P* p, const char* name, const char** atts) {
  if (p->h.unknownStart) p->h.unknownStart(p->user, name, atts, Line(p), Column(p));
}

/* The level rises even when it can no longer be recorded, so that each end tag has a level to
   remove. */
static void Push(P* p, uint8_t id) {
  ++p->level;
  if (p->level <= MAX_LEVEL) p->ids[p->level] = id;
}

/* The tag being reported, where it lies in the whole document. */
static void ObserveElement(P* p, const char* name, int isStart) {
  if (p->h.element)
    p->h.element(p->user, name, isStart, (long long)XML_GetCurrentByteIndex(p->xml),
                 XML_GetCurrentByteCount(p->xml));
}

static void XMLCALL OnStart(void* ud, const XML_Char* name, const XML_Char** atts) {
  P* p = (P*)ud;
  /* Comes before any other handling, so the observer also sees elements that are refused or
     unknown. */
  ObserveElement(p, name, 1);
  /* Inside a refused element only the depth matters, so that the matching end tag is recognised. */
  if (p->silentFrom) {
    ++p->level;
    return;
  }
  uint8_t cur = CurrentId(p);
  if (p->level >= MAX_LEVEL) { /* deeper levels are not recorded */
    Push(p, SEC_UNKNOWN);
    UnknownStart(p, name, atts);
    return;
  }
  uint8_t child = FindChild(cur, name);
  /* With Cyclic at level 3, the section takes level 4 and its parameter level 5; CloseTop removes
     both at the one end tag. Near the depth limit, where two levels no longer fit, the element
     ends up as unknown, because Cyclic takes no parameters. */
  if (child == SEC_CYCLETIME && p->level + 2u <= MAX_LEVEL) {
    /* "CycleTime" is a section and its own parameter: two levels. */
    Push(p, SEC_CYCLETIME);
    Push(p, SEC_PARAM);
    memcpy(p->path, "CycleTime", sizeof "CycleTime");
    p->pathLen = sizeof "CycleTime" - 1u;
    WipeValue(p);
    return;
  }
  if (child && child != SEC_CYCLETIME) {
    /* The level is raised before the start callback runs, and CloseTop lowers it after the end
       callback, so both see the same level for a section. */
    Push(p, child);
    OpenSection(p, child, atts);
    return;
  }
  /* Its attributes are all that is needed. The element is marked as refused so that anything
     inside it is skipped, and its own end tag does not close the enclosing variable. */
  if (cur == SEC_MAPPINGOUTPUTS && strcmp(name, "Variable") == 0) {
    Push(p, SEC_SILENT);
    p->silentFrom = p->level;
    ReadMappingPair(p, atts);
    return;
  }
  if (AcceptsParameters(cur)) {
    size_t n = strlen(name);
    /* A parameter inside a parameter extends the path, any other one starts a new path. With "DC"
       open, ReferenceClock gets keep = 2 + 1 = 3 and a path length of 3 + 14 = 17. */
    size_t keep = cur == SEC_PARAM ? p->pathLen + 1u : 0u;
    /* Testing the name alone first keeps the sum small, and a total of 255 still leaves room for
       the terminator. A path that is too long is reported, and the element is skipped with all its
       content. */
    if (n > MAX_PATH || keep + n > MAX_PATH) {
      Report(p, name, "", ECAT_XML_ERR_UNKNOWN_PARAM);
      Push(p, SEC_SILENT);
      p->silentFrom = p->level;
      return;
    }
    if (keep) p->path[p->pathLen] = '/';
    memcpy(p->path + keep, name, n + 1u);
    p->pathLen = keep + n;
    /* Text of the parent before this child is not part of the child's value. */
    WipeValue(p);
    Push(p, SEC_PARAM);
    /* Attributes on the children of an Entry are taken as parameters of the entry itself, under
       the attribute's own name. Empty ones are skipped, just as empty elements are. */
    if (cur == SEC_ENTRY)
      for (; atts && atts[0]; atts += 2)
        if (atts[1][0]) SetEntry(p, atts[0], atts[1]);
    return;
  }
  Push(p, SEC_UNKNOWN);
  UnknownStart(p, name, atts);
}

static void EndParameter(P* p) {
  /* An empty element sets nothing, except an empty password: that is a
   * password of its own (none), not a missing one. */
  const int emptyPassword = !p->valueLen && IsPasswordName(p->path);
  if (!p->closing && !p->valueFailed && p->pathLen && (p->valueLen || emptyPassword)) {
    /* Walks down past all open parameter levels to the section they belong to: for DC/ShiftTime,
       from ShiftTime past DC to Slave. */
    uint32_t i = p->level - 1u;
    while (i > 0 && p->ids[i] == SEC_PARAM) --i;
    /* The buffer may still be NULL if no text has arrived yet, so an empty password is passed as
       an empty string. */
    SetParameter(p, p->ids[i], p->path, p->valueLen ? p->value : "");
  }
  /* Takes the finished element off the path, "DC/ShiftTime" becoming "DC", so that the next
     sibling is joined to the parent. A path of one component stays as it is; the next parameter of
     the section overwrites it. */
  char* slash = strrchr(p->path, '/');
  if (slash) {
    *slash = '\0';
    p->pathLen = (size_t)(slash - p->path);
  }
  WipeValue(p);
}

/* Undoes one start tag. It serves real end tags as well as EcatXmlParserFree, which uses it for
   elements left open. */
static void CloseTop(P* p, const char* name) {
  if (p->level == 0) return;
  if (p->silentFrom) {
    /* Compared before the level is lowered: only the end of the refused element itself ends the
       silence, not that of an element inside it. */
    if (p->level == p->silentFrom) p->silentFrom = 0;
    --p->level;
    return;
  }
  uint8_t id = CurrentId(p);
  if (id == SEC_UNKNOWN) {
    if (p->h.unknownEnd) p->h.unknownEnd(p->user, name);
  } else if (id == SEC_PARAM) {
    EndParameter(p);
    /* Removes the extra level that OnStart added for CycleTime. A parameter nested inside
       CycleTime has another parameter below it on the stack, so it does not trigger this. */
    if (p->ids[p->level - 1u] == SEC_CYCLETIME) --p->level;
  } else {
    CloseSection(p, id);
  }
  --p->level;
}

static void XMLCALL OnEnd(void* ud, const XML_Char* name) {
  P* p = (P*)ud;
  ObserveElement(p, name, 0);
  CloseTop(p, name);
}

static void XMLCALL OnText(void* ud, const XML_Char* s, int len) {
  P* p = (P*)ud;
  /* Text of refused elements reaches neither a value nor the character data callback. */
  if (len <= 0 || p->silentFrom) return;
  if (CurrentId(p) == SEC_PARAM)
    AppendValue(p, s, (size_t)len);
  else if (p->h.charData)
    p->h.charData(p->user, s, len);
}

static void XMLCALL OnCdataStart(void* ud) { ((P*)ud)->cdata = 1; }
static void XMLCALL OnCdataEnd(void* ud) { ((P*)ud)->cdata = 0; }

/* ------------------------------------------------------------- interface */

EcatXmlParser* EcatXmlParserCreate(const char* encoding) {
  P* p = (P*)EcatMalloc(sizeof *p);
  if (!p) return NULL;
  /* Zeroing also puts SEC_ROOT into ids[0], so the first start tag is looked up as a child of the
     document. */
  memset(p, 0, sizeof *p);
  static const XML_Memory_Handling_Suite kSuite = {
      EcatXmlParserMemSuiteMalloc, EcatXmlParserMemSuiteRealloc, EcatXmlParserMemSuiteFree};
  p->xml = XML_ParserCreate_MM(encoding, &kSuite, NULL);
  if (!p->xml) {
    EcatFree(p);
    return NULL;
  }
  /* Zero would be a valid index, so "no entry" has to be set explicitly. */
  p->entryIndex = -1;
  XML_SetUserData(p->xml, p);
  XML_SetElementHandler(p->xml, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p->xml, OnText);
  XML_SetCdataSectionHandler(p->xml, OnCdataStart, OnCdataEnd);
  return p;
}

/* Feeds one piece of the document; final marks the last. A result of 1 speaks only for expat: a
   lack of memory recorded through EcatXmlSetErrorCodeInternal does not stop parsing and has to be
   queried separately. */
int EcatXmlParse(EcatXmlParser* p, const char* text, int length, int final) {
  if (!p) return 0;
  return XML_Parse(p->xml, text, length, final) == XML_STATUS_OK ? 1 : 0;
}

/* End callbacks still run for sections that are open, so the user data must stay valid until this
   returns. Closing the sections is also what releases the strings and arrays held by their
   records. */
void EcatXmlParserFree(EcatXmlParser* p) {
  if (!p) return;
  if (p->level > 0) Report(p, ECAT_XML_UNCLOSED_TAGS, "", ECAT_XML_ERR_STRUCTURE);
  /* Close innermost first, as end tags would; values still being read are
   * incomplete and are not delivered. */
  p->closing = 1;
  while (p->level > 0) CloseTop(p, "");
  /* The full capacity is wiped here, since the block goes back to the allocator. */
  if (p->value) Wipe(p->value, p->valueCap);
  EcatFree(p->value);
  /* Comes after the closing loop, because reports made there still ask expat for the position. */
  XML_ParserFree(p->xml);
  EcatFree(p);
}

/* This is expat's code; the reader's own is available from EcatXmlGetErrorCodeInternal. */
int EcatXmlGetErrorCode(EcatXmlParser* p) { return p ? (int)XML_GetErrorCode(p->xml) : -1; }

const char* EcatXmlGetErrorString(int code) {
  /* Expat returns NULL for codes it does not know; callers get an empty string instead. */
  const XML_LChar* s = XML_ErrorString((enum XML_Error)code);
  return s ? s : "";
}

long EcatXmlGetCurrentLineNumber(EcatXmlParser* p) { return p ? Line(p) : -1; }
long EcatXmlGetCurrentColumnNumber(EcatXmlParser* p) { return p ? Column(p) : -1; }

/* A later call replaces an earlier code, so the last failure is the one that remains. */
void EcatXmlSetErrorCodeInternal(EcatXmlParser* p, uint32_t code) {
  if (!p) return;
  p->errCode = code;
  p->errLine = Line(p);
  p->errColumn = Column(p);
}

void EcatXmlResetErrorCodeInternal(EcatXmlParser* p) {
  if (!p) return;
  p->errCode = 0;
  p->errLine = 0;
  p->errColumn = 0;
}

/* Each output pointer may be NULL. Without a parser the answer is code 0 at position -1, -1. */
void EcatXmlGetErrorCodeInternal(EcatXmlParser* p, uint32_t* code, long* line, long* column) {
  if (code) *code = p ? p->errCode : 0;
  if (line) *line = p ? p->errLine : -1;
  if (column) *column = p ? p->errColumn : -1;
}

void EcatXmlSetUserData(EcatXmlParser* p, void* user) {
  if (p) p->user = user;
}
void* EcatXmlGetUserData(EcatXmlParser* p) { return p ? p->user : NULL; }
uint32_t EcatXmlParserGetLevel(EcatXmlParser* p) { return p ? p->level : 0; }

/* Generates a setter that always replaces both callbacks of a pair; passing NULL removes one.
   Removing an end callback also changes ownership, as CloseSection then releases the record's
   contents itself. */
#define HANDLERS(fn, Start, End, s, e) \
  void fn(EcatXmlParser* p, Start start, End end) { \
    if (!p) return;                                   \
    p->h.s = start;                                   \
    p->h.e = end;                                     \
  }

/* The types must match the members of Handlers named last in each line, since the macro simply
   assigns them. */
HANDLERS(EcatXmlSetMasterHandlers, EcatXmlStartCb, EcatXmlMasterEndCb, masterStart, masterEnd)
HANDLERS(EcatXmlSetSlaveHandlers, EcatXmlStartCb, EcatXmlSlaveEndCb, slaveStart, slaveEnd)
HANDLERS(EcatXmlSetProcessDataHandlers, EcatXmlStartCb, EcatXmlProcessDataEndCb, pdStart, pdEnd)
HANDLERS(EcatXmlSetSyncMgrSettingsHandlers, EcatXmlStartCb, EcatXmlSyncMgrEndCb, smStart, smEnd)
HANDLERS(EcatXmlSetRxTxPdoHandlers, EcatXmlRxTxPdoStartCb, EcatXmlRxTxPdoEndCb, pdoStart, pdoEnd)
HANDLERS(EcatXmlSetMailboxHandlers, EcatXmlStartCb, EcatXmlMailboxEndCb, mbxStart, mbxEnd)
HANDLERS(EcatXmlSetCoEInitCmdHandlers, EcatXmlStartCb, EcatXmlCoEInitCmdEndCb, coeStart, coeEnd)
HANDLERS(EcatXmlSetEoEInitCmdHandlers, EcatXmlStartCb, EcatXmlEoEInitCmdEndCb, eoeStart, eoeEnd)
HANDLERS(EcatXmlSetAoEInitCmdHandlers, EcatXmlStartCb, EcatXmlAoEInitCmdEndCb, aoeStart, aoeEnd)
HANDLERS(EcatXmlSetSoEInitCmdHandlers, EcatXmlStartCb, EcatXmlSoEInitCmdEndCb, soeStart, soeEnd)
HANDLERS(EcatXmlSetCyclicHandlers, EcatXmlStartCb, EcatXmlCyclicEndCb, cyclicStart, cyclicEnd)
HANDLERS(EcatXmlSetFrameHandlers, EcatXmlStartCb, EcatXmlFrameEndCb, frameStart, frameEnd)
HANDLERS(EcatXmlSetCyclicCmdHandlers, EcatXmlStartCb, EcatXmlCyclicCmdEndCb, cmdStart, cmdEnd)
HANDLERS(EcatXmlSetInitCmdHandlers, EcatXmlStartCb, EcatXmlInitCmdEndCb, initCmdStart, initCmdEnd)
HANDLERS(EcatXmlSetHotConnectHandlers, EcatXmlStartCb, EcatXmlHotConnectEndCb, hcStart, hcEnd)
HANDLERS(EcatXmlSetIdentifyCmdHandlers, EcatXmlStartCb, EcatXmlInitCmdEndCb, identifyStart,
         identifyEnd)
HANDLERS(EcatXmlSetProcessImageHandlers, EcatXmlStartCb, EcatXmlProcessImageEndCb, piStart, piEnd)
HANDLERS(EcatXmlSetInputsHandlers, EcatXmlStartCb, EcatXmlPlainEndCb, inputsStart, inputsEnd)
HANDLERS(EcatXmlSetOutputsHandlers, EcatXmlStartCb, EcatXmlPlainEndCb, outputsStart, outputsEnd)
HANDLERS(EcatXmlSetVariableHandlers, EcatXmlStartCb, EcatXmlVariableEndCb, varStart, varEnd)
HANDLERS(EcatXmlSetMappingOutputsHandlers, EcatXmlStartCb, EcatXmlVariableEndCb, mapStart, mapEnd)
HANDLERS(EcatXmlSetCopyInfoHandlers, EcatXmlStartCb, EcatXmlCopyInfoEndCb, copyStart, copyEnd)
HANDLERS(EcatXmlSetUserHandlers, EcatXmlStartCb, EcatXmlUserEndCb, userStart, userEnd)
HANDLERS(EcatXmlSetUnknownElementHandlers, EcatXmlUnknownStartCb, EcatXmlUnknownEndCb,
         unknownStart, unknownEnd)

void EcatXmlSetCRCHandler(EcatXmlParser* p, EcatXmlCrcCb handler) {
  if (p) p->h.crc = handler;
}
void EcatXmlSetErrorHandler(EcatXmlParser* p, EcatXmlErrorCb handler) {
  if (p) p->h.error = handler;
}
void EcatXmlSetUnknownCharacterDataHandler(EcatXmlParser* p, EcatXmlCharDataCb handler) {
  if (p) p->h.charData = handler;
}
void EcatXmlSetElementObserver(EcatXmlParser* p, EcatXmlElementCb handler) {
  if (p) p->h.element = handler;
}
