// The names of the version-2 master that no client calls yet: each answers
// 0x8002, so that a client binding every name succeeds and a call shows up
// as a failure, never as a crash. Defined without parameters: the caller's
// arguments are ignored.
#include <ecatmqel/ecat_result.h>

extern "C" {
#define V2_CALL(name, ...)
#define V2_STUB(name, ...) \
  ECAT_API uint32_t name(void) { return ECAT_E_INVALIDARG; }
#include "ecatmqel_v2_names.inc"
#undef V2_STUB
#undef V2_CALL
}
