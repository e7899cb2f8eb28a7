/* The master binding of the fieldbus service plug-in for master interface
 * 1.5 (libservice_ecatmqel15_core): the plug-in is never linked against the
 * master library. Each QEL function is bound, at its first call, to the
 * export of "libecatmqel.so" with "Ecat" in place of "QEL" and forwards to
 * it; a missing library or name gives 0x8004 (null for QELCreateEvent) and a
 * line on standard output, and the binding is tried again at the next call.
 *
 * The wrappers take the master's parameters exactly: their types are those
 * of the master's own declarations (include/ecatmqel/), taken with decltype,
 * so this header is C++. A few wrappers differ: they copy the process image
 * into the caller's buffer, or turn the master's asynchronous
 * object-dictionary and AoE requests into blocking calls (below).
 *
 * No lock: a first binding stores one word, and concurrent first calls store
 * the same address. QELMqelDestroy closes the library and must not run while
 * other threads call wrappers. */
#ifndef SERVICE_ECATMQEL15_QEL_BINDING_H
#define SERVICE_ECATMQEL15_QEL_BINDING_H

#include <stdint.h>

#include "ecatmqel/ecat_slaveod.h"
#include "ecatmqel/ecatmqel.h"
#include "ecatmrpc/ecatmrpc.h"

#include "service_ecatmqel15/qel_legacy_interface.h"

#define QEL15_API QEL_LEGACY_API

extern "C" {

#define QEL_DECLARE_FORWARD(name, count) QEL15_API decltype(::Ecat##name) QEL##name;
#define QEL_DECLARE_NOTHING(name)
QEL_MASTER_FUNCTIONS(QEL_DECLARE_FORWARD, QEL_DECLARE_NOTHING)
#undef QEL_DECLARE_FORWARD
#undef QEL_DECLARE_NOTHING

/* ---- Library handling ---- */

/* The 256-character name buffer holding "libecatmqel.so" (kept for callers;
 * the loader always opens that literal name). */
QEL15_API char* QELGetMasterModuleNamePtr(void);
/* Binds name into *entry (loading the library first when none is held): 1
 * when the entry now holds the address, 0 otherwise. */
QEL15_API int32_t QELGetFunctionPtr(void** entry, const char* name);
/* Binds every name still unbound, in the list's order: 0, or 0x8004 at the
 * first that cannot be bound (those before it stay bound). */
QEL15_API uint32_t QELMasterLoadAPI(void);
/* EcatMqelDestroy's result (0x8004 unbound); then the library is closed and
 * every entry cleared, so the next call loads and binds afresh. */
QEL15_API uint32_t QELMqelDestroy(void);

/* ---- Wrappers that differ from the master's function ---- */

/* Always 0x8004: nothing is bound or loaded. */
QEL15_API uint32_t QELStartDataLoggingEx(uint32_t master, uint8_t* buffer, uint32_t size, uint32_t flags);
/* 0x8002 null out; 0x8004 unbound; 0x8015 when the master gives no engine;
 * else 0 with the engine in *engine. */
QEL15_API uint32_t QELIniParserExCreate(EcatIniParserEx** engine);
/* 0 once the engine is destroyed; 0x8004 unbound. */
QEL15_API uint32_t QELIniParserExDestroy(EcatIniParserEx* engine);

/* Copies of the shadow image: 0x8004 unbound (before anything else), 0x8015
 * null buffer, 0x8002 a size other than the shadow's. */
QEL15_API uint32_t QELGetInputsShadow(uint32_t master, uint8_t* buffer, uint16_t size);
QEL15_API uint32_t QELGetOutputsShadow(uint32_t master, uint8_t* buffer, uint16_t size);
QEL15_API uint32_t QELGetInputsShadowDw(uint32_t master, uint8_t* buffer, uint32_t size);
QEL15_API uint32_t QELGetOutputsShadowDw(uint32_t master, uint8_t* buffer, uint32_t size);

/* ---- The remote-access server ("libecatmrpc.so", bound the same way) ---- */

/* EcatMasterServerCreate(server, reserved, 1, port, flag, master, none). */
QEL15_API uint32_t QELStartMasterServer(void** server, uint16_t reserved, uint32_t port, uint8_t flag,
                                        uint32_t master);
/* Each forwards to the server function of the same name ("QEL" for
 * "Ecat"); 0x8004 unbound. */
QEL15_API decltype(::EcatMasterServerCreate) QELMasterServerCreate;
QEL15_API decltype(::EcatMasterServerStart) QELMasterServerStart;
QEL15_API decltype(::EcatMasterServerStop) QELMasterServerStop;
QEL15_API decltype(::EcatMasterServerDelete) QELMasterServerDelete;
QEL15_API decltype(::EcatMasterServerSetCmdCallback) QELMasterServerSetCmdCallback;
QEL15_API decltype(::EcatStopMasterServer) QELStopMasterServer;

}  // extern "C"

#endif
