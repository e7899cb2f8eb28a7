// The axis's part of the motion cycle. The environment's Begin calls
// AxoAxisBegin for every axis in list order: it reads the drive, derives the
// actual state of motion, reacts to drive faults and to the power stage,
// watches the position lag and keeps the position history. The environment's
// Commit calls AxoAxisCommit for every axis after the command buffers: it
// checks the set-point the buffer produced, brakes an axis in ErrorStop and
// writes the set-point to the drive in the axis's operating mode.
//
// Locking: AxoAxisBegin and AxoAxisCommit hold the axis's lock (when it has
// one) for their whole work, so parameter writes and block accesses from other
// threads land between two phases. The steps below them take no lock; their
// callers hold it. Nothing here allocates; the secondary profile's copy of a
// drive record lives on the stack.
//
// Drive exchange failures: the first failed read (write) of a run posts
// AXO_MSG_DRIVE_EXCHANGE_FAILED under the axis name with the result, 782
// (783), as 4 bytes; the AXO_DRIVE_FAILURE_LIMIT-th failure in a row puts the
// axis into ErrorStop with that result; a success ends the run. A Detached
// axis is not watched.
//
// Conversions to drive units: raw positions are taken modulo 2^32 on both
// sides (the true period of a 32-bit counter), and every other value that is
// converted to a signed 32-bit item saturates at the ends of its range (NaN
// gives 0). Drive values reach the axis as exact doubles, never through a
// 32-bit float.
#pragma once

#include <cstdint>

#include "kernel/mc_axis.h"

// Posted for the first failed drive exchange of a run: {782 or 783}.
inline constexpr std::uint32_t AXO_MSG_DRIVE_EXCHANGE_FAILED = 0x3000015Au;
// Failed exchanges in a row that stop the axis.
inline constexpr std::uint8_t AXO_DRIVE_FAILURE_LIMIT = 3;

// Begin of one axis: 257 for null; 782 when the drive could not be read (the
// actual values keep their contents); else 0.
AXO_Result AxoAxisBegin(AxoAxis* axis);
// Commit of one axis: 257 for null; 783 when the output record could not be
// written (also with no primary profile); else 0. Set-point violations do not
// show in the result: they put the axis into ErrorStop. The set-point it
// leaves is published for the blocks (publishedSetPoint).
AXO_Result AxoAxisCommit(AxoAxis* axis);

// 1 when the direction of setVelocity is enabled: always in torque mode,
// always within +-0.0001, else enablePositive or enableNegative; 0 otherwise
// and for null.
std::uint8_t AxoDirectionIsEnabled(const AxoAxis* axis);

// ---- Steps of Begin and Commit (the caller holds the lock) ----

// Requests the every-cycle items, keeps the previous actual values, reads the
// drive and derives position, velocity and acceleration; with the power stage
// reported off the set-point follows the actual position at rest. 782 when
// the read failed, else 0.
AXO_Result InternalAxoSyncObjectReadPi(AxoAxis* axis);
// Drive faults, power stage and position lag, then commanded := set-point.
// wasMoving tells whether the set-point moved before the read put it at rest:
// only a moving axis that loses its power posts 0x40000159.
void InternalAxoSyncObjectUpdateProfileBegin(AxoAxis* axis, bool wasMoving);
// Converts the set-point into the target items of the axis's operating mode
// (none for a mode other than 1, 2, 3) and the feed-forwards. The set-point
// must be finite (AxoAxisCommit never converts another).
void ApplyTargetStateToGenericProfile(AxoAxis* axis);

