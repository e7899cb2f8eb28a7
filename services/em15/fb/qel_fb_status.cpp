// The status blocks (include/service_ecatmqel15/qel_fb_status.h): level-
// triggered blocks on the shared template, one master call per run, and the
// two edge-triggered device blocks.
#include "service_ecatmqel15/qel_fb_status.h"

#include <cstddef>
#include <cstring>

#include "ecatmqel/ecat_bus.h"
#include "ecatmqel/ecat_statistics.h"
#include "fb/qel_fb_common.h"
#include "motion_engine/axo_fb.h"
#include "qel_host_new.h"
#include "service_ecatmqel15/qel_service_em1.h"

namespace Qel {

namespace {

// The status blocks report a failed master call as 23. Statistics is the exception and passes the
// master's own code on.
constexpr uint32_t kErrMaster = 23;
constexpr uint32_t kErrNoService = 36;
// Status and SlaveDiagnosis take this code as an answer, not as an error, so the block still
// becomes valid while the master returns it.
constexpr uint32_t kNotConfigured = 0x8007;

// A kind gives FbStatus its Record, Read and Clear. Read returns 0 or the ErrorID to report, and
// Clear runs when the block is disabled.
struct BusStatus {
  using Record = QelFbEcatmqel15GetBusStatus;
  static uint32_t Read(uint32_t master, Record& r) {
    uint32_t status = 0;
    if (ECAT_FAILED(QELGetBusStatus(master, &status))) return kErrMaster;
    // Bit 7 is kept as it stands in the record, bit 0 marks a successful read, and bit 0 of the
    // master's answer moves to bit 1. With 0x80 in the record and an answer of 1, the result is
    // 0x80 | 0x01 | 0x02 = 0x83. A failed call returns earlier and leaves the old value.
    r.status = static_cast<uint8_t>((r.status & 0x80u) | 0x01u | (status & 1u) << 1);
    return 0;
  }
  // Drops the bits Read sets and keeps bit 7, which Read preserves too.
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
    // The order of this list is the order in the block's output array. The words are picked by
    // name because they do not lie side by side in the master's record.
    const uint32_t taken[7] = {all.rtPeriodAverageUs, all.rtPeriodShortestUs, all.rtPeriodLongestUs,
                               all.traceCounters[0],  all.traceCounters[1],  all.traceCounters[2],
                               all.answerDelayUs};
    // Copies 7 words, 28 bytes, so the record's array must hold at least that many. It runs only
    // after a successful call, so a failure keeps the previous numbers.
    std::memcpy(r.statistics, taken, sizeof taken);
    return 0;
  }
  // Nothing is reset: the last numbers stay readable after the block is disabled.
  static void Clear(Record&) {}
};

struct Status {
  using Record = QelFbEcatmqel15ReadStatus;
  static uint32_t Read(uint32_t master, Record& r) {
    uint8_t state = 0;
    const uint32_t code = QELGetMasterState(master, &state);
    // The flags are wiped before the code is looked at, so a failed call leaves them all at zero
    // instead of showing an older state.
    std::memset(r.flags, 0, sizeof r.flags);
    // This test must come before ECAT_FAILED, or the unconfigured master would be reported as
    // error 23 and flags[0] would never be set.
    if (code == kNotConfigured) {
      r.flags[0] = 1;
      return 0;
    }
    if (ECAT_FAILED(code)) {
      PostCallFailure("QELGetMasterState", code);
      return kErrMaster;
    }
    // flags[1] needs both low bits, while flags[2] to flags[5] mirror bits 0 to 3 one by one. A
    // state of 3 sets flags 1, 2 and 3; a state of 8 sets only flags[5].
    r.flags[1] = (state & 3u) == 3u;
    for (uint32_t bit = 0; bit < 4; ++bit) r.flags[2 + bit] = (state >> bit) & 1u;
    return 0;
  }
  static void Clear(Record&) {}
};

struct SlaveDiagnosis {
  using Record = QelFbEcatmqel15GetSlaveDiagnosticState;
  static uint32_t Read(uint32_t master, Record& r) {
    // The master call takes arrays with a count, so the one slave is passed as a local array of
    // length 1.
    const uint16_t slave = r.slave;
    uint32_t masterBits = 0;
    uint32_t slaveBits = 0;
    EcatSlaveIdentity identity{};
    const uint32_t code = QELGetSlaveDiagnosticStates(master, &masterBits, 1, &slave, &slaveBits, &identity);
    // With kNotConfigured the code goes on and copies the locals. They start at zero, so whatever
    // the call did not fill is reported as 0.
    if (code != kNotConfigured && ECAT_FAILED(code)) {
      PostCallFailure("QELGetSlaveDiagnosticStates", code);
      return kErrMaster;
    }
    r.masterBits = masterBits;
    r.slaveBits = slaveBits;
    r.vendorId = identity.vendorId;
    r.productCode = identity.productCode;
    r.revision = identity.revisionNo;
    r.serialNumber = identity.serialNo;
    return 0;
  }
  // The slave input is zeroed together with the outputs, so the caller has to write it again
  // before enabling the block for another slave.
  static void Clear(Record& r) {
    r.slave = 0;
    r.masterBits = r.slaveBits = r.vendorId = r.productCode = r.revision = r.serialNumber = 0;
  }
};

// Looks up the master once, then asks Kind::Read on each enabled run. The pair master_ and handle_
// is the cache: a master_ of 0 means that nothing is resolved yet.
template <class Kind>
class FbStatus final : public EnableFB<typename Kind::Record, uint32_t> {
  using Record = typename Kind::Record;

