// Process image by bytes and bits, access without copies, forcing and named
// process-image variables of the exported interface. The 16-bit forms run the
// 32-bit operation and hand back a value only when 16 bits hold it (0x8002
// otherwise): a cut size or offset would point the caller at other bytes.
#include <string.h>

#include "api/ecat_api_frame.h"
#include "ecatmqel/ecatmqel.h"
#include "modules/ecatobjectstorage/src/ecatobjectstorage/ecatobjectstorage.h"
#include "src_impl/ecatmaster_impl/ecatbitfield.h"
#include "src_impl/ecatmaster_impl/ecatmasterstart.h"
#include "src_impl/ecatprocessimage_impl/ecatpi.h"
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"
#include "src_impl/ecatslave_impl/ecatslave.h"

// Turns C calls on a master number or variable handle into single runtime calls on the process
// image, and narrows sizes and offsets where the caller uses 16 bits. Pointer tests mostly come
// first. A lambda with the real work then goes to EcatApiPlain or Configured, which both end in
// EcatApiFrame without a master lock. Calls that hold only a variable handle take VariableFrame,
// which finds the owning master before entering the same frame. Start calls hand out image
// pointers that the matching Done call gives back, and output accesses re-arm the watchdog on the
// way.
static_assert(sizeof(EcatPiVariableRecord) == sizeof(EcatPiVariableInfo), "one 16-byte variable record");

