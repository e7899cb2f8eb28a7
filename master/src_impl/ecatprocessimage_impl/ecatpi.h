/* Named process-image variables. Every ENI ProcessImage Variable and every
 * mapped PDO entry without one becomes a variable: a 16-byte info record
 * (direction, data type, bit size, bit offset) whose address is the
 * variable's handle. The master keeps them three ways: the EcatPi table, which
 * finds a variable by name or by number and lists them with filters; the two
 * plain {bit size, bit offset} lists of the master record, which size the
 * process image and answer the variable-listing functions; and one entry per
 * handle in the object storage (table 1), so that calls given only a handle
 * find its master. Also here: the process-image layouts that shift the
 * configured offsets once after loading.
 *
 * Users: the configuration loader (EcatVariableCreate, EcatMasterAddVariable,
 * EcatMasterCreateProcessImage), the slaves (variables of their PDO entries,
 * the slave-side listing filter), the post-initialisation (layout), the
 * interface (lookups and lists).
 *
 * No lock of its own: the table and the lists change only while a
 * configuration is loaded or cleared, under the master's locks; lookups run on
 * the callers' threads and share nothing writable, so they may run at once. */
#ifndef ECAT_SRC_IMPL_ECATPI_H
#define ECAT_SRC_IMPL_ECATPI_H

#include <stddef.h>
#include <stdint.h>

#include "mprs/include/ecatmprs/ecatdesc.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"

#define ECAT_PI_BUCKETS 10000u
/* Directions of an info record. */
#define ECAT_PI_OUTPUT 0u
#define ECAT_PI_INPUT 1u
/* Kinds of EcatMasterAddVariable. */
#define ECAT_PI_KIND_INPUT 1u
#define ECAT_PI_KIND_OUTPUT 2u
/* Kind flags of the listing. */
#define ECAT_PI_LIST_INPUTS 0x1u
#define ECAT_PI_LIST_OUTPUTS 0x2u
#define ECAT_PI_LIST_PDO_ENTRIES 0x4u /* variables of PDO entries */
#define ECAT_PI_LIST_SLAVE_NAMED 0x8u /* "<slave name>.<more>" */

