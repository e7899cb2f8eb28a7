// The binding's composite wrappers: copies of the process image and of its
// shadow into the caller's buffer, and the master's asynchronous
// object-dictionary and AoE requests turned into blocking calls (a request
// record on the stack, an event of the master's, a wait without limit that
// the request's own time-out in the master bounds).
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "binding/qel_entries.h"

namespace {

using namespace qel15;

// The master's AoE command record as it takes it (packed; 64 bytes on the
// 32-bit build, addresses pointer-sized elsewhere).
#pragma pack(push, 1)
struct AoECommand {
  uint8_t* targetNetId;
  uint16_t targetPort;
  uint8_t* sourceNetId;
  uint16_t sourcePort;
  uint32_t command;
  uint32_t indexGroup;
  uint32_t indexOffset;
  uint32_t* readLength;
  uint32_t writeLength;
  uint8_t* data;
  uint32_t* amsError;
  uint32_t* adsResult;
  uint32_t timeoutMs;
  uint32_t* result;
  void* event;
  void* callback;
  void* user;
};
#pragma pack(pop)
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AoECommand) == 64, "the AoE command record is 64 bytes");
static_assert(offsetof(AoECommand, sourceNetId) == 6 && offsetof(AoECommand, command) == 12 &&
                  offsetof(AoECommand, readLength) == 24 && offsetof(AoECommand, data) == 32 &&
                  offsetof(AoECommand, timeoutMs) == 44 && offsetof(AoECommand, result) == 48 &&
                  offsetof(AoECommand, event) == 52 && offsetof(AoECommand, callback) == 56,
              "AoE command record offsets");
#endif

// Size query of the 16-bit or the 32-bit forms.
uint32_t ImageSizes(uint32_t master, uint16_t* inputs, uint16_t* outputs) {
  return QELGetProcessImageSize(master, inputs, outputs);
}
uint32_t ImageSizes(uint32_t master, uint32_t* inputs, uint32_t* outputs) {
  return QELGetProcessImageSizeEx(master, inputs, outputs);
}

// Start* copy: size checked against the image first, then the master's
// access, then the copy.
template <Bound start, bool input, typename Size>
uint32_t CopyImage(uint32_t master, uint8_t* buffer, Size size) {
  Size inputs = 0, outputs = 0;
  const uint32_t sizes = ImageSizes(master, &inputs, &outputs);
  if (ECAT_FAILED(sizes)) return sizes;
  if (size != (input ? inputs : outputs)) return ECAT_E_INVALIDARG;
  if (buffer == nullptr && size != 0) return ECAT_E_INVALIDPOINTER;
  using F = uint32_t(uint32_t, uint8_t**, Size*);
  auto* function = reinterpret_cast<F*>(BindEntry(start));
  if (function == nullptr) return ECAT_E_NOTIMPL;
  uint8_t* image = nullptr;
  Size imageSize = 0;
  const uint32_t code = function(master, &image, &imageSize);
  if (ECAT_FAILED(code)) return code;
  // The image may have been resized since the query: never read past it.
  if (image != nullptr && size != 0) std::memcpy(buffer, image, std::min(size, imageSize));
  return ECAT_S_NOERROR;
}

template <Bound shadow, typename Size>
uint32_t CopyShadow(uint32_t master, uint8_t* buffer, Size size) {
  using F = uint32_t(uint32_t, uint8_t**, Size*);
  auto* function = reinterpret_cast<F*>(BindEntry(shadow));
  if (function == nullptr) return ECAT_E_NOTIMPL;
  if (buffer == nullptr) return ECAT_E_INVALIDPOINTER;
  uint8_t* image = nullptr;
  Size imageSize = 0;
  const uint32_t code = function(master, &image, &imageSize);
  if (ECAT_FAILED(code)) return code;
  if (imageSize != size) return ECAT_E_INVALIDARG;
  if (size != 0 && image != nullptr) std::memcpy(buffer, image, size);
  return ECAT_S_NOERROR;
}

// Copies at most length characters of text and ends the buffer at
// length - 1 (length is at least 1).
void CopyName(char* buffer, uint32_t length, const char* text) {
  if (buffer == nullptr || length == 0) return;
  std::strncpy(buffer, text != nullptr ? text : "", length);
  buffer[length - 1] = '\0';
}

// One object-dictionary request: submitted with an event of the master's,
// waited for when queued (7), then its result word read. 0 when the caller
// may deliver the outputs.
template <typename Submit>
uint32_t OdRequest(EcatCoEInfoObject* request, uint32_t timeoutMs, Submit submit) {
  void* event = QEL15_CALL(CreateEvent)();
  if (event == nullptr) return ECAT_E_NOMEMORY;
  request->timeoutMs = timeoutMs;
  request->event = static_cast<EcatSyncEvent*>(event);
  uint32_t code = submit();
  if (!ECAT_FAILED(code) && code == ECAT_S_QUEUED) {
    const uint32_t waited = QEL15_CALL(WaitEvent)(event, 0);
    if (ECAT_FAILED(waited)) code = waited;
  }
  if (!ECAT_FAILED(code)) {
    const uint32_t result = request->result;
    code = ECAT_FAILED(result) ? result : ECAT_S_NOERROR;
  }
  QEL15_CALL(DestroyEvent)(event);
  return code;
}

