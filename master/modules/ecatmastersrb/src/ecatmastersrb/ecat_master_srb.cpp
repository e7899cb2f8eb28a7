// Resource-broker client: requests over one client channel.
#include "modules/ecatmastersrb/src/ecatmastersrb/ecat_master_srb.h"

#include <string.h>

#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparams.h"

namespace {

// Replies of earlier, timed-out exchanges that one exchange drops at most.
constexpr uint32_t kMaxStaleReplies = 64;

// Process-wide: all clients of the process share one broker view.
uint32_t g_performanceHolder = 0;

// Length of a text when it fits a record field with its terminator, else -1.
int32_t FieldLength(const char* text) {
  if (text == nullptr) return -1;
  const size_t length = strnlen(text, ECAT_SRB_TEXT_SIZE);
  return length < ECAT_SRB_TEXT_SIZE ? static_cast<int32_t>(length) : -1;
}

void Prepare(EcatMasterSRB* client, uint32_t code, uint32_t instanceId, const char* name, const char* value) {
  EcatMasterSRBRequest* request = &client->request;
  memset(request, 0, sizeof *request);
  EcatChannelPutLe32(&request->code, code);
  EcatChannelPutLe32(&request->instanceId, instanceId);
  if (name != nullptr) strcpy(request->name, name);
  if (value != nullptr) strcpy(request->value, value);
}

uint32_t CodeOf(const EcatMasterSRBRequest* request) { return EcatChannelGetLe32(&request->code); }

// Sends the record and waits for the reply with the same transaction
// number; the reply overwrites the record.
uint32_t Exchange(EcatMasterSRB* client) {
  uint32_t transaction = 0;
  uint32_t rc = EcatClientChannelSend(client->channel, &client->request, sizeof client->request, &transaction,
                                      ECAT_SRB_TIMEOUT_NS);
  if (rc != 0) return rc;
  for (uint32_t i = 0; i <= kMaxStaleReplies; ++i) {
    // A short reply must not leave fields of the request behind.
    memset(&client->request, 0, sizeof client->request);
    uint32_t size = 0;
    uint32_t received = 0;
    rc = EcatClientChannelReceive(client->channel, &client->request, sizeof client->request, &size, &received,
                                  ECAT_SRB_TIMEOUT_NS);
    if (rc != 0) return rc;
    if (received == transaction) return 0;
  }
  return ECAT_E_BUSY;
}

uint32_t Locked(EcatMasterSRB* client, uint32_t code, uint32_t instanceId, const char* name, const char* value) {
  EcatEnterCriticalSection(client->lock);
  Prepare(client, code, instanceId, name, value);
  const uint32_t rc = EcatMasterSRBSendRequest(client);
  EcatLeaveCriticalSection(client->lock);
  return rc;
}

}  // namespace

