// The master control blocks (include/service_ecatmqel15/qel_fb_master.h):
// edge-triggered blocks on the shared template, one step of the master's
// life cycle per run.
#include "service_ecatmqel15/qel_fb_master.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cycle_runner/qel_cycle_proc.h"
#include "fb/qel_fb_common.h"
#include "file_store/qel_file_store.h"
#include "motion_engine/axo_fb.h"
#include "object_registry/qel_ref_registry.h"
#include "qel_host_new.h"
#include "service/qel_service_em1.h"

namespace Qel {

namespace {

constexpr uint32_t kErrNoMemory = 2;
constexpr uint32_t kErrCrc = 8;
constexpr uint32_t kErrSyncWait = 9;
constexpr uint32_t kErrMaster = 23;
constexpr uint32_t kErrFile = 35;
constexpr uint32_t kErrNoService = 36;
constexpr uint32_t kErrCycleTime = 37;
constexpr uint32_t kErrNoAdapter = 54;

constexpr uint32_t kMsgConnect = 0x30002033u;
constexpr uint32_t kMsgNotFound = 0x30002034u;
constexpr uint32_t kMsgLoad = 0x30002035u;
constexpr uint32_t kMsgState = 0x60002002u;

constexpr uint32_t kNotConfigured = 0x8007;
constexpr uint32_t kNotStarted = 0x803A;  // the master's cyclic operation is stopped
constexpr uint8_t kInit = 1, kOperational = 8;

constexpr uint32_t kChunkBytes = 1024;
constexpr uint32_t kBytesPerRun = 10240;
constexpr double kOperationalWaitUs = 100000000.0;
constexpr uint32_t kMinMailboxUs = 5000;
constexpr uint32_t kSleepWaitUs = 100000;

// One line to the system log at error priority.
__attribute__((format(printf, 1, 2))) void SysLog(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  syslog(LOG_ERR, "%s", line);
}

void PostNotFound(uint32_t id, const char* kind) {
  struct {
    uint32_t id;
    char kind[32];
  } payload{};
  payload.id = id;
  std::memcpy(payload.kind, kind, strnlen(kind, sizeof payload.kind - 1));
  static_assert(sizeof payload == 36, "a missing object carries 36 bytes");
  QelMessageBufferPost(nullptr, kMsgNotFound, &payload, sizeof payload, 0);
}

// A read state that differs from the last one seen is posted and kept.
void NoteState(uint8_t& last, uint8_t now) {
  if (now == last) return;
  const uint8_t payload[4] = {last, now, 0, 0};
  QelMessageBufferPost(nullptr, kMsgState, payload, sizeof payload, 0);
  last = now;
}

// ErrorID of a failed load or start.
uint32_t LoadError(uint32_t code) {
  switch (code) {
    case ECAT_E_XMLINVALID: return kErrFile;
    case ECAT_E_INVALIDTIME: return kErrCycleTime;
    case ECAT_E_NOMEMORY: return kErrNoMemory;
    default: return kErrMaster;
  }
}

template <class T>
T Seeded() {
  T r{};
  r.Run = &FbExecuteRun<T, uint32_t>;
  return r;
}

// The interface of the service at handle; posts and gives 36 when there is
// none (a service whose interface has no master counts as none).
uint32_t FindInterface(QelRefRegistryEntity* registry, uint32_t handle, QelEcatmqel15ProcessImageInterface** pi) {
  *pi = QelEcatmqel15GetProcessImage(registry, handle);
  if (*pi != nullptr && (*pi)->master != 0) return 0;
  PostNotFound(handle, "QelEcatmqel15Service");
  return kErrNoService;
}

class FbCreate final : public ExecuteFB<QelFbEcatmqel15Create, uint32_t> {
 public:
  explicit FbCreate(QelRefRegistryEntity* registry) : ExecuteFB(Seeded<QelFbEcatmqel15Create>(), registry) {}
  // Released half-way: the master made so far is nobody else's.
  ~FbCreate() override {
    if (mainState == 0 && master_ != 0) FailFreeing(0);
  }

  void ExecuteHandler() override {
    FbRecord::ClearOutputs(record);
    record.Busy = 1;
    switch (step_) {
      case 0: return CreateMaster();
      case 1: return ConnectMaster();
      default: return CreateService();
    }
  }
  void OnDisable() override {
    FbRecord::ClearOutputs(record);
    record.handle = 0;
    step_ = 0;
    master_ = 0;
  }