namespace {

// A value travels in one uint32_t. EcatGetOutputVariable and EcatSetOutputVariable refuse larger
// fields before they compute a byte count, which keeps that count within their kMaxVariableBytes
// stack arrays.
constexpr uint32_t kMaxVariableBits = 32;
// A 32-bit field at any bit offset covers at most five bytes.
constexpr uint32_t kMaxVariableBytes = 5;

// The state check runs inside the frame, after the call is counted in flight, so the configuration
// it saw cannot be replaced through EcatApiChange before the lambda ends. A master without a
// configuration and one whose configuration is just being changed both answer
// ECAT_E_NOTCONFIGURED.
template <class Call>
uint32_t Configured(uint32_t handle, Call call) {
  return EcatApiFrame(handle, ECAT_API_CONFIGURED, EcatApiLock::None, call);
}

bool Fits16(uint32_t value) { return value <= UINT16_MAX; }

// A size handed in as 16 bits, through 32 bits for the call and back on
// success; a null size (where a row allows one) gets nothing back.
template <class Call>
uint32_t Size16(uint16_t* size, Call call) {
  // The call gets the address of a local, so it never sees a null size; a missing one arrives as
  // 0.
  uint32_t wide = size != nullptr ? *size : 0;
  const uint32_t code = call(&wide);
  // The cast does not test the range: 70000 would come back as 4464. The caller must have compared
  // the direction's size with 16 bits beforehand, as Sized16 does through Image16. Every code that
  // is not a failure hands the size back, not just ECAT_S_NOERROR.
  if (size != nullptr && !ECAT_FAILED(code)) *size = static_cast<uint16_t>(wide);
  return code;
}

// 0x8002 when a direction's size does not fit the 16-bit forms: checked
// before a read or write begins, so nothing is left half done.
uint32_t Image16(const EcatMaster* master, bool inputs) {
  const EcatProcessImage* image = master->processImage;
  // Without an image there is no size to judge. Sized16 then goes on and lets the access function
  // answer for the null image.
  if (image == nullptr) return ECAT_S_NOERROR;
  return Fits16(inputs ? image->inputSize : image->outputSize) ? ECAT_S_NOERROR : ECAT_E_INVALIDARG;
}

// A 16-bit form of an image access: the direction's size must fit, then the
// size goes through 32 bits.
using ImageAccess = uint32_t (*)(EcatProcessImage*, uint8_t**, uint32_t*);
// The flag and the function must name the same direction, and nothing in the types enforces it:
// with inputs true and an output function, the wrong size would be tested and the one handed back
// could be cut.
uint32_t Sized16(EcatMaster* master, bool inputs, ImageAccess access, uint8_t** image, uint16_t* size) {
  const uint32_t fits = Image16(master, inputs);
  if (fits != ECAT_S_NOERROR) return fits;
  return Size16(size, [&](uint32_t* wide) { return access(master->processImage, image, wide); });
}

// Both fields are tested before the first write, so a refused variable leaves the caller's record
// untouched. The highest offset that passes is 65535, which is bit 7 of byte 8191; a variable
// starting at byte 8192 can be described only by the Ex forms.
uint32_t ShortInfo(const EcatPiVariableInfo& info, EcatPiVariableShortInfo* out) {
  if (!Fits16(info.bitSize) || !Fits16(info.bitOffset)) return ECAT_E_INVALIDARG;
  out->direction = info.direction;
  out->dataType = info.dataType;
  out->bitSize = static_cast<uint16_t>(info.bitSize);
  out->bitOffset = static_cast<uint16_t>(info.bitOffset);
  return ECAT_S_NOERROR;
}

// A variable handle's master: the object storage names it, and its variable
// table must list the handle itself before anything reads through it (on a
// 64-bit host the storage key is only the address's low half).
template <class Call>
uint32_t VariableFrame(EcatPiVariableHandle variable, uint32_t checks, Call call) {
  // The object storage is reached through the creator, so without one there is nothing to search.
  // This answer therefore comes even before the test for a null handle.
  if (EcatMasterCreatorGet() == nullptr) return ECAT_E_NOTINITIALIZED;
  if (variable == nullptr) return ECAT_E_INVALIDARG;
  // Only the pointer's type changes here. The handle is still unproven, and its record must not be
  // read until the table lookup inside the frame has accepted it.
  const auto* info = static_cast<const EcatPiVariableInfo*>(variable);
  EcatMaster* owner = nullptr;
  const uint32_t found = EcatMasterCreatorFindRelatedMaster(nullptr, EcatPiVariableKey(info),
                                                            ECAT_STORAGE_PIVARIABLES, nullptr, &owner);
  if (found != ECAT_S_NOERROR) return found;
  // Entering by the owner's number sends the call through the usual lookup, in-flight count and
  // state checks. The table check and the caller's lambda then share one scope, so a configuration
  // change cannot replace the table between the two.
  return EcatApiFrame(owner->handle, checks, EcatApiLock::None, [&](EcatMaster* master) -> uint32_t {
    uint32_t length = 0;
    // The name is not wanted, only the verdict: ECAT_E_INVALIDARG means the table does not list
    // this handle. With no buffer and a length of 0 other codes may come back, and they count as
    // listed.
    if (EcatPiGetVariableName(master->pi, info, nullptr, &length) == ECAT_E_INVALIDARG) return ECAT_E_INVALIDARG;
    return call(master, info);
  });
}

// Writes straight into out, which must not be null; both callers test their pointer first. The
// short form passes a local record and narrows it afterwards, the Ex form passes the caller's own.
uint32_t PiInfo(EcatPiVariableHandle variable, EcatPiVariableInfo* out) {
  return VariableFrame(variable, ECAT_API_CONFIGURED,
                       [&](EcatMaster*, const EcatPiVariableInfo* info) { return EcatPiVariableGetInfo(info, out); });
}

// The slave's region of one direction: bit length and bit start.
uint32_t SlaveRegion(uint32_t handle, uint16_t slave, bool inputs, uint32_t* bitLength, uint32_t* bitStart) {
  return Configured(handle, [&](EcatMaster* master) -> uint32_t {
    // The slave is a zero-based position in the configuration, not a station address: with three
    // slaves, 0 to 2 are valid. The test has to precede the array access in the next step.
    if (slave >= master->slaveCount) return ECAT_E_INVALIDSLAVEINDEX;
    const EcatSlave* found = master->slaves[slave];
    const uint32_t region = inputs ? ECAT_SLAVE_INPUT_REGION : ECAT_SLAVE_OUTPUT_REGION;
    // Comparing with the whole mask demands every bit of the region flag, should it have more than
    // one. A slave without data in this direction gets an error, not a length of 0, and the
    // outputs stay unwritten.
    if ((found->flags & region) != region) return ECAT_E_NOSLAVEPIREGION;
    *bitLength = inputs ? found->inputBitLength : found->outputBitLength;
    *bitStart = inputs ? found->inputBitStart : found->outputBitStart;
    return ECAT_S_NOERROR;
  });
}

// Works on locals so that the caller's two values change together or not at all. A short region
// can still be refused for its position: 8 bits starting at byte 8192 have a bit start of 65536,
// one more than fits.
uint32_t SlaveRegion16(uint32_t handle, uint16_t slave, bool inputs, uint16_t* bitLength, uint16_t* bitStart) {
  if (bitLength == nullptr || bitStart == nullptr) return ECAT_E_INVALIDPOINTER;
  uint32_t length = 0;
  uint32_t start = 0;
  const uint32_t code = SlaveRegion(handle, slave, inputs, &length, &start);
  if (code != ECAT_S_NOERROR) return code;
  if (!Fits16(length) || !Fits16(start)) return ECAT_E_INVALIDARG;
  *bitLength = static_cast<uint16_t>(length);
  *bitStart = static_cast<uint16_t>(start);
  return ECAT_S_NOERROR;
}

// The PDO entry of a variable: the first slave that knows the variable
// answers; one that knows it only by its name has no entry to give.
uint32_t EntryOf(EcatMaster* master, const EcatPiVariableInfo* info, uint16_t* index, uint8_t* subIndex) {
  for (uint16_t i = 0; i < master->slaveCount; ++i) {
    uint16_t entry = 0;
    uint16_t sub = 0;
    uint32_t kind = 0;
    const uint32_t code = EcatSlaveCheckPiVarHandle(master->slaves[i], info, &entry, &sub, &kind);
    // From a single slave this code means only that it does not know the variable, so the search
    // moves on. Any other failure ends the search at once and is not hidden by a later slave's
    // answer.
    if (code == ECAT_E_ODNOOBJECT) continue;
    if (code != ECAT_S_NOERROR) return code;
    // The caller gets the same code whether the variable is known by name only or, as at the end
    // of the loop, to no slave. The entry and subindex are copied out only past this test, so a
    // refusal leaves the caller's values alone.
    if (kind != ECAT_SLAVE_VAR_PDO_ENTRY) return ECAT_E_ODNOOBJECT;
    *index = entry;
    *subIndex = static_cast<uint8_t>(sub);
    return ECAT_S_NOERROR;
  }
  return ECAT_E_ODNOOBJECT;
}

}  // namespace

