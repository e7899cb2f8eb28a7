#include "osal/os.h"
