// The SDO function blocks (include/service_ecatmqel15/qel_fb_sdo.h): edge-
// triggered blocks on the shared template that drive one SDO record of any
// fieldbus service found in the registry.
#include "service_ecatmqel15/qel_fb_sdo.h"

#include <cstring>

#include "motion_engine/axo_fb.h"
#include "object_registry/qel_ref_registry.h"
#include "qel_host_new.h"
#include "service_ecatmqel15/qel_service_em1.h"

namespace Qel {

namespace {

// What differs between the two blocks: the table's entries, and what moves
// between the block's record and the SDO record.
struct WriteSdo {
  using Record = QelFbWriteSdo;
  using Sdo = QelBusFbWriteSdo;
  // A pointer to a table member, not to a function: the entry is read from the service found at
  // run time, so each service brings its own.
  static constexpr auto kCreate = &QelFieldbusService::FbWriteSdoCreate;
  static constexpr auto kRelease = &QelFieldbusService::FbWriteSdoRelease;
  // Sizes 1 to 8 pass; 0 and 9 are refused before an SDO record is created.
  static bool SizeRefused(const Record& r) { return r.size < 1 || r.size > 8; }
  static void Prepare(const Record& r, Sdo* sdo) {
    // The whole array is copied whatever the size; size tells how many bytes count.
    std::memcpy(sdo->data, r.data, sizeof sdo->data);
    sdo->size = r.size;
  }
  static void Take(const Sdo&, Record&) {}
};

struct ReadSdo {
  using Record = QelFbReadSdo;
  using Sdo = QelBusFbReadSdo;
  static constexpr auto kCreate = &QelFieldbusService::FbReadSdoCreate;
  static constexpr auto kRelease = &QelFieldbusService::FbReadSdoRelease;
  static bool SizeRefused(const Record&) { return false; }
  static void Prepare(const Record&, Sdo*) {}
  // Called after every run of the SDO record, also while it is busy, so data and size count only
  // once Done is set.
  static void Take(const Sdo& sdo, Record& r) {
    std::memcpy(r.data, sdo.data, sizeof r.data);
    r.size = sdo.size;
  }
};

// One execution holds one SDO record: OnExecute obtains it from the service, ExecuteHandler runs
// it until it is done or failed, and OnDisable or the destructor returns it.
template <class Kind>
class FbSdo final : public ExecuteFB<typename Kind::Record, QelEcatmqel15Result> {
  using Base = ExecuteFB<typename Kind::Record, QelEcatmqel15Result>;

 public:
  explicit FbSdo(QelRefRegistryEntity* registry) : Base(Seed(), registry) {}
  ~FbSdo() override { GiveBack(); }

  void OnExecute() override {
    auto& r = this->record;
    auto* table = static_cast<QelFieldbusService*>(QelRefRegistryAt(this->registry, r.service));
    // Only the size is compared, not the kind, which lets services of other kinds be used.
    if (table == nullptr || table->size != QEL_FIELDBUS_SERVICE_SIZE) return this->Fail(QEL_ECATMQEL15_E_NO_SERVICE);
    // Both entries are required up front, so that no record is made that could not be given back.
    if (table->*Kind::kCreate == nullptr || table->*Kind::kRelease == nullptr) {
      return this->Fail(QEL_ECATMQEL15_E_NO_ENTRY);
    }
    if (Kind::SizeRefused(r)) return this->Fail(QEL_ECATMQEL15_E_SDO_SIZE);
    char ident[sizeof r.ident];
    std::memcpy(ident, r.ident, sizeof ident);
    // The ident may fill its array without a terminator; the copy cuts it to one character less
    // than the array.
    ident[sizeof ident - 1] = '\0';
    typename Kind::Sdo* sdo = nullptr;
    if ((table->*Kind::kCreate)(table, ident, &sdo) != QEL_FIELDBUS_OK || sdo == nullptr) {
      return this->Fail(QEL_ECATMQEL15_E_SDO_CREATE);
    }
    Kind::Prepare(r, sdo);
    // Both are set only after success, so a non-null sdo_ implies a table to release it through.
    table_ = table;
    sdo_ = sdo;
  }

  void ExecuteHandler() override {
    // Null when OnExecute failed, which leaves nothing to run.
    if (sdo_ == nullptr) return;
    auto& r = this->record;
    sdo_->Execute = 1;
    sdo_->run(sdo_);
    Kind::Take(*sdo_, r);
    switch (sdo_->state) {
      case QEL_BUS_SDO_BUSY: r.Busy = 1; break;
      case QEL_BUS_SDO_DONE:
        r.Busy = 0;
        r.Done = 1;
        // Ends the execution; the SDO record itself is kept until the block is disabled or
        // destroyed.
        this->mainState = 1;
        break;
      case QEL_BUS_SDO_FAILED: this->Fail(QEL_ECATMQEL15_E_SDO_TRANSFER); break;
      default: break;
    }
  }

  void OnDisable() override {
    FbRecord::ClearOutputs(this->record);
    GiveBack();
  }

 private:
  static typename Kind::Record Seed() {
    typename Kind::Record r{};
    r.Run = &FbExecuteRun<typename Kind::Record, QelEcatmqel15Result>;
    return r;
  }
  // Clearing the pointers makes a second call harmless, as when the destructor follows OnDisable.
  void GiveBack() {
    if (sdo_ != nullptr) (table_->*Kind::kRelease)(sdo_);
    sdo_ = nullptr;
    table_ = nullptr;
  }

  QelFieldbusService* table_ = nullptr;
  typename Kind::Sdo* sdo_ = nullptr;
};

template <class Kind>
uint32_t Create(QelRefRegistryEntity* registry, typename Kind::Record** out) {
  // On each error return *out is left untouched.
  if (registry == nullptr || out == nullptr) return QEL_ECATMQEL15_E_NULL;
  auto* block = HostNew<FbSdo<Kind>>(registry);
  if (block == nullptr) return QEL_ECATMQEL15_E_NO_MEMORY;
  *out = &block->record;
  return QEL_ECATMQEL15_OK;
}

template <class Kind>
void Release(typename Kind::Record* r) {
  // Callers hold only the record, so the block around it is recovered first; null is ignored.
  if (r != nullptr) HostDelete(FunctionBlock<typename Kind::Record>::FromRecord(r));
}

}  // namespace

}  // namespace Qel

extern "C" {

uint32_t QelFbWriteSdoCreate(QelRefRegistryEntity* registry, QelFbWriteSdo** out) {
  return Qel::Create<Qel::WriteSdo>(registry, out);
}
uint32_t QelFbReadSdoCreate(QelRefRegistryEntity* registry, QelFbReadSdo** out) {
  return Qel::Create<Qel::ReadSdo>(registry, out);
}
void QelFbWriteSdoRelease(QelFbWriteSdo* record) { Qel::Release<Qel::WriteSdo>(record); }
void QelFbReadSdoRelease(QelFbReadSdo* record) { Qel::Release<Qel::ReadSdo>(record); }

}  // extern "C"
