// A connection of the proxy server: its six memories, its open and close on
// a client's socket, the control records and the requests the Idle state
// answers.
#include <cstring>
#include <new>

#include "object_registry/qel_ref_registry.h"
#include "server/qel_ps_internal.h"
#include "sm/qel_sm_wire.h"

namespace {

// One row a memory. The row number is also the index into c->memories and into the sizes table of
// QelPsConnectionInitialize, so a row that moves must move there too. Creation uses the kind,
// attaching uses the id, and the name appears only in log messages.
struct MemorySpec {
  std::uint32_t id;
  const char* name;
  std::uint32_t kind;
};

// In the order of creation.
constexpr MemorySpec kMemories[kPsMemoryCount] = {
    {QEL_PS_MEM_CONTROL_SERVER_TO_CLIENT, "PROXY_CONTROL_SERVER_TO_CLIENT", QEL_SM_SEND_WHOLE},
    {QEL_PS_MEM_CONTROL_CLIENT_TO_SERVER, "PROXY_CONTROL_CLIENT_TO_SERVER", QEL_SM_RECEIVE_WHOLE},
    {QEL_PS_MEM_FB_SIZES, "PROXY_FB_SIZES", QEL_SM_RECEIVE_WHOLE},
    {QEL_PS_MEM_SERVER_STATES, "PROXY_SERVER_STATES", QEL_SM_SEND_WHOLE},
    {QEL_PS_MEM_SERVER_RESOURCES, "PROXY_SERVER_RESOURCES", QEL_SM_SEND_WHOLE},
    {QEL_PS_MEM_MESSAGE_BUFFER, "PROXY_MESSAGE_BUFFER", QEL_SM_SEND_WHOLE},
};

// Two words, op and value, as QelProxyControlSend stores them and QelProxyControlReceive loads
// them.
constexpr std::uint32_t kControlSize = 8;
constexpr std::uint32_t kSizesSize = 12;
constexpr std::uint32_t kMessageBufferSize = 496;
// Longest wait slice between looks at the stop event, µs.
constexpr std::uint32_t kWaitSlice = 10000;

// The states description: u32 total, u32 count, then per state its 64-byte
// name, u32 adapter count and one type byte per adapter.
std::uint32_t BuildDescription(QelPsConnection* c) {
  // Each state takes 64 + 4 bytes and one byte per adapter behind the 8-byte head: two states with
  // 0 and 3 adapters give 8 + 68 + 71 = 147. The 64-bit sum keeps large adapter counts from
  // wrapping before the capacity check.
  std::uint64_t size = 8;
  for (std::uint32_t i = 0; i < c->stateCount; ++i) size += 68u + c->states[i].config.adapterCount;
  if (size > qel_sm::kMaxCapacity) return QEL_PS_E_NO_MEMORY;
  auto* blob = static_cast<std::uint8_t*>(QelOsalMemAlloc(static_cast<std::size_t>(size)));
  if (blob == nullptr) return QEL_PS_E_NO_MEMORY;
  std::memset(blob, 0, static_cast<std::size_t>(size));
  qel_sm::StoreWord(blob, 0, static_cast<std::uint32_t>(size));
  qel_sm::StoreWord(blob, 1, c->stateCount);
  std::uint8_t* at = blob + 8;
  for (std::uint32_t i = 0; i < c->stateCount; ++i) {
    const QelPsStateConfig& cfg = c->states[i].config;
    std::memcpy(at, cfg.name, QEL_PS_STATE_NAME);
    // Copied bytewise because the type bytes of the state before can leave `at` at an odd address.
    std::memcpy(at + QEL_PS_STATE_NAME, &cfg.adapterCount, 4);
    at += 68;
    // A null adapter still takes its byte, as 0, so a byte's position stays the adapter's index in
    // the configuration.
    for (std::uint32_t a = 0; a < cfg.adapterCount; ++a) {
      *at++ = cfg.adapters[a] != nullptr ? static_cast<std::uint8_t>(cfg.adapters[a]->type) : 0;
    }
  }
  // The connection owns the blob from here until QelPsConnectionFinalize frees it. Its size also
  // becomes the size of the states memory, so AnswerDescription can copy it whole.
  c->description = blob;
  c->descriptionSize = static_cast<std::uint32_t>(size);
  return QEL_PS_OK;
}

// Fills memory 18 with the registry's objects in ascending id order, as many
// as fit; the rest is zero.
void FillResources(QelPsConnection* c) {
  QelSmMemory* m = c->memories[kPsResources];
  auto* out = static_cast<std::uint8_t*>(QelSmMemoryData(m));
  const std::uint32_t size = QelSmMemorySize(m);
  std::memset(out, 0, size);
  std::uint32_t used = 0;
  // Ids start at 1. An id without an object is skipped and takes no room, so the records lie
  // without gaps; the loop ends as soon as another whole record would not fit.
  for (std::uint32_t id = 1; id < QEL_REF_REGISTRY_CAPACITY && used + QEL_PS_RESOURCE_RECORD <= size; ++id) {
    if (QelRefRegistryObjAt(c->registry, id, out + used) != QEL_REF_REGISTRY_OK) continue;
    std::memcpy(out + used + QEL_REF_REGISTRY_OBJ_RECORD, &id, 4);
    used += QEL_PS_RESOURCE_RECORD;
  }
}

// Works in two steps: the current size is sent whatever the client asked, and the objects follow
// only if the client named exactly that size. A client that guesses wrong learns the size and asks
// again. If the memory has grown in between, the second request again gets just the new size.
void AnswerResources(QelPsConnection* c, std::uint32_t value) {
  QelSmMemory* m = c->memories[kPsResources];
  const std::uint64_t needed = std::uint64_t{QEL_PS_RESOURCE_RECORD} * QelRefRegistrySize(c->registry);
  // Growing to twice the need leaves room for later objects: 5 objects in a memory for 4 make it
  // ask for 10 records. The size is read again afterwards, so the answer gives what the memory
  // really has.
  if (QelSmMemorySize(m) < needed) QelSmMemoryResize(m, static_cast<std::uint32_t>(2 * needed));
  const std::uint32_t size = QelSmMemorySize(m);
  QelProxyControlSend(c, QEL_PS_OP_RESOURCES, size);
  if (value != size) return;
  FillResources(c);
  QelSmMemorySet(m);
}

// The same two steps as AnswerResources, but the size is fixed once the connection is initialized,
// so a second request with the answered size gets the data.
void AnswerDescription(QelPsConnection* c, std::uint32_t value) {
  QelProxyControlSend(c, QEL_PS_OP_DESCRIPTION, c->descriptionSize);
  if (value != c->descriptionSize) return;
  QelSmMemory* m = c->memories[kPsStates];
  std::memcpy(QelSmMemoryData(m), c->description, c->descriptionSize);
  QelSmMemorySet(m);
}

// Skips memories that are null or not attached, so it also serves an open that failed halfway
// through attaching.
void DetachAll(QelPsConnection* c) {
  for (QelSmMemory* m : c->memories) {
    if (m != nullptr && QelSmMemoryIsAttached(m)) QelSmConnectionDetachMemory(c->sm, m);
  }
}

}  // namespace

