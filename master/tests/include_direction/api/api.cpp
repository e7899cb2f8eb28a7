#include "src_impl/area/area.h"
#include "src_impl/ecatmaster_impl/ecatmaster.h"
