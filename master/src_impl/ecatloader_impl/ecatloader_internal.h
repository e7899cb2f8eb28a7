/* Between the loader's driver (ecatloader.cpp) and its section callbacks
 * (ecatloader_sections.cpp). */
#ifndef ECAT_SRC_IMPL_ECATLOADER_INTERNAL_H
#define ECAT_SRC_IMPL_ECATLOADER_INTERNAL_H

#include <stdint.h>

#include "mprs/include/ecatmprs/ecatxml.h"
#include "src_impl/ecatloader_impl/ecatloader.h"

/* Every section callback, the reports and the element observer of the
 * cache filter. */
void EcatLoaderRegisterCallbacks(EcatXmlParser* parser);
/* Only the observer: the sections build nothing more (a discarded load). */
void EcatLoaderUnregisterSections(EcatXmlParser* parser);
/* Destroys the objects of sections left open (their owners never took
 * them). */
void EcatLoaderDestroyOpen(EcatLoaderParseData* data);
/* A master event when the master has an object with an event handler. */
void EcatLoaderRaise(EcatMaster* master, uint32_t code, long a1, long a2);

#endif
