/* wrong: the master header pulls in a runtime part. */
#include "src_impl/area/area.h"
#include "modules/m/src/m/m.h"