extern "C" {

// ---- Process image by bytes and bits ----

ECAT_API uint32_t EcatGetProcessImageSize(uint32_t handle, uint16_t* inputSize, uint16_t* outputSize) {
  // Null pointers are reported before the handle is looked at, so a call with both wrong answers
  // ECAT_E_INVALIDPOINTER.
  if (inputSize == nullptr || outputSize == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) -> uint32_t {
    uint32_t inputs = 0;
    uint32_t outputs = 0;
    const uint32_t code = EcatMasterGetProcessImageSize(master, &inputs, &outputs);
    if (code != ECAT_S_NOERROR) return code;
    // One direction that is too large refuses both: with 100 input bytes and 70000 output bytes
    // neither value is written, and EcatGetProcessImageSizeEx has to be used.
    if (!Fits16(inputs) || !Fits16(outputs)) return ECAT_E_INVALIDARG;
    *inputSize = static_cast<uint16_t>(inputs);
    *outputSize = static_cast<uint16_t>(outputs);
    return ECAT_S_NOERROR;
  });
}

ECAT_API uint32_t EcatGetProcessImageSizeEx(uint32_t handle, uint32_t* inputSize, uint32_t* outputSize) {
  if (inputSize == nullptr || outputSize == nullptr) return ECAT_E_INVALIDPOINTER;
  // No configured state is demanded in the frame; what a master without an image answers is up to
  // the runtime function, whose code passes through unchanged.
  return EcatApiPlain(handle,
                      [&](EcatMaster* master) { return EcatMasterGetProcessImageSize(master, inputSize, outputSize); });
}

ECAT_API uint32_t EcatGetInputs(uint32_t handle, uint32_t offset, void* buffer, uint32_t length) {
  if (buffer == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(
      handle, [&](EcatMaster* master) { return EcatMasterGetProcessImageInputs(master, offset, buffer, length, 0); });
}

// The size comes before the offset here, as in the other variable reads and writes, while the
// forcing calls take the offset first. Both are uint32_t, so the compiler does not notice swapped
// arguments.
ECAT_API uint32_t EcatGetInputVariable(uint32_t handle, uint32_t bitSize, uint32_t bitOffset, uint32_t* value) {
  if (value == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatMasterGetProcessImageInputVariable(master, bitSize, bitOffset, value);
  });
}

// EcatSetOutputVariable builds on this call and depends on the mask to keep the neighbouring bits
// of its first and last byte as they are.
ECAT_API uint32_t EcatSetOutputs(uint32_t handle, uint32_t offset, const void* data, const void* mask,
                                 uint32_t length) {
  if (data == nullptr || mask == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatMasterSetProcessImageOutputs(master, offset, data, mask, length);
  });
}

ECAT_API uint32_t EcatGetOutputs(uint32_t handle, uint32_t offset, void* buffer, uint32_t length) {
  if (buffer == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) -> uint32_t {
    // This function reports success as nonzero, the reverse of the interface codes where
    // ECAT_S_NOERROR stands for success, so its result must be translated and not returned.
    return EcatProcessImageGetOutputs(master->processImage, offset, buffer, length, 1) != 0 ? ECAT_S_NOERROR
                                                                                          : ECAT_E_INVALIDARG;
  });
}

ECAT_API uint32_t EcatGetOutputVariable(uint32_t handle, uint32_t bitSize, uint32_t bitOffset, uint32_t* value) {
  if (value == nullptr) return ECAT_E_INVALIDPOINTER;
  // Must stay ahead of the byte count, which becomes the length of a copy into a five-byte stack
  // array.
  if (bitSize == 0 || bitSize > kMaxVariableBits) return ECAT_E_INVALIDARG;
  const uint32_t first = bitOffset / 8;
  // Rounds up to whole bytes from the bit position within the first one. For 12 bits at offset 13,
  // first is 1 and bytes is (5 + 12 + 7) / 8 = 3, covering image bytes 1 to 3. The worst case, 32
  // bits at position 7, gives 46 / 8 = 5.
  const uint32_t bytes = (bitOffset % 8 + bitSize + 7) / 8;
  uint8_t covering[kMaxVariableBytes] = {};
  // Fetches all covering bytes in one call, which also does the handle lookup and the counting; no
  // frame is open around it here.
  const uint32_t code = EcatGetOutputs(handle, first, covering, bytes);
  if (code != ECAT_S_NOERROR) return code;
  uint32_t extracted = 0;
  // The copy begins at byte first, so only the offset within that byte remains: 5 in the example
  // of offset 13. The result goes to a local first, and the caller's value changes only on
  // success.
  const uint32_t got = EcatMasterGetVariable(covering, &extracted, bitSize, bitOffset % 8);
  if (got == ECAT_S_NOERROR) *value = extracted;
  return got;
}