// Waits in slices so that a stop is noticed between them: 25000 µs becomes 10000, 10000 and 5000,
// with a look at the stop event after the first two. A stop is reported as QEL_PS_E_TIMEOUT, so
// callers cannot tell it from a wait that ran out.
std::uint32_t QelPsWaitMemory(QelPsConnection* c, QelSmMemory* memory, std::uint32_t timeout, void** data) {
  std::uint32_t left = timeout;
  for (;;) {
    const std::uint32_t slice = left < kWaitSlice ? left : kWaitSlice;
    const std::uint32_t code = QelSmMemoryGet(memory, slice, data);
    if (code != QEL_PS_E_TIMEOUT || left == slice) return code;
    if (c->stopEvent != 0 && QelOsalEventWait(c->stopEvent, 0) == QEL_OSAL_OK) return QEL_PS_E_TIMEOUT;
    left -= slice;
  }
}

// A failure returns at once and leaves what was already made in the connection's fields;
// QelPsConnectionFinalize is what releases them.
std::uint32_t QelPsConnectionInitialize(QelPsConnection* c, const QelPsStateConfig* configurations,
                                        std::uint32_t count, QelRefRegistryEntity* registry) {
  if (c == nullptr || (count != 0 && configurations == nullptr)) return QEL_PS_E_ARGUMENT;
  c->registry = registry;
  c->watchdog.store(QEL_PS_WATCHDOG_US);
  // One state more than configured, for Idle. The sum is 64-bit, and a size beyond the limit ends
  // like a failed allocation.
  const std::uint64_t bytes = std::uint64_t{count + 1ull} * sizeof(QelPsState);
  void* raw = bytes <= 0x7FFFFFFFu ? QelOsalMemAlloc(static_cast<std::size_t>(bytes)) : nullptr;
  if (raw == nullptr) {
    QelProxyLogMessage("Error allocate memory for server states.\n");
    return QEL_PS_E_NO_MEMORY;
  }
  c->states = static_cast<QelPsState*>(raw);
  // All states are constructed before the first is configured, because the finalizer destroys
  // stateCount of them even when configuring stopped early.
  for (std::uint64_t i = 0; i <= count; ++i) new (&c->states[i]) QelPsState{};
  c->stateCount = count + 1;
  for (std::uint32_t i = 0; i <= count; ++i) {
    // Idle is state 0 and the configurations follow shifted by one, so a client that asks for
    // state 1 gets configurations[0].
    const QelPsStateConfig* cfg = i == 0 ? &QelPsStateIdleCfg : &configurations[i - 1];
    const std::uint32_t code = QelPsStateConfigure(&c->states[i], cfg);
    if (code != QEL_PS_OK) {
      QelProxyLogMessage("QelPsStateConfigure is failed for state \"%.64s\" with error %d.\n", cfg->name,
                         static_cast<int>(code));
      return code;
    }
  }
  c->current = c->requested = &c->states[0];
  if (BuildDescription(c) != QEL_PS_OK) {
    QelProxyLogMessage("Error allocate memory for server states description.\n");
    return QEL_PS_E_NO_MEMORY;
  }
  const std::uint32_t resources = QelRefRegistrySize(registry);
  // In the order of kMemories. An empty registry still gets room for one record, and so does one
  // whose byte size would overflow 32 bits.
  const std::uint32_t sizes[kPsMemoryCount] = {
      kControlSize, kControlSize, kSizesSize, c->descriptionSize,
      resources != 0 && resources <= 0xFFFFFFFFu / QEL_PS_RESOURCE_RECORD ? QEL_PS_RESOURCE_RECORD * resources
                                                                          : QEL_PS_RESOURCE_RECORD,
      kMessageBufferSize};
  for (std::uint32_t i = 0; i < kPsMemoryCount; ++i) {
    if (QelSmMemoryCreate(kMemories[i].kind, sizes[i], &c->memories[i]) != QEL_PS_OK) {
      c->memories[i] = nullptr;
      QelProxyLogMessage("Error create sm_memory for %s.\n", kMemories[i].name);
      return QEL_PS_E_MEMORY;
    }
  }
  // Manual reset keeps the event set after one wait has seen it, so every later look sees the stop
  // too, until QelPsConnectionClose resets it.
  if (QelOsalEventInitialize(&c->stopEvent, "stop event", QEL_OSAL_EVENT_MANUAL_RESET) != QEL_OSAL_OK) {
    c->stopEvent = 0;
    QelProxyLogMessage("Failed to create 'stop event'.\n");
    return QEL_PS_E_STOP_EVENT;
  }
  return QEL_PS_OK;
}

