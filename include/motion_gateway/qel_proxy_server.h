/* The motion proxy server: a remote client connects over TCP, picks one of
 * the server's states (sets of block types the host allows), lists the
 * blocks it wants and then exchanges their inputs and outputs through
 * synchronised memories (qel_sm_memory.h).
 *
 * The host creates the server with its state configurations and a registry
 * (or none: the server then makes one of capacity 32 of its own), and starts
 * it on "tcp://<host>:<port>". The server listens on every interface (the
 * host part is not used), asks no credentials, and a new client always
 * replaces the one served: any host that reaches the port can take the
 * motion connection. The host program must limit who reaches the port (a
 * firewall, or a network only the controller and its client share).
 *
 * Threads: an accept thread per started server; per open connection the
 * memories' receiver and a state thread, which runs the states and answers
 * control requests while Idle. Create, Release, Start and Stop are called
 * from one host thread; Release only on a stopped server.
 *
 * Control records (memory 16 server to client, 15 client to server): u32 op,
 * u32 value, little-endian. 2 enter state <value> (answer {2, index} once
 * running, {0, code} when entering failed, {0, 0} for an index out of
 * range); 3 states description and 4 resources: value 0 asks the size
 * ({3 or 4, size}), value = size also sends the blob on memory 17 or 18;
 * 5 watchdog µs, 6 lower and 7 upper send bound µs ({1, 0}). Other ops are
 * ignored without answer. {1, 0} also tells that a state created its
 * block-list memory (20).
 *
 * A running state: on a periodic timer at the motion environment's cycle
 * time (1 ms when the registry holds no environment or its cycle time is 0;
 * a change takes effect at the next tick), each block is fed from the input
 * image (memory 3: u32 stop word, then the input records), run and read into
 * the output image (memory 4). A nonzero stop word ends the state. The
 * blocks run on the proxy's state thread, not on the host's motion cycle:
 * the axes the proxy creates carry the axis lock (createLock 1); an axis the
 * host created without the lock is not the proxy's to drive. A
 * "Communication processor" thread sends the outputs, takes the newest
 * input patch and forwards the process's message ring into memory 9
 * (records of 64-byte name, u32 code, u32 length and the data; zero behind
 * the last record; a record that cannot fit is skipped, never cut).
 *
 * Watchdog: when that thread has not completed a pass within the watchdog
 * time (op 5, default QEL_PS_WATCHDOG_US), for example because the client
 * stopped reading and a send blocks, the state ends and the master is taken
 * down through the release block of the plug-in for interface 1.5, only on
 * the registry's service named "ECATMQEL15". A master of the plug-in for
 * interface 2 is not released. A client that only stops writing trips no
 * watchdog: the blocks go on with the last inputs. */
#ifndef QEL_MOTION_GATEWAY_QEL_PROXY_SERVER_H
#define QEL_MOTION_GATEWAY_QEL_PROXY_SERVER_H

#include <stdint.h>

#include "motion_gateway/qel_ps_adapter.h"
#include "motion_gateway/qel_ps_result.h"
#include "motion_gateway/qel_sm_memory.h"

/* Memory ids of a connection. */
#define QEL_PS_MEM_CONTROL_SERVER_TO_CLIENT 16u
#define QEL_PS_MEM_CONTROL_CLIENT_TO_SERVER 15u
#define QEL_PS_MEM_FB_SIZES 19u
#define QEL_PS_MEM_SERVER_STATES 17u
#define QEL_PS_MEM_SERVER_RESOURCES 18u
#define QEL_PS_MEM_MESSAGE_BUFFER 9u
#define QEL_PS_MEM_FB_LIST 20u
#define QEL_PS_MEM_FB_INPUT 3u
#define QEL_PS_MEM_FB_OUTPUT 4u

/* Control ops. */
#define QEL_PS_OP_ANSWER 1u
#define QEL_PS_OP_ENTER_STATE 2u
#define QEL_PS_OP_DESCRIPTION 3u
#define QEL_PS_OP_RESOURCES 4u
#define QEL_PS_OP_WATCHDOG 5u
#define QEL_PS_OP_LOWER_BOUND 6u
#define QEL_PS_OP_UPPER_BOUND 7u

/* Bytes of a state's name, of a resource record, of a block-list entry. */
#define QEL_PS_STATE_NAME 64u
#define QEL_PS_RESOURCE_RECORD 136u
#define QEL_PS_FB_LIST_ENTRY 12u
/* Most blocks one list may name. */
#define QEL_PS_MAX_BLOCKS 16384u
/* Largest record a block of a host-made adapter (one whose sizes this
 * library does not know) may declare; bounds the images such blocks need. */
#define QEL_PS_FOREIGN_RECORD_MAX 4096u
/* Watchdog time of a new connection, µs. */
#define QEL_PS_WATCHDOG_US 100000u
/* Time-out of the Idle state's control receive, µs. */
#define QEL_PS_IDLE_TIMEOUT_US 10000u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QelProxyServer QelProxyServer;
typedef struct QelPsConnection QelPsConnection;
typedef struct QelPsState QelPsState;