// Places the field in a byte pattern with a matching mask and leaves the write to EcatSetOutputs.
// For 0xABC as 12 bits at offset 13 the shift is 5 and three bytes are used: the value becomes
// 0x15780, stored as 80 57 01, the mask 0x1FFE0, stored as E0 FF 01, and both go to image byte 1.
ECAT_API uint32_t EcatSetOutputVariable(uint32_t handle, uint32_t bitSize, uint32_t bitOffset, uint32_t value) {
  if (bitSize == 0 || bitSize > kMaxVariableBits) return ECAT_E_INVALIDARG;
  const uint32_t shift = bitOffset % 8;
  const uint32_t bytes = (shift + bitSize + 7) / 8;
  const uint64_t bits = bitSize == 32 ? 0xFFFFFFFFull : ((1ull << bitSize) - 1);
  // Bits of value above the field are dropped, not refused: 0x1F written as 4 bits stores 0xF. The
  // arithmetic needs 64 bits because a 32-bit field shifted by 7 reaches up to bit 38.
  const uint64_t shiftedValue = (static_cast<uint64_t>(value) & bits) << shift;
  const uint64_t shiftedMask = bits << shift;
  uint8_t data[kMaxVariableBytes];
  uint8_t mask[kMaxVariableBytes];
  // Lowest byte first, so that bit n of the image lands in byte n / 8 at position n % 8 whatever
  // the host's byte order. All five bytes are filled, but only the covering ones are passed on.
  for (uint32_t i = 0; i < kMaxVariableBytes; ++i) {
    data[i] = static_cast<uint8_t>(shiftedValue >> (8 * i));
    mask[i] = static_cast<uint8_t>(shiftedMask >> (8 * i));
  }
  return EcatSetOutputs(handle, bitOffset / 8, data, mask, bytes);
}

ECAT_API uint32_t EcatGetSlavePIInputsInfo(uint32_t handle, uint16_t slave, uint16_t* bitLength, uint16_t* bitStart) {
  return SlaveRegion16(handle, slave, true, bitLength, bitStart);
}

ECAT_API uint32_t EcatGetSlavePIInputsInfoEx(uint32_t handle, uint16_t slave, uint32_t* bitLength,
                                             uint32_t* bitStart) {
  // SlaveRegion writes through both pointers without testing them, so the test belongs here; the
  // 16-bit form has its own in SlaveRegion16.
  if (bitLength == nullptr || bitStart == nullptr) return ECAT_E_INVALIDPOINTER;
  return SlaveRegion(handle, slave, true, bitLength, bitStart);
}

ECAT_API uint32_t EcatGetSlavePIOutputsInfo(uint32_t handle, uint16_t slave, uint16_t* bitLength,
                                            uint16_t* bitStart) {
  return SlaveRegion16(handle, slave, false, bitLength, bitStart);
}

ECAT_API uint32_t EcatGetSlavePIOutputsInfoEx(uint32_t handle, uint16_t slave, uint32_t* bitLength,
                                              uint32_t* bitStart) {
  if (bitLength == nullptr || bitStart == nullptr) return ECAT_E_INVALIDPOINTER;
  return SlaveRegion(handle, slave, false, bitLength, bitStart);
}

ECAT_API uint32_t EcatGetInputVariables(uint32_t handle, uint8_t multiBit, uint16_t maximum, uint16_t* bitOffsets,
                                        uint16_t* bitSizes, uint16_t* count) {
  // The 16-bit listing has a runtime function of its own and does not pass through Size16. The
  // arrays, the maximum and the count go to it as they come, so it alone decides on null pointers
  // and on offsets beyond 16 bits.
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatMasterGetInputVariables(master, multiBit, maximum, bitOffsets, bitSizes, count);
  });
}

ECAT_API uint32_t EcatGetInputVariablesEx(uint32_t handle, uint8_t multiBit, uint32_t maximum, uint32_t* bitOffsets,
                                          uint32_t* bitSizes, uint32_t* count) {
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatMasterGetInputVariablesEx(master, multiBit, maximum, bitOffsets, bitSizes, count);
  });
}

ECAT_API uint32_t EcatGetOutputVariables(uint32_t handle, uint8_t multiBit, uint16_t maximum, uint16_t* bitOffsets,
                                         uint16_t* bitSizes, uint16_t* count) {
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatMasterGetOutputVariables(master, multiBit, maximum, bitOffsets, bitSizes, count);
  });
}

ECAT_API uint32_t EcatGetOutputVariablesEx(uint32_t handle, uint8_t multiBit, uint32_t maximum, uint32_t* bitOffsets,
                                           uint32_t* bitSizes, uint32_t* count) {
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatMasterGetOutputVariablesEx(master, multiBit, maximum, bitOffsets, bitSizes, count);
  });
}

// ---- Process image without copies ----

