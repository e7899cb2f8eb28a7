// The proxy server object: its three connections, the listening socket and
// the accept thread that hands every new client connection 0.
#include <cstdio>
#include <cstring>
#include <new>

#include "object_registry/qel_ref_registry.h"
#include "server/qel_ps_internal.h"

namespace {

constexpr std::uint32_t kOwnRegistryCapacity = 32;

void AcceptProcessor(void* argument) {
  auto* server = static_cast<QelProxyServer*>(argument);
  for (;;) {
    QelOsalHandle accepted = 0;
    if (QelOsalSocketAccept(server->listener, &accepted) != QEL_OSAL_OK) return;
    // A new client always replaces the one served: the old state thread and
    // receiver are joined before the new ones start.
    QelPsConnectionClose(&server->connections[0]);
    const std::uint32_t code = QelPsConnectionOpen(&server->connections[0], accepted, server->priority);
    if (code != QEL_PS_OK) {
      QelOsalSocketRelease(accepted);
      QelProxyLogMessage("Ps connection open error: 0x%04X\n", code);
    }
  }
}

void Destroy(QelProxyServer* server) {
  for (QelPsConnection& c : server->connections) {
    QelPsConnectionFinalize(&c);
    c.~QelPsConnection();
  }
  if (server->ownsRegistry) QelRefRegistryRelease(server->registry);
  QelOsalMemFree(server);
}

}  // namespace

extern "C" {

uint32_t QelProxyServerCreate(QelProxyServer** server, const QelPsStateConfig* configurations, uint32_t count,
                              QelRefRegistryEntity* registry) {
  if (server == nullptr || (count != 0 && configurations == nullptr)) return QEL_PS_E_ARGUMENT;
  void* raw = QelOsalMemAlloc(sizeof(QelProxyServer));
  if (raw == nullptr) {
    QelProxyLogMessage("Error allocate memory for proxy server.\n");
    return QEL_PS_E_NO_MEMORY;
  }
  auto* s = new (raw) QelProxyServer{};
  s->registry = registry;
  if (registry == nullptr) {
    if (QelRefRegistryCreate(kOwnRegistryCapacity, &s->registry) != QEL_REF_REGISTRY_OK) {
      QelProxyLogMessage("Failed to create QelRefRegistry instance for resources.\n");
      s->registry = nullptr;
      Destroy(s);
      return QEL_PS_E_REGISTRY;
    }
    s->ownsRegistry = true;
  }
  for (uint32_t i = 0; i < kPsConnections; ++i) {
    const uint32_t code = QelPsConnectionInitialize(&s->connections[i], configurations, count, s->registry);
    if (code != QEL_PS_OK) {
      QelProxyLogMessage("Failed to initialize connection #%d.\n", static_cast<int>(i));
      Destroy(s);
      return code;
    }
  }
  *server = s;
  return QEL_PS_OK;
}

void QelProxyServerRelease(QelProxyServer* server) {
  if (server == nullptr) return;
  QelProxyServerStop(server);
  Destroy(server);
}

uint32_t QelProxyServerStart(QelProxyServer* server, const char* address, int32_t priority) {
  if (server == nullptr || server->acceptThread != 0) return QEL_PS_E_ARGUMENT;
  int port = 0;
  // %i keeps the host's way of writing the port (octal and hex as it reads
  // them); ports that bind nothing a client can find are refused.
  if (address == nullptr || std::sscanf(address, "tcp://%*[^:]:%i", &port) != 1 || port < 1 || port > 65535) {
    return QEL_PS_E_ADDRESS;
  }
  QelOsalHandle listener = 0;
  if (QelOsalSocketCreate(&listener) != QEL_OSAL_OK) return QEL_PS_E_SOCKET;
  if (QelOsalSocketBind(listener, static_cast<uint32_t>(port)) != QEL_OSAL_OK) {
    QelOsalSocketRelease(listener);
    return QEL_PS_E_SOCKET;
  }
  server->listener = listener;
  server->priority = priority;
  if (QelOsalThreadCreate(AcceptProcessor, server, "QelPsAcceptProcessor", &server->acceptThread) != QEL_OSAL_OK) {
    server->acceptThread = 0;
    QelOsalSocketRelease(listener);
    server->listener = 0;
    QelProxyLogMessage("Failed to create thread for accept task.\n");
    return QEL_PS_E_START;
  }
  // A refused real-time class leaves the thread as it is: accepting does not
  // need it.
  if (priority >= 4) QelOsalThreadSetSchedParam(server->acceptThread, QEL_OSAL_SCHED_RR, priority - 4);
  return QEL_PS_OK;
}

uint32_t QelProxyServerStop(QelProxyServer* server) {
  if (server == nullptr) return QEL_PS_E_ARGUMENT;
  if (server->acceptThread != 0) {
    QelOsalSocketRelease(server->listener);
    QelOsalThreadJoin(server->acceptThread);
    server->acceptThread = 0;
    server->listener = 0;
  }
  for (QelPsConnection& c : server->connections) QelPsConnectionClose(&c);
  return QEL_PS_OK;
}

}  // extern "C"
