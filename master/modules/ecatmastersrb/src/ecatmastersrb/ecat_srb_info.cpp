// Broker-side bookkeeping of registered masters.
#include "modules/ecatmastersrb/src/ecatmastersrb/ecat_srb_info.h"

#include <string.h>

#include "common/ecat_format.h"

namespace {

// Makes the owned copies that properties and resources store, which the destroy and delete paths
// later free. The terminator is counted, so "R" takes 2 bytes. A failed allocation gives null.
char* CopyText(const char* text) {
  const size_t length = strlen(text) + 1;
  auto* copy = static_cast<char*>(EcatMallocEx(length));
  if (copy != nullptr) memcpy(copy, text, length);
  return copy;
}

// Folds the result code into a pointer: an unknown id, id 0 and a null manager all come back as
// null.
SRBMasterInfo* InfoOf(SRBManagerInfo* manager, uint32_t id) {
  SRBMasterInfo* info = nullptr;
  return SRBManagerInfoFindSRBMasterInfo(manager, id, &info) == 0 ? info : nullptr;
}

}  // namespace

extern "C" {

// Entries arrive as integers and are turned back into text pointers, so a caller's temporary
// string matches an owned copy at another address. The null check comes first because strcmp must
// not get one. 255 only means different; it gives no order.
uint32_t EcatSRBMasterInfoListComparisonRoutine(uintptr_t stored, uintptr_t searched) {
  if (stored == 0 || searched == 0) return stored == searched ? 0u : 255u;
  return strcmp(reinterpret_cast<const char*>(stored), reinterpret_cast<const char*>(searched)) == 0 ? 0u : 255u;
}

uint32_t EcatSRBMasterInfoMapComparisonRoutine(uintptr_t stored, uintptr_t searched) {
  return EcatSRBMasterInfoListComparisonRoutine(stored, searched);
}

uint32_t SRBMasterInfoCreate(SRBMasterInfo** holder, uint32_t channelId) {
  if (holder == nullptr) return ECAT_E_INVALIDARG;
  *holder = nullptr;
  auto* info = static_cast<SRBMasterInfo*>(EcatMallocEx(sizeof(SRBMasterInfo)));
  if (info == nullptr) return ECAT_E_NOMEMORY;
  // Both pointers must be null before the first container is created: the failure path runs
  // SRBMasterInfoDestroy, which skips a null one. If the map fails, the list is not even tried.
  info->properties = nullptr;
  info->resources = nullptr;
  info->channelId = channelId;
  if (EcatMapCreate(&info->properties) != 0 || EcatListCreate(&info->resources) != 0) {
    SRBMasterInfoDestroy(info);
    return ECAT_E_NOMEMORY;
  }
  // Lookups pass the caller's own pointer, so the comparison has to go by content before anything
  // is stored.
  EcatMapSetComparisonRoutine(info->properties, EcatSRBMasterInfoMapComparisonRoutine);
  EcatListSetComparisonRoutine(info->resources, EcatSRBMasterInfoListComparisonRoutine);
  *holder = info;
  return 0;
}

// Frees the master and the texts it owns. The containers see those only as integers or void
// pointers, so they are freed here, entry by entry, before each container goes.
void SRBMasterInfoDestroy(SRBMasterInfo* info) {
  if (info == nullptr) return;
  if (info->properties != nullptr) {
    for (EcatMapItem* item = info->properties->first; item != nullptr; item = item->next) {
      EcatFreeEx(reinterpret_cast<void*>(item->key));
      EcatFreeEx(item->data);
    }
    EcatMapDestroy(info->properties);
  }
  if (info->resources != nullptr) {
    for (EcatListItem* item = info->resources->first; item != nullptr; item = item->next) {
      EcatFreeEx(reinterpret_cast<void*>(item->value));
    }
    EcatListDestroy(info->resources);
  }
  EcatFreeEx(info);
}

// Hands out the list's own entry, which is valid until it is erased. Any failed search is reported
// as ECAT_E_ENTRYEMPTY, whatever code the list gave.
uint32_t SRBMasterInfoFindResource(SRBMasterInfo* info, const char* name, EcatListItem** item) {
  if (info == nullptr || name == nullptr || item == nullptr) return ECAT_E_INVALIDARG;
  *item = nullptr;
  return EcatListFind(info->resources, reinterpret_cast<uintptr_t>(name), item) == 0 ? 0u : ECAT_E_ENTRYEMPTY;
}

uint32_t SRBMasterInfoResourceExists(SRBMasterInfo* info, const char* name) {
  EcatListItem* item = nullptr;
  return SRBMasterInfoFindResource(info, name, &item) == 0 ? 1u : 0u;
}

// Appends without looking for the name first. The one-holder rule is kept by
// SRBManagerInfoBindResource, which searches all masters before it calls this.
uint32_t SRBMasterInfoBindResource(SRBMasterInfo* info, const char* name) {
  if (info == nullptr || name == nullptr) return ECAT_E_INVALIDARG;
  char* copy = CopyText(name);
  if (copy == nullptr) return ECAT_E_NOMEMORY;
  // The list owns the copy only after a successful push, so a failure has to free it here.
  if (EcatListPushBack(info->resources, reinterpret_cast<uintptr_t>(copy)) != 0) {
    EcatFreeEx(copy);
    return ECAT_E_NOMEMORY;
  }
  return 0;
}

uint32_t SRBMasterInfoUnbindResource(SRBMasterInfo* info, const char* name) {
  EcatListItem* item = nullptr;
  const uint32_t rc = SRBMasterInfoFindResource(info, name, &item);
  if (rc != 0) return rc;
  // Taken out before the erase, because the entry cannot be read afterwards; the text itself is
  // freed once the list no longer refers to it.
  void* text = reinterpret_cast<void*>(item->value);
  EcatListErase(info->resources, item);
  EcatFreeEx(text);
  return 0;
}

uint32_t SRBMasterInfoFindProperty(SRBMasterInfo* info, const char* name, EcatMapItem** item) {
  if (info == nullptr || name == nullptr || item == nullptr) return ECAT_E_INVALIDARG;
  *item = nullptr;
  return EcatMapFind(info->properties, reinterpret_cast<uintptr_t>(name), item) == 0 ? 0u : ECAT_E_ENTRYEMPTY;
}

uint32_t SRBMasterInfoPropertyExists(SRBMasterInfo* info, const char* name) {
  EcatMapItem* item = nullptr;
  return SRBMasterInfoFindProperty(info, name, &item) == 0 ? 1u : 0u;
}

// A name already present is refused with ECAT_E_BUSY, even for an equal value. To change a value,
// delete the property first.
uint32_t SRBMasterInfoSetProperty(SRBMasterInfo* info, const char* name, const char* value) {
  if (info == nullptr || name == nullptr || value == nullptr) return ECAT_E_INVALIDARG;
  if (SRBMasterInfoPropertyExists(info, name)) return ECAT_E_BUSY;
  // Both copies are made before either is checked, so one branch can release whatever was
  // obtained. After a successful insert the map's entry owns them.
  char* key = CopyText(name);
  char* copy = CopyText(value);
  if (key == nullptr || copy == nullptr || EcatMapInsert(info->properties, reinterpret_cast<uintptr_t>(key), copy) != 0) {
    EcatFreeEx(key);
    EcatFreeEx(copy);
    return ECAT_E_NOMEMORY;
  }
  return 0;
}

uint32_t SRBMasterInfoDeleteProperty(SRBMasterInfo* info, const char* name) {
  EcatMapItem* item = nullptr;
  const uint32_t rc = SRBMasterInfoFindProperty(info, name, &item);
  if (rc != 0) return rc;
  // Both owned texts are picked up before the entry that leads to them is erased.
  void* key = reinterpret_cast<void*>(item->key);
  void* value = item->data;
  EcatMapEraseItem(info->properties, item);
  EcatFreeEx(key);
  EcatFreeEx(value);
  return 0;
}

// Copies the whole value or nothing. size includes the terminator: "first" needs 6 bytes, so a
// size of 5 gives ECAT_E_INVALIDARG and leaves the buffer untouched.
uint32_t SRBMasterInfoGetProperty(SRBMasterInfo* info, const char* name, char* buffer, uint32_t size) {
  if (buffer == nullptr) return ECAT_E_INVALIDARG;
  EcatMapItem* item = nullptr;
  const uint32_t rc = SRBMasterInfoFindProperty(info, name, &item);
  if (rc != 0) return rc;
  const char* value = static_cast<const char*>(item->data);
  const size_t length = strlen(value) + 1;
  if (length > size) return ECAT_E_INVALIDARG;
  memcpy(buffer, value, length);
  return 0;
}

// Reads the numeric field, so deleting the CHANNEL_ID property does not affect the result.
uint32_t SRBMasterInfoGetChannelId(SRBMasterInfo* info, uint32_t* channelId) {
  if (info == nullptr || channelId == nullptr) return ECAT_E_INVALIDARG;
  *channelId = info->channelId;
  return 0;
}

uint32_t SRBManagerInfoCreate(SRBManagerInfo** holder) {
  if (holder == nullptr) return ECAT_E_INVALIDARG;
  *holder = nullptr;
  auto* manager = static_cast<SRBManagerInfo*>(EcatMallocEx(sizeof(SRBManagerInfo)));
  if (manager == nullptr) return ECAT_E_NOMEMORY;
  // Starting at 0 makes 1 the first generated id.
  manager->lastId = 0;
  manager->masters = nullptr;
  if (EcatMapCreate(&manager->masters) != 0) {
    EcatFreeEx(manager);
    return ECAT_E_NOMEMORY;
  }
  *holder = manager;
  return 0;
}

// Destroys the masters still registered before the map whose entries lead to them.
void SRBManagerInfoDestroy(SRBManagerInfo* manager) {
  if (manager == nullptr) return;
  for (EcatMapItem* item = manager->masters->first; item != nullptr; item = item->next) {
    SRBMasterInfoDestroy(static_cast<SRBMasterInfo*>(item->data));
  }
  EcatMapDestroy(manager->masters);
  EcatFreeEx(manager);
}

// Proposes an id without reserving it: only lastId moves, and the id stays free until
// SRBManagerInfoRegMaster takes it.
uint32_t SRBManagerInfoGenerateInstanceId(SRBManagerInfo* manager, uint32_t* id) {
  if (manager == nullptr || id == nullptr) return ECAT_E_INVALIDARG;
  // At most count + 1 candidates are taken: one of them is free.
  uint32_t candidate = manager->lastId;
  for (uint32_t tries = 0; tries <= manager->masters->count + 1; ++tries) {
    // The step from 0xFFFFFFFF goes to 1 because 0 is not a valid id. With 1 registered and lastId
    // 0xFFFFFFFF, candidate 1 is passed over and 2 is returned.
    candidate = candidate == 0xFFFFFFFFu ? 1u : candidate + 1u;
    if (InfoOf(manager, candidate) == nullptr) {
      manager->lastId = candidate;
      *id = candidate;
      return 0;
    }
  }
  return ECAT_E_NOMEMORY;
}

uint32_t SRBManagerInfoRegMaster(SRBManagerInfo* manager, uint32_t id, uint32_t channelId) {
  if (manager == nullptr || id == 0) return ECAT_E_INVALIDARG;
  if (InfoOf(manager, id) != nullptr) return ECAT_E_ALREADYINITIALIZED;
  SRBMasterInfo* info = nullptr;
  uint32_t rc = SRBMasterInfoCreate(&info, channelId);
  if (rc != 0) return rc;
  // The longest 32-bit decimal, "-2147483648", takes 12 bytes with its terminator.
  char text[16];
  // The formatter reads 32-bit integers, also for "%ld".
  EcatFormat(text, sizeof text, "%ld", static_cast<int32_t>(channelId));
  // If storing the property fails after this insert, the entry must leave the map before the
  // record is destroyed, or lookups would reach freed memory. A failed insert needs only the
  // destroy.
  rc = EcatMapInsert(manager->masters, id, info);
  if (rc == 0) {
    rc = SRBMasterInfoSetProperty(info, "CHANNEL_ID", text);
    if (rc != 0) EcatMapErase(manager->masters, id);
  }
  if (rc != 0) SRBMasterInfoDestroy(info);
  return rc;
}

uint32_t SRBManagerInfoUnregMaster(SRBManagerInfo* manager, uint32_t id) {
  SRBMasterInfo* info = nullptr;
  const uint32_t rc = SRBManagerInfoFindSRBMasterInfo(manager, id, &info);
  if (rc != 0) return rc;
  // The entry goes before the record for the same reason. The master's resources become free with
  // it, since holding one means no more than being in its list.
  EcatMapErase(manager->masters, id);
  SRBMasterInfoDestroy(info);
  return 0;
}

uint32_t SRBManagerInfoGetMastersCount(SRBManagerInfo* manager, uint32_t* count) {
  if (manager == nullptr || count == nullptr) return ECAT_E_INVALIDARG;
  *count = manager->masters->count;
  return 0;
}

// Writes one id per master, in map order. No capacity is passed, so ids needs room for the current
// SRBManagerInfoGetMastersCount.
uint32_t SRBManagerInfoGetMastersList(SRBManagerInfo* manager, uint32_t* ids) {
  if (manager == nullptr || ids == nullptr) return ECAT_E_INVALIDARG;
  for (EcatMapItem* item = manager->masters->first; item != nullptr; item = item->next) {
    *ids++ = static_cast<uint32_t>(item->key);
  }
  return 0;
}

// Calls by id go through here. The pointer is borrowed and ends with the master's registration. Id
// 0 is an argument error, while an unused id gives ECAT_E_ENTRYEMPTY.
uint32_t SRBManagerInfoFindSRBMasterInfo(SRBManagerInfo* manager, uint32_t id, SRBMasterInfo** info) {
  if (manager == nullptr || info == nullptr || id == 0) return ECAT_E_INVALIDARG;
  *info = nullptr;
  EcatMapItem* item = nullptr;
  if (EcatMapFind(manager->masters, id, &item) != 0 || item == nullptr) return ECAT_E_ENTRYEMPTY;
  *info = static_cast<SRBMasterInfo*>(item->data);
  return 0;
}

// Stops at the first master that has the name. *holder is written only when one is found.
uint32_t SRBManagerInfoResourceExists(SRBManagerInfo* manager, const char* name, uint32_t* holder) {
  if (manager == nullptr || name == nullptr) return 0;
  for (EcatMapItem* item = manager->masters->first; item != nullptr; item = item->next) {
    if (SRBMasterInfoResourceExists(static_cast<SRBMasterInfo*>(item->data), name)) {
      if (holder != nullptr) *holder = static_cast<uint32_t>(item->key);
      return 1;
    }
  }
  return 0;
}

// The search includes the asking master, so binding twice gives ECAT_E_BUSY with its own id in
// *holder. On success *holder keeps its old value.
uint32_t SRBManagerInfoBindResource(SRBManagerInfo* manager, uint32_t id, const char* name, uint32_t* holder) {
  if (name == nullptr) return ECAT_E_INVALIDARG;
  SRBMasterInfo* info = nullptr;
  const uint32_t rc = SRBManagerInfoFindSRBMasterInfo(manager, id, &info);
  if (rc != 0) return rc;
  if (SRBManagerInfoResourceExists(manager, name, holder)) return ECAT_E_BUSY;
  return SRBMasterInfoBindResource(info, name);
}

// Looks only in this master's list, so a resource held by another master gives ECAT_E_ENTRYEMPTY
// and stays bound.
uint32_t SRBManagerInfoUnbindResource(SRBManagerInfo* manager, uint32_t id, const char* name) {
  if (name == nullptr) return ECAT_E_INVALIDARG;
  SRBMasterInfo* info = nullptr;
  const uint32_t rc = SRBManagerInfoFindSRBMasterInfo(manager, id, &info);
  return rc != 0 ? rc : SRBMasterInfoUnbindResource(info, name);
}

uint32_t SRBManagerInfoSetProperty(SRBManagerInfo* manager, uint32_t id, const char* name, const char* value) {
  if (name == nullptr || value == nullptr) return ECAT_E_INVALIDARG;
  SRBMasterInfo* info = nullptr;
  const uint32_t rc = SRBManagerInfoFindSRBMasterInfo(manager, id, &info);
  return rc != 0 ? rc : SRBMasterInfoSetProperty(info, name, value);
}

uint32_t SRBManagerInfoDeleteProperty(SRBManagerInfo* manager, uint32_t id, const char* name) {
  if (name == nullptr) return ECAT_E_INVALIDARG;
  SRBMasterInfo* info = nullptr;
  const uint32_t rc = SRBManagerInfoFindSRBMasterInfo(manager, id, &info);
  return rc != 0 ? rc : SRBMasterInfoDeleteProperty(info, name);
}

// An unknown master and an unknown property both give ECAT_E_ENTRYEMPTY.
uint32_t SRBManagerInfoGetProperty(SRBManagerInfo* manager, uint32_t id, const char* name, char* buffer,
                                   uint32_t size) {
  if (name == nullptr || buffer == nullptr) return ECAT_E_INVALIDARG;
  SRBMasterInfo* info = nullptr;
  const uint32_t rc = SRBManagerInfoFindSRBMasterInfo(manager, id, &info);
  return rc != 0 ? rc : SRBMasterInfoGetProperty(info, name, buffer, size);
}

uint32_t SRBManagerInfoGetChannelId(SRBManagerInfo* manager, uint32_t id, uint32_t* channelId) {
  if (channelId == nullptr) return ECAT_E_INVALIDARG;
  SRBMasterInfo* info = nullptr;
  const uint32_t rc = SRBManagerInfoFindSRBMasterInfo(manager, id, &info);
  return rc != 0 ? rc : SRBMasterInfoGetChannelId(info, channelId);
}

}  // extern "C"