ECAT_API uint32_t EcatStartReadInputsDw(uint32_t handle, uint8_t** image, uint32_t* size) {
  // The frame counts this call only. Its count has ended by the time the caller reads through the
  // returned pointer, so it does not cover the span up to EcatDoneReadInputs.
  if (image == nullptr || size == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(
      handle, [&](EcatMaster* master) { return EcatProcessImageStartReadInputs(master->processImage, image, size); });
}

ECAT_API uint32_t EcatStartReadInputs(uint32_t handle, uint8_t** image, uint16_t* size) {
  if (image == nullptr || size == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return Sized16(master, true, &EcatProcessImageStartReadInputs, image, size);
  });
}

ECAT_API uint32_t EcatDoneReadInputs(uint32_t handle) {
  // Closes a read opened by either width, since both start forms open it with the same runtime
  // function.
  return EcatApiPlain(handle, [](EcatMaster* master) { return EcatProcessImageDoneReadInputs(master->processImage); });
}

// Every write of the application re-arms its watchdog first.
ECAT_API uint32_t EcatStartWriteOutputsDw(uint32_t handle, uint8_t** image, uint32_t* size) {
  if (image == nullptr || size == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    EcatMasterResetWatchdogTimeout(master);
    return EcatProcessImageStartWriteOutputs(master->processImage, image, size);
  });
}

ECAT_API uint32_t EcatStartWriteOutputs(uint32_t handle, uint8_t** image, uint16_t* size) {
  if (image == nullptr || size == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    // The re-arm precedes the size test, so a call refused because the outputs exceed 65535 bytes
    // has still reset the watchdog.
    EcatMasterResetWatchdogTimeout(master);
    return Sized16(master, false, &EcatProcessImageStartWriteOutputs, image, size);
  });
}

// Without waiting for other writers: the last of them publishes, and a
// writer nested on the same thread would otherwise wait for itself.
ECAT_API uint32_t EcatDoneWriteOutputs(uint32_t handle, const void* data, uint32_t length) {
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    EcatMasterResetWatchdogTimeout(master);
    return EcatProcessImageDoneWriteOutputs(master->processImage, data, length, 0);
  });
}

ECAT_API uint32_t EcatDoneWriteOutputsDw(uint32_t handle, const void* data, uint32_t length) {
  // The length has 32 bits in both forms, so the two differ in name only.
  return EcatDoneWriteOutputs(handle, data, length);
}

ECAT_API uint32_t EcatStartReadInputsExDw(uint32_t handle, uint8_t** image, uint32_t* size) {
  if (image == nullptr || size == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    // The Ex calls start and end through their own pair of runtime functions; a read begun here
    // belongs with EcatDoneReadInputsEx, not with EcatDoneReadInputs.
    return EcatProcessImageStartReadInputsEx(master->processImage, image, size);
  });
}

ECAT_API uint32_t EcatStartReadInputsEx(uint32_t handle, uint8_t** image, uint16_t* size) {
  if (image == nullptr || size == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return Sized16(master, true, &EcatProcessImageStartReadInputsEx, image, size);
  });
}

ECAT_API uint32_t EcatDoneReadInputsEx(uint32_t handle) {
  return EcatApiPlain(handle,
                      [](EcatMaster* master) { return EcatProcessImageDoneReadInputsEx(master->processImage); });
}

ECAT_API uint32_t EcatStartWriteOutputsExDw(uint32_t handle, uint8_t** image, uint32_t* size) {
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    EcatMasterResetWatchdogTimeout(master);
    return EcatProcessImageStartWriteOutputsEx(master->processImage, image, size);
  });
}

ECAT_API uint32_t EcatStartWriteOutputsEx(uint32_t handle, uint8_t** image, uint16_t* size) {
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    EcatMasterResetWatchdogTimeout(master);
    // A null size is not refused here: Size16 passes the runtime a local 0 and hands nothing back.
    // The Dw form passes the caller's null pointer on as it is.
    return Sized16(master, false, &EcatProcessImageStartWriteOutputsEx, image, size);
  });
}

ECAT_API uint32_t EcatDoneWriteOutputsEx(uint32_t handle, const void* data, uint32_t length) {
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    EcatMasterResetWatchdogTimeout(master);
    return EcatProcessImageDoneWriteOutputsEx(master->processImage, data, length);
  });
}

ECAT_API uint32_t EcatDoneWriteOutputsExDw(uint32_t handle, const void* data, uint32_t length) {
  return EcatDoneWriteOutputsEx(handle, data, length);
}

ECAT_API uint32_t EcatGetInputsShadowDw(uint32_t handle, uint8_t** image, uint32_t* size) {
  return EcatApiPlain(
      handle, [&](EcatMaster* master) { return EcatProcessImageReadInputsShadow(master->processImage, image, size); });
}

ECAT_API uint32_t EcatGetInputsShadow(uint32_t handle, uint8_t** image, uint16_t* size) {
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return Sized16(master, true, &EcatProcessImageReadInputsShadow, image, size);
  });
}