 private:
  void CreateMaster() {
    SysLog("CREATE_MASTER\n");
    const uint32_t code = QELCreateMaster(&master_);
    if (ECAT_FAILED(code)) {
      SysLog("QELCreateMaster ecat_result=[%d]\n", static_cast<int>(code));
      PostCallFailure("QELCreateMaster", code);
      master_ = 0;
      return Fail(kErrMaster);
    }
    step_ = 1;
  }

  void ConnectMaster() {
    SysLog("CONNECT_MASTER\n");
    // The adapter name, at most 64 characters whether terminated or not.
    EcatDrvChar wide[sizeof record.adapterName + 1] = {};
    const std::size_t named = strnlen(record.adapterName, sizeof record.adapterName);
    for (std::size_t i = 0; i < named; ++i) wide[i] = static_cast<unsigned char>(record.adapterName[i]);
    if (named == 0) {
      EcatDrvChar** names = nullptr;
      uint16_t count = 0;
      const uint32_t code = QELGetAdapterList(nullptr, &names, &count);
      if (ECAT_FAILED(code) || names == nullptr || record.adapterIndex >= count) {
        PostCallFailure("QELGetAdapterList", code);
        SysLog("QELGetAdapterList ecat_result=[%d]\n", static_cast<int>(code));
        SysLog("nullptr == adapter_name\n");
        return FailFreeing(kErrNoAdapter);
      }
      SysLog("QELGetAdapterList ecat_result=[%d]\n", static_cast<int>(code));
      const EcatDrvChar* listed = names[record.adapterIndex];
      for (std::size_t i = 0; listed != nullptr && i < sizeof record.adapterName && listed[i] != 0; ++i) {
        wide[i] = listed[i];
      }
    }
    char narrow[sizeof record.adapterName + 1] = {};
    for (std::size_t i = 0; wide[i] != 0; ++i) narrow[i] = static_cast<char>(wide[i]);
    SysLog("adapter_name=[%s]\n", narrow);
    tagEcatDriver* builtIn = nullptr;  // the master's own frame driver
    const uint32_t code = QELConnectMaster(master_, 0, wide, nullptr, &builtIn);
    if (!ECAT_FAILED(code)) {
      step_ = 2;
      return;
    }
    SysLog("QELConnectMaster ecat_result=[%d] [%s]\n", static_cast<int>(code), narrow);
    if ((kMsgConnect & QEL_MESSAGE_SEVERITY_MASK) <= QelMessageBufferSeverity()) {
      struct {
        char adapter[64];
        uint32_t result;
      } payload{};
      std::memcpy(payload.adapter, narrow, sizeof payload.adapter);
      payload.result = code;
      static_assert(sizeof payload == 68, "a refused connect carries 68 bytes");
      QelMessageBufferPost(nullptr, kMsgConnect, &payload, sizeof payload, 0);
    }
    FailFreeing(kErrMaster);
  }

  void CreateService() {
    SysLog("CREATE_ECATMQEL15\n");
    QelEcatmqel15ProcessImageInterface* pi = nullptr;
    uint32_t code = QelEcatmqel15ProcessImageCreate(&pi, master_);
    if (code != 0) {
      SysLog("QelEcatmqel15ProcessImageCreate ecat_result=[%d]\n", static_cast<int>(code));
      PostCallFailure("QelEcatmqel15ProcessImageCreate", code);
      return FailFreeing(kErrMaster);
    }
    QelCycleProcEntity* cycle = QelRefRegistryToCycleProc(registry);
    code = QelCycleSetSyncEvent(cycle, pi->syncWait, pi);
    if (code != 0) {
      SysLog("QelCycleSetSyncEvent ecat_result=[%d]\n", static_cast<int>(code));
      QelEcatmqel15ProcessImageRelease(pi);
      return FailFreeing(kErrSyncWait);
    }
    QelEcatmqel15ServiceConfig config{};
    config.size = QEL_ECATMQEL15_SERVICE_CONFIG_SIZE;
    std::strcpy(config.registryName, QEL_ECATMQEL15_DEFAULT_NAME);
    if (record.serviceName[0] != '\0') CopyText(config.registryName, record.serviceName);
    if (record.masterName[0] != '\0') CopyText(config.masterName, record.masterName);
    if (record.eniCrc[0] != '\0') CopyText(config.eniCrc, record.eniCrc);
    config.autoRecoveryTimeoutMs = record.autoRecoveryTimeoutMs;
    config.cycleTimeUs = record.cycleTimeUs;
    config.subCycleTimeUs = record.subCycleTimeUs;
    config.adapterIndex = record.adapterIndex;
    config.reserved0 = record.carried;
    config.sdoTimeoutMs = record.sdoTimeoutMs;
    code = QelEcatmqel15CreateService(registry, &config, pi, &record.handle);
    if (code != 0) {
      SysLog("QelEcatmqel15CreateService result=[%d]\n", static_cast<int>(code));
      // Nothing outside holds the interface: the cycle's wait goes with it.
      QelCycleSetSyncEvent(cycle, nullptr, nullptr);
      QelEcatmqel15ProcessImageRelease(pi);
      record.handle = 0;
      return FailFreeing(code);
    }
    FbRecord::ClearOutputs(record);
    record.Done = 1;
    mainState = 1;
  }

