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

// Receives into record until the reply with the given transaction number is
// there (0: until the late reply to a timed-out register is). That late
// reply, when it comes on the way, gives the instance id that the broker
// registered for a master that was given up (*orphan).
uint32_t AwaitReply(EcatMasterSRB* client, EcatMasterSRBRequest* record, uint32_t transaction, uint32_t* orphan) {
  for (uint32_t i = 0; i <= kMaxStaleReplies; ++i) {
    // A short reply must not leave fields of the request behind.
    memset(record, 0, sizeof *record);
    uint32_t size = 0;
    uint32_t received = 0;
    const uint32_t rc =
        EcatClientChannelReceive(client->channel, record, sizeof *record, &size, &received, ECAT_SRB_TIMEOUT_NS);
    if (rc != 0) return rc;
    if (received == transaction) return 0;
    if (client->lateRegister != 0 && received == client->lateRegister) {
      client->lateRegister = 0;
      if (CodeOf(record) == ECAT_SRB_REPLY_REGISTERED) *orphan = EcatChannelGetLe32(&record->instanceId);
      if (transaction == 0) return 0;
    }
  }
  return ECAT_E_BUSY;
}

// Takes back a registration that nobody owns; its result changes nothing.
void UnregisterOrphan(EcatMasterSRB* client, uint32_t instanceId) {
  if (instanceId == 0) return;
  EcatMasterSRBRequest record;
  memset(&record, 0, sizeof record);
  EcatChannelPutLe32(&record.code, ECAT_SRB_REQUEST_UNREGISTER);
  EcatChannelPutLe32(&record.instanceId, instanceId);
  uint32_t transaction = 0;
  if (EcatClientChannelSend(client->channel, &record, sizeof record, &transaction, ECAT_SRB_TIMEOUT_NS) != 0) return;
  uint32_t none = 0;
  AwaitReply(client, &record, transaction, &none);
}

// Sends the record and waits for the reply with the same transaction
// number; the reply overwrites the record. *sent gets the transaction number
// once the request is out.
uint32_t Exchange(EcatMasterSRB* client, uint32_t* sent = nullptr) {
  uint32_t transaction = 0;
  uint32_t rc = EcatClientChannelSend(client->channel, &client->request, sizeof client->request, &transaction,
                                      ECAT_SRB_TIMEOUT_NS);
  if (rc != 0) return rc;
  // After 65535 messages the number comes round again: it is this request's.
  if (transaction == client->lateRegister) client->lateRegister = 0;
  if (sent != nullptr) *sent = transaction;
  uint32_t orphan = 0;
  rc = AwaitReply(client, &client->request, transaction, &orphan);
  UnregisterOrphan(client, orphan);
  return rc;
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
  if (CodeOf(&client->request) != ECAT_SRB_REPLY_ERROR) return 0;
  // A refusal whatever its word: a word without the error bit would read as
  // success to callers that test that bit.
  const uint32_t result = EcatChannelGetLe32(client->request.name);
  return ECAT_FAILED(result) ? result : ECAT_E_FAIL;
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
  uint32_t transaction = 0;
  uint32_t rc = Exchange(client, &transaction);
  if (rc == ECAT_E_BUSY && transaction != 0) {
    // A slow broker registers the master all the same; the caller gives it
    // up, so its registration must not stay behind.
    client->lateRegister = transaction;
    uint32_t orphan = 0;
    AwaitReply(client, &client->request, 0, &orphan);
    UnregisterOrphan(client, orphan);
  }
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
