// Cam tables: registry objects with a kind word, generated names, the binary
// image reader, the evaluation with its periodic extension and the two
// sampling computations.
#include "fb/mc_cam_table.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "curve_math/polynom.h"
#include "object_registry/qel_ref_registry.h"

static_assert(std::endian::native == std::endian::little, "the image is read in place as little-endian");

namespace {

using qel::math::MathUtilResult;
using qel::math::MultiFunction;

constexpr const char* kNameTemplates[] = {"AxoCamTableBinary_0000000000", "AxoCamTableCsv_0000000000",
                                          "AxoCamTableSelected_0000000000"};
// One per creator; atomic, so creators in several threads never share a number.
std::atomic<std::uint32_t> nameCounters[3];

// Segments hold at least the two unused floats and at most six coefficients.
constexpr std::uint32_t kMinSegmentLength = 16;
constexpr std::uint32_t kMaxSegmentLength = 16 + 8 * qel::math::Polynom::kMaxCoefficients;
constexpr std::uint16_t kSegmentPolynomial = 1;
constexpr std::uint32_t kLimitSteps = 20000;
constexpr std::uint32_t kRangeSteps = 1000;

template <class T>
T ReadAt(const std::uint8_t* image, std::uint32_t offset) {
  T value;
  std::memcpy(&value, image + offset, sizeof value);
  return value;
}

void* ObjectOfKind(QelRefRegistryEntity* entity, std::uint32_t handle, std::uint32_t kind) {
  auto* header = static_cast<AxoCamObjectHeader*>(QelRefRegistryAt(entity, handle));
  return header != nullptr && header->kind == kind ? header : nullptr;
}

AxoCamTable* ResolveTableObject(QelRefRegistryEntity* entity, std::uint32_t handle) {
  return static_cast<AxoCamTable*>(ObjectOfKind(entity, handle, AXO_CAM_TABLE_KIND));
}

AXO_Result AppendCode(MathUtilResult rc) {
  if (rc == MathUtilResult::Ok) return AXO_OK;
  return rc == MathUtilResult::AllocationFailed ? AXO_E_NO_MEMORY : AXO_E_CAM_APPEND;
}

}  // namespace

void CreateObjectName(char* name, std::uint32_t value) {
  char* digit = name + std::strlen(name);
  for (; value != 0; value /= 10) *--digit = static_cast<char>('0' + value % 10);
}

