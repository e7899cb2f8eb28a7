// Generator set of a command buffer, the overshoot and velocity-range
// calculator, the deviation check that follows every plan of a reachability
// test, the reachability tests of lines and arcs, the position generator with
// a velocity phase, the maps between all DOFs and master DOFs, and a trace
// writer of generator samples.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "motion_engine/api.h"
#include "motion_engine/axo_constraints.h"
#include "motion_engine/axo_result.h"
#include "motion_engine/rml/rml_generators.h"
#include "motion_engine/rml/rml_records.h"

class CPathDataProcessor;

// The generator objects of one command buffer (inline in the buffer).
struct tagAxoReflexxesHelper {
  double cycleTime;  // seconds; the generator was created with it
  std::uint8_t dofs;
  ReflexxesAPI* kit;
  RMLPositionFlags flags;
  RMLPositionInputParameters* input;
  RMLPositionOutputParameters* output;
  CPathDataProcessor* cornerOptimizer;  // the kernel's; never touched here
};

// Fills a set for 3 DOFs and the cycle time: 0, or 258 when the generator or
// a record cannot be created (the set is then left empty, nothing held).
AXO_API AXO_Result RML_CreateReflexxesHelper(tagAxoReflexxesHelper* set, double cycleTime);
// Frees what the create call made and empties the set; null or empty sets are fine.
AXO_API void RML_FreeReflexxesHelper(tagAxoReflexxesHelper* set);

class AXO_API RMLVelocityRangeCalculator {
 public:
  struct OvershootingSpec {
    std::int32_t signChanges;  // changes beyond those the straight approach needs
    std::int32_t dof;
    double currentPosition;
    double currentVelocity;
    double currentAcceleration;
    double targetPosition;
    double targetVelocity;
    double minExtremumPosition;
    double maxExtremumPosition;
    std::int32_t initialVelocitySign;
    std::int32_t segmentVelocitySigns[TypeIVRMLMath::MotionPolynomials::kMaxSegments];
  };

  explicit RMLVelocityRangeCalculator(const unsigned& dofs);
  ~RMLVelocityRangeCalculator();
  RMLVelocityRangeCalculator(const RMLVelocityRangeCalculator&) = delete;
  RMLVelocityRangeCalculator& operator=(const RMLVelocityRangeCalculator&) = delete;

  void SetPositionFlags(const RMLPositionFlags& flags);
  // 0, or -1 (nothing changed) for a value not above 0; stored at least 1e-10.
  int SetPrecision(const double& precision);
  double GetPrecision() const { return precision_; }

  static double GetVectorLength(const RMLDoubleVector& v);
  // +1 from 1e-6 up, -1 from -1e-6 down, else 0.
  static int GetSign(const double& value);
  static double ComputeVelocityFromPolynomial(double a0, double a1, double a2, double t);
  static void SetTargetVelocityVector(const RMLDoubleVector& unit, double magnitude, RMLDoubleVector* result);

  // True when the planned motion of DOF `dof` (the greatest-time DOF when the
  // index is out of range) changes its velocity sign more often than the
  // straight approach needs. A given OvershootingSpec record is filled.
  static bool CheckWhetherAnOvershootingWillHappen(const RMLPositionInputParameters& in,
                                                   const RMLPositionOutputParameters& out, const std::int32_t& dof,
                                                   OvershootingSpec* spec);

  // 0 with the smallest and largest target-velocity magnitudes (times the
  // direction) that reach the target without overshoot; -2 direction shorter
  // than 1e-6, -3 generator error, -4 range too small, -5 none found, -6 invalid input.
  int ComputeVelocityRange(const RMLDoubleVector& currentPosition, const RMLDoubleVector& currentVelocity,
                           const RMLDoubleVector& currentAcceleration, const RMLDoubleVector& maxVelocity,
                           const RMLDoubleVector& maxAcceleration, const RMLDoubleVector& maxJerk,
                           const RMLDoubleVector& targetPosition, const RMLDoubleVector& direction,
                           const RMLBoolVector* selection, const std::int32_t& dof, RMLDoubleVector* smallest,
                           RMLDoubleVector* largest);

