/* The plug-in's binding of the version-2 master library, opened by name as
 * "libecatmqel.so" (libservice_ecatmqel2_core). Every master function is
 * reached through its wrapper, named "QEL" and the export name without
 * "Ecat" (EcatGetSlavePIInputsInfoAll and ...OutputsInfoAll have the
 * wrappers QELMasterGetSlaveInputsInfoAll and ...OutputsInfoAll). A wrapper
 * binds its name at first use, gives 0x8004 (null for a pointer result)
 * while the name cannot be bound, and otherwise forwards its arguments and
 * the result unchanged. Bound entries are never cleared and the library is
 * never closed: a process serves one master interface, and with this
 * system's master under the file name (interface 1.5) QELMasterLoadAPI
 * fails.
 *
 * Prototypes: a name the plug-in calls has the version-2 declaration of
 * ecatmqel_v2.h. The wrapper of a name it does not call is a tail jump
 * through its entry (qel2_forward.cpp): it forwards whatever it is given,
 * any number and kind of arguments, and the master's result, unchanged; it
 * is declared below without parameters only so that the name exists for
 * C++, and a caller calls it with the master's own prototype (a pointer of
 * that type to the exported name, as a host that looks it up does).
 *
 * The wrappers of the legacy names, bound from the same library, are
 * declared apart in qel_legacy.h.
 *
 * Threads: any wrapper may run on any thread; a first binding takes one
 * lock, a bound call none. */
#ifndef SERVICE_ECATMQEL2_QEL_BINDING_H
#define SERVICE_ECATMQEL2_QEL_BINDING_H

#include <stdint.h>

#include <ecatmqel_v2/ecatmqel_v2.h>

#include "service_ecatmqel2/qel_aux.h"
#include "service_ecatmqel2/qel_server.h"

extern "C" {

/* Binds "EcatMqelInit", "EcatMqelDestroy" and the other 248 eagerly bound
 * names in the list's order, skipping those already bound: 0, or 0x8004 at
 * the first name that stays unbound (the names after it as they were). The
 * eleven names bound at first use are not touched. */
QEL2_API uint32_t QELMasterLoadAPI(void);

/* ---- Texts and printouts that ask the master (standard output). ---- */

/* The master's text of code, or "Unknown" when the master gives none. In
 * the calling thread's 256-byte buffer, valid until its next call. */
QEL2_API const char* QELAUXGetErrorDescription(uint32_t code);
/* The same into destination (size bytes, at most size - 1 characters and
 * the NUL); returns destination (unchanged for a null one or size 0). */
QEL2_API char* QELGetErrorDescription(uint32_t code, char* destination, uint32_t size);
/* Prints "\t Master version a.b.c.d\r\n": 0, or the master's failure. */
QEL2_API uint32_t QELAUXPrintMasterVersion(void);
/* Prints the master's adapters, "*" marking the one at index, and copies
 * its name with the NUL to destination: 0; 0x8001 out of memory, 0x8002 no
 * such adapter, 0x8027 destination too small, or the master's failure. */
QEL2_API uint32_t QELAUXGetAdapterName(uint32_t master, uint32_t index, char* destination, uint32_t size);
/* Prints a process-image variable's name, location, bit offset and size,
 * data type and owner: the result of the last console call. */
QEL2_API int QELAUXPrintProcessImageVariableInfo(EcatV2PiVariableHandle variable);
/* The processing callback of an event handler that has none: prints the
 * handler's last event as "%5lu: <severity>: <description>\n", numbered
 * from 1; the console call's result, or the master's failure. For one event
 * processor at a time (its text and count are shared). */
QEL2_API uint32_t DefaultEventTracer_Processing(void* loop, uint32_t handler, uint32_t master);

/* ---- The wrappers, in the list's order. ---- */

#define V2_CALL(name, wrapper, count) QEL2_API decltype(::name) QEL##wrapper;
#define V2_STUB(name, wrapper) QEL2_API uint32_t QEL##wrapper(void);
#include "ecatmqel_v2_names.inc"
#undef V2_CALL
#undef V2_STUB

}  // extern "C"

#endif
