// The legacy wrappers in the binding test's processes (the suites name the
// library variant): without the library, and against this system's master
// (interface 1.5), whose exports they bind. Their own translation unit:
// this system's master declarations clash with the version-2 ones.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "service_ecatmqel2/qel_legacy.h"

// A version-2 wrapper whose parameters are those of this system's master.
extern "C" decltype(::EcatGetProcessImageSize) QELGetProcessImageSize;

namespace {

std::string PrintedBy(const std::function<void()>& call) {
  testing::internal::CaptureStdout();
  call();
  return testing::internal::GetCapturedStdout();
}

template <typename R, typename... A>
R OnZeros(R (*function)(A...)) {
  return std::apply(function, std::tuple<A...>{});
}

// A wrapper's answer with value-initialised arguments (handle 0, null
// pointers) against what a wrapper gives while its name is unbound.
template <typename R, typename... A>
bool GivesUnbound(R (*wrapper)(A...)) {
  const R result = OnZeros(wrapper);
  if constexpr (std::is_pointer_v<R>) {
    return result == nullptr;
  } else {
    return result == ECAT_E_NOTIMPL;
  }
}

struct Wrapper {
  const char* name;
  bool (*unbound)();
};

#define EM2_ROW(name, ...) {"QEL" #name, [] { return GivesUnbound(&::QEL##name); }},
#define EM2_ROW_API(name, ...) {"QELApiEcat" #name, [] { return GivesUnbound(&::QELApiEcat##name); }},
#define EM2_NO_ROW(...)
// Every legacy wrapper: the forwards of the marked rows and of the
// plug-in's own names, the shadow forwards, the copies of the image and the
// blocking requests (their binding comes before any pointer check).
const Wrapper kWrappers[] = {
    QEL_MASTER_FUNCTIONS_MARKED(EM2_NO_ROW, EM2_NO_ROW, EM2_ROW, EM2_NO_ROW)
    QEL2_LEGACY_ONLY(EM2_ROW, EM2_ROW_API, EM2_ROW)
    EM2_ROW(GetInputsShadow) EM2_ROW(GetOutputsShadow) EM2_ROW(GetInputsShadowDw) EM2_ROW(GetOutputsShadowDw)
    EM2_ROW(StartReadInputs) EM2_ROW(StartReadInputsEx) EM2_ROW(StartWriteOutputs) EM2_ROW(StartWriteOutputsEx)
    EM2_ROW(StartReadInputsDw) EM2_ROW(StartReadInputsExDw) EM2_ROW(StartWriteOutputsDw)
    EM2_ROW(StartWriteOutputsExDw) EM2_ROW(SlaveODGetObjectIndexesLen) EM2_ROW(SlaveODGetObjectsIndexes)
    EM2_ROW(SlaveODGetDescription) EM2_ROW(SlaveODGetEntryDescriptionHandle) EM2_ROW(AddAoEObject)
    EM2_ROW(IniParserExCreate)};
#undef EM2_ROW
#undef EM2_ROW_API

// The export each forwarding wrapper binds, and the wrapper and export
// called on the same value-initialised arguments.
struct Export {
  const char* name;
  std::function<void(void* library)> compare;
};

template <typename R, typename... A>
void CompareOnZeros(const char* name, R (*wrapper)(A...), void* direct) {
  ASSERT_NE(direct, nullptr) << name << " is not exported";
  const R mine = OnZeros(wrapper);
  const R theirs = OnZeros(reinterpret_cast<R (*)(A...)>(direct));
  if constexpr (std::is_pointer_v<R>) {
    EXPECT_EQ(mine != nullptr, theirs != nullptr) << name;
    for (R event : {mine, theirs}) {
      if (event != nullptr) {
        EXPECT_EQ(QELDestroyEvent(event), 0u) << name;
      }
    }
  } else {
    EXPECT_EQ(mine, theirs) << name;
  }
}

#define EM2_EXPORT_ECAT(name, ...) \
  {"Ecat" #name, [](void* library) { CompareOnZeros("Ecat" #name, &::QEL##name, dlsym(library, "Ecat" #name)); }},
#define EM2_EXPORT_API(name, ...)                                                            \
  {"ApiEcat" #name, [](void* library) {                                                      \
     CompareOnZeros("ApiEcat" #name, &::QELApiEcat##name, dlsym(library, "ApiEcat" #name)); \
   }},
const Export kExports[] = {
    QEL_MASTER_FUNCTIONS_MARKED(EM2_NO_ROW, EM2_NO_ROW, EM2_EXPORT_ECAT, EM2_NO_ROW)
    QEL2_LEGACY_ONLY(EM2_EXPORT_ECAT, EM2_EXPORT_API, EM2_NO_ROW)
    EM2_EXPORT_ECAT(GetInputsShadow) EM2_EXPORT_ECAT(GetOutputsShadow) EM2_EXPORT_ECAT(GetInputsShadowDw)
    EM2_EXPORT_ECAT(GetOutputsShadowDw)};
#undef EM2_EXPORT_ECAT
#undef EM2_EXPORT_API
#undef EM2_NO_ROW

TEST(Em2NoLibrary, EveryLegacyWrapperGivesNotImplementedAndTriesAgain) {
  for (const Wrapper& wrapper : kWrappers) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool unbound = false;
      const std::string out = PrintedBy([&] { unbound = wrapper.unbound(); });
      EXPECT_TRUE(unbound) << wrapper.name;
      EXPECT_EQ(out.rfind("Can't load rt library libecatmqel.so (error ", 0), 0u) << wrapper.name << ": " << out;
    }
  }
  EXPECT_EQ(PrintedBy([] { EXPECT_EQ(QELIniParserExDestroy(nullptr), 0u); })
                .rfind("Can't load rt library libecatmqel.so (error ", 0),
            0u);
  // Reading an entry description or releasing one asks nothing of the
  // master.
  EXPECT_EQ(PrintedBy([] { EXPECT_EQ(QELSlaveODGetEntryDescriptionRelease(0, nullptr), ECAT_E_INVALIDARG); }), "");
}