ECAT_API uint32_t EcatGetOutputsShadowDw(uint32_t handle, uint8_t** image, uint32_t* size) {
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    // Fetching the output shadow counts as application activity and re-arms the watchdog, although
    // the call is named as a read. The input shadow calls do not do so.
    EcatMasterResetWatchdogTimeout(master);
    return EcatProcessImageReadOutputsShadow(master->processImage, image, size);
  });
}

ECAT_API uint32_t EcatGetOutputsShadow(uint32_t handle, uint8_t** image, uint16_t* size) {
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    EcatMasterResetWatchdogTimeout(master);
    return Sized16(master, false, &EcatProcessImageReadOutputsShadow, image, size);
  });
}

ECAT_API uint32_t EcatGetPIInputsSnapshot(uint32_t handle, uint8_t source, uint16_t bitOffset, uint16_t bitSize,
                                          uint16_t interval, uint32_t sampleCount, uint32_t* samples) {
  if (samples == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatMasterGetPIInputsSnapshot(master, source, bitOffset, bitSize, interval, sampleCount, samples);
  });
}

ECAT_API uint32_t EcatGetProcessImageSnapshot(uint32_t handle, uint8_t source, uint16_t bitOffset, uint16_t bitSize,
                                              uint16_t interval, uint32_t sampleCount, uint64_t* samples) {
  if (samples == nullptr) return ECAT_E_INVALIDPOINTER;
  // Samples are 64 bits wide here and 32 bits in EcatGetPIInputsSnapshot, so a buffer laid out for
  // one does not suit the other.
  return EcatApiPlain(handle, [&](EcatMaster* master) {
    return EcatMasterGetProcessImageSnapshot(master, source, bitOffset, bitSize, interval, sampleCount, samples);
  });
}

// ---- Forcing ----

ECAT_API uint32_t EcatForceOutputVariable(uint32_t handle, uint32_t bitOffset, const void* value, uint32_t bitSize) {
  // The forcing calls answer a null value with ECAT_E_INVALIDARG, where the plain reads and writes
  // answer ECAT_E_INVALIDPOINTER; callers that compare codes see the difference.
  if (value == nullptr) return ECAT_E_INVALIDARG;
  return Configured(handle, [&](EcatMaster* master) {
    return EcatProcessImageForceOutput(master->processImage, bitOffset, value, bitSize);
  });
}

ECAT_API uint32_t EcatForceOutputVariableEx(uint32_t handle, uint32_t bitOffset, const void* value,
                                            uint32_t bitSize) {
  return EcatForceOutputVariable(handle, bitOffset, value, bitSize);
}

ECAT_API uint32_t EcatUnforceOutputVariable(uint32_t handle, uint32_t bitOffset, uint32_t bitSize) {
  return Configured(handle, [&](EcatMaster* master) {
    return EcatProcessImageUnforceOutput(master->processImage, bitOffset, bitSize);
  });
}

ECAT_API uint32_t EcatUnforceOutputVariableEx(uint32_t handle, uint32_t bitOffset, uint32_t bitSize) {
  return EcatUnforceOutputVariable(handle, bitOffset, bitSize);
}

ECAT_API uint32_t EcatForceInputVariable(uint32_t handle, uint32_t bitOffset, const void* value, uint32_t bitSize) {
  if (value == nullptr) return ECAT_E_INVALIDARG;
  return Configured(handle, [&](EcatMaster* master) {
    return EcatProcessImageForceInput(master->processImage, bitOffset, value, bitSize);
  });
}

ECAT_API uint32_t EcatForceInputVariableEx(uint32_t handle, uint32_t bitOffset, const void* value, uint32_t bitSize) {
  return EcatForceInputVariable(handle, bitOffset, value, bitSize);
}

ECAT_API uint32_t EcatUnforceInputVariable(uint32_t handle, uint32_t bitOffset, uint32_t bitSize) {
  return Configured(handle, [&](EcatMaster* master) {
    return EcatProcessImageUnforceInput(master->processImage, bitOffset, bitSize);
  });
}

ECAT_API uint32_t EcatUnforceInputVariableEx(uint32_t handle, uint32_t bitOffset, uint32_t bitSize) {
  return EcatUnforceInputVariable(handle, bitOffset, bitSize);
}

ECAT_API uint32_t EcatGetOutputsMaskEx(uint32_t handle, void* mask, uint32_t* length) {
  return Configured(handle, [&](EcatMaster* master) {
    return EcatProcessImageGetOutputsMask(master->processImage, mask, length);
  });
}

ECAT_API uint32_t EcatGetInputsMaskEx(uint32_t handle, void* mask, uint32_t* length) {
  return Configured(handle, [&](EcatMaster* master) {
    return EcatProcessImageGetInputsMask(master->processImage, mask, length);
  });
}