 public:
  explicit FbStatus(QelRefRegistryEntity* registry) : EnableFB<Record, uint32_t>(Seed(), registry) {}

  void EnableHandler() override {
    auto& r = this->record;
    // The handle may change while the block stays enabled, which forces a new lookup. Testing
    // master_ as well covers a handle of 0, which would otherwise match the initial handle_.
    if (master_ == 0 || r.handle != handle_) {
      // Reset before the lookup, so that a failed one leaves no master of the former handle behind
      // and the next run tries again.
      master_ = 0;
      QelEcatmqel15ProcessImageInterface* pi = QelEcatmqel15GetProcessImage(this->registry, r.handle);
      if (pi == nullptr || pi->master == 0) return FbRecord::SetError(r, kErrNoService);
      master_ = pi->master;
      handle_ = r.handle;
    }
    // A failed read keeps the cached master, so the next run repeats the read without a new
    // lookup.
    if (const uint32_t code = Kind::Read(master_, r); code != 0) return FbRecord::SetError(r, code);
    FbRecord::ClearOutputs(r);
    // Set last, so Valid goes up only in a run whose read returned 0.
    r.Valid = 1;
  }
  void OnDisable() override {
    FbRecord::ClearOutputs(this->record);
    Kind::Clear(this->record);
    // Forgetting the master makes the next enable resolve it again, even for the same handle,
    // since the service may have been replaced in between.
    master_ = 0;
    handle_ = 0;
  }

 private:
  // Static because it runs as the argument of the base constructor, before master_ and handle_ are
  // initialised.
  static Record Seed() {
    Record r{};
    r.Run = &FbEnableRun<Record, uint32_t>;
    return r;
  }

  uint32_t master_ = 0;
  uint32_t handle_ = 0;
};

// The device blocks' ErrorIDs.
constexpr uint32_t kErrDevService = 7;
constexpr uint32_t kErrDevSource = 8;
constexpr uint32_t kErrBusCount = 3;
constexpr uint32_t kErrBusInfo = 4;
constexpr uint32_t kErrEniCount = 5;
constexpr uint32_t kErrEniInfo = 6;

// Counts slaves either on the bus or in the configuration. OnExecute has already refused other
// sources, so the else branch stands for ENI only.
struct DevCount {
  using Record = QelFbGetDevCount;
  static uint32_t Read(uint32_t master, Record& r) {
    uint16_t count = 0;
    if (r.source == QEL_FB_DEV_SOURCE_BUS) {
      if (ECAT_FAILED(QELGetActiveSlaveCount(master, &count))) return kErrBusCount;
    } else if (ECAT_FAILED(QELGetSlaveCount(master, &count))) {
      return kErrEniCount;
    }
    r.count = count;
    return 0;
  }
  static void Clear(Record& r) { r.count = 0; }
};

// Finds one device by its position, on the bus through its SII content or in the configuration
// through its fixed address.
struct DevInfo {
  using Record = QelFbGetDevInfo;
  static uint32_t Read(uint32_t master, Record& r) {
    if (r.source == QEL_FB_DEV_SOURCE_BUS) {
      const uint16_t position = static_cast<uint16_t>(r.position);
      ECAT_SII_CONTENT sii{};
      // The range test comes first and stops the call. A position of 65536 has become 0 in the
      // cast above and would otherwise return the data of another device.
      if (r.position > UINT16_MAX || ECAT_FAILED(QELSSGetSIIContentEnumByPosIndex(master, 1, &position, &sii))) {
        return kErrBusInfo;
      }
      Take(r, sii.vendorId, sii.productCode, sii.revisionNo);
      return 0;
    }
    uint16_t fixedAddress = 0;
    EcatSlaveIdentity identity{};
    // The calls form a chain: the position gives the fixed address, and that address gives the
    // identity. The first failure ends it, and each of them is reported as kErrEniInfo.
    if (r.position > UINT16_MAX ||
        ECAT_FAILED(QELGetSlaveFixAddress(master, static_cast<uint16_t>(r.position), &fixedAddress)) ||
        ECAT_FAILED(QELMasterGetSlaveSIIContent(master, fixedAddress, &identity))) {
      return kErrEniInfo;
    }
    Take(r, identity.vendorId, identity.productCode, identity.revisionNo);
    return 0;
  }
  static void Clear(Record& r) { Take(r, 0, 0, 0); }
  static void Take(Record& r, uint32_t vendorId, uint32_t productCode, uint32_t revision) {
    r.vendorId = vendorId;
    r.productCode = productCode;
    r.revision = revision;
  }
};

// One master question at the rising edge of Execute; the answer stays until
// Execute falls.
template <class Kind>
class FbDevice final : public ExecuteFB<typename Kind::Record, uint32_t> {
  using Record = typename Kind::Record;

