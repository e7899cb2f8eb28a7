// Server side of the channel protocol: accepts clients, hands out client ids
// and passes data messages with their transaction numbers to the caller.
//
// One receive call waits once on the listening socket and every client, reads
// what each readable client has sent into that client's own buffer without
// waiting for the rest, and hands out one whole data message, taking the
// clients in turn. A client whose begun message is not complete within its
// time-out is closed; nobody else waits for it.
#include <string.h>

#include "modules/ecatchannel/src/ecatchannel/ecat_channel.h"
#include "modules/ecaterror/src/ecaterror/ecaterror.h"

namespace {

// A client that has begun a message finishes it within this time.
constexpr uint64_t kMessageTimeoutNs = 1000000000ull;
// Connections accepted in one receive call; the rest wait for the next.
constexpr uint32_t kAcceptsPerCall = 64;
// Size of a first message that can never be framed.
constexpr uint32_t kOutOfStep = 0xFFFFFFFFu;

using Client = EcatServiceChannelClient;

uint64_t Now() {
  uint64_t stamp = 0;
  EcatTimerNsGetCurTimeStamp(&stamp);
  return stamp;
}

bool IdInUse(const EcatServiceChannel* service, uint8_t id) {
  return (service->idsInUse[id / 8] & (1u << (id % 8))) != 0;
}

void SetIdInUse(EcatServiceChannel* service, uint8_t id, bool used) {
  const auto bit = static_cast<uint8_t>(1u << (id % 8));
  if (used) {
    service->idsInUse[id / 8] |= bit;
  } else {
    service->idsInUse[id / 8] &= static_cast<uint8_t>(~bit);
  }
}

// The next id after the counter that no connected client has; 0 when all
// are taken.
uint8_t TakeFreeId(EcatServiceChannel* service) {
  for (uint32_t tried = 0; tried < ECAT_CHANNEL_CLIENT_IDS - 1; ++tried) {
    service->idCounter = static_cast<uint8_t>(service->idCounter == 0xFFu ? 1u : service->idCounter + 1u);
    if (!IdInUse(service, service->idCounter)) {
      SetIdInUse(service, service->idCounter, true);
      return service->idCounter;
    }
  }
  return 0;
}

void ResetClient(EcatServiceChannel* service, Client* client) {
  if (client->clientId != 0) SetIdInUse(service, client->clientId, false);
  client->clientId = 0;
  client->fill = 0;
  client->deadline = 0;
}

EcatServiceChannelClient* FindById(EcatServiceChannel* service, uint8_t id) {
  if (id == 0) return nullptr;
  for (EcatMapItem* item = service->clients->first; item != nullptr; item = item->next) {
    auto* client = static_cast<Client*>(item->data);
    if (client->clientId == id) return client;
  }
  return nullptr;
}

void FreeClient(Client* client) {
  EcatChannelClose(client->channel);
  EcatFreeEx(client);
}

void RemoveClient(EcatServiceChannel* service, Client* client) {
  EcatServiceChannelRemoveClientChannel(service, EcatChannelGetSysId(client->channel));
}

uint32_t NextHandle(EcatServiceChannel* service) {
  service->handleCounter = service->handleCounter == 0xFFFFFFFFu ? 1u : service->handleCounter + 1u;
  return service->handleCounter;
}

uint32_t AcceptPending(EcatServiceChannel* service) {
  for (uint32_t i = 0; i < kAcceptsPerCall; ++i) {
    EcatChannel* accepted = nullptr;
    const uint32_t rc = EcatChannelCheckIncomingConnections(service->listening, &accepted);
    if (rc == ECAT_S_NOMOREITEMS) return 0;
    if (rc != 0) return rc;
    const uintptr_t key = static_cast<uintptr_t>(EcatChannelGetSysId(accepted));
    EcatMapItem* item = nullptr;
    if (EcatMapFind(service->clients, key, &item) == 0 && item != nullptr) {
      auto* client = static_cast<Client*>(item->data);
      // The descriptor was closed behind the record's back: reuse the record.
      client->channel->socket = -1;
      EcatChannelClose(client->channel);
      client->channel = accepted;
      client->handle = NextHandle(service);
      ResetClient(service, client);
      continue;
    }
    auto* client = static_cast<Client*>(EcatMallocEx(sizeof(Client)));
    if (client == nullptr) {
      EcatChannelClose(accepted);
      return ECAT_E_NOMEMORY;
    }
    client->channel = accepted;
    client->handle = NextHandle(service);
    client->clientId = 0;
    client->fill = 0;
    client->deadline = 0;
    if (EcatMapInsert(service->clients, key, client) != 0) {
      FreeClient(client);
      return ECAT_E_NOMEMORY;
    }
  }
  return 0;
}

// Total size of the client's first message, 0 while it is incomplete,
// kOutOfStep when its type or length cannot be framed.
uint32_t FirstMessageSize(const Client* client) {
  if (client->fill < ECAT_CHANNEL_CONTROL_SIZE) return 0;
  uint32_t need = 0;
  switch (client->buffer[0]) {
    case ECAT_CHANNEL_MSG_DATA: {
      if (client->fill < ECAT_CHANNEL_HEADER_SIZE) return 0;
      const uint32_t length = EcatChannelGetLe32(client->buffer + 4);
      if (length > ECAT_CHANNEL_MAX_FIRST_PAYLOAD) return kOutOfStep;
      need = ECAT_CHANNEL_HEADER_SIZE + length;
      break;
    }
    case ECAT_CHANNEL_MSG_CONNECT_REPLY:
      need = ECAT_CHANNEL_HEADER_SIZE;
      break;
    case ECAT_CHANNEL_MSG_CONNECT:
    case ECAT_CHANNEL_MSG_DISCONNECT:
      need = ECAT_CHANNEL_CONTROL_SIZE;
      break;
    default:
      return kOutOfStep;
  }
  return client->fill >= need ? need : 0;
}

void Consume(Client* client, uint32_t size) {
  client->fill -= size;
  if (client->fill != 0) memmove(client->buffer, client->buffer + size, client->fill);
  client->deadline = 0;
}

// A data message for the caller: from a connected client, naming that client.
bool Deliverable(const Client* client) {
  const uint32_t size = FirstMessageSize(client);
  return size != 0 && size != kOutOfStep && client->buffer[0] == ECAT_CHANNEL_MSG_DATA && client->clientId != 0 &&
         client->buffer[1] == client->clientId;
}

// Answers a connect request: a free id, or a refusal when none is left.
// False when the client was removed.
bool Connect(EcatServiceChannel* service, Client* client) {
  // A client that already has an id is not answered.
  if (client->clientId != 0) return true;
  const uint8_t id = TakeFreeId(service);
  const uint32_t result = id != 0 ? 0u : ECAT_E_BUSY;
  uint8_t reply[ECAT_CHANNEL_HEADER_SIZE] = {ECAT_CHANNEL_MSG_CONNECT_REPLY, id, client->buffer[2], client->buffer[3]};
  EcatChannelPutLe32(reply + 4, result);
  client->clientId = id;
  // A new connection can take 8 bytes at once; no peer is waited for.
  const uint32_t rc = EcatChannelSendFullMessage(client->channel, reply, sizeof reply, 0);
  if (id == 0) {
    EcatErrorSetError(service->trace, ECAT_SEVERITY_WARNING, ECAT_LOCATION_MASTER, ECAT_TRACE_NO_CLASS,
                      "Channel: all %u client ids in use, connection refused", ECAT_CHANNEL_CLIENT_IDS - 1u);
  }
  if (id == 0 || rc != 0) {
    RemoveClient(service, client);
    return false;
  }
  return true;
}

// Handles the control messages and the dropped data at the start of the
// client's buffer, until a deliverable data message or an incomplete
// message is first. False when the client was removed.
bool Settle(EcatServiceChannel* service, Client* client, uint64_t now) {
  // Bounded: each round consumes at least 4 of the buffer's bytes.
  for (;;) {
    const uint32_t size = FirstMessageSize(client);
    if (size == kOutOfStep) {
      // A bad type or an oversize length: nothing it sends later can be framed.
      RemoveClient(service, client);
      return false;
    }
    if (size == 0) break;
    const uint8_t type = client->buffer[0];
    if (type == ECAT_CHANNEL_MSG_DATA) {
      if (Deliverable(client)) {
        // Complete: it waits for the caller, not for the peer.
        client->deadline = 0;
        return true;
      }
      // Replies go by the id in the header: a client must not name another
      // one (or any before it has an id of its own).
    } else if (type & 0x10u) {
      if (!Connect(service, client)) return false;
    } else if (type & 0x20u) {
      RemoveClient(service, client);
      return false;
    }
    Consume(client, size);
  }
  if (client->fill != 0 && client->deadline == 0) client->deadline = now + kMessageTimeoutNs;
  return true;
}

// One read of what a readable client has sent. False when it was removed.
bool ReadClient(EcatServiceChannel* service, Client* client, uint64_t now) {
  uint32_t received = 0;
  const uint32_t rc = EcatChannelReceive(client->channel, client->buffer + client->fill,
                                         ECAT_CHANNEL_BUFFER_SIZE - client->fill, &received);
  // The wait found it readable: a failed read means the connection is gone.
  if (rc != 0 || received == 0) {
    RemoveClient(service, client);
    return false;
  }
  client->fill += received;
  return Settle(service, client, now);
}

// The first client from nextServed on with a deliverable message, or null.
Client* NextDeliverable(EcatServiceChannel* service, uint32_t* position) {
  const uint32_t count = service->clients->count;
  if (count == 0) return nullptr;
  const uint32_t start = service->nextServed % count;
  EcatMapItem* item = service->clients->first;
  for (uint32_t i = 0; i < start && item != nullptr; ++i) item = item->next;
  for (uint32_t i = 0; i < count; ++i) {
    if (item == nullptr) item = service->clients->first;
    auto* client = static_cast<Client*>(item->data);
    if (Deliverable(client)) {
      *position = (start + i) % count;
      return client;
    }
    item = item->next;
  }
  return nullptr;
}

// Closes the clients whose begun message is overdue.
void CloseStalled(EcatServiceChannel* service, uint64_t now) {
  for (EcatMapItem* item = service->clients->first; item != nullptr;) {
    auto* client = static_cast<Client*>(item->data);
    item = item->next;
    if (client->deadline != 0 && now >= client->deadline) RemoveClient(service, client);
  }
}

// How long the wait may last: not past the caller's time-out, not past the
// first overdue message, and not at all while a message is ready.
uint64_t WaitLimit(const EcatServiceChannel* service, uint64_t timeout, uint64_t now) {
  uint64_t limit = timeout;
  for (const EcatMapItem* item = service->clients->first; item != nullptr; item = item->next) {
    const auto* client = static_cast<const Client*>(item->data);
    if (Deliverable(client)) return 0;
    if (client->deadline != 0) {
      const uint64_t left = client->deadline > now ? client->deadline - now : 0;
      if (left < limit) limit = left;
    }
  }
  return limit;
}

}  // namespace

