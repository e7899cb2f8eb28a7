/* The process image: buffers, bulk access, the read and write protocol,
 * forcing, the image's variables and the snapshot. */
#include "src_impl/ecatprocessimage_impl/ecatprocessimage.h"

#include <string.h>

#include "src_impl/ecatmaster_impl/ecatbitfield.h"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's dynamic annotations (its runtime defines them).
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

namespace {

constexpr uint32_t kInputBuffers = 4;
// The outputs' fifth buffer: the send image as the last lend found it.
constexpr uint32_t kOutputBuffers = 5;
constexpr uint32_t kMaxForceBits = 64;
constexpr uint32_t kMaxSnapshotBits32 = 32;
constexpr uint32_t kMaxSnapshotBits64 = 64;
constexpr uint32_t kMaxImageVariableBits = 32;
// A forced field of 64 bits that starts at bit 7 of its byte spans 9 bytes.
constexpr uint32_t kMaxForceBytes = 9;
constexpr uint64_t kWriterWaitNs = 10000;
// The application's copy of the inputs while the cycle stores them.
constexpr uint32_t kQuietCopyAttempts = 10000;
constexpr uint64_t kStoreWaitNs = 1000;
// The bus claim: a cycle's thread tries a few times (a store is a short
// copy), any other thread waits in steps up to about a second.
constexpr uint32_t kCycleClaimTries = 64;
constexpr uint64_t kClaimWaitStepNs = 20000;
constexpr uint64_t kClaimWaitNs = 1000000000;

// The output gate word: the lend's two marks and two counts of open takes,
// one per image they read. A take adds itself to the send count and, when
// the old word shows the outputs lent, moves to the lent count (one add, no
// loop): a take never waits.
constexpr uint32_t kGateLending = 1u << 31;  // a lend holds the gate
constexpr uint32_t kGateLent = 1u << 30;     // takes begun now read takenOutputs
constexpr uint32_t kGateSendTake = 1u;
constexpr uint32_t kGateLentTake = 1u << 15;
constexpr uint32_t kGateSendTakes = 0x7FFFu;
constexpr uint32_t kGateLentTakes = 0x7FFFu << 15;
// A take fills a cycle's frames: a cycle's thread checks a few times, any
// other thread waits in steps up to about a second.
constexpr uint32_t kCycleGateTries = 256;

// The image whose bus claim this thread holds, and whether it runs a cycle.
// Initial-exec: no call into the dynamic loader on the cycle path.
[[gnu::tls_model("initial-exec")]] thread_local const EcatProcessImage* t_claimed = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local uint32_t t_cycleDepth = 0;
// The image whose outputs this thread has lent, and its open take: the
// image, the count it holds in the gate (0: its own lend's take) and the
// nesting depth.
[[gnu::tls_model("initial-exec")]] thread_local const EcatProcessImage* t_lent = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local const EcatProcessImage* t_taking = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local uint32_t t_takeUnit = 0;
[[gnu::tls_model("initial-exec")]] thread_local uint32_t t_takeDepth = 0;

bool TryClaim(EcatProcessImage* image) {
  uint8_t expected = 0;
  return __atomic_compare_exchange_n(&image->busClaim, &expected, uint8_t{1}, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED);
}
uint32_t Gate(const EcatProcessImage* image) { return __atomic_load_n(&image->outputGate, __ATOMIC_ACQUIRE); }

// A take's place in the gate: the count it holds, 0 on the thread that lent
// the outputs (it reads its own writes). Acquire: a take that sees the lent
// mark sees the lend's copy, one that sees it gone the writes lent for.
uint32_t OpenTake(EcatProcessImage* image) {
  if (t_lent == image) return 0;
  const uint32_t old = __atomic_fetch_add(&image->outputGate, kGateSendTake, __ATOMIC_ACQ_REL);
  if ((old & kGateLent) == 0) return kGateSendTake;
  __atomic_fetch_add(&image->outputGate, kGateLentTake - kGateSendTake, __ATOMIC_ACQ_REL);
  return kGateLentTake;
}

// Release: the take's reads come before the writes of a lend that sees it
// gone.
void CloseTake(EcatProcessImage* image, uint32_t unit) {
  if (unit != 0) __atomic_fetch_sub(&image->outputGate, unit, __ATOMIC_RELEASE);
}

// A read of the send side: within this thread's take, or a take of its own.
class Take {
 public:
  explicit Take(EcatProcessImage* image)
      : image_(image), own_(t_taking != image), unit_(own_ ? OpenTake(image) : t_takeUnit) {}
  ~Take() {
    if (own_) CloseTake(image_, unit_);
  }
  Take(const Take&) = delete;
  Take& operator=(const Take&) = delete;
  const uint8_t* Source() const { return unit_ == kGateLentTake ? image_->takenOutputs : image_->sendOutputs; }

