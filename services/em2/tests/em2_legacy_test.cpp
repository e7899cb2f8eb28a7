// The legacy wrappers in the binding test's processes (the suites name the
// library variant): without the library, and against this system's master
// (interface 1.5), whose exports they bind, also running over the simulated
// segment (the master's end-to-end fixture). Their own translation unit:
// this system's master declarations clash with the version-2 ones.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "qel_test_support/ecat_api_e2e_fixture.h"
#include "service_ecatmqel2/qel_legacy.h"
#include "qel_test_support/test_paths.h"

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

// This system's master Operational over the simulated segment (the
// library started by the fixture, which this plug-in's binding finds
// loaded).
class Em2OwnMasterRunning : public ecat_e2e::ApiEndToEnd {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ApiEndToEnd::SetUp());
    exchanging_ = false;  // the copies are the image's only writer
  }
};

// The copies ask the sizes through this plug-in's version-2 wrappers and
// the image through its legacy table: a size one byte off is refused before
// the master is asked, the right size copies the image; the shadow wrappers
// hand out the master's own pointer and size.
TEST_F(Em2OwnMasterRunning, CopiesOfTheImageTakeOnlyItsOwnSize) {
  ASSERT_NO_FATAL_FAILURE(UpToOperational());
  uint16_t inputs = 0, outputs = 0;
  ASSERT_EQ(QELGetProcessImageSize(master_, &inputs, &outputs), ECAT_S_NOERROR);
  std::vector<uint8_t> in(inputs + 1u, 0xEE), out(outputs + 1u, 0xEE);
  constexpr uint32_t kMark = 0x6C6B6A69u;
  ASSERT_EQ(QELStartWriteOutputs(master_, out.data(), outputs), ECAT_S_NOERROR);
  ecat_e2e::Store32(out.data() + ecat_e2e::kInOutOutputs, kMark);
  ASSERT_FALSE(ECAT_FAILED(QELDoneWriteOutputs(master_, out.data(), outputs)));

  struct Row {
    const char* text;
    std::function<uint32_t(uint32_t size)> copy;
    std::function<uint32_t()> done;
    uint32_t size;
    std::function<bool()> copied;
  };
  const auto countedInputs = [&] {
    return ecat_e2e::Load32(in.data() + ecat_e2e::kInputsOnlyInputs + 4) == ecatsim::kProcessDataChecksumSeed;
  };
  const auto marked = [&] { return ecat_e2e::Load32(out.data() + ecat_e2e::kInOutOutputs) == kMark; };
  const Row rows[] = {
      {"StartReadInputs", [&](uint32_t n) { return QELStartReadInputs(master_, in.data(), uint16_t(n)); },
       [&] { return QELDoneReadInputs(master_); }, inputs, countedInputs},
      {"StartReadInputsExDw", [&](uint32_t n) { return QELStartReadInputsExDw(master_, in.data(), n); },
       [&] { return QELDoneReadInputsEx(master_); }, inputs, countedInputs},
      {"StartWriteOutputsDw", [&](uint32_t n) { return QELStartWriteOutputsDw(master_, out.data(), n); },
       [&] { return QELDoneWriteOutputsDw(master_, nullptr, 0); }, outputs, marked},
  };
  for (const Row& row : rows) {
    std::fill(in.begin(), in.end(), 0xEE);
    std::fill(out.begin(), out.end(), 0xEE);
    EXPECT_EQ(row.copy(row.size - 1), ECAT_E_INVALIDARG) << row.text;
    EXPECT_EQ(row.copy(row.size + 1), ECAT_E_INVALIDARG) << row.text;
    EXPECT_EQ(in[0] & out[0], 0xEE) << row.text << ": nothing copied";
    ASSERT_EQ(row.copy(row.size), ECAT_S_NOERROR) << row.text;
    EXPECT_FALSE(ECAT_FAILED(row.done())) << row.text;
    EXPECT_TRUE(row.copied()) << row.text;
    EXPECT_EQ(in[inputs] & out[outputs], 0xEE) << row.text << ": nothing past the size";
  }

  uint8_t* shadow = nullptr;
  uint16_t shadowSize = 0;
  ASSERT_EQ(QELGetInputsShadow(master_, &shadow, &shadowSize), ECAT_S_NOERROR);
  EXPECT_NE(shadow, nullptr);
  EXPECT_EQ(shadowSize, inputs);
}

// The blocking dictionary requests against the simulated drive's
// dictionary, through this plug-in's table and the master's events.
TEST_F(Em2OwnMasterRunning, BlockingRequestsDeliverTheDriveDictionary) {
  eniPath_ = ECAT_E2E_MAILBOX_ENI;
  overlay_ =
      "slave @1\n"
      "object 0x3000 record Settings\n"
      "entry 0 USINT 8 ro 2\n"
      "entry 1 UINT 16 rw 0 Speed\n"
      "entry 2 UDINT 32 rw 0 Position\n";
  slaves_ = 4;
  ASSERT_NO_FATAL_FAILURE(UpToOperational());
  constexpr uint16_t kDrive = 1;
  constexpr uint32_t kHangMs = 30000;  // only a hang takes longer
  EcatSlaveOD* od = nullptr;
  ASSERT_EQ(QELSlaveODCreateObject(master_, kDrive, 1, &od), ECAT_S_NOERROR);
  ASSERT_NE(od, nullptr);
  uint16_t count = 0;
  ASSERT_EQ(QELSlaveODGetObjectIndexesLen(master_, od, &count, kHangMs), ECAT_S_NOERROR);
  std::vector<uint16_t> indexes(count, 0xFFFF);
  ASSERT_EQ(QELSlaveODGetObjectsIndexes(master_, od, count, indexes.data(), kHangMs), ECAT_S_NOERROR);
  EXPECT_NE(std::find(indexes.begin(), indexes.end(), 0x3000), indexes.end());
  uint8_t maxSub = 0, code = 0;
  char name[16];
  ASSERT_EQ(QELSlaveODGetDescription(master_, od, 0x3000, &maxSub, &code, sizeof name, name, kHangMs),
            ECAT_S_NOERROR);
  EXPECT_EQ(maxSub, 2u);
  EXPECT_STREQ(name, "Settings");
  uint16_t bits = 0;
  EcatSlaveODEntryDesc* entry = nullptr;
  ASSERT_EQ(QELSlaveODGetEntryDescriptionHandle(master_, od, 0x3000, 2, 0x78, kHangMs, &bits, &entry),
            ECAT_S_NOERROR);
  EXPECT_EQ(bits, 32u);
  uint8_t info = 0;
  uint16_t type = 0, access = 0;
  char text[16];
  EXPECT_EQ(QELSlaveODGetEntryDescriptionVol(master_, entry, bits, &info, &type, &access, nullptr, nullptr, nullptr,
                                             nullptr, sizeof text, text),
            ECAT_S_NOERROR);
  EXPECT_STREQ(text, "Position");
  EXPECT_EQ(QELSlaveODDestroyObject(master_, od), ECAT_S_NOERROR);
}

}  // namespace
