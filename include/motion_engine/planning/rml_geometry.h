// Geometry of the trajectory planning layer: circles through three points and
// their frames, middle points of arcs, turning senses, tangents, Cartesian and
// cylinder coordinates of an arc, segment bases and coordinate systems.
//
// Points and vectors are arrays of 64-bit reals (x, y[, z]); a 2-D function
// reads and writes two elements, a 3-D one three. Matrices are 3 x 3, row by
// row. The dispatchers take the number of degrees of freedom (DOFs) first and
// serve 2 and 3 DOFs. Outputs are left untouched when a call fails, except the
// circle centre of the cylinder conversions, which is written as soon as the
// circle is known. Outputs may alias inputs.
//
// Turning sense flag: 1 when A -> B -> C turns counter-clockwise in the plane.
// In 3-D the flag and the point-on-arc tests judge by the sum of the three
// components of a cross product; the two are meant to be used together, and
// the answer is undefined for arcs whose plane normal is perpendicular to
// (1, 1, 1).
#pragma once

#include <cstdint>

#include "motion_engine/api.h"
#include "motion_engine/axo_constraints.h"
#include "motion_engine/axo_result.h"
#include "motion_engine/rml/rml_records.h"

// Circle through A, B, C. 1034 a pointer missing; 309 DOF count not 2 or 3;
// 279 the points give no circle. A, B and C within 1e-4 of each other give
// radius 0 and centre A.
AXO_API AXO_Result RML_ComputeCircleCenterAndRadius(std::uint8_t dofs, const double* a, const double* b,
                                                    const double* c, double* centre, double* radius);

// Position, velocity and (when cylAcc is given) acceleration in the cylinder
// coordinates of the arc A, B, C: angle, distance from the centre in the
// circle plane, height above it. 1039 a pointer missing (257 for a missing
// cylinder velocity); 309; 279; 282 the point lies on the circle's axis.
AXO_API AXO_Result RML_CartToCylinderCoordinates_BorderSpec(std::uint8_t dofs, const double* a, const double* b,
                                                            const double* c, const double* pos, const double* vel,
                                                            const double* acc, double* cylPos, double* cylVel,
                                                            double* cylAcc, double* centre);

// The exact inverse. 1031 a pointer missing; 309; 279; 282.
AXO_API AXO_Result RML_CylinderToCartCoordinates_BorderSpec(std::uint8_t dofs, const double* a, const double* b,
                                                            const double* c, const double* cylPos,
                                                            const double* cylVel, const double* cylAcc, double* pos,
                                                            double* vel, double* acc, double* centre);

// Path limits on an arc of the given radius: element 0 the angular limits,
// which keep the Cartesian speed, acceleration (centripetal included) and
// jerk of any motion of the angle within them on the circle within the
// path limits; elements 1 up to the DOF count the limits unchanged. Missing
// outputs are skipped. 321 DOF count not 2 or 3; 1038 radius not positive or no limits.
AXO_API AXO_Result RML_CartToCylinderCoordinates_Constrains(std::uint8_t dofs, const AxoConstraints* limits,
                                                            double radius, double* maxVelocity,
                                                            double* maxAcceleration, double* maxJerk);

AXO_API AXO_Result RML_IsCircleSegmentClockwiseFrom3Points(std::uint8_t dofs, const double* a, const double* b,
                                                           const double* c, std::int32_t* flag);

// Middle point of the arc from A through B to C. 1036; 309; circle's code.
AXO_API AXO_Result RML_ComputeCircleSegmentCenterPosition(std::uint8_t dofs, const double* a, const double* b,
                                                          const double* c, double* middle);

// Middle point of the arc from A to B about the centre in the given turning
// sense. 1037; 309; 279 no middle point; 1207 a 2-D flag other than 0 or 1.
AXO_API AXO_Result RML_ComputeCircleSegmentCenterPosition2(std::uint8_t dofs, const double* a, const double* b,
                                                           const double* centre, std::int32_t flag,
                                                           double* middle);

