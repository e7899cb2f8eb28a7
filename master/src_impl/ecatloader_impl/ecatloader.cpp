/* The ENI loader's driver: chunks into the parser, the outcome of each chunk
 * as result code, trace line and event, the cache file with its "User"
 * filter, and the files of the default folder read back. */
#include "src_impl/ecatloader_impl/ecatloader.h"

#include <errno.h>
#include <stdarg.h>
#include <sodium.h>
#include <stdio.h>
#include <string.h>

#include "common/ecat_error.h"
#include "src_impl/ecatloader_impl/ecatloader_internal.h"

namespace {

constexpr char kCachingWarning[] = "Parsing warning: error while caching master configuration.";
constexpr char kReadingWarning[] = "Parsing warning: error while reading master configuration cash.";
constexpr char kProjectWarning[] = "Parsing warning: error while cashing QEL network planner project.";

// ---- Paths and files ----

// Folder and name into path. False when together they pass 255 characters;
// an empty folder gives an empty path, on which every file operation fails.
bool BuildPath(const EcatMaster* master, const char* name, char* path) {
  const size_t folder = strnlen(master->defaultFolder, sizeof master->defaultFolder);
  const size_t length = strlen(name);
  if (folder + length > ECAT_LOADER_MAX_PATH) return false;
  if (folder == 0) {
    path[0] = '\0';
    return true;
  }
  memcpy(path, master->defaultFolder, folder);
  memcpy(path + folder, name, length + 1);
  return true;
}

// Closes the file on every path out of a scope.
class File {
 public:
  File(const char* path, const char* mode) : file_(path[0] != '\0' ? EcatGenericFileOpen(path, mode) : nullptr) {}
  ~File() { Close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool Open() const { return file_ != nullptr; }
  void* Get() const { return file_; }
  // False when buffered bytes could not be written out.
  bool Close() {
    if (file_ == nullptr) return true;
    const bool ok = EcatGenericFileClose(file_) == 0;
    file_ = nullptr;
    return ok;
  }

 private:
  void* file_;
};

// Up to size bytes; -1 when the read failed rather than met the end: a short
// read must have left the position at the file's end.
int32_t ReadChunk(void* file, void* buffer, uint32_t size) {
  const uint32_t count = EcatGenericFileRead(file, buffer, size);
  if (count == size) return static_cast<int32_t>(count);
  const long position = EcatGenericFileGetPos(file);
  const long end = EcatGenericFileGetSize(file);
  if (position < 0 || end < 0 || position != end) return -1;
  return static_cast<int32_t>(count);
}

// Read-back of one file of the default folder (see EcatLoaderGetConfigAsString).
uint32_t ReadBack(EcatMaster* master, const char* name, char* buffer, uint32_t* length, uint32_t offset, uint8_t* end,
                  const char* warning) {
  if (master == nullptr || buffer == nullptr || length == nullptr || end == nullptr) return ECAT_E_INVALIDPOINTER;
  char path[ECAT_LOADER_MAX_PATH + 1];
  if (master->defaultFolder[0] == '\0' || !BuildPath(master, name, path)) return ECAT_E_FILEOPEN;
  File file(path, "rb");
  if (!file.Open()) return ECAT_E_XMLOPEN;
  int32_t count = -1;
  if (offset <= static_cast<uint32_t>(INT32_MAX) && EcatGenericFileSetPos(file.Get(), static_cast<long>(offset)) == 0) {
    const uint32_t wanted = *length < static_cast<uint32_t>(INT32_MAX) ? *length : static_cast<uint32_t>(INT32_MAX);
    count = ReadChunk(file.Get(), buffer, wanted);
  }
  // A client's offset past the end reads nothing and ends the read-back, as
  // an offset at the end does; it is no failed read.
  if (count < 0 && offset > 0) {
    const long size = EcatGenericFileGetSize(file.Get());
    if (size >= 0 && offset > static_cast<unsigned long>(size)) count = 0;
  }
  if (count < 0) {
    if (warning != nullptr) EcatLoaderSetError(master, ECAT_SEVERITY_WARNING, 0, "%s", warning);
    return ECAT_E_FILEREAD;
  }
  *length = static_cast<uint32_t>(count);
  *end = count == 0 ? 1 : 0;
  return ECAT_S_NOERROR;
}

// ---- The cache and its "User" filter ----

bool Hold(EcatLoaderParseData* d, const char* text, uint32_t length) {
  return EcatLoaderHoldText(&d->held, &d->heldLength, &d->heldCapacity, text, length, UINT32_MAX) != 0;
}

// Writes the held bytes before limit (absolute) that lie in no "User"
// element, including one still open, drops them from the held bytes, and
// forgets the elements that end before limit. False when the file could not
// be opened or written.
bool Settle(EcatLoaderParseData* d, uint64_t limit) {
  if (d->cacheBroken != 0) return false;
  const uint64_t heldEnd = d->settled + d->heldLength;
  const uint64_t dropEnd = limit < heldEnd ? limit : heldEnd;
  uint64_t writeEnd = dropEnd;
  if (d->userDepth != 0 && d->userStart < writeEnd) writeEnd = d->userStart > d->settled ? d->userStart : d->settled;
  File file(d->cachePath, "ab");
  bool ok = file.Open();
  auto write = [&](uint64_t from, uint64_t to) {
    if (!ok || to <= from) return;
    const auto length = static_cast<uint32_t>(to - from);
    ok = EcatGenericFileWrite(file.Get(), d->held + (from - d->settled), length) == length;
  };
  // Spans are in document order; each is cut out of [settled, writeEnd).
  uint64_t at = d->settled;
  for (uint32_t i = 0; i < d->userCount && d->users[i].start < writeEnd; ++i) {
    write(at, d->users[i].start);
    if (d->users[i].end > at) at = d->users[i].end;
  }
  write(at, writeEnd);
  ok = file.Close() && ok;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < d->userCount; ++i)
    if (d->users[i].end > dropEnd) d->users[kept++] = d->users[i];
  d->userCount = kept;
  const auto dropped = static_cast<uint32_t>(dropEnd - d->settled);
  if (dropped != 0) {
    memmove(d->held, d->held + dropped, d->heldLength - dropped);
    d->heldLength -= dropped;
  }
  d->settled = dropEnd;
  return ok;
}

// After an accepted chunk of length bytes: everything up to the end of the
// last tag the parser reported (all of it when final) is settled. The
// parser may hold back even complete tags until more text comes, so a tag
// not yet reported can begin anywhere after that point.
bool CacheChunk(EcatLoaderParseData* d, const char* text, uint32_t length, bool final) {
  if (d->cacheBroken == 0 && !Hold(d, text, length)) {
    // Without the chunk held its "User" elements cannot be cut out: this
    // load caches nothing more, and nothing of it stays.
    d->cacheBroken = 1;
    d->heldLength = 0;
    d->userCount = 0;
    File truncate(d->cachePath, "wb");
  }
  if (d->cacheBroken != 0) {
    d->settled = d->fed + length;
    return false;
  }
  const uint64_t limit = final ? d->settled + d->heldLength : d->reported > d->settled ? d->reported : d->settled;
  return Settle(d, limit);
}

void CacheWarning(EcatMaster* master) { EcatLoaderSetError(master, ECAT_SEVERITY_WARNING, 0, "%s", kCachingWarning); }

// ---- Loads ----

void FreeLoad(EcatMaster* master) {
  EcatLoaderParseData* d = master->loaderLoad;
  if (d == nullptr) return;
  // Sections still open are closed by their end callbacks here.
  EcatXmlParserFree(d->parser);
  d->parser = nullptr;
  EcatLoaderDestroyOpen(d);
  // The document's text, user passwords among it.
  if (d->held != nullptr) sodium_memzero(d->held, d->heldCapacity);
  EcatFree(d->held);
  EcatFree(d->users);
  EcatFree(d);
  master->loaderLoad = nullptr;
}

uint32_t StartLoad(EcatMaster* master, const char* path) {
  auto* d = static_cast<EcatLoaderParseData*>(EcatMalloc(sizeof(EcatLoaderParseData)));
  if (d == nullptr) return ECAT_E_NOMEMORY;
  memset(d, 0, sizeof *d);
  d->master = master;
  d->parser = EcatXmlParserCreate(nullptr);
  if (d->parser == nullptr) {
    EcatFree(d);
    return ECAT_E_NOMEMORY;
  }
  memcpy(d->cachePath, path, strlen(path) + 1);
  EcatXmlSetUserData(d->parser, d);
  EcatLoaderRegisterCallbacks(d->parser);
  master->loaderLoad = d;
  // A failure here shows again, as the caching warning, at the chunk's end.
  File truncate(d->cachePath, "wb");
  return ECAT_S_NOERROR;
}

uint32_t SyntaxError(EcatMaster* master, EcatLoaderParseData* d) {
  EcatXmlParser* parser = d->parser;
  const long line = EcatXmlGetCurrentLineNumber(parser);
  const long column = EcatXmlGetCurrentColumnNumber(parser);
  const char* what = EcatXmlGetErrorString(EcatXmlGetErrorCode(parser));
  EcatLoaderSetError(master, ECAT_SEVERITY_ERROR, 0, "Parser Error: %s (line %d, column %d).", what,
                     static_cast<int>(line), static_cast<int>(column));
  EcatLoaderNoteFailure(master, &d->trail, line, column, "%s", what != nullptr ? what : "not XML");
  EcatLoaderRaise(master, ECAT_EVENT_LOAD_FAILED, line, column);
  return ECAT_E_XMLINVALID;
}

// The chunk's outcome: 0, or the failure (traced and raised).
uint32_t Outcome(EcatMaster* master, EcatLoaderParseData* d, int parsed) {
  if (parsed == 0) return SyntaxError(master, d);
  uint32_t code = 0;
  long line = 0;
  long column = 0;
  EcatXmlGetErrorCodeInternal(d->parser, &code, &line, &column);
  if (!ECAT_FAILED(code)) return ECAT_S_NOERROR;
  EcatLoaderSetError(master, ECAT_SEVERITY_ERROR, 0, "An error occurred while parsing ENI: %X (line %d, column %d).",
                     code, static_cast<int>(line), static_cast<int>(column));
  EcatLoaderNoteFailure(master, &d->trail, line, column, "error 0x%X, %s", static_cast<unsigned>(code),
                        EcatErrorGetErrorMessage(code));
  EcatLoaderRaise(master, ECAT_EVENT_LOAD_FAILED, line, column);
  return code;
}

// The closing call of a load in progress: the parser's final call, so that
// a document cut short fails instead of loading what it had so far.
uint32_t CloseLoad(EcatMaster* master) {
  EcatLoaderParseData* d = master->loaderLoad;
  EcatXmlResetErrorCodeInternal(d->parser);
  uint32_t code = Outcome(master, d, EcatXmlParse(d->parser, "", 0, 1));
  if (code == ECAT_S_NOERROR && EcatXmlParserGetLevel(d->parser) != 0) {
    EcatLoaderSetError(master, ECAT_SEVERITY_ERROR, 0, "Parser Error: %s (line %d, column %d).",
                       ECAT_XML_UNCLOSED_TAGS, 0, 0);
    EcatLoaderNoteFailure(master, &d->trail, EcatXmlGetCurrentLineNumber(d->parser),
                          EcatXmlGetCurrentColumnNumber(d->parser), "the document ends inside an element");
    EcatLoaderRaise(master, ECAT_EVENT_LOAD_FAILED, 0, 0);
    code = ECAT_E_XMLINVALID;
  }
  if (d->heldLength != 0 && !Settle(d, d->fed)) CacheWarning(master);
  FreeLoad(master);
  if (code != ECAT_S_NOERROR) return code;
  EcatLoaderRaise(master, ECAT_EVENT_LOAD_DONE, 0, 0);
  return ECAT_S_NOERROR;
}

}  // namespace

