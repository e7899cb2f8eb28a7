// Segment bases, rotation matrices and transformations between the axis
// coordinate system (ACS) and a product coordinate system (PCS).
#include <cmath>
#include <cstring>

#include "geometry_util.h"
#include "motion_engine/planning/rml_geometry.h"
#include "rml_geometry_variants.h"

using namespace rml_codes;
using rml_geometry::Load;
using rml_geometry::MulMatrix;
using rml_geometry::MulTransposed;
using rml_geometry::Store;
using rml_geometry::V3;

namespace {

// The basis functions return plain int codes: 0 for success and these negative values for failure.
constexpr int kBasisInvalid = -100;
constexpr int kBasisBadDofs = -1;
// These two codes belong to the transformations that take a DOF count; the fixed 2D and 3D forms
// answer a missing pointer with kNullArgument.
constexpr AXO_Result kNullAcsToPcs = 1029;
constexpr AXO_Result kNullPcsToAcs = 1030;

void Identity(double* m) {
  static constexpr double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::memcpy(m, kIdentity, sizeof(kIdentity));
}

// Computes M * (pos - origin) for the position, while velocity and acceleration are only rotated,
// since a shifted origin does not change them. All three results are complete before the first
// Store, so an output may share memory with an input.
template <int N>
AXO_Result AcsToPcs(const double* pos, const double* vel, const double* acc, const double* origin,
                    const double* matrix, double* pcsPos, double* pcsVel, double* pcsAcc) {
  if (!pos || !vel || !acc || !origin || !matrix || !pcsPos || !pcsVel || !pcsAcc) return kNullArgument;
  const V3 p = MulMatrix<N>(matrix, Load<N>(pos) - Load<N>(origin));
  const V3 v = MulMatrix<N>(matrix, Load<N>(vel));
  const V3 a = MulMatrix<N>(matrix, Load<N>(acc));
  Store<N>(p, pcsPos);
  Store<N>(v, pcsVel);
  Store<N>(a, pcsAcc);
  return kOk;
}

// Undoes AcsToPcs: it rotates back first and then adds the origin. The transpose stands in for the
// inverse, which holds only while the matrix is a pure rotation; a scaled or skewed matrix would
// not give a round trip.
template <int N>
AXO_Result PcsToAcs(const double* pos, const double* vel, const double* acc, const double* origin,
                    const double* matrix, double* acsPos, double* acsVel, double* acsAcc) {
  if (!pos || !vel || !acc || !origin || !matrix || !acsPos || !acsVel || !acsAcc) return kNullArgument;
  const V3 p = MulTransposed<N>(matrix, Load<N>(pos)) + Load<N>(origin);
  const V3 v = MulTransposed<N>(matrix, Load<N>(vel));
  const V3 a = MulTransposed<N>(matrix, Load<N>(acc));
  Store<N>(p, acsPos);
  Store<N>(v, acsVel);
  Store<N>(a, acsAcc);
  return kOk;
}

template <int N>
AXO_Result PosAcsToPcs(const double* pos, const double* origin, const double* matrix, double* out) {
  if (!pos || !origin || !matrix || !out) return kNullArgument;
  Store<N>(MulMatrix<N>(matrix, Load<N>(pos) - Load<N>(origin)), out);
  return kOk;
}

template <int N>
AXO_Result PosPcsToAcs(const double* pos, const double* origin, const double* matrix, double* out) {
  if (!pos || !origin || !matrix || !out) return kNullArgument;
  Store<N>(MulTransposed<N>(matrix, Load<N>(pos)) + Load<N>(origin), out);
  return kOk;
}

// Takes no origin because a velocity is a free vector. Transposed = false goes from ACS to PCS,
// true goes back.
template <int N, bool Transposed>
AXO_Result Rotate(const double* vel, const double* matrix, double* out) {
  if (!vel || !matrix || !out) return kNullArgument;
  const V3 v = Load<N>(vel);
  Store<N>(Transposed ? MulTransposed<N>(matrix, v) : MulMatrix<N>(matrix, v), out);
  return kOk;
}

// v := M^T v (into the basis) or M v (back) over the first `dofs` elements.
template <bool Transposed>
void RotateVector(unsigned dofs, const double* m, RMLDoubleVector& v) {
  // A single DOF is scaled by the first matrix element. Counts of 0 or above 3 match no branch and
  // leave the vector as it is.
  if (dofs == 1) {
    v[0] *= m[0];
  } else if (dofs == 2) {
    Store<2>(Transposed ? MulTransposed<2>(m, Load<2>(v.data())) : MulMatrix<2>(m, Load<2>(v.data())), v.data());
  } else if (dofs == 3) {
    Store<3>(Transposed ? MulTransposed<3>(m, Load<3>(v.data())) : MulMatrix<3>(m, Load<3>(v.data())), v.data());
  }
}

// memmove rather than memcpy, so a caller may transform a state in place.
void CopyState(unsigned dofs, const double* pos, const double* vel, const double* acc, double* outPos,
               double* outVel, double* outAcc) {
  std::memmove(outPos, pos, dofs * sizeof(double));
  std::memmove(outVel, vel, dofs * sizeof(double));
  std::memmove(outAcc, acc, dofs * sizeof(double));
}

}  // namespace