// A null 16-bit length asks for the whole mask of the direction.
ECAT_API uint32_t EcatGetOutputsMask(uint32_t handle, void* mask, uint16_t* length) {
  return Configured(handle, [&](EcatMaster* master) -> uint32_t {
    const uint32_t fits = Image16(master, false);
    if (fits != ECAT_S_NOERROR) return fits;
    // Size16 would turn a null length into 0, but here null has to become the direction's full
    // size, so the widening is written out. With outputs of 40 bytes, a null length asks for 40,
    // and mask must have room for them.
    uint32_t wide = length != nullptr ? *length : master->processImage->outputSize;
    const uint32_t code = EcatProcessImageGetOutputsMask(master->processImage, mask, &wide);
    // The narrowing relies on the size test above. Without a length pointer the caller is not told
    // how many bytes were meant.
    if (code == ECAT_S_NOERROR && length != nullptr) *length = static_cast<uint16_t>(wide);
    return code;
  });
}

ECAT_API uint32_t EcatGetInputsMask(uint32_t handle, void* mask, uint16_t* length) {
  return Configured(handle, [&](EcatMaster* master) -> uint32_t {
    const uint32_t fits = Image16(master, true);
    if (fits != ECAT_S_NOERROR) return fits;
    uint32_t wide = length != nullptr ? *length : master->processImage->inputSize;
    const uint32_t code = EcatProcessImageGetInputsMask(master->processImage, mask, &wide);
    if (code == ECAT_S_NOERROR && length != nullptr) *length = static_cast<uint16_t>(wide);
    return code;
  });
}

// ---- Named process-image variables ----

ECAT_API uint32_t EcatMasterPiGetVariable(uint32_t handle, const char* name, EcatPiVariableShortInfo* info) {
  if (info == nullptr) return ECAT_E_INVALIDPOINTER;
  return Configured(handle, [&](EcatMaster* master) -> uint32_t {
    EcatPiVariableInfo found{};
    const uint32_t code = EcatPiGetVariable(master->pi, name, &found);
    // The lookup fills a local record because its 32-bit size and offset may not fit; a variable
    // that exists can therefore still answer ECAT_E_INVALIDARG.
    return code != ECAT_S_NOERROR ? code : ShortInfo(found, info);
  });
}

ECAT_API uint32_t EcatMasterPiGetVariableEx(uint32_t handle, const char* name, EcatPiVariableRecord* info) {
  if (info == nullptr) return ECAT_E_INVALIDPOINTER;
  return Configured(handle, [&](EcatMaster* master) {
    // The runtime writes the caller's record in place. The static_assert guards only the total
    // size, so a change to the field order or types of one struct must be repeated in the other.
    return EcatPiGetVariable(master->pi, name, reinterpret_cast<EcatPiVariableInfo*>(info));
  });
}

ECAT_API uint32_t EcatMasterPiGetVariablesCount(uint32_t handle, uint32_t* count) {
  if (count == nullptr) return ECAT_E_INVALIDPOINTER;
  return Configured(handle, [&](EcatMaster* master) { return EcatPiGetVariablesCount(master->pi, count); });
}

ECAT_API uint32_t EcatMasterPiGetVariableById(uint32_t handle, uint32_t index, EcatPiVariableShortInfo* info,
                                              char* name, uint32_t size) {
  if (info == nullptr || name == nullptr) return ECAT_E_INVALIDPOINTER;
  return Configured(handle, [&](EcatMaster* master) -> uint32_t {
    EcatPiVariableInfo found{};
    const uint32_t code = EcatPiGetVariableById(master->pi, index, &found, name, size);
    // The name is handed to the runtime before the narrowing is tested, so the buffer may already
    // be filled when ShortInfo refuses the variable.
    return code != ECAT_S_NOERROR ? code : ShortInfo(found, info);
  });
}

ECAT_API uint32_t EcatMasterPiGetVariableByIdEx(uint32_t handle, uint32_t index, EcatPiVariableRecord* info,
                                                char* name, uint32_t size) {
  if (info == nullptr || name == nullptr) return ECAT_E_INVALIDPOINTER;
  return Configured(handle, [&](EcatMaster* master) {
    return EcatPiGetVariableById(master->pi, index, reinterpret_cast<EcatPiVariableInfo*>(info), name, size);
  });
}

ECAT_API uint32_t EcatMasterPiVariableFind(uint32_t handle, const char* name, EcatPiVariableHandle* variable) {
  if (name == nullptr || variable == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) -> uint32_t {
    const EcatPiVariableInfo* found = nullptr;
    const uint32_t code = EcatPiGetVariableHandle(master->pi, name, &found);
    // The handle is the address of the runtime's own record, not a copy. It can outlive the
    // configuration it came from, which is why VariableFrame looks it up again on each use.
    if (code == ECAT_S_NOERROR) *variable = found;
    return code;
  });
}

ECAT_API uint32_t EcatMasterPiVariableGet(uint32_t handle, uint32_t index, EcatPiVariableHandle* variable) {
  if (variable == nullptr) return ECAT_E_INVALIDPOINTER;
  return EcatApiPlain(handle, [&](EcatMaster* master) -> uint32_t {
    const EcatPiVariableInfo* found = nullptr;
    // Only the handle is wanted, so the name buffer is left out with a null pointer and a size of
    // 0.
    const uint32_t code = EcatPiGetVariableHandleById(master->pi, index, &found, nullptr, 0);
    if (code == ECAT_S_NOERROR) *variable = found;
    return code;
  });
}