  // Plans made by the sample phase of the last ComputeVelocityRange call
  // (for the library's own tests; not exported).
  __attribute__((visibility("hidden"))) unsigned GetSamplePlanCount() const { return samplePlans_; }

 private:
  // 1 overshoot, 0 none, negative: the generator's error.
  int PlanAndTest(double magnitude, std::int32_t dof);
  // Halves [lo, hi] down to the precision; overshoots lie below the border
  // when overshootBelow, else above it. 0, or the generator's error.
  int Bisect(double* lo, double* hi, bool overshootBelow, std::int32_t dof);

  unsigned dofs_;
  double precision_;
  ReflexxesAPI* kit_;
  RMLPositionInputParameters* input_;
  RMLPositionOutputParameters* output_;
  RMLPositionFlags flags_;
  RMLDoubleVector* direction_;
  unsigned samplePlans_;
};

// 0; 292 when a DOF other than `skip` leaves the span between its current and
// target position by more than tol (tol > 0, dofs > 0); 296 on an overshoot of DOF `skip`.
AXO_API AXO_Result RML_CheckDeviationExcess(const std::uint8_t& dofs, const double& tol, const std::int32_t& skip,
                                            const RMLPositionInputParameters& in,
                                            const RMLPositionOutputParameters& out,
                                            RMLVelocityRangeCalculator::OvershootingSpec* spec);
// Posts a found overshoot (codes 0x40000131 and 0x70000131); nothing for a null spec.
AXO_API void RML_DumpOvershootingSpec(const char* source, const RMLVelocityRangeCalculator::OvershootingSpec* spec,
                                      double tol);

// Plans with the records (extremum states on, further flag 1, limits ignored,
// the target velocity kept) and tells whether the target is reachable: no
// selected DOF starts above its velocity limit, and the motion runs longer
// than one cycle and passes the deviation check with DOF 0 skipped. False without a plan for a DOF count of 0 or above the records'.
AXO_API bool RML_IsTrajectoryReacheableByReflexxes(const std::uint8_t& dofs, const double& cycleTime,
                                                   ReflexxesAPI& kit, RMLPositionFlags flags,
                                                   const RMLPositionInputParameters& in,
                                                   RMLPositionOutputParameters* out, const double& tol);
// The same for a line, planned in its segment basis with the set's records:
// 1 reachable, 0 not (also for a missing set or argument, a DOF count of 0 or
// above the set's, or a non-finite value).
AXO_API std::int32_t RML_IsLinearTrajectoryReacheable(tagAxoReflexxesHelper* set, std::uint8_t dofs,
                                                      const double* currentPosition, const double* currentVelocity,
                                                      const double* currentAcceleration, const double* targetPosition,
                                                      const double* targetVelocity, const AxoConstraints* constraints,
                                                      double tol);
// The same for an arc through arcStart, arcAux and arcEnd (2 or 3 DOFs),
// planned in its cylinder coordinates up to the target position on the
// circle: 1 reachable, 0 not (also for a target velocity above the arc's
// limits, a missing set or argument, points giving no circle, or a non-finite
// value).
AXO_API std::int32_t RML_IsCircularTrajectoryReacheable(tagAxoReflexxesHelper* set, std::uint8_t dofs,
                                                        const double* arcStart, const double* arcAux,
                                                        const double* arcEnd, const double* currentPosition,
                                                        const double* currentVelocity,
                                                        const double* currentAcceleration,
                                                        const double* targetPosition, const double* targetVelocity,
                                                        const AxoConstraints* constraints, double tol);
// Yields once, then tests a line (movement type 1 or 3; the arc points are not
// read) or an arc (2 or 4); 0 for any other type.
AXO_API std::int32_t RML_IsTrajectoryReacheableByReflexxes(tagAxoReflexxesHelper* set, std::uint8_t dofs,
                                                           std::uint32_t movementType, const double* currentPosition,
                                                           const double* currentVelocity,
                                                           const double* currentAcceleration, const double* arcStart,
                                                           const double* arcAux, const double* arcEnd,
                                                           const double* targetPosition,
                                                           const double* targetVelocity,
                                                           const AxoConstraints* constraints, double tol);