// Builds a basis whose first axis runs from `from` to `to`, with the axes as matrix columns, so
// the transpose takes a vector into the basis. Points closer than 1e-8 give an identity matrix
// together with kBasisInvalid; a bad DOF count or a missing pointer leaves the matrix untouched.
int RML_Compute_PCS_to_PCSBasisRotation_Matrix(std::uint8_t dofs, const double* from, const double* to,
                                               double* matrix) {
  if (dofs != 2 && dofs != 3) return kBasisBadDofs;
  if (!from || !to || !matrix) return kBasisInvalid;
  if (dofs == 2) {
    const V3 d = Load<2>(to) - Load<2>(from);
    const double len = d.length();
    // Written as a negated comparison so that a NaN length is refused too.
    if (!(len > 1e-8)) {
      Identity(matrix);
      return kBasisInvalid;
    }
    const V3 x = d * (1.0 / len);
    // From (0,0) to (3,4) the length is 5 and x is (0.6, 0.8), so the rows are (0.6, -0.8) and
    // (0.8, 0.6). The transpose then maps (3,4) to (5,0): all motion lies on the first axis.
    const double m[9] = {x.x, -x.y, 0.0, x.y, x.x, 0.0, 0.0, 0.0, 1.0};
    std::memcpy(matrix, m, sizeof(m));
    return 0;
  }
  const V3 d = Load<3>(to) - Load<3>(from);
  const double len = d.length();
  if (!(len > 1e-8)) {
    Identity(matrix);
    return kBasisInvalid;
  }
  const V3 x = d * (1.0 / len);
  // The second axis can be any direction perpendicular to the line, so it is taken from a cross
  // product with the X axis. That product vanishes for a line along X, where the Y axis serves
  // instead: x = (1,0,0) then gives y = (0,0,1) and z = (0,-1,0).
  V3 y = x.cross(V3{1.0, 0.0, 0.0});
  if (y.length() <= 1e-8) y = x.cross(V3{0.0, 1.0, 0.0});
  const double ly = y.length();
  if (!(ly > 1e-8)) {
    Identity(matrix);
    return kBasisInvalid;
  }
  y = y * (1.0 / ly);
  // x and y are perpendicular unit vectors here, so z has unit length without being normalised.
  const V3 z = x.cross(y);
  const double m[9] = {x.x, y.x, z.x, x.y, y.y, z.y, x.z, y.z, z.z};
  std::memcpy(matrix, m, sizeof(m));
  return 0;
}

// Turns the current and target state of the record into the segment basis in place, so calling it
// twice would rotate twice. The limits are not rotated. More than three DOFs have no basis: the
// record stays as it is and the result is still 0.
int RML_Rotate_PCS_to_PCSBasisRotation(std::uint8_t dofs, const double* matrix, RMLPositionInputParameters* input) {
  if (!matrix || !input) return kBasisInvalid;
  if (dofs > 3) return 0;
  // The record must hold every DOF that is rotated, and the first one is read.
  if (input->dofs < dofs || input->dofs == 0) return kBasisInvalid;
  if (!input->selection[0]) return kBasisInvalid;
  RotateVector<true>(dofs, matrix, input->current_position);
  RotateVector<true>(dofs, matrix, input->current_velocity);
  RotateVector<true>(dofs, matrix, input->current_acceleration);
  RotateVector<true>(dofs, matrix, input->target_position);
  RotateVector<true>(dofs, matrix, input->target_velocity);
  // Rounding must not lift the target velocity along the line above its maximum.
  if (std::fabs(input->target_velocity[0] - input->max_velocity[0]) <= 1e-8) {
    input->target_velocity[0] = input->max_velocity[0];
  }
  RotateVector<true>(dofs, matrix, input->alternative_target_velocity);
  return 0;
}

