// The proxy server's records, shared by the server, connection and state
// sources, the tests and the fuzz target.
//
// A connection's fields other than the watchdog are written by the host's
// thread (initialise, finalise) and the accept thread (open, close) while no
// state thread runs, and read and written by its state thread while it runs;
// the watchdog is also set by control requests and read by a running state.
#pragma once

#include <atomic>
#include <cstdint>

#include "host_os/qel_osal.h"
#include "motion_gateway/qel_proxy_server.h"

struct QelPsBlock {
  std::uint32_t type;
  bool created;  // its adapter made handle
  void* handle;
};

struct QelPsState {
  const QelPsFbAdapter* adapters[QEL_PS_FB_TYPES];  // by block type
  QelPsBlock* blocks;
  QelSmMemory* listMemory;
  QelSmMemory* inputMemory;
  QelSmMemory* outputMemory;
  std::uint32_t blockCount;
  std::uint32_t* inputOffsets;
  std::uint32_t* outputOffsets;
  QelPsStateConfig config;
  char name[QEL_PS_STATE_NAME + 1];  // the configuration's name, terminated
  std::uint8_t* outputImage;
  std::uint32_t outputSize;
  void* outputData;
  std::uint8_t* inputImage;
  std::uint32_t inputSize;
  void* inputData;  // none until the first delivery
  QelOsalHandle sendReceiveEvent;  // manual reset: set while the communication thread has the images
  std::atomic<std::uint32_t> communicationResult;
  QelOsalHandle communicationThread;
  std::atomic<bool> running;
  QelPsConnection* connection;  // of the entry, for the communication thread
  std::uint32_t messagesUsed;   // bytes of records waiting in the message memory
  QelOsalHandle timer;          // the run's periodic event
};

// The six memories of a connection in their order of creation.
enum QelPsMemoryIndex : std::uint32_t {
  kPsControlOut,
  kPsControlIn,
  kPsSizes,
  kPsStates,
  kPsResources,
  kPsMessages,
  kPsMemoryCount
};

struct QelPsConnection {
  QelSmConnection* sm;  // none while closed
  QelSmMemory* memories[kPsMemoryCount];
  QelPsState* states;  // Idle, then the host's
  std::uint32_t stateCount;
  QelPsState* current;  // null once a switch was requested
  QelPsState* requested;
  QelRefRegistryEntity* registry;
  std::uint8_t* description;
  std::uint32_t descriptionSize;
  std::atomic<std::uint32_t> watchdog;
  QelOsalHandle socket;
  QelOsalHandle stateThread;
  QelOsalHandle stopEvent;
  // Messages the communication thread skipped because their record would
  // not fit the message memory (none while the ring caps its payloads).
  std::atomic<std::uint32_t> skippedMessages;
};

constexpr std::uint32_t kPsConnections = 3;

struct QelProxyServer {
  QelPsConnection connections[kPsConnections];  // only #0 is ever opened
  QelRefRegistryEntity* registry;
  bool ownsRegistry;
  QelOsalHandle listener;
  std::int32_t priority;
  QelOsalHandle acceptThread;  // 0 while stopped
};

// Connection life (server-internal).
std::uint32_t QelPsConnectionInitialize(QelPsConnection* connection, const QelPsStateConfig* configurations,
                                        std::uint32_t count, QelRefRegistryEntity* registry);
std::uint32_t QelPsConnectionOpen(QelPsConnection* connection, QelOsalHandle socket, std::int32_t priority);
void QelPsConnectionClose(QelPsConnection* connection);
void QelPsConnectionFinalize(QelPsConnection* connection);

// Waits up to timeout µs for new data on a receiving memory, in slices that
// look at the connection's stop event: a close never waits for a client's
// time-out. The codes of QelSmMemoryGet; 15 also when the stop event is set.
std::uint32_t QelPsWaitMemory(QelPsConnection* connection, QelSmMemory* memory, std::uint32_t timeout, void** data);

// The communication thread of a running state.
void QelPsCommunicationProcessor(void* state);
// Moves what the process's message ring holds into the message memory
// (id 9), sending it when full or when the ring is drained.
void QelPsForwardMessages(QelPsState* state, QelPsConnection* connection);

// The state thread of a connection.
void QelPsStatesProcessor(void* connection);
