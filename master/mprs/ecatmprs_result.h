/* The master's result codes that the configuration parser uses. */
#ifndef ECATMPRS_RESULT_H
#define ECATMPRS_RESULT_H

#ifndef ECAT_E_NOMEMORY
#define ECAT_E_NOMEMORY 0x8001u /* "Memory limit(usually can not allocate new memory)" */
#endif

#endif
