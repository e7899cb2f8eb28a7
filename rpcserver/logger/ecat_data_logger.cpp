// The frame data logger (ecat_data_logger.h).
#include "logger/ecat_data_logger.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "ecatmqel/ecat_result.h"
#include "serialize/ecat_serialize.h"

const uint8_t kDataLoggerHeaderTail[20] = {0x12, 0x00, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56,
                                           0x78, 0x90, 0x5A, 0xA5, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00};

// Slots stay 8-aligned in a malloc'ed buffer: their stamps are read and
// cleared as whole 64-bit atomics (never torn on 32-bit ARM).
static_assert(kDataLoggerSlotSize % 8 == 0, "slot stamps aligned");

namespace {

bool Failed(uint32_t code) { return (code & 0x8000u) != 0; }

constexpr char kSingleFileName[] = "logmqel.emlog";
constexpr char kMultiFileStem[] = "logmqel";
constexpr char kMultiFileTail[] = "%03u.emlog";

template <typename T>
T Read(const uint8_t* bytes) {
  T value;
  memcpy(&value, bytes, sizeof value);
  return value;
}

// The master overwrites a slot this thread has not taken when the logger
// lags, possibly while it is copied: the copy reads atomics, ordered before
// the stamp's second look. ThreadSanitizer does not model fences (GCC
// refuses them under it), so there each piece acquires.
#if defined(__SANITIZE_THREAD__)
constexpr int kSlotByteOrder = __ATOMIC_ACQUIRE;
void SlotCopiedFence() {}
#else
constexpr int kSlotByteOrder = __ATOMIC_RELAXED;
void SlotCopiedFence() { __atomic_thread_fence(__ATOMIC_ACQUIRE); }
#endif
// In the pieces the master stores a span in: machine words between bytes
// up to the first aligned address and after the last whole word.
void LoadSlotBytes(uint8_t* to, const uint8_t* from, uint32_t n) {
  uint32_t i = 0;
  for (; i < n && reinterpret_cast<uintptr_t>(from + i) % sizeof(uintptr_t) != 0; ++i)
    to[i] = __atomic_load_n(from + i, kSlotByteOrder);
  for (; n - i >= sizeof(uintptr_t); i += sizeof(uintptr_t)) {
    const uintptr_t word = __atomic_load_n(reinterpret_cast<const uintptr_t*>(from + i), kSlotByteOrder);
    memcpy(to + i, &word, sizeof word);
  }
  for (; i < n; ++i) to[i] = __atomic_load_n(from + i, kSlotByteOrder);
}

template <typename T>
bool Compare(uint8_t op, T value, T reference) {
  switch (op) {
    case kTriggerEqual: return value == reference;
    case kTriggerNotEqual: return value != reference;
    case kTriggerLess: return value < reference;
    case kTriggerGreater: return value > reference;
    case kTriggerLessOrEqual: return value <= reference;
    case kTriggerGreaterOrEqual: return value >= reference;
    default: return false;
  }
}

template <typename T>
bool CompareReal(uint8_t op, T value, T reference) {
  return op == kTriggerNotANumber ? isnan(value) : Compare(op, value, reference);
}

// Where the index's conversion "%[0][width]u" starts at or after from; -1
// without one.
int32_t FindIndexConversion(const char* pattern, size_t from) {
  for (size_t at = from; pattern[at] != '\0'; ++at) {
    if (pattern[at] != '%') continue;
    size_t end = at + 1;
    while (pattern[end] >= '0' && pattern[end] <= '9') ++end;
    if (pattern[end] == 'u' && end - at <= 3) return static_cast<int32_t>(at);
  }
  return -1;
}

bool Append(char (&name)[kDataLoggerMaxPath + 1], size_t* used, const char* text, size_t length) {
  if (*used + length > kDataLoggerMaxPath) return false;
  memcpy(name + *used, text, length);
  *used += length;
  name[*used] = '\0';
  return true;
}

}  // namespace

uint32_t DataLoggerTypeBits(uint8_t type) {
  switch (type) {
    case kTriggerBoolean: return 1;
    case kTriggerInteger8:
    case kTriggerUnsigned8: return 8;
    case kTriggerInteger16:
    case kTriggerUnsigned16: return 16;
    case kTriggerInteger32:
    case kTriggerUnsigned32:
    case kTriggerReal32: return 32;
    case kTriggerReal64:
    case kTriggerInteger64:
    case kTriggerUnsigned64: return 64;
    default: return 0;
  }
}

