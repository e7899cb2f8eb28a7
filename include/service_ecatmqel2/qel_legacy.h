/* The plug-in's legacy wrappers (libservice_ecatmqel2_core): the master
 * functions of interface 1.5 that the plug-in for interface 2 binds from the
 * same "libecatmqel.so" as its version-2 names. Each is bound at its first
 * call through QELSharedLibraryLoadMasterFunction, gives 0x8004 (null for
 * QELCreateEvent and QELIniParserExCreate, 0 for QELIniParserExDestroy)
 * while its name cannot be bound, prints what the loader prints, and tries
 * again at the next call; bound, it forwards its arguments and the result
 * unchanged. There is no eager binder for these names, and nothing unloads
 * the library.
 *
 * The wrappers' parameters are those of this system's master declarations
 * (include/ecatmqel/), which clash with the version-2 declarations of
 * qel_binding.h: a source file includes one of the two headers.
 *
 * Besides the forwarding wrappers, the copies of the process image and the
 * blocking object-dictionary and AoE requests of qel_legacy_interface.h are
 * defined here as in the plug-in for interface 1.5; the four shadow
 * wrappers, unlike there, forward the master's own parameters and copy
 * nothing. */
#ifndef SERVICE_ECATMQEL2_QEL_LEGACY_H
#define SERVICE_ECATMQEL2_QEL_LEGACY_H

#include <stdint.h>

#include "service_ecatmqel15/qel_legacy_interface.h"
#include "service_ecatmqel2/qel_server.h"

#include "service_ecatmqel2/qel_legacy_names.h"

extern "C" {

#define QEL2_DECLARE_FORWARD(name, count) QEL_LEGACY_API decltype(::Ecat##name) QEL##name;
#define QEL2_DECLARE_API(name, count) QEL_LEGACY_API decltype(::ApiEcat##name) QELApiEcat##name;
#define QEL2_DECLARE_BARE(name) QEL_LEGACY_API uint32_t QEL##name(void);
#define QEL2_DECLARE_NOTHING(...)
QEL_MASTER_FUNCTIONS_MARKED(QEL2_DECLARE_NOTHING, QEL2_DECLARE_NOTHING, QEL2_DECLARE_FORWARD, QEL2_DECLARE_NOTHING)
QEL2_LEGACY_ONLY(QEL2_DECLARE_FORWARD, QEL2_DECLARE_API, QEL2_DECLARE_BARE)
#undef QEL2_DECLARE_FORWARD
#undef QEL2_DECLARE_API
#undef QEL2_DECLARE_BARE
#undef QEL2_DECLARE_NOTHING

/* Forward the master's own parameters unchanged (no size check, no copy). */
QEL_LEGACY_API decltype(::EcatGetInputsShadow) QELGetInputsShadow;
QEL_LEGACY_API decltype(::EcatGetOutputsShadow) QELGetOutputsShadow;
QEL_LEGACY_API decltype(::EcatGetInputsShadowDw) QELGetInputsShadowDw;
QEL_LEGACY_API decltype(::EcatGetOutputsShadowDw) QELGetOutputsShadowDw;

/* The master's new engine, or null (also while the name cannot be bound). */
QEL_LEGACY_API EcatIniParserEx* QELIniParserExCreate(void);
/* The master's result; 0 while the name cannot be bound. */
QEL_LEGACY_API uint32_t QELIniParserExDestroy(EcatIniParserEx* engine);

}  // extern "C"

#endif
