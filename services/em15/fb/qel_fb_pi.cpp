// The process-image blocks (include/service_ecatmqel15/qel_fb_pi.h): level-
// triggered blocks on the shared template that read the input front buffer
// of a service found in the registry, or queue requests against its output
// image.
#include "service_ecatmqel15/qel_fb_pi.h"

#include <atomic>
#include <cstring>

#include "fb/qel_fb_common.h"
#include "motion_engine/axo_fb.h"
#include "object_registry/qel_ref_registry.h"
#include "qel_host_new.h"
#include "service/qel_service_fieldbus.h"
#include "service_ecatmqel15/qel_service_em1.h"

namespace Qel {

namespace {

// 1024 bits are 128 bytes, the size of the data kept in Last and carried by PIRequest<128>, so
// raising this alone would let EnableHandler copy past both.
constexpr uint32_t kMaxBits = 1024;
constexpr uint32_t kMaxValueBits = 32;
constexpr uint32_t kErrNoService = 3;
constexpr uint32_t kErrSize = 7;
constexpr uint32_t kErrRange = 8;
constexpr uint32_t kErrHandle = 9;
constexpr uint32_t kErrAccess = 10;
constexpr uint32_t kErrQueueFull = 19;
// Release waits this many 1 ms sleeps (many cycles) for a queued request.
constexpr int kReleaseWaits = 1000;

// The exchange of this plug-in's service at a registry id, else null.
ExchangeEM1* ExchangeAt(QelRefRegistryEntity* registry, uint32_t id) {
  // The cast proves nothing about the entry, so size and kind are compared before the table is
  // taken for a FieldbusEM1; a service of another kind would have no such object behind its table.
  auto* table = static_cast<QelFieldbusService*>(QelRefRegistryAt(registry, id));
  if (table == nullptr || table->size != QEL_FIELDBUS_SERVICE_SIZE || table->kind != QEL_FIELDBUS_KIND_EM15) {
    return nullptr;
  }
  return static_cast<FieldbusEM1*>(ServiceFieldbus::From(table))->exchange;
}

uint32_t ImageBytes(const uint16_t* size) {
  // The sizes can change while blocks run, since the interface can be resized. The atomic load
  // gives one whole value; being relaxed, it orders no other memory. The const_cast serves
  // atomic_ref, and nothing is written.
  return std::atomic_ref<uint16_t>(*const_cast<uint16_t*>(size)).load(std::memory_order_relaxed);
}

// Binding and the input checks the two blob blocks share; 0 when the
// inputs fit an image of the given size.
template <class T>
class PiBlob : public EnableFB<T, uint32_t> {
 protected:
  PiBlob(const T& seed, QelRefRegistryEntity* registry) : EnableFB<T, uint32_t>(seed, registry) {}

  // First call: binds the service (ErrorID 3, retried next call).
  bool Bind() {
    if (!firstCall_) return true;
    exchange_ = ExchangeAt(this->registry, this->record.handle);
    if (exchange_ == nullptr) return false;
    // Kept so that Check can refuse a handle changed while enabled: exchange_ would still belong
    // to the old service.
    handle_ = this->record.handle;
    firstCall_ = false;
    return true;
  }
  // Needs a successful Bind first, because it reads through exchange_.
  uint32_t Check(bool input) const {
    const T& r = this->record;
    if (r.handle != handle_) return kErrHandle;
    if (r.bitSize < 1 || r.bitSize > kMaxBits) return kErrSize;
    QelEcatmqel15ProcessImageInterface* pi = exchange_->pi;
    // Without an interface the image counts as 0 bytes, so a request with a valid size ends as a
    // range error.
    const uint32_t bytes = pi == nullptr ? 0 : ImageBytes(input ? &pi->inputSize : &pi->outputSize);
    // An image of 2 bytes has 16 bits: offset 8 with size 8 gives 16 and fits, offset 9 gives 17
    // and is refused.
    if (uint32_t{r.bitOffset} + r.bitSize > bytes * 8) return kErrRange;
    return 0;
  }
  // The next enabled call looks the service up again, which is how a new handle is taken over.
  void Unbind() {
    firstCall_ = true;
    FbRecord::ClearOutputs(this->record);
  }

  ExchangeEM1* exchange_ = nullptr;
  uint32_t handle_ = 0;
  bool firstCall_ = true;
};

class ReadPiBlob final : public PiBlob<QelFbReadPiBlob> {
 public:
  explicit ReadPiBlob(QelRefRegistryEntity* registry) : PiBlob(Seed(), registry) {}

