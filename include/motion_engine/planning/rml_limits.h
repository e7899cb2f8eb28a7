// Software position limits of lines and arcs, and the mapping of the
// trajectory generator's results to the motion core's result codes.
#pragma once

#include <cstdint>

#include "motion_engine/api.h"
#include "motion_engine/axo_result.h"

// Position limits of one DOF. Inside means strictly between them.
struct AxoPositionLimits {
  double upper;
  double lower;
};
static_assert(sizeof(AxoPositionLimits) == 16);

AXO_API AXO_Result RML_ErrorMappingFromReflexxesToQEL(const std::int32_t& kitResult);

// 0 inside; 260 a limit touched or passed; 257 a pointer missing.
AXO_API AXO_Result RML_Limits_CheckLinear(std::uint8_t dofs, const double* start, const double* end,
                                          const AxoPositionLimits* limits);
// 0 inside; 260; 257; 1207 DOF count not 2 or 3; 279 the points give no circle.
AXO_API AXO_Result RML_Limits_CheckCircular(std::uint8_t dofs, const double* start, const double* aux,
                                            const double* end, const AxoPositionLimits* limits);

// Nonzero when the arc with start, middle and end phases passes one of the
// two crossing phases.
AXO_API std::int32_t RML_Limits_ArcCrossesThroughLimits1D(double start, double middle, double end, double cross1,
                                                          double cross2);
// acos(cosine) when side > 0, else -acos(cosine).
AXO_API double RML_Limits_ReturnPhaseOfPoint(double cosine, double side);
// Unit normal of the plane through three points (zero for collinear points).
AXO_API void RML_Limits_ComputePlaneCoefficients3D(const double* p0, const double* p1, const double* p2,
                                                   double* normal);
// Matrix taking world vectors into the plane frame of the unit normal.
AXO_API void RML_Limits_ComputeTransformMatrix3D(const double* normal, double* matrix);
// In-place inverse; a (nearly) singular matrix is left unchanged.
AXO_API void RML_Limits_InverseMatrix3D(double* matrix);
// Points where the circle about the origin (radius, unit normal) meets the
// plane where coordinate `axis` equals `value`. 1 when two points were written.
AXO_API std::int32_t RML_Limits_ComputeIntersectionPoints3D(int axis, const double* normal, double value,
                                                            double radius, double* p1, double* p2);