// A vector of the given vector's length, tangent at point to the circle about
// centre (2-D: in the flag's turning sense; 3-D: turning from reference
// towards point). 1033 a pointer missing; 309; 279 no tangent.
AXO_API AXO_Result RML_Rotate_Vector_To_Circle_Segment_Point(std::uint8_t dofs, const double* centre,
                                                             const double* reference, const double* point,
                                                             std::int32_t flag, const double* vector,
                                                             double* result);

// Rotation whose first column points from `from` to `to`. -100 the points are
// closer than 1e-8 (identity written) or a pointer is missing; -1 DOF count
// not 2 or 3.
AXO_API int RML_Compute_PCS_to_PCSBasisRotation_Matrix(std::uint8_t dofs, const double* from, const double* to,
                                                       double* matrix);

// Takes the current and target states of a generator input record into the
// segment basis. -100 first DOF not selected, a pointer missing or fewer DOFs
// in the record than asked for; 0 otherwise (nothing changed above 3 DOFs).
AXO_API int RML_Rotate_PCS_to_PCSBasisRotation(std::uint8_t dofs, const double* matrix,
                                               RMLPositionInputParameters* input);
// Brings the new state of a generator output record back. -100 a pointer
// missing or fewer DOFs in the record than asked for; else 0.
AXO_API int RML_Rotate_PCSBasisRotation_to_PCS(std::uint8_t dofs, const double* matrix,
                                               RMLPositionOutputParameters* output);

// PCS state = M * (ACS state - origin); other DOF counts copy the state.
// 1029 / 1030 a pointer missing.
AXO_API AXO_Result RML_Transform_ACS_to_PCS(std::uint8_t dofs, const double* pos, const double* vel,
                                            const double* acc, const double* origin, const double* matrix,
                                            double* pcsPos, double* pcsVel, double* pcsAcc);
AXO_API AXO_Result RML_Transform_PCS_to_ACS(std::uint8_t dofs, const double* pos, const double* vel,
                                            const double* acc, const double* origin, const double* matrix,
                                            double* acsPos, double* acsVel, double* acsAcc);
// 257 a pointer missing; 1207 DOF count 0.
AXO_API AXO_Result RML_Transform_Pos_ACS_to_PCS(std::uint32_t dofs, const double* pos, const double* origin,
                                                const double* matrix, double* pcsPos);

// Euclidean distance for 1 to 3 DOFs; 0 otherwise.
AXO_API double RML_DistanceBetweenPoints(std::uint32_t dofs, const double* a, const double* b);
// Radius of the circle through three points; 0 when there is none.
AXO_API double RML_ComputeCircleRadiusFrom3BorderPoints(std::uint8_t dofs, const double* a, const double* b,
                                                        const double* c);
// Mean distance of A and B from the centre; 0 for bad input.
AXO_API double RML_ComputeCircleRadiusFromBorderAndCenter(std::uint8_t dofs, const double* a, const double* b,
                                                          const double* centre);
// Scales the vector down uniformly until no element exceeds its maximum.
AXO_API void RML_ScaleVectortoFitMaximumDims(std::uint8_t dofs, const double* maxima, double* vector);
// length * unit(to - from); the zero vector for coincident points.
AXO_API void RML_Rotate_Vector_Via_Direction(std::uint8_t dofs, const double* from, const double* to, double length,
                                             double* result);
// The smallest element; 0 for no elements.
AXO_API double RML_LengthOfShortestDim(std::uint32_t dofs, const double* vector);

// Rows (cos, sin, 0), (-sin, cos, 0), (0, 0, 0). 257 matrix missing.
AXO_API AXO_Result RML_2D_RotMatrixFromAngleInRad(double angle, double* matrix);
// Transpose of Rz(a) * Ry(b) * Rx(c). 257 matrix missing.
AXO_API AXO_Result RML_3D_RotMatrixFromRPYAnglesInRad(double a, double b, double c, double* matrix);
// result = M * v.
AXO_API void InvRotMatrixTimesVector3D(const double* matrix, const double* vector, double* result);

