// Cam tables inside the library: the registry objects that hold a table or a
// selected-table record, their names, the tables built from binary images and
// from CSV rows, and the evaluation that the cam blocks share. Everything runs in the
// caller's thread without a lock; only the name counters are shared (atomic).
#pragma once

#include <cstdint>
#include <vector>

#include "curve_math/multi_function.h"
#include "motion_engine/axo_cam_table.h"

// What a cam handle names: a kind word first, then zeros where the readers of
// the other registry objects look for theirs (the first word, offsets 16 and
// 88), then the table or the selected record. A handle of another object is
// told apart by the first word, and an axis or environment lookup given a cam
// handle reads zeros in bounds.
// ASCII "CamT" and "CamS" as numbers: far from the other kinds' small values.
inline constexpr std::uint32_t AXO_CAM_TABLE_KIND = 0x43616D54u;
inline constexpr std::uint32_t AXO_CAM_SELECTED_KIND = 0x43616D53u;

struct AxoCamObjectHeader {
  std::uint32_t kind;
  std::uint32_t zero[23] = {};
};
static_assert(sizeof(AxoCamObjectHeader) == 96);

struct AxoCamTable {
  AxoCamObjectHeader header{AXO_CAM_TABLE_KIND};
  qel::math::MultiFunction function;
};

struct AxoCamTableSelectedObject {
  AxoCamObjectHeader header{AXO_CAM_SELECTED_KIND};
  AxoCamTableSelected record{};
};

// The three creators of named cam objects, each with its own counter.
enum class AxoCamCreator : std::uint32_t { Binary = 0, Csv = 1, Selected = 2 };

// Writes the decimal digits of value into the last characters of the
// zero-terminated name, the last digit last; the leading characters stay.
// The name must hold at least ten characters.
void CreateObjectName(char* name, std::uint32_t value);
// Takes the creator's next number, names the object from the creator's
// template and attaches it; 0 and *handle, or 259 (the number is spent).
AXO_Result AxoCamAttach(QelRefRegistryEntity* entity, void* object, AxoCamCreator creator, std::uint32_t* handle);

// The cam table (selected-table record) a handle names; null when it names
// nothing or another kind of object.
qel::math::MultiFunction* AxoCamTableResolveRef(QelRefRegistryEntity* entity, std::uint32_t handle);
AxoCamTableSelected* AxoCamTableSelectedResolveRef(QelRefRegistryEntity* entity, std::uint32_t handle);

// Whether every value of the piece from its offset over `length` is finite:
// the sum of |c_k| length^k, and each power the evaluation forms, are.
bool AxoCamPieceBounded(const qel::math::IFunction& piece, double length);

// Reads a binary image whose version bytes and minimum size the caller has
// checked into a new table (*table, written only on success); the codes of
// AXO_CamRefCreate from 357 to 361, 322 and 258.
AXO_Result ParseFromBinary(AxoCamTable** table, const std::uint8_t* image, std::uint32_t size);

namespace csv {
struct TableRow;
}
// Turns parsed and validated CSV rows into a new table of quintic segments
// (*table, written only on success): 309 a segment starting on a row that is
// not POLYNOM, 1288 a row without two parameters, 1024 a segment system that
// cannot be solved or whose solution overflows, 322 a segment that cannot be
// appended, 258 no memory.
AXO_Result ToMultifunc(const std::vector<csv::TableRow>& rows, AxoCamTable** table);

// Slave position, velocity and acceleration (derivatives with respect to the
// master) at `master`, with the periodic extension; null outputs are not
// computed. 257 a null table, 322 a position that cannot be evaluated or a
// result that is not finite (nothing written).
AXO_Result AxoCamTableGetSlaveState(const qel::math::MultiFunction* table, double* position, double* velocity,
                                    double* acceleration, double master);
// Smallest and largest slave position over 1,000 steps of the table. 257 a
// null argument, 322 an empty table.
AXO_Result AxoCamTableComputeMinMaxSlaveValues(const qel::math::MultiFunction* table, double* minimum,
                                               double* maximum);
// Copies the flags (reserved 0) and a deep copy of the source's table into
// the destination; the destination's previous table is freed. 257 a null
// record or a source without table, 258 no memory (the destination is
// unchanged).
AXO_Result AxoCamTableSelectedCopy(AxoCamTableSelected* destination, const AxoCamTableSelected* source);
