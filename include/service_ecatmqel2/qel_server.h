/* The plug-in's binding of the remote-access server library
 * "libecatmrpc.so" (libservice_ecatmqel2_core): its loader functions and
 * the server wrappers, each forwarding to the server function of the same
 * name ("QEL" for "Ecat") and giving 0x8004 while that name cannot be
 * bound. The library is opened by the first server call and closed only by
 * QELSharedLibraryFreeServerLibrary, which must not run while a server
 * wrapper runs. Every other function may run on any thread. */
#ifndef SERVICE_ECATMQEL2_QEL_SERVER_H
#define SERVICE_ECATMQEL2_QEL_SERVER_H

#include <stdint.h>

#include "service_ecatmqel2/qel_aux.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tagEcatDriver tagEcatDriver;
typedef uint8_t (*QelMasterServerCmdCallback)(uint16_t code);

/* Opens file into *library when that is null (immediate binding) and stores
 * symbol's address in *entry: 1 when *entry holds it, else 0 with
 * "Can't load rt library %s (error %s) \n" (the entry untouched, the next
 * call opens again) or "Can't get procedure %s address\n" on standard
 * output. The caller guards its two words against other threads. */
QEL2_API int32_t GetFunctionPtr(void** library, void** entry, const char* file, const char* symbol);
/* GetFunctionPtr with the plug-in's master library ("libecatmqel.so") or
 * server library ("libecatmrpc.so"); the plug-in's own library handles are
 * opened at most once at a time. */
QEL2_API int32_t QELSharedLibraryLoadMasterFunction(void** entry, const char* name);
QEL2_API int32_t QELSharedLibraryLoadRPCServerFunction(void** entry, const char* name);
/* Closes the server library when open and forgets the six server bindings,
 * so that the next server call opens and binds again: dlclose's result, 0
 * when nothing was open. */
QEL2_API int32_t QELSharedLibraryFreeServerLibrary(void);

/* EcatMasterServerCreate(server, reserved, 1, port, flag, master, null). */
QEL2_API uint32_t QELStartMasterServer(void** server, uint16_t reserved, uint32_t port, uint8_t flag,
                                       uint32_t master);
QEL2_API uint32_t QELStopMasterServer(void* server);
QEL2_API uint32_t QELMasterServerCreate(void** server, uint32_t reserved, uint32_t start, uint32_t port,
                                        uint8_t flag, uint32_t master, tagEcatDriver* driver);
QEL2_API uint32_t QELMasterServerStart(void* server);
QEL2_API uint32_t QELMasterServerStop(void* server);
QEL2_API uint32_t QELMasterServerDelete(void* server);
QEL2_API uint32_t QELMasterServerSetCmdCallback(void* server, QelMasterServerCmdCallback callback);

#ifdef __cplusplus
}
#endif

#endif
