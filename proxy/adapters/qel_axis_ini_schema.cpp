// The axis-creation schema. Positions are the target's record layout; the
// records are plain bytes (no pointers), so they hold on every build.
#include "adapters/qel_axis_ini_schema.h"

namespace Qel::Proxy {
namespace {

using namespace AxisField;

// Each row gives a key, its value type, its byte position in the 680-byte axis record and its
// size; the row with the null name ends the table. Positions below 424 lie in the part BuildAxis
// copies out as the kernel configuration, and the four names from 424 on serve only its look-ups.
// No key fills bytes 0 to 63 or 272 to 423, because BuildAxis writes the axis name and the two
// links there. Service and Profile spellings share one position, so both fill the same name. Some
// doubles sit off an 8-byte boundary, such as 108, so move them with memcpy.
constexpr QelIniKeyRow kAxisKeys[] = {
    {"PositionScalingFactor", QEL_INI_DOUBLE, kPositionScale, 8},
    {"VelocityScalingFactor", QEL_INI_DOUBLE, kVelocityScale, 8},
    {"Constraints_MaxVelocity", QEL_INI_DOUBLE, kMaxVelocity, 8},
    {"Constraints_MaxAcceleration", QEL_INI_DOUBLE, kMaxAcceleration, 8},
    {"Constraints_MaxJerk", QEL_INI_DOUBLE, kMaxJerk, 8},
    {"Constraints_PositionLimits", QEL_INI_INT32, kSoftLimitsMode, 4},
    {"Constraints_PositionLimitsMin", QEL_INI_DOUBLE, kSoftLimitNegative, 8},
    {"Constraints_PositionLimitsMax", QEL_INI_DOUBLE, kSoftLimitPositive, 8},
    {"ConstraintsCheckDisable", QEL_INI_BOOL, kDynamicsCheckOff, 1},
    {"Belt_Enable", QEL_INI_BOOL, kModuloEnabled, 1},
    {"Belt_Min", QEL_INI_DOUBLE, kModuloStart, 8},
    {"Belt_Max", QEL_INI_DOUBLE, kModuloEnd, 8},
    {"PositionLag_MonitoringEnable", QEL_INI_BOOL, kLagMonitoring, 1},
    {"PositionLag_MaxPosition", QEL_INI_DOUBLE, kLagLimit, 8},
    {"Accuracy_StayInPositionTime", QEL_INI_UINT32, kLagTimeoutCycles, 4},
    {"PositionWindowEnable", QEL_INI_BOOL, kWindowMonitoring, 1},
    {"PositionWindowValue", QEL_INI_DOUBLE, kWindowSize, 8},
    {"PositionWindowTime", QEL_INI_UINT32, kWindowCycles, 4},
    {"SyncPosTolerance", QEL_INI_DOUBLE, kSyncTolerance, 8},
    {"FF_VelocityEnable", QEL_INI_BOOL, kVelocityFeedForward, 1},
    {"FF_VelocityScaling", QEL_INI_DOUBLE, kVelocityFeedForwardValue, 8},
    {"FF_TorqueEnable", QEL_INI_BOOL, kTorqueFeedForward, 1},
    {"FF_TorqueFeedConstant", QEL_INI_DOUBLE, kFeedConstant, 8},
    {"FF_TorqueInertiaMoment", QEL_INI_DOUBLE, kLoadInertia, 8},
    {"FF_TorqueRated", QEL_INI_DOUBLE, kTorqueDivisor1, 8},
    {"FF_TorqueRelativePeak", QEL_INI_DOUBLE, kTorqueDivisor2, 8},
    {"FF_TorqueScaling", QEL_INI_DOUBLE, kTorqueFactor, 8},
    {"ApplicationMode", QEL_INI_INT32, kApplicationMode, 4},
    {"CST_PID_KP", QEL_INI_DOUBLE, kTorqueKp, 8},
    {"CST_PID_KI", QEL_INI_DOUBLE, kTorqueKi, 8},
    {"CST_PID_KD", QEL_INI_DOUBLE, kTorqueKd, 8},
    {"PowerOffPolicy", QEL_INI_INT32, kStopPolicy, 4},
    {"PrimaryService", QEL_INI_TEXT, kPrimaryServiceAt, kNameSize},
    {"PrimaryProfile", QEL_INI_TEXT, kPrimaryServiceAt, kNameSize},
    {"PrimaryServiceData", QEL_INI_TEXT, kPrimaryServiceDataAt, kNameSize},
    {"PrimaryProfileData", QEL_INI_TEXT, kPrimaryServiceDataAt, kNameSize},
    {"SecondaryService", QEL_INI_TEXT, kSecondaryServiceAt, kNameSize},
    {"SecondaryProfile", QEL_INI_TEXT, kSecondaryServiceAt, kNameSize},
    {"SecondaryServiceData", QEL_INI_TEXT, kSecondaryServiceDataAt, kNameSize},
    {"SecondaryProfileData", QEL_INI_TEXT, kSecondaryServiceDataAt, kNameSize},
    {nullptr, 0, 0, 0},
};

// The one row covers the whole 4-byte record. BuildAxis accepts only a section of exactly 680
// bytes, so asking for this one as an axis ends in ErrorID 6.
constexpr QelIniKeyRow kAxisListKeys[] = {{"Axises_List", QEL_INI_TEXT, 0, 4}, {nullptr, 0, 0, 0}};

// The CiA 402 drive data: the size word, 23 variable names of 128
// characters, then their object ids (four followed by a size word).
constexpr QelIniKeyRow kCiA402Keys[] = {
    {"ControlWord", QEL_INI_TEXT, 4, 128},
    {"ControlWordObjId", QEL_INI_TEXT, 2948, 128},
    {"StatusWord", QEL_INI_TEXT, 132, 128},
    {"StatusWordObjId", QEL_INI_TEXT, 3080, 128},
    {"SetPosition", QEL_INI_TEXT, 260, 128},
    {"SetPositionObjId", QEL_INI_TEXT, 3212, 128},
    {"GetPosition", QEL_INI_TEXT, 388, 128},
    {"GetPositionObjId", QEL_INI_TEXT, 3344, 128},
    {"SetVelocity", QEL_INI_TEXT, 516, 128},
    {"SetVelocityObjId", QEL_INI_TEXT, 3476, 128},
    {"GetVelocity", QEL_INI_TEXT, 644, 128},
    {"GetVelocityObjId", QEL_INI_TEXT, 3608, 128},
    {"SetMaxTorque", QEL_INI_TEXT, 772, 128},
    {"SetMaxTorqueObjId", QEL_INI_TEXT, 3740, 128},
    {"GetMaxTorque", QEL_INI_TEXT, 900, 128},
    {"GetMaxTorqueObjId", QEL_INI_TEXT, 3872, 128},
    {"GetTorque", QEL_INI_TEXT, 1156, 128},
    {"GetTorqueObjId", QEL_INI_TEXT, 4136, 128},
    {"SetTorque", QEL_INI_TEXT, 1028, 128},
    {"SetTorqueObjId", QEL_INI_TEXT, 4004, 128},
    {"FeedforwardVelocity", QEL_INI_TEXT, 1284, 128},
    {"FeedforwardVelocityObjId", QEL_INI_TEXT, 4268, 128},
    {"FeedforwardTorqueObjId", QEL_INI_TEXT, 4400, 128},
    {"FeedforwardTorque", QEL_INI_TEXT, 1412, 128},
    {"ModesOfOperation", QEL_INI_TEXT, 1540, 128},
    {"ModesOfOperationObjId", QEL_INI_TEXT, 4532, 128},
    {"ModesOfOperationObjSize", QEL_INI_UINT32, 4660, 4},
    {"ModesOfOperationDisplay", QEL_INI_TEXT, 1668, 128},
    {"ModesOfOperationDisplayObjId", QEL_INI_TEXT, 4664, 128},
    {"SetHomingMethod", QEL_INI_TEXT, 1796, 128},
    {"SetHomingMethodObjId", QEL_INI_TEXT, 4796, 128},
    {"SetHomingMethodObjSize", QEL_INI_UINT32, 4924, 4},
    {"GetHomingMethod", QEL_INI_TEXT, 1924, 128},
    {"GetHomingMethodObjId", QEL_INI_TEXT, 4928, 128},
    {"TouchProbeSource", QEL_INI_TEXT, 2052, 128},
    {"TouchProbeSourceObjId", QEL_INI_TEXT, 5060, 128},
    {"TouchProbeSourceObjSize", QEL_INI_UINT32, 5188, 4},
    {"TouchProbeFunction", QEL_INI_TEXT, 2180, 128},
    {"TouchProbeFunctionObjId", QEL_INI_TEXT, 5192, 128},
    {"TouchProbeFunctionObjSize", QEL_INI_UINT32, 5320, 4},
    {"TouchProbeStatus", QEL_INI_TEXT, 2308, 128},
    {"TouchProbeStatusObjId", QEL_INI_TEXT, 5324, 128},
    {"TouchProbePosition1PositiveValue", QEL_INI_TEXT, 2436, 128},
    {"TouchProbePosition1PositiveValueObjId", QEL_INI_TEXT, 5456, 128},
    {"TouchProbePosition1NegativeValue", QEL_INI_TEXT, 2564, 128},
    {"TouchProbePosition1NegativeValueObjId", QEL_INI_TEXT, 5588, 128},
    {"TouchProbePosition2PositiveValue", QEL_INI_TEXT, 2692, 128},
    {"TouchProbePosition2PositiveValueObjId", QEL_INI_TEXT, 5720, 128},
    {"TouchProbePosition2NegativeValue", QEL_INI_TEXT, 2820, 128},
    {"TouchProbePosition2NegativeValueObjId", QEL_INI_TEXT, 5852, 128},
    {nullptr, 0, 0, 0},
};

// The plug-in's service configuration (356 bytes on the target): its
// master-name and CRC texts.
constexpr QelIniKeyRow kEcatmqel15Keys[] = {
    {"MasterName", QEL_INI_TEXT, 68, 128},
    {"CRC", QEL_INI_TEXT, 196, 128},
    {nullptr, 0, 0, 0},
};

// Simulator connection: size word, address text, port.
constexpr QelIniKeyRow kVrepKeys[] = {
    {"Address", QEL_INI_TEXT, 4, 32},
    {"Port", QEL_INI_UINT32, 36, 4},
    {nullptr, 0, 0, 0},
};

// Simulator axis: size word, axis (joint) number, model feedback, model id,
// scaling.
constexpr QelIniKeyRow kVrepAxisKeys[] = {
    {"AxisNumber", QEL_INI_BYTE, 4, 1},
    {"JointNumber", QEL_INI_BYTE, 4, 1},
    {"UseModelFeedback", QEL_INI_BOOL, 5, 1},
    {"ModelID", QEL_INI_TEXT, 8, 64},
    {"ScalingFactor", QEL_INI_DOUBLE, 72, 8},
    {nullptr, 0, 0, 0},
};

// The section entries below hold these functions, not the arrays. A returned pointer carries no
// length, so each table must keep its closing null row. The tables are static, so the pointers
// stay valid while the program runs.
const QelIniKeyRow* AxisKeys() { return kAxisKeys; }
const QelIniKeyRow* AxisListKeys() { return kAxisListKeys; }
const QelIniKeyRow* CiA402Keys() { return kCiA402Keys; }
const QelIniKeyRow* Ecatmqel15Keys() { return kEcatmqel15Keys; }
const QelIniKeyRow* VrepKeys() { return kVrepKeys; }
const QelIniKeyRow* VrepAxisKeys() { return kVrepAxisKeys; }

// An entry joins the section type, the word before the colon in [Axis:IniAxis], to its key rows
// and record size. The Axis size must stay kAxisRecordSize, since BuildAxis compares the parsed
// section with that constant before it copies the record.
constexpr QelIniSectionEntry kAxisSections[] = {
    {"Axis", AxisKeys, kAxisRecordSize},
    {"Axises_List", AxisListKeys, 4},
};
// The size follows from the rows: 4 + 23 * 128 = 2948, where the first object id starts. Ids are
// 132 bytes apart, 128 of text and one word, so the last, at 5852, ends at 5984. Rows need not be
// in position order, as GetTorque before SetTorque shows.
constexpr QelIniSectionEntry kCiA402Sections[] = {{"CiA402Axis", CiA402Keys, 5984}};
// The keys reach only bytes 68 to 323 of the 356. In an axis's allocation the copy takes 360
// bytes, rounded up to 8, while its size word and the link still say 356.
constexpr QelIniSectionEntry kEcatmqel15Sections[] = {{"ECATMQEL15", Ecatmqel15Keys, 356}};
// The VREP keys end at byte 40, yet the record and the size passed in the link are 104. The
// VREPAxis keys end exactly at 80, and AxisNumber and JointNumber write the same byte 4.
constexpr QelIniSectionEntry kVrepSections[] = {{"VREP", VrepKeys, 104}, {"VREPAxis", VrepAxisKeys, 80}};

// Each module gives its section count, then its sections. The counts are written by hand and the
// compiler does not compare them with the arrays, so change both together. A new record size must
// also join the link sizes the fuzz target accepts, or it traps on a link to such a record.
constexpr QelIniModule kModules[kAxisModules] = {
    {2, kAxisSections},
    {1, kCiA402Sections},
    {1, kEcatmqel15Sections},
    {2, kVrepSections},
};

}  // namespace

// The caller gets static data and frees nothing. ParseAxisFile passes kAxisModules beside it, as
// the pointer does not tell how many modules follow.
const QelIniModule* AxisIniModules() { return kModules; }

}  // namespace Qel::Proxy
