// The test objects' memory lock: skipped when ECATMRPC_TEST_NO_MLOCKALL is
// set (the test programs set it before any server thread starts).
#include <stdlib.h>

#include "rpc_memory_lock.h"

void EcatRpcLockMemory(const char* warning) {
  const char* off = getenv("ECATMRPC_TEST_NO_MLOCKALL");
  if (off != nullptr && off[0] != '\0') return;
  EcatRpcLockMemoryNow(warning);
}