// This system's master under the file name: each legacy name binds its
// export and the wrapper answers as the export does; the names this master
// lacks fail like a missing name.
TEST(Em2OwnMaster, LegacyWrappersBindTheMastersExportsAndForward) {
  void* library = dlopen("libecatmqel.so", RTLD_NOW);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const Export& name : kExports) {
    void* entry = nullptr;
    EXPECT_EQ(PrintedBy([&] { EXPECT_EQ(QELSharedLibraryLoadMasterFunction(&entry, name.name), 1) << name.name; }),
              "");
    EXPECT_EQ(entry, dlsym(library, name.name)) << name.name;
    name.compare(library);
  }
  for (const auto& [wrapper, missing] : std::vector<std::pair<uint32_t (*)(), std::string>>{
           {&QELSyncCreate, "EcatSyncCreate"},
           {&QELSyncReset, "EcatSyncReset"},
           {&QELSyncWait, "EcatSyncWait"},
           {&QELSyncDestroy, "EcatSyncDestroy"}}) {
    EXPECT_EQ(PrintedBy([&] { EXPECT_EQ(wrapper(), ECAT_E_NOTIMPL) << missing; }),
              "Can't get procedure " + missing + " address\n");
  }

  // The INI engine: made without an argument, destroyed with the master's
  // answer.
  EcatIniParserEx* engine = QELIniParserExCreate();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(QELIniParserExDestroy(engine), ECAT_S_NOERROR);

  // The composites reach the master through this plug-in's tables: with no
  // master there, its refusal comes back (not 0x8004, not a pointer check),
  // the event made for the request is destroyed again, and nothing is
  // delivered.
  uint8_t image[8];
  std::memset(image, 0xEE, sizeof image);
  uint16_t inputs = 0, outputs = 0;
  const uint32_t sizes = QELGetProcessImageSize(0, &inputs, &outputs);
  ASSERT_TRUE(ECAT_FAILED(sizes) && sizes != ECAT_E_NOTIMPL) << std::hex << sizes;
  EXPECT_EQ(QELStartReadInputs(0, image, sizeof image), sizes);
  EXPECT_EQ(QELStartWriteOutputsExDw(0, image, sizeof image), sizes);
  EXPECT_EQ(image[0], 0xEE);
  EcatSlaveOD od{};
  uint16_t count = 0x5A5A;
  const uint32_t listed = QELSlaveODGetObjectIndexesLen(0, &od, &count, 100);
  EXPECT_TRUE(ECAT_FAILED(listed) && listed != ECAT_E_NOTIMPL && listed != ECAT_E_INVALIDPOINTER) << std::hex << listed;
  EXPECT_EQ(count, 0x5A5A);
  EXPECT_EQ(QELSlaveODGetObjectIndexesLen(0, nullptr, &count, 100), ECAT_E_INVALIDPOINTER);
  uint32_t readLength = 0, ams = 0, ads = 0;
  uint8_t netId[6] = {};
  const uint32_t aoe = QELAddAoEObject(0, 0, netId, 851, netId, 32905, 2, 0, 0, &readLength, 0, image, &ams, &ads, 100);
  EXPECT_TRUE(ECAT_FAILED(aoe) && aoe != ECAT_E_NOTIMPL) << std::hex << aoe;
  dlclose(library);
}

}  // namespace