  // A failure after the master was made: nobody else will free it.
  void FailFreeing(uint32_t code) {
    QELDisconnectMaster(master_);
    QELFreeMaster(master_);
    master_ = 0;
    Fail(code);
  }

  uint32_t step_ = 0;
  uint32_t master_ = 0;
};

class FbSetUp final : public ExecuteFB<QelFbEcatmqel15SetUp, uint32_t> {
 public:
  explicit FbSetUp(QelRefRegistryEntity* registry) : ExecuteFB(Seeded<QelFbEcatmqel15SetUp>(), registry) {}

  void OnExecute() override {
    if (const uint32_t code = FindInterface(registry, record.handle, &pi_); code != 0) return Fail(code);
    file_ = QelFileResolveRef(registry, record.eniFile);
    if (file_ == nullptr) {
      PostNotFound(record.eniFile, "QelFile");
      return Fail(kErrFile);
    }
    if (record.cycleTimeUs == 0) return Fail(kErrCycleTime);
    loaded_ = 0;
    cookie_ = 0;
    step_ = 0;
  }

  void ExecuteHandler() override {
    FbRecord::ClearOutputs(record);
    record.Busy = 1;
    // The service or the file may have gone since the last run (released by
    // another block, unregistered): never run on what they held.
    pi_ = QelEcatmqel15GetProcessImage(registry, record.handle);
    if (pi_ == nullptr || pi_->master == 0) return Fail(kErrNoService);
    file_ = QelFileResolveRef(registry, record.eniFile);
    if (file_ == nullptr) return Fail(kErrFile);
    // Each step that completes goes on to the next within this run.
    while (mainState == 0) {
      bool next = false;
      switch (step_) {
        case 0: next = FirstState(); break;
        case 1: next = ToInit(); break;
        case 2: next = Load(); break;
        case 3: next = Start(); break;
        case 4: next = Operational(); break;
        default:
          QELResetStatistics(pi_->master);
          FbRecord::ClearOutputs(record);
          record.Done = 1;
          mainState = 1;
          return;
      }
      if (!next) return;
    }
  }

 private:
  uint32_t Master() const { return pi_->master; }

  bool FirstState() {
    uint8_t state = 0;
    lastState_ = QELGetMasterState(Master(), &state) == kNotConfigured ? kInit : state;
    step_ = 1;
    return true;
  }

  bool ToInit() {
    uint8_t state = 0;
    const uint32_t code = QELGetMasterState(Master(), &state);
    if (code == kNotConfigured) {
      step_ = 2;
      return true;
    }
    if (ECAT_FAILED(code)) return Failed("QELGetMasterState", code, kErrMaster);
    NoteState(lastState_, state);
    if (state != kInit) {
      QELRequestMasterState(Master(), kInit);
      return false;
    }
    QELStopCyclicOperation(Master());
    step_ = 2;
    return true;
  }

  bool Load() {
    const uint32_t size = QelFileSize(file_);
    uint32_t thisRun = 0;
    char chunk[kChunkBytes];
    for (uint32_t read = 0; (read = QelFileRead(file_, chunk, kChunkBytes, loaded_)) != 0;) {
      const uint8_t last = loaded_ + read >= size ? 1 : 0;
      const uint32_t code = QELLoadConfigFromString(Master(), chunk, read, last, &cookie_);
      if (ECAT_FAILED(code)) {
        const uint32_t payload[5] = {loaded_, read, code, QelFileCrc32(file_), size};
        QelMessageBufferPost(nullptr, kMsgLoad, payload, sizeof payload, 0);
        Fail(LoadError(code));
        return false;
      }
      loaded_ += read;
      thisRun += read;
      if (thisRun >= kBytesPerRun) return false;
    }
    return Loaded();
  }

