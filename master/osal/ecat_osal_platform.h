/* Platform services of the OS layer: crash handler, about record, CPU load
 * and product name. Exported with these names, like the rest of the OS layer. */
#ifndef ECAT_OSAL_PLATFORM_H
#define ECAT_OSAL_PLATFORM_H

#include <stdint.h>

#include "ecat_osal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Installs the SIGSEGV handler that prints a stack trace to standard error
 * and exits with status 255. 1, or 0 after perror("sigaction"). The library
 * never installs it itself. */
ECAT_OSAL_API int32_t setup_sigsegv(void);

/* The about record as one line of XML. masterName null stands for
 * "QELMaster". 0x8015 null size or buffer; *size 0 asks for the size (1024);
 * 0x8027 when the record does not fit, else *size becomes its length. */
ECAT_OSAL_API uint32_t EcatOSALMasterAbout(const char* masterName, char* buffer, uint32_t* size);

/* CPU load of the process in per mille since the previous call; 0 on the
 * first call. */
ECAT_OSAL_API uint32_t EcatOSALMasterGetCpuLoad(void);

/* The product name of this build (at most 19 characters). 0x8015 null size;
 * 0x8027 with *size 20 for a size below 20; a null buffer writes nothing. */
ECAT_OSAL_API uint32_t EcatMasterGetProductName(char* buffer, uint32_t* size);

#ifdef __cplusplus
}
#endif

#endif
