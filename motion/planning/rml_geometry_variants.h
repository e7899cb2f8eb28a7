// 2-D and 3-D variants behind the geometry dispatchers. They refuse any
// missing pointer with 257 and otherwise behave as their dispatcher.
#pragma once

#include <cstdint>

#include "motion_engine/axo_result.h"

namespace rml_codes {
// Holds the result codes shared with the limit checks and declares, for each arc calculation, one
// function for points of two coordinates and one with the same parameters for three. Results come
// back through the caller's non-const pointers, and the return value carries the result code. The
// pointers have no length, so the choice within a pair must match the size of the arrays passed.
// Some calculations start from three points, others from a centre and a flag that the caller must
// already have.
inline constexpr AXO_Result kOk = 0;
inline constexpr AXO_Result kNullArgument = 257;
// The mapping of the generator's results also yields this number, for -105, so it need not stem
// from a pointer check.
inline constexpr AXO_Result kLimitViolated = 260;
inline constexpr AXO_Result kDegenerateCircle = 279;
inline constexpr AXO_Result kOnCircleAxis = 282;
inline constexpr AXO_Result kBadDofCount = 309;
inline constexpr AXO_Result kBadDofCountConstraints = 321;
// RML_Limits_CheckCircular returns this for a dofs other than 2 or 3, once its pointers have
// passed.
inline constexpr AXO_Result kBadArgument = 1207;
}  // namespace rml_codes

// The limit check calls this pair's dispatcher with start, end and auxiliary point, while its own
// arc tests take start, auxiliary, end. Keep the two orders apart when adding a call.
AXO_Result RML_2D_ComputeCircleCenterAndRadius(const double* a, const double* b, const double* c, double* centre,
                                               double* radius);
AXO_Result RML_3D_ComputeCircleCenterAndRadius(const double* a, const double* b, const double* c, double* centre,
                                               double* radius);
// The centre is an output here, so it needs storage of its own beside the three cylinder arrays.
AXO_Result RML_2D_CartToCylinderCoordinates_BorderSpec(const double* a, const double* b, const double* c,
                                                       const double* pos, const double* vel, const double* acc,
                                                       double* cylPos, double* cylVel, double* cylAcc,
                                                       double* centre);
AXO_Result RML_3D_CartToCylinderCoordinates_BorderSpec(const double* a, const double* b, const double* c,
                                                       const double* pos, const double* vel, const double* acc,
                                                       double* cylPos, double* cylVel, double* cylAcc,
                                                       double* centre);
// The three points are passed again, as the signature has no other way to receive the circle.
AXO_Result RML_2D_CylinderToCartCoordinates_BorderSpec(const double* a, const double* b, const double* c,
                                                       const double* cylPos, const double* cylVel,
                                                       const double* cylAcc, double* pos, double* vel, double* acc,
                                                       double* centre);
AXO_Result RML_3D_CylinderToCartCoordinates_BorderSpec(const double* a, const double* b, const double* c,
                                                       const double* cylPos, const double* cylVel,
                                                       const double* cylAcc, double* pos, double* vel, double* acc,
                                                       double* centre);
// The flag comes back through a pointer because the return value is the result code; check that
// code before reading the flag.
AXO_Result RML_2D_IsCircleSegmentClockwiseFrom3Points(const double* a, const double* b, const double* c,
                                                      std::int32_t* flag);
AXO_Result RML_3D_IsCircleSegmentClockwiseFrom3Points(const double* a, const double* b, const double* c,
                                                      std::int32_t* flag);
AXO_Result RML_2D_ComputeCircleSegmentCenterPosition(const double* a, const double* b, const double* c,
                                                     double* middle);
AXO_Result RML_3D_ComputeCircleSegmentCenterPosition(const double* a, const double* b, const double* c,
                                                     double* middle);
// Centre and flag are inputs here, so both must be known before the call.
AXO_Result RML_2D_ComputeCircleSegmentCenterPosition2(const double* a, const double* b, const double* centre,
                                                      std::int32_t flag, double* middle);
AXO_Result RML_3D_ComputeCircleSegmentCenterPosition2(const double* a, const double* b, const double* centre,
                                                      std::int32_t flag, double* middle);
AXO_Result RML_2D_Rotate_Vector_To_Circle_Segment_Point(const double* centre, const double* reference,
                                                        const double* point, std::int32_t flag,
                                                        const double* vector, double* result);
AXO_Result RML_3D_Rotate_Vector_To_Circle_Segment_Point(const double* centre, const double* reference,
                                                        const double* point, std::int32_t flag,
                                                        const double* vector, double* result);
