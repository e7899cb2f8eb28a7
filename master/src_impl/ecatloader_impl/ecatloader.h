/* The ENI loader: turns an ENI document, fed in chunks, into the objects of
 * one master: master parameters, slaves with their process data, sync
 * managers, PDOs, mailboxes and init commands, the master's own init
 * commands, hot-connect groups, cyclic frames and their commands, the process
 * image and its named variables, slave-to-slave copy items, users and the
 * configuration's CRC. It is the ENI parser's only client (ecatxml.h),
 * keeps the text of the last load in "cfgmqel.xml" in the master's default
 * folder, reports parse problems as trace lines of location 0x400 and as
 * master events, reads back the cached configuration, the project file and
 * the frame log, and stores the project file a configuration tool hands
 * over.
 *
 * Users: the master's configuration loads (ecatmasterload.h), which clear the
 * master before a load and post-initialise it after; this file does neither.
 * A load in progress lives in master->loaderLoad between chunks.
 *
 * The cache never holds "User" elements: their bytes are cut out as the
 * parser reports where each tag lies, so credentials cannot be read back.
 * Bytes after the last tag the parser reported wait for later chunks, since
 * a tag is reported only once the parser has taken it in whole.
 *
 * Mailbox engine, hot connect and the slave-to-slave copy are reached through
 * the master's hook tables and the copy's entry points (ecatmasterload.h).
 *
 * Locking: none of its own. The caller holds the master's configuration lock
 * (ECAT_MASTER_LOCK_EX) and keeps one load at a time per master. */
#ifndef ECAT_SRC_IMPL_ECATLOADER_H
#define ECAT_SRC_IMPL_ECATLOADER_H

#include <stdint.h>

#include "src_impl/ecatmaster_impl/ecatmaster.h"

/* Files in the master's default folder (appended to the folder text as it
 * is: the folder ends with its separator). */
#define ECAT_LOADER_CONFIG_FILE "cfgmqel.xml"
#define ECAT_LOADER_PROJECT_FILE "prjmqel.xml"
#define ECAT_LOADER_LOG_FILE "logmqel.emlog"
/* Longest folder and file name together. */
#define ECAT_LOADER_MAX_PATH 255u
/* Bytes per read of a file load. */
#define ECAT_LOADER_FILE_CHUNK 8192u

/* Master events of a load: failed (line, column, 0), a parse warning (line,
 * column, 0), loaded (0, 0, 0). */
#define ECAT_EVENT_LOAD_FAILED 0x1003000Au
#define ECAT_EVENT_LOAD_WARNING 0x2003000Au
#define ECAT_EVENT_LOAD_DONE 0x4003000Au

