// The master example's entry: INI text or file (null: the library's default),
// ENI file, adapter name and driver table (null: the master's built-in frame
// driver). 0 once Operational was reached and the variable was read.
#ifndef QEL_EXAMPLES_MASTER_HOST_H
#define QEL_EXAMPLES_MASTER_HOST_H

#include <ecatmqel/ecatmqel.h>

int RunMaster(const char* ini, const char* eni, const EcatDrvChar* adapter, tagEcatDriver* driver);

#endif
