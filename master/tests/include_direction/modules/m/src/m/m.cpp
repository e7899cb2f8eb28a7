#include "m.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"
/* wrong: a module takes a runtime part. */
#include "src_impl/area/area.h"