extern "C" {

void EcatLoaderTrailElement(EcatLoaderElementTrail* trail, const char* name, int isStart) {
  if (trail == nullptr || name == nullptr) return;
  if (isStart == 0) {
    if (trail->hidden != 0) {
      --trail->hidden;
      return;
    }
    while (trail->length > 0 && trail->path[trail->length - 1] != '/') --trail->length;
    if (trail->length > 0) --trail->length;  // the separator
    trail->path[trail->length] = '\0';
    return;
  }
  const size_t size = strlen(name);
  const size_t separator = trail->length > 0 ? 1u : 0u;
  if (trail->hidden != 0 || trail->length + separator + size >= sizeof trail->path) {
    if (trail->hidden != UINT16_MAX) ++trail->hidden;
    return;
  }
  if (separator != 0) trail->path[trail->length++] = '/';
  memcpy(trail->path + trail->length, name, size + 1);
  trail->length = static_cast<uint16_t>(trail->length + size);
}

void EcatLoaderNoteFailure(EcatMaster* master, const EcatLoaderElementTrail* trail, long line, long column,
                           const char* format, ...) {
  if (master == nullptr || master->loadFailure[0] != '\0') return;  // the first reason counts
  char* out = master->loadFailure;
  const size_t size = sizeof master->loadFailure;
  va_list args;
  va_start(args, format);
  int used = vsnprintf(out, size, format, args);
  va_end(args);
  if (used < 0) used = 0;
  size_t at = static_cast<size_t>(used) < size ? static_cast<size_t>(used) : size - 1;
  if (line > 0 && at < size)
    at += static_cast<size_t>(snprintf(out + at, size - at, " at line %ld, column %ld", line, column));
  if (trail != nullptr && trail->length > 0 && at < size)
    snprintf(out + at, size - at, ", inside %s%s", trail->path, trail->hidden != 0 ? "/..." : "");
  // Text from the document: no control characters reach a terminal.
  for (char* c = out; *c != '\0'; ++c)
    if (static_cast<unsigned char>(*c) < 0x20) *c = '?';
}

uint32_t EcatLoaderSetError(EcatMaster* master, uint32_t severity, uint32_t, const char* format, ...) {
  if (master == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const uint32_t result = EcatErrorSetErrorV(&master->trace, severity, ECAT_LOCATION_LOADER, ECAT_TRACE_NO_CLASS,
                                             format, args);
  va_end(args);
  return result;
}

uint8_t EcatLoaderHoldText(char** block, uint32_t* used, uint32_t* capacity, const char* text, uint32_t length,
                           uint32_t limit) {
  if (length == 0) return 1;
  const uint64_t needed = static_cast<uint64_t>(*used) + length;
  if (needed > limit) return 0;
  if (needed > *capacity) {
    const uint64_t doubled = 2u * static_cast<uint64_t>(*capacity);
    const auto grown = static_cast<uint32_t>(needed > doubled ? needed : doubled < limit ? doubled : limit);
    // Moved by hand: the old block is wiped, it may hold a password.
    auto* bigger = static_cast<char*>(EcatMalloc(grown));
    if (bigger == nullptr) return 0;
    if (*block != nullptr) {
      memcpy(bigger, *block, *used);
      sodium_memzero(*block, *capacity);
      EcatFree(*block);
    }
    *block = bigger;
    *capacity = grown;
  }
  memcpy(*block + *used, text, length);
  *used += length;
  return 1;
}

uint32_t EcatLoaderLoadFromString(EcatMaster* master, const char* text, int32_t length, uint8_t final) {
  if (master == nullptr || (text == nullptr && length > 0)) return ECAT_E_INVALIDPOINTER;
  if (length < 0) {
    // A failed read: the load ends and nothing more reaches the cache.
    FreeLoad(master);
    EcatLoaderSetError(master, ECAT_SEVERITY_ERROR, 0, "Reading the configuration failed.");
    EcatLoaderNoteFailure(master, nullptr, 0, 0, "reading it failed");
    EcatLoaderRaise(master, ECAT_EVENT_LOAD_FAILED, 0, 0);
    return ECAT_E_FILEREAD;
  }
  if (length == 0 && final != 0) {
    if (master->loaderLoad != nullptr) return CloseLoad(master);
    EcatLoaderNoteFailure(master, nullptr, 0, 0, "the document is empty");
    EcatLoaderRaise(master, ECAT_EVENT_LOAD_FAILED, 0, 0);
    return ECAT_E_XMLINVALID;
  }
  char path[ECAT_LOADER_MAX_PATH + 1];
  if (!BuildPath(master, ECAT_LOADER_CONFIG_FILE, path)) return ECAT_E_FILEOPEN;
  if (master->loaderLoad == nullptr) {
    const uint32_t code = StartLoad(master, path);
    if (code != ECAT_S_NOERROR) return code;
  }
  EcatLoaderParseData* d = master->loaderLoad;
  EcatXmlResetErrorCodeInternal(d->parser);
  const char* bytes = text != nullptr ? text : "";
  const uint32_t code = Outcome(master, d, EcatXmlParse(d->parser, bytes, length, final != 0 ? 1 : 0));
  // Only accepted chunks reach the cache; what came before a failure does.
  const bool cached = code == ECAT_S_NOERROR ? CacheChunk(d, bytes, static_cast<uint32_t>(length), final != 0)
                                             : Settle(d, d->fed);
  if (!cached) CacheWarning(master);
  d->fed += static_cast<uint32_t>(length);
  if (final != 0 || code != ECAT_S_NOERROR) FreeLoad(master);
  if (code != ECAT_S_NOERROR) return code;
  if (final != 0) EcatLoaderRaise(master, ECAT_EVENT_LOAD_DONE, 0, 0);
  return ECAT_S_NOERROR;
}

uint32_t EcatLoaderLoadFromFile(EcatMaster* master, const char* path) {
  return EcatLoaderFeedFile(master, path, EcatLoaderLoadFromString);
}

uint32_t EcatLoaderFeedFile(EcatMaster* master, const char* path, EcatLoaderChunkFn feed) {
  if (master == nullptr || path == nullptr || feed == nullptr) return ECAT_E_INVALIDPOINTER;
  errno = 0;
  File file(path, "rb");
  if (!file.Open()) {
    const int error = errno;
    EcatLoaderNoteFailure(master, nullptr, 0, 0, "it cannot be opened%s%s", error != 0 ? ": " : "",
                          error != 0 ? strerror(error) : "");
    return ECAT_E_XMLOPEN;
  }
  auto* chunk = static_cast<char*>(EcatMalloc(ECAT_LOADER_FILE_CHUNK));
  if (chunk == nullptr) return ECAT_E_NOMEMORY;
  uint32_t code = ECAT_S_NOERROR;
  for (;;) {
    const int32_t count = ReadChunk(file.Get(), chunk, ECAT_LOADER_FILE_CHUNK);
    code = feed(master, chunk, count, count <= 0 ? 1 : 0);
    if (count <= 0 || ECAT_FAILED(code)) break;
  }
  sodium_memzero(chunk, ECAT_LOADER_FILE_CHUNK);
  EcatFree(chunk);
  return code;
}

void EcatLoaderDiscard(EcatMaster* master) {
  if (master == nullptr || master->loaderLoad == nullptr) return;
  // Nothing more is built: closing the open sections only frees them.
  EcatLoaderUnregisterSections(master->loaderLoad->parser);
  FreeLoad(master);
}

uint32_t EcatLoaderGetConfigAsString(EcatMaster* master, char* buffer, uint32_t* length, uint32_t offset,
                                     uint8_t* end) {
  return ReadBack(master, ECAT_LOADER_CONFIG_FILE, buffer, length, offset, end, kReadingWarning);
}

uint32_t EcatLoaderGetProjectAsString(EcatMaster* master, char* buffer, uint32_t* length, uint32_t offset,
                                      uint8_t* end) {
  return ReadBack(master, ECAT_LOADER_PROJECT_FILE, buffer, length, offset, end, nullptr);
}

uint32_t EcatLoaderGetLogFileAsByteArray(EcatMaster* master, char* buffer, uint32_t* length, uint32_t offset,
                                         uint8_t* end) {
  return ReadBack(master, ECAT_LOADER_LOG_FILE, buffer, length, offset, end, nullptr);
}

uint32_t EcatLoaderLoadProjectAsString(EcatMaster* master, const char* text, uint32_t length, uint8_t first) {
  if (master == nullptr || (text == nullptr && length != 0)) return ECAT_E_INVALIDPOINTER;
  char path[ECAT_LOADER_MAX_PATH + 1];
  if (!BuildPath(master, ECAT_LOADER_PROJECT_FILE, path)) return ECAT_E_FILEOPEN;
  uint32_t code = ECAT_S_NOERROR;
  {
    File file(path, first != 0 ? "wb" : "ab");
    if (!file.Open()) {
      code = ECAT_E_XMLOPEN;
    } else {
      const bool written = length == 0 || EcatGenericFileWrite(file.Get(), text, length) == length;
      // Buffered bytes meet a full disk only when the file is closed.
      if (!file.Close() || !written) code = ECAT_E_FILEWRITE;
    }
  }
  if (code != ECAT_S_NOERROR) EcatLoaderSetError(master, ECAT_SEVERITY_WARNING, 0, "%s", kProjectWarning);
  return code;
}

}  // extern "C"
