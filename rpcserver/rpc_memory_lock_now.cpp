// The memory lock of the server's threads (rpc_memory_lock.h).
#include <stdio.h>
#include <sys/mman.h>

#include "rpc_memory_lock.h"

void EcatRpcLockMemoryNow(const char* warning) {
  if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
    fputs(warning, stdout);
    fflush(stdout);
  }
}