// Counterpart of the input rotation and needs the same matrix. Only the sampled position, velocity
// and acceleration are turned back. No origin is added, because the segment basis shares its
// origin with the PCS.
int RML_Rotate_PCSBasisRotation_to_PCS(std::uint8_t dofs, const double* matrix, RMLPositionOutputParameters* output) {
  if (!matrix || !output) return kBasisInvalid;
  if (dofs > 3) return 0;
  if (output->dofs < dofs) return kBasisInvalid;
  RotateVector<false>(dofs, matrix, output->new_position);
  RotateVector<false>(dofs, matrix, output->new_velocity);
  RotateVector<false>(dofs, matrix, output->new_acceleration);
  return 0;
}

// The pointers are checked here first, so the caller gets 1029 and not the kNullArgument of the
// template.
AXO_Result RML_Transform_ACS_to_PCS(std::uint8_t dofs, const double* pos, const double* vel, const double* acc,
                                   const double* origin, const double* matrix, double* pcsPos, double* pcsVel,
                                   double* pcsAcc) {
  if (!pos || !vel || !acc || !origin || !matrix || !pcsPos || !pcsVel || !pcsAcc) return kNullAcsToPcs;
  if (dofs == 2) return AcsToPcs<2>(pos, vel, acc, origin, matrix, pcsPos, pcsVel, pcsAcc);
  if (dofs == 3) return AcsToPcs<3>(pos, vel, acc, origin, matrix, pcsPos, pcsVel, pcsAcc);
  // DOF counts other than 2 and 3 are copied unchanged. Origin and matrix have no effect then, but
  // must still be given.
  CopyState(dofs, pos, vel, acc, pcsPos, pcsVel, pcsAcc);
  return kOk;
}

AXO_Result RML_Transform_PCS_to_ACS(std::uint8_t dofs, const double* pos, const double* vel, const double* acc,
                                   const double* origin, const double* matrix, double* acsPos, double* acsVel,
                                   double* acsAcc) {
  if (!pos || !vel || !acc || !origin || !matrix || !acsPos || !acsVel || !acsAcc) return kNullPcsToAcs;
  if (dofs == 2) return PcsToAcs<2>(pos, vel, acc, origin, matrix, acsPos, acsVel, acsAcc);
  if (dofs == 3) return PcsToAcs<3>(pos, vel, acc, origin, matrix, acsPos, acsVel, acsAcc);
  CopyState(dofs, pos, vel, acc, acsPos, acsVel, acsAcc);
  return kOk;
}

// Here one DOF is transformed rather than copied: position 5, origin 2 and matrix element -1 give
// -3. Each count from 3 up takes the 3D form.
AXO_Result RML_Transform_Pos_ACS_to_PCS(std::uint32_t dofs, const double* pos, const double* origin,
                                       const double* matrix, double* pcsPos) {
  if (!pos || !origin || !matrix || !pcsPos) return kNullArgument;
  if (dofs == 0) return kBadArgument;
  if (dofs == 1) {
    pcsPos[0] = (pos[0] - origin[0]) * matrix[0];
    return kOk;
  }
  if (dofs == 2) return PosAcsToPcs<2>(pos, origin, matrix, pcsPos);
  return PosAcsToPcs<3>(pos, origin, matrix, pcsPos);
}

// The fixed-dimension functions from here on forward to the templates, which do the pointer
// checks. The Vel forms take no origin.
AXO_Result RML_2D_Transform_ACS_to_PCS(const double* pos, const double* vel, const double* acc, const double* origin,
                                      const double* matrix, double* pcsPos, double* pcsVel, double* pcsAcc) {
  return AcsToPcs<2>(pos, vel, acc, origin, matrix, pcsPos, pcsVel, pcsAcc);
}

AXO_Result RML_2D_Transform_PCS_to_ACS(const double* pos, const double* vel, const double* acc, const double* origin,
                                      const double* matrix, double* acsPos, double* acsVel, double* acsAcc) {
  return PcsToAcs<2>(pos, vel, acc, origin, matrix, acsPos, acsVel, acsAcc);
}

