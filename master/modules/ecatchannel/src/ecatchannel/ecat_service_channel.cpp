// Server side of the channel protocol: accepts clients, hands out client ids
// and passes data messages with their transaction numbers to the caller.
#include <string.h>

#include "modules/ecatchannel/src/ecatchannel/ecat_channel.h"

namespace {

// A client that has begun a message finishes it within this time.
constexpr uint64_t kMessageTimeoutNs = 1000000000ull;
// Connections accepted in one receive call; the rest wait for the next.
constexpr uint32_t kAcceptsPerCall = 64;

EcatServiceChannelClient* FindById(EcatServiceChannel* service, uint8_t id) {
  if (id == 0) return nullptr;
  for (EcatMapItem* item = service->clients->first; item != nullptr; item = item->next) {
    auto* client = static_cast<EcatServiceChannelClient*>(item->data);
    if (client->clientId == id) return client;
  }
  return nullptr;
}

void FreeClient(EcatServiceChannelClient* client) {
  EcatChannelClose(client->channel);
  EcatFreeEx(client);
}

void RemoveClient(EcatServiceChannel* service, EcatServiceChannelClient* client) {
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
      auto* client = static_cast<EcatServiceChannelClient*>(item->data);
      // The descriptor was closed behind the record's back: reuse the record.
      client->channel->socket = -1;
      EcatChannelClose(client->channel);
      client->channel = accepted;
      client->handle = NextHandle(service);
      client->clientId = 0;
      continue;
    }
    auto* client = static_cast<EcatServiceChannelClient*>(EcatMallocEx(sizeof(EcatServiceChannelClient)));
    if (client == nullptr) {
      EcatChannelClose(accepted);
      return ECAT_E_NOMEMORY;
    }
    client->channel = accepted;
    client->handle = NextHandle(service);
    client->clientId = 0;
    if (EcatMapInsert(service->clients, key, client) != 0) {
      FreeClient(client);
      return ECAT_E_NOMEMORY;
    }
  }
  return 0;
}

// One message of a readable client. 0 with a data message for the caller,
// 2 when the message was handled here, else a code.
uint32_t ServeClient(EcatServiceChannel* service, EcatServiceChannelClient* client, void* buffer,
                     uint32_t bufferSize, uint32_t* dataSize, uint32_t* transaction, uint32_t* clientHandle) {
  uint32_t size = 0;
  const uint32_t rc = EcatChannelReceiveFullMessage(client->channel, service->receiveBuffer, ECAT_CHANNEL_BUFFER_SIZE,
                                                    &size, kMessageTimeoutNs);
  if (rc != 0) {
    // Gone, or its stream is out of step (a bad type or an oversize
    // length): nothing it sends later can be framed.
    RemoveClient(service, client);
    return ECAT_S_NOMOREITEMS;
  }
  const uint8_t* message = service->receiveBuffer;
  const uint8_t type = message[0];
  if (type & ECAT_CHANNEL_MSG_DATA) {
    const uint32_t length = size - ECAT_CHANNEL_HEADER_SIZE;
    if (length > bufferSize) return ECAT_E_BUFFERSIZE;
    if (length != 0) memcpy(buffer, message + ECAT_CHANNEL_HEADER_SIZE, length);
    *dataSize = length;
    *transaction = EcatChannelGetLe32(message);
    *clientHandle = client->handle;
    return 0;
  }
  if (type & 0x10u) {
    if (client->clientId != 0) return ECAT_S_NOMOREITEMS;
    service->idCounter = static_cast<uint8_t>(service->idCounter == 0xFFu ? 1u : service->idCounter + 1u);
    client->clientId = service->idCounter;
    uint8_t reply[ECAT_CHANNEL_HEADER_SIZE] = {ECAT_CHANNEL_MSG_CONNECT_REPLY, client->clientId, message[2],
                                                message[3], 0, 0, 0, 0};
    if (EcatChannelSendFullMessage(client->channel, reply, sizeof reply, kMessageTimeoutNs) != 0) {
      RemoveClient(service, client);
    }
    return ECAT_S_NOMOREITEMS;
  }
  if (type & 0x20u) RemoveClient(service, client);
  return ECAT_S_NOMOREITEMS;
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
      FreeClient(static_cast<EcatServiceChannelClient*>(item->data));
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
  const uint32_t bytes = count * static_cast<uint32_t>(sizeof(EcatChannel*) + sizeof(EcatServiceChannelClient*) + 1);
  auto* block = static_cast<uint8_t*>(EcatMallocEx(bytes));
  if (block == nullptr) return ECAT_E_NOMEMORY;
  auto** channels = reinterpret_cast<EcatChannel**>(block);
  auto** clients = reinterpret_cast<EcatServiceChannelClient**>(block + count * sizeof(EcatChannel*));
  uint8_t* states = block + count * (sizeof(EcatChannel*) + sizeof(EcatServiceChannelClient*));
  channels[0] = service->listening;
  clients[0] = nullptr;
  uint32_t index = 1;
  for (EcatMapItem* item = service->clients->first; item != nullptr && index < count; item = item->next, ++index) {
    clients[index] = static_cast<EcatServiceChannelClient*>(item->data);
    channels[index] = clients[index]->channel;
  }
  memset(states, ECAT_CHANNEL_WAIT_READ | ECAT_CHANNEL_WAIT_ERROR, count);
  uint32_t rc = EcatChannelWaitStateChange(channels, count, states, timeout);
  if (rc == ECAT_E_BUSY) {
    rc = ECAT_S_NOMOREITEMS;
  } else if (rc == 0) {
    rc = ECAT_S_NOMOREITEMS;
    if (states[0] & ECAT_CHANNEL_STATE_ERROR) {
      rc = ECAT_E_SUBSYSTEM;
    } else {
      if (states[0] & ECAT_CHANNEL_STATE_READ) AcceptPending(service);
      for (uint32_t i = 1; i < count && rc == ECAT_S_NOMOREITEMS; ++i) {
        if (states[i] & ECAT_CHANNEL_STATE_ERROR) {
          RemoveClient(service, clients[i]);
        } else if (states[i] & ECAT_CHANNEL_STATE_READ) {
          rc = ServeClient(service, clients[i], buffer, bufferSize, dataSize, transaction, clientHandle);
        }
      }
    }
  }
  EcatFreeEx(block);
  return rc;
}

