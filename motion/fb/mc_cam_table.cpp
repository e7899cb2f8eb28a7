// Cam tables: registry objects with a kind word, generated names, the tables
// built from binary images and from CSV rows, the evaluation with its
// periodic extension and the two sampling computations.
#include "fb/mc_cam_table.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "curve_math/polynom.h"
#include "fb/mc_cam_image.h"
#include "fb/mc_csv_parser.h"
#include "fb/mc_slae_solve.h"
#include "object_registry/qel_ref_registry.h"

namespace {

using qel::math::MathUtilResult;
using qel::math::MultiFunction;
using qel::math::Polynom;

// The order follows the values of AxoCamCreator, which index this array and the counters alike.
// Each template ends in ten zeros, room for any 32-bit number, and the longest has 30 characters,
// so with its terminator it fits the 32-byte buffer in AxoCamAttach.
constexpr const char* kNameTemplates[] = {"AxoCamTableBinary_0000000000", "AxoCamTableCsv_0000000000",
                                          "AxoCamTableSelected_0000000000"};
// One per creator; atomic, so creators in several threads never share a number.
std::atomic<std::uint32_t> nameCounters[3];

// Steps, not samples: a pass includes both ends and so takes up to one evaluation more than this.
constexpr std::uint32_t kLimitSteps = 20000;
constexpr std::uint32_t kRangeSteps = 1000;

// Reads the first word of whatever the handle names, so every object in the registry must begin
// with a readable 32-bit word. The result may be cast to the full object type because the header
// is the first member of both cam objects.
void* ObjectOfKind(QelRefRegistryEntity* entity, std::uint32_t handle, std::uint32_t kind) {
  auto* header = static_cast<AxoCamObjectHeader*>(QelRefRegistryAt(entity, handle));
  return header != nullptr && header->kind == kind ? header : nullptr;
}

AxoCamTable* ResolveTableObject(QelRefRegistryEntity* entity, std::uint32_t handle) {
  return static_cast<AxoCamTable*>(ObjectOfKind(entity, handle, AXO_CAM_TABLE_KIND));
}

// Allocation failure keeps its own code; every other refusal by the append becomes the one append
// code.
AXO_Result AppendCode(MathUtilResult rc) {
  if (rc == MathUtilResult::Ok) return AXO_OK;
  return rc == MathUtilResult::AllocationFailed ? AXO_E_NO_MEMORY : AXO_E_CAM_APPEND;
}

}  // namespace

// Fills in digits from the end backwards, so no length has to be worked out: 407 turns a tail of
// 0000000000 into 0000000407. A value of 0 writes nothing and leaves the template's zeros. The
// largest value, 4294967295, takes exactly ten digits.
void CreateObjectName(char* name, std::uint32_t value) {
  char* digit = name + std::strlen(name);
  for (; value != 0; value /= 10) *--digit = static_cast<char>('0' + value % 10);
}

// Ownership of the object stays with the caller when attaching fails; both creators below then
// delete their table.
AXO_Result AxoCamAttach(QelRefRegistryEntity* entity, void* object, AxoCamCreator creator, std::uint32_t* handle) {
  const auto index = static_cast<std::uint32_t>(creator);
  char name[32];
  std::strcpy(name, kNameTemplates[index]);
  // Relaxed order is enough because only the uniqueness of the number matters; no other data is
  // published through the counter. The first name of each creator carries 0.
  CreateObjectName(name, nameCounters[index].fetch_add(1, std::memory_order_relaxed));
  return QelRefRegistryAttachObject(entity, object, name, handle) == QEL_REF_REGISTRY_OK ? AXO_OK
                                                                                         : AXO_E_NOT_IN_REGISTRY;
}

MultiFunction* AxoCamTableResolveRef(QelRefRegistryEntity* entity, std::uint32_t handle) {
  AxoCamTable* table = ResolveTableObject(entity, handle);
  return table != nullptr ? &table->function : nullptr;
}

