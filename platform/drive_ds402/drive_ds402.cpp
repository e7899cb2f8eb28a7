// The CiA 402 drive-profile stand-in (see drive_ds402.h).
#include "drive_ds402/drive_ds402.h"

#include <cstdio>
#include <new>

#include "drive_ds402/ds402_enable.h"
#include "host_os/qel_osal.h"
#include "service_ecatmqel15/qel_fieldbus_service.h"

struct QelDriveDs402 {
  AxoDriveProfile profile;  // first: the registry finds the object by it
  // The service is found by its registry id at each use: the host may
  // release it before the axes on this profile.
  QelRefRegistryEntity* registry;
  std::uint32_t serviceId;
};

namespace {

enum Variable { kStatus, kActual, kControl, kTarget, kVariables };
constexpr const char* kNames[kVariables] = {".Inputs.Status word", ".Inputs.Position actual value",
                                            ".Outputs.Control word", ".Outputs.Target position"};

// The service table with that registry id, or null once it is gone (or
// the id names something else).
QelFieldbusService* TableOf(QelRefRegistryEntity* registry, std::uint32_t serviceId) {
  auto* table = static_cast<QelFieldbusService*>(QelRefRegistryAt(registry, serviceId));
  if (table == nullptr || table->size != QEL_FIELDBUS_SERVICE_SIZE ||
      (table->kind != QEL_FIELDBUS_KIND_EM15 && table->kind != QEL_FIELDBUS_KIND_EM2)) {
    return nullptr;
  }
  return table;
}

// One axis's binding: its headers and the status word of its last read.
// The headers go back through the plug-in's release, which needs no
// service object: a binding outliving its service frees them all the same.
struct Binding {
  std::uint32_t kind;  // 0: no context record of the kernel's parameters
  QelRefRegistryEntity* registry;
  std::uint32_t serviceId;
  void (*release)(QelBusVarHeader* header);
  QelBusVarHeader* headers[kVariables];
  std::uint16_t status;
  bool read;  // the drive has reported a state (a status word other than 0)
};

void Unbind(Binding* binding) {
  for (QelBusVarHeader*& header : binding->headers) {
    if (header != nullptr && binding->release != nullptr) binding->release(header);
    header = nullptr;
  }
  QelOsalMemFree(binding);
}

// The axis of data word n uses the variables "Axis<n>...".
std::uint32_t Attach(AxoDriveProfile* profile, void** context, std::uint32_t data) {
  if (profile == nullptr || context == nullptr) return QEL_DRIVE_DS402_E_NULL;
  auto* self = reinterpret_cast<QelDriveDs402*>(profile);
  QelFieldbusService* table = TableOf(self->registry, self->serviceId);
  if (table == nullptr) return QEL_DRIVE_DS402_E_NOT_A_SERVICE;
  auto* binding = static_cast<Binding*>(QelOsalMemAlloc(sizeof(Binding)));
  if (binding == nullptr) return QEL_DRIVE_DS402_E_NO_MEMORY;
  *binding = Binding{0, self->registry, self->serviceId, table->PdoConfigRelease, {}, 0, false};
  for (int v = 0; v < kVariables; ++v) {
    char name[96];
    std::snprintf(name, sizeof name, "Axis%u%s", static_cast<unsigned>(data), kNames[v]);
    if (table->PdoConfigCreateByName(table, name, &binding->headers[v]) != QEL_FIELDBUS_OK) {
      binding->headers[v] = nullptr;
      Unbind(binding);
      return QEL_DRIVE_DS402_E_VARIABLE;
    }
  }
  *context = binding;
  return QEL_DRIVE_DS402_OK;
}

std::uint32_t Release(void** context) {
  if (context == nullptr || *context == nullptr) return QEL_DRIVE_DS402_E_NULL;
  Unbind(static_cast<Binding*>(*context));
  *context = nullptr;
  return QEL_DRIVE_DS402_OK;
}

void Put(AxoDriveItem& item, std::int32_t value, bool valid) {
  if (item.request != 1) return;
  item.value = value;
  item.status = valid ? AXO_DRIVE_ITEM_VALID : AXO_DRIVE_ITEM_FAILED;
}

// Status word and actual position into the requested items.
std::uint32_t Read(std::uintptr_t, void* context, AxoDriveInputRecord* record) {
  auto* binding = static_cast<Binding*>(context);
  if (binding == nullptr || record == nullptr) return QEL_DRIVE_DS402_E_NULL;
  QelFieldbusService* table = TableOf(binding->registry, binding->serviceId);
  QelProfileActualData status{}, actual{};
  // Once the drive has reported a state, a status word of 0 is no state it
  // reports while it runs: it is the configuration's default inputs, which
  // the master writes while the drive's answers are lost. Such inputs carry
  // no position: the drive is off the bus to the kernel (its read fails, the
  // axis's error path), and its last status stands.
  const bool statusRead = table != nullptr &&
                          table->GetPdo(table, 0, binding->headers[kStatus], &status) == QEL_FIELDBUS_OK &&
                          status.status != QEL_PROFILE_STATUS_FAILED && !(binding->read && status.value == 0);
  const bool actualRead = statusRead &&
                          table->GetPdo(table, 0, binding->headers[kActual], &actual) == QEL_FIELDBUS_OK &&
                          actual.status != QEL_PROFILE_STATUS_FAILED;
  if (statusRead) {
    binding->status = static_cast<std::uint16_t>(status.value);
    binding->read = binding->read || status.value != 0;
  }
  const std::uint16_t word = binding->status;
  const bool enabled = (word & qel_ds402::kStatusMask) == qel_ds402::kOperationEnabled;
  Put(record->faultState, (word & qel_ds402::kFaultBit) != 0 ? 1 : 0, statusRead);
  Put(record->errorState, 0, statusRead);
  Put(record->powerInhibit, 0, statusRead);
  Put(record->powerOnReadiness, 1, statusRead);
  Put(record->actualPower, enabled ? 1 : 0, statusRead);
  Put(record->actualPositionRaw, actual.value, actualRead);
  for (std::uint32_t i = 0; i < AXO_DRIVE_INPUT_ITEMS; ++i) {
    AxoDriveItem& item = AxoDriveInputItem(*record, i);
    if (&item == &record->faultState || &item == &record->errorState || &item == &record->powerInhibit ||
        &item == &record->powerOnReadiness || &item == &record->actualPower || &item == &record->actualPositionRaw) {
      continue;
    }
    Put(item, 0, true);
  }
  return statusRead && actualRead ? QEL_DRIVE_DS402_OK : QEL_DRIVE_DS402_E_VARIABLE;
}

// The next control word of the enable sequence, and the target.
std::uint32_t Write(std::uintptr_t, void* context, AxoDriveOutputRecord* record) {
  auto* binding = static_cast<Binding*>(context);
  if (binding == nullptr || record == nullptr) return QEL_DRIVE_DS402_E_NULL;
  const std::int32_t control = qel_ds402::NextControlWord(
      binding->status, record->targetPower.request == 1 && record->targetPower.value != 0);
  QelFieldbusService* table = TableOf(binding->registry, binding->serviceId);
  if (table == nullptr) return QEL_DRIVE_DS402_E_NOT_A_SERVICE;
  QelProfileSetData set{control, 0};
  std::uint32_t result = table->SetPdo(table, 0, binding->headers[kControl], &set);
  if (record->targetPositionRaw.request == 1) {
    QelProfileSetData target{record->targetPositionRaw.value, 0};
    const std::uint32_t written = table->SetPdo(table, 0, binding->headers[kTarget], &target);
    if (written != QEL_FIELDBUS_OK) result = written;
  }
  return result == QEL_FIELDBUS_OK ? QEL_DRIVE_DS402_OK : QEL_DRIVE_DS402_E_VARIABLE;
}

}  // namespace

extern "C" {

std::uint32_t QelDriveDs402Create(QelRefRegistryEntity* registry, std::uint32_t serviceId, QelDriveDs402** profile) {
  if (registry == nullptr || profile == nullptr) return QEL_DRIVE_DS402_E_NULL;
  // A service table: its size word, and behind it a kind of either plug-in.
  if (TableOf(registry, serviceId) == nullptr) return QEL_DRIVE_DS402_E_NOT_A_SERVICE;
  void* memory = QelOsalMemAlloc(sizeof(QelDriveDs402));
  if (memory == nullptr) return QEL_DRIVE_DS402_E_NO_MEMORY;
  *profile = new (memory)
      QelDriveDs402{{AXO_DRIVE_PROFILE_KIND, 0, &Attach, &Release, &Read, &Write}, registry, serviceId};
  return QEL_DRIVE_DS402_OK;
}

AxoDriveProfile* QelDriveDs402Profile(QelDriveDs402* profile) {
  return profile != nullptr ? &profile->profile : nullptr;
}

void QelDriveDs402Release(QelDriveDs402* profile) { QelOsalMemFree(profile); }

}  // extern "C"
