// The steps of the G-code conversion, reachable by the tests.
#pragma once

#include <optional>
#include <string>

#include "curve_math/math_util.h"
#include "motion_engine/axo_move_point.h"
#include "motion_engine/gcode_parser.h"

namespace gcode {

// Parses text and converts it block by block; returns 0 (with *points and
// *count written; *points is null when there is no point), the parser's
// status, 258 when the output cannot be allocated, or 1298 when a block
// cannot be converted: an arc that fails or does not come out finite, a
// point out of range, a word that the leading word would leave undone (a
// move, units or distance mode behind another G word, coordinates in a block
// that does not move), or an arc outside the XY plane.
unsigned ConvertGcodeStringToArray(const std::string& text, double velocity, double acceleration,
                                   double deceleration, AXO_MovePoint** points, unsigned* count);

// Straight move: X, Y, Z and F applied to the point under construction.
void GetMovePointG0G1(AXO_MovePoint* p, const gpr::Block& block, unsigned char absolute, double scale);

// Arc (clockwise 1 for G2): 0, or 1298 when the block names no valid arc in
// the XY plane or its centre, radius or middle point is not finite. F takes
// effect even then.
unsigned GetMovePointG2G3(AXO_MovePoint* p, const gpr::Block& block, unsigned char absolute, double scale,
                          unsigned char clockwise);

// Return to zero of the named axes, or of all three when none is named.
void GetMovePointG28(AXO_MovePoint* p, const gpr::Block& block);

// Centre of the arc of at most half a circle from start to end with this
// radius; none when the radius is negative or shorter than half the chord, or
// the chord has no XY part.
std::optional<QelVector3R> CalculateCenterPoint(QelVector3R start, QelVector3R end, double radius,
                                                unsigned char clockwise);

// The point that halves the arc from start to end around centre.
QelVector3R CalculateMiddlePointOnCircle(QelVector3R start, QelVector3R end, QelVector3R centre,
                                         unsigned char clockwise);

}  // namespace gcode
