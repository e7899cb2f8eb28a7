// The service object and the plug-in's entry points (see qel_service_em1.h
// and include/service_ecatmqel15/qel_service_em1.h).
#include "service/qel_service_em1.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "cycle_runner/qel_cycle_proc.h"
#include "object_registry/qel_ref_registry.h"
#include "qel_host_new.h"

namespace Qel {

namespace {

// The pairs both tables are built from: {service result, plug-in result}.
struct ResultPair {
  // A byte is enough for both columns, as the largest code listed is 57.
  uint8_t service;
  uint8_t ecatmqel15;
};
// No code may appear twice in either column, or the later pair would overwrite the earlier one in
// one of the tables and the conversion would no longer reverse.
constexpr ResultPair kPairs[] = {{0, 0}, {1, 1},  {2, 6},   {3, 2},   {4, 9},   {5, 38},  {6, 40},
                                 {7, 41}, {8, 48}, {9, 49}, {17, 8}, {18, 57}, {20, 39}, {21, 56}};

// Fills the table with the no-conversion mark, then enters the pairs in one direction. Service 2
// becomes 6 and plug-in 6 becomes 2, while service codes 10 to 16 and 19 keep the mark. As the
// tables are built at compile time, a pair beyond N does not compile.
template <std::size_t N, bool kFromService>
constexpr std::array<uint16_t, N> BuildTable() {
  std::array<uint16_t, N> table{};
  for (uint16_t& entry : table) entry = QEL_ECATMQEL15_NO_CONVERSION;
  for (const ResultPair& pair : kPairs) {
    if (kFromService) {
      table[pair.service] = pair.ecatmqel15;
    } else {
      table[pair.ecatmqel15] = pair.service;
    }
  }
  return table;
}
constexpr auto kServiceToEcatmqel1 = BuildTable<kServiceResults, true>();
constexpr auto kEcatmqel1ToService = BuildTable<kEcatmqel15Results, false>();

constexpr char kMasterFailed[] = "Failed to initialize master. Error code: 0x%04X.\n";
constexpr char kTopologyFailed[] = "Failed topology init. Error code: 0x%04X.\n";
constexpr char kSyncFailed[] = "QelCycleSetSyncEvent() failed. Error code: 0x%04X.\n";

// Returns null both for an unknown id and for an object whose size field is not that of a service
// table, so callers cannot tell the two apart.
QelFieldbusService* EntryAt(QelRefRegistryEntity* registry, uint32_t id) {
  auto* entry = static_cast<QelFieldbusService*>(QelRefRegistryAt(registry, id));
  return entry != nullptr && entry->size == QEL_FIELDBUS_SERVICE_SIZE ? entry : nullptr;
}

// QelServiceEMConfig from the 356-byte record (no adapter name).
QelServiceEMConfig ConfigOf(const QelEcatmqel15ServiceConfig& record) {
  QelServiceEMConfig config{};
  config.autoRecoveryTimeoutMs = record.autoRecoveryTimeoutMs;
  config.cycleTimeUs = record.cycleTimeUs;
  config.subCycleTimeUs = record.subCycleTimeUs;
  config.sdoTimeoutMs = record.sdoTimeoutMs;
  config.adapterName = nullptr;
  config.adapterIndex = record.adapterIndex;
  // Only the pointer is taken, so the record has to stay alive while the configuration is in use.
  config.eniPath = record.eniPath;
  std::memcpy(config.eniCrc, record.eniCrc, sizeof config.eniCrc);
  // The source text may fill the whole field. The end mark then replaces its last character.
  config.eniCrc[sizeof config.eniCrc - 1] = '\0';
  return config;
}

// Both QelEcatmqel15 creations; attach publishes the table.
template <typename Attach>
QelEcatmqel15Result CreateService(QelRefRegistryEntity* registry, const QelEcatmqel15ServiceConfig& record,
                                  QelEcatmqel15ProcessImageInterface* pi, Attach attach) {
  auto* service = HostNew<ServiceEM1>(pi);
  if (service == nullptr) return QEL_ECATMQEL15_E_NO_MEMORY;
  const QelServiceEMConfig config = ConfigOf(record);
  // Passing master 0 makes Initialize create one, unless the caller supplied an interface that
  // already has its master.
  const uint32_t code = service->Initialize(registry, &config, 0);
  if (code != QEL_FIELDBUS_OK) {
    // Deleting the service runs Destroy through the destructor, which undoes whatever part of the
    // set-up had succeeded.
    HostDelete(service);
    return ConvertResultServiceToEcatmqel1(code);
  }
  // One byte longer than the record's field, so that a name filling the field completely still has
  // room for its end mark.
  char name[sizeof record.registryName + 1];
  CopyText(name, record.registryName);
  if (attach(&service->table, name) != QEL_REF_REGISTRY_OK) {
    HostDelete(service);
    return QEL_ECATMQEL15_E_ATTACH;
  }
  return QEL_ECATMQEL15_OK;
}

}  // namespace

// Codes past the table and codes without a pair give the same mark: 2 gives 6, while 10 gives
// QEL_ECATMQEL15_NO_CONVERSION.
uint32_t ConvertResultServiceToEcatmqel1(uint32_t code) {
  return code < kServiceToEcatmqel1.size() ? kServiceToEcatmqel1[code] : QEL_ECATMQEL15_NO_CONVERSION;
}

uint32_t ConvertResultEcatmqel1ToService(uint32_t code) {
  return code < kEcatmqel1ToService.size() ? kEcatmqel1ToService[code] : QEL_ECATMQEL15_NO_CONVERSION;
}

// The base receives just the address of own_; its content is set in the body. interfaceSupplied_
// records who owns the interface, and Destroy leaves a supplied one and its master alone.
ServiceEM1::ServiceEM1(QelEcatmqel15ProcessImageInterface* supplied) : FieldbusEM1(&own_) {
  own_.pi = supplied;
  interfaceSupplied_ = supplied != nullptr ? 1 : 0;
}

// May follow an earlier Destroy from a failed Initialize, which works because Destroy resets each
// mark it acts on.
ServiceEM1::~ServiceEM1() { Destroy(); }

// Builds in the order master, interface, sync event, CRC check, hooks. A master handed in belongs
// to the service from here on and is released on each later failure.
uint32_t ServiceEM1::Initialize(QelRefRegistryEntity* registry, const QelServiceEMConfig* config, uint32_t master) {
  if (registry == nullptr || config == nullptr) return QEL_FIELDBUS_E_NULL;
  // Stored before anything can fail, because Destroy finds the cycle through it.
  registry_ = registry;
  // A value of 0 keeps the time-out the service already has.
  if (config->sdoTimeoutMs != 0) sdoTimeoutMs = config->sdoTimeoutMs;
  QelCycleProcEntity* cycle = QelRefRegistryToCycleProc(registry);

  if (own_.pi == nullptr) {
    if (master == 0) {
      const uint32_t code = Ecatmqel15MasterCreate(&master, config);
      if (code != 0) {
        std::printf(kMasterFailed, code);
        return QEL_FIELDBUS_E_MASTER;
      }
    }
    QelEcatmqel15ProcessImageInterface* pi = nullptr;
    uint32_t code = QelEcatmqel15ProcessImageCreate(&pi, master);
    if (code != 0) {
      std::printf(kTopologyFailed, code);
      // own_.pi is still empty here, so Destroy would not find this master; it has to be released
      // by hand.
      Ecatmqel15MasterRelease(master);
      return QEL_FIELDBUS_E_INTERFACE;
    }
    code = QelCycleSetSyncEvent(cycle, pi->syncWait, pi);
    if (code != 0) {
      // The interface goes before the master, since releasing it still removes the sync hook from
      // that master.
      QelEcatmqel15ProcessImageRelease(pi);
      Ecatmqel15MasterRelease(master);
      std::printf(kSyncFailed, code);
      return QEL_FIELDBUS_E_SYNC_EVENT;
    }
    // Handed over only once the sync event is installed. From this point on, failures can leave
    // the whole clean-up to Destroy.
    own_.pi = pi;
    syncInstalled_ = true;
  }

  // The master's CRC is not terminated and may be absent (2, length 0):
  // compare what it gave, and only texts both sides have.
  CopyText(eniCrc_, config->eniCrc);
  // The buffer is larger than the 100 bytes offered and starts zeroed, so the answer is followed
  // by zeros even when it uses all 100.
  char answer[128] = {};
  uint32_t length = 100;
  const uint32_t crc = QELMasterGetCRC(own_.pi->master, answer, &length);
  if (!ECAT_FAILED(crc)) {
    const std::size_t n = strnlen(answer, length < 100 ? length : 100);
    // The lengths are compared first, so a text that is merely the beginning of the other does not
    // match: 3 characters against 4 fail. An empty text on either side skips the check.
    if (n != 0 && eniCrc_[0] != '\0' && (strnlen(eniCrc_, sizeof eniCrc_) != n || std::memcmp(answer, eniCrc_, n) != 0)) {
      Destroy();
      return QEL_FIELDBUS_E_ENI_CRC;
    }
  }

  // The queues before the hooks: a cycle never runs a half-built writer.
  if (!own_.writer.Valid()) {
    Destroy();
    return QEL_FIELDBUS_E_QUEUES;
  }
  // A registry without a cycle object ends here as well, since the hooks would never be called.
  if (cycle == nullptr || QelCycleProcSubscribe(cycle, &own_.hooks.record) != QEL_CYCLE_PROC_OK) {
    Destroy();
    return QEL_FIELDBUS_E_REGISTRY;
  }
  subscribed_ = true;
  return QEL_FIELDBUS_OK;
}

// Takes down what Initialize built, guided by the marks it left, so it fits a half-finished set-up
// and a second call finds nothing to do.
uint32_t ServiceEM1::Destroy() {
  QelCycleProcEntity* cycle = registry_ != nullptr ? QelRefRegistryToCycleProc(registry_) : nullptr;
  uint32_t code = QEL_FIELDBUS_OK;
  // The cycle thread may be waiting on the interface's event: it leaves
  // that wait before the event goes (the runner takes its cycle lock).
  if (syncInstalled_) {
    QelCycleSetSyncEvent(cycle, nullptr, nullptr);
    syncInstalled_ = false;
  }
  if (subscribed_) {
    // A failed unsubscribe changes the returned code but does not stop the clean-up.
    if (QelCycleProcUnsubscribe(cycle, &own_.hooks.record) != QEL_CYCLE_PROC_OK) code = QEL_FIELDBUS_E_REGISTRY;
    subscribed_ = false;
  }
  if (interfaceSupplied_ == 0 && own_.pi != nullptr) {
    // Read before the release, which frees the interface that holds it; the master itself must
    // outlive the interface.
    const uint32_t master = own_.pi->master;
    QelEcatmqel15ProcessImageRelease(own_.pi);
    own_.pi = nullptr;
    Ecatmqel15MasterRelease(master);
  }
  return code;
}

// The kind is checked before the cast, because tables of other services share the same size and
// the cast would be wrong for them. Null stands for no such service.
ServiceEM1* ServiceEM1::At(QelRefRegistryEntity* registry, uint32_t id) {
  QelFieldbusService* entry = EntryAt(registry, id);
  if (entry == nullptr || entry->kind != QEL_FIELDBUS_KIND_EM15) return nullptr;
  return static_cast<ServiceEM1*>(ServiceFieldbus::From(entry));
}

}  // namespace Qel

