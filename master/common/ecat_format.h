/* The master's own bounded formatter: 32-bit integers (16-bit with h; 64-bit
 * with ll and j, a size with z, as the master's own lines use them),
 * characters, strings and pointers; floating-point arguments are consumed
 * and print nothing. Sizes and
 * rooms count characters of the form (bytes, or UTF-16 units). Results are the
 * characters written without the terminator, or -1. Nothing is ever written
 * beyond size characters. */
#ifndef ECAT_COMMON_ECAT_FORMAT_H
#define ECAT_COMMON_ECAT_FORMAT_H

#include <stdarg.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

int32_t EcatFormat(char* buffer, uint32_t size, const char* format, ...);
int32_t ecatsprintf(char* buffer, uint32_t size, const char* format, ...);
int32_t EcatFormatV(char* buffer, uint32_t size, const char* format, va_list args);
int32_t EcatFormatVA(char* buffer, uint32_t size, const char* format, va_list args);

int32_t ecatwsprintf(char16_t* buffer, uint32_t size, const char16_t* format, ...);
int32_t EcatFormatVW(char16_t* buffer, uint32_t size, const char16_t* format, va_list args);

/* Copies text with its terminator and returns its length; when it does not
 * fit, stores its first room - 4 characters and "..." (rooms of 4 or more) or
 * only a terminator, and returns -1. */
int32_t EcatFormatCopyStringA(char* output, int32_t room, const char* text);
int32_t EcatFormatCopyStringW(char16_t* output, int32_t room, const char16_t* text);

/* value is the 32-bit pattern; with negative set it is printed as minus its
 * two's-complement magnitude. The width counts digits only. Returns the count
 * of pad, sign and digit characters (a terminator follows), or -1. */
int32_t EcatFormatInt32ToStringA(uint32_t value, char* output, int32_t room, int32_t width, char pad, uint32_t base,
                                 int32_t negative, int32_t upper);
int32_t EcatFormatInt32ToStringW(uint32_t value, char16_t* output, int32_t room, int32_t width, char16_t pad,
                                 uint32_t base, int32_t negative, int32_t upper);

#ifdef __cplusplus
}
#endif

#endif
