// The plug-in's texts and printouts that ask the master: result-code texts,
// the version and adapter printouts, a process-image variable's printout
// and the default event tracer. Console lines only; nothing is kept.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "service_ecatmqel2/qel_binding.h"

namespace {

constexpr char kUnknown[] = "Unknown";
constexpr uint32_t kAdapterListSize = 512;
constexpr uint32_t kVariableNameSize = 1000;
constexpr uint32_t kEventTextSize = 1024;

// One per thread: the master thread and host threads print texts at once,
// and a shared buffer would garble them.
thread_local char t_errorText[256];

// The tracer's text and count, for the one event processor that calls it.
char g_eventText[kEventTextSize];
// Raised just before an event is printed, so a failed fetch or description uses up no number and
// the printed numbers run on without gaps.
unsigned long g_eventCount = 0;

// The master's text of code into text (size bytes, size > 0): true when it
// gave one, terminated after its reported length.
bool ErrorText(uint32_t code, char* text, uint32_t size) {
  // The master is offered size - 1 bytes, which keeps one for the terminator. The reported length
  // is not trusted as an index: with size 256, a length of 300 puts the terminator at 255.
  uint32_t length = 0;
  if (ECAT_FAILED(QELGetErrorMessage(code, text, size - 1, &length))) return false;
  text[length < size - 1 ? length : size - 1] = '\0';
  return true;
}

// The top four bits of the code pick the word: 0x40000012 shifted by 28 gives 4, "Information". A
// value such as 3 has no case and gives "Unknown".
const char* Severity(uint32_t eventCode) {
  switch (eventCode >> 28) {
    case 1: return "Error";
    case 2: return "Warning";
    case 4: return "Information";
    case 8: return "Trace";
    default: return kUnknown;
  }
}

}  // namespace