bool DataLoggerConditionHolds(uint8_t type, uint8_t op, const uint8_t value[8], const uint8_t reference[8]) {
  if (op == kTriggerNotANumber && type != kTriggerReal32 && type != kTriggerReal64) return false;
  switch (type) {
    case kTriggerBoolean:
      if (op != kTriggerEqual && op != kTriggerNotEqual) return false;
      return Compare<uint8_t>(op, value[0] & 1u, reference[0] != 0 ? 1 : 0);
    case kTriggerInteger8: return Compare(op, Read<int8_t>(value), Read<int8_t>(reference));
    case kTriggerInteger16: return Compare(op, Read<int16_t>(value), Read<int16_t>(reference));
    case kTriggerInteger32: return Compare(op, Read<int32_t>(value), Read<int32_t>(reference));
    case kTriggerInteger64: return Compare(op, Read<int64_t>(value), Read<int64_t>(reference));
    case kTriggerUnsigned8: return Compare(op, Read<uint8_t>(value), Read<uint8_t>(reference));
    case kTriggerUnsigned16: return Compare(op, Read<uint16_t>(value), Read<uint16_t>(reference));
    case kTriggerUnsigned32: return Compare(op, Read<uint32_t>(value), Read<uint32_t>(reference));
    case kTriggerUnsigned64: return Compare(op, Read<uint64_t>(value), Read<uint64_t>(reference));
    case kTriggerReal32: return CompareReal(op, Read<float>(value), Read<float>(reference));
    case kTriggerReal64: return CompareReal(op, Read<double>(value), Read<double>(reference));
    default: return false;
  }
}

bool DataLoggerFormatName(const char* pattern, int32_t indexAt, uint32_t index,
                          char (&name)[kDataLoggerMaxPath + 1]) {
  size_t used = 0;
  name[0] = '\0';
  const size_t length = strlen(pattern);
  if (indexAt < 0) return Append(name, &used, pattern, length);
  const auto at = static_cast<size_t>(indexAt);
  size_t end = at + 1;
  const bool zeros = pattern[end] == '0';
  unsigned width = 0;
  while (pattern[end] >= '0' && pattern[end] <= '9') width = width * 10 + static_cast<unsigned>(pattern[end++] - '0');
  char number[16];
  // The one conversion this text may hold; everything around it is copied.
  const int digits = zeros ? snprintf(number, sizeof number, "%0*u", static_cast<int>(width), index)
                           : snprintf(number, sizeof number, "%*u", static_cast<int>(width), index);
  if (digits < 0 || static_cast<size_t>(digits) >= sizeof number) return false;
  return Append(name, &used, pattern, at) && Append(name, &used, number, static_cast<size_t>(digits)) &&
         Append(name, &used, pattern + end + 1, length - end - 1);
}

CDataLoggerEx::~CDataLoggerEx() {
  // The binding ended the thread; whatever a failed start left goes.
  if (active_.load() == 0) FreeBuffers();
}

void CDataLoggerEx::FreeBuffers() {
  uint8_t* buffer = buffer_;
  uint8_t* store = preStore_;
  buffer_ = nullptr;
  preStore_ = nullptr;
  preCapacity_ = preCount_ = preHead_ = 0;
  EcatRPCFree(buffer);
  EcatRPCFree(store);
}

uint64_t CDataLoggerEx::Now() {
  uint64_t now = 0;
  EcatTimerNsGetCurTimeStamp(&now);
  return now;
}

uint32_t CDataLoggerEx::StartLoggin(uint32_t master, uint8_t mode) {
  return StartLogginEx(master, mode, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr);
}

