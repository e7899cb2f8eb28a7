// Result codes of the motion core: 0 success, otherwise the number of what
// went wrong.
//
// The codes of the motion kernel are one list of names, values and texts
// below: the constants come from it, and so do the texts of the host's
// AXO_ErrorDescription stand-in. Several codes carry two meanings (a kit
// result mapped onto a kernel code, Part of one operation and another); their
// text names both.
#pragma once

#include <cstdint>

// Gives each outcome of the motion core one 32-bit number that functions return and block records
// carry in `ErrorID`. A single macro list holds name, number and text together; whoever expands it
// passes a macro that picks the parts it needs, and here that yields typed constants. The alias is
// a plain unsigned integer, so the compiler accepts numbers outside the list too. Its width is
// part of the record layouts: in the Reset record `ErrorID` at offset 8 puts `Run` at 12, and a
// 64-bit type would move `Run` to 16 and fail the layout assertion.
typedef std::uint32_t AXO_Result;

// X(name, value, text), sorted by value.
#define AXO_RESULT_CODES(X) \
  X(AXO_OK, 0u, "No error") \
  /* Shared by every operation. */ \
  X(AXO_E_NULL_ARGUMENT, 257u, "Null argument") \
  X(AXO_E_NO_MEMORY, 258u, "Out of memory") \
  X(AXO_E_NOT_IN_REGISTRY, 259u, "Object not attached to or not found in the registry") \
  /* Axes, commands and the trajectory generator kit. */ \
  X(AXO_E_POSITION_LIMIT, 260u, "Software position limit reached") \
  X(AXO_E_MASTER_AXIS_STATE, 261u, "Master axis is not in a usable state") \
  X(AXO_E_BLEND_BUFFER_MODE, 262u, "Buffer mode of a blend is not 2 to 5") \
  X(AXO_E_TRANSITION_MODE, 263u, "Transition mode is above 5") \
  X(AXO_E_SLAVE_AXIS_STATE, 264u, "Slave axis is not in a usable state") \
  X(AXO_E_AXIS_NOT_IDLE, 265u, "Axis is neither StandStill nor Disabled") \
  X(AXO_E_AXIS_IS_MASTER, 266u, "Axis is the master of another axis") \
  X(AXO_E_COMMAND_STATE, 267u, "Command state the block does not expect") \
  X(AXO_E_NO_COMMAND_SLOT, 268u, "No free command slot in the command buffer") \
  X(AXO_E_COMMAND_NOT_ACTIVE, 269u, "Command is released or in error") \
  X(AXO_E_UNKNOWN_COMMAND_STATE, 270u, "Command state outside the block's table") \
  X(AXO_E_GROUP_STATE, 271u, "Axes group is neither Disabled nor Standby") \
  X(AXO_E_KIT_NO_SOLUTION, 272u, "Trajectory generator found no solution") \
  X(AXO_E_POSITION_LAG, 273u, "Position lag above its limit, or trajectory synchronisation failed") \
  X(AXO_E_KIT_DOF_COUNT, 275u, "Trajectory generator: numbers of degrees of freedom differ") \
  X(AXO_E_KIT_PHASE_SYNC, 276u, "Trajectory generator: phase synchronisation impossible") \
  X(AXO_E_KIT_EXECUTION_TIME, 277u, "Trajectory generator: execution time too long") \
  X(AXO_E_KIT_SAMPLE_TIME, 278u, "Trajectory generator: sample time out of range") \
  X(AXO_E_NO_CIRCLE, 279u, "Points give no circle") \
  X(AXO_E_RADIUS_TOO_SMALL, 282u, "Circle radius too small") \
  X(AXO_E_ENV_REFUSED, 283u, "The motion environment refused the axis or group") \
  X(AXO_E_DYNAMICS_LIMIT, 284u, "Set-point exceeds the velocity, acceleration or jerk limit") \
  X(AXO_E_DEVIATION_EXCESS, 292u, "Planned motion leaves the allowed deviation") \
  X(AXO_E_OVERSHOOT, 296u, "Planned motion overshoots its target") \
  X(AXO_E_ARRIVAL_CYCLES, 297u, "Trajectory cannot last exactly the requested cycles") \
  X(AXO_E_OPTIMISER_SETTINGS, 293u, "Corner optimiser has no settings") \
  X(AXO_E_NOT_ON_ARCS, 298u, "Blend arc does not touch both arcs") \
  X(AXO_E_CORNER_DISTANCE, 307u, "Optimised corner distance larger than requested") \
  X(AXO_E_OPTIMISER_ID, 308u, "Unknown corner optimisation result") \
  X(AXO_E_NOT_SUPPORTED, 309u, "Not supported") \
  X(AXO_E_UNEXPECTED, 310u, "Unexpected value or result") \
  X(AXO_E_OPTIMISED_TARGETS, 320u, "Unexpected number of optimised targets") \
  X(AXO_E_CONSTRAINT_DIMENSIONS, 321u, "Dimensions not supported for circular limits") \
  X(AXO_E_CAM_APPEND, 322u, "Cam segment cannot be appended, or the table cannot be evaluated there") \
  X(AXO_E_FORWARD_TRANSFORM, 326u, "Forward transformation of the group failed") \
  X(AXO_E_INVERSE_TRANSFORM, 327u, "Inverse transformation of the group failed") \
  X(AXO_E_PROBE_BUSY, 328u, "Touch probe of the axis is in use") \
  X(AXO_E_PROBE_CONTROL, 329u, "Drive failed the touch-probe control transfer") \
  X(AXO_E_PROBE_LATCH, 336u, "Drive failed the touch-probe latch transfer") \
  X(AXO_E_PROBE_WINDOW_EMPTY, 337u, "Touch-probe window is empty") \
  X(AXO_E_PROBE_WINDOW_ORDER, 338u, "Touch-probe window ends below its start on an axis that is not modulo") \
  X(AXO_E_DIRECTIONS_DIFFER, 339u, "Directions differ at a seam without blending") \
  X(AXO_E_POWER_OWNED, 340u, "Another power block owns the axis") \
  X(AXO_E_SAME_AXIS, 341u, "Master and slave name the same axis") \
  X(AXO_E_GEAR_RATIO, 342u, "Gear ratio with a zero denominator, or with no non-zero numerator") \
  X(AXO_E_ABSORBER_FAILED, 344u, "The command that absorbed this one failed") \
  /* Cam tables. */ \
  X(AXO_E_MASTER_ACCELERATING, 345u, "Master accelerates while the slave ramps, or the gear update failed") \
  X(AXO_E_SLAVE_MOVING, 346u, "Slave moves while it waits at its sync position") \
  X(AXO_E_LINK_REFUSED, 347u, "The environment refused to link master and slave") \
  X(AXO_E_MASTER_MOVING, 350u, "Master moves while the slave is positioned to it") \
  X(AXO_E_MODULO_MIXED, 351u, "One axis is modulo and the other is not") \
  X(AXO_E_PERIOD_MISMATCH, 352u, "Modulo period is not the ratio or a whole multiple of the cam period") \
  X(AXO_E_SYNC_MISMATCH, 353u, "Sync positions do not correspond, or the cam does not fit the belt period") \
  X(AXO_E_SYNC_RANGE, 354u, "Sync position outside its axis's modulo range") \
  X(AXO_E_CAM_RISE, 355u, "Slave belt is not a whole multiple of the cam's rise, or its range exceeds the rise") \
  X(AXO_E_CAM_SEGMENT, 357u, "Cam segment of another type, of a bad length or with values that are not finite") \
  X(AXO_E_CAM_VERSION, 358u, "Cam table format version not supported") \
  X(AXO_E_CAM_POINT_COUNT, 359u, "Number of cam master positions below 2 or too large for the image") \
  X(AXO_E_CAM_MASTER_ORDER, 360u, "Cam master positions not finite and strictly increasing") \
  X(AXO_E_CAM_SEGMENT_BOUNDS, 361u, "Cam segment runs past the end of the image") \
  X(AXO_E_CAM_SELECTED_NOT_FOUND, 363u, "Handle names no selected cam table") \
  X(AXO_E_CAM_TABLE_NOT_FOUND, 364u, "Handle names no cam table") \
  X(AXO_E_PATH_IN_USE, 368u, "Path is in use by a running MovePath") \
  X(AXO_E_PATH_FULL, 369u, "Path is full, or the source path does not fit") \
  X(AXO_E_NO_PATH, 370u, "Handle names no path") \
  X(AXO_E_PARAMETER_READ_ONLY, 400u, "Parameter is read-only") \
  X(AXO_E_PARAMETER_UNSUPPORTED, 401u, "Parameter is not supported") \
  X(AXO_E_LAG_LIMIT_MISSING, 402u, "Lag monitoring needs a lag limit above 0") \
  X(AXO_E_WINDOW_SIZE_MISSING, 403u, "In-position window needs a size") \
  X(AXO_E_MODULO_RANGE, 404u, "Modulo range out of order") \
  X(AXO_E_SOFT_LIMITS_ORDER, 405u, "Software limits out of order") \
  X(AXO_E_NO_VELOCITY_FOUND, 416u, "No usable velocity found") \
  X(AXO_E_STARTS_BACKWARDS, 417u, "Move starts backwards along the segment") \
  X(AXO_E_SEAM_SPEED_ZERO, 419u, "Velocity at the seam is zero") \
  X(AXO_E_CANNOT_SETTLE, 420u, "End velocity cannot be reached within the segment") \
  X(AXO_E_CANNOT_ADVANCE, 421u, "State of motion cannot be advanced") \
  X(AXO_E_DIRECTION_UNDEFINED, 422u, "Direction cannot be computed") \
  X(AXO_E_BLEND_VALIDATION, 423u, "Blend validation failed") \
  X(AXO_E_REQUEST_OBSOLETE, 424u, "Blend request is obsolete") \
  X(AXO_E_ZERO_LENGTH, 425u, "Following transition has zero length") \
  /* Drives. */ \
  X(AXO_E_TARGET_POWER, 769u, "Drive failed the target power transfer") \
  X(AXO_E_ACTUAL_POWER, 770u, "Drive failed the actual power transfer, or has not confirmed it yet") \
  X(AXO_E_TARGET_POSITION_WAIT, 772u, "Drive has not confirmed the target position yet") \
  X(AXO_E_MODE_WRITE, 773u, "Writing the operating mode failed") \
  X(AXO_E_MODE_READ, 774u, "Reading the operating mode failed") \
  X(AXO_E_HOMING_METHOD_WRITE, 775u, "Writing the homing method failed") \
  X(AXO_E_HOMING_METHOD_READ, 776u, "Homing method not read or not matching, or operating mode not read back") \
  X(AXO_E_HOMING_COMMAND, 777u, "Homing command failed") \
  X(AXO_E_HOMING_STATUS, 778u, "Reading the homing status failed") \
  X(AXO_E_DRIVE_ERROR, 780u, "Drive reports an error") \
  X(AXO_E_DRIVE_FAULT, 781u, "Drive reports a fault") \
  X(AXO_E_DRIVE_READ, 782u, "Reading the drive failed") \
  X(AXO_E_DRIVE_WRITE, 783u, "Writing the drive failed") \
  X(AXO_E_PRIMARY_PROFILE, 784u, "Primary drive profile not bound") \
  X(AXO_E_NO_ACTUAL_VALUES, 785u, "Drive gives neither a valid position nor a valid velocity") \
  X(AXO_E_PROFILE_NOT_BOUND, 786u, "Drive profile not bound") \
  X(AXO_E_PROFILE_CONTEXT, 787u, "Drive profile context unusable") \
  /* Blending and transitions. */ \
  X(AXO_E_KIT_INPUT, 1024u, "Trajectory generator: invalid input values") \
  X(AXO_E_SEARCH_ARGUMENTS, 1040u, "Velocity search: no kit, bad degree-of-freedom count or missing argument") \
  X(AXO_E_ARC_SEARCH_ARGUMENTS, 1041u, "Arc velocity search: no kit, bad degree-of-freedom count or missing argument") \
  X(AXO_E_LINE_SEARCH_ARGUMENTS, 1042u, "Line velocity search: no kit, bad degree-of-freedom count or missing argument") \
  X(AXO_E_TARGET_SEARCH_ARGUMENTS, 1043u, "End velocity search: no kit or degree-of-freedom count above the kit's") \
  X(AXO_E_INITIAL_SEARCH_ARGUMENTS, 1044u, "Start velocity search: no kit or degree-of-freedom count above the kit's") \
  X(AXO_E_NULL_BLEND_REQUEST, 1045u, "Null blend request (seam velocity)") \
  X(AXO_E_NULL_CONNECTION_REQUEST, 1046u, "Null blend request (path connection)") \
  X(AXO_E_NULL_ACCELERATION_REQUEST, 1047u, "Null request or sequence (path acceleration)") \
  X(AXO_E_NULL_DECELERATION_REQUEST, 1048u, "Null request, sequence or transition (path deceleration)") \
  X(AXO_E_NULL_SMOOTH_ARGUMENT, 1050u, "Null argument (smooth velocity)") \
  X(AXO_E_NULL_VELOCITY_REQUEST, 1051u, "Null blend request (velocity-based connection)") \
  X(AXO_E_NULL_VALIDATION_REQUEST, 1052u, "Null request or following transition (validation)") \
  X(AXO_E_NULL_CENTRE_ARGUMENT, 1053u, "Null argument (centre position)") \
  X(AXO_E_NULL_BORDER_ARGUMENT, 1055u, "Null argument (aux border position)") \
  X(AXO_E_SEARCH_RECORD, 1056u, "Velocity search: more degrees of freedom than the kit's input record") \
  X(AXO_E_NOT_ALONG_CURVATURE, 1057u, "Acceleration at the seam is not the curvature's") \
  X(AXO_E_ARC_NOT_ROUND, 1058u, "Arc start and target lie at different distances from the centre") \
  X(AXO_E_MISSING_TRANSITION, 1059u, "Transition missing in the sequence") \
  X(AXO_E_CORNER_TOO_CLOSE, 1060u, "Corner distance or epsilon too small, or the blend does not reach the segments") \
  X(AXO_E_CORNER_NO_SOLUTION, 1061u, "No blend arc touches both segments") \
  X(AXO_E_ARC_AUX_COLLINEAR, 1062u, "Arc's aux point lies on its chord") \
  X(AXO_E_MOVEMENT_TYPES, 1063u, "Movement types not supported at the corner or by the velocity search") \
  X(AXO_E_NO_START_VELOCITY, 1066u, "No velocity to search from") \
  X(AXO_E_NOT_LINE_AND_ARC, 1067u, "Corner does not join a line and an arc") \
  X(AXO_E_NO_EXTENT, 1068u, "Corner segment has no extent") \
  X(AXO_E_SMOOTH_TYPES, 1069u, "Movement types not supported by the smooth blend") \
  X(AXO_E_TURNS_BACK, 1070u, "Path turns back at the corner") \
  X(AXO_E_EMPTY_SEQUENCE, 1075u, "Transition sequence is empty") \
  X(AXO_E_PROFILE_ACCELERATION, 1076u, "Profile acceleration not 0 where it must be, or above the axis maximum") \
  X(AXO_E_PROFILE_POINT_COUNT, 1078u, "Time-acceleration table has fewer than 3 points") \
  X(AXO_E_TIME_ACCELERATION_IN_USE, 1080u, "Time-acceleration table is in use by a profile block") \
  /* Objects, groups and configuration. */ \
  X(AXO_E_ATTACH_MODE, 1088u, "Drive operating mode differs from the one at detach") \
  X(AXO_E_ATTACH_POWER, 1089u, "Drive power does not fit the state at detach") \
  X(AXO_E_PROFILE_TIME, 1090u, "Table times do not start at 0 or do not increase") \
  X(AXO_E_PROFILE_DWELL_VELOCITY, 1091u, "Equal neighbouring positions with a velocity not 0") \
  X(AXO_E_PROFILE_VELOCITY, 1092u, "Scaled table velocity above the axis maximum") \
  X(AXO_E_PROFILE_EMPTY, 1093u, "Time-position table is empty") \
  X(AXO_E_TIME_POSITION_IN_USE, 1094u, "Time-position table is in use by a profile block") \
  X(AXO_E_PROFILE_JERK, 1095u, "Profile acceleration changes faster than the axis maximum jerk") \
  X(AXO_E_GROUP_CHANGED, 1104u, "Axes group changed while the block is busy") \
  X(AXO_E_CIRC_MODE_CHANGED, 1105u, "Circular mode changed while the block is busy") \
  X(AXO_E_AUX_POINT_CHANGED, 1106u, "Aux point changed while the block is busy") \
  X(AXO_E_END_POINT_CHANGED, 1107u, "End point changed while the block is busy") \
  X(AXO_E_PATH_CHOICE_CHANGED, 1108u, "Path choice changed while the block is busy") \
  X(AXO_E_COORD_SYSTEM_CHANGED, 1109u, "Coordinate system changed while the block is busy") \
  X(AXO_E_TRANSITION_MODE_CHANGED, 1110u, "Transition mode changed while the block is busy") \
  X(AXO_E_TRANSITION_PARAMETER_CHANGED, 1111u, "Transition parameter changed while the block is busy") \
  X(AXO_E_BUFFER_MODE_CHANGED, 1113u, "Buffer mode changed while the block is busy") \
  X(AXO_E_MASTER_CHANGED, 1114u, "Master changed while the block is busy") \
  X(AXO_E_SLAVE_CHANGED, 1115u, "Slave changed while the block is busy") \
  X(AXO_E_MASTER_SYNC_CHANGED, 1116u, "Master sync position changed while the block is busy") \
  X(AXO_E_SLAVE_SYNC_CHANGED, 1117u, "Slave sync position changed while the block is busy") \
  X(AXO_E_START_DISTANCE_CHANGED, 1118u, "Master start distance changed while the block is busy") \
  X(AXO_E_VALUE_SOURCE_CHANGED, 1119u, "Master value source changed while the block is busy") \
  X(AXO_E_NAME_TAKEN, 1120u, "Name already attached to the registry") \
  X(AXO_E_SYNC_MODE_CHANGED, 1121u, "Sync mode changed while the block is busy") \
  X(AXO_E_AXIS_CHANGED, 1122u, "Axis changed while the block is busy") \
  X(AXO_E_SLAVE_OVERRIDDEN, 1123u, "An override factor of the slave is not 1.0") \
  X(AXO_E_AXIS_OVERRIDDEN, 1124u, "An override factor of the axis is not 1.0") \
  X(AXO_E_TIME_POSITION_CHANGED, 1125u, "Time-position table changed while the block is busy") \
  X(AXO_E_TIME_ACCELERATION_CHANGED, 1126u, "Time-acceleration table changed while the block is busy") \
  X(AXO_E_TIME_SCALE_CHANGED, 1127u, "Time scale changed while the block is busy") \
  X(AXO_E_POSITION_SCALE_CHANGED, 1128u, "Position scale changed while the block is busy") \
  X(AXO_E_VELOCITY_SCALE_CHANGED, 1129u, "Velocity scale changed while the block is busy") \
  X(AXO_E_ACCELERATION_SCALE_CHANGED, 1130u, "Acceleration scale changed while the block is busy") \
  X(AXO_E_POSITION_OFFSET_CHANGED, 1131u, "Position profile offset changed while the block is busy") \
  X(AXO_E_ACCELERATION_OFFSET_CHANGED, 1132u, "Acceleration profile offset changed while the block is busy") \
  X(AXO_E_ABSOLUTE_CHANGED, 1133u, "Absolute changed while the block is busy") \
  X(AXO_E_MASTER_OFFSET_CHANGED, 1134u, "Master offset changed while the block is busy") \
  X(AXO_E_SLAVE_OFFSET_CHANGED, 1135u, "Slave offset changed while the block is busy") \
  X(AXO_E_MASTER_SCALING_CHANGED, 1136u, "Master scaling changed while the block is busy") \
  X(AXO_E_SLAVE_SCALING_CHANGED, 1137u, "Slave scaling changed while the block is busy") \
  X(AXO_E_CAM_TABLE_CHANGED, 1138u, "Cam table changed while the block is busy") \
  X(AXO_E_GROUP_EMPTY, 1140u, "Axes group has no axes") \
  X(AXO_E_AXIS_IN_GROUP, 1141u, "Axis is already in the group") \
  X(AXO_E_MEMBER_RELEASED, 1142u, "A member axis of the group was released") \
  X(AXO_E_VELOCITY_LIMIT, 1188u, "Velocity limit not above 0, or override out of range") \
  X(AXO_E_ACCELERATION_LIMIT, 1189u, "Acceleration limit not above 0") \
  X(AXO_E_JERK_LIMIT, 1190u, "Jerk limit not above 0") \
  X(AXO_E_KIT_MAX_VELOCITY, 1191u, "Trajectory generator: maximum velocity not above 0") \
  X(AXO_E_KIT_TARGET_VELOCITY, 1192u, "Trajectory generator: target velocity above the maximum") \
  X(AXO_E_KIT_VALUE_RANGE, 1193u, "Trajectory generator: value out of range") \
  X(AXO_E_FEED_CONSTANT, 1197u, "Feed constant is zero") \
  X(AXO_E_LOAD_INERTIA, 1198u, "Load inertia is zero") \
  X(AXO_E_TORQUE_DIVISOR_1, 1199u, "First torque divisor is zero") \
  X(AXO_E_TORQUE_DIVISOR_2, 1200u, "Second torque divisor is zero") \
  X(AXO_E_VELOCITY_FEED_FORWARD, 1202u, "Velocity feed-forward value is zero") \
  X(AXO_E_TORQUE_FACTOR, 1203u, "Torque factor is zero") \
  X(AXO_E_NO_AXIS, 1205u, "Handle names no axis") \
  X(AXO_E_NO_GROUP, 1206u, "Handle names no axes group") \
  X(AXO_E_INVALID_VALUE, 1207u, "Invalid value") \
  X(AXO_E_GROUP_SLOT, 1208u, "Group slot outside the group, occupied or empty") \
  X(AXO_E_TORQUE_GAIN, 1210u, "Torque mode needs a proportional gain") \
  X(AXO_E_NO_TIME_POSITION, 1211u, "Handle names no time-position table") \
  X(AXO_E_NO_TIME_ACCELERATION, 1212u, "Handle names no time-acceleration table") \
  X(AXO_E_TIME_SCALE, 1213u, "Time scale is not above 0") \
  X(AXO_E_POSITION_SCALE, 1214u, "Position scale is not above 0") \
  X(AXO_E_VELOCITY_SCALE, 1215u, "Velocity scale is not above 0") \
  X(AXO_E_ACCELERATION_SCALE, 1216u, "Acceleration scale is not above 0") \
  X(AXO_E_PROFILE_LAST_VELOCITY, 1217u, "Last table velocity is not 0") \
  X(AXO_E_PROFILE_LAST_ACCELERATION, 1218u, "Last table acceleration is not 0") \
  X(AXO_E_MASTER_SCALING, 1219u, "Master scaling is not above 1e-8") \
  X(AXO_E_SLAVE_SCALING, 1220u, "Slave scaling is not above 1e-8") \
  X(AXO_E_VALUE_SOURCE, 1221u, "Value source is above 1") \
  X(AXO_E_SYNC_MODE, 1222u, "Sync mode is above 1") \
  X(AXO_E_DIRECTION, 1223u, "Direction is above 2") \
  X(AXO_E_BUFFER_MODE, 1224u, "Buffer mode is above 5") \
  X(AXO_E_EXECUTION_MODE, 1225u, "Execution mode is above 1") \
  X(AXO_E_COMBINE_MODE, 1226u, "Combine mode is above 1") \
  X(AXO_E_FB_TRANSITION_MODE, 1227u, "Transition mode of the block is above 5") \
  X(AXO_E_CIRC_MODE, 1228u, "Circular mode is above 2") \
  X(AXO_E_PATH_CHOICE, 1229u, "Path choice is above 2") \
  X(AXO_E_COORD_SYSTEM, 1230u, "Coordinate system above 2") \
  X(AXO_E_MODULO_POSITION, 1280u, "Position outside the modulo range") \
  /* CSV cam tables. */ \
  X(AXO_E_CSV_ROW_COUNT, 1281u, "CSV cam table has fewer than three data rows") \
  X(AXO_E_CSV_ROW_CELLS, 1282u, "CSV data row with fewer than three cells, or an empty slave or type cell") \
  X(AXO_E_CSV_POSITION, 1283u, "CSV master or slave position is not a finite number") \
  X(AXO_E_CSV_PARAMETER, 1284u, "CSV parameter is not a finite number") \
  X(AXO_E_CSV_VERSION_CELLS, 1285u, "CSV version row has fewer than four cells") \
  X(AXO_E_CSV_VERSION_EMPTY, 1286u, "CSV version row has an empty cell") \
  X(AXO_E_CSV_VERSION_NUMBER, 1287u, "CSV version number is not a number or out of range") \
  X(AXO_E_CSV_PARAMETER_COUNT, 1288u, "CSV POLYNOM row without exactly two parameters, or a segment end with fewer") \
  X(AXO_E_CSV_LAST_ROW, 1289u, "CSV last row has a parameter above 0.00001") \
  X(AXO_E_CSV_FIRST_ROW, 1290u, "CSV first row has a parameter above 0.00001") \
  X(AXO_E_POWER_AXIS_CHANGED, 1296u, "Axis changed while the power block owns an axis") \
  X(AXO_E_DIRECTION_DISABLED, 1297u, "Motion in this direction is not enabled")

// Turns one list entry into one constant and drops the text, so the strings add nothing to a file
// that needs just the numbers. `inline` lets every source file that includes the header share one
// definition of each constant, and `constexpr` allows its use in case labels and static
// assertions. The semicolon belongs here because the list puts nothing between its entries; an
// expansion that fills an array would have to supply a comma in the same place.
#define AXO_RESULT_CONSTANT_(name, value, text) inline constexpr AXO_Result name = value;
// Expands the whole list at global scope: X(AXO_E_NO_AXIS, 1205u, ...) becomes `inline constexpr
// AXO_Result AXO_E_NO_AXIS = 1205u;`. A name entered twice fails to compile here, but a number
// entered twice passes unnoticed and would surface only where the values must differ, as in a
// switch built from the list. A new entry needs a trailing backslash unless it is the last, and a
// remark between entries must be a block comment, since a line comment would swallow every spliced
// line after it. Only the helper is undefined afterwards; the list stays available for further
// expansions.
AXO_RESULT_CODES(AXO_RESULT_CONSTANT_)
#undef AXO_RESULT_CONSTANT_