// Closing comes first, since it joins the state thread, which was given this connection; only then
// can the memories and states go. The states were built by placement new in one block, so each is
// destroyed by hand before the block is freed.
void QelPsConnectionFinalize(QelPsConnection* c) {
  if (c == nullptr) return;
  QelPsConnectionClose(c);
  if (c->stopEvent != 0) QelOsalEventDestroy(c->stopEvent);
  c->stopEvent = 0;
  for (QelSmMemory*& m : c->memories) {
    QelSmMemoryRelease(m);
    m = nullptr;
  }
  QelOsalMemFree(c->description);
  c->description = nullptr;
  if (c->states != nullptr) {
    for (std::uint32_t i = 0; i < c->stateCount; ++i) c->states[i].~QelPsState();
  }
  QelOsalMemFree(c->states);
  c->states = nullptr;
  c->stateCount = 0;
}

// Needs an initialized connection that is not open; a non-null sm marks it as open. All memories
// are attached before the connection is started, and the state thread comes last. On success the
// socket belongs to the connection and QelPsConnectionClose releases it.
std::uint32_t QelPsConnectionOpen(QelPsConnection* c, QelOsalHandle socket, std::int32_t priority) {
  if (c == nullptr || c->states == nullptr || c->stopEvent == 0) return QEL_PS_E_ARGUMENT;
  if (c->sm != nullptr) return QEL_PS_E_ATTACHED;
  c->socket = socket;
  std::uint32_t code = QelSmConnectionOpen(&c->sm, socket, 0);
  if (code != QEL_PS_OK) {
    c->sm = nullptr;
    QelProxyLogMessage("QelSmConnectionOpen() error %d.\n", static_cast<int>(code));
    return QEL_PS_E_MEMORY;
  }
  for (std::uint32_t i = 0; i < kPsMemoryCount; ++i) {
    if (QelSmConnectionAttachMemory(c->sm, c->memories[i], kMemories[i].id) != QEL_PS_OK) {
      QelProxyLogMessage("Error attach sm_memory for %s to sm_connection.\n", kMemories[i].name);
      code = QEL_PS_E_MEMORY;
      break;
    }
  }
  if (code == QEL_PS_OK && QelSmConnectionStart(c->sm, priority) != QEL_PS_OK) {
    QelProxyLogMessage("Error starting thread for sm_connection.\n");
    code = QEL_PS_E_START;
  }
  c->current = c->requested = &c->states[0];
  if (code == QEL_PS_OK &&
      QelOsalThreadCreate(QelPsStatesProcessor, c, "QelProxyServer", &c->stateThread) != QEL_OSAL_OK) {
    c->stateThread = 0;
    QelProxyLogMessage("Error create thread for QelProxyServer task.\n");
    code = QEL_PS_E_START;
  }
  if (code != QEL_PS_OK) {
    // The caller keeps the socket to release: the connection lets it go
    // without releasing it.
    DetachAll(c);
    QelSmConnectionClose(c->sm);
    c->sm = nullptr;
    c->socket = 0;
  }
  return code;
}