// Position generator that also reaches target velocities above the maximum
// velocity of a single moving DOF: it plans to the target moved back by the
// ramp from the maximum to the requested velocity (position phase), and the
// ramp itself with its velocity generator (velocity phase, from the end of
// the position phase). Everything else goes to the position generator as is.
class AXO_API RmlPosition : public TypeIVRMLPosition {
 public:
  RmlPosition(unsigned dofs, double cycleTime, int threads = 0, double maxTimeScaling = 1.0);
  ~RmlPosition() override;

  // The position generator's result; -103 when the DOF counts of generator,
  // input and output differ; -105 for a null output. The execution times in
  // the output include the velocity phase.
  int GetNextStateOfMotion(const RMLPositionInputParameters& in, RMLPositionOutputParameters* out,
                           const RMLPositionFlags& flags, bool recalculate = true);

  // What a transition samples: before the velocity-phase start the position
  // generator (GetNextStateOfMotionAtTime(t)); after it, when the duration is
  // positive, the velocity generator at t - start, whose positions are
  // relative to the position offset.
  const TypeIVRMLVelocity& GetVelocityGenerator() const { return *velocity_generator_; }
  const RMLVelocityOutputParameters& GetVelocityOutput() const { return velocity_output_; }
  double GetVelocityPhaseStart() const { return positionPhaseTime_; }
  double GetVelocityPhaseDuration() const { return velocityPhaseTime_; }
  const RMLDoubleVector& GetPositionOffset() const { return shifted_.target_position; }

 private:
  double positionPhaseTime_;
  double velocityPhaseTime_;
  RMLPositionInputParameters shifted_;  // the input with the target moved back
};

// Master DOFs of coupled DOFs. A coupling matrix is an array of `dofs` row
// pointers; element (d, j) not 0 makes DOF j follow DOF d with that factor.
// Flag bit 0x80 leaves a DOF out of the map, bit 0x01 marks a DOF whose
// coupled group is led by a lower DOF. In ascending order, every DOF not left
// out becomes a master unless a lower DOF is coupled with it (row d) and a
// DOF of its row, itself included, has bit 0x01. The map gets 255 behind the
// last master when there are fewer masters than DOFs. Nothing is done when a
// pointer is missing.
AXO_API void RML_Build_MasterDOFs_to_DOFs_Map(std::uint8_t dofs, const double* const* coupling,
                                              const std::uint32_t* flags, std::uint8_t* map,
                                              std::uint8_t* masterCount);
// reduced[k] = full[map[k]] for the masters, 0 from the master count up to the
// DOF count. Map entries not below the DOF count are skipped, a master count
// above the DOF count is taken as the DOF count.
AXO_API void RML_Remap_Vector_DOFs_to_MasterDOFs(std::uint8_t dofs, std::uint8_t masterCount,
                                                 const std::uint8_t* map, const double* full, double* reduced);
// full[map[k]] = reduced[k], and every DOF that is not a master and follows
// that master gets its value times the coupling factor. Nothing for a master
// count of 0; bad map entries and counts as above.
AXO_API void RML_Remap_Vector_MasterDOFs_to_DOFs(std::uint8_t dofs, std::uint8_t masterCount,
                                                 const std::uint8_t* map, const double* const* coupling,
                                                 const double* reduced, double* full);

// Trace of generator samples as a tab-separated text file for spreadsheets.
class AXO_API ReflexxesOutputToFile {
 public:
  ReflexxesOutputToFile(unsigned dofs, double cycleTime);
  ~ReflexxesOutputToFile();
  ReflexxesOutputToFile(const ReflexxesOutputToFile&) = delete;
  ReflexxesOutputToFile& operator=(const ReflexxesOutputToFile&) = delete;

  // Creates "<folder>RML-<yymmdd-HHMMSS>.xls" (the folder given with its
  // separator) and writes the header; a file already open is closed first.
  // False, with an error line on standard error, when it cannot be created.
  bool Open(const char* folder);
  // Adds a row: counter, counter x cycle time, and DOF 0's new position,
  // velocity and acceleration. Nothing without an open file.
  void Write(const RMLPositionOutputParameters& out);
  void Close();
  const std::string& GetFileName() const { return fileName_; }

 private:
  unsigned dofs_;
  double cycleTime_;
  std::FILE* file_;
  int counter_;
  std::string fileName_;
};
