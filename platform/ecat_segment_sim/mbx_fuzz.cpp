// A mailbox server from arbitrary messages and message sequences: no crash,
// no access outside a buffer, only answers a slave may give (mbx_fuzz.h).
// Built once per server, MBX_FUZZ_TYPE naming the mailbox type it aims at.
#include "mbx_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return ecatsim::mbxfuzz::Run(MBX_FUZZ_TYPE, data, size);
}
