/* Allocation entry points of the master's OS layer. Declared here until the
 * OS-layer header is in the tree; define ECAT_OSAL_MEMORY_DECLARED where that
 * header is included first. */
#ifndef ECATMPRS_MEM_H
#define ECATMPRS_MEM_H

#include <stddef.h>

#ifndef ECAT_OSAL_MEMORY_DECLARED
#define ECAT_OSAL_MEMORY_DECLARED
#ifdef __cplusplus
extern "C" {
#endif
void* EcatMalloc(size_t size);
void* EcatRealloc(void* block, size_t size);
void EcatFree(void* block);
#ifdef __cplusplus
}
#endif
#endif

#endif
