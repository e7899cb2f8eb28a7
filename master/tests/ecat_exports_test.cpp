// The shared library as clients load it: every listed name binds by name, and
// the names built only for the library's own code do not.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include "qel_test_support/test_paths.h"

namespace {

TEST(Exports, ListedNamesBindAndInternalOnesDoNot) {
  void* library = dlopen(ECAT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* path : {ECAT_EXPORT_LIST, ECAT_MAILBOX_EXPORT_LIST, ECAT_BUS_EXPORT_LIST}) {
    std::ifstream list(path);
    ASSERT_TRUE(list.good()) << path;
    std::string name;
    int names = 0;
    while (std::getline(list, name)) {
      if (name.empty() || name[0] == '#') continue;
      EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name;
      ++names;
    }
    EXPECT_GT(names, 30) << path;
  }
  for (const char* internal : {"EcatDebugLogger", "EcatMasterCreatorCreateMaster", "EcatHandleResolve",
                               "EcatSlaveStateChangeCallbackAdd", "EcatSlaveStateChangeCallbackRemove",
                               "EcatRegisterMasterODInterface", "EcatUnRegisterMasterODInterface"}) {
    EXPECT_EQ(dlsym(library, internal), nullptr) << internal;
  }
  dlclose(library);
}

}  // namespace
