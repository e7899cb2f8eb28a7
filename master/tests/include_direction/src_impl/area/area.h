#include "modules/m/src/m/m.h"
#include "osal/os.h"