#ifdef __cplusplus
extern "C" {
#endif

struct EcatXmlParser;
struct EcatSlave;
struct EcatFrame;
struct EcatCommand;
struct EcatMailBox;
struct EcatMailboxInitCmd;
struct EcatSlaveHotConnectGroup;
struct EcatUser;

/* A "User" element's bytes in the whole document: [start, end). */
typedef struct EcatLoaderSpan {
  uint64_t start;
  uint64_t end;
} EcatLoaderSpan;

/* Mailbox init commands, one slot per protocol. */
#define ECAT_LOADER_MBX_COE 0u
#define ECAT_LOADER_MBX_EOE 1u
#define ECAT_LOADER_MBX_AOE 2u
#define ECAT_LOADER_MBX_SOE 3u
#define ECAT_LOADER_MBX_KINDS 4u

/* The elements open at a point of a document, outermost first ("A/B/C");
 * levels that do not fit are counted, not named. */
#define ECAT_LOADER_TRAIL_SIZE 128u
typedef struct EcatLoaderElementTrail {
  char path[ECAT_LOADER_TRAIL_SIZE];
  uint16_t length;
  uint16_t hidden; /* innermost levels left out */
} EcatLoaderElementTrail;

/* An element opened (isStart non-zero) or closed. */
void EcatLoaderTrailElement(EcatLoaderElementTrail* trail, const char* name, int isStart);

/* Notes why a load failed, for the line the master writes when it gives the
 * load up (ecatmasterload.h): the first reason of a load is kept in
 * master->loadFailure, with the line and column (when line > 0) and the
 * elements open there (trail, may be null). */
void EcatLoaderNoteFailure(EcatMaster* master, const EcatLoaderElementTrail* trail, long line, long column,
                           const char* format, ...) __attribute__((format(printf, 5, 6)));

/* One load: the parser, the objects of the sections now open, and the cache
 * filter. Allocated zeroed with the parser, released with it. */
typedef struct EcatLoaderParseData {
  EcatMaster* master;
  struct EcatXmlParser* parser;
  struct EcatSlave* slave;          /* inside "Slave" */
  struct EcatFrame* frame;          /* inside "Frame" */
  struct EcatCommand* initCmd;      /* "InitCmd" of Master or Slave, "IdentifyCmd" */
  struct EcatCommand* cyclicCmd;    /* "Cmd" */
  struct EcatMailBox* mailbox;      /* inside "Mailbox" */
  struct EcatMailboxInitCmd* mbxInitCmd[ECAT_LOADER_MBX_KINDS];
  struct EcatSlaveHotConnectGroup* group; /* inside "HotConnect" */
  struct EcatUser* user;            /* always empty between users */
  uint8_t direction;                /* 0 none, 1 inside "Inputs", 2 inside "Outputs" */
  uint16_t cyclicSections;          /* "Cyclic" sections closed so far */
  uint8_t notEni;                   /* the root element is another one */
  /* Cache: bytes fed to the parser, bytes up to which the text was written
   * or dropped, the bytes after that still held, the "User" elements among
   * them and the one still open. */
  char cachePath[ECAT_LOADER_MAX_PATH + 1];
  uint64_t fed;
  uint64_t settled;
  char* held;
  uint32_t heldLength;
  uint32_t heldCapacity;
  EcatLoaderSpan* users;
  uint32_t userCount;
  uint32_t userCapacity;
  uint32_t userDepth;               /* "User" elements open, nested ones too */
  uint64_t userStart;
  uint64_t reported;                /* end of the last tag reported */
  uint8_t cacheBroken;              /* nothing more is cached for this load */
  EcatLoaderElementTrail trail;     /* where the parser is, for a failure's report */
} EcatLoaderParseData;

/* Appends length bytes of text to a block of *capacity bytes holding *used:
 * grown (to twice, or what is needed, at most limit bytes) by a move that
 * wipes the old block, as the text may hold passwords. 0 beyond limit or
 * out of memory (the block unchanged), else 1. */
uint8_t EcatLoaderHoldText(char** block, uint32_t* used, uint32_t* capacity, const char* text, uint32_t length,
                           uint32_t limit);
/* One chunk of an ENI document. The first chunk of a load creates the
 * parser and empties the cache file; a failure, the final chunk or the
 * closing call (length 0, final 1) ends the load. Codes:
 * - 0x8015 null master, or null text with a non-zero length;
 * - 0x8050 default folder and file name longer than 255 characters;
 * - 0x8001 the parser cannot be created, or a callback ran out of memory
 *   ("An error occurred while parsing ENI: %X (line %d, column %d).");
 * - 0x8006 an XML error ("Parser Error: %s (line %d, column %d)."), a root
 *   element other than "EtherCATConfig", a closing call without a load, or
 *   a document that the closing call finds incomplete;
 * - 0x8052 a failed read (negative length): the load ends, nothing of the
 *   chunk reaches the cache.
 * A failure raises ECAT_EVENT_LOAD_FAILED; the end of a clean load
 * ECAT_EVENT_LOAD_DONE. Caching problems only give the warning "Parsing
 * warning: error while caching master configuration.". */
uint32_t EcatLoaderLoadFromString(EcatMaster* master, const char* text, int32_t length, uint8_t final);
/* Feeds the file in chunks of 8,192 bytes, then the closing call; stops at
 * the first failing chunk. 0x8015 null path, 0x8005 the file does not open;
 * else the last chunk's code. The file is closed on every path. */
uint32_t EcatLoaderLoadFromFile(EcatMaster* master, const char* path);
/* The chunk call a file load makes: EcatLoaderLoadFromString's form. */
typedef uint32_t (*EcatLoaderChunkFn)(EcatMaster* master, const char* text, int32_t length, uint8_t final);
/* EcatLoaderLoadFromFile through another chunk call, which sees every call
 * (tests pass one that records and forwards). */
uint32_t EcatLoaderFeedFile(EcatMaster* master, const char* path, EcatLoaderChunkFn feed);
/* Ends a load in progress without building anything more: the open
 * sections' objects are destroyed, no event. Clearing the master uses it. */
void EcatLoaderDiscard(EcatMaster* master);

/* Read-back of "cfgmqel.xml", "prjmqel.xml" and "logmqel.emlog": up to
 * *length bytes from offset; *length becomes the count read and *end 1 when
 * nothing was read. 0x8015 a null buffer, length or end; 0x8050 no default
 * folder or too long a path; 0x8005 the file does not open; 0x8052 a failed
 * read (for the configuration with "Parsing warning: error while reading
 * master configuration cash."). */
uint32_t EcatLoaderGetConfigAsString(EcatMaster* master, char* buffer, uint32_t* length, uint32_t offset,
                                     uint8_t* end);
uint32_t EcatLoaderGetProjectAsString(EcatMaster* master, char* buffer, uint32_t* length, uint32_t offset,
                                      uint8_t* end);
uint32_t EcatLoaderGetLogFileAsByteArray(EcatMaster* master, char* buffer, uint32_t* length, uint32_t offset,
                                         uint8_t* end);
/* Appends a chunk to "prjmqel.xml", emptied first when first is set. 0x8015
 * null master, or null text with a non-zero length; 0x8050 too long a path;
 * 0x8005 the file does not open; 0x8051 fewer bytes written (the last two
 * with "Parsing warning: error while cashing QEL network planner
 * project."). */
uint32_t EcatLoaderLoadProjectAsString(EcatMaster* master, const char* text, uint32_t length, uint8_t first);

/* A trace line of location 0x400 (loader) in the master's ring. index is the
 * caller's and does not reach the line. 0 for a null master. */
uint32_t EcatLoaderSetError(EcatMaster* master, uint32_t severity, uint32_t index, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

#endif
