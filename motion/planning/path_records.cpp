// Compiles the layout checks of the path point records into every build of
// the library, with or without its tests.
#include "motion_engine/axo_move_point.h"
#include "planning/axom_target.h"
