// Export marker of libcurve_math; the version script decides what leaves the library.
#pragma once

#define QEL_MATH_API __attribute__((visibility("default")))
