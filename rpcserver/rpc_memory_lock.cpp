// The library's memory lock: always taken.
#include "rpc_memory_lock.h"

void EcatRpcLockMemory(const char* warning) { EcatRpcLockMemoryNow(warning); }
