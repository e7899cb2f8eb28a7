#include "common/util.h"
#include "ecatmqel/ecat_result.h"