extern "C" {

// Returning early on a null argument leaves the master with the caller; after that, the service
// takes it over and each failure releases it.
QelFieldbusServiceResult QelServiceEM1Create(QelRefRegistryEntity* registry, const QelServiceEMConfig* config,
                                             uint32_t master, uint32_t* id) {
  if (registry == nullptr || config == nullptr || id == nullptr) return QEL_FIELDBUS_E_NULL;
  auto* service = Qel::HostNew<Qel::ServiceEM1>();
  if (service == nullptr) {
    // Nothing else holds the master handed in.
    Ecatmqel15MasterRelease(master);
    return QEL_FIELDBUS_E_NO_MEMORY;
  }
  const uint32_t code = service->Initialize(registry, config, master);
  if (code != QEL_FIELDBUS_OK) {
    Qel::HostDelete(service);
    return code;
  }
  char name[64];
  // Fits with room to spare: 31 characters of text, at most 10 digits and the end mark make 42 of
  // the 64 bytes.
  std::snprintf(name, sizeof name, "QEL ServiceEM1, adapter index: %u", static_cast<unsigned>(config->adapterIndex));
  if (QelRefRegistryAttachObject(registry, &service->table, name, id) != QEL_REF_REGISTRY_OK) {
    Qel::HostDelete(service);
    return QEL_FIELDBUS_E_REGISTRY;
  }
  return QEL_FIELDBUS_OK;
}

QelFieldbusServiceResult QelServiceEM1Release(QelRefRegistryEntity* registry, uint32_t id) {
  if (registry == nullptr) return QEL_FIELDBUS_E_NULL;
  QelFieldbusService* entry = Qel::EntryAt(registry, id);
  if (entry == nullptr) return QEL_FIELDBUS_E_REGISTRY;
  if (entry->kind != QEL_FIELDBUS_KIND_EM15) return QEL_FIELDBUS_E_HEADER_KIND;
  // Detached before it is deleted, so that a lookup by this id no longer leads to the object being
  // torn down.
  QelRefRegistryDetachObject(registry, id);
  Qel::HostDelete(static_cast<Qel::ServiceEM1*>(Qel::ServiceFieldbus::From(entry)));
  return QEL_FIELDBUS_OK;
}

QelEcatmqel15Result QelEcatmqel15CreateService(QelRefRegistryEntity* registry, const QelEcatmqel15ServiceConfig* config,
                                              QelEcatmqel15ProcessImageInterface* pi, uint32_t* id) {
  if (registry == nullptr || config == nullptr || id == nullptr) return QEL_ECATMQEL15_E_NULL;
  if (config->size != QEL_ECATMQEL15_SERVICE_CONFIG_SIZE) return QEL_ECATMQEL15_E_CONFIG_SIZE;
  // The lambda holds references to this call's arguments, which is fine because CreateService
  // calls it before returning and does not keep it.
  return Qel::CreateService(registry, *config, pi, [&](QelFieldbusService* table, const char* name) {
    return QelRefRegistryAttachObject(registry, table, name, id);
  });
}

QelEcatmqel15Result QelEcatmqel15CreateServiceById(QelRefRegistryEntity* registry,
                                                  const QelEcatmqel15ServiceConfig* config,
                                                  QelEcatmqel15ProcessImageInterface* pi, uint32_t id) {
  if (registry == nullptr) return QEL_ECATMQEL15_E_NULL;
  // Unlike in QelEcatmqel15CreateService, a null config counts here as a wrong size, not as a null
  // argument.
  if (config == nullptr || config->size != QEL_ECATMQEL15_SERVICE_CONFIG_SIZE) return QEL_ECATMQEL15_E_CONFIG_SIZE;
  return Qel::CreateService(registry, *config, pi, [&](QelFieldbusService* table, const char* name) {
    return QelRefRegistryAttachObjectAtId(registry, table, name, id);
  });
}

// Shares the release path of the service interface and only translates its result into the
// plug-in's codes.
QelEcatmqel15Result QelEcatmqel15DestroyService(QelRefRegistryEntity* registry, uint32_t id) {
  return Qel::ConvertResultServiceToEcatmqel1(QelServiceEM1Release(registry, id));
}

// The status and device blocks get their master through this call and treat null as no service. An
// interface the service created itself is freed with it, so the pointer must not be kept beyond
// that.
QelEcatmqel15ProcessImageInterface* QelEcatmqel15GetProcessImage(QelRefRegistryEntity* registry, uint32_t id) {
  Qel::ServiceEM1* service = Qel::ServiceEM1::At(registry, id);
  return service != nullptr ? service->Interface() : nullptr;
}

}  // extern "C"
