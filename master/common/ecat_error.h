/* Text table of the master's result codes. */
#ifndef ECAT_COMMON_ECAT_ERROR_H
#define ECAT_COMMON_ECAT_ERROR_H

#include <stdint.h>

#include "ecatmqel/ecat_result.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The constant text of code: its own row, else "Internal Error" for
 * 0x9000..0x9FFF and "Unknown" for the rest. Never null, takes no lock. */
const char* EcatErrorGetErrorMessage(uint32_t code);

#ifdef __cplusplus
}
#endif

#endif
