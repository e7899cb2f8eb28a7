// Path corner optimiser: replaces the inner corners of a short path of straight
// and circular segments by a shortened incoming segment and a connecting
// segment, checks that the result runs on without kinks, and hands the new
// targets out through an enumeration guarded by a result id.
//
// One instance belongs to each command buffer and is used by its blending
// worker only; it has no lock. Lists longer than three targets are processed
// corner by corner; only the first three targets define the plane, later ones
// are turned with the same rotation and need not lie in it.
#pragma once

#include <utility>
#include <vector>

#include "curve_math/math_util.h"
#include "motion_engine/axo_result.h"
#include "planning/axom_target.h"

namespace corner {
struct StraightCorner;
}

class CPathDataProcessor {
 public:
  using Target = _AXOM_TARGET_POSITION_DATA;

  CPathDataProcessor() = default;

  // Empties all lists and the settings; the result id and the optimised
  // corner distance stay.
  void Reset();
  // 307 for a negative distance (nothing changes).
  AXO_Result SetupSettings(double cornerDistance, double epsilon, AXOM_EnOptimizationType type);
  // Appends n targets passed by value after n.
  void PushTargetsForOptimizing(int n, ...);
  void PushTargetForOptimizing(const Target& target);
  AXO_Result DoOptimizeTargets();

  AXO_Result EnumOptimizedTargetsID(unsigned& id) const;
  AXO_Result EnumOptimizedTargetsAmount(unsigned id, unsigned& amount) const;
  AXO_Result EnumOptimizedTargetsReset(unsigned id);
  AXO_Result EnumOptimizedTargetsSkip(unsigned id);
  AXO_Result EnumOptimizedTargetsNext(unsigned id, Target& target);
  double GetOptimizedCornerDistance() const { return optimizedCornerDistance_; }

  // 320 when the path bends at b's position, else 0.
  static AXO_Result ValidateResultOfOptimization(const QelVector3R& a, const Target& b, const Target& c);

  // Geometry of one corner (start point, corner target, end target), in the
  // plane frame z = 0. The cases append to the result list.
  std::pair<bool, AXO_Result> Validate3PointsForOptimization(const QelVector3R& start, const Target& mid,
                                                             const Target& end) const;
  AXO_Result Optimize3PointsSegment(const QelVector3R& start, const Target& mid, const Target& end);
  AXO_Result Optimize3Points_Linear_Linear_InsideNeighborhood(const QelVector3R& start, const Target& mid,
                                                              const Target& end);
  AXO_Result Optimize3Points_Linear_Linear_OutsideNeighborhood(const QelVector3R& start, const Target& mid,
                                                               const Target& end);
  AXO_Result Optimize3Points_SmoothSegment_InsideNeighborhood(const QelVector3R& start, const Target& mid,
                                                              const Target& end, double cornerDistance,
                                                              double epsilon);
  AXO_Result Optimize3Points_SmoothSegment_OutsideNeighborhood(const QelVector3R& start, const Target& mid,
                                                               const Target& end, double cornerDistance,
                                                               double epsilon);
  AXO_Result ComputeSplineSmooth(const QelVector3R& start, const Target& mid, const Target& end, double dIn,
                                 double dOut, Target& a, Target& b);
  AXO_Result Optimize3Points_Linear_Circular_InsideNeighborhood(const QelVector3R& start, const Target& mid,
                                                                const Target& end);
  AXO_Result Optimize3Points_Linear_Circular_OutsideNeighborhood(const QelVector3R& start, const Target& mid,
                                                                 const Target& end);
  AXO_Result Optimize3Points_Circular_Circular_InsideNeighborhood(const QelVector3R& start, const Target& mid,
                                                                  const Target& end);
  AXO_Result Optimize3Points_Circular_Circular_OutsideNeighborhood(const QelVector3R& start, const Target& mid,
                                                                   const Target& end);

  // Read access for the tests and the kernel's diagnostics.
  const std::vector<Target>& Results() const { return results_; }

 private:
  AXO_Result JoinStraightCorner(const QelVector3R& start, const Target& mid, const Target& end,
                                const corner::StraightCorner& k, double cut);
  // Appends the pass-through of a corner.
  void PassThrough(const Target& mid);
  // Appends A (shortened incoming) and B (connecting arc) after checking that
  // the arc really joins the two segments; 320 otherwise.
  AXO_Result AppendConnectingArc(const QelVector3R& start, const Target& mid, const Target& end,
                                 const QelVector3R& tIn, const QelVector3R& tOut, const QelVector3R& aux,
                                 const QelVector3R& centre, double radius, bool copyTag);

  // Copy of result k with its aux point on the arc that runs from the result
  // before it (for the check of the joints).
  Target AsJoined(std::size_t k) const;

  static constexpr std::size_t kCreated = static_cast<std::size_t>(-1);

  std::vector<Target> input_;
  std::vector<Target> working_;
  std::vector<Target> results_;
  bool settingsSet_ = false;
  double cornerDistance_ = 0.0;
  double epsilon_ = 0.0;
  AXOM_EnOptimizationType optimizationType_ = AXOM_OPTIMIZATION_INSIDE;
  unsigned resultId_ = 0;
  unsigned cursor_ = 0;
  double optimizedCornerDistance_ = 0.0;
  // False after a failed optimisation: its partial list is never handed out.
  bool resultValid_ = true;
  // Working index of each result target, for the check of the joints.
  std::vector<std::size_t> origins_;
};

// sqrt(2 r min(0.1 r, eps)): a cut length that keeps the deviation from an
// arc of radius r near eps.
double Heuristic_Epsilon(double r, double eps);

namespace OptimizeCircular_Helper {

// Point of the segment a -> b at distance d from its point p (XY plane; z 0),
// towards a when there is room, else towards b, else the far end.
QelVector3R PointOnLineAtDistance(const QelVector3R& a, const QelVector3R& b, const QelVector3R& p,
                                  const double& d);
// Point of the arc start -> aux -> end (circle centre, radius) at chord
// distance d from p; non-finite when the circles do not meet.
QelVector3R PointOnArcAtDistance(const QelVector3R& start, const QelVector3R& aux, const QelVector3R& end,
                                 const QelVector3R& centre, const double& radius, const QelVector3R& p,
                                 const double& d);
// Point of the circle (centre, |radius|) towards p; non-finite for p at the centre.
QelVector3R ArcTangency(const QelVector3R& centre, const double& radius, const QelVector3R& p);
// Circles (p, rho) with |p - ci| = |rho + ri| for the three circles (a negative
// ri selects the inner contact). 0, or 1061 without a real solution.
AXO_Result Trilateration(const QelVector3R& c1, const double& r1, const QelVector3R& c2, const double& r2,
                         const QelVector3R& c3, const double& r3, QelVector3R& p1, double& rho1, QelVector3R& p2,
                         double& rho2);

}  // namespace OptimizeCircular_Helper