extern "C" {

uint32_t EcatMasterSRBGetPerformanceHolder(void) { return __atomic_load_n(&g_performanceHolder, __ATOMIC_RELAXED); }

uint32_t EcatMasterSRBSendRequest(EcatMasterSRB* client) {
  if (client == nullptr) return ECAT_E_INVALIDARG;
  const uint32_t rc = Exchange(client);
  if (rc != 0) return rc;
  if (CodeOf(&client->request) == ECAT_SRB_REPLY_ERROR) return EcatChannelGetLe32(client->request.name);
  return 0;
}

uint32_t EcatMasterSRBCreate(EcatMasterSRB** holder) {
  if (holder == nullptr) return ECAT_E_INVALIDARG;
  *holder = nullptr;
  auto* client = static_cast<EcatMasterSRB*>(EcatMalloc(sizeof(EcatMasterSRB)));
  if (client == nullptr) return ECAT_E_NOMEMORY;
  memset(client, 0, sizeof *client);
  if (EcatInitializeCriticalSection(&client->lock, "MasterSRBCritSec") != 0) {
    EcatFree(client);
    return ECAT_E_NOMEMORY;
  }
  char location[ECAT_SRB_TEXT_SIZE];
  memcpy(location, EcatGetINIParams()->resourceManagerLocation, sizeof location);
  location[sizeof location - 1] = '\0';
  const uint32_t rc = EcatClientChannelOpen(location, &client->channel);
  if (rc != 0) {
    EcatDeleteCriticalSection(client->lock);
    EcatFree(client);
    return rc;
  }
  *holder = client;
  return 0;
}

uint32_t EcatMasterSRBDestroy(EcatMasterSRB* client) {
  if (client == nullptr) return 0;
  EcatEnterCriticalSection(client->lock);
  EcatClientChannelClose(client->channel);
  client->channel = nullptr;
  EcatLeaveCriticalSection(client->lock);
  EcatDeleteCriticalSection(client->lock);
  EcatFree(client);
  return 0;
}

uint32_t EcatMasterSRBRegister(EcatMasterSRB* client, void* /*master*/, uint32_t requestedInstance,
                               uint32_t* instanceId) {
  if (client == nullptr || instanceId == nullptr) return ECAT_E_INVALIDARG;
  EcatEnterCriticalSection(client->lock);
  Prepare(client, ECAT_SRB_REQUEST_REGISTER, 0, nullptr, nullptr);
  EcatChannelPutLe32(client->request.name, requestedInstance);
  uint32_t rc = Exchange(client);
  if (rc == 0) {
    const uint32_t id = EcatChannelGetLe32(&client->request.instanceId);
    // Instance ids are never 0: such a reply registers nothing usable.
    if (CodeOf(&client->request) != ECAT_SRB_REPLY_REGISTERED || id == 0) {
      rc = ECAT_E_INVALIDARG;
    } else {
      *instanceId = id;
      if (EcatGetINIParams()->disablePerformanceMeasure == 0) {
        Prepare(client, ECAT_SRB_REQUEST_BIND, id, ECAT_SRB_PERFORMANCE_RESOURCE, nullptr);
        // Another master of the controller may hold it: that is no failure.
        if (EcatMasterSRBSendRequest(client) == 0) __atomic_store_n(&g_performanceHolder, id, __ATOMIC_RELAXED);
      }
    }
  }
  EcatLeaveCriticalSection(client->lock);
  return rc;
}

uint32_t EcatMasterSRBUnregister(EcatMasterSRB* client, uint32_t instanceId) {
  if (client == nullptr) return ECAT_E_INVALIDARG;
  EcatEnterCriticalSection(client->lock);
  // Only the holder gives the resource back: another master's unbind would
  // be refused and would forget the real holder.
  if (instanceId != 0 && EcatMasterSRBGetPerformanceHolder() == instanceId) {
    Prepare(client, ECAT_SRB_REQUEST_UNBIND, instanceId, ECAT_SRB_PERFORMANCE_RESOURCE, nullptr);
    EcatMasterSRBSendRequest(client);
    __atomic_store_n(&g_performanceHolder, 0u, __ATOMIC_RELAXED);
  }
  Prepare(client, ECAT_SRB_REQUEST_UNREGISTER, instanceId, nullptr, nullptr);
  const uint32_t rc = EcatMasterSRBSendRequest(client);
  EcatLeaveCriticalSection(client->lock);
  return rc;
}

uint32_t EcatMasterSRBBind(EcatMasterSRB* client, uint32_t instanceId, const char* resource) {
  if (client == nullptr || FieldLength(resource) < 0) return ECAT_E_INVALIDARG;
  return Locked(client, ECAT_SRB_REQUEST_BIND, instanceId, resource, nullptr);
}

uint32_t EcatMasterSRBUnBind(EcatMasterSRB* client, uint32_t instanceId, const char* resource) {
  if (client == nullptr || FieldLength(resource) < 0) return ECAT_E_INVALIDARG;
  return Locked(client, ECAT_SRB_REQUEST_UNBIND, instanceId, resource, nullptr);
}

uint32_t EcatMasterSRBSetProperty(EcatMasterSRB* client, uint32_t instanceId, const char* name, const char* value) {
  if (client == nullptr) return ECAT_E_INVALIDARG;
  // Property failures stay invisible to the caller.
  if (FieldLength(name) >= 0 && FieldLength(value) >= 0) {
    Locked(client, ECAT_SRB_REQUEST_SET_PROPERTY, instanceId, name, value);
  }
  return 0;
}

uint32_t EcatMasterSRBDeleteProperty(EcatMasterSRB* client, uint32_t instanceId, const char* name) {
  if (client == nullptr) return ECAT_E_INVALIDARG;
  if (FieldLength(name) >= 0) Locked(client, ECAT_SRB_REQUEST_DELETE_PROPERTY, instanceId, name, nullptr);
  return 0;
}

uint32_t EcatMasterSRBGetProperty(EcatMasterSRB* client, uint32_t instanceId, const char* name, char* buffer,
                                  uint32_t size) {
  if (client == nullptr || buffer == nullptr) return ECAT_E_INVALIDARG;
  if (FieldLength(name) < 0) return 0;
  EcatEnterCriticalSection(client->lock);
  Prepare(client, ECAT_SRB_REQUEST_GET_PROPERTY, instanceId, name, nullptr);
  if (Exchange(client) == 0 && CodeOf(&client->request) == ECAT_SRB_REPLY_PROPERTY) {
    // The broker's value is used only when it ends inside its field.
    const int32_t length = FieldLength(client->request.value);
    if (length >= 0 && static_cast<uint32_t>(length) < size) memcpy(buffer, client->request.value, length + 1);
  }
  EcatLeaveCriticalSection(client->lock);
  return 0;
}

}  // extern "C"
