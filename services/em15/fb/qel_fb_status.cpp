// The status blocks (include/service_ecatmqel15/qel_fb_status.h): level-
// triggered blocks on the shared template, one master call per run.
#include "service_ecatmqel15/qel_fb_status.h"

#include <cstddef>
#include <cstring>

#include "ecatmqel/ecat_statistics.h"
#include "message_ring/message_ring.h"
#include "motion_engine/axo_fb.h"
#include "service/qel_host_new.h"
#include "service_ecatmqel15/qel_service_em1.h"

namespace Qel {

namespace {

constexpr uint32_t kErrMaster = 23;
constexpr uint32_t kErrNoService = 36;
constexpr uint32_t kNotConfigured = 0x8007;
constexpr uint32_t kMsgCallFailed = 0x30002026u;

void PostCallFailure(const char* function, uint32_t result) {
  struct {
    char name[32];
    uint32_t result;
  } payload{};
  std::strncpy(payload.name, function, sizeof payload.name - 1);
  payload.result = result;
  static_assert(sizeof payload == 36, "a failed call carries 36 bytes");
  QelMessageBufferPost(nullptr, kMsgCallFailed, &payload, sizeof payload, 0);
}

struct BusStatus {
  using Record = QelFbEcatmqel15GetBusStatus;
  static uint32_t Read(uint32_t master, Record& r) {
    uint32_t status = 0;
    if (ECAT_FAILED(QELGetBusStatus(master, &status))) return kErrMaster;
    r.status = static_cast<uint8_t>((r.status & 0x80u) | 0x01u | (status & 1u) << 1);
    return 0;
  }
  static void Clear(Record& r) { r.status &= 0x80u; }
};

// The words the block reports are the record's 12th, 14th, 15th, 20th to
// 22nd and 26th.
static_assert(offsetof(tagEcatStatistics, rtPeriodAverageUs) == 11 * 4 &&
              offsetof(tagEcatStatistics, rtPeriodShortestUs) == 13 * 4 &&
              offsetof(tagEcatStatistics, traceCounters) == 19 * 4 &&
              offsetof(tagEcatStatistics, answerDelayUs) == 25 * 4);

struct Statistics {
  using Record = QelFbEcatmqel15ReadStatistics;
  static uint32_t Read(uint32_t master, Record& r) {
    tagEcatStatistics all{};
    const uint32_t code = QELGetStatistics(master, &all);
    if (ECAT_FAILED(code)) return code;
    const uint32_t taken[7] = {all.rtPeriodAverageUs, all.rtPeriodShortestUs, all.rtPeriodLongestUs,
                               all.traceCounters[0],  all.traceCounters[1],  all.traceCounters[2],
                               all.answerDelayUs};
    std::memcpy(r.statistics, taken, sizeof taken);
    return 0;
  }
  static void Clear(Record&) {}
};

struct Status {
  using Record = QelFbEcatmqel15ReadStatus;
  static uint32_t Read(uint32_t master, Record& r) {
    uint8_t state = 0;
    const uint32_t code = QELGetMasterState(master, &state);
    std::memset(r.flags, 0, sizeof r.flags);
    if (code == kNotConfigured) {
      r.flags[0] = 1;
      return 0;
    }
    if (ECAT_FAILED(code)) {
      PostCallFailure("QELGetMasterState", code);
      return kErrMaster;
    }
    r.flags[1] = (state & 3u) == 3u;
    for (uint32_t bit = 0; bit < 4; ++bit) r.flags[2 + bit] = (state >> bit) & 1u;
    return 0;
  }
  static void Clear(Record&) {}
};

template <class Kind>
class FbStatus final : public EnableFB<typename Kind::Record, uint32_t> {
  using Record = typename Kind::Record;

 public:
  explicit FbStatus(QelRefRegistryEntity* registry) : EnableFB<Record, uint32_t>(Seed(), registry) {}

  void EnableHandler() override {
    auto& r = this->record;
    if (master_ == 0 || r.handle != handle_) {
      master_ = 0;
      QelEcatmqel15ProcessImageInterface* pi = QelEcatmqel15GetProcessImage(this->registry, r.handle);
      if (pi == nullptr || pi->master == 0) return FbRecord::SetError(r, kErrNoService);
      master_ = pi->master;
      handle_ = r.handle;
    }
    if (const uint32_t code = Kind::Read(master_, r); code != 0) return FbRecord::SetError(r, code);
    FbRecord::ClearOutputs(r);
    r.Valid = 1;
  }
  void OnDisable() override {
    FbRecord::ClearOutputs(this->record);
    Kind::Clear(this->record);
    master_ = 0;
    handle_ = 0;
  }

 private:
  static Record Seed() {
    Record r{};
    r.Run = &FbEnableRun<Record, uint32_t>;
    return r;
  }

  uint32_t master_ = 0;
  uint32_t handle_ = 0;
};

template <class Kind>
uint32_t Create(QelRefRegistryEntity* registry, typename Kind::Record** out) {
  if (registry == nullptr || out == nullptr) return QEL_ECATMQEL15_E_NULL;
  auto* block = HostNew<FbStatus<Kind>>(registry);
  if (block == nullptr) return QEL_ECATMQEL15_E_NO_MEMORY;
  *out = &block->record;
  return QEL_ECATMQEL15_OK;
}

template <class T>
void Release(T* r) {
  if (r != nullptr) HostDelete(FunctionBlock<T>::FromRecord(r));
}

}  // namespace

}  // namespace Qel

extern "C" {

uint32_t QelFbEcatmqel15GetBusStatusCreate(QelRefRegistryEntity* registry, QelFbEcatmqel15GetBusStatus** out) {
  return Qel::Create<Qel::BusStatus>(registry, out);
}
uint32_t QelFbEcatmqel15ReadStatisticsCreate(QelRefRegistryEntity* registry, QelFbEcatmqel15ReadStatistics** out) {
  return Qel::Create<Qel::Statistics>(registry, out);
}
uint32_t QelFbEcatmqel15ReadStatusCreate(QelRefRegistryEntity* registry, QelFbEcatmqel15ReadStatus** out) {
  return Qel::Create<Qel::Status>(registry, out);
}
void QelFbEcatmqel15GetBusStatusRelease(QelFbEcatmqel15GetBusStatus* record) { Qel::Release(record); }
void QelFbEcatmqel15ReadStatisticsRelease(QelFbEcatmqel15ReadStatistics* record) { Qel::Release(record); }
void QelFbEcatmqel15ReadStatusRelease(QelFbEcatmqel15ReadStatus* record) { Qel::Release(record); }

}  // extern "C"