ECAT_API uint32_t EcatMasterPiVariableGetInfo(EcatPiVariableHandle variable, EcatPiVariableShortInfo* info) {
  if (info == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatPiVariableInfo found{};
  const uint32_t code = PiInfo(variable, &found);
  return code != ECAT_S_NOERROR ? code : ShortInfo(found, info);
}

ECAT_API uint32_t EcatMasterPiVariableGetInfoEx(EcatPiVariableHandle variable, EcatPiVariableRecord* info) {
  if (info == nullptr) return ECAT_E_INVALIDPOINTER;
  return PiInfo(variable, reinterpret_cast<EcatPiVariableInfo*>(info));
}

ECAT_API uint32_t EcatMasterPiVariableGetName(EcatPiVariableHandle variable, char* buffer, uint32_t* length) {
  return VariableFrame(variable, ECAT_API_CONFIGURED, [&](EcatMaster* master, const EcatPiVariableInfo* info) {
    return EcatPiGetVariableName(master->pi, info, buffer, length);
  });
}

ECAT_API uint32_t EcatMasterPiVariableGetOwner(EcatPiVariableHandle variable, uint16_t* fixedAddress) {
  if (fixedAddress == nullptr) return ECAT_E_INVALIDPOINTER;
  return VariableFrame(variable, ECAT_API_CONFIGURED, [&](EcatMaster* master, const EcatPiVariableInfo* info) {
    // Stays 0 when no slave knows the variable, and the call still succeeds; callers must take
    // address 0 as no owner found.
    uint16_t owner = 0;
    for (uint16_t i = 0; i < master->slaveCount; ++i) {
      // The three null outputs ask only whether the slave knows the variable, so one that knows it
      // just by name counts as owner too. Unlike in EntryOf, any failure code simply moves on to
      // the next slave.
      if (EcatSlaveCheckPiVarHandle(master->slaves[i], info, nullptr, nullptr, nullptr) == ECAT_S_NOERROR) {
        owner = master->slaves[i]->fixedAddress;
        break;
      }
    }
    *fixedAddress = owner;
    return ECAT_S_NOERROR;
  });
}

ECAT_API uint32_t EcatMasterPiVariableGetEntryInfo(EcatPiVariableHandle variable, uint16_t* index,
                                                   uint8_t* subIndex) {
  if (index == nullptr || subIndex == nullptr) return ECAT_E_INVALIDPOINTER;
  return VariableFrame(variable, ECAT_API_CONFIGURED, [&](EcatMaster* master, const EcatPiVariableInfo* info) {
    return EntryOf(master, info, index, subIndex);
  });
}

}  // extern "C"

namespace {

// The three listings: a null count 0x8015, an array with no room 0x8002.
uint32_t List(uint32_t handle, EcatPiVariableHandle* handles, uint32_t* count, const uint16_t* fixedAddress,
              const uint16_t* index, uint8_t subIndex, uint32_t kind) {
  if (count == nullptr) return ECAT_E_INVALIDPOINTER;
  // A null array passes with any count, which leaves the runtime to treat it as a call without
  // handles to store. Only an array declared to have no room is refused.
  if (handles != nullptr && *count == 0) return ECAT_E_INVALIDARG;
  return EcatApiPlain(handle, [&](EcatMaster* master) -> uint32_t {
    // The filter is a slave's fixed address, not its index. An address that no slave has is an
    // error, so a caller can tell a mistyped address from a slave without variables.
    if (fixedAddress != nullptr) {
      bool known = false;
      for (uint16_t i = 0; i < master->slaveCount && !known; ++i)
        known = master->slaves[i]->fixedAddress == *fixedAddress;
      if (!known) return ECAT_E_NOSLAVEPIREGION;
    }
    // A null filter pointer leaves that filter out. The subindex has no such form; it travels by
    // value beside index and is 0 where index is null.
    return EcatPiVariableList(master->pi, reinterpret_cast<const EcatPiVariableInfo**>(handles), count,
                              fixedAddress, index, subIndex, kind);
  });
}

}  // namespace

extern "C" {

ECAT_API uint32_t EcatMasterPiVariableList(uint32_t handle, EcatPiVariableHandle* handles, uint32_t* count,
                                           uint32_t kind) {
  return List(handle, handles, count, nullptr, nullptr, 0, kind);
}

ECAT_API uint32_t EcatMasterPiVariableListFilterSlave(uint32_t handle, EcatPiVariableHandle* handles,
                                                      uint32_t* count, uint16_t fixedAddress, uint32_t kind) {
  // The address of the by-value parameter is good enough, because List finishes its work before
  // this function returns.
  return List(handle, handles, count, &fixedAddress, nullptr, 0, kind);
}

ECAT_API uint32_t EcatMasterPiVariableListFilterEntry(uint32_t handle, EcatPiVariableHandle* handles,
                                                      uint32_t* count, uint16_t index, uint8_t subIndex,
                                                      uint32_t kind) {
  return List(handle, handles, count, nullptr, &index, subIndex, kind);
}

}  // extern "C"