  void EnableHandler() override {
    auto& r = record;
    if (!Bind()) return FbRecord::SetError(r, kErrNoService);
    if (const uint32_t code = Check(true); code != 0) return FbRecord::SetError(r, code);
    if (exchange_->reader.GetBlob(r.data, r.bitOffset, r.bitSize) != 0) return FbRecord::SetError(r, kErrAccess);
    FbRecord::ClearOutputs(r);
    r.Valid = 1;
  }
  void OnDisable() override { Unbind(); }

 private:
  static QelFbReadPiBlob Seed() {
    QelFbReadPiBlob r{};
    r.Run = &FbEnableRun<QelFbReadPiBlob, uint32_t>;
    return r;
  }
};

class WritePiBlob final : public PiBlob<QelFbWritePiBlob> {
 public:
  explicit WritePiBlob(QelRefRegistryEntity* registry) : PiBlob(Seed(), registry) {}
  ~WritePiBlob() override {
    if (request_ == nullptr) return;
    // The cycle answers every queued request within one cycle; one never
    // answered in the bound stays allocated rather than written after free.
    for (int i = 0; i < kReleaseWaits && Queued(); ++i) QelOsalSleep(1000);
    if (!Queued()) QelOsalMemFree(request_);
  }
  // EnableHandler writes through request_ without testing it, so a block that gives false here
  // must not be run.
  bool Made() const { return request_ != nullptr; }

  // The order matters: both tests for a request still in the queue come before anything writes to
  // request_, which the cycle may be reading until it has answered.
  void EnableHandler() override {
    auto& r = record;
    if (!Bind()) return FbRecord::SetError(r, kErrNoService);
    // Inputs are not looked at while a request is pending; a change made meanwhile is noticed by
    // the first run after the answer.
    if (pending_) return Await();
    // A request queued before a disable is still the cycle's: wait for it.
    if (Queued()) {
      FbRecord::ClearOutputs(r);
      r.Busy = 1;
      return;
    }
    if (const uint32_t code = Check(false); code != 0) return FbRecord::SetError(r, code);
    // Unchanged inputs keep reporting Done without queueing again. The whole data array is
    // compared, so a change beyond bitSize also leads to a new request.
    if (answered_ && r.bitSize == last_.bitSize && r.bitOffset == last_.bitOffset &&
        std::memcmp(r.data, last_.data, sizeof r.data) == 0) {
      FbRecord::ClearOutputs(r);
      r.Done = 1;
      return;
    }
    // Cleared before last_ is overwritten: if the queue is full or the request fails, these inputs
    // do not pass for written and a later run queues them again.
    answered_ = false;
    last_.bitSize = r.bitSize;
    last_.bitOffset = r.bitOffset;
    std::memcpy(last_.data, r.data, sizeof r.data);
    std::memset(request_->data, 0, sizeof request_->data);
    // Rounds up to whole bytes: 12 bits give (12 + 7) / 8 = 2. The bytes behind them stay zero
    // from the memset.
    std::memcpy(request_->data, r.data, (r.bitSize + 7u) / 8u);
    request_->bitSize = r.bitSize;
    request_->bitOffset = r.bitOffset;
    request_->direction = 1;
    request_->result = 0;
    // Set before SetRequest, because the cycle may answer as soon as it has the pointer and a
    // later store would wipe out that answer. The release order publishes the fields filled in
    // above.
    std::atomic_ref<uint32_t>(request_->state).store(kRequestQueued, std::memory_order_release);
    if (exchange_->writer.SetRequest(request_) != 0) {
      // Not queued: the request stays ours and the next run tries again.
      std::atomic_ref<uint32_t>(request_->state).store(kRequestFailed, std::memory_order_relaxed);
      return FbRecord::SetError(r, kErrQueueFull);
    }
    pending_ = true;
    FbRecord::ClearOutputs(r);
    r.Busy = 1;
  }
  void OnDisable() override {
    // Only the block stops waiting; the request stays queued, and the Queued test in EnableHandler
    // holds back a new one until it is answered.
    pending_ = false;
    Unbind();
  }

 private:
  // The inputs of the latest request, against which the next run decides whether there is anything
  // new to write.
  struct Last {
    uint8_t data[128];
    uint32_t bitSize;
    uint32_t bitOffset;
  };
  static QelFbWritePiBlob Seed() {
    QelFbWritePiBlob r{};
    r.Run = &FbEnableRun<QelFbWritePiBlob, uint32_t>;
    return r;
  }
  uint32_t State() const {
    return std::atomic_ref<uint32_t>(request_->state).load(std::memory_order_acquire);
  }
  bool Queued() const { return request_ != nullptr && State() == kRequestQueued; }
  void Await() {
    auto& r = record;
    const uint32_t state = State();
    // The outputs stay as they were, with Busy set when the request was queued.
    if (state == kRequestQueued) return;
    pending_ = false;
    if (state == kRequestDone) {
      answered_ = true;
      FbRecord::ClearOutputs(r);
      r.Done = 1;
    } else {
      FbRecord::SetError(r, kErrAccess);
    }
  }