AxoCamTableSelected* AxoCamTableSelectedResolveRef(QelRefRegistryEntity* entity, std::uint32_t handle) {
  auto* selected = static_cast<AxoCamTableSelectedObject*>(ObjectOfKind(entity, handle, AXO_CAM_SELECTED_KIND));
  return selected != nullptr ? &selected->record : nullptr;
}

// For t from 0 to length, |p(t)| is at most the sum of |c_k| length^k, so one finite sum covers
// the whole segment without sampling. Coefficients 1, -3, 2 over length 2 give 1 + 6 + 8 = 15. The
// piece must be a Polynom, as the cast is unchecked, and length must not be negative.
bool AxoCamPieceBounded(const qel::math::IFunction& piece, double length) {
  double bound = 0.0;
  double power = 1.0;
  for (double c : static_cast<const Polynom&>(piece).coeffs()) {
    bound += std::fabs(c) * power;
    // The power is tested by itself too, since the evaluation forms it whatever the coefficient
    // is.
    if (!std::isfinite(power) || !std::isfinite(bound)) return false;
    power *= length;
  }
  return true;
}

// The walk calls the lambda once per segment, and a code other than AXO_OK from it reports why the
// segment was refused. The unique_ptr frees a partly built table on every early return; the caller
// gets ownership only through the release at the end.
AXO_Result ParseFromBinary(AxoCamTable** result, const std::uint8_t* image, std::uint32_t size) {
  std::unique_ptr<AxoCamTable> table;
  const AXO_Result code = AxoCamImageWalk(image, size, [&table](const AxoCamImageSegment& s) {
    // Allocated on the first segment, so an image refused before that costs no allocation.
    if (!table) {
      table.reset(new (std::nothrow) AxoCamTable);
      if (!table) return AXO_E_NO_MEMORY;
    }
    // No coefficients: the constant 0, which the append lifts to continue the
    // segment before it.
    const Polynom piece = s.count == 0 ? Polynom() : Polynom(s.coefficients, s.count, s.from);
    const AXO_Result appended = AppendCode(table->function.append(&piece, s.from, s.to));
    if (appended != AXO_OK) return appended;
    // Values that overflow inside the segment, lifted or not, are refused like
    // coefficients that are not finite.
    return AxoCamPieceBounded(*table->function.pieces().back(), s.to - s.from) ? AXO_OK : AXO_E_CAM_SEGMENT;
  });
  if (code != AXO_OK) return code;
  *result = table.release();
  return AXO_OK;
}

// N rows give N - 1 segments, each running from one row to the next. The type of a row governs the
// segment that starts on it, so the type of the last row is not looked at.
AXO_Result ToMultifunc(const std::vector<csv::TableRow>& rows, AxoCamTable** result) {
  std::unique_ptr<AxoCamTable> table(new (std::nothrow) AxoCamTable);
  if (!table) return AXO_E_NO_MEMORY;
  if (rows.empty() || rows[0].type != csv::kPolynom) return AXO_E_NOT_SUPPORTED;
  std::vector<double> c(6);
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
    const csv::TableRow& from = rows[i];
    const csv::TableRow& to = rows[i + 1];
    if (from.parameters.size() < 2 || to.parameters.size() < 2) return AXO_E_CSV_PARAMETER_COUNT;
    // If d were 0, the last three equations would have the same left sides as the first three, and
    // the system would have no unique solution.
    const double d = to.master - from.master;
    // p(t) = c0 + ... + c5 t^5 from 0 at t = 0 to the rise at t = d, meeting
    // both rows' slopes and curvatures.
    std::vector<std::vector<double>> a = {
        {1, 0, 0, 0, 0, 0},
        {0, 1, 0, 0, 0, 0},
        {0, 0, 2, 0, 0, 0},
        {1, d, d * d, d * d * d, d * d * d * d, d * d * d * d * d},
        {0, 1, 2 * d, 3 * d * d, 4 * d * d * d, 5 * d * d * d * d},
        {0, 0, 2, 6 * d, 12 * d * d, 20 * d * d * d},
    };
    std::vector<double> b = {0, from.parameters[0], from.parameters[1], to.slave - from.slave, to.parameters[0],
                             to.parameters[1]};
    // The matrix and right side are given away here, which is why they are built anew in each
    // pass; c is reused.
    if (qel::math::SlaeSolveGaussMethod(std::move(a), std::move(b), c) != MathUtilResult::Ok) return AXO_E_KIT_INPUT;
    // The system was solved for the rise alone, with p(0) = 0, so the starting slave position is
    // added afterwards.
    c[0] += from.slave;
    const Polynom piece(c, from.master);
    const AXO_Result appended = AppendCode(table->function.append(&piece, from.master, to.master));
    if (appended != AXO_OK) return appended;
    // A solution whose values overflow inside the segment is none.
    if (!AxoCamPieceBounded(*table->function.pieces().back(), d)) return AXO_E_KIT_INPUT;
    // Checks the start row of the next segment. With three rows, the first pass tests row 1 and
    // the second tests nothing, since row 2 starts no segment.
    if (i + 2 < rows.size() && to.type != csv::kPolynom) return AXO_E_NOT_SUPPORTED;
  }
  *result = table.release();
  return AXO_OK;
}