uint32_t CDataLoggerEx::ChooseFileName(const char* fileName, uint8_t multiFile) {
  size_t used = 0;
  if (fileName != nullptr && fileName[0] != '\0') {
    if (strlen(fileName) > kDataLoggerMaxPath) return ECAT_E_BUFFERSIZE;
    snprintf(filePattern_, sizeof filePattern_, "%s", fileName);
    patternIndexAt_ = multiFile != 0 ? FindIndexConversion(filePattern_, 0) : -1;
  } else {
    char folder[kDataLoggerMaxPath + 2] = {};
    uint16_t capacity = sizeof folder;
    const uint32_t code = EcatGetMasterFolderName(master_, folder, &capacity);
    if (Failed(code)) return code;
    folder[sizeof folder - 1] = '\0';
    const size_t length = strlen(folder);
    if (length == 0) return ECAT_E_FILEOPEN;
    // A folder name cut to the buffer, or one that leaves no room.
    if (code != ECAT_S_NOERROR || length > kDataLoggerMaxPath) return ECAT_E_BUFFERSIZE;
    filePattern_[0] = '\0';
    const bool slash = folder[length - 1] == '/';
    if (!Append(filePattern_, &used, folder, length) || (!slash && !Append(filePattern_, &used, "/", 1)))
      return ECAT_E_BUFFERSIZE;
    if (multiFile != 0) {
      // Only the fixed part is a format: a '%' of the folder is copied.
      const size_t indexAt = used + strlen(kMultiFileStem);
      if (!Append(filePattern_, &used, kMultiFileStem, strlen(kMultiFileStem)) ||
          !Append(filePattern_, &used, kMultiFileTail, strlen(kMultiFileTail)))
        return ECAT_E_BUFFERSIZE;
      patternIndexAt_ = static_cast<int32_t>(indexAt);
    } else {
      if (!Append(filePattern_, &used, kSingleFileName, strlen(kSingleFileName))) return ECAT_E_BUFFERSIZE;
      patternIndexAt_ = -1;
    }
  }
  fileIndex_ = 0;
  fileCount_ = multiFile != 0 ? kDataLoggerFileCount : 0;
  return DataLoggerFormatName(filePattern_, patternIndexAt_, fileIndex_, fileName_) ? ECAT_S_NOERROR
                                                                                      : ECAT_E_BUFFERSIZE;
}

uint32_t CDataLoggerEx::StartLogginEx(uint32_t master, uint8_t mode, uint32_t decimation, uint32_t durationMs,
                                      uint32_t sizeLimit, uint32_t preTrigger, uint8_t dataType, uint8_t options,
                                      uint16_t bitOffset, uint8_t imageSelector, const uint8_t* reference,
                                      const char* fileName) {
  StopLoggin();
  uint8_t started = 0;
  uint32_t code = EcatIsMasterStarted(master, &started);
  if (Failed(code)) return code;
  if (started == 0) return ECAT_E_NOTSTARTED;
  if (IsLoggingActive() != 0) return ECAT_E_ALREADYSTARTED;
  if (buffer_ != nullptr || preStore_ != nullptr) return ECAT_E_ALREADYINITIALIZED;

  master_ = master;
  code = ChooseFileName(fileName, options & kDataLoggerMultiFile);
  if (code != ECAT_S_NOERROR) return code;

  const uint8_t op = options & kDataLoggerOperatorMask;
  size_t storeBytes = 0;
  buffer_ = static_cast<uint8_t*>(EcatRPCMalloc(kDataLoggerBufferSize));
  const bool storeWanted = op != 0 && preTrigger != 0;
  if (buffer_ != nullptr && storeWanted &&
      !__builtin_mul_overflow(size_t{preTrigger}, size_t{kDataLoggerSlotSize}, &storeBytes)) {
    preStore_ = static_cast<uint8_t*>(EcatRPCMalloc(storeBytes));
  }
  if (buffer_ == nullptr || (storeWanted && preStore_ == nullptr)) {
    FinishRun();
    return ECAT_E_NOMEMORY;
  }
  memset(buffer_, 0, kDataLoggerBufferSize);
  if (preStore_ != nullptr) memset(preStore_, 0, storeBytes);
  preCapacity_ = storeWanted ? preTrigger : 0;
  preCount_ = preHead_ = 0;
  frameLimit_ = storeWanted ? preTrigger : 0;
  framesWritten_ = 0;

  durationNs_ = static_cast<uint64_t>(durationMs) * 1000000u;
  endNs_ = durationNs_ != 0 ? Now() + durationNs_ : 0;
  sizeLimit_ = sizeLimit;
  bytesWritten_ = 0;
  decimation_ = decimation;
  decimationCounter_ = 0;
  dataType_ = dataType;
  operator_ = op;
  bitOffset_ = bitOffset;
  imageSelector_ = imageSelector;
  memset(reference_, 0, sizeof reference_);
  if (reference != nullptr) memcpy(reference_, reference, sizeof reference_);
  armed_ = op != 0 ? 1 : 0;
  readOffset_ = 0;
  headerWritten_ = 0;
  active_.store(1, std::memory_order_release);

  // The master's feed before the file and the thread: a master that feeds
  // another logger refuses before that logger's file is truncated, and a
  // thread that ends at once (a size limit the header fills) cannot free
  // the buffer before the master is given it (it would write into freed
  // memory).
  code = EcatStartDataLogging(master, buffer_, kDataLoggerBufferSize, mode);
  if (Failed(code)) {
    FinishRun();
    return code;
  }
  feedStarted_ = 1;
  file_ = EcatGenericFileOpen(fileName_, "wb");
  if (file_ == nullptr) {
    FinishRun();
    return ECAT_E_FILEOPEN;
  }
  code = DataLoggerStartThread(&CDataLoggerEx::DataLoggerThread, this);
  if (code != ECAT_S_NOERROR) {
    FinishRun();
    return code;
  }
  threadStarted_ = 1;
  return ECAT_S_NOERROR;
}