  // The whole file went to the master: its CRC against the service's.
  bool Loaded() {
    char crc[128] = {};
    uint32_t length = 100;
    const uint32_t code = QELMasterGetCRC(Master(), crc, &length);
    ServiceEM1* service = ServiceEM1::At(registry, record.handle);
    if (service == nullptr) {
      Fail(kErrNoService);
      return false;
    }
    const char* expected = service->EniCrc();
    const std::size_t found = ECAT_FAILED(code) ? 0 : strnlen(crc, length < 100 ? length : 100);
    const bool differ = found != 0 && expected[0] != '\0' &&
                        (std::strlen(expected) != found || std::memcmp(crc, expected, found) != 0);
    if ((ECAT_FAILED(code) && expected[0] != '\0') || differ) {
      Fail(kErrCrc);
      return false;
    }
    if (loaded_ == 0) {
      Fail(kErrFile);
      return false;
    }
    if (const uint32_t resized = QelEcatmqel15ProcessImageResize(pi_); resized != 0) {
      return Failed("QelEcatmqel15ProcessImageResize", resized, LoadError(resized));
    }
    step_ = 3;
    return true;
  }

  bool Start() {
    const uint32_t cycle = record.cycleTimeUs;
    const uint32_t mailbox = cycle <= kMinMailboxUs / 2 ? kMinMailboxUs : 2 * cycle;
    uint32_t code = QELStartCyclicOperation(Master(), cycle, mailbox);
    if (ECAT_FAILED(code)) return Failed("QELStartCyclicOperation", code, LoadError(code));
    QELSetAutoRecoveryTimeout(Master(), 100);
    code = QELRequestMasterState(Master(), kOperational);
    if (ECAT_FAILED(code)) return Failed("QELRequestMasterState", code, kErrMaster);
    startUs_ = QelOsalTimeStampUs();
    step_ = 4;
    return true;
  }

  bool Operational() {
    uint8_t state = 0;
    const uint32_t code = QELGetMasterState(Master(), &state);
    if (ECAT_FAILED(code)) return Failed("QELGetMasterState", code, kErrMaster);
    NoteState(lastState_, state);
    if (state == kOperational) {
      step_ = 5;
      return true;
    }
    if (QelOsalTimeStampUs() - startUs_ >= kOperationalWaitUs) Fail(kErrMaster);
    return false;
  }

  bool Failed(const char* call, uint32_t code, uint32_t errorId) {
    PostCallFailure(call, code);
    Fail(errorId);
    return false;
  }

  QelEcatmqel15ProcessImageInterface* pi_ = nullptr;
  QelFile* file_ = nullptr;
  uint32_t step_ = 0;
  uint32_t loaded_ = 0;
  uint32_t cookie_ = 0;
  uint8_t lastState_ = 0;
  double startUs_ = 0;
};

}  // namespace

// The waits Release installs as the cycle's. The taken flag is written by
// the cycle's thread and read by the block's.
struct FbEcatmqel15ReleasePrivate {
  struct SyncWaitRecord {
    QelCycleProcEntity* cycle = nullptr;
    std::atomic<uint8_t> taken{0};
  };

  // Runs inside the cycle's wait (its lock held, so the swap applies at
  // once); the record may be gone as soon as taken is set.
  static uint32_t SyncWait(void* argument) {
    auto* wait = static_cast<SyncWaitRecord*>(argument);
    QelCycleSetSyncEvent(wait->cycle, &SleepSyncWait, nullptr);
    wait->taken.store(1, std::memory_order_release);
    return SleepSyncWait(nullptr);
  }
  static uint32_t SleepSyncWait(void*) {
    QelOsalSleep(kSleepWaitUs);
    return 0;
  }
};

namespace {

class FbRelease final : public ExecuteFB<QelFbEcatmqel15Release, uint32_t> {
  using Waits = FbEcatmqel15ReleasePrivate;

 public:
  explicit FbRelease(QelRefRegistryEntity* registry) : ExecuteFB(Seeded<QelFbEcatmqel15Release>(), registry) {}
  // A swap still pending would call into this block once it is gone: the
  // sleep goes in its place now (after a running wait, which is bounded).
  ~FbRelease() override {
    if (Pending()) QelCycleSetSyncEvent(wait_.cycle, &Waits::SleepSyncWait, nullptr);
  }

