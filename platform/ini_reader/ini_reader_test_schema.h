/* The two-module schema of the reader's test and fuzz target: an "Axis"
 * record (double, boolean, 7-byte text) and a "Drive" record (16-byte text,
 * unsigned and signed 32-bit integers, a byte), packed. */
#ifndef PLATFORM_INI_READER_INI_READER_TEST_SCHEMA_H
#define PLATFORM_INI_READER_INI_READER_TEST_SCHEMA_H

#include <cstdint>

#include "ini_reader/qel_ini_reader.h"

namespace ini_test {

#pragma pack(push, 1)
struct AxisRecord {
  double position;
  uint8_t enabled;
  char name[7];
};
struct DriveRecord {
  char name[16];
  uint32_t count;
  int32_t offset;
  uint8_t small;
};
#pragma pack(pop)

inline const QelIniKeyRow* AxisKeys() {
  static const QelIniKeyRow rows[] = {{"Position", QEL_INI_DOUBLE, 0, 8}, {"Enabled", QEL_INI_BOOL, 8, 1},
                                      {"Name", QEL_INI_TEXT, 9, 7},       {nullptr, 0, 0, 0}};
  return rows;
}
inline const QelIniKeyRow* DriveKeys() {
  static const QelIniKeyRow rows[] = {{"Name", QEL_INI_TEXT, 0, 16}, {"Count", QEL_INI_UINT32, 16, 4},
                                      {"Offset", QEL_INI_INT32, 20, 4}, {"Small", QEL_INI_BYTE, 24, 1},
                                      {nullptr, 0, 0, 0}};
  return rows;
}
inline const QelIniSectionEntry kAxis[] = {{"Axis", AxisKeys, sizeof(AxisRecord)}};
inline const QelIniSectionEntry kDrive[] = {{"Drive", DriveKeys, sizeof(DriveRecord)}};
inline const QelIniModule kModules[] = {{1, kAxis}, {1, kDrive}};

}  // namespace ini_test

#endif