extern "C" {

// The text lives in the calling thread's buffer, so the next call on that thread overwrites it; a
// caller that needs it longer must copy it.
const char* QELAUXGetErrorDescription(uint32_t code) {
  return ErrorText(code, t_errorText, sizeof t_errorText) ? t_errorText : kUnknown;
}

char* QELGetErrorDescription(uint32_t code, char* destination, uint32_t size) {
  if (destination == nullptr || size == 0) return destination;
  // A short destination gets a cut but terminated word: size 4 leaves "Unk".
  if (!ErrorText(code, destination, size)) std::snprintf(destination, size, "%s", kUnknown);
  return destination;
}

uint32_t QELAUXPrintMasterVersion(void) {
  uint32_t first = 0, second = 0;
  const uint32_t code = QELGetMasterVersion(&first, &second);
  if (ECAT_FAILED(code)) {
    std::printf("Can't get Master version: 0x%04X (%s)\r\n", code, QELAUXGetErrorDescription(code));
    return code;
  }
  // Each word packs two 16-bit numbers, high half first: 0x00020003 prints as 2.3.
  std::printf("\t Master version %d.%d.%d.%d\r\n", static_cast<int>(first >> 16), static_cast<int>(first & 0xFFFF),
              static_cast<int>(second >> 16), static_cast<int>(second & 0xFFFF));
  return ECAT_S_NOERROR;
}

uint32_t QELAUXGetAdapterName(uint32_t master, uint32_t index, char* destination, uint32_t size) {
  auto* list = static_cast<char*>(std::malloc(kAdapterListSize));
  if (list == nullptr) {
    std::printf("Can't allocate memory for adapters names\r\n");
    return ECAT_E_NOMEMORY;
  }
  // Capacity on the way in; after the call it is read as the number of bytes filled.
  uint32_t used = kAdapterListSize;
  uint32_t count = 0;
  uint32_t code = QELMasterGetAdapters(master, list, &used, &count);
  if (ECAT_FAILED(code)) {
    std::printf("Can't get network adapter %u name: 0x%04X (%s)\r\n", index, code, QELAUXGetErrorDescription(code));
    std::free(list);
    return code;
  }
  // Only whole names inside the list count, whatever count the master says.
  const char* names[kAdapterListSize / 2];
  uint32_t found = 0;
  for (uint32_t at = 0; found < count && at < used && used <= kAdapterListSize;) {
    const std::size_t length = strnlen(list + at, used - at);
    // No terminator before the end of the filled bytes, so the name is cut off and dropped. With
    // "ec0" and "ec1" each terminated, used is 8 and both count; with used at 7 the second stops
    // here.
    if (at + length == used) break;
    names[found++] = list + at;
    at += static_cast<uint32_t>(length) + 1;
  }
  // Also taken when no name was found, so an empty list fails for index 0 too.
  if (index >= found) {
    std::printf("Can't find the network adapter %u\r\n", index);
    std::free(list);
    return ECAT_E_INVALIDARG;
  }
  std::printf("\t Network adapters count: %u\r\n", found);
  for (uint32_t i = 0; i < found; ++i) std::printf("\t%s %s\r\n", i == index ? "*" : " ", names[i]);
  const std::size_t needed = std::strlen(names[index]) + 1;
  // The list has been printed by now, so a null or short destination fails only the copy and stays
  // untouched. "qel_ec0" needs 8 bytes, its terminator included.
  code = ECAT_E_BUFFERSIZE;
  if (destination != nullptr && needed <= size) {
    std::memcpy(destination, names[index], needed);
    code = ECAT_S_NOERROR;
  }
  // The names point into the list, so it is freed only after the copy.
  std::free(list);
  return code;
}

// Returns what the last printf gave, not a result code, on failure as well. All three queries come
// before the printout, so a failed one leaves a single error line and no partial block.
int QELAUXPrintProcessImageVariableInfo(EcatV2PiVariableHandle variable) {
  char name[kVariableNameSize];
  uint32_t length = sizeof name;
  uint32_t code = QELMasterPiVariableGetName(variable, name, &length);
  if (ECAT_FAILED(code)) {
    return std::printf("Can't get name of the variable: 0x%04X (%s)\r\n", code, QELAUXGetErrorDescription(code));
  }
  name[length < sizeof name ? length : sizeof name - 1] = '\0';
  uint16_t owner = 0;
  code = QELMasterPiVariableGetOwner(variable, &owner);
  if (ECAT_FAILED(code)) {
    return std::printf("Can't get owner of the variable: 0x%04X (%s)\r\n", code, QELAUXGetErrorDescription(code));
  }
  EcatV2PiVariableRecord info{};
  code = QELMasterPiVariableGetInfoEx(variable, &info);
  if (ECAT_FAILED(code)) {
    return std::printf("Can't get information of the variable: 0x%04X (%s)\r\n", code,
                       QELAUXGetErrorDescription(code));
  }
  std::printf("\t\t Name       : %s\r\n", name[0] != '\0' ? name : kUnknown);
  // Directions 0 and 8 both count as outputs; a value other than 0, 1 or 8 prints an empty
  // location.
  const char* location = info.direction == 1 ? "INPUTS" : info.direction == 0 || info.direction == 8 ? "OUTPUTS" : "";
  std::printf("\t\t Location   : %s\r\n", location);
  std::printf("\t\t Bit offset : %lu\r\n", static_cast<unsigned long>(info.bitOffset));
  std::printf("\t\t Bit size   : %lu\r\n", static_cast<unsigned long>(info.bitSize));
  std::printf("\t\t Data type  : %s\r\n", QELAUXGetDataTypeString(info.dataType));
  if (owner != 0) return std::printf("\t\t Owner (ADP): %u\r\n", owner);
  return std::printf("\t\t Owner      : Master\r\n");
}

uint32_t DefaultEventTracer_Processing(void* loop, uint32_t handler, uint32_t master) {
  (void)loop;
  EcatV2Event event{};
  uint32_t code = QELMasterEventHandlerGetLastEvent(handler, &event);
  if (ECAT_FAILED(code)) return code;
  uint32_t length = 0;
  code = QELMasterEventGetEventDescription(master, &event, g_eventText, sizeof g_eventText, &length);
  if (ECAT_FAILED(code)) return code;
  // The whole buffer was offered, so the last byte is overwritten to end a text that fills it.
  g_eventText[sizeof g_eventText - 1] = '\0';
  ++g_eventCount;
  // On success the caller gets the printed character count, on failure the master's code.
  return static_cast<uint32_t>(std::printf("%5lu: %s: %s\n", g_eventCount, Severity(event.code), g_eventText));
}

}  // extern "C"
