/* libecatmrpc: makes one EtherCAT master reachable over the network. Remote
 * tools send RPC requests over TCP; the server runs them one at a time on
 * its job thread against the master it serves (given by the host, or
 * created, brought up and owned by the server). The server loads the
 * master library "libecatmqel.so" by name.
 *
 * SECURITY: the RPC protocol has no authentication. Anyone who reaches the
 * port can drive the master (and the machine's axes). Run the server on
 * trusted networks only, and restrict it:
 *  - key RpcBindAddress in section "QELMasterRPC" of the master's INI binds
 *    the listener and the gateway to one local IPv4 address (127.0.0.1: this
 *    machine only); absent or empty: every local address, and the start
 *    prints "Warning: remote-access server on <address>:<port> accepts
 *    unauthenticated clients" to stderr for any bind outside 127.0.0.0/8;
 *  - the command callback (EcatMasterServerSetCmdCallback) refuses commands
 *    by code (answered 0x8201);
 *  - key ProcessTaskList in section "QELMasterRPC" lists the task libraries a
 *    client may start (code 45). Several entries must be quoted, as in
 *    ProcessTaskList="/opt/tasks/a.so;/opt/tasks/b.so": unquoted, the value
 *    ends at the first ';'. A list of 512 characters or more fails the start
 *    with 0x8027 and a line on stderr (the master's field would cut it).
 *
 * Bounds on what clients can hold: at most 32 RPC connections and 16
 * gateway TCP streams; a connection that sent no complete command (a stream
 * no bytes) for the idle time (60 s, or key RpcIdleTimeout in seconds of
 * section "QELMasterRPC") is closed, and a new client past the cap takes the
 * place of the longest idle one (none idle: it is closed at once); TCP
 * keep-alive finds a dead peer in about two minutes. Requests held (frames
 * from their header on, commands waiting) stay within 64 MiB for all
 * connections and answers unsent within 64 MiB for all and 4 MiB per
 * connection, each connection having 256 KiB of each beyond the pools; a
 * connection over them is not read and its commands wait until its client
 * reads; a frame above 64 MiB closes its connection. Resident memory for
 * clients stays under 128 MiB plus 0.7 MiB per connection. Commands run in
 * turn across connections. A server-built array is at most what the master
 * filled (none after a failed call; code 127 refuses lengths above 4 MiB in
 * all with 0x8002). Wrong user or password guesses (codes 103, 104, 113,
 * answered 0x8202) hold the next checks from the guessing address back 50
 * ms, doubling to 3.2 s, over all its connections; the check runs beside
 * the command thread.
 *
 * Handles are the library's own; a null or unknown handle answers 0x8002.
 * Results: 0 success, bit 15 set a failure (the master's codes). */
#ifndef ECATMRPC_ECATMRPC_H
#define ECATMRPC_ECATMRPC_H

#include <stdint.h>

#include "ecatmqel/ecat_driver.h"

#define ECATMRPC_API __attribute__((visibility("default")))

/* The host's filter: the command code; 0 refuses the command. */
typedef uint8_t (*EcatMasterServerCmdCallback)(uint16_t code);

#ifdef __cplusplus
extern "C" {
#endif

/* *server := a new server for master (0: the server creates its own and
 * connects it with driver, null: the master's built-in one) on TCP port
 * port (the next free one of 1000 when busy; 0: no listener) with the
 * mailbox gateway on its default port when overUdp is not 0. start 1
 * starts it at once. 0x8002 for a null out or reserved not 0; with start 1
 * the start's failure (then no server is made): the own master's creation
 * failure, 0x8002 for an unparsable RpcBindAddress, 0x8027 for a
 * ProcessTaskList too long, 0x8001, 0x8030, or 0x8205 when no port can be
 * opened. */
ECATMRPC_API uint32_t EcatMasterServerCreate(void** server, uint32_t reserved, uint32_t start, uint32_t port,
                                             uint8_t overUdp, uint32_t master, tagEcatDriver* driver);
/* The same with the gateway's port (0: no gateway). */
ECATMRPC_API uint32_t EcatMasterServerCreateEx(void** server, uint32_t reserved, uint32_t start, uint32_t port,
                                               uint32_t gatewayPort, uint32_t master, tagEcatDriver* driver);
/* Starts the service and its job thread: 0x8041 when started; the start's
 * failures as above, leaving it not started. */
ECATMRPC_API uint32_t EcatMasterServerStart(void* server);
/* Stops the own master (a given master keeps running), the service and the
 * job thread. 0. */
ECATMRPC_API uint32_t EcatMasterServerStop(void* server);
/* Stops and destroys the server. */
ECATMRPC_API uint32_t EcatMasterServerDelete(void* server);
ECATMRPC_API uint32_t EcatStopMasterServer(void* server);
ECATMRPC_API uint32_t EcatMasterServerSetCmdCallback(void* server, EcatMasterServerCmdCallback callback);
/* flag 1 starts the task of the task library name on the served master, 0
 * stops it. */
ECATMRPC_API uint32_t EcatMasterServerStartTask(void* server, uint8_t flag, const char* name);

#ifdef __cplusplus
}

/* EcatMasterServerCreate(server, reserved, 1, port, overUdp, master, null). */
ECATMRPC_API uint32_t EcatStartMasterServer(void** server, uint16_t reserved, uint32_t port, uint8_t overUdp,
                                            uint32_t master);
#endif

#endif