// Folds the master into the table's range and adds the rise of the whole periods skipped. With a
// range of 0 to 360, master 400 gives n = 1 and x = 40, and master -37.5 gives n = -1 and x =
// 322.5. At exactly 360, n is 1 and x is 0: the position still equals the end value, but the
// derivatives are those at the front.
AXO_Result AxoCamTableGetSlaveState(const MultiFunction* table, double* position, double* velocity,
                                    double* acceleration, double master) {
  if (table == nullptr) return AXO_E_NULL_ARGUMENT;
  if (table->empty()) return AXO_E_CAM_APPEND;
  const double front = table->breakpoints().front();
  const double back = table->breakpoints().back();
  const double period = back - front;
  const double n = std::floor((master - front) / period);
  // Stops a NaN or infinite master before the clamp, which would let NaN through.
  if (!std::isfinite(n)) return AXO_E_CAM_APPEND;
  // The rounding of x - n * P may leave the table by more than its edge
  // tolerance for large master positions.
  const double x = std::clamp(master - n * period, front, back);
  // Results are gathered in locals and written only after all checks, so a failure leaves every
  // output as it was.
  double p = 0.0, v = 0.0, a = 0.0;
  if (position != nullptr) {
    const auto value = table->val(x);
    if (!value) return AXO_E_CAM_APPEND;
    p = *value;
    // Within the first period the two end evaluations are skipped, as there is no rise to add.
    if (n != 0.0) {
      const auto atFront = table->val(front);
      const auto atBack = table->val(back);
      if (!atFront || !atBack) return AXO_E_CAM_APPEND;
      p += n * (*atBack - *atFront);
    }
  }
  if (velocity != nullptr) {
    // No correction for n: whole periods add a constant to the position, which leaves the
    // derivatives alone.
    const auto value = table->derivative_first_val(x);
    if (!value) return AXO_E_CAM_APPEND;
    v = *value;
  }
  if (acceleration != nullptr) {
    const auto value = table->derivative_second_val(x);
    if (!value) return AXO_E_CAM_APPEND;
    a = *value;
  }
  // Far periods of a table whose rise is near the range of a double.
  if (!std::isfinite(p) || !std::isfinite(v) || !std::isfinite(a)) return AXO_E_CAM_APPEND;
  if (position != nullptr) *position = p;
  if (velocity != nullptr) *velocity = v;
  if (acceleration != nullptr) *acceleration = a;
  return AXO_OK;
}