#ifdef __cplusplus
extern "C" {
#endif

/* The loader's copy of one ENI Variable. Flags: the DESC_VAR_* bits of the
 * fields present. */
typedef struct EcatVariable {
  char* name; /* owned */
  uint32_t dataType;
  uint32_t bitSize;
  uint32_t bitOffset;
  /* MappingOutputs: the one pair inline, or from two on every pair in the
   * owned array. */
  DescMappingPair mapping;
  DescMappingPair* mappings;
  uint16_t mappingCount;
  char* comment; /* owned */
  uint32_t flags;
} EcatVariable;

/* The record clients get copied; its address is the variable handle. */
typedef struct EcatPiVariableInfo {
  uint8_t direction; /* ECAT_PI_INPUT or ECAT_PI_OUTPUT */
  uint8_t reserved[3];
  uint32_t dataType;
  uint32_t bitSize;
  uint32_t bitOffset; /* in the process image */
} EcatPiVariableInfo;

#ifdef __cplusplus
static_assert(sizeof(EcatPiVariableInfo) == 16, "the variable record is 16 bytes");
static_assert(offsetof(EcatPiVariableInfo, direction) == 0 && offsetof(EcatPiVariableInfo, dataType) == 4 &&
                  offsetof(EcatPiVariableInfo, bitSize) == 8 && offsetof(EcatPiVariableInfo, bitOffset) == 12,
              "clients read the fields at 0, 4, 8 and 12");
#else
_Static_assert(sizeof(EcatPiVariableInfo) == 16, "the variable record is 16 bytes");
_Static_assert(offsetof(EcatPiVariableInfo, direction) == 0 && offsetof(EcatPiVariableInfo, dataType) == 4 &&
                   offsetof(EcatPiVariableInfo, bitSize) == 8 && offsetof(EcatPiVariableInfo, bitOffset) == 12,
               "clients read the fields at 0, 4, 8 and 12");
#endif

/* The slave-side test of the listing (the slave object's
 * EcatSlaveFilterPiVarHandle): 0 when the variable passes the fixed-address
 * filter, the index and subindex filter (null pointers: no filter) and the
 * kind mask (4 PDO entry, 8 slave-named; a variable no slave claims passes
 * with 8). */
typedef uint32_t (*EcatPiVarFilterFn)(const EcatPiVariableInfo* handle, const uint16_t* fixedAddress,
                                      const uint16_t* index, uint8_t subIndex, uint32_t kindMask);

typedef struct EcatPiEntry {
  char* name;               /* owned */
  EcatPiVariableInfo* info; /* owned; the handle */
} EcatPiEntry;

typedef struct EcatPiBucket {
  uint32_t count;
  EcatPiEntry* entries; /* in insertion order */
} EcatPiBucket;

typedef struct EcatPi {
  uint32_t bucketCount;  /* ECAT_PI_BUCKETS */
  EcatPiBucket* buckets; /* djb2 of the name, modulo the count */
  uint32_t variableCount;
  EcatPiVarFilterFn filter; /* EcatSlaveFilterPiVarHandle; tests may set their own */
} EcatPi;

/* The storage key of a handle: its address, which is the whole address on
 * the 32-bit target (on a 64-bit host only its low half). */
static inline uint32_t EcatPiVariableKey(const EcatPiVariableInfo* handle) {
  return (uint32_t)(uintptr_t)handle;
}

/* ---- Loader's copy ---- */

/* Copies the fields desc marks present (name, comment and the mapping array
 * duplicated). Null for a null desc or when memory runs out. */
EcatVariable* EcatVariableCreate(const DescVariable* desc);
/* Frees what the flags mark, then the record. Null is ignored. */
void EcatVariableDestroy(EcatVariable* variable);

/* ---- Table ---- */

/* 10,000 empty buckets; null when memory runs out. */
EcatPi* EcatPiCreate(void);
/* 0x8015 null. Frees entries, buckets and the table. */
uint32_t EcatPiDestroy(EcatPi* table);
/* Frees every entry and leaves the 10,000 buckets empty (clearing). 0x8015
 * null. Never allocates. */
uint32_t EcatPiHookClean(EcatPi* table);
/* A variable without name (flag and text) 0x802B. A name the bucket holds
 * already gets its info overwritten in place (direction, type, size, offset;
 * the handle stays); else name and a new info are appended. 0x8015 null
 * table or variable, 0x8001 no memory (nothing added). */
uint32_t EcatPiAddVariable(EcatPi* table, uint8_t direction, const EcatVariable* variable);
/* Copy of the info, or the handle, of a name. 0x800D null table, 0x8015 null
 * name or out, 0x8400 not found. */
uint32_t EcatPiGetVariable(const EcatPi* table, const char* name, EcatPiVariableInfo* info);
uint32_t EcatPiGetVariableHandle(const EcatPi* table, const char* name, const EcatPiVariableInfo** handle);
/* The n-th variable, counting buckets from 0 and entries in order: its info,
 * and its name copied into nameBuffer (may be null) with at most bufferSize
 * characters (no terminator added when cut). 0x800D null table, 0x8015 null
 * info, 0x8042 n not below the count. */
uint32_t EcatPiGetVariableById(const EcatPi* table, uint32_t n, EcatPiVariableInfo* info, char* nameBuffer,
                               uint32_t bufferSize);
/* The same with the handle; with copyName set the whole name and its
 * terminator go to nameBuffer, which must hold them. */
uint32_t EcatPiGetVariableHandleById(const EcatPi* table, uint32_t n, const EcatPiVariableInfo** handle,
                                     char* nameBuffer, uint8_t copyName);
/* Number of variables; 0 for a null table. 0x8015 null count. */
uint32_t EcatPiGetVariablesCount(const EcatPi* table, uint32_t* count);
/* The table's own name of the variable whose handle this is (compared as an
 * address, never read through); null for a null table or handle or an
 * unknown handle. Valid while the table holds the variable. */
const char* EcatPiVariableName(const EcatPi* table, const EcatPiVariableInfo* handle);
/* The name of the variable whose handle this is (compared as an address,
 * never read through). *length becomes strlen + 1; a shorter buffer (or
 * none) 0x8027. 0x800D null table, 0x8015 null handle or length, 0x8002
 * unknown handle. */
uint32_t EcatPiGetVariableName(const EcatPi* table, const EcatPiVariableInfo* handle, char* buffer, uint32_t* length);
/* The handle's record. 0x8015 null. */
uint32_t EcatPiVariableGetInfo(const EcatPiVariableInfo* handle, EcatPiVariableInfo* info);
/* The first variable (bucket order) with that direction, bit offset and bit
 * size. 0x800D null table, 0x8015 null out, 0x8805 none. */
uint32_t EcatPiCheckVariableExists(const EcatPi* table, uint8_t direction, uint32_t bitOffset, uint32_t bitSize,
                                   const EcatPiVariableInfo** handle);
/* Handles of the variables that pass the filters, in table order: directions
 * from kind bits 0 (inputs) and 1 (outputs), both without either; each
 * candidate then goes through the table's filter with the fixed-address and
 * index filters (null: none), the subindex and a kind mask of the kind bits
 * above 1 (bits 2 and 3 both when neither is given). A fixed-address filter
 * of 0 with kind bit 2 lists nothing. At most *count handles are written
 * (none with a null array); *count becomes the number that match, and the
 * result is 0x8027 when they did not all fit. 0x800D null table, 0x8015 null
 * count. */
uint32_t EcatPiVariableList(const EcatPi* table, const EcatPiVariableInfo** handles, uint32_t* count,
                            const uint16_t* fixedAddress, const uint16_t* index, uint8_t subIndex, uint32_t kind);
/* The slave-side filter of this build: the slave object's (ecatslave.h),
 * which replaces at link time the weak default here, under which no slave
 * claims a variable: it passes when no fixed address (or 0) and no index is
 * asked for, whatever its kind. */
uint32_t EcatSlaveFilterPiVarHandle(const EcatPiVariableInfo* handle, const uint16_t* fixedAddress,
                                    const uint16_t* index, uint8_t subIndex, uint32_t kindMask);

/* ---- Master ---- */

/* Adds a variable of the configuration; kind 1 input, 2 output. Appends
 * {bit size, bit offset} to the master's list; for an input with
 * MappingOutputs registers its slave-to-slave mappings
 * (EcatS2SAddMappingOutputsVariables); adds it to the table; registers its
 * handle in the object storage's table 1 with the master's handle (a name
 * seen before keeps its registration). On success the variable is destroyed;
 * on failure the caller keeps it (a failed list or table step leaves the list
 * as it was). 0x8002 null master or variable, or another kind; 0x8001; the
 * table's codes; 0x8004 without a storage service. */
uint32_t EcatMasterAddVariable(EcatMaster* master, EcatVariable* variable, uint32_t kind);
/* The most variables of one direction (the lists count in 16 bits); the
 * loader refuses a configuration with more (0x8006, traced). */
#define ECAT_PI_MAX_VARIABLES 65535u
/* Appends one {bit size, bit offset} to a variable list, growing it by
 * reallocation (geometrically: the lists are only appended to and freed
 * whole). 0x8015 null list or count, 0x8001 no memory or
 * ECAT_PI_MAX_VARIABLES entries. */
uint32_t EcatAddVariables(EcatMasterVarEntry** list, uint16_t* count, uint32_t bitSize, uint32_t bitOffset);
/* The slave-to-slave copy of an input variable's MappingOutputs (ecats2s.h). */
uint32_t EcatS2SAddMappingOutputsVariables(EcatMaster* master, const EcatVariable* variable);

/* The master's list entries (with multiBit only those of 2 bits or more), in
 * list order: maximum 0 returns just their number in *count; otherwise the
 * first min(maximum, number) go to the arrays (null: 0x8002) and *count says
 * how many. 0x8002 null master or count. The 16-bit forms cut offsets and
 * sizes to 16 bits. */
uint32_t EcatMasterGetInputVariables(EcatMaster* master, uint8_t multiBit, uint16_t maximum, uint16_t* bitOffsets,
                                     uint16_t* bitSizes, uint16_t* count);
uint32_t EcatMasterGetOutputVariables(EcatMaster* master, uint8_t multiBit, uint16_t maximum, uint16_t* bitOffsets,
                                      uint16_t* bitSizes, uint16_t* count);
uint32_t EcatMasterGetInputVariablesEx(EcatMaster* master, uint8_t multiBit, uint32_t maximum, uint32_t* bitOffsets,
                                       uint32_t* bitSizes, uint32_t* count);
uint32_t EcatMasterGetOutputVariablesEx(EcatMaster* master, uint8_t multiBit, uint32_t maximum, uint32_t* bitOffsets,
                                        uint32_t* bitSizes, uint32_t* count);

/* ---- Layout, once by the post-initialisation ---- */

/* The layout named by the INI key "master.pi.layout" of the master's
 * parameters (the library's when it has none). */
uint32_t EcatMasterApplyPiLayout(EcatMaster* master);
/* "compact" and any unknown value: nothing changes. "complete": every cyclic
 * command's input and output offset grows by 10 bytes. "auto": the same when
 * no command starts below the end of the command before it (per image, in
 * frame and command order) and the smallest input and output offsets are
 * both above 15; otherwise nothing. A shift moves every variable (table and
 * both lists) by 80 bits and grows the process image to cover every cyclic
 * command and variable. 0x8015 null master or layout; 0x8002 when an offset
 * would pass 32 bits (nothing changed); 0x8001 when the image cannot grow
 * (offsets moved, no buffers). */
uint32_t EcatMasterApplyPiLayoutNamed(EcatMaster* master, const char* layout);

#ifdef __cplusplus
}
#endif

#endif