uint32_t CDataLoggerEx::StopLoggin() {
  if (IsLoggingActive() != 0) DataLoggerSetExitEvent();
  // Also a thread that ended its run by itself is waited for: it may still
  // be confirming, through this object.
  if (threadStarted_ == 0) return ECAT_S_NOERROR;
  // A cancelled thread did not finish: its run ends here, or every later
  // start would find it active.
  if (DataLoggerWaitThreadExit() != ECAT_S_NOERROR && IsLoggingActive() != 0) FinishRun();
  if (IsLoggingActive() == 0) threadStarted_ = 0;
  return ECAT_S_NOERROR;
}

void CDataLoggerEx::FinishRun() {
  // A feed the master refused may be another logger's: left alone.
  uint8_t feeding = 0;
  if (feedStarted_ != 0 && !Failed(EcatIsDataLoggingStarted(master_, &feeding)) && feeding != 0)
    EcatStopDataLogging(master_);
  feedStarted_ = 0;
  FreeBuffers();
  void* file = file_;
  file_ = nullptr;
  if (file != nullptr) EcatGenericFileClose(file);
  active_.store(0, std::memory_order_release);
}

void* CDataLoggerEx::DataLoggerThread(void* logger) {
  auto* self = static_cast<CDataLoggerEx*>(logger);
  self->LogFrames();
  return nullptr;
}

void CDataLoggerEx::LogFrames() {
  while (DataLoggerCheckExitEvent() == 0) {
    const Step step = Checks();
    if (step == Step::kFinish) break;
    if (step == Step::kFileDone) {
      if (fileCount_ == 0 || RestartDataLogger() != ECAT_S_NOERROR) break;
      continue;
    }
    if (!TakeFrame()) {
      EcatTimerNsSleep(kDataLoggerIdleNs);
      continue;
    }
    if (!KeepFrame()) break;  // a full disk ends the run
  }
  FinishRun();
  DataLoggerConfirmExit();
}

CDataLoggerEx::Step CDataLoggerEx::Checks() {
  // A full size limit ends the run, in multi-file mode too: a next file
  // would wrap after the hundredth and overwrite the capture's beginning.
  const Step full = Step::kFinish;
  const bool sizeReached = sizeLimit_ != 0 && bytesWritten_ >= sizeLimit_;
  if (armed_ != 0) {
    DataLoggerCheckCondition();
    if (armed_ != 0) return sizeReached ? full : Step::kGoOn;
    if (durationNs_ != 0) endNs_ = Now() + durationNs_;
    if (!FlushPreTrigger()) return Step::kFinish;
  }
  if (durationNs_ != 0 && Now() >= endNs_) {
    // What the master handed over by now goes in the file first: a logger
    // thread that ran late (a busy machine) would otherwise end the file
    // with frames of the run still in the buffer, or with none at all.
    // The frame limit holds for these too.
    for (uint32_t n = 0; n < kDataLoggerSlots && !FrameLimitReached() && TakeFrame(); ++n) {
      if (!KeepFrame()) return Step::kFinish;
    }
    return Step::kFileDone;
  }
  if (sizeLimit_ != 0 && bytesWritten_ >= sizeLimit_) return full;
  if (FrameLimitReached()) return Step::kFileDone;
  return Step::kGoOn;
}

