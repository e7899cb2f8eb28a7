// Cam tables: the relation between a master and a slave position that a cam
// coupling follows, created from a binary cam image or from CSV text as named
// objects of the reference registry, queried and released through the
// functions below. Each call runs in the caller's thread and takes no lock;
// a table must not be released while another thread queries it.
//
// A table is continuous in slave position: every segment after the first is
// lifted or lowered to start where the one before it ends. Outside its master
// range a table repeats periodically, adding its rise (back value minus front
// value) once per period.
//
// The binary image, little-endian: the bytes 0, 1, 0, 0; N (unsigned 32-bit);
// N strictly increasing master positions (64-bit floats); N - 1 segments, each
// type (unsigned 16-bit, 1 = polynomial), body length L (unsigned 16-bit, 16
// to 64 and a multiple of 8), two unused 64-bit floats and L/8 - 2 finite
// coefficients c0, c1, ... in ascending powers of (master - master position
// i). The CSV text: a version row 0,2,0,0, then one row per master position:
// master, slave, segment type (POLYNOM), slope, curvature; see
// AXO_CamRefCreateFromCsv.
//
// Handles name cam tables only: a handle of any other registry object (an
// axis, a group, a selected-table record) is refused with 259 like one that
// names nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "motion_engine/api.h"
#include "motion_engine/axo_result.h"

typedef struct QelRefRegistryEntity QelRefRegistryEntity;

namespace qel::math {
class MultiFunction;
}

// The selected-table record: a private copy of a cam table with the coupling
// flags, attached by the cam-table-select block and read by the cam-in block.
// The record owns its table.
struct AxoCamTableSelected {
  qel::math::MultiFunction* table;
  std::uint8_t MasterAbsolute;  // non-zero: master positions are absolute
  std::uint8_t SlaveAbsolute;   // non-zero: slave positions are absolute
  std::uint8_t Periodic;        // non-zero: the cam repeats its table
  std::uint8_t reserved;        // always 0
};
static_assert(offsetof(AxoCamTableSelected, MasterAbsolute) == sizeof(void*) &&
                  offsetof(AxoCamTableSelected, Periodic) == sizeof(void*) + 2 &&
                  offsetof(AxoCamTableSelected, reserved) == sizeof(void*) + 3,
              "selected-table record");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(AxoCamTableSelected) == 8, "selected-table record on the target");
#endif

extern "C" {

// Reads a binary cam image of `size` bytes (kept by the caller) into a new
// table, attaches it as "AxoCamTableBinary_" plus ten digits of its creator's
// counter and writes its handle. 257 a null entity, image or handle pointer;
// 1207 fewer than 28 bytes; 358 a version other than 0, 1, 0, 0; 359 N below
// 2 or too large for the size; 360 master positions not finite and strictly
// increasing, or a master range that overflows; 361 a segment past the end of
// the image; 357 a segment of another type, of a length outside 16 to 64 or
// not a multiple of 8, or with a coefficient or a value within its range that
// is not finite; 322 a segment that cannot be appended;
// 258 no memory; 259 the attach failed. A failure writes nothing and leaves
// nothing allocated.
AXO_API AXO_Result AXO_CamRefCreate(QelRefRegistryEntity* entity, const std::uint8_t* image, std::uint32_t size,
                                    std::uint32_t* handle);
// Parses `length` bytes of CSV text (no terminating zero needed, a zero byte
// ends it; white space is removed first; each number cell is read whole as
// strtod reads it in the "C" locale: decimal, exponent or "0x" hexadecimal,
// '.' the decimal point whatever the process's locale, text after the
// number ignored) into a new table of quintic segments that meet the rows'
// positions, slopes and curvatures, attaches it as "AxoCamTableCsv_" plus
// ten digits and writes its handle. 257 a null entity,
// text or handle pointer; 358 no version row or a version other than
// 0.2.0.0; 1285 to 1287 a version row with fewer than four cells, an empty
// one, or one that is no number from 0 to 65535; 1282 a data row with fewer
// than three cells or an empty slave or type cell; 1283 (1284) a position
// (parameter) that does not begin with a finite number or is out of range;
// 1281 fewer than three data rows; 1288 a POLYNOM row without exactly two parameters, or a row that ends a
// segment with fewer than two; 1290 (1289) a parameter above 0.00001 in the
// first (last) row; 309 a segment starting on a row that is not POLYNOM; 1024
// a segment that cannot be solved (equal master positions) or whose values
// overflow; 322 a segment
// that cannot be appended (decreasing master positions); 258 no memory; 259
// the attach failed. A failure writes nothing and leaves nothing allocated.
AXO_API AXO_Result AXO_CamRefCreateFromCsv(QelRefRegistryEntity* entity, const char* text, std::uint32_t length,
                                           std::uint32_t* handle);
// Frees the table and detaches its handle. 257 a null entity, 259 a handle
// that names no cam table.
AXO_API AXO_Result AXO_CamRefRelease(QelRefRegistryEntity* entity, std::uint32_t handle);
// The table's first (last) master position. 257 a null entity or output, 259
// a handle that names no cam table.
AXO_API AXO_Result AXO_CamTableGetMasterFront(QelRefRegistryEntity* entity, std::uint32_t handle, double* front);
AXO_API AXO_Result AXO_CamTableGetMasterBack(QelRefRegistryEntity* entity, std::uint32_t handle, double* back);
// Slave position, and (where the pointers are not null) its first and second
// derivative with respect to the master position, at `master`, with the
// periodic extension. 257 a null entity or position pointer, 259 a handle
// that names no cam table, 322 a master position that is not finite or a
// result that would not be (nothing is written then).
AXO_API AXO_Result AXO_CamTableGetSlaveState(QelRefRegistryEntity* entity, std::uint32_t handle, double* position,
                                             double* velocity, double* acceleration, double master);
// The largest magnitudes of slave velocity, acceleration and jerk over the
// table when the master runs at `masterVelocity`, by finite differences over
// 20,000 steps from rest; written to the outputs that are not null. 257 a
// null entity or all three outputs null, 1207 a master velocity not above 0
// (or not finite), 259 a handle that names no cam table.
AXO_API AXO_Result AXO_CamTableComputeSlaveLimits(QelRefRegistryEntity* entity, std::uint32_t handle,
                                                  double* maxVelocity, double* maxAcceleration, double* maxJerk,
                                                  double masterVelocity);

}  // extern "C"