// The results are the extremes of the sampled positions, not solved from the polynomials. A range
// of 0 to 360 is sampled every 0.36.
AXO_Result AxoCamTableComputeMinMaxSlaveValues(const MultiFunction* table, double* minimum, double* maximum) {
  if (table == nullptr || minimum == nullptr || maximum == nullptr) return AXO_E_NULL_ARGUMENT;
  if (table->empty()) return AXO_E_CAM_APPEND;
  const double front = table->breakpoints().front();
  const double back = table->breakpoints().back();
  const double step = (back - front) / kRangeSteps;
  const auto first = table->val(front);
  if (!first) return AXO_E_CAM_APPEND;
  // Starting from a real sample rather than 0 keeps a table that lies wholly above or below zero
  // from reporting 0.
  double low = *first;
  double high = *first;
  // The count bounds the loop where the step is lost in the rounding of x.
  std::uint32_t k = 0;
  for (double x = front; x <= back && k <= kRangeSteps; x += step, ++k) {
    const auto value = table->val(x);
    if (!value) return AXO_E_CAM_APPEND;
    low = std::min(low, *value);
    high = std::max(high, *value);
  }
  *minimum = low;
  *maximum = high;
  return AXO_OK;
}

// The destination's table must be null or owned by the destination, because it is deleted here.
AXO_Result AxoCamTableSelectedCopy(AxoCamTableSelected* destination, const AxoCamTableSelected* source) {
  if (destination == nullptr || source == nullptr || source->table == nullptr) return AXO_E_NULL_ARGUMENT;
  // Cloned before the old table is deleted: a failed clone then changes nothing, and copying a
  // record onto itself works.
  auto copy = source->table->clone();
  if (!copy) return AXO_E_NO_MEMORY;
  delete destination->table;
  destination->table = static_cast<MultiFunction*>(copy->release());
  destination->MasterAbsolute = source->MasterAbsolute;
  destination->SlaveAbsolute = source->SlaveAbsolute;
  destination->Periodic = source->Periodic;
  destination->reserved = 0;
  return AXO_OK;
}