uint32_t EcatServiceChannelSend(EcatServiceChannel* service, const void* data, uint32_t size, uint32_t transaction,
                                uint64_t timeout) {
  if (service == nullptr || (data == nullptr && size != 0)) return ECAT_E_INVALIDARG;
  EcatServiceChannelClient* client = FindById(service, static_cast<uint8_t>(transaction >> 8));
  if (client == nullptr) return ECAT_E_INVALIDARG;
  uint8_t* header = service->sendBuffer;
  EcatChannelPutLe32(header, transaction);
  EcatChannelPutLe32(header + 4, size);
  const uint32_t first = size < ECAT_CHANNEL_MAX_FIRST_PAYLOAD ? size : ECAT_CHANNEL_MAX_FIRST_PAYLOAD;
  if (first != 0) memcpy(header + ECAT_CHANNEL_HEADER_SIZE, data, first);
  uint32_t rc = EcatChannelSendFullMessage(client->channel, header, ECAT_CHANNEL_HEADER_SIZE + first, timeout);
  if (rc == 0 && size > first) {
    rc = EcatChannelSendFullMessage(client->channel, static_cast<const uint8_t*>(data) + first, size - first, timeout);
  }
  // Part of a message went out: the client's stream is out of step.
  if (rc == ECAT_E_BUFFERSIZE) RemoveClient(service, client);
  return rc;
}

uint32_t EcatServiceChannelCheckClientIsAlive(EcatServiceChannel* service, uint32_t clientHandle, uint32_t* alive) {
  if (service == nullptr || alive == nullptr) return ECAT_E_INVALIDARG;
  *alive = 0;
  for (EcatMapItem* item = service->clients->first; item != nullptr; item = item->next) {
    auto* client = static_cast<EcatServiceChannelClient*>(item->data);
    if (client->handle == clientHandle && client->clientId != 0) *alive = 1;
  }
  return 0;
}

uint32_t EcatServiceChannelGetClientId(EcatServiceChannel* service, uint32_t transaction, uint32_t* clientHandle) {
  if (service == nullptr || clientHandle == nullptr) return ECAT_E_INVALIDARG;
  EcatServiceChannelClient* client = FindById(service, static_cast<uint8_t>(transaction >> 8));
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
  auto* client = static_cast<EcatServiceChannelClient*>(item->data);
  EcatMapEraseItem(service->clients, item);
  FreeClient(client);
  return 0;
}

}  // extern "C"