bool CDataLoggerEx::FrameLimitReached() const { return frameLimit_ != 0 && framesWritten_ >= frameLimit_; }

bool CDataLoggerEx::KeepFrame() {
  if (!Decimated()) return true;
  if (armed_ != 0) {
    DataLoggerPreStorageAddFrame(slot_);
    return true;
  }
  if (!WriteRecord(slot_)) return false;
  ++framesWritten_;
  return true;
}

bool CDataLoggerEx::TakeFrame() {
  if (readOffset_ + kDataLoggerSlotSize > kDataLoggerBufferSize) {
    readOffset_ = 0;
    return false;
  }
  uint8_t* slot = buffer_ + readOffset_;
  auto* stamp = reinterpret_cast<uint64_t*>(slot);
  const uint64_t value = __atomic_load_n(stamp, __ATOMIC_ACQUIRE);
  if (value == 0) return false;
  for (uint32_t i = sizeof(uint64_t); i < kDataLoggerRecordAt; ++i) slot_[i] = __atomic_load_n(slot + i, kSlotByteOrder);
  const uint16_t length = Read<uint16_t>(slot_ + kDataLoggerLengthAt);
  if (length == 0 || length > kDataLoggerMaxLength) {
    // A length read while the master rewrote the slot is no broken record.
    SlotCopiedFence();
    if (length != 0 && __atomic_load_n(stamp, __ATOMIC_ACQUIRE) == value) readOffset_ = 0;
    return false;
  }
  // The frame, then its trailing bytes, stored one by one.
  const uint32_t frame = length >= 4 ? length - 4u : 0;
  LoadSlotBytes(slot_ + kDataLoggerRecordAt, slot + kDataLoggerRecordAt, frame);
  for (uint32_t i = kDataLoggerRecordAt + frame; i < kDataLoggerRecordAt + length; ++i)
    slot_[i] = __atomic_load_n(slot + i, kSlotByteOrder);
  // When the logger lags the master rewrites unread slots: a stamp that
  // changed during the copy had the slot rewritten under it (or, in a
  // buffer not aligned for it, was stored half). Taken on a later pass.
  SlotCopiedFence();
  if (__atomic_load_n(stamp, __ATOMIC_ACQUIRE) != value) return false;
  memcpy(slot_, &value, sizeof value);
  // Handed back only if still this record: one the master wrote over it
  // since the check stays, and is the next one taken.
  uint64_t expected = value;
  if (!__atomic_compare_exchange_n(stamp, &expected, uint64_t{0}, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
    return true;
  readOffset_ += kDataLoggerSlotSize;
  if (readOffset_ >= kDataLoggerBufferSize) readOffset_ = 0;
  return true;
}

bool CDataLoggerEx::Decimated() {
  if (decimation_ <= 1) return true;
  if (decimationCounter_ == 0) {
    decimationCounter_ = 1;
    return true;
  }
  if (++decimationCounter_ >= decimation_) decimationCounter_ = 0;
  return false;
}

bool CDataLoggerEx::WritePiece(const void* data, uint32_t length) {
  if (sizeLimit_ != 0) {
    const uint64_t left = bytesWritten_ < sizeLimit_ ? sizeLimit_ - bytesWritten_ : 0;
    if (left < length) length = static_cast<uint32_t>(left);
  }
  if (length == 0) return true;
  const uint32_t written = EcatGenericFileWrite(file_, data, length);
  bytesWritten_ += written;
  return written == length;
}

bool CDataLoggerEx::WriteRecord(const uint8_t* slot) {
  const uint16_t length = Read<uint16_t>(slot + kDataLoggerLengthAt);
  if (headerWritten_ == 0) {
    uint8_t header[kDataLoggerHeaderSize];
    const uint64_t stamp = Read<uint64_t>(slot) - kDataLoggerHeaderLead;
    for (uint32_t i = 0; i < 8; ++i) header[i] = static_cast<uint8_t>(stamp >> (8 * i));
    memcpy(header + 8, kDataLoggerHeaderTail, sizeof kDataLoggerHeaderTail);
    headerWritten_ = 1;
    if (!WritePiece(header, sizeof header)) return false;
  }
  return WritePiece(slot, kDataLoggerRecordAt + length);
}

uint32_t CDataLoggerEx::DataLoggerCheckCondition() {
  if (armed_ == 0) return ECAT_E_NOTSTARTEDLIBRARY;
  const uint32_t bits = DataLoggerTypeBits(dataType_);
  uint8_t value[8] = {};
  bool read = false;
  if (imageSelector_ != 0) {
    uint8_t* image = nullptr;
    uint16_t size = 0;
    if (Failed(EcatStartReadInputs(master_, &image, &size))) return ECAT_E_NOTSTARTEDLIBRARY;
    // A variable past the image's end is never read.
    if (bits != 0 && image != nullptr && uint32_t{bitOffset_} + bits <= uint32_t{size} * 8u)
      read = !Failed(EcatGetVariable(image, value, static_cast<uint16_t>(bits), bitOffset_));
    EcatDoneReadInputs(master_);
  } else if (bits != 0) {
    // Only the bytes that hold the variable (at most 9).
    uint8_t bytes[9] = {};
    const uint32_t shift = bitOffset_ % 8u;
    if (Failed(DataLoggerReadOutputs(master_, bitOffset_ / 8u, bytes, (shift + bits + 7) / 8)))
      return ECAT_E_NOTSTARTEDLIBRARY;
    read = !Failed(EcatGetVariable(bytes, value, static_cast<uint16_t>(bits), static_cast<uint16_t>(shift)));
  }
  if (read && DataLoggerConditionHolds(dataType_, operator_, value, reference_)) armed_ = 0;
  return ECAT_S_NOERROR;
}

uint32_t CDataLoggerEx::DataLoggerPreStorageAddFrame(const uint8_t* slot) {
  if (slot == nullptr || preStore_ == nullptr || preCapacity_ == 0) return ECAT_E_INVALIDPOINTER;
  uint32_t at = 0;
  if (preCount_ < preCapacity_) {
    at = (preHead_ + preCount_) % preCapacity_;
    ++preCount_;
  } else {
    at = preHead_;  // the oldest goes
    preHead_ = (preHead_ + 1) % preCapacity_;
  }
  const uint16_t length = Read<uint16_t>(slot + kDataLoggerLengthAt);
  memcpy(preStore_ + size_t{at} * kDataLoggerSlotSize, slot, kDataLoggerRecordAt + length);
  return ECAT_S_NOERROR;
}

uint32_t CDataLoggerEx::DataLoggerPreStorageRemoveFromHead(uint8_t** slot, uint32_t* length) {
  if (preStore_ == nullptr || preCount_ == 0) return ECAT_E_ENTRYEMPTY;
  *slot = preStore_ + size_t{preHead_} * kDataLoggerSlotSize;
  *length = kDataLoggerRecordAt + Read<uint16_t>(*slot + kDataLoggerLengthAt);
  preHead_ = (preHead_ + 1) % preCapacity_;
  --preCount_;
  return ECAT_S_NOERROR;
}

bool CDataLoggerEx::FlushPreTrigger() {
  uint8_t* slot = nullptr;
  uint32_t length = 0;
  while (DataLoggerPreStorageRemoveFromHead(&slot, &length) == ECAT_S_NOERROR) {
    if (!WriteRecord(slot)) return false;
  }
  return true;
}

uint32_t CDataLoggerEx::RestartDataLogger() {
  void* file = file_;
  file_ = nullptr;
  if (file != nullptr) EcatGenericFileClose(file);
  fileIndex_ = (fileIndex_ + 1) % kDataLoggerFileCount;
  if (!DataLoggerFormatName(filePattern_, patternIndexAt_, fileIndex_, fileName_)) return ECAT_E_BUFFERSIZE;
  file_ = EcatGenericFileOpen(fileName_, "wb");
  if (file_ == nullptr) return ECAT_E_FILEOPEN;
  if (durationNs_ != 0) endNs_ = Now() + durationNs_;
  bytesWritten_ = 0;
  framesWritten_ = 0;
  headerWritten_ = 0;
  armed_ = operator_ != 0 ? 1 : 0;
  preCount_ = preHead_ = 0;
  return ECAT_S_NOERROR;
}
