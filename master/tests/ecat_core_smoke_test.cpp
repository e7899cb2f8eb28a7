// The core-only relocatable object of a feature set, linked with our OS layer:
// every core service runs through the OS layer's names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/ecat_containers.h"
#include "common/ecat_error.h"
#include "common/ecat_format.h"
#include "modules/ecaterror/src/ecaterror/ecaterror.h"
#include "modules/ecatiniprovider/src/ecatiniprovider/ecatiniparser.h"

namespace {

// Exercises formatting, error texts, the map, the notifier, the ini parser and the error trace in
// two tests, each checking a result that depends on the service having really run. Count is the
// callback the first test hands to the notifier; it bumps the int behind user and returns 0 for
// success.
uint32_t Count(void* user) {
  ++*static_cast<int*>(user);
  return 0;
}

TEST(CoreSmoke, ServicesRunOnTheOsLayer) {
  char text[32];
  uint32_t length = 0;
  ASSERT_EQ(EcatGetErrorMessage(0x8806, text, sizeof text, &length), 0u);
  EXPECT_STREQ(text, "System call failedy");

  char line[32];
  // The result leaves out the terminator: 10 characters for the hexadecimal field with its
  // brackets and 3 for "[T]".
  EXPECT_EQ(EcatFormat(line, sizeof line, "[%08X][%s]", 0x1A2Bu, "T"), 13);
  EXPECT_STREQ(line, "[00001A2B][T]");

  EcatMap* map = nullptr;
  ASSERT_EQ(EcatMapCreate(&map), 0u);
  // Keys run from 0 to 24, so zero has to work as a key; the map's own address merely serves as a
  // non-null value.
  for (uintptr_t k = 0; k < 25; ++k) ASSERT_EQ(EcatMapInsert(map, k, map), 0u);
  uint32_t count = 0;
  EXPECT_EQ(EcatMapGetSize(map, &count), 0u);
  EXPECT_EQ(count, 25u);
  EXPECT_EQ(EcatMapDestroy(map), 0u);

  EcatNotifier* notifier = EcatNotifierCreate();  // takes a critical section
  ASSERT_NE(notifier, nullptr);
  int calls = 0;
  ASSERT_EQ(EcatNotifierAdd(notifier, Count, &calls, 1), 0u);
  EXPECT_EQ(EcatNotifierNotify(notifier), 0u);
  EXPECT_EQ(calls, 1);
  EcatNotifierFree(notifier);
}

TEST(CoreSmoke, ModulesRunOnTheOsLayer) {
  EcatIniParserEx* engine = EcatIniParserExCreate();  // module allocator
  ASSERT_NE(engine, nullptr);
  int32_t value = 0;
  ASSERT_EQ(EcatIniParserExAttachLookUpVariable(engine, "S", "K", ECAT_INI_KIND_INT, &value, 4), 0u);
  // The text after the prefix is parsed as the ini content itself, so no file is needed. Parsing
  // writes K of section S straight into the attached variable, which must outlive the engine's use
  // of it.
  EXPECT_EQ(EcatIniParserParse("embedded://h/[S]\nK=5\n", engine), 0u);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(EcatIniParserParse("/nonexistent/master.ini", engine), 0x8050u);  // file services
  EcatIniParserExDestroy(engine);

  EcatErrorTrace ring;  // lock, thread id and time
  ASSERT_EQ(EcatErrorCreate(&ring), 0u);
  ASSERT_EQ(EcatErrorSetTraceMode(&ring, 1, 1), 0u);
  EcatErrorSetTraceCategories(&ring, 0xFFFF, 0xFFFF);
  EXPECT_EQ(EcatErrorSetError(&ring, ECAT_SEVERITY_ERROR, ECAT_LOCATION_FRAME, 0, "lost"), 1u);
  char line[ECAT_TRACE_LINE_SIZE];
  uint32_t length = 0;
  ASSERT_EQ(EcatErrorGetErrorDesc(&ring, nullptr, nullptr, line, sizeof line, &length), 0u);
  // Compares just the last 11 characters, the length of "Frame: lost", so the test does not depend
  // on what the trace puts ahead of them.
  EXPECT_EQ(std::string(line, length).substr(length - 11), "Frame: lost");
  EcatErrorDestroy(&ring);
}

}  // namespace