AXO_Result RML_3D_Transform_ACS_to_PCS(const double* pos, const double* vel, const double* acc, const double* origin,
                                      const double* matrix, double* pcsPos, double* pcsVel, double* pcsAcc) {
  return AcsToPcs<3>(pos, vel, acc, origin, matrix, pcsPos, pcsVel, pcsAcc);
}

AXO_Result RML_3D_Transform_PCS_to_ACS(const double* pos, const double* vel, const double* acc, const double* origin,
                                      const double* matrix, double* acsPos, double* acsVel, double* acsAcc) {
  return PcsToAcs<3>(pos, vel, acc, origin, matrix, acsPos, acsVel, acsAcc);
}

AXO_Result RML_2D_Transform_Pos_ACS_to_PCS(const double* pos, const double* origin, const double* matrix,
                                          double* out) {
  return PosAcsToPcs<2>(pos, origin, matrix, out);
}

AXO_Result RML_2D_Transform_Vel_ACS_to_PCS(const double* vel, const double* matrix, double* out) {
  return Rotate<2, false>(vel, matrix, out);
}

AXO_Result RML_2D_Transform_Pos_PCS_to_ACS(const double* pos, const double* origin, const double* matrix,
                                          double* out) {
  return PosPcsToAcs<2>(pos, origin, matrix, out);
}

AXO_Result RML_2D_Transform_Vel_PCS_to_ACS(const double* vel, const double* matrix, double* out) {
  return Rotate<2, true>(vel, matrix, out);
}

AXO_Result RML_3D_Transform_Pos_ACS_to_PCS(const double* pos, const double* origin, const double* matrix,
                                          double* out) {
  return PosAcsToPcs<3>(pos, origin, matrix, out);
}

AXO_Result RML_3D_Transform_Vel_ACS_to_PCS(const double* vel, const double* matrix, double* out) {
  return Rotate<3, false>(vel, matrix, out);
}

AXO_Result RML_3D_Transform_Pos_PCS_to_ACS(const double* pos, const double* origin, const double* matrix,
                                          double* out) {
  return PosPcsToAcs<3>(pos, origin, matrix, out);
}

AXO_Result RML_3D_Transform_Vel_PCS_to_ACS(const double* vel, const double* matrix, double* out) {
  return Rotate<3, true>(vel, matrix, out);
}

// Rows (c, s) and (-s, c) describe a PCS turned by `angle` against the ACS. At 90 degrees the ACS
// vector (1,0) becomes (0,-1) in the PCS. The third row and column are all zero, so the matrix
// suits the 2D functions; a 3D product with it would lose the third component.
AXO_Result RML_2D_RotMatrixFromAngleInRad(double angle, double* matrix) {
  if (!matrix) return kNullArgument;
  const double c = std::cos(angle), s = std::sin(angle);
  const double m[9] = {c, s, 0.0, -s, c, 0.0, 0.0, 0.0, 0.0};
  std::memcpy(matrix, m, sizeof(m));
  return kOk;
}

// The result is the transpose of Rz(a) * Ry(b) * Rx(c), so multiplying by it goes from ACS to PCS,
// as with the 2D matrix. With b = c = 0 the upper left block is the 2D one, but the last element
// is 1.
AXO_Result RML_3D_RotMatrixFromRPYAnglesInRad(double a, double b, double c, double* matrix) {
  if (!matrix) return kNullArgument;
  const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b), cc = std::cos(c),
               sc = std::sin(c);
  const double m[9] = {ca * cb,
                       sa * cb,
                       -sb,
                       ca * sb * sc - sa * cc,
                       ca * cc + sa * sb * sc,
                       cb * sc,
                       ca * sb * cc + sa * sc,
                       sa * sb * cc - ca * sc,
                       cb * cc};
  std::memcpy(matrix, m, sizeof(m));
  return kOk;
}

// Multiplies by the matrix as stored, without transposing it, which is the ACS to PCS direction. A
// missing pointer returns silently and leaves `result` as it was.
void InvRotMatrixTimesVector3D(const double* matrix, const double* vector, double* result) {
  if (!matrix || !vector || !result) return;
  Store<3>(MulMatrix<3>(matrix, Load<3>(vector)), result);
}