  void OnExecute() override {
    if (const uint32_t code = FindInterface(registry, record.handle, &pi_); code != 0) return Fail(code);
    uint8_t state = 0;
    const uint32_t code = QELGetMasterState(pi_->master, &state);
    // A master without configuration, or whose cyclic operation another
    // client stopped, is as far down as Init.
    if (DownAlready(code)) {
      state = kInit;
    } else if (ECAT_FAILED(code)) {
      return Fail(kErrMaster);
    }
    lastState_ = state;
  }

  void ExecuteHandler() override {
    FbRecord::ClearOutputs(record);
    record.Busy = 1;
    if (step_ == 1) return TakeDown();
    if (wait_.taken.load(std::memory_order_acquire) == 0) return;
    // The cycle waits on the sleep now: nothing waits on the master's event.
    if (!owned_) {
      QelEcatmqel15ProcessImageRelease(pi_);
      QELFreeMaster(master_);
    }
    pi_ = nullptr;
    record.handle = 0;
    FbRecord::ClearOutputs(record);
    record.Done = 1;
    mainState = 1;
  }

  void OnDisable() override {
    FbRecord::ClearOutputs(record);
    record.handle = 0;
    step_ = 1;
  }

 private:
  bool Pending() const { return armed_ && wait_.taken.load(std::memory_order_acquire) == 0; }
  // Not configured, or not started: a stopped cycle runs no state change,
  // so an Init request would never be met (and a failure here would leave
  // the master and the service with no one to release them).
  static bool DownAlready(uint32_t code) { return code == kNotConfigured || code == kNotStarted; }

  void TakeDown() {
    if (Pending()) return;
    uint8_t state = 0;
    const uint32_t code = QELGetMasterState(pi_->master, &state);
    if (!DownAlready(code)) {
      if (ECAT_FAILED(code)) return Fail(kErrMaster);
      NoteState(lastState_, state);
      if (state != kInit) {
        QELRequestMasterState(pi_->master, kInit);
        return;
      }
    }
    master_ = pi_->master;
    QELStopCyclicOperation(master_);
    QELDisconnectMaster(master_);
    // A service the host created with its own master releases interface
    // and master itself: the block must not give them back a second time.
    const ServiceEM1* service = ServiceEM1::At(registry, record.handle);
    owned_ = service != nullptr && !service->InterfaceSupplied();
    // A service that is still there keeps its interface and master.
    if (const uint32_t destroyed = QelEcatmqel15DestroyService(registry, record.handle); destroyed != 0) {
      return Fail(destroyed);
    }
    if (owned_) {
      pi_ = nullptr;
      master_ = 0;
    }
    wait_.cycle = QelRefRegistryToCycleProc(registry);
    wait_.taken.store(0, std::memory_order_relaxed);
    armed_ = true;
    // No cycle to take the swap: nothing waits on the master's event.
    if (QelCycleSetSyncEvent(wait_.cycle, &Waits::SyncWait, &wait_) != QEL_CYCLE_PROC_OK) {
      wait_.taken.store(1, std::memory_order_release);
    }
    step_ = 2;
  }

  QelEcatmqel15ProcessImageInterface* pi_ = nullptr;
  uint32_t master_ = 0;
  uint8_t lastState_ = 0;
  uint32_t step_ = 1;
  bool armed_ = false;
  bool owned_ = false;  // the service released its own interface and master
  Waits::SyncWaitRecord wait_;
};

}  // namespace

}  // namespace Qel

extern "C" {

uint32_t QelFbEcatmqel15CreateCreate(QelRefRegistryEntity* registry, QelFbEcatmqel15Create** out) {
  return Qel::CreateBlock<Qel::FbCreate>(registry, out);
}
uint32_t QelFbEcatmqel15SetUpCreate(QelRefRegistryEntity* registry, QelFbEcatmqel15SetUp** out) {
  return Qel::CreateBlock<Qel::FbSetUp>(registry, out);
}
uint32_t QelFbEcatmqel15ReleaseCreate(QelRefRegistryEntity* registry, QelFbEcatmqel15Release** out) {
  return Qel::CreateBlock<Qel::FbRelease>(registry, out);
}
void QelFbEcatmqel15CreateRelease(QelFbEcatmqel15Create* record) { Qel::ReleaseBlock(record); }
void QelFbEcatmqel15SetUpRelease(QelFbEcatmqel15SetUp* record) { Qel::ReleaseBlock(record); }
void QelFbEcatmqel15ReleaseRelease(QelFbEcatmqel15Release* record) { Qel::ReleaseBlock(record); }

}  // extern "C"