/* A server state as the host describes it (92 bytes on the target). The
 * name need not end in a terminator. adapters lists adapterCount
 * descriptors; the first of a block type below QEL_PS_FB_TYPES wins. Any
 * function may be null; OnInitialize's result is not used. */
typedef struct QelPsStateConfig {
  char name[QEL_PS_STATE_NAME];
  const QelPsFbAdapter* const* adapters;
  uint32_t adapterCount;
  void* user;
  uint32_t (*OnInitialize)(void* user);
  void (*OnFinalize)(void* user, QelPsConnection* connection);
  void (*OnCycleBegin)(void* user);
  void (*OnCycleEnd)(void* user);
} QelPsStateConfig;

#if defined(__cplusplus) && UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(QelPsStateConfig) == 92, "state configuration on the target");
#endif

/* A control record; op is the record's low byte. */
typedef struct QelProxyControl {
  uint32_t op;
  uint32_t value;
} QelProxyControl;

/* ---- Server ---- */

/* Creates a server whose connections offer Idle and then the count states of
 * configurations (copied). registry null: one of capacity 32 is created and
 * owned. 1 for a null out or a nonzero count without configurations, 2 no
 * memory, 9 the registry cannot be created, else a connection's code (5 a
 * memory, 34 the stop event; each logged). Nothing is left on failure. */
QEL_PROXY_API uint32_t QelProxyServerCreate(QelProxyServer** server, const QelPsStateConfig* configurations,
                                            uint32_t count, QelRefRegistryEntity* registry);
/* Stops the server if started, frees everything (and the owned registry).
 * Null does nothing. */
QEL_PROXY_API void QelProxyServerRelease(QelProxyServer* server);
/* Listens on the port of address "tcp://<host>:<port>" (the port as %i
 * reads it, 1 to 65535) and starts the accept thread "QelPsAcceptProcessor".
 * 1 null or already started, 16 a bad address, 8 the socket cannot be
 * created or bound (the port is taken), 19 the thread cannot start. */
QEL_PROXY_API uint32_t QelProxyServerStart(QelProxyServer* server, const char* address, int32_t priority);
/* Closes the listening socket, joins the accept thread and closes the
 * connections (their sockets are shut down first, so a silent client does
 * not hold it). 1 for null; 0 also when not started. */
QEL_PROXY_API uint32_t QelProxyServerStop(QelProxyServer* server);

/* ---- Control records ---- */

/* Writes {op, value} into memory 16 and sends it; the send's result (1 for a
 * null connection, 8 when not open). */
QEL_PROXY_API uint32_t QelProxyControlSend(QelPsConnection* connection, uint32_t op, uint32_t value);
/* Waits up to timeout µs for a control record. On failure op is 0 and value
 * the code: 1 null connection, 3 time-out, 5 any other failure. */
QEL_PROXY_API QelProxyControl QelProxyControlReceive(QelPsConnection* connection, uint32_t timeout);
/* Receives one control record (up to timeout µs) and acts on it. */
QEL_PROXY_API void QelProxyServerHandleRequest(QelPsConnection* connection, uint32_t timeout);

/* ---- States ---- */

/* The built-in Idle state: no adapters; its finalisation handles one control
 * request (QEL_PS_IDLE_TIMEOUT_US). */
QEL_PROXY_API extern const QelPsStateConfig QelPsStateIdleCfg;
QEL_PROXY_API uint32_t QelPsStateIdleOnInitialize(void* user);
QEL_PROXY_API void QelPsStateIdleOnFinalize(void* user, QelPsConnection* connection);

/* Clears the state and takes the configuration. 1 for null arguments or a
 * nonzero adapter count without a list. */
QEL_PROXY_API uint32_t QelPsStateConfigure(QelPsState* state, const QelPsStateConfig* configuration);
/* Enters the state for the connection's client: reads the sizes (memory 19)
 * and, when a list is announced, creates memories 20, 3 and 4, takes the
 * block list and creates the blocks. 0 ready (also without blocks); 4 a list
 * or image size the state cannot take (the list is not a whole number of
 * entries or longer than QEL_PS_MAX_BLOCKS, an image larger than the list
 * can need, a record smaller than its adapter's, sums that do not meet the
 * images); 5 a memory failed or the list did not come within the watchdog
 * time; 2 no memory; 18 a block's create refused; 34 the event. What was
 * made stays for QelPsStateFinalize. */
QEL_PROXY_API uint32_t QelPsStateInitialize(QelPsState* state, QelPsConnection* connection);
/* Runs an entered state until its stop word, a communication failure, the
 * watchdog or the connection's close ends it (see the top of this file). */
QEL_PROXY_API void QelPsStateRun(QelPsState* state, QelPsConnection* connection);
/* Releases the blocks, memories and images of an entry and calls
 * OnFinalize. The configuration stays. */
QEL_PROXY_API void QelPsStateFinalize(QelPsState* state, QelPsConnection* connection);

#ifdef __cplusplus
}
#endif

#endif