 public:
  explicit FbDevice(QelRefRegistryEntity* registry) : ExecuteFB<Record, uint32_t>(Seed(), registry) {}

  void OnExecute() override {
    auto& r = this->record;
    // Cleared before any check, so a failed start shows zeros and not the answer of the previous
    // one.
    Kind::Clear(r);
    QelEcatmqel15ProcessImageInterface* pi = QelEcatmqel15GetProcessImage(this->registry, r.handle);
    if (pi == nullptr || pi->master == 0) return this->Fail(kErrDevService);
    if (r.source != QEL_FB_DEV_SOURCE_BUS && r.source != QEL_FB_DEV_SOURCE_ENI) return this->Fail(kErrDevSource);
    // Read sets the outputs only when every call succeeded.
    if (const uint32_t code = Kind::Read(pi->master, r); code != 0) return this->Fail(code);
    FbRecord::ClearOutputs(r);
    r.Done = 1;
    this->mainState = 1;
  }
  void OnDisable() override {
    FbRecord::ClearOutputs(this->record);
    Kind::Clear(this->record);
  }

 private:
  // Run is the entry the record's user calls; it has to be in place before the base takes the
  // record over.
  static Record Seed() {
    Record r{};
    r.Run = &FbExecuteRun<Record, uint32_t>;
    return r;
  }
};


}  // namespace

}  // namespace Qel

extern "C" {

// The kind chosen here must match the record type of out, since that record is what the caller
// sees and later hands to the Release function of the same name.
uint32_t QelFbEcatmqel15GetBusStatusCreate(QelRefRegistryEntity* registry, QelFbEcatmqel15GetBusStatus** out) {
  return Qel::CreateBlock<Qel::FbStatus<Qel::BusStatus>>(registry, out);
}
uint32_t QelFbEcatmqel15ReadStatisticsCreate(QelRefRegistryEntity* registry, QelFbEcatmqel15ReadStatistics** out) {
  return Qel::CreateBlock<Qel::FbStatus<Qel::Statistics>>(registry, out);
}
uint32_t QelFbEcatmqel15ReadStatusCreate(QelRefRegistryEntity* registry, QelFbEcatmqel15ReadStatus** out) {
  return Qel::CreateBlock<Qel::FbStatus<Qel::Status>>(registry, out);
}
uint32_t QelFbEcatmqel15GetSlaveDiagnosticStateCreate(QelRefRegistryEntity* registry,
                                                      QelFbEcatmqel15GetSlaveDiagnosticState** out) {
  return Qel::CreateBlock<Qel::FbStatus<Qel::SlaveDiagnosis>>(registry, out);
}
uint32_t QelFbGetDevCountCreate(QelRefRegistryEntity* registry, QelFbGetDevCount** out) {
  return Qel::CreateBlock<Qel::FbDevice<Qel::DevCount>>(registry, out);
}
uint32_t QelFbGetDevInfoCreate(QelRefRegistryEntity* registry, QelFbGetDevInfo** out) {
  return Qel::CreateBlock<Qel::FbDevice<Qel::DevInfo>>(registry, out);
}
void QelFbEcatmqel15GetBusStatusRelease(QelFbEcatmqel15GetBusStatus* record) { Qel::ReleaseBlock(record); }
void QelFbEcatmqel15ReadStatisticsRelease(QelFbEcatmqel15ReadStatistics* record) { Qel::ReleaseBlock(record); }
void QelFbEcatmqel15ReadStatusRelease(QelFbEcatmqel15ReadStatus* record) { Qel::ReleaseBlock(record); }
void QelFbEcatmqel15GetSlaveDiagnosticStateRelease(QelFbEcatmqel15GetSlaveDiagnosticState* record) {
  Qel::ReleaseBlock(record);
}
void QelFbGetDevCountRelease(QelFbGetDevCount* record) { Qel::ReleaseBlock(record); }
void QelFbGetDevInfoRelease(QelFbGetDevInfo* record) { Qel::ReleaseBlock(record); }

}  // extern "C"