extern "C" {

AXO_Result AXO_CamRefCreate(QelRefRegistryEntity* entity, const std::uint8_t* image, std::uint32_t size,
                            std::uint32_t* handle) {
  if (entity == nullptr || image == nullptr || handle == nullptr) return AXO_E_NULL_ARGUMENT;
  // Must come before the parse, which relies on the version bytes and minimum size having been
  // checked.
  const AXO_Result checked = AxoCamImageCheckHeader(image, size);
  if (checked != AXO_OK) return checked;
  AxoCamTable* table = nullptr;
  const AXO_Result parsed = ParseFromBinary(&table, image, size);
  if (parsed != AXO_OK) return parsed;
  const AXO_Result attached = AxoCamAttach(entity, table, AxoCamCreator::Binary, handle);
  if (attached != AXO_OK) delete table;
  return attached;
}

AXO_Result AXO_CamRefCreateFromCsv(QelRefRegistryEntity* entity, const char* text, std::uint32_t length,
                                   std::uint32_t* handle) {
  if (entity == nullptr || text == nullptr || handle == nullptr) return AXO_E_NULL_ARGUMENT;
  AxoCamTable* table = nullptr;
  try {
    csv::CSVCamTableParser parser(text, length);
    const AXO_Result parsed = parser.Run();
    if (parsed != AXO_OK) return parsed;
    const AXO_Result converted = ToMultifunc(parser.Rows(), &table);
    if (converted != AXO_OK) return converted;
  } catch (const std::bad_alloc&) {
    return AXO_E_NO_MEMORY;
  }
  const AXO_Result attached = AxoCamAttach(entity, table, AxoCamCreator::Csv, handle);
  if (attached != AXO_OK) delete table;
  return attached;
}

AXO_Result AXO_CamRefRelease(QelRefRegistryEntity* entity, std::uint32_t handle) {
  if (entity == nullptr) return AXO_E_NULL_ARGUMENT;
  // The kind check also refuses the handle of a selected record, which must not be deleted as an
  // AxoCamTable.
  AxoCamTable* table = ResolveTableObject(entity, handle);
  if (table == nullptr) return AXO_E_NOT_IN_REGISTRY;
  // Detached first, so that no lookup finds the table while it is freed.
  QelRefRegistryDetachObject(entity, handle);
  delete table;
  return AXO_OK;
}

AXO_Result AXO_CamTableGetMasterFront(QelRefRegistryEntity* entity, std::uint32_t handle, double* front) {
  if (entity == nullptr || front == nullptr) return AXO_E_NULL_ARGUMENT;
  const MultiFunction* table = AxoCamTableResolveRef(entity, handle);
  if (table == nullptr) return AXO_E_NOT_IN_REGISTRY;
  *front = table->breakpoints().front();
  return AXO_OK;
}

AXO_Result AXO_CamTableGetMasterBack(QelRefRegistryEntity* entity, std::uint32_t handle, double* back) {
  if (entity == nullptr || back == nullptr) return AXO_E_NULL_ARGUMENT;
  const MultiFunction* table = AxoCamTableResolveRef(entity, handle);
  if (table == nullptr) return AXO_E_NOT_IN_REGISTRY;
  *back = table->breakpoints().back();
  return AXO_OK;
}

// The position is required here, although the shared evaluation would accept null for it; velocity
// and acceleration stay optional.
AXO_Result AXO_CamTableGetSlaveState(QelRefRegistryEntity* entity, std::uint32_t handle, double* position,
                                     double* velocity, double* acceleration, double master) {
  if (entity == nullptr || position == nullptr) return AXO_E_NULL_ARGUMENT;
  const MultiFunction* table = AxoCamTableResolveRef(entity, handle);
  if (table == nullptr) return AXO_E_NOT_IN_REGISTRY;
  return AxoCamTableGetSlaveState(table, position, velocity, acceleration, master);
}

// Samples the position at a constant master velocity and takes backward differences. Unlike
// derivatives evaluated inside a segment, these also show jumps of slope or curvature where
// segments meet.
AXO_Result AXO_CamTableComputeSlaveLimits(QelRefRegistryEntity* entity, std::uint32_t handle, double* maxVelocity,
                                          double* maxAcceleration, double* maxJerk, double masterVelocity) {
  if (entity == nullptr || (maxVelocity == nullptr && maxAcceleration == nullptr && maxJerk == nullptr)) {
    return AXO_E_NULL_ARGUMENT;
  }
  // Written as a negated comparison so that NaN is refused as well.
  if (!(masterVelocity > 0.0) || !std::isfinite(masterVelocity)) return AXO_E_INVALID_VALUE;
  const MultiFunction* table = AxoCamTableResolveRef(entity, handle);
  if (table == nullptr) return AXO_E_NOT_IN_REGISTRY;
  const double front = table->breakpoints().front();
  const double back = table->breakpoints().back();
  const double step = (back - front) / kLimitSteps;
  // Time for one step: a range of 360 at velocity 10 gives a step of 0.018 and dt = 0.0018.
  const double dt = step / masterVelocity;
  // A very small step over a large velocity can round to 0, which the differences below would
  // divide by.
  if (!(dt > 0.0)) return AXO_E_INVALID_VALUE;
  const auto first = table->val(front);
  if (!first) return AXO_E_CAM_APPEND;
  // From rest before the first sample.
  double p0 = *first, v0 = 0.0, a0 = 0.0;
  double vMax = 0.0, aMax = 0.0, jMax = 0.0;
  std::uint32_t k = 0;
  // The first pass compares the front with itself and yields zeros. A table that starts with a
  // slope then shows a jump from rest: with slope 1 and the numbers above, the second pass gives v
  // = 10 and a = 10 / 0.0018, about 5556.
  for (double x = front; x <= back && k <= kLimitSteps; x += step, ++k) {
    const auto p = table->val(x);
    if (!p) return AXO_E_CAM_APPEND;
    const double v = (*p - p0) / dt;
    const double a = (v - v0) / dt;
    const double j = (a - a0) / dt;
    vMax = std::max(vMax, std::fabs(v));
    aMax = std::max(aMax, std::fabs(a));
    jMax = std::max(jMax, std::fabs(j));
    p0 = *p;
    v0 = v;
    a0 = a;
  }
  // Written only after the full pass, so a failed evaluation leaves the outputs untouched.
  if (maxVelocity != nullptr) *maxVelocity = vMax;
  if (maxAcceleration != nullptr) *maxAcceleration = aMax;
  if (maxJerk != nullptr) *maxJerk = jMax;
  return AXO_OK;
}

}  // extern "C"