  // Allocated apart from the block, so that it can outlive the block when the destructor gives up
  // waiting.
  PIRequest<128>* request_ = HostNew<PIRequest<128>>();
  Last last_{};
  bool answered_ = false;  // last_ was answered as done
  bool pending_ = false;
};

// The 32-bit blocks: one blob block each, its outputs copied back.
template <class T, class Inner>
class PiValue final : public EnableFB<T, uint32_t> {
 public:
  explicit PiValue(QelRefRegistryEntity* registry) : EnableFB<T, uint32_t>(Seed(), registry), inner_(registry) {}
  bool Made() const {
    // Of the two inner blocks only the writer allocates a request and has Made; for the reader
    // this line drops out and the answer is true.
    if constexpr (requires { inner_.Made(); }) return inner_.Made();
    return true;
  }

  void EnableHandler() override {
    auto& r = this->record;
    // The inner block would take up to 1024 bits, but only the bytes of value are copied. A size
    // of 0 passes here and is refused by the inner Check.
    if (r.bitSize > kMaxValueBits) return FbRecord::SetError(r, kErrSize);
    auto& in = inner_.record;
    in.handle = r.handle;
    in.bitOffset = r.bitOffset;
    in.bitSize = r.bitSize;
    // Done exists only in the write record, so this copy precedes the inner run; Valid marks the
    // read record, whose value is copied after it. Bytes are copied in host order: on a
    // little-endian host, data bytes 0x34, 0x12, 0, 0 read as 0x1234.
    if constexpr (requires { r.Done; }) std::memcpy(in.data, &r.value, sizeof r.value);
    // Called directly and not through the inner record's Run, so the outer block alone decides
    // when it is enabled.
    inner_.EnableHandler();
    CopyBack();
    if constexpr (requires { r.Valid; }) std::memcpy(&r.value, in.data, sizeof r.value);
  }
  void OnDisable() override {
    // Passed on so that the inner block unbinds; CopyBack then brings its cleared outputs out.
    inner_.OnDisable();
    CopyBack();
  }

 private:
  static T Seed() {
    T r{};
    r.Run = &FbEnableRun<T, uint32_t>;
    return r;
  }
  void CopyBack() {
    auto& r = this->record;
    const auto& in = inner_.record;
    if constexpr (requires { r.Valid; }) r.Valid = in.Valid;
    if constexpr (requires { r.Done; }) r.Done = in.Done;
    r.Busy = in.Busy;
    r.Error = in.Error;
    r.ErrorID = in.ErrorID;
  }

  Inner inner_;
};


}  // namespace

}  // namespace Qel

extern "C" {

uint32_t QelFbReadPiBlobCreate(QelRefRegistryEntity* registry, QelFbReadPiBlob** out) {
  return Qel::CreateBlock<Qel::ReadPiBlob>(registry, out);
}
uint32_t QelFbWritePiBlobCreate(QelRefRegistryEntity* registry, QelFbWritePiBlob** out) {
  return Qel::CreateBlock<Qel::WritePiBlob>(registry, out);
}
// The value block holds its blob block as a member, so one create and one release cover both.
uint32_t QelFbReadPiCreate(QelRefRegistryEntity* registry, QelFbReadPi** out) {
  return Qel::CreateBlock<Qel::PiValue<QelFbReadPi, Qel::ReadPiBlob>>(registry, out);
}
uint32_t QelFbWritePiCreate(QelRefRegistryEntity* registry, QelFbWritePi** out) {
  return Qel::CreateBlock<Qel::PiValue<QelFbWritePi, Qel::WritePiBlob>>(registry, out);
}
void QelFbReadPiBlobRelease(QelFbReadPiBlob* record) { Qel::ReleaseBlock(record); }
void QelFbWritePiBlobRelease(QelFbWritePiBlob* record) { Qel::ReleaseBlock(record); }
void QelFbReadPiRelease(QelFbReadPi* record) { Qel::ReleaseBlock(record); }
void QelFbWritePiRelease(QelFbWritePi* record) { Qel::ReleaseBlock(record); }

}  // extern "C"
