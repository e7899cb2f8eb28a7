/* wrong: the OS layer reaches up into common. */
#include "common/util.h"