// Whether P lies on the arc from A to B in the flag's turning sense.
// 257 a pointer missing; 1207 (2-D) flag other than 0 or 1.
AXO_API AXO_Result RML_2D_IsPointBelongsToCircleSegment2(const double* p, const double* a, const double* b,
                                                         std::int32_t flag, std::uint8_t* result);
AXO_API AXO_Result RML_3D_IsPointBelongsToCircleSegment2(const double* p, const double* a, const double* b,
                                                         std::int32_t flag, std::uint8_t* result);
// Whether P lies on the arc A, B, C (planar: x and y). 257 a pointer missing.
AXO_API AXO_Result RML_3D_IsPointBelongsToCircleSegment(const double* p, const double* a, const double* b,
                                                        const double* c, std::uint8_t* result);
AXO_API AXO_Result RML_2D_IsPointBelongsToCircleSegment(const double* p, const double* a, const double* b,
                                                        const double* c, std::uint8_t* result);

// Circle frame: x axis from the centre to B; 2-D y = x turned by +90 degrees;
// 3-D z = unit((C - B) x (B - A)), y = z x x. 257; 279.
AXO_API AXO_Result RML_2D_ComputeCircleCenterFrameAndRadius(const double* a, const double* b, const double* c,
                                                            double* centre, double* xAxis, double* yAxis,
                                                            double* radius);
AXO_API AXO_Result RML_3D_ComputeCircleCenterFrameAndRadius(const double* a, const double* b, const double* c,
                                                            double* centre, double* xAxis, double* yAxis,
                                                            double* zAxis, double* radius);

// Full and partial transforms between ACS and PCS. 257 a pointer missing.
AXO_API AXO_Result RML_2D_Transform_ACS_to_PCS(const double* pos, const double* vel, const double* acc,
                                               const double* origin, const double* matrix, double* pcsPos,
                                               double* pcsVel, double* pcsAcc);
AXO_API AXO_Result RML_2D_Transform_PCS_to_ACS(const double* pos, const double* vel, const double* acc,
                                               const double* origin, const double* matrix, double* acsPos,
                                               double* acsVel, double* acsAcc);
AXO_API AXO_Result RML_3D_Transform_ACS_to_PCS(const double* pos, const double* vel, const double* acc,
                                               const double* origin, const double* matrix, double* pcsPos,
                                               double* pcsVel, double* pcsAcc);
AXO_API AXO_Result RML_3D_Transform_PCS_to_ACS(const double* pos, const double* vel, const double* acc,
                                               const double* origin, const double* matrix, double* acsPos,
                                               double* acsVel, double* acsAcc);
AXO_API AXO_Result RML_2D_Transform_Pos_ACS_to_PCS(const double* pos, const double* origin, const double* matrix,
                                                   double* out);
AXO_API AXO_Result RML_2D_Transform_Vel_ACS_to_PCS(const double* vel, const double* matrix, double* out);
AXO_API AXO_Result RML_2D_Transform_Pos_PCS_to_ACS(const double* pos, const double* origin, const double* matrix,
                                                   double* out);
AXO_API AXO_Result RML_2D_Transform_Vel_PCS_to_ACS(const double* vel, const double* matrix, double* out);
AXO_API AXO_Result RML_3D_Transform_Pos_ACS_to_PCS(const double* pos, const double* origin, const double* matrix,
                                                   double* out);
AXO_API AXO_Result RML_3D_Transform_Vel_ACS_to_PCS(const double* vel, const double* matrix, double* out);
AXO_API AXO_Result RML_3D_Transform_Pos_PCS_to_ACS(const double* pos, const double* origin, const double* matrix,
                                                   double* out);
AXO_API AXO_Result RML_3D_Transform_Vel_PCS_to_ACS(const double* vel, const double* matrix, double* out);