bool BindOdRequest(Bound request) {
  return BindEach({request, kBound_CreateEvent, kBound_WaitEvent, kBound_DestroyEvent});
}

// The dictionary's index list, asked of the master (or found in its cache).
uint32_t IndexList(uint32_t master, EcatSlaveOD* od, uint32_t timeoutMs) {
  EcatCoEInfoObject request{};
  request.od = od;
  return OdRequest(&request, timeoutMs,
                   [&] { return QEL15_CALL(SlaveODGetObjectsIndexes)(master, od->slaveIndex, &request); });
}

}  // namespace

extern "C" {

uint32_t QELStartReadInputs(uint32_t master, uint8_t* buffer, uint16_t size) {
  return CopyImage<kBound_StartReadInputs, true>(master, buffer, size);
}
uint32_t QELStartReadInputsEx(uint32_t master, uint8_t* buffer, uint16_t size) {
  return CopyImage<kBound_StartReadInputsEx, true>(master, buffer, size);
}
uint32_t QELStartWriteOutputs(uint32_t master, uint8_t* buffer, uint16_t size) {
  return CopyImage<kBound_StartWriteOutputs, false>(master, buffer, size);
}
uint32_t QELStartWriteOutputsEx(uint32_t master, uint8_t* buffer, uint16_t size) {
  return CopyImage<kBound_StartWriteOutputsEx, false>(master, buffer, size);
}
uint32_t QELStartReadInputsDw(uint32_t master, uint8_t* buffer, uint32_t size) {
  return CopyImage<kBound_StartReadInputsDw, true>(master, buffer, size);
}
uint32_t QELStartReadInputsExDw(uint32_t master, uint8_t* buffer, uint32_t size) {
  return CopyImage<kBound_StartReadInputsExDw, true>(master, buffer, size);
}
uint32_t QELStartWriteOutputsDw(uint32_t master, uint8_t* buffer, uint32_t size) {
  return CopyImage<kBound_StartWriteOutputsDw, false>(master, buffer, size);
}
uint32_t QELStartWriteOutputsExDw(uint32_t master, uint8_t* buffer, uint32_t size) {
  return CopyImage<kBound_StartWriteOutputsExDw, false>(master, buffer, size);
}
uint32_t QELGetInputsShadow(uint32_t master, uint8_t* buffer, uint16_t size) {
  return CopyShadow<kBound_GetInputsShadow>(master, buffer, size);
}
uint32_t QELGetOutputsShadow(uint32_t master, uint8_t* buffer, uint16_t size) {
  return CopyShadow<kBound_GetOutputsShadow>(master, buffer, size);
}
uint32_t QELGetInputsShadowDw(uint32_t master, uint8_t* buffer, uint32_t size) {
  return CopyShadow<kBound_GetInputsShadowDw>(master, buffer, size);
}
uint32_t QELGetOutputsShadowDw(uint32_t master, uint8_t* buffer, uint32_t size) {
  return CopyShadow<kBound_GetOutputsShadowDw>(master, buffer, size);
}

uint32_t QELSlaveODGetObjectIndexesLen(uint32_t master, EcatSlaveOD* od, uint16_t* count, uint32_t timeoutMs) {
  if (!BindOdRequest(kBound_SlaveODGetObjectsIndexes)) return ECAT_E_NOTIMPL;
  if (od == nullptr || count == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint32_t code = IndexList(master, od, timeoutMs);
  if (code == ECAT_S_NOERROR) *count = od->count;
  return code;
}

uint32_t QELSlaveODGetObjectsIndexes(uint32_t master, EcatSlaveOD* od, uint16_t capacity, uint16_t* indexes,
                                     uint32_t timeoutMs) {
  if (!BindOdRequest(kBound_SlaveODGetObjectsIndexes)) return ECAT_E_NOTIMPL;
  if (od == nullptr || indexes == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint32_t code = IndexList(master, od, timeoutMs);
  if (code == ECAT_S_NOERROR && od->indexes != nullptr) {
    std::memcpy(indexes, od->indexes, sizeof(uint16_t) * std::min(capacity, od->count));
  }
  return code;
}

uint32_t QELSlaveODGetDescription(uint32_t master, EcatSlaveOD* od, uint16_t index, uint8_t* maxSubIndex,
                                  uint8_t* objectCode, uint32_t nameLength, char* name, uint32_t timeoutMs) {
  if (!BindOdRequest(kBound_SlaveODGetDescription)) return ECAT_E_NOTIMPL;
  if (od == nullptr || maxSubIndex == nullptr || objectCode == nullptr || name == nullptr) {
    return ECAT_E_INVALIDPOINTER;
  }
  EcatCoEInfoObject request{};
  request.index = index;
  EcatSlaveODObjectDesc* description = nullptr;
  request.description = &description;
  const uint32_t code = OdRequest(&request, timeoutMs, [&] {
    return QEL15_CALL(SlaveODGetDescription)(master, od->slaveIndex, od, &request);
  });
  if (code != ECAT_S_NOERROR) return code;
  if (description == nullptr) return ECAT_E_ODCREATEDESC;
  *maxSubIndex = description->maxSubIndex;
  *objectCode = description->objectCode;
  CopyName(name, nameLength, description->name);
  return ECAT_S_NOERROR;
}

uint32_t QELSlaveODGetEntryDescriptionHandle(uint32_t master, EcatSlaveOD* od, uint16_t index, uint8_t subIndex,
                                             uint8_t valueInfoMask, uint32_t timeoutMs, uint16_t* bitLength,
                                             EcatSlaveODEntryDesc** entry) {
  if (!BindOdRequest(kBound_SlaveODGetEntryDescription)) return ECAT_E_NOTIMPL;
  if (od == nullptr || bitLength == nullptr || entry == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatCoEInfoObject request{};
  request.index = index;
  request.subIndex = subIndex;
  request.valueInfo = valueInfoMask;
  EcatSlaveODEntryDesc* found = nullptr;
  request.description = &found;
  const uint32_t code = OdRequest(&request, timeoutMs, [&] {
    return QEL15_CALL(SlaveODGetEntryDescription)(master, od->slaveIndex, od, &request);
  });
  if (code != ECAT_S_NOERROR) return code;
  if (found == nullptr) return ECAT_E_ODCREATEDESC;
  *entry = found;
  *bitLength = found->bitLength;
  return ECAT_S_NOERROR;
}

uint32_t QELSlaveODGetEntryDescriptionVol(uint32_t, EcatSlaveODEntryDesc* entry, uint16_t bitLength,
                                          uint8_t* valueInfo, uint16_t* dataType, uint16_t* access,
                                          uint32_t* unitType, uint8_t* defaultValue, uint8_t* maximum,
                                          uint8_t* minimum, uint32_t descriptionLength, char* description) {
  if (entry == nullptr || valueInfo == nullptr || dataType == nullptr || access == nullptr) {
    return ECAT_E_INVALIDARG;
  }
  const uint8_t flags = entry->valueInfo;
  *valueInfo = flags;
  *dataType = entry->dataType;
  *access = entry->access;
  if ((flags & ECAT_OD_VALUEINFO_UNIT) != 0 && unitType != nullptr) *unitType = entry->unitType;
  const std::size_t bytes = (static_cast<std::size_t>(bitLength) + 7) / 8;
  const struct {
    uint8_t flag;
    uint8_t* held;
    uint8_t* out;
  } values[] = {{ECAT_OD_VALUEINFO_DEFAULT, entry->defaultValue, defaultValue},
                {ECAT_OD_VALUEINFO_MAXIMUM, entry->maximum, maximum},
                {ECAT_OD_VALUEINFO_MINIMUM, entry->minimum, minimum}};
  for (const auto& v : values) {
    if (bytes != 0 && (flags & v.flag) != 0 && v.held != nullptr && v.out != nullptr) std::memcpy(v.out, v.held, bytes);
  }
  if (description != nullptr && entry->name != nullptr && entry->name[0] != '\0') {
    CopyName(description, descriptionLength, entry->name);
  }
  return ECAT_S_NOERROR;
}

uint32_t QELSlaveODGetEntryDescriptionRelease(uint32_t, EcatSlaveODEntryDesc* entry) {
  return entry != nullptr ? ECAT_S_NOERROR : ECAT_E_INVALIDARG;
}

uint32_t QELAddAoEObject(uint32_t master, uint16_t slave, uint8_t* targetNetId, uint16_t targetPort,
                         uint8_t* sourceNetId, uint16_t sourcePort, uint32_t command, uint32_t indexGroup,
                         uint32_t indexOffset, uint32_t* readLength, uint32_t writeLength, uint8_t* data,
                         uint32_t* amsError, uint32_t* adsResult, uint32_t timeoutMs) {
  if (!BindEach({kBound_AoECommandAdd, kBound_CreateEvent, kBound_WaitEvent, kBound_DestroyEvent})) {
    return ECAT_E_NOTIMPL;
  }
  uint32_t result = 0;
  AoECommand record{targetNetId, targetPort, sourceNetId, sourcePort, command,   indexGroup, indexOffset, readLength,
                    writeLength, data,       amsError,    adsResult,  timeoutMs, &result,    nullptr,     nullptr,
                    nullptr};
  void* event = QEL15_CALL(CreateEvent)();
  if (event == nullptr) return ECAT_E_NOMEMORY;
  record.event = event;
  const uint32_t code =
      QEL15_CALL(AoECommandAdd)(master, slave, reinterpret_cast<struct EcatAoECommand*>(&record));
  if (ECAT_FAILED(code)) {
    QEL15_CALL(DestroyEvent)(event);
    return code;
  }
  const uint32_t waited = QEL15_CALL(WaitEvent)(event, 0);
  if (ECAT_FAILED(waited)) result = waited;
  QEL15_CALL(DestroyEvent)(event);
  return result;
}

}  // extern "C"