AXO_Result AxoCamAttach(QelRefRegistryEntity* entity, void* object, AxoCamCreator creator, std::uint32_t* handle) {
  const auto index = static_cast<std::uint32_t>(creator);
  char name[32];
  std::strcpy(name, kNameTemplates[index]);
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

bool AxoCamPieceBounded(const qel::math::IFunction& piece, double length) {
  double bound = 0.0;
  double power = 1.0;
  for (double c : static_cast<const qel::math::Polynom&>(piece).coeffs()) {
    bound += std::fabs(c) * power;
    if (!std::isfinite(power) || !std::isfinite(bound)) return false;
    power *= length;
  }
  return true;
}

AXO_Result ParseFromBinary(AxoCamTable** result, const std::uint8_t* image, std::uint32_t size) {
  const std::uint32_t n = ReadAt<std::uint32_t>(image, 4);
  // The header, n positions and n - 1 segment headers fit: 12n + 4 <= size.
  if (n < 2 || n > (size - 16) / 12 + 1) return AXO_E_CAM_POINT_COUNT;
  constexpr std::uint32_t kMasters = 8;
  for (std::uint32_t i = 0; i < n; ++i) {
    const double m = ReadAt<double>(image, kMasters + 8 * i);
    if (!std::isfinite(m) || (i > 0 && !(m > ReadAt<double>(image, kMasters + 8 * (i - 1))))) {
      return AXO_E_CAM_MASTER_ORDER;
    }
  }
  // The periodic extension needs a finite period.
  if (!std::isfinite(ReadAt<double>(image, kMasters + 8 * (n - 1)) - ReadAt<double>(image, kMasters))) {
    return AXO_E_CAM_MASTER_ORDER;
  }
  auto* table = new (std::nothrow) AxoCamTable;
  if (table == nullptr) return AXO_E_NO_MEMORY;
  AXO_Result code = AXO_OK;
  std::uint32_t at = kMasters + 8 * n;
  for (std::uint32_t i = 0; i + 1 < n && code == AXO_OK; ++i) {
    // Bounds first, then type and length. at stays below size + 4 + 65535.
    if (at + 4 >= size) {
      code = AXO_E_CAM_SEGMENT_BOUNDS;
      break;
    }
    const auto type = ReadAt<std::uint16_t>(image, at);
    const std::uint32_t length = ReadAt<std::uint16_t>(image, at + 2);
    if (at + 4 + length > size) {
      code = AXO_E_CAM_SEGMENT_BOUNDS;
      break;
    }
    if (type != kSegmentPolynomial || length < kMinSegmentLength || length > kMaxSegmentLength || length % 8 != 0) {
      code = AXO_E_CAM_SEGMENT;
      break;
    }
    double c[qel::math::Polynom::kMaxCoefficients];
    const std::uint32_t count = length / 8 - 2;
    std::memcpy(c, image + at + 20, 8 * count);
    if (!std::all_of(c, c + count, [](double v) { return std::isfinite(v); })) {
      code = AXO_E_CAM_SEGMENT;
      break;
    }
    const double from = ReadAt<double>(image, kMasters + 8 * i);
    const double to = ReadAt<double>(image, kMasters + 8 * (i + 1));
    // No coefficients: the constant 0, which the append lifts to continue the
    // segment before it (its offset is moved to the segment's start there).
    const qel::math::Polynom piece = count == 0 ? qel::math::Polynom() : qel::math::Polynom(c, count, from);
    code = AppendCode(table->function.append(&piece, from, to));
    // Values that overflow inside the segment, lifted or not, are refused
    // like coefficients that are not finite.
    if (code == AXO_OK && !AxoCamPieceBounded(*table->function.pieces().back(), to - from)) {
      code = AXO_E_CAM_SEGMENT;
    }
    at += 4 + length;
  }
  if (code != AXO_OK) {
    delete table;
    return code;
  }
  *result = table;
  return AXO_OK;
}

AXO_Result AxoCamTableGetSlaveState(const MultiFunction* table, double* position, double* velocity,
                                    double* acceleration, double master) {
  if (table == nullptr) return AXO_E_NULL_ARGUMENT;
  if (table->empty()) return AXO_E_CAM_APPEND;
  const double front = table->breakpoints().front();
  const double back = table->breakpoints().back();
  const double period = back - front;
  const double n = std::floor((master - front) / period);
  if (!std::isfinite(n)) return AXO_E_CAM_APPEND;
  // The rounding of x - n * P may leave the table by more than its edge
  // tolerance for large master positions.
  const double x = std::clamp(master - n * period, front, back);
  double p = 0.0, v = 0.0, a = 0.0;
  if (position != nullptr) {
    const auto value = table->val(x);
    if (!value) return AXO_E_CAM_APPEND;
    p = *value;
    if (n != 0.0) {
      const auto atFront = table->val(front);
      const auto atBack = table->val(back);
      if (!atFront || !atBack) return AXO_E_CAM_APPEND;
      p += n * (*atBack - *atFront);
    }
  }
  if (velocity != nullptr) {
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

AXO_Result AxoCamTableComputeMinMaxSlaveValues(const MultiFunction* table, double* minimum, double* maximum) {
  if (table == nullptr || minimum == nullptr || maximum == nullptr) return AXO_E_NULL_ARGUMENT;
  if (table->empty()) return AXO_E_CAM_APPEND;
  const double front = table->breakpoints().front();
  const double back = table->breakpoints().back();
  const double step = (back - front) / kRangeSteps;
  const auto first = table->val(front);
  if (!first) return AXO_E_CAM_APPEND;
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

AXO_Result AxoCamTableSelectedCopy(AxoCamTableSelected* destination, const AxoCamTableSelected* source) {
  if (destination == nullptr || source == nullptr || source->table == nullptr) return AXO_E_NULL_ARGUMENT;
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
  if (size < 28) return AXO_E_INVALID_VALUE;
  constexpr std::uint8_t kVersion[4] = {0, 1, 0, 0};
  if (std::memcmp(image, kVersion, sizeof kVersion) != 0) return AXO_E_CAM_VERSION;
  AxoCamTable* table = nullptr;
  const AXO_Result parsed = ParseFromBinary(&table, image, size);
  if (parsed != AXO_OK) return parsed;
  const AXO_Result attached = AxoCamAttach(entity, table, AxoCamCreator::Binary, handle);
  if (attached != AXO_OK) delete table;
  return attached;
}

AXO_Result AXO_CamRefRelease(QelRefRegistryEntity* entity, std::uint32_t handle) {
  if (entity == nullptr) return AXO_E_NULL_ARGUMENT;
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

AXO_Result AXO_CamTableGetSlaveState(QelRefRegistryEntity* entity, std::uint32_t handle, double* position,
                                     double* velocity, double* acceleration, double master) {
  if (entity == nullptr || position == nullptr) return AXO_E_NULL_ARGUMENT;
  const MultiFunction* table = AxoCamTableResolveRef(entity, handle);
  if (table == nullptr) return AXO_E_NOT_IN_REGISTRY;
  return AxoCamTableGetSlaveState(table, position, velocity, acceleration, master);
}

AXO_Result AXO_CamTableComputeSlaveLimits(QelRefRegistryEntity* entity, std::uint32_t handle, double* maxVelocity,
                                          double* maxAcceleration, double* maxJerk, double masterVelocity) {
  if (entity == nullptr || (maxVelocity == nullptr && maxAcceleration == nullptr && maxJerk == nullptr)) {
    return AXO_E_NULL_ARGUMENT;
  }
  if (!(masterVelocity > 0.0) || !std::isfinite(masterVelocity)) return AXO_E_INVALID_VALUE;
  const MultiFunction* table = AxoCamTableResolveRef(entity, handle);
  if (table == nullptr) return AXO_E_NOT_IN_REGISTRY;
  const double front = table->breakpoints().front();
  const double back = table->breakpoints().back();
  const double step = (back - front) / kLimitSteps;
  const double dt = step / masterVelocity;
  if (!(dt > 0.0)) return AXO_E_INVALID_VALUE;
  const auto first = table->val(front);
  if (!first) return AXO_E_CAM_APPEND;
  // From rest before the first sample.
  double p0 = *first, v0 = 0.0, a0 = 0.0;
  double vMax = 0.0, aMax = 0.0, jMax = 0.0;
  std::uint32_t k = 0;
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
  if (maxVelocity != nullptr) *maxVelocity = vMax;
  if (maxAcceleration != nullptr) *maxAcceleration = aMax;
  if (maxJerk != nullptr) *maxJerk = jMax;
  return AXO_OK;
}

}  // extern "C"