// Does nothing on a connection that is not open, so the finalizer can call it in any case. It must
// not run on the state thread, which would then join itself.
void QelPsConnectionClose(QelPsConnection* c) {
  if (c == nullptr || c->sm == nullptr) return;
  // Shut down first: a send or read on it then fails at once, so a client
  // that went silent holds neither the state thread nor the receiver.
  QelOsalSocketRelease(c->socket);
  QelOsalEventSet(c->stopEvent);
  if (c->stateThread != 0) QelOsalThreadJoin(c->stateThread);
  c->stateThread = 0;
  // Only after the join: an earlier reset could hide the stop from the thread. The next open needs
  // the event clear, or its waits would end after one slice.
  QelOsalEventReset(c->stopEvent);
  DetachAll(c);
  QelSmConnectionClose(c->sm);
  c->sm = nullptr;
  c->socket = 0;
}

extern "C" {

uint32_t QelProxyControlSend(QelPsConnection* connection, uint32_t op, uint32_t value) {
  if (connection == nullptr) return QEL_PS_E_ARGUMENT;
  QelSmMemory* m = connection->memories[kPsControlOut];
  if (m == nullptr) return QEL_PS_E_NOT_ATTACHED;
  qel_sm::StoreWord(QelSmMemoryData(m), 0, op);
  qel_sm::StoreWord(QelSmMemoryData(m), 1, value);
  return QelSmMemorySet(m);
}

// A failure comes back as op 0 with the error code in value, so a caller has to look at op before
// it uses value.
QelProxyControl QelProxyControlReceive(QelPsConnection* connection, uint32_t timeout) {
  if (connection == nullptr || connection->memories[kPsControlIn] == nullptr) {
    return QelProxyControl{0, QEL_PS_E_ARGUMENT};
  }
  void* data = nullptr;
  const uint32_t code = QelPsWaitMemory(connection, connection->memories[kPsControlIn], timeout, &data);
  if (code != QEL_PS_OK) {
    return QelProxyControl{0, code == QEL_PS_E_TIMEOUT ? QEL_PS_E_CONTROL_TIMEOUT : QEL_PS_E_MEMORY};
  }
  // The client's op travels as a word but is read as its low byte.
  return QelProxyControl{qel_sm::LoadWord(data, 0) & 0xFFu, qel_sm::LoadWord(data, 1)};
}

// Takes at most one request per call. A failed or timed-out receive arrives here as op 0.
void QelProxyServerHandleRequest(QelPsConnection* connection, uint32_t timeout) {
  if (connection == nullptr || connection->states == nullptr) return;
  const QelProxyControl request = QelProxyControlReceive(connection, timeout);
  switch (request.op) {
    case QEL_PS_OP_ENTER_STATE:
      if (request.value < connection->stateCount) {
        QelPsState* state = &connection->states[request.value];
        QelProxyLogMessage("Requested \"%s\" state\n", state->name);
        // Only marks the change; entering the state is not done here, and no answer is sent on
        // this path. With current null the two pointers differ even if the client asks for the
        // state it is already in.
        connection->current = nullptr;
        connection->requested = state;
      } else {
        // A state number outside the table is refused with op 0 and value 0, and current and
        // requested stay as they were.
        QelProxyControlSend(connection, 0, 0);
      }
      break;
    case QEL_PS_OP_DESCRIPTION:
      AnswerDescription(connection, request.value);
      break;
    case QEL_PS_OP_RESOURCES:
      AnswerResources(connection, request.value);
      break;
    case QEL_PS_OP_WATCHDOG:
      connection->watchdog.store(request.value);
      QelProxyControlSend(connection, QEL_PS_OP_ANSWER, 0);
      break;
    case QEL_PS_OP_LOWER_BOUND:
      QelSmConnectionSetCommunicationLowerBound(connection->sm, request.value);
      QelProxyControlSend(connection, QEL_PS_OP_ANSWER, 0);
      break;
    case QEL_PS_OP_UPPER_BOUND:
      QelSmConnectionSetCommunicationUpperBound(connection->sm, request.value);
      QelProxyControlSend(connection, QEL_PS_OP_ANSWER, 0);
      break;
    default:
      break;  // not a request: no answer
  }
}

}  // extern "C"