extern "C" {

void EcatServiceChannelAttributesInitDefaults(EcatServiceChannelAttributes* attributes) {
  if (attributes == nullptr) return;
  attributes->value1 = 512;
  attributes->value2 = 32;
}

uint32_t EcatServiceChannelCreate(const EcatServiceChannelAttributes* attributes, const char* address,
                                  EcatServiceChannel** holder) {
  if (holder == nullptr || address == nullptr) return ECAT_E_INVALIDARG;
  *holder = nullptr;
  auto* service = static_cast<EcatServiceChannel*>(EcatMalloc(sizeof(EcatServiceChannel)));
  if (service == nullptr) return ECAT_E_NOMEMORY;
  memset(service, 0, sizeof *service);
  service->idCounter = 1;
  EcatServiceChannelAttributes defaults;
  EcatServiceChannelAttributesInitDefaults(&defaults);
  uint32_t rc = EcatMapCreate(&service->clients);
  if (rc == 0) rc = EcatChannelCreate(address, attributes != nullptr ? attributes : &defaults, &service->listening);
  if (rc != 0) {
    EcatMapDestroy(service->clients);
    EcatFree(service);
    return rc;
  }
  *holder = service;
  return 0;
}

uint32_t EcatServiceChannelDestroy(EcatServiceChannel* service) {
  if (service == nullptr) return 0;
  if (service->clients != nullptr) {
    for (EcatMapItem* item = service->clients->first; item != nullptr; item = item->next) {
      FreeClient(static_cast<Client*>(item->data));
    }
    EcatMapDestroy(service->clients);
  }
  EcatChannelClose(service->listening);
  EcatFree(service);
  return 0;
}

uint32_t EcatServiceChannelReceive(EcatServiceChannel* service, void* buffer, uint32_t bufferSize, uint32_t* dataSize,
                                   uint32_t* transaction, uint32_t* clientHandle, uint64_t timeout) {
  if (service == nullptr || dataSize == nullptr || transaction == nullptr || clientHandle == nullptr ||
      (buffer == nullptr && bufferSize != 0)) {
    return ECAT_E_INVALIDARG;
  }
  *dataSize = 0;
  const uint32_t count = 1 + service->clients->count;
  // One block: the channels to wait on, the clients behind them, the states.
  const uint32_t bytes = count * static_cast<uint32_t>(sizeof(EcatChannel*) + sizeof(Client*) + 1);
  auto* block = static_cast<uint8_t*>(EcatMallocEx(bytes));
  if (block == nullptr) return ECAT_E_NOMEMORY;
  auto** channels = reinterpret_cast<EcatChannel**>(block);
  auto** clients = reinterpret_cast<Client**>(block + count * sizeof(EcatChannel*));
  uint8_t* states = block + count * (sizeof(EcatChannel*) + sizeof(Client*));
  channels[0] = service->listening;
  clients[0] = nullptr;
  states[0] = ECAT_CHANNEL_WAIT_READ | ECAT_CHANNEL_WAIT_ERROR;
  uint32_t index = 1;
  for (EcatMapItem* item = service->clients->first; item != nullptr && index < count; item = item->next, ++index) {
    clients[index] = static_cast<Client*>(item->data);
    channels[index] = clients[index]->channel;
    // A full buffer holds a whole message: read no more until it is handed out.
    states[index] = ECAT_CHANNEL_WAIT_ERROR;
    if (clients[index]->fill < ECAT_CHANNEL_BUFFER_SIZE) states[index] |= ECAT_CHANNEL_WAIT_READ;
  }
  uint32_t rc = EcatChannelWaitStateChange(channels, count, states, WaitLimit(service, timeout, Now()));
  if (rc == ECAT_E_BUSY) {
    memset(states, 0, count);
    rc = 0;
  }
  if (rc == 0 && (states[0] & ECAT_CHANNEL_STATE_ERROR)) rc = ECAT_E_SUBSYSTEM;
  if (rc == 0) {
    const uint64_t now = Now();
    for (uint32_t i = 1; i < count; ++i) {
      if (states[i] & ECAT_CHANNEL_STATE_ERROR) {
        RemoveClient(service, clients[i]);
      } else if (states[i] & ECAT_CHANNEL_STATE_READ) {
        ReadClient(service, clients[i], now);
      }
    }
    // After the reads: an accepted descriptor may be one that a read just
    // closed, and the list above must not meet it.
    if (states[0] & ECAT_CHANNEL_STATE_READ) AcceptPending(service);
    CloseStalled(service, now);
    rc = ECAT_S_NOMOREITEMS;
    uint32_t position = 0;
    Client* client = NextDeliverable(service, &position);
    if (client != nullptr) {
      service->nextServed = position + 1;
      const uint32_t size = FirstMessageSize(client);
      const uint32_t length = size - ECAT_CHANNEL_HEADER_SIZE;
      rc = ECAT_E_BUFFERSIZE;
      if (length <= bufferSize) {
        if (length != 0) memcpy(buffer, client->buffer + ECAT_CHANNEL_HEADER_SIZE, length);
        *dataSize = length;
        *transaction = EcatChannelGetLe32(client->buffer);
        *clientHandle = client->handle;
        rc = 0;
      }
      Consume(client, size);
      Settle(service, client, now);
    }
  }
  EcatFreeEx(block);
  return rc;
}

uint32_t EcatServiceChannelSend(EcatServiceChannel* service, const void* data, uint32_t size, uint32_t transaction,
                                uint64_t timeout) {
  if (service == nullptr || (data == nullptr && size != 0)) return ECAT_E_INVALIDARG;
  // The client's receive refuses more: the message would be lost.
  if (size > ECAT_CHANNEL_MAX_FIRST_PAYLOAD) return ECAT_E_INVALIDARG;
  Client* client = FindById(service, static_cast<uint8_t>(transaction >> 8));
  if (client == nullptr) return ECAT_E_INVALIDARG;
  uint8_t* header = service->sendBuffer;
  EcatChannelPutLe32(header, transaction);
  EcatChannelPutLe32(header + 4, size);
  if (size != 0) memcpy(header + ECAT_CHANNEL_HEADER_SIZE, data, size);
  const uint32_t rc = EcatChannelSendFullMessage(client->channel, header, ECAT_CHANNEL_HEADER_SIZE + size, timeout);
  // Part of the message went out: the client's stream is out of step.
  if (rc == ECAT_E_BUFFERSIZE) RemoveClient(service, client);
  return rc;
}

uint32_t EcatServiceChannelCheckClientIsAlive(EcatServiceChannel* service, uint32_t clientHandle, uint32_t* alive) {
  if (service == nullptr || alive == nullptr) return ECAT_E_INVALIDARG;
  *alive = 0;
  for (EcatMapItem* item = service->clients->first; item != nullptr; item = item->next) {
    auto* client = static_cast<Client*>(item->data);
    if (client->handle == clientHandle && client->clientId != 0) *alive = 1;
  }
  return 0;
}

uint32_t EcatServiceChannelGetClientId(EcatServiceChannel* service, uint32_t transaction, uint32_t* clientHandle) {
  if (service == nullptr || clientHandle == nullptr) return ECAT_E_INVALIDARG;
  Client* client = FindById(service, static_cast<uint8_t>(transaction >> 8));
  if (client == nullptr) return ECAT_E_INVALIDARG;
  *clientHandle = client->handle;
  return 0;
}

uint32_t EcatServiceChannelRemoveClientChannel(EcatServiceChannel* service, int32_t socket) {
  if (service == nullptr) return ECAT_E_INVALIDARG;
  EcatMapItem* item = nullptr;
  if (EcatMapFind(service->clients, static_cast<uintptr_t>(socket), &item) != 0 || item == nullptr) {
    return ECAT_E_INVALIDARG;
  }
  auto* client = static_cast<Client*>(item->data);
  EcatMapEraseItem(service->clients, item);
  ResetClient(service, client);
  FreeClient(client);
  return 0;
}

}  // extern "C"
