// Platform services; built once per feature set, whose names they print.
#include "ecat_osal_platform.h"

#include <execinfo.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/times.h>
#include <unistd.h>

#include <mutex>

#include "ecat_osal_internal.h"
#include "ecatmqel/ecat_result.h"

namespace {

#if defined(ECAT_FEATURE_HOTCONNECT) && ECAT_FEATURE_HOTCONNECT
// Hot connect is tested first and decides alone, whatever the DC setting is. DC without hot
// connect gives the compact name, and neither gives the reduced one.
constexpr char kProductName[] = "ECAT Master Runtime";
constexpr char kFeatureSet[] = "Full";
#elif defined(ECAT_FEATURE_DC) && ECAT_FEATURE_DC
constexpr char kProductName[] = "ECAT Master Compact";
constexpr char kFeatureSet[] = "NoHotConnect";
#else
constexpr char kProductName[] = "ECAT Master Reduced";
constexpr char kFeatureSet[] = "Reduced";
#endif
// Size that callers must offer for a product name. Each of the three names has 19 characters and
// so fills the 20 bytes exactly with its terminator; a longer name stops the build below.
constexpr uint32_t kProductNameSize = 20;
static_assert(sizeof kProductName <= kProductNameSize, "product names fit 20 bytes with the terminator");

// Serves both as the answer to a size query and as the room for the escaped master name.
constexpr uint32_t kAboutSize = 1024;
constexpr int kMaxFrames = 20;

// Master names come from configuration files: escape what XML reserves.
// Returns false when the escaped name does not fit.
bool EscapeXml(const char* text, char* out, size_t room) {
  size_t n = 0;
  for (; *text != '\0'; ++text) {
    const char* piece = nullptr;
    switch (*text) {
      case '<': piece = "&lt;"; break;
      case '>': piece = "&gt;"; break;
      case '&': piece = "&amp;"; break;
      case '"': piece = "&quot;"; break;
      case '\'': piece = "&apos;"; break;
      default: break;
    }
    const size_t len = piece != nullptr ? strlen(piece) : 1;
    // The comparison keeps one byte for the terminator. With room 8 and 3 bytes written, a 4-byte
    // piece ends at 7 and fits, while a 5-byte piece ends at 8 and is refused.
    if (n + len >= room) return false;
    if (piece != nullptr)
      memcpy(out + n, piece, len);
    else
      out[n] = *text;
    n += len;
  }
  out[n] = '\0';
  return true;
}

// Writes the whole text to standard error without the heap.
void WriteErr(const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = write(STDERR_FILENO, text, length);
    // A short write is continued from where it stopped; an error or a zero result ends the
    // attempt, so the loop cannot spin.
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

// Formats one short line in a stack buffer. The format must take one int, followed by a string
// exactly when text is given.
void PrintErr(const char* format, int value, const char* text = nullptr) {
  char line[96];
  const int n = text != nullptr ? snprintf(line, sizeof line, format, value, text) : snprintf(line, sizeof line, format, value);
  // snprintf returns the length the full line would have had. A result of 96 or more means the
  // line was cut, so only the 95 characters really stored are written.
  if (n > 0) WriteErr(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

// Reading kept from the previous CPU load call, shared by the whole process. Everything but the
// lock itself is read and written with the lock held, so callers in different threads share one
// measuring interval.
struct CpuLoadState {
  std::mutex lock;
  bool started = false;
  clock_t ticks = 0;
  clock_t system = 0;
  clock_t user = 0;
  uint32_t processors = 1;
};
CpuLoadState g_cpu;

}  // namespace

namespace ecat_osal {

uint32_t CpuLoadPerMille(uint64_t system, uint64_t user, uint64_t ticks, uint32_t processors) {
  if (ticks == 0 || processors == 0) return 0;
  // Multiplying first keeps the precision that integer division would lose: 1 + 2 busy ticks of
  // 100 on 4 processors give 3000 / 100 / 4 = 7. The result is rounded down, and 1000 means that
  // all processors were busy.
  return static_cast<uint32_t>((system + user) * 1000u / ticks / processors);
}

// Counts the lines that begin with "processor". An unreadable file or one without such a line
// gives 1, so the result can be used as a divisor.
uint32_t CountProcessors(const char* path) {
  FILE* file = fopen(path, "r");
  if (file == nullptr) return 1;
  uint32_t count = 0;
  char chunk[256];
  bool lineStart = true;
  while (fgets(chunk, sizeof chunk, file) != nullptr) {
    if (lineStart && strncmp(chunk, "processor", 9) == 0) ++count;
    const size_t n = strlen(chunk);
    // Only a piece that ends in a newline lets the next one count as a line start. Otherwise the
    // word "processor" at a chunk border inside a long line would be counted.
    lineStart = n > 0 && chunk[n - 1] == '\n';  // long lines come in pieces
  }
  fclose(file);
  return count != 0 ? count : 1;
}

}  // namespace ecat_osal

extern "C" {

// Prints the signal details and then the stack, using stack buffers and direct writes to standard
// error. It relies on setup_sigsegv for the three-argument call and for loading the unwinder
// beforehand.
void signal_segv(int /*signal*/, siginfo_t* info, void* /*context*/) {
  static const char kHead[] = "Segmentation Fault!\n";
  WriteErr(kHead, sizeof kHead - 1);
  PrintErr("info.si_signo = %d\n", info->si_signo);
  PrintErr("info.si_errno = %d\n", info->si_errno);
  const char* code = info->si_code == SEGV_MAPERR ? "SEGV_MAPERR" : info->si_code == SEGV_ACCERR ? "SEGV_ACCERR" : "";
  PrintErr("info.si_code  = %d (%s)\n", info->si_code, code);
  static const char kStack[] = "Stack trace (non-dedicated):\n";
  WriteErr(kStack, sizeof kStack - 1);
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  backtrace_symbols_fd(frames, count, STDERR_FILENO);  // one line per frame, no heap
  static const char kEnd[] = "End of stack trace\n";
  WriteErr(kEnd, sizeof kEnd - 1);
  // Ends the process without exit handlers or stdio flushing, which could touch the damaged state.
  // Returning would run the faulting instruction again. The parent sees the low eight bits of -1,
  // which is 255.
  _exit(-1);
}

int32_t setup_sigsegv(void) {
  // The first backtrace loads the unwinder, which allocates: do it here and
  // not in the handler.
  void* warm[1];
  (void)backtrace(warm, 1);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  action.sa_sigaction = signal_segv;
  // Makes the system call the three-argument form of the handler; without this flag the info
  // pointer would not be supplied.
  action.sa_flags = SA_SIGINFO;
  if (sigaction(SIGSEGV, &action, nullptr) < 0) {
    perror("sigaction");
    return 0;
  }
  return 1;
}

uint32_t EcatOSALMasterAbout(const char* masterName, char* buffer, uint32_t* size) {
  if (size == nullptr) return ECAT_E_INVALIDPOINTER;
  // The size query is answered before the buffer is looked at, so a caller may pass a null buffer
  // here.
  if (*size == 0) {
    *size = kAboutSize;
    return ECAT_S_NOERROR;
  }
  if (buffer == nullptr) return ECAT_E_INVALIDPOINTER;
  char name[kAboutSize];
  // Escaping can make a name up to six times longer, so the limit applies to the escaped form. A
  // name that passes may still be too long for the record, which the check after formatting
  // catches.
  if (!EscapeXml(masterName != nullptr ? masterName : "QELMaster", name, sizeof name)) return ECAT_E_BUFFERSIZE;
  const int n = snprintf(buffer, *size,
                         "<root><about>"
                         "<product>QEL EtherCAT Master<platform>Linux (user space)</platform></product>"
                         "<copyright>Copyright (c) QEL Motion Systems. All rights reserved."
                         "<owner>QEL Motion Systems</owner></copyright>"
                         "<version>%u.%u.%u.%u<class>%s</class></version>"
                         "<ID>%s</ID>"
                         "<build><type></type><date>%s</date><time>%s</time><number>%u</number></build>"
                         "</about></root>",
                         1u, 6u, 56506u, 0u, kFeatureSet, name, __DATE__, __TIME__, 0u);
  // The length excludes the terminator, so a length equal to the buffer size already means a cut
  // record. In that case the size keeps the caller's value, though the buffer has been written to.
  if (n < 0 || static_cast<uint32_t>(n) >= *size) return ECAT_E_BUFFERSIZE;
  *size = static_cast<uint32_t>(n);
  return ECAT_S_NOERROR;
}

uint32_t EcatOSALMasterGetCpuLoad(void) {
  struct tms now;
  const clock_t ticks = times(&now);
  std::lock_guard<std::mutex> guard(g_cpu.lock);
  // The first call only stores a starting point, since a load needs two readings. The processors
  // are counted once and not again later.
  if (!g_cpu.started) {
    g_cpu.processors = ecat_osal::CountProcessors("/proc/cpuinfo");
    g_cpu.started = true;
    g_cpu.ticks = ticks;
    g_cpu.system = now.tms_stime;
    g_cpu.user = now.tms_utime;
    return 0;
  }
  uint32_t load = 0;
  // A reading without elapsed ticks, or one that went backwards, gives 0. The differences are cast
  // to unsigned, so a negative one would turn into a huge load.
  if (ticks > g_cpu.ticks && now.tms_stime >= g_cpu.system && now.tms_utime >= g_cpu.user)
    load = ecat_osal::CpuLoadPerMille(static_cast<uint64_t>(now.tms_stime - g_cpu.system),
                                      static_cast<uint64_t>(now.tms_utime - g_cpu.user),
                                      static_cast<uint64_t>(ticks - g_cpu.ticks), g_cpu.processors);
  // Moves the starting point even when the load came out as 0, so that the next call measures from
  // here.
  g_cpu.ticks = ticks;
  g_cpu.system = now.tms_stime;
  g_cpu.user = now.tms_utime;
  return load;
}

uint32_t EcatMasterGetProductName(char* buffer, uint32_t* size) {
  if (size == nullptr) return ECAT_E_INVALIDPOINTER;
  if (*size < kProductNameSize) {
    *size = kProductNameSize;
    return ECAT_E_BUFFERSIZE;
  }
  // Reached only with a size of at least 20, so a null buffer can be used to test whether a size
  // is enough. The size is left unchanged on success.
  if (buffer == nullptr) return ECAT_S_NOERROR;
  memcpy(buffer, kProductName, sizeof kProductName);
  return ECAT_S_NOERROR;
}

}  // extern "C"
