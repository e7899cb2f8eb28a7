// Every version-2 and legacy name of the recording master library, weak:
// each notes its call and gives the hash of its name, whatever it is given.
// The legacy list comes with this system's master declarations, so those
// definitions take their export names by label.
#include "em2_forward_rows.h"
#include "service_ecatmqel15/qel_legacy_interface.h"
#include "service_ecatmqel2/qel_legacy_names.h"

void Em2ForwardNote(const char* name);

#define EM2_GENERIC(symbol)        \
  {                                \
    Em2ForwardNote(symbol);        \
    return em2fwd::Marker(symbol); \
  }
#define EM2_WEAK(label, symbol)                                                                         \
  extern "C" __attribute__((weak, visibility("default"))) uint32_t Em2Generic_##label(void) __asm__(symbol); \
  uint32_t Em2Generic_##label(void) EM2_GENERIC(symbol)

#define V2_CALL(name, ...) EM2_WEAK(name, #name)
#define V2_STUB(name, ...) EM2_WEAK(name, #name)
#include "ecatmqel_v2_names.inc"
#undef V2_CALL
#undef V2_STUB

#define EM2_LEGACY(name, ...) EM2_WEAK(Ecat##name, "Ecat" #name)
#define EM2_LEGACY_API(name, ...) EM2_WEAK(ApiEcat##name, "ApiEcat" #name)
#define EM2_NONE(...)
QEL_MASTER_FUNCTIONS_MARKED(EM2_NONE, EM2_NONE, EM2_LEGACY, EM2_LEGACY)
QEL2_LEGACY_ONLY(EM2_LEGACY, EM2_LEGACY_API, EM2_LEGACY)
