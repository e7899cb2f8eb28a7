// Values the kernel's tests share: the non-finite inputs every check must
// refuse, and the sine and cosine of 45 degrees for diagonal paths.
#ifndef MOTION_KERNEL_TESTING_TEST_VALUES_H
#define MOTION_KERNEL_TESTING_TEST_VALUES_H

#include <limits>
#include <numbers>

namespace kernel_test {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kS = std::numbers::sqrt2 / 2.0;

}  // namespace kernel_test

#endif
