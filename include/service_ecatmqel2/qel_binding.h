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
 * ecatmqel_v2.h; a name it does not call yet has the stand-in's chosen form,
 * no parameters and a 32-bit result, until a caller needs it.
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

#define V2_CALL(name, wrapper, count) QEL2_API decltype(::name) QEL##wrapper;
#define V2_STUB(name, wrapper) QEL2_API uint32_t QEL##wrapper(void);
#include "ecatmqel_v2_names.inc"
#undef V2_CALL
#undef V2_STUB

}  // extern "C"

#endif