 private:
  EcatProcessImage* image_;
  bool own_;
  uint32_t unit_;
};

// Until ready(): a cycle's thread tries a bounded number of times and never
// sleeps, any other waits in steps up to about a second.
template <typename Ready>
bool TryUntil(uint32_t tries, Ready ready) {
  for (uint32_t i = 0; i < tries; ++i)
    if (ready()) return true;
  return false;
}
template <typename Ready>
bool WaitUntil(uint32_t cycleTries, Ready ready) {
  if (t_cycleDepth > 0) return TryUntil(cycleTries, ready);
  if (ready()) return true;
  uint64_t start = 0;
  EcatTimerNsGetCurTimeStamp(&start);
  uint64_t now = start;
  while (now - start < kClaimWaitNs) {
    EcatTimerNsSleep(kClaimWaitStepNs);
    if (ready()) return true;
    EcatTimerNsGetCurTimeStamp(&now);
  }
  return false;
}

bool WaitGate(const EcatProcessImage* image, uint32_t bits) {
  return WaitUntil(kCycleGateTries, [&] { return (Gate(image) & bits) == 0; });
}

// Mask bytes tested at once by the forced-output update.
constexpr uint32_t kMaskWord = sizeof(uint64_t);
// The snapshot's wait step while the cycle time is not known yet.
constexpr uint64_t kSnapshotMinStepNs = 1000000;

class Locked {
 public:
  explicit Locked(EcatProcessImage* image) : lock_(image->lock) { Enter(); }
  ~Locked() { Leave(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  void Enter() { EcatMasterLockEnter(lock_, ECAT_LOCK_RANK_PROCESS_IMAGE); }
  void Leave() { EcatMasterLockLeave(lock_, ECAT_LOCK_RANK_PROCESS_IMAGE); }

 private:
  EcatCriticalSection* lock_;
};

// The bus side of the image is read and written without the lock by design
// (see the header); ThreadSanitizer is told to accept these accesses. Both
// annotations stop the thread's accesses from being recorded while the
// object lives.
class BusSide {
 public:
#if defined(__SANITIZE_THREAD__)
  BusSide() {
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  }
  ~BusSide() {
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  }
#else
  BusSide() {}
#endif
  BusSide(const BusSide&) = delete;
  BusSide& operator=(const BusSide&) = delete;
};

// Ranges in 64 bits: an offset near the top of 32 bits must not wrap into
// the image.
bool InRange(uint32_t offset, uint32_t length, uint32_t size) {
  return static_cast<uint64_t>(offset) + length <= size;
}
bool BitsInRange(uint32_t bitOffset, uint32_t bitCount, uint32_t size) {
  return (static_cast<uint64_t>(bitOffset) + bitCount + 7u) / 8u <= size;
}

uint32_t Now(const EcatProcessImage* image) {
  return image->master != nullptr ? __atomic_load_n(&image->master->cycleCounter, __ATOMIC_RELAXED) : 0u;
}
int32_t Since(uint32_t now, uint32_t then) { return static_cast<int32_t>(now - then); }

uint8_t Flag(const uint8_t* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }
void SetFlag(uint8_t* flag, uint8_t value) { __atomic_store_n(flag, value, __ATOMIC_RELEASE); }

void FreeBuffers(EcatProcessImage* image) {
  EcatFreeEx(image->inputs);
  EcatFreeEx(image->outputs);
  image->inputs = image->receiveInputs = image->forcedInputs = image->inputMask = nullptr;
  image->outputs = image->sendOutputs = image->forcedOutputs = image->outputMask = image->takenOutputs = nullptr;
  image->inputSize = 0;
  image->outputSize = 0;
  image->publishHeld = 0;
}

// One zeroed block for the buffers of a direction; null for size 0 and when
// memory runs out (*failed then set).
uint8_t* AllocateDirection(uint32_t size, uint32_t buffers, bool* failed) {
  if (size == 0) return nullptr;
  const uint64_t bytes = static_cast<uint64_t>(size) * buffers;
  if (bytes > SIZE_MAX) {
    *failed = true;
    return nullptr;
  }
  auto* block = static_cast<uint8_t*>(EcatMallocEx(static_cast<size_t>(bytes)));
  if (block == nullptr) {
    *failed = true;
    return nullptr;
  }
  memset(block, 0, static_cast<size_t>(bytes));
  return block;
}

// The receive image into the application image, again while a store ran
// during the copy. The cycle's stores are short and once a cycle, so a few
// tries find a quiet copy; the bound only keeps the loop finite.
void CopyQuietInputs(EcatProcessImage* image) {
  BusSide bus;
  for (uint32_t attempt = 0; attempt < kQuietCopyAttempts; ++attempt) {
    const uint32_t before = __atomic_load_n(&image->storeSequence, __ATOMIC_ACQUIRE);
    if ((before & 1u) != 0) {
      EcatTimerNsSleep(kStoreWaitNs);
      continue;
    }
    memcpy(image->inputs, image->receiveInputs, image->inputSize);
    // An ordered read-modify-write, not a plain load: the copy stays before
    // it (ThreadSanitizer takes no fences).
    if (__atomic_fetch_add(&image->storeSequence, 0u, __ATOMIC_SEQ_CST) == before) return;
  }
  memcpy(image->inputs, image->receiveInputs, image->inputSize);
}

// The outermost read: copy, then compare the stamps. Under the lock.
uint32_t CopyInputs(EcatProcessImage* image) {
  const uint32_t stored = __atomic_load_n(&image->storeStamp, __ATOMIC_ACQUIRE);
  if (image->inputSize > 0) CopyQuietInputs(image);
  uint32_t code = ECAT_S_NOERROR;
  if (image->firstReadDone == 0) {
    image->firstReadDone = 1;
  } else {
    const int32_t cycles = Since(stored, image->readStamp);
    if (cycles > 1) code = ECAT_W_PIACCESSLATE;
    if (cycles < 1) code = ECAT_W_PIACCESSFAST;
  }
  image->readStamp = stored;
  return code;
}

void HandOut(uint8_t* buffer, uint32_t bufferSize, uint8_t** data, uint32_t* size) {
  if (data != nullptr) *data = buffer;
  if (size != nullptr) *size = bufferSize;
}

// Forced bits into the application output image. Under the lock.
void ApplyForcedOutputs(EcatProcessImage* image) {
  if (Flag(&image->outputsForced) == 0) return;
  for (uint32_t i = 0; i < image->outputSize; ++i) {
    const uint8_t mask = image->outputMask[i];
    if (mask != 0)
      image->outputs[i] = static_cast<uint8_t>((image->outputs[i] & ~mask) | (image->forcedOutputs[i] & mask));
  }
}

void CopyOutputData(EcatProcessImage* image, const void* data, uint32_t length) {
  if (data == nullptr || image->outputSize == 0) return;
  memcpy(image->outputs, data, length < image->outputSize ? length : image->outputSize);
}

uint32_t StampWrite(EcatProcessImage* image) {
  const uint32_t now = Now(image);
  const int32_t cycles = Since(now, image->writeStamp);
  image->writeStamp = now;
  if (cycles > 1) return ECAT_W_PIACCESSLATE;
  if (cycles < 0) return ECAT_W_PIACCESSFAST;
  return ECAT_S_NOERROR;
}

// The application image into the send image. Under the lock; the cycle takes
// the send image only while counted as a writer, so never during this. While
// another thread has the outputs lent their writer works in the send image:
// a publish then would land in the middle of its writes. The cycle's own, at
// the end of its take, is left out (the next take's end publishes again);
// any other is held back for the return.
void Publish(EcatProcessImage* image) {
  if (image->outputSize == 0) return;
  if ((Gate(image) & kGateLending) != 0 && t_lent != image) {
    if (t_taking != image) image->publishHeld = 1;
    return;
  }
  image->publishHeld = 0;
  if (Flag(&image->outputsForced) == 0) {
    memcpy(image->sendOutputs, image->outputs, image->outputSize);
    return;
  }
  for (uint32_t i = 0; i < image->outputSize; ++i) {
    const uint8_t mask = image->outputMask[i];
    image->sendOutputs[i] = static_cast<uint8_t>((image->forcedOutputs[i] & mask) | (image->outputs[i] & ~mask));
  }
}

// The end of a lend (returned or given up). Release: a take that finds the
// mark gone reads the writes made while lent. A publish held back lands
// now, unless writers are counted: the last of them publishes (with forced
// consistency the cycle is one while it takes).
void Reopen(EcatProcessImage* image) {
  __atomic_fetch_and(&image->outputGate, ~(kGateLent | kGateLending), __ATOMIC_RELEASE);
  Locked locked(image);
  if (image->publishHeld != 0 && image->writerCount == 0) Publish(image);
}

// The forced bits of bytes [from, to) into the application image, and those
// bytes into the send image. Under the lock.
void ForceOutputBytes(EcatProcessImage* image, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; ++i) {
    const uint8_t mask = image->outputMask[i];
    if (mask == 0) continue;
    const uint8_t value = static_cast<uint8_t>((image->outputs[i] & ~mask) | (image->forcedOutputs[i] & mask));
    image->outputs[i] = value;
    image->sendOutputs[i] = value;
  }
}

// The bits of a forced field within the bytes it spans: ones in mask, the
// value's bits (least significant first) in bits.
struct ForcedField {
  uint32_t first;
  uint32_t span;
  uint8_t mask[kMaxForceBytes];
  uint8_t bits[kMaxForceBytes];
};

ForcedField MakeField(uint32_t bitOffset, const uint8_t* value, uint32_t bitCount) {
  ForcedField field{};
  field.first = bitOffset / 8u;
  const uint32_t shift = bitOffset % 8u;
  field.span = (shift + bitCount + 7u) / 8u;
  for (uint32_t i = 0; i < bitCount; ++i) {
    const uint32_t at = shift + i;
    const uint8_t bit = static_cast<uint8_t>(1u << (at % 8u));
    field.mask[at / 8u] = static_cast<uint8_t>(field.mask[at / 8u] | bit);
    if (((value[i / 8u] >> (i % 8u)) & 1u) != 0) field.bits[at / 8u] = static_cast<uint8_t>(field.bits[at / 8u] | bit);
  }
  return field;
}

struct Direction {
  uint8_t* forced;
  uint8_t* mask;
  uint8_t* flag;
  uint32_t size;
};
Direction InputSide(EcatProcessImage* image) {
  return {image->forcedInputs, image->inputMask, &image->inputsForced, image->inputSize};
}
Direction OutputSide(EcatProcessImage* image) {
  return {image->forcedOutputs, image->outputMask, &image->outputsForced, image->outputSize};
}

// Stores the field's forced bits. Under the lock.
void StoreForced(const Direction& side, const ForcedField& field) {
  for (uint32_t j = 0; j < field.span; ++j) {
    uint8_t& forced = side.forced[field.first + j];
    uint8_t& mask = side.mask[field.first + j];
    forced = static_cast<uint8_t>((field.bits[j] & field.mask[j]) | (forced & ~field.mask[j]));
    mask = static_cast<uint8_t>(mask | field.mask[j]);
  }
  SetFlag(side.flag, 1);
}

uint32_t Force(EcatProcessImage* image, bool inputs, uint32_t bitOffset, const void* value, uint32_t bitCount) {
  if (image == nullptr || value == nullptr) return ECAT_E_INVALIDPOINTER;
  if (bitCount == 0 || bitCount > kMaxForceBits) return ECAT_E_INVALIDARG;
  const Direction side = inputs ? InputSide(image) : OutputSide(image);
  if (!BitsInRange(bitOffset, bitCount, side.size)) return ECAT_E_NOSLAVEPIREGION;
  const ForcedField field = MakeField(bitOffset, static_cast<const uint8_t*>(value), bitCount);
  if (inputs) {
    // A store like an answer's: the claim first, then the lock.
    const int claim = EcatProcessImageClaimBus(image);
    {
      Locked locked(image);
      StoreForced(side, field);
      if (claim != 0) {
        BusSide bus;
        EcatProcessImageBeginStore(image);
        for (uint32_t j = 0; j < field.span; ++j) {
          uint8_t& byte = image->receiveInputs[field.first + j];
          byte = static_cast<uint8_t>((byte & ~field.mask[j]) | (field.bits[j] & field.mask[j]));
        }
        EcatProcessImageEndStore(image);
      }
    }
    EcatProcessImageReleaseBus(image, claim);
    // Not applied at once: the next answer takes the forced bits.
    return ECAT_S_NOERROR;
  }
  {
    Locked locked(image);
    StoreForced(side, field);
  }
  return EcatProcessImageSetOutputs(image, field.first, field.bits, field.mask, field.span) != 0 ? ECAT_S_NOERROR
                                                                                               : ECAT_E_INVALIDARG;
}

uint32_t Unforce(EcatProcessImage* image, bool inputs, uint32_t bitOffset, uint32_t bitCount) {
  if (image == nullptr) return ECAT_E_INVALIDPOINTER;
  if (bitCount == 0 || bitCount > kMaxForceBits) return ECAT_E_INVALIDARG;
  const Direction side = inputs ? InputSide(image) : OutputSide(image);
  if (!BitsInRange(bitOffset, bitCount, side.size)) return ECAT_S_NOERROR;
  const uint8_t ones[kMaxForceBytes] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const ForcedField field = MakeField(bitOffset, ones, bitCount);
  Locked locked(image);
  for (uint32_t j = 0; j < field.span; ++j)
    side.mask[field.first + j] = static_cast<uint8_t>(side.mask[field.first + j] & ~field.mask[j]);
  uint8_t any = 0;
  for (uint32_t i = 0; i < side.size && any == 0; ++i) any = side.mask[i];
  if (any == 0) SetFlag(side.flag, 0);
  return ECAT_S_NOERROR;
}

uint32_t GetMask(EcatProcessImage* image, bool inputs, void* buffer, uint32_t* length) {
  if (image == nullptr || buffer == nullptr || length == nullptr) return ECAT_E_INVALIDPOINTER;
  Locked locked(image);
  const Direction side = inputs ? InputSide(image) : OutputSide(image);
  const uint32_t copied = *length < side.size ? *length : side.size;
  if (copied > 0) memcpy(buffer, side.mask, copied);
  *length = copied;
  return ECAT_S_NOERROR;
}

// A field of 1..32 bits written straight into a bus-side image.
uint32_t WriteBusVariable(uint8_t* target, uint32_t size, uint32_t bitCount, uint32_t bitOffset, uint32_t value) {
  if (bitCount == 0 || bitCount > kMaxImageVariableBits || target == nullptr ||
      !BitsInRange(bitOffset, bitCount, size))
    return ECAT_E_INVALIDARG;
  uint8_t bytes[sizeof value];
  for (uint32_t i = 0; i < sizeof value; ++i) bytes[i] = static_cast<uint8_t>(value >> (8u * i));
  BusSide bus;
  return EcatMasterSetVariable(target, bytes, bitCount, bitOffset);
}

// ---- Snapshots ----

void Release(EcatMaster* master) {
  master->snapshotRequest = nullptr;
  __atomic_store_n(&master->snapshotPending, uint8_t{0}, __ATOMIC_RELEASE);
}

void AdvanceInterval(EcatPiSnapshot* request, uint32_t cycle) {
  request->lastCycle = cycle;
  ++request->intervalCounter;
  if (request->intervalCounter > request->interval) request->intervalCounter = 0;
}

// One sample into the next result entry. Under the lock.
void TakeSample(EcatProcessImage* image, EcatPiSnapshot* request) {
  const bool inputs = request->source == ECAT_PI_SNAPSHOT_INPUTS;
  // A configuration loaded meanwhile may have shrunk the image.
  if (!BitsInRange(request->bitOffset, request->bitCount, inputs ? image->inputSize : image->outputSize)) {
    request->result = ECAT_E_INVALIDARG;
    return;
  }
  // The outputs as the cycle takes them: the lend's copy while lent.
  const Take take(image);
  const uint8_t* source = inputs ? image->receiveInputs : take.Source();
  if (request->results32 != nullptr) {
    request->results32[request->taken] = 0;
    EcatMasterGetVariable(source, &request->results32[request->taken], request->bitCount, request->bitOffset);
  } else {
    request->results64[request->taken] = 0;
    EcatMasterGetData(source, &request->results64[request->taken], request->bitCount, request->bitOffset);
  }
  ++request->taken;
}

uint32_t Snapshot(EcatMaster* master, uint8_t source, uint16_t bitOffset, uint16_t bitCount, uint16_t interval,
                  uint32_t sampleCount, uint32_t* results32, uint64_t* results64, uint32_t maxBits) {
  if (master == nullptr || (results32 == nullptr && results64 == nullptr)) return ECAT_E_INVALIDPOINTER;
  if (!EcatMasterIsStarted(master)) return ECAT_E_TRANSITIONFORBIDDEN;
  if (bitCount == 0 || bitCount > maxBits || sampleCount == 0) return ECAT_E_INVALIDARG;
  EcatProcessImage* image = master->processImage;
  if (image == nullptr) return ECAT_E_INVALIDARG;
  EcatPiSnapshot request{};
  request.source = source;
  request.bitOffset = bitOffset;
  request.bitCount = bitCount;
  request.interval = interval;
  request.wanted = sampleCount;
  request.results32 = results32;
  request.results64 = results64;
  request.result = ECAT_S_QUEUED;
  Locked locked(image);
  const uint32_t size = source == ECAT_PI_SNAPSHOT_INPUTS ? image->inputSize : image->outputSize;
  if (!BitsInRange(bitOffset, bitCount, size)) return ECAT_E_INVALIDARG;
  if (__atomic_load_n(&master->snapshotPending, __ATOMIC_ACQUIRE) != 0) return ECAT_E_BUSY;
  master->snapshotRequest = &request;
  __atomic_store_n(&master->snapshotPending, uint8_t{1}, __ATOMIC_RELEASE);
  const uint64_t cycleNs = __atomic_load_n(&master->cycleTimeNs, __ATOMIC_RELAXED);
  const uint64_t step = cycleNs != 0 ? cycleNs : kSnapshotMinStepNs;
  while (request.result == ECAT_S_QUEUED) {
    // A master that stops without cancelling must not leave the caller here.
    if (!EcatMasterIsStarted(master)) {
      request.result = ECAT_E_SNAPSHOTCANCELLED;
      break;
    }
    locked.Leave();
    EcatTimerNsSleep(step);
    locked.Enter();
  }
  // The request lives on this stack: the master forgets it here, whatever
  // ended it.
  if (master->snapshotRequest == &request) Release(master);
  return request.result;
}

}  // namespace

extern "C" {

// ---- Record and buffers ----

uint32_t EcatProcessImageCreate(EcatMaster* master, EcatProcessImage** result) {
  if (result == nullptr) return ECAT_E_INVALIDPOINTER;
  auto* image = static_cast<EcatProcessImage*>(EcatMallocEx(sizeof(EcatProcessImage)));
  if (image == nullptr) return ECAT_E_NOMEMORY;
  memset(image, 0, sizeof *image);
  image->master = master;
  if (EcatInitializeCriticalSection(&image->lock, "ECAT_PROCESS_IMG_CRIT_SECTION") != 0) {
    EcatFreeEx(image);
    return ECAT_E_NOMEMORY;
  }
  *result = image;
  return ECAT_S_NOERROR;
}

void EcatProcessImageDestroy(EcatProcessImage* image) {
  if (image == nullptr) return;
  EcatDeleteCriticalSection(image->lock);
  FreeBuffers(image);
  EcatFreeEx(image);
}

uint32_t EcatProcessImageCreateProcessImage(EcatProcessImage* image, uint32_t inputSize, uint32_t outputSize) {
  if (image == nullptr) return 0;
  Locked locked(image);
  FreeBuffers(image);
  image->writerCount = 0;
  image->readerCount = 0;
  SetFlag(&image->inputsForced, 0);
  SetFlag(&image->outputsForced, 0);
  bool failed = false;
  uint8_t* inputs = AllocateDirection(inputSize, kInputBuffers, &failed);
  uint8_t* outputs = AllocateDirection(outputSize, kOutputBuffers, &failed);
  if (failed) {
    EcatFreeEx(inputs);
    EcatFreeEx(outputs);
    return 0;
  }
  if (inputs != nullptr) {
    image->inputs = inputs;
    image->receiveInputs = inputs + inputSize;
    image->forcedInputs = inputs + 2u * inputSize;
    image->inputMask = inputs + 3u * inputSize;
  }
  if (outputs != nullptr) {
    image->outputs = outputs;
    image->sendOutputs = outputs + outputSize;
    image->forcedOutputs = outputs + 2u * outputSize;
    image->outputMask = outputs + 3u * outputSize;
    image->takenOutputs = outputs + 4u * outputSize;
  }
  image->inputSize = inputSize;
  image->outputSize = outputSize;
  return 1;
}

uint32_t EcatMasterCreateProcessImage(EcatMaster* master, const DescProcessImage* desc) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  uint64_t inputs = desc != nullptr && (desc->flags & DESC_PI_INPUT_BYTE_SIZE) != 0 ? desc->inputByteSize : 0u;
  uint64_t outputs = desc != nullptr && (desc->flags & DESC_PI_OUTPUT_BYTE_SIZE) != 0 ? desc->outputByteSize : 0u;
  auto cover = [](uint64_t size, const EcatMasterVarEntry* entries, uint16_t count) {
    for (uint16_t i = 0; i < count; ++i) {
      const uint64_t end = (static_cast<uint64_t>(entries[i].bitOffset) + entries[i].bitSize + 7u) / 8u;
      if (end > size) size = end;
    }
    return size;
  };
  inputs = cover(inputs, master->inputVariables, master->inputVariableCount);
  outputs = cover(outputs, master->outputVariables, master->outputVariableCount);
  if (inputs > ECAT_PI_MAX_BYTES || outputs > ECAT_PI_MAX_BYTES) return ECAT_E_XMLINVALID;
  return EcatProcessImageCreateProcessImage(master->processImage, static_cast<uint32_t>(inputs),
                                            static_cast<uint32_t>(outputs)) != 0
             ? ECAT_S_NOERROR
             : ECAT_E_NOMEMORY;
}

uint32_t EcatMasterGetProcessImageSize(EcatMaster* master, uint32_t* inputSize, uint32_t* outputSize) {
  if (master == nullptr || (inputSize == nullptr && outputSize == nullptr)) return ECAT_E_INVALIDPOINTER;
  if (!EcatMasterIsConfigured(master)) return ECAT_E_NOTCONFIGURED;
  const EcatProcessImage* image = master->processImage;
  if (inputSize != nullptr) *inputSize = image != nullptr ? image->inputSize : 0u;
  if (outputSize != nullptr) *outputSize = image != nullptr ? image->outputSize : 0u;
  return ECAT_S_NOERROR;
}

// ---- Bulk access ----

uint32_t EcatProcessImageGetInputs(EcatProcessImage* image, uint32_t offset, void* buffer, uint32_t length,
                                   uint8_t receiveSide) {
  if (image == nullptr || buffer == nullptr || !InRange(offset, length, image->inputSize)) return 0;
  if (length == 0) return 1;
  if (receiveSide != 0) {
    BusSide bus;
    memcpy(buffer, image->receiveInputs + offset, length);
    return 1;
  }
  Locked locked(image);
  memcpy(buffer, image->inputs + offset, length);
  return 1;
}

uint32_t EcatProcessImageSetInputs(EcatProcessImage* image, uint32_t offset, const void* data, uint32_t length) {
  if (image == nullptr || data == nullptr || image->receiveInputs == nullptr ||
      !InRange(offset, length, image->inputSize))
    return 0;
  const int claim = EcatProcessImageClaimBus(image);
  if (claim == 0) return 0;
  EcatProcessImageBeginStore(image);
  {
    BusSide bus;
    uint8_t* target = image->receiveInputs + offset;
    if (Flag(&image->inputsForced) == 0) {
      memcpy(target, data, length);
    } else {
      const auto* bytes = static_cast<const uint8_t*>(data);
      const uint8_t* mask = image->inputMask + offset;
      const uint8_t* forced = image->forcedInputs + offset;
      for (uint32_t i = 0; i < length; ++i)
        target[i] = static_cast<uint8_t>((bytes[i] & ~mask[i]) | (mask[i] & forced[i]));
    }
  }
  EcatProcessImageEndStore(image);
  EcatProcessImageReleaseBus(image, claim);
  __atomic_store_n(&image->storeStamp, Now(image), __ATOMIC_RELEASE);
  return 1;
}

int EcatProcessImageClaimBus(EcatProcessImage* image) {
  if (image == nullptr) return 0;
  if (t_claimed == image) return ECAT_PI_CLAIM_NESTED;
  if (!WaitUntil(kCycleClaimTries, [&] { return TryClaim(image); })) return 0;
  // A claim of a second image inside the first is not re-entrant.
  if (t_claimed == nullptr) t_claimed = image;
  return ECAT_PI_CLAIMED;
}

int EcatProcessImageTryClaimBus(EcatProcessImage* image) {
  if (image == nullptr) return 0;
  if (t_claimed == image) return ECAT_PI_CLAIM_NESTED;
  if (!TryUntil(kCycleClaimTries, [&] { return TryClaim(image); })) return 0;
  if (t_claimed == nullptr) t_claimed = image;
  return ECAT_PI_CLAIMED;
}

void EcatProcessImageReleaseBus(EcatProcessImage* image, int claim) {
  if (image == nullptr || claim != ECAT_PI_CLAIMED) return;
  if (t_claimed == image) t_claimed = nullptr;
  __atomic_store_n(&image->busClaim, uint8_t{0}, __ATOMIC_RELEASE);
}

void EcatProcessImageCycleThreadBegin(void) { ++t_cycleDepth; }

void EcatProcessImageCycleThreadEnd(void) {
  if (t_cycleDepth > 0) --t_cycleDepth;
}

void EcatProcessImageBeginStore(EcatProcessImage* image) {
  if (image == nullptr) return;
  // Ordered: the odd count is seen before any byte of the store.
  __atomic_add_fetch(&image->storeSequence, 1u, __ATOMIC_SEQ_CST);
}

void EcatProcessImageEndStore(EcatProcessImage* image) {
  if (image == nullptr) return;
  __atomic_add_fetch(&image->storeSequence, 1u, __ATOMIC_RELEASE);
}

uint32_t EcatProcessImageGetOutputs(EcatProcessImage* image, uint32_t offset, void* buffer, uint32_t length,
                                    uint8_t sendSide) {
  if (image == nullptr || buffer == nullptr || !InRange(offset, length, image->outputSize)) return 0;
  if (sendSide != 0) {
    if (length > 0) {
      const Take take(image);
      BusSide bus;
      memcpy(buffer, take.Source() + offset, length);
    }
    __atomic_store_n(&image->takeStamp, Now(image), __ATOMIC_RELEASE);
    return 1;
  }
  if (length == 0) return 1;
  Locked locked(image);
  memcpy(buffer, image->outputs + offset, length);
  return 1;
}

int EcatProcessImageLendOutputs(EcatProcessImage* image) {
  if (image == nullptr) return 0;
  if (t_lent == image || image->outputSize == 0 || image->takenOutputs == nullptr) return ECAT_PI_LENT_ALREADY;
  // Its own take would hold the wait below.
  if (t_taking == image) return 0;
  if ((__atomic_fetch_or(&image->outputGate, kGateLending, __ATOMIC_ACQUIRE) & kGateLending) != 0) return 0;
  // No take reads the copy (nor may still move over to it) while it is made.
  if (!WaitGate(image, kGateSendTakes | kGateLentTakes)) {
    Reopen(image);
    return 0;
  }
  {
    Locked locked(image);
    BusSide bus;
    memcpy(image->takenOutputs, image->sendOutputs, image->outputSize);
  }
  __atomic_fetch_or(&image->outputGate, kGateLent, __ATOMIC_ACQ_REL);
  // The takes begun before the mark read the send image: the writes wait for
  // them. Later ones read the copy.
  if (!WaitGate(image, kGateSendTakes)) {
    Reopen(image);
    return 0;
  }
  t_lent = image;
  return ECAT_PI_LENT;
}

void EcatProcessImageReturnOutputs(EcatProcessImage* image, int lent) {
  if (image == nullptr || lent != ECAT_PI_LENT) return;
  if (t_lent == image) t_lent = nullptr;
  Reopen(image);
}

void EcatProcessImageBeginTake(EcatProcessImage* image) {
  if (image == nullptr) return;
  if (t_taking == image) {
    ++t_takeDepth;
    return;
  }
  if (t_taking != nullptr) return;
  t_takeUnit = OpenTake(image);
  t_takeDepth = 1;
  t_taking = image;
}

void EcatProcessImageEndTake(EcatProcessImage* image) {
  if (image == nullptr || t_taking != image) return;
  if (--t_takeDepth > 0) return;
  t_taking = nullptr;
  CloseTake(image, t_takeUnit);
  t_takeUnit = 0;
}

uint32_t EcatProcessImageSetOutputs(EcatProcessImage* image, uint32_t offset, const void* data, const void* mask,
                                    uint32_t length) {
  if (image == nullptr || data == nullptr || !InRange(offset, length, image->outputSize)) return 0;
  if (length == 0) return 1;
  Locked locked(image);
  EcatProcessImageStartWriteOutputs(image, nullptr, nullptr);
  uint8_t* target = image->outputs + offset;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (mask == nullptr) {
    memcpy(target, bytes, length);
  } else {
    const auto* bits = static_cast<const uint8_t*>(mask);
    for (uint32_t i = 0; i < length; ++i)
      target[i] = static_cast<uint8_t>((bytes[i] & bits[i]) | (target[i] & ~bits[i]));
  }
  EcatProcessImageDoneWriteOutputs(image, nullptr, 0, 0);
  return 1;
}

uint32_t EcatMasterGetProcessImageInputs(EcatMaster* master, uint32_t offset, void* buffer, uint32_t length,
                                         uint8_t receiveSide) {
  if (master == nullptr || buffer == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!EcatMasterIsConfigured(master)) return ECAT_E_NOTCONFIGURED;
  EcatProcessImage* image = master->processImage;
  if (image == nullptr || !InRange(offset, length, image->inputSize)) return ECAT_E_INVALIDARG;
  if (!EcatMasterIsStarted(master) || receiveSide != 0)
    return EcatProcessImageGetInputs(image, offset, buffer, length, 1) != 0 ? ECAT_S_NOERROR : ECAT_E_INVALIDARG;
  EcatProcessImageStartReadInputs(image, nullptr, nullptr);
  const uint32_t copied = EcatProcessImageGetInputs(image, offset, buffer, length, 0);
  EcatProcessImageDoneReadInputs(image);
  return copied != 0 ? ECAT_S_NOERROR : ECAT_E_INVALIDARG;
}

uint32_t EcatMasterSetProcessImageOutputs(EcatMaster* master, uint32_t offset, const void* data, const void* mask,
                                          uint32_t length) {
  if (master == nullptr || data == nullptr) return ECAT_E_INVALIDPOINTER;
  if (!EcatMasterIsConfigured(master)) return ECAT_E_NOTCONFIGURED;
  return EcatProcessImageSetOutputs(master->processImage, offset, data, mask, length) != 0 ? ECAT_S_NOERROR
                                                                                          : ECAT_E_INVALIDARG;
}

// ---- Shadow pointers ----

uint32_t EcatMasterGetPIShadowInputData(EcatMaster* master, uint8_t** data) {
  if (master == nullptr || data == nullptr || master->processImage == nullptr) return ECAT_E_INVALIDARG;
  *data = master->processImage->receiveInputs;
  return ECAT_S_NOERROR;
}

uint32_t EcatMasterGetPIShadowOutputData(EcatMaster* master, uint8_t** data) {
  if (master == nullptr || data == nullptr || master->processImage == nullptr) return ECAT_E_INVALIDARG;
  *data = master->processImage->sendOutputs;
  return ECAT_S_NOERROR;
}

uint32_t EcatProcessImageReadInputsShadow(EcatProcessImage* image, uint8_t** data, uint32_t* size) {
  if (image == nullptr || data == nullptr || size == nullptr) return ECAT_E_INVALIDPOINTER;
  HandOut(image->receiveInputs, image->inputSize, data, size);
  return ECAT_S_NOERROR;
}

uint32_t EcatProcessImageReadOutputsShadow(EcatProcessImage* image, uint8_t** data, uint32_t* size) {
  if (image == nullptr || data == nullptr || size == nullptr) return ECAT_E_INVALIDARG;
  HandOut(image->sendOutputs, image->outputSize, data, size);
  return ECAT_S_NOERROR;
}

// ---- Read and write protocol ----

uint32_t EcatProcessImageStartReadInputs(EcatProcessImage* image, uint8_t** data, uint32_t* size) {
  if (image == nullptr) return ECAT_E_INVALIDPOINTER;
  Locked locked(image);
  const uint32_t code = image->readerCount == 0 ? CopyInputs(image) : ECAT_W_PIACCESSFAST;
  if (image->readerCount < UINT16_MAX) ++image->readerCount;
  HandOut(image->inputs, image->inputSize, data, size);
  return code;
}

uint32_t EcatProcessImageDoneReadInputs(EcatProcessImage* image) {
  if (image == nullptr) return ECAT_E_INVALIDPOINTER;
  Locked locked(image);
  if (image->readerCount > 0) --image->readerCount;
  return ECAT_S_NOERROR;
}

uint32_t EcatProcessImageStartWriteOutputs(EcatProcessImage* image, uint8_t** data, uint32_t* size) {
  if (image == nullptr) return ECAT_E_INVALIDPOINTER;
  Locked locked(image);
  if (data != nullptr) ApplyForcedOutputs(image);
  if (image->writerCount < UINT16_MAX) ++image->writerCount;
  HandOut(image->outputs, image->outputSize, data, size);
  return ECAT_S_NOERROR;
}

uint32_t EcatProcessImageDoneWriteOutputs(EcatProcessImage* image, const void* data, uint32_t length, uint8_t wait) {
  if (image == nullptr) return ECAT_E_INVALIDPOINTER;
  Locked locked(image);
  if (image->writerCount > 0) --image->writerCount;
  if (image->writerCount > 0 && wait == 0) {
    // Kept for the last writer, which publishes it.
    CopyOutputData(image, data, length);
    return ECAT_S_NOERROR;
  }
  while (image->writerCount > 0) {
    locked.Leave();
    EcatTimerNsSleep(kWriterWaitNs);
    locked.Enter();
  }
  CopyOutputData(image, data, length);
  const uint32_t code = data != nullptr ? StampWrite(image) : ECAT_S_NOERROR;
  Publish(image);
  return code;
}

uint32_t EcatProcessImageStartReadInputsEx(EcatProcessImage* image, uint8_t** data, uint32_t* size) {
  if (image == nullptr) return ECAT_E_INVALIDPOINTER;
  Locked locked(image);
  const uint32_t code = CopyInputs(image);
  HandOut(image->inputs, image->inputSize, data, size);
  return code;
}

uint32_t EcatProcessImageDoneReadInputsEx(EcatProcessImage* image) {
  return image != nullptr ? ECAT_S_NOERROR : ECAT_E_INVALIDPOINTER;
}

uint32_t EcatProcessImageStartWriteOutputsEx(EcatProcessImage* image, uint8_t** data, uint32_t* size) {
  if (image == nullptr) return ECAT_E_INVALIDPOINTER;
  Locked locked(image);
  if (data != nullptr) ApplyForcedOutputs(image);
  HandOut(image->outputs, image->outputSize, data, size);
  return ECAT_S_NOERROR;
}

uint32_t EcatProcessImageDoneWriteOutputsEx(EcatProcessImage* image, const void* data, uint32_t length) {
  if (image == nullptr) return ECAT_E_INVALIDPOINTER;
  Locked locked(image);
  CopyOutputData(image, data, length);
  const uint32_t code = data != nullptr ? StampWrite(image) : ECAT_S_NOERROR;
  Publish(image);
  return code;
}

uint32_t EcatProcessImageUpdateWithForcedOutputs(EcatMaster* master) {
  if (master == nullptr || master->processImage == nullptr) return ECAT_E_INVALIDPOINTER;
  EcatProcessImage* image = master->processImage;
  if (Flag(&image->outputsForced) == 0) return ECAT_S_NOERROR;
  Locked locked(image);
  const uint32_t size = image->outputSize;
  uint32_t at = 0;
  // Most of an image is not forced: a word of clear mask bytes is skipped at
  // once.
  for (; size - at >= kMaskWord; at += kMaskWord) {
    uint64_t bits = 0;
    memcpy(&bits, image->outputMask + at, kMaskWord);
    if (bits != 0) ForceOutputBytes(image, at, at + kMaskWord);
  }
  ForceOutputBytes(image, at, size);
  return ECAT_S_NOERROR;
}

// ---- Forcing ----

uint32_t EcatProcessImageForceInput(EcatProcessImage* image, uint32_t bitOffset, const void* value, uint32_t bitCount) {
  return Force(image, true, bitOffset, value, bitCount);
}
uint32_t EcatProcessImageForceOutput(EcatProcessImage* image, uint32_t bitOffset, const void* value,
                                     uint32_t bitCount) {
  return Force(image, false, bitOffset, value, bitCount);
}
uint32_t EcatProcessImageUnforceInput(EcatProcessImage* image, uint32_t bitOffset, uint32_t bitCount) {
  return Unforce(image, true, bitOffset, bitCount);
}
uint32_t EcatProcessImageUnforceOutput(EcatProcessImage* image, uint32_t bitOffset, uint32_t bitCount) {
  return Unforce(image, false, bitOffset, bitCount);
}
uint32_t EcatProcessImageGetInputsMask(EcatProcessImage* image, void* buffer, uint32_t* length) {
  return GetMask(image, true, buffer, length);
}
uint32_t EcatProcessImageGetOutputsMask(EcatProcessImage* image, void* buffer, uint32_t* length) {
  return GetMask(image, false, buffer, length);
}

// ---- Variables of the image ----

uint32_t EcatMasterGetProcessImageInputVariable(EcatMaster* master, uint32_t bitCount, uint32_t bitOffset,
                                                uint32_t* destination) {
  if (master == nullptr || bitCount == 0 || bitCount > kMaxImageVariableBits || destination == nullptr)
    return ECAT_E_INVALIDARG;
  if (!EcatMasterIsStarted(master)) return ECAT_E_NOTSTARTED;
  EcatProcessImage* image = master->processImage;
  // Remote clients reach this with any 16-bit offset.
  if (image == nullptr || !BitsInRange(bitOffset, bitCount, image->inputSize)) return ECAT_E_INVALIDARG;
  uint8_t* inputs = nullptr;
  EcatProcessImageStartReadInputs(image, &inputs, nullptr);
  // The application image stays as it is while this reader is counted.
  const uint32_t code = EcatMasterGetVariable(inputs, destination, bitCount, bitOffset);
  EcatProcessImageDoneReadInputs(image);
  return code;
}

uint32_t EcatMasterSetProcessImageInputVariable(EcatMaster* master, uint32_t bitCount, uint32_t bitOffset,
                                                uint32_t value) {
  if (master == nullptr || master->processImage == nullptr) return ECAT_E_INVALIDARG;
  EcatProcessImage* image = master->processImage;
  return WriteBusVariable(image->receiveInputs, image->inputSize, bitCount, bitOffset, value);
}

uint32_t EcatMasterSetProcessImageOutputVariable(EcatMaster* master, uint32_t bitCount, uint32_t bitOffset,
                                                 uint32_t value) {
  if (master == nullptr || master->processImage == nullptr) return ECAT_E_INVALIDARG;
  EcatProcessImage* image = master->processImage;
  return WriteBusVariable(image->sendOutputs, image->outputSize, bitCount, bitOffset, value);
}

// ---- Snapshots ----

uint32_t EcatMasterGetPIInputsSnapshot(EcatMaster* master, uint8_t source, uint16_t bitOffset, uint16_t bitCount,
                                       uint16_t interval, uint32_t sampleCount, uint32_t* results) {
  if (results == nullptr) return ECAT_E_INVALIDPOINTER;
  return Snapshot(master, source, bitOffset, bitCount, interval, sampleCount, results, nullptr, kMaxSnapshotBits32);
}

uint32_t EcatMasterGetProcessImageSnapshot(EcatMaster* master, uint8_t source, uint16_t bitOffset, uint16_t bitCount,
                                           uint16_t interval, uint32_t sampleCount, uint64_t* results) {
  if (results == nullptr) return ECAT_E_INVALIDPOINTER;
  return Snapshot(master, source, bitOffset, bitCount, interval, sampleCount, nullptr, results, kMaxSnapshotBits64);
}

void EcatMasterSnapshotSample(EcatMaster* master, uint32_t cycle) {
  if (master == nullptr || master->processImage == nullptr ||
      __atomic_load_n(&master->snapshotPending, __ATOMIC_ACQUIRE) == 0)
    return;
  EcatProcessImage* image = master->processImage;
  Locked locked(image);
  auto* request = static_cast<EcatPiSnapshot*>(master->snapshotRequest);
  if (request == nullptr || request->result != ECAT_S_QUEUED) return;
  bool sample = true;
  if (request->taken == 0) {
    request->intervalCounter = 0;
    request->lastCycle = cycle - 1u;
  } else if (cycle == request->lastCycle) {
    sample = false;
  } else if (request->intervalCounter > 0) {
    AdvanceInterval(request, cycle);
    sample = false;
  }
  if (sample) {
    TakeSample(image, request);
    if (request->result == ECAT_S_QUEUED) {
      if (request->taken >= request->wanted) {
        request->result = ECAT_S_NOERROR;
      } else {
        AdvanceInterval(request, cycle);
      }
    }
  }
  if (request->result != ECAT_S_QUEUED) Release(master);
}

void EcatMasterSnapshotServe(EcatMaster* master) {
  if (master == nullptr || master->processImage == nullptr) return;
  EcatMasterSnapshotSample(master, ++master->processImage->snapshotCycle);
}

void EcatMasterSnapshotCancel(EcatMaster* master) {
  if (master == nullptr || master->processImage == nullptr ||
      __atomic_load_n(&master->snapshotPending, __ATOMIC_ACQUIRE) == 0)
    return;
  Locked locked(master->processImage);
  auto* request = static_cast<EcatPiSnapshot*>(master->snapshotRequest);
  if (request == nullptr) return;
  request->result = ECAT_E_SNAPSHOTCANCELLED;
  Release(master);
}

}  // extern "C"
